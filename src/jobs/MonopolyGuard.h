#pragma once

#include "common/Monopoly.h"

namespace Vexaro {

// Holds one level of a Monopoly that the caller has taken, and gives it up
// when the scope is left, by any way out: the server conversations keep their
// locks through it.
class MonopolyGuard {
  public:
    // Takes over one level of a lock already held by the calling thread (or nothing).
    explicit MonopolyGuard(Monopoly* lock = nullptr) : lock_(lock) {}
    ~MonopolyGuard() { release(); }
    MonopolyGuard(const MonopolyGuard&) = delete;
    MonopolyGuard& operator=(const MonopolyGuard&) = delete;

    // Relaxes the held lock and forgets it: Monopoly::relax's answer, true
    // when nothing is held.
    bool release();
    Monopoly* held() const { return lock_; }

  private:
    Monopoly* lock_;
};

}  // namespace Vexaro
