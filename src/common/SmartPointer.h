#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace Vexaro {

// Counted handle shared by every holder of an object. Besides ordinary sharing,
// any holder can destroy the object for all holders at once (shutdown does);
// the others then see the handle as null and only give back their share.
//
// The shared counter: > 0 the object is alive and the value is the number of
// holders; <= 0 the object was destroyed and the absolute value is the number
// of holders still to let go. Every change of it is a compare-and-swap on the
// value last seen, so copy, release and destroy racing on different threads
// agree on who deletes the object and who frees the counter.
//
// A handle object itself belongs to one thread at a time.
template <class T>
class SmartPointer {
  public:
    using Counter = std::atomic<std::int32_t>;

    SmartPointer() noexcept = default;

    // Takes ownership; null gives an empty handle.
    explicit SmartPointer(T* object) {
        if (object == nullptr) {
            return;
        }
        try {
            count_ = new Counter(1);
        } catch (...) {
            deleteObject(object);
            return;
        }
        ptr_ = object;
    }

    // Builds the object in place; U may be a class derived from T.
    template <class U = T, class... Args>
    static SmartPointer make(Args&&... args) {
        return SmartPointer(new U(std::forward<Args>(args)...));
    }

    SmartPointer(const SmartPointer& other) noexcept { share(other); }

    SmartPointer(SmartPointer&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), count_(std::exchange(other.count_, nullptr)) {}

    SmartPointer& operator=(const SmartPointer& other) noexcept {
        if (this != &other) {
            // Take the new share before dropping the old one: the old object's
            // destructor may be what keeps the other handle alive.
            SmartPointer keep(other);
            swapWith(keep);
        }
        return *this;
    }

    SmartPointer& operator=(SmartPointer&& other) noexcept {
        if (this != &other) {
            SmartPointer keep(std::move(other));
            swapWith(keep);
        }
        return *this;
    }

    virtual ~SmartPointer() { release(); }

    // True when the handle holds nothing, or when the object was destroyed
    // through another handle.
    virtual bool isNull() const {
        if (count_ != nullptr && count_->load(std::memory_order_acquire) <= 0) {
            return true;
        }
        return ptr_ == nullptr;
    }

    // Lets go of the object; the handle is empty afterwards.
    virtual void reset() { release(); }

    // Deletes the object now for every holder; this handle is empty afterwards.
    virtual void destroy() {
        if (count_ == nullptr) {
            ptr_ = nullptr;
            return;
        }
        std::int32_t seen = count_->load(std::memory_order_acquire);
        for (;;) {
            if (seen <= 1) {
                // Already destroyed elsewhere, or this is the only holder:
                // giving back this handle's share is all there is to do.
                release();
                return;
            }
            if (count_->compare_exchange_weak(seen, 1 - seen, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                break;
            }
        }
        // The counter now counts only the other holders; the last of them frees it.
        T* object = std::exchange(ptr_, nullptr);
        count_ = nullptr;
        deleteObject(object);
    }

    // Same object pointer (two empty handles are equal).
    virtual bool equals(const SmartPointer& other) const { return ptr_ == other.ptr_; }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }

  protected:
    void swapWith(SmartPointer& other) noexcept {
        std::swap(ptr_, other.ptr_);
        std::swap(count_, other.count_);
    }

  private:
    void share(const SmartPointer& other) noexcept {
        if (other.count_ == nullptr) {
            return;
        }
        // The source holds a share, so the counter is never 0 here: a live
        // object gains a holder, a destroyed one gains a holder of the dead pointer.
        std::int32_t seen = other.count_->load(std::memory_order_relaxed);
        while (!other.count_->compare_exchange_weak(seen, seen >= 0 ? seen + 1 : seen - 1,
                                                    std::memory_order_acq_rel, std::memory_order_relaxed)) {
        }
        ptr_ = other.ptr_;
        count_ = other.count_;
    }

    void release() noexcept {
        T* object = std::exchange(ptr_, nullptr);
        Counter* count = std::exchange(count_, nullptr);
        if (count == nullptr) {
            return;
        }
        std::int32_t seen = count->load(std::memory_order_relaxed);
        std::int32_t now;
        do {
            now = seen < 0 ? seen + 1 : seen - 1;
        } while (
            !count->compare_exchange_weak(seen, now, std::memory_order_acq_rel, std::memory_order_relaxed));
        if (now != 0) {
            return;
        }
        // The last holder: of a live object when we counted down, of a dead
        // pointer when we counted up (destroy already deleted the object).
        if (seen > 0) {
            deleteObject(object);
        }
        delete count;
    }

    static void deleteObject(T* object) noexcept {
        try {
            delete object;
        } catch (...) {
            // A throwing destructor still leaves the object gone for every holder.
        }
    }

    T* ptr_ = nullptr;
    Counter* count_ = nullptr;
};

}  // namespace Vexaro
