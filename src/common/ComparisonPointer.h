#pragma once

#include <string>

namespace Vexaro {

// Non-owning pointer to an object that the scheduler's containers order:
// compare() by the objects' own order (a job's next run time), the relational
// operators by the objects' names. T offers `int compare(const T&) const`
// (-1, 0 or 1) and `getName()`.
//
// A null pointer (isNull(), so a destroyed object behind a counted
// comparison handle as well) is never dereferenced: it sorts before every
// object and equals another null.
template <class T>
class ComparisonPointer {
  public:
    ComparisonPointer() noexcept = default;
    explicit ComparisonPointer(T* object) noexcept : p_(object) {}
    ComparisonPointer(const ComparisonPointer&) noexcept = default;
    virtual ~ComparisonPointer() = default;

    virtual T* get() const { return p_; }
    virtual T* operator->() const { return p_; }
    virtual T& operator*() const { return *p_; }
    virtual explicit operator T*() const { return p_; }

    virtual ComparisonPointer& set(T* object) {
        p_ = object;
        return *this;
    }
    virtual ComparisonPointer& operator=(const ComparisonPointer& other) {
        p_ = other.p_;
        return *this;
    }

    virtual bool isNull() const { return p_ == nullptr; }
    virtual void reset() { p_ = nullptr; }
    virtual bool equals(const ComparisonPointer& other) const { return p_ == other.p_; }

    // The objects' own order: -1, 0 or 1.
    virtual int compare(const ComparisonPointer& other) const {
        const bool mine = unusable();
        const bool theirs = other.unusable();
        if (mine || theirs) {
            return mine == theirs ? 0 : (mine ? -1 : 1);
        }
        return p_->compare(*other.p_);
    }

    // Names as whole byte strings, by unsigned byte value, a proper prefix first.
    virtual bool operator<(const ComparisonPointer& other) const { return nameOrder(other) < 0; }
    virtual bool operator<=(const ComparisonPointer& other) const { return nameOrder(other) <= 0; }
    virtual bool operator>(const ComparisonPointer& other) const { return !(*this <= other); }
    virtual bool operator>=(const ComparisonPointer& other) const { return nameOrder(other) >= 0; }
    virtual bool operator==(const ComparisonPointer& other) const { return nameOrder(other) == 0; }
    virtual bool operator!=(const ComparisonPointer& other) const { return nameOrder(other) != 0; }

  private:
    bool unusable() const { return p_ == nullptr || isNull(); }

    int nameOrder(const ComparisonPointer& other) const {
        const bool mine = unusable();
        const bool theirs = other.unusable();
        if (mine || theirs) {
            return mine == theirs ? 0 : (mine ? -1 : 1);
        }
        // char_traits<char> compares as unsigned char.
        const int c = std::string(p_->getName()).compare(other.p_->getName());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

    T* p_ = nullptr;
};

}  // namespace Vexaro
