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
    // The project's "exports" may be a link to another disk: where it leads is the folder.
    const fs::path exports = fs::weakly_canonical(root / "exports", ec);
    if (ec) co_return AppError::io(ec);
    fs::path target = fs::canonical(file, ec);
    if (ec || !path_lies_inside(target, exports)) {
        // A project folder moved or copied elsewhere still names where it was: the file is
        // looked for by its name in the project's own "exports".
        if (const std::optional<fs::path> own = output_file_in_project(root, file.string())) {
            std::error_code found_ec;
            fs::path found = fs::canonical(*own, found_ec);
            if (!found_ec) {
                target = std::move(found);
                ec.clear();
            }
        }
    }
    if (ec) co_return AppError::io(ec);
    if (!path_lies_inside(target, exports)) co_return AppError::invalid_path(target.string());
    // The D-Bus round trip can take seconds while a file manager starts: not on a worker.
    auto reveal = [target] { return reveal_file(target); };
    Status revealed = co_await run_blocking(runtime.blocking_pool(), std::move(reveal));
    co_return revealed;
}

}  // namespace tarvo
