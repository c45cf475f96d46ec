// The refusal of an update or delete that matched no row of the open project.
#pragma once

#include "model/app_error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tarvo {

// "{} was not found" filled with "Marker" or "Clip".
inline AppError not_found(std::string_view what) { return AppError::validation(fmt::format("{} was not found", what)); }

}  // namespace tarvo
