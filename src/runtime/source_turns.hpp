// Turns on a project's source segments. Full-recording builds and clip exports read the
// segments; the clean-up deletes them. Readers may run side by side, the clean-up only
// alone: a build that reads a segment the clean-up deletes a moment later comes out short,
// and an export checked against before it started would be cut off the same way.
//
// A turn is taken in one step under a plain mutex and held by the job (or the clean-up)
// until it ends; the holder's destructor gives it back. Nothing waits: a starter that
// cannot have its turn is refused at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarvo {

class SourceTurns;

// Who reads a project's segments.
enum class SourceReader { Build, Export };

// A held turn; gives it back when destroyed. Move-only.
class SourceTurn {
public:
    SourceTurn() = default;
    SourceTurn(std::shared_ptr<SourceTurns> turns, std::string project_id, std::optional<SourceReader> reader)
        : turns_(std::move(turns)), project_id_(std::move(project_id)), reader_(reader) {}
    SourceTurn(SourceTurn&& other) noexcept { *this = std::move(other); }
    SourceTurn& operator=(SourceTurn&& other) noexcept;
    SourceTurn(const SourceTurn&) = delete;
    SourceTurn& operator=(const SourceTurn&) = delete;
    ~SourceTurn() { release(); }

    bool held() const { return turns_ != nullptr; }
    void release();

private:
    std::shared_ptr<SourceTurns> turns_;
    std::string project_id_;
    std::optional<SourceReader> reader_;  // none: the clean-up's turn
};

class SourceTurns : public std::enable_shared_from_this<SourceTurns> {
public:
    // What stands in the way of a turn.
    enum class Busy { None, CleanUp, Build, Export };

    // A reader's turn, unless the project's clean-up runs (Busy::CleanUp).
    std::pair<SourceTurn, Busy> begin_reading(const std::string& project_id, SourceReader reader) {
        std::lock_guard lock(mutex_);
        Use& use = uses_[project_id];
        if (use.cleaning) return {SourceTurn(), Busy::CleanUp};
        ++(reader == SourceReader::Build ? use.builds : use.exports);
        return {SourceTurn(shared_from_this(), project_id, reader), Busy::None};
    }

    // The clean-up's turn, unless a build or an export of the project, or another clean-up,
    // holds one.
    std::pair<SourceTurn, Busy> begin_cleanup(const std::string& project_id) {
        std::lock_guard lock(mutex_);
        Use& use = uses_[project_id];
        if (use.cleaning) return {SourceTurn(), Busy::CleanUp};
        if (use.builds > 0) return {SourceTurn(), Busy::Build};
        if (use.exports > 0) return {SourceTurn(), Busy::Export};
        use.cleaning = true;
        return {SourceTurn(shared_from_this(), project_id, std::nullopt), Busy::None};
    }

    // Held while a file name in a project's "exports" is chosen and claimed, by a clip
    // export and by a build, so that neither takes a name the other has just chosen.
    std::mutex& export_names() { return names_; }

private:
    friend class SourceTurn;

    struct Use {
        int builds = 0;
        int exports = 0;
        bool cleaning = false;
    };

    void end(const std::string& project_id, std::optional<SourceReader> reader) {
        std::lock_guard lock(mutex_);
        Use& use = uses_[project_id];
        if (!reader) use.cleaning = false;
        else --(*reader == SourceReader::Build ? use.builds : use.exports);
        if (!use.cleaning && use.builds == 0 && use.exports == 0) uses_.erase(project_id);
    }

    std::mutex mutex_;
    std::mutex names_;
    std::map<std::string, Use> uses_;
};

inline SourceTurn& SourceTurn::operator=(SourceTurn&& other) noexcept {
    if (this != &other) {
        release();
        turns_ = std::move(other.turns_);
        project_id_ = std::move(other.project_id_);
        reader_ = other.reader_;
        other.turns_.reset();
    }
    return *this;
}

inline void SourceTurn::release() {
    if (turns_) {
        turns_->end(project_id_, reader_);
        turns_.reset();
    }
}

}  // namespace tarvo
