#include "shell/software_rendering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarvo::shell::egl_device_extensions;
using tarvo::shell::only_software_rendering;

TEST(SoftwareRendering, OnlyWhenEveryListedDeviceIsSoftware) {
    const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
    const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
    struct Case {
        std::vector<std::string> devices;
        bool software_only;
    };
    const Case cases[] = {
        {{}, false},  // devices that cannot be listed: another EGL, composited as before
        {{software}, true},
        {{gpu}, false},
        {{gpu, software}, false},  // Mesa lists its software device beside the GPU
        {{""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(only_software_rendering(c.devices), c.software_only) << ::testing::PrintToString(c.devices);
    }
}

// This machine's devices as Mesa lists them: under Xvfb in a container, llvmpipe alone.
TEST(SoftwareRendering, ThisMachineListsMesasSoftwareDevice) {
    const auto devices = egl_device_extensions();
    if (devices.empty()) GTEST_SKIP() << "EGL lists no devices here";
    bool listed = false;
    for (const auto& device : devices) listed = listed || device.find("EGL_MESA_device_software") != std::string::npos;
    EXPECT_TRUE(listed);
}

}  // namespace
