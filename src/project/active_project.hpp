// The open project held in AppState; tasks work on copies.
#pragma once

#include <filesystem>

namespace tarvo {

struct ActiveProject {
    std::filesystem::path root;
    std::filesystem::path db_path;
};

}  // namespace tarvo
