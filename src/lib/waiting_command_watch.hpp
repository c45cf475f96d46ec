// A command the front end still waits for after kFolderAnswerWait looks at the folder it works
// in, and again as long as it runs: the folder it opens, the storage location it records into,
// or else the open project's. One that does not answer the look is told to the user as a folder
// that does not answer (see UnansweredFolders) until it does.
#pragma once

#include "lib/app_handle.hpp"
#include "lib/command_args.hpp"

#include <memory>

namespace tarvo {

class WaitingCommandWatch {
public:
    WaitingCommandWatch(const AppHandle& app, const CommandArgs& args);
    ~WaitingCommandWatch();
    WaitingCommandWatch(const WaitingCommandWatch&) = delete;
    WaitingCommandWatch& operator=(const WaitingCommandWatch&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarvo
