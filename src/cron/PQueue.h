#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Vexaro {

// A queue kept sorted by a predicate: push sorts the whole vector, so the
// element the predicate ranks last (for the scheduler: the job due first)
// sits at the back, where top() and pop() work. Equal elements have no
// defined order among themselves.
template <class T>
class PQueue {
  public:
    PQueue() = default;
    PQueue(const PQueue&) = default;
    PQueue& operator=(const PQueue&) = default;
    virtual ~PQueue() = default;

    // Appends, then sorts with `precedes(a, b)`: a comes before b.
    template <class Predicate>
    void push(const T& element, Predicate precedes) {
        elements.push_back(element);
        std::sort(elements.begin(), elements.end(), precedes);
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
