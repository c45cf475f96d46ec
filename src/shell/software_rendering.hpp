// Whether this machine draws GL only in software (Mesa's llvmpipe: no GPU, a virtual machine, a
// headless display). There the web view paints the page directly instead of compositing it: each
// composited frame is blended by the processor over the whole window, a tenth of a second or more
// for the smallest change.
#pragma once

#include <string>
#include <vector>

namespace tarvo::shell {

// The extension strings of each EGL device on the machine, or nothing when they cannot be listed.
std::vector<std::string> egl_device_extensions();

// True only when there are devices and every one is a software renderer: a machine whose devices
// cannot be listed (another EGL than Mesa's) keeps the compositing.
bool only_software_rendering(const std::vector<std::string>& device_extensions);

// The two together, for this machine.
bool only_software_rendering();

}  // namespace tarvo::shell
