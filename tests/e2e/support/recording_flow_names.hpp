// What the end-to-end tests of a recorded project start from: the headless driver, the
// stand-in Streamlink, recorded project folders and the full-recording flow, and the short
// names their test files use for them (`using namespace recording_flow;`). JSON is named in
// each file (`using testing::json;`): tarvo has a namespace of that name.
#pragma once

#include "e2e/support/full_recording_flow.hpp"
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "project/support/project_driver.hpp"
#include "support/fake_streamlink.hpp"
#include "support/recorded_segments.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>

namespace tarvo::recording_flow {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeStreamlink;
using testing::HeadlessDriver;
using testing::TempDir;

}  // namespace tarvo::recording_flow
