/*
 * Hands out a set number of errors through a lock-free countdown; the armed flag goes down before
 * the counters are reset and up once they are set.
 */
#include "platform/CountedFault.h"

namespace Vexaro::Platform {

void CountedFault::arm(int error, int count) {
    armed_ = false;
    left_ = 0;
    done_ = 0;
    passed_ = 0;
    error_ = error;
    left_ = count;
    armed_ = true;
}

void CountedFault::disarm() {
    armed_ = false;
    left_ = 0;
}

int CountedFault::take() {
    if (!armed_.load()) return 0;
    int left = left_.load();
    do {
        if (left <= 0) {
            ++passed_;
            // After arm(error, 2), the third call ends here.
            return 0;
        }
    } while (!left_.compare_exchange_weak(left, left - 1));
    ++done_;
    return error_.load();
}

}  // namespace Vexaro::Platform
