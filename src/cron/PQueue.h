#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Vexaro {

// A queue kept sorted by a predicate: push inserts in order, so the element
// the predicate ranks last (for the scheduler: the job due first) sits at the
// back, where top() and pop() work. Among equal elements the one pushed first
// is nearest the back; a full re-sort must be stable to keep that.
template <class T>
class PQueue {
  public:
    PQueue() = default;
    PQueue(const PQueue&) = default;
    PQueue& operator=(const PQueue&) = default;
    virtual ~PQueue() = default;

    // Inserts in the order of `precedes(a, b)` (a comes before b), ahead of
    // the elements equal to it.
    template <class Predicate>
    void push(const T& element, Predicate precedes) {
        elements.insert(std::lower_bound(elements.begin(), elements.end(), element, precedes), element);
    }

    // The last element; only on a non-empty queue.
    const T& top() const { return elements.back(); }
    T& top() { return elements.back(); }

    // Removes the last element; nothing on an empty queue.
    void pop() {
        if (!elements.empty()) elements.pop_back();
    }

    std::size_t size() const { return elements.size(); }
    bool empty() const { return elements.empty(); }

    // In queue order, the element due last first.
    std::vector<T> elements;
};

}  // namespace Vexaro
