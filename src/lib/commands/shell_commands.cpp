#include "lib/commands/commands.hpp"

#include "model/unicode.hpp"
#include "platform/user_dirs.hpp"

namespace tarvo::commands {

// Where new projects go unless the user picks another folder. Only computes the path: the
// folder is neither created nor checked (start_recording creates it).
CommandResult default_storage_location(const AppHandle&, const CommandArgs&) {
    auto documents = documents_dir();
    if (!documents) return AppError::other("unknown path");
    return json_string(utf8_lossy((*documents / "Tarvo Projects").native()));
}

}  // namespace tarvo::commands
