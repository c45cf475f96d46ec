#include "lib/reveal_output.hpp"

#include "platform/reveal_file.hpp"
#include "project/project_paths.hpp"

#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

Task<Status> reveal_in_explorer(Runtime& runtime, fs::path project_dir, fs::path file) {
    std::error_code ec;
    const fs::path root = fs::canonical(project_dir, ec);
    if (ec) co_return AppError::io(ec);
    const fs::path target = fs::canonical(file, ec);
    if (ec) co_return AppError::io(ec);
    if (!path_lies_inside(target, root / "exports")) co_return AppError::invalid_path(target.string());
    // The D-Bus round trip can take seconds while a file manager starts: not on a worker.
    auto reveal = [target] { return reveal_file(target); };
    Status revealed = co_await run_blocking(runtime.blocking_pool(), std::move(reveal));
    co_return revealed;
}

}  // namespace tarvo
