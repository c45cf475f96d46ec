#include "lib/setup.hpp"

#include "lib/tool_dirs.hpp"
#include "platform/url_opener.hpp"

namespace tarvo {

Result<std::shared_ptr<AppState>> setup_app_state(Runtime& runtime, const std::filesystem::path& resource_dir,
                                                  const AccountTestOptions& account_test) {
    Executor ex = runtime.executor();

    // 1. The preview server listens on 127.0.0.1 at a port the system picks before anything else.
    TARVO_TRY(PreviewServer preview, block_on(ex, start_preview_server(runtime)));

    // 2. The tool folders, shared read-only by AppState and the three job slots.
    TARVO_TRY(ToolPaths found_tools, tool_bin_dirs(resource_dir));
    SharedToolPaths tools = std::make_shared<const ToolPaths>(std::move(found_tools));

    // Closed by the exit clean-up; the job maps carry it so that no job starts after that.
    auto gate = std::make_shared<ExitGate>();

    // 3 to 7. The project slot, the recording slot, the two job maps and the source-resolution
    // and manual-clip slots (the unguarded-by-map slots are made empty by AppState itself).
    RecordingSlot recording = new_recording_slot(ex, tools);
    ExportJobMap exports = new_shared_job_map(ex, tools, gate);
    MasterJobMap masters = new_master_job_map(ex, tools, gate);
    // Builds, exports and the source clean-up take turns on a project's segments.
    masters.source_turns = exports.source_turns;

    // 8. The HTTPS client, with its limits on every exchange.
    TARVO_TRY(std::shared_ptr<HttpClient> client, HttpClient::create());

    // The account's links: Mobe Account (or a test build's loopback stand-in), the saved
    // credential in the Secret Service, the desktop's browser.
    TARVO_TRY(AccountService service, account_service(account_test.service));
    auto account = std::make_shared<const AccountLinks>(
        AccountLinks{std::move(service), client, std::make_shared<CredentialCalls>(secret_service_credentials()),
                     account_test.browser ? account_test.browser : UrlOpener(open_in_browser), utc_now_ms});

    // 9 and 10. The pending sign-in slot, then the whole state.
    return std::make_shared<AppState>(ex, std::move(preview), std::move(tools), std::move(recording),
                                      std::move(exports), std::move(masters), std::move(client), std::move(account),
                                      std::move(gate));
}

}  // namespace tarvo
