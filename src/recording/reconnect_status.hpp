// What the recording's status says from a drop until the stream is back. A reconnect is over
// for the user only when the attempt after it delivers media: until then every status sent
// (also the one that follows a segment of the ended attempt, indexed during the delay) keeps
// saying "reconnecting" with the message that announced the delay, and the first segment of
// the new attempt is announced as "Stream reconnected".
#pragma once

#include "lib/app_handle.hpp"
#include "model/app_error.hpp"
#include "project/active_project.hpp"
#include "recording/recording_status.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

class ReconnectStatus {
public:
    // Publishes "reconnecting" with `message` before a reconnect delay; the statuses that
    // follow segments say the same until the stream is back.
    Status publish_reconnecting(const AppHandle& app, const ActiveProject& project, std::string message);

    // How many delays were announced so far: the number of the latest one.
    std::uint64_t delays_begun();

    // Delay number `delay` ended and its gap is on the timeline: a segment placed from now on
    // is the next attempt's media, unless a later delay began meanwhile (its gap was kept while
    // the database was busy). Called under the lock that orders the gap and the placing of
    // segments.
    void delay_ended(std::uint64_t delay);

    // Publishes the status that follows a newly placed segment: plain "recording" normally,
    // "reconnecting" with the delay's message while the stream is down, and "recording" with
    // "Stream reconnected" for the first segment after a delay.
    Status publish_after_segment(const AppHandle& app, const ActiveProject& project,
                                 const std::optional<RecordingFigures>& figures = std::nullopt);

private:
    enum class Phase { Recording, Reconnecting, AwaitingMedia };

    // Held while a status is chosen and sent, so that a segment's status and the announcement of
    // a delay never cross on their way to the front end.
    std::mutex mutex_;
    Phase phase_ = Phase::Recording;
    std::uint64_t delays_ = 0;
    std::string message_;
};

inline constexpr std::string_view kStreamReconnectedMessage = "Stream reconnected";

}  // namespace tarvo
