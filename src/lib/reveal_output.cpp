#include "lib/reveal_output.hpp"

#include "model/unicode.hpp"
#include "platform/reveal_file.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

bool is_gone(int code) { return code == ENOENT || code == ENOTDIR; }

// An output that is not there: moved or deleted once it was made, else never made (its job
// failed, was canceled or has not ended).
AppError output_gone(const fs::path& file, const OutputRemake& remake) {
    const std::string where = remake.was_made ? " is no longer there (it was moved or deleted)" : " is not there";
    return AppError::validation("The file " + file.string() + where + ", so it cannot be shown. " +
                                std::string(remake.how) + ".");
}

}  // namespace

Task<Status> reveal_in_explorer(Runtime& runtime, fs::path project_dir, fs::path file,
                                std::optional<StoredFileIdentity> recorded, OutputRemake remake) {
    std::error_code ec;
    const fs::path root = fs::canonical(project_dir, ec);
    if (ec) co_return AppError::io(ec);
    const ExportsFolder exports = exports_folder(root);
    fs::path target;
    // The file is looked for by its name in the project's own "exports", so that a project
    // folder moved or copied elsewhere shows its own file, and only a file the program may show
    // there counts: "exports" may lead to another disk, where the name may be anybody's file.
    if (const std::optional<fs::path> own = output_file_in_project(root, file.string())) {
        struct stat info {};
        if (::lstat(own->c_str(), &info) != 0) {
            co_return is_gone(errno) ? output_gone(*own, remake) : AppError::io_errno(errno);
        }
        target = fs::canonical(*own, ec);
        if (ec) co_return AppError::io(ec);
        if (!may_use_export_file_at(exports, *own, file_identity(*own), recorded)) {
            co_return AppError::validation(fmt::format(
                "The file \"{}\" was not shown: the exports folder leads to another disk, and this file is not one "
                "the project wrote there (its size, modification time, device, inode and content were compared "
                "with what was recorded when it was written). {} to show it from here.",
                utf8_lossy(target.string()), remake.how));
        }
    } else {
        // A stored path elsewhere is shown only when it lies in an "exports" of the project itself.
        target = fs::canonical(file, ec);
        if (ec) co_return is_gone(ec.value()) ? output_gone(file, remake) : AppError::io(ec);
        const fs::path exports_dir = fs::canonical(exports.path, ec);
        if (ec || !exports.in_project || !path_lies_inside(target, exports_dir)) {
            co_return AppError::invalid_path(target.string());
        }
    }
    // The D-Bus round trip can take seconds while a file manager starts: not on a worker.
    auto reveal = [target] { return reveal_file(target); };
    Status revealed = co_await run_blocking(runtime.blocking_pool(), std::move(reveal));
    co_return revealed;
}

}  // namespace tarvo
