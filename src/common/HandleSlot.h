#pragma once

#include <mutex>
#include <utility>

#include "common/SmartPointer.h"

namespace Vexaro {

// A counted handle that several threads read while another replaces it. A
// handle object belongs to one thread at a time, so the slot's own handle is
// only touched under its lock: readers get a copy of their own, writers
// exchange it. Whatever a writer displaces is let go after the lock, since an
// object's destructor may read slots itself.
//
// It reads like the handle it holds (conversion, assignment, ->, isNull,
// destroy), so that static handles can become slots without their users
// changing; every one of those goes through a copy.
template <class T>
class HandleSlot {
  public:
    HandleSlot() = default;
    HandleSlot(const HandleSlot&) = delete;
    HandleSlot& operator=(const HandleSlot&) = delete;

    // A copy of the handle (possibly empty, or destroyed through another holder).
    SmartPointer<T> get() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return handle_;
    }

    // Puts a handle in and returns the one it displaces.
    SmartPointer<T> exchange(SmartPointer<T> handle) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(handle_, std::move(handle));
    }

    void set(SmartPointer<T> handle) { exchange(std::move(handle)); }
    // Empties the slot; the object goes with its last holder.
    void reset() { exchange(SmartPointer<T>()); }
    // Empties the slot and deletes the object for every holder.
    void destroy() { exchange(SmartPointer<T>()).destroy(); }

    bool isNull() const { return get().isNull(); }

    operator SmartPointer<T>() const { return get(); }
    HandleSlot& operator=(SmartPointer<T> handle) {
        set(std::move(handle));
        return *this;
    }
    // The copy lives to the end of the full expression, so the object does too.
    SmartPointer<T> operator->() const { return get(); }

  private:
    mutable std::mutex mutex_;
    SmartPointer<T> handle_;
};

}  // namespace Vexaro
