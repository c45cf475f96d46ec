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

}  // namespace tarvo
