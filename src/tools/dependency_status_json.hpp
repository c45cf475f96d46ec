// JSON form of DependencyStatus (dependency_status answers with an array of three).
#pragma once

#include "model/json_record.hpp"
#include "tools/dependency_status.hpp"

namespace tarvo::json {

template <>
struct Record<DependencyStatus> {
    static constexpr std::string_view name = "DependencyStatus";
    static constexpr auto fields = std::make_tuple(
        field("name", &DependencyStatus::name), field("found", &DependencyStatus::found),
        field("path", &DependencyStatus::path), field("version", &DependencyStatus::version),
        field("error", &DependencyStatus::error));
};

}  // namespace tarvo::json
