#pragma once

#include <utility>

#include "common/ComparisonPointer.h"
#include "common/SmartPointer.h"

namespace Vexaro {

// A counted handle that is also a comparison pointer to the same object: what
// the scheduler keeps its jobs in. Both parts normally hold the same pointer;
// set() and the comparison part's assignment change only the comparison part.
template <class T>
class SmartComparisonPointer : public SmartPointer<T>, public ComparisonPointer<T> {
  public:
    using Counted = SmartPointer<T>;
    using Compared = ComparisonPointer<T>;

    SmartComparisonPointer() noexcept = default;

    // Takes ownership. The comparison part takes what the counted part kept,
    // so it never dangles when the counter could not be allocated.
    explicit SmartComparisonPointer(T* object) : Counted(object), Compared(Counted::get()) {}

    template <class U = T, class... Args>
    static SmartComparisonPointer make(Args&&... args) {
        return SmartComparisonPointer(new U(std::forward<Args>(args)...));
    }

    SmartComparisonPointer(const SmartComparisonPointer& other) noexcept : Counted(other), Compared(other) {}

    SmartComparisonPointer(SmartComparisonPointer&& other) noexcept
        : Counted(std::move(static_cast<Counted&>(other))), Compared(other) {
        other.Compared::reset();
    }

    SmartComparisonPointer& operator=(const SmartComparisonPointer& other) {
        if (this != &other) {
            Counted::operator=(other);
            Compared::operator=(other);
        }
        return *this;
    }

    SmartComparisonPointer& operator=(SmartComparisonPointer&& other) noexcept {
        if (this != &other) {
            Counted::operator=(std::move(static_cast<Counted&>(other)));
            Compared::operator=(other);
            other.Compared::reset();
        }
        return *this;
    }

    // Assigning a plain comparison pointer changes only the comparison part.
    using Compared::operator=;

    ~SmartComparisonPointer() override = default;

    // Like the counted handle's: an object destroyed through another handle is null.
    bool isNull() const override { return Counted::isNull(); }

    void reset() override {
        Compared::reset();
        Counted::reset();
    }

    void destroy() override {
        Counted::destroy();
        Compared::reset();
    }

    using Compared::equals;
    using Counted::equals;
    // Between two of these: the comparison parts.
    virtual bool equals(const SmartComparisonPointer& other) const { return Compared::equals(other); }

    // Access goes to the counted part's pointer, whichever base is used.
    T* get() const override { return Counted::get(); }
    T* operator->() const override { return Counted::get(); }
    T& operator*() const override { return *Counted::get(); }
    explicit operator T*() const override { return Counted::get(); }
};

}  // namespace Vexaro
