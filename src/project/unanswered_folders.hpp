// The folders that do not answer a call the program waits on. A share mounted "hard" whose
// server went away leaves every call into it waiting, with no error ever coming back: the
// user is told that the folder does not answer while a call waits longer than
// kFolderAnswerWait, and told again once it answers.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo {

// How long a call into a folder may wait before the folder is told as not answering.
inline constexpr std::chrono::milliseconds kFolderAnswerWait{std::chrono::seconds(10)};
// How long a look at a folder, made once something waited kFolderAnswerWait on it, may take.
inline constexpr std::chrono::milliseconds kFolderLookWait{std::chrono::seconds(1)};

// What the user is told while `folder` does not answer; empty once it answers again.
std::string folder_not_answering_message(const std::filesystem::path& folder);

class UnansweredFolders {
public:
    // Called when a folder stops answering (`answering` false) and when it answers again, once
    // each however many calls wait on it; from any thread, never while another call of it runs.
    using Tell = std::function<void(const std::filesystem::path& folder, bool answering)>;

    explicit UnansweredFolders(Executor ex);

    // Whom to tell; set once at start-up, before any call is watched.
    void tell_with(Tell tell);

    // One call into `folder` that the program waits on, watched for as long as the value
    // lives: after `wait`, the folder is told as not answering until the value goes.
    class Call {
    public:
        Call() = default;
        Call(Call&&) noexcept = default;
        Call& operator=(Call&& o) noexcept;
        ~Call() { end(); }
        void end();

    private:
        friend class UnansweredFolders;
        struct State;
        // Ends `state`'s watch; called with the shared mutex held.
        static void end_locked(const std::shared_ptr<State>& state);
        std::shared_ptr<State> state_;
    };
    Call watch(std::filesystem::path folder, std::chrono::milliseconds wait = kFolderAnswerWait);

    // Looks at `folder` (the file system's figures of it, which every kind of share asks its
    // server for) on a thread of its own, watched with `wait`; nothing while a look at it is
    // still out. For a command that has waited long: whether its folder is what it waits on.
    void look_at(std::filesystem::path folder, std::chrono::milliseconds wait = kFolderLookWait);

    // The exit's teardown, before the executor's runtime stops: from here on nothing is told,
    // nothing is posted to the executor and no look begins. A look still out (a share that may
    // answer only after the program's runtime is gone) then touches nothing of the runtime.
    void close();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarvo
