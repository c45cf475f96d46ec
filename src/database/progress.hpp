#pragma once

namespace tarvo {

// Progress kept within 0 to 1. A NaN passes unchanged: the engine stores it as NULL
// and the NOT NULL column refuses it, which is the honest outcome for a broken value.
inline double clamp_progress(double progress) {
    if (progress < 0.0) return 0.0;
    if (progress > 1.0) return 1.0;
    return progress;
}

}  // namespace tarvo
