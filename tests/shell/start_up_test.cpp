// The shipped program when it cannot start: a clear line on standard error and a failing
// exit code, so that a launcher or a script never takes it for a clean run.
#include "tools/run_tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;

#ifdef TARVO_HAVE_UI_DIST
TEST(StartUp, WithoutADisplayTheProgramSaysSoAndExitsNonZero) {
    const std::filesystem::path program = std::filesystem::path(TARVO_BINARY_DIR) / "tarvo";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    // No display of any kind: GTK cannot open one.
    tarvo::ChildCommand command = tarvo::hidden_command("/usr/bin/env");
    command.args = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "GDK_BACKEND=x11", program.string()};
    auto ran = tarvo::run_tool_blocking(std::move(command), 60s);
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->status.code(), 1) << ran->status.describe();
    EXPECT_EQ(ran->stderr_text.rfind("Failed to start Tarvo: ", 0), 0u) << ran->stderr_text;
    EXPECT_TRUE(ran->stderr_text.ends_with("\n")) << ran->stderr_text;
}
#endif

}  // namespace
