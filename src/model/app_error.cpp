#include "model/app_error.hpp"

#include "model/json_text.hpp"

namespace tarvo {

AppError AppError::io(std::error_code code) {
    return {ErrorKind::Io, code.message() + " (os error " + std::to_string(code.value()) + ")"};
}

std::string AppError::display() const {
    switch (kind_) {
        case ErrorKind::Validation: return detail_;
        case ErrorKind::DependencyMissing: return "Required dependency is missing: " + detail_;
        case ErrorKind::RecordingAlreadyActive: return "A recording is already active";
        case ErrorKind::NoActiveRecording: return "There is no active recording";
        case ErrorKind::ProjectNotOpen: return "Project is not open";
        case ErrorKind::Canceled: return "The requested operation was canceled";
        case ErrorKind::Process: return "External process failed: " + detail_;
        case ErrorKind::InvalidPath: return "Path is outside the active project: " + detail_;
        case ErrorKind::Database: return "Database error: " + detail_;
        case ErrorKind::Io: return "I/O error: " + detail_;
        case ErrorKind::Serialization: return "Serialization error: " + detail_;
        case ErrorKind::Url: return "URL error: " + detail_;
        case ErrorKind::Other: return detail_;
    }
    return detail_;
}

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Validation: return "Validation";
        case ErrorKind::DependencyMissing: return "DependencyMissing";
        case ErrorKind::RecordingAlreadyActive: return "RecordingAlreadyActive";
        case ErrorKind::NoActiveRecording: return "NoActiveRecording";
        case ErrorKind::ProjectNotOpen: return "ProjectNotOpen";
        case ErrorKind::Canceled: return "Canceled";
        case ErrorKind::Process: return "Process";
        case ErrorKind::InvalidPath: return "InvalidPath";
        case ErrorKind::Database: return "Database";
        case ErrorKind::Io: return "Io";
        case ErrorKind::Serialization: return "Serialization";
        case ErrorKind::Url: return "Url";
        case ErrorKind::Other: return "Other";
    }
    return "Other";
}

bool AppError::has_cause() const {
    return kind_ == ErrorKind::Database || kind_ == ErrorKind::Io || kind_ == ErrorKind::Serialization ||
           kind_ == ErrorKind::Url;
}

std::string AppError::debug() const {
    switch (kind_) {
        case ErrorKind::RecordingAlreadyActive:
        case ErrorKind::NoActiveRecording:
        case ErrorKind::ProjectNotOpen:
        case ErrorKind::Canceled:
            return std::string(error_kind_name(kind_));
        default: {
            std::string out = std::string(error_kind_name(kind_)) + "(";
            json::append_string(out, detail_);
            return out + ")";
        }
    }
}

std::string error_to_ipc_value(const AppError& error) {
    std::string out;
    json::append_string(out, error.display());
    return out;
}

}  // namespace tarvo
