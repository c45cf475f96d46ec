/*
 * Lists each EGL device's extension string through the device-enumeration extension, then decides
 * from those strings whether drawing can happen only in software. The list is gathered without
 * opening a display. Every failed lookup gives an empty list: no client extension string, no
 * enumeration extension, a missing entry point, or a failed or empty query. The check reads an
 * empty list as "not only software".
 */
#include "shell/software_rendering.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <string_view>

namespace tarvo::shell {

std::vector<std::string> egl_device_extensions() {
    // Client extensions need no display: listing the devices opens none and draws nothing.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!client || std::string_view(client).find("EGL_EXT_device_enumeration") == std::string_view::npos) return {};
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!query_devices || !query_string) return {};
    EGLint count = 0;
    // The first call passes no array and only asks for the count. The second fills the vector, and
    // the resize keeps just the devices that call reported.
    if (!query_devices(0, nullptr, &count) || count <= 0) return {};
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    if (!query_devices(count, devices.data(), &count)) return {};
    devices.resize(static_cast<std::size_t>(std::max(count, 0)));
    std::vector<std::string> extensions;
    for (EGLDeviceEXT device : devices) {
        const char* text = query_string(device, EGL_EXTENSIONS);
        extensions.emplace_back(text ? text : "");
    }
    return extensions;
}

bool only_software_rendering(const std::vector<std::string>& device_extensions) {
    // An empty list answers false. So does a mixed one: with two devices, one reporting
    // EGL_MESA_device_software and one not, the answer is false.
    return !device_extensions.empty() && std::ranges::all_of(device_extensions, [](const std::string& extensions) {
        return std::string_view(extensions).find("EGL_MESA_device_software") != std::string_view::npos;
    });
}

bool only_software_rendering() { return only_software_rendering(egl_device_extensions()); }

}  // namespace tarvo::shell
