/*
 * Copies the open project out of the state's locked slot, and gives back a project hold away from
 * the runtime threads.
 */
#include "project/active_project.hpp"

#include "lib/app_state.hpp"

namespace tarvo {

Task<Result<ActiveProject>> active_project(AppState& state) {
    auto slot = co_await state.project.lock();
    if (!slot->has_value()) co_return AppError::project_not_open();
    ActiveProject copy = **slot;
    slot.unlock();
    co_return copy;
}

Task<void> let_go_of(asio::thread_pool& blocking_pool, ProjectHold hold) {
    if (!hold.held()) co_return;
    // The lambda owns the moved hold, so resetting it on the pool drops this copy there rather
    // than on the runtime thread.
    auto give_back = [given = std::move(hold)]() mutable { given = ProjectHold(); };
    co_await run_blocking(blocking_pool, std::move(give_back));
}

}  // namespace tarvo
