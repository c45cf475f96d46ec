// Reading StartRecordingRequest (the argument `request` of start_recording) from a JSON
// object or an eight-element array.
#pragma once

#include "model/json_record.hpp"
#include "recording/recording_slot.hpp"

namespace tarvo::json {

// Describes StartRecordingRequest to the generic JSON record reader: its name and the key each
// member is read from, including the mock fields, which start_recording refuses whenever
// mockSourcePath is set.
template <>
struct Record<StartRecordingRequest> {
    static constexpr std::string_view name = "StartRecordingRequest";
    // Each entry pairs a camelCase JSON key with the member it fills; the eight entries match the
    // eight-element array form.
    static constexpr auto fields = std::make_tuple(
        field("sourceUrl", &StartRecordingRequest::source_url), field("quality", &StartRecordingRequest::quality),
        field("projectName", &StartRecordingRequest::project_name),
        field("storageLocation", &StartRecordingRequest::storage_location),
        field("maxRetries", &StartRecordingRequest::max_retries),
        field("mockSourcePath", &StartRecordingRequest::mock_source_path),
        field("mockInterruptAfterMs", &StartRecordingRequest::mock_interrupt_after_ms),
        field("mockScenario", &StartRecordingRequest::mock_scenario));
};

}  // namespace tarvo::json
