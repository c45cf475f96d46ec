#include "lib/app.hpp"

#include "lib/app_handle.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/exit_cleanup.hpp"
#include "lib/setup.hpp"
#include "runtime/descriptor_limit.hpp"
#include "runtime/heap.hpp"
#include "runtime/runtime.hpp"
#include "tools/launch.hpp"

#include <nlohmann/json.hpp>

#include <csignal>

namespace tarvo {
namespace {

class DiscardingEventSink final : public EventSink {
public:
    void emit(std::string, std::string) override {}
};

// "folder-answering": whether a folder the program waits on answers, with the words to show
// while it does not.
void tell_folder_answering(EventSink& events, const std::filesystem::path& folder, bool answering) {
    nlohmann::json payload = {{"folder", folder.string()}, {"answering", answering}, {"message", nullptr}};
    if (!answering) payload["message"] = folder_not_answering_message(folder);
    events.emit("folder-answering", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

struct App::Impl {
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<AppState> state;
    AppHandle handle;
    std::chrono::milliseconds recording_exit_grace{kRecordingExitGrace};

    ~Impl() {
        // A credential call may be waiting for an unlock prompt that nobody answers: it is
        // ended first, while the runtime it reports to still exists.
        if (state) state->account->credentials->shutdown();
        // A look at a folder that does not answer may come back after the runtime is gone: from
        // here on it tells nothing and posts nothing.
        if (state) state->unanswered_folders->close();
        // Workers stop before the state goes, so no task runs against a dying state.
        if (runtime) runtime->shutdown();
        handle = AppHandle();
        state.reset();
    }
};

App::App() : impl_(std::make_unique<Impl>()) {}
App::~App() = default;

Result<std::unique_ptr<App>> App::setup(SetupOptions options) {
    std::signal(SIGPIPE, SIG_IGN);
    retain_freed_heap();
    raise_descriptor_limit();
    // Before any project is open: the children's exec then closes none of its files.
    launch::start_launcher();

    std::unique_ptr<App> app(new App());
    Impl& impl = *app->impl_;
    impl.runtime = std::make_unique<Runtime>(options.worker_threads);
    impl.recording_exit_grace = options.recording_exit_grace;

    AccountTestOptions account_test{options.account_service_for_tests, options.browser_for_tests};
    TARVO_TRY(impl.state, setup_app_state(*impl.runtime, options.resource_dir, account_test));
    std::shared_ptr<EventSink> events = options.events ? options.events : std::make_shared<DiscardingEventSink>();
    impl.state->unanswered_folders->tell_with(
        [events](const std::filesystem::path& folder, bool answering) { tell_folder_answering(*events, folder, answering); });
    impl.handle = AppHandle(impl.state, std::move(events), impl.runtime.get());
    return Result<std::unique_ptr<App>>(std::move(app));
}

void App::invoke(std::string_view command, std::string_view args_json, CommandReply reply) {
    invoke_handler(impl_->handle, command, args_json, std::move(reply));
}

bool App::is_command(std::string_view name) { return is_command_name(name); }

void App::exit_cleanup() {
    block_on(impl_->runtime->new_strand(), tarvo::exit_cleanup(*impl_->state, impl_->recording_exit_grace));
}

AppState& App::state() { return *impl_->state; }
Runtime& App::runtime() { return *impl_->runtime; }
const AppHandle& App::handle() const { return impl_->handle; }

}  // namespace tarvo
