// Asking Streamlink which qualities a channel offers right now (resolve_qualities) and
// abandoning that question (cancel_source_resolution). Nothing is stored and no log is
// written: the answer lives only in the launch view.
#pragma once

#include "runtime/async_mutex.hpp"
#include "streamlink/quality_resolution.hpp"
#include "streamlink/source_resolution.hpp"
#include "tools/child_process.hpp"
#include "tools/tool_paths.hpp"

#include <optional>
#include <string>

namespace tarvo {

using SourceResolutionSlot = AsyncGuarded<std::optional<SourceResolution>>;

// Validates the URL, replaces (and fires) the signal of any older resolution in the slot,
// runs "streamlink --json <normalized URL>" racing its own signal, and tidies the slot.
// A canceled resolution answers Canceled; its child is killed before the answer.
Task<Result<QualityResolution>> resolve_qualities(SourceResolutionSlot& slot, SharedToolPaths tool_paths,
                                                  std::string source_url);

// Fires and removes the newest resolution's signal, if any. Never fails.
Task<void> cancel_source_resolution(SourceResolutionSlot& slot);

// Turns Streamlink's finished run into the answer: offline and "no qualities" are answers,
// other failures Process errors.
Result<QualityResolution> interpret_streamlink_answer(const ChannelSource& source, const ToolOutput& output);

}  // namespace tarvo
