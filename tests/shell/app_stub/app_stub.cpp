// Stand-in for the back end's App while the real dispatcher is not in the tree: enough for the
// window to start and for the window tests to see answers and refusals travel.
#include "lib/app.hpp"
#include "lib/runtime.hpp"

#include <fmt/format.h>

namespace tarvo {

struct App::Impl {
    Runtime runtime{2, 1};
    std::shared_ptr<EventSink> events;
};

App::App() : impl_(std::make_unique<Impl>()) {}
App::~App() { impl_->runtime.shutdown(); }

Result<std::unique_ptr<App>> App::setup(SetupOptions options) {
    std::unique_ptr<App> app(new App());
    app->impl_->events = std::move(options.events);
    return app;
}

void App::invoke(std::string_view command, std::string_view, CommandReply reply) {
    if (command == "get_project_snapshot") {
        std::string name(command);
        asio::post(impl_->runtime.io(), [reply = std::move(reply)] {
            reply(CommandAnswer{false, error_to_ipc_value(AppError::project_not_open())});
        });
        return;
    }
    reply(CommandAnswer{false, error_to_ipc_value(AppError::other(fmt::format("Command {} not found", command)))});
}

void App::exit_cleanup() {}

Runtime& App::runtime() { return impl_->runtime; }

}  // namespace tarvo
