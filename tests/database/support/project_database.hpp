// A migrated "project.db" in a scratch folder holding one project, and builders for
// the rows the tests put into it.
#pragma once

#include "database/support/temp_database.hpp"
#include "model/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvo::testing {

inline constexpr const char* kProjectId = "11111111-1111-4111-8111-111111111111";

Project sample_project();
Segment sample_segment(const std::string& session_id, std::int64_t sequence, std::int64_t start_ms,
                       std::int64_t duration_ms = 5000);
TimelineGap sample_gap(const std::string& id, std::int64_t start_ms, std::int64_t end_ms);
Marker sample_marker(const std::string& id, std::int64_t timestamp_ms, const std::string& created_at_utc);
Clip sample_clip(const std::string& id, std::int64_t start_ms, std::int64_t end_ms, const std::string& created_at_utc);

class ProjectDatabase : public ::testing::Test {
protected:
    void SetUp() override;

    const std::filesystem::path& db() const { return db_; }
    // A text value of the first row of a query run on a plain connection.
    std::string scalar(const std::string& sql) const;
    std::int64_t count(const std::string& table) const;

    TempFolder folder_;
    std::filesystem::path db_;
};

}  // namespace tarvo::testing
