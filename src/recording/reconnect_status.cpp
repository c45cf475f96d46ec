#include "recording/reconnect_status.hpp"

#include "recording/recording_status.hpp"

namespace tarvo {

Status ReconnectStatus::publish_reconnecting(const AppHandle& app, const ActiveProject& project,
                                             std::string message) {
    const std::lock_guard lock(mutex_);
    phase_ = Phase::Reconnecting;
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
    if (phase_ == Phase::Reconnecting && delay == delays_) phase_ = Phase::AwaitingMedia;
}

Status ReconnectStatus::publish_after_segment(const AppHandle& app, const ActiveProject& project) {
    const std::lock_guard lock(mutex_);
    switch (phase_) {
        case Phase::Recording:
            return publish_recording_status(app, project, recording_status::kRecording, std::nullopt);
        case Phase::Reconnecting:
            return publish_recording_status(app, project, recording_status::kReconnecting, message_);
        case Phase::AwaitingMedia:
            phase_ = Phase::Recording;
            return publish_recording_status(app, project, recording_status::kRecording,
                                            std::string(kStreamReconnectedMessage));
    }
    return ok_status();
}

}  // namespace tarvo
