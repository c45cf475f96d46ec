/*
 * Holds the reconnect phase shared by the delay publisher and the segment passes, under one mutex.
 * publish_reconnecting numbers each delay. delay_ended moves to AwaitingMedia only for the latest
 * delay. The next publish_after_segment then reports the reconnection once and returns to
 * Recording.
 */
#include "recording/reconnect_status.hpp"

#include "recording/recording_status.hpp"

namespace tarvo {

Status ReconnectStatus::publish_reconnecting(const AppHandle& app, const ActiveProject& project,
                                             std::string message) {
    const std::lock_guard lock(mutex_);
    phase_ = Phase::Reconnecting;
    // Numbers the delay so a late delay_ended for an earlier one can be told apart.
    ++delays_;
    message_ = message;
    return publish_recording_status(app, project, recording_status::kReconnecting, std::move(message));
}

std::uint64_t ReconnectStatus::delays_begun() {
    const std::lock_guard lock(mutex_);
    return delays_;
}

void ReconnectStatus::delay_ended(std::uint64_t delay) {
    const std::lock_guard lock(mutex_);
    // Example: if delay 3 ends while delays_ is already 4, the phase stays Reconnecting.
    if (phase_ == Phase::Reconnecting && delay == delays_) phase_ = Phase::AwaitingMedia;
}

Status ReconnectStatus::publish_after_segment(const AppHandle& app, const ActiveProject& project,
                                              const std::optional<RecordingFigures>& figures) {
    const std::lock_guard lock(mutex_);
    const auto publish = [&](std::string_view status, std::optional<std::string> message) {
        return figures ? publish_recording_status(app, project, status, std::move(message), *figures)
                       : publish_recording_status(app, project, status, std::move(message));
    };
    switch (phase_) {
        case Phase::Recording:
            return publish(recording_status::kRecording, std::nullopt);
        case Phase::Reconnecting:
            return publish(recording_status::kReconnecting, message_);
        case Phase::AwaitingMedia:
            // Reset before publishing, so the reconnected message goes out after only one segment.
            phase_ = Phase::Recording;
            return publish(recording_status::kRecording, std::string(kStreamReconnectedMessage));
    }
    return ok_status();
}

}  // namespace tarvo
