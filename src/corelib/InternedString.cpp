/*
 * Stores each distinct text once per pool and identifies it by an entry index with a reference
 * count. Assigning finds or creates the entry, copying a handle adds a reference, and dropping the
 * last one frees the entry so its index can serve another text. An index means nothing without the
 * handle's wide_ flag, which says which pool it belongs to. Pool methods and the helpers ending in
 * Locked take no lock themselves, so the handle methods hold Pools::lock around every call to
 * them.
 */
#include "corelib/InternedString.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace VexaroCorelib {

namespace {

template <typename Text>
struct Pool {
    struct Entry {
        std::unique_ptr<Text> text;  // null while the entry is free
        std::uint32_t references = 0;
    };
    // Orders by the pointed-to text, not the address, so a lookup can pass a pointer to the
    // caller's own string. Null sorts before everything, which keeps the ordering strict.
    struct ByContent {
        bool operator()(const Text* a, const Text* b) const {
            if (a == nullptr || b == nullptr) return a == nullptr && b != nullptr;
            return a->compare(*b) < 0;
        }
    };

    // Growing this vector moves the entries but not the heap-held texts, so the map's keys and the
    // references given out by text() stay valid.
    std::vector<Entry> entries;
    std::map<const Text*, std::uint32_t, ByContent> byText;
    std::deque<std::uint32_t> freeIndices;  // reused oldest first

    // Returns the index with one reference already counted for the caller. If "a" is new it may
    // get index 0 with count 1; acquiring "a" again returns 0 with count 2. After two releases
    // index 0 waits in freeIndices for the next new text.
    std::uint32_t acquire(const Text& text) {
        const auto found = byText.find(&text);
        if (found != byText.end()) {
            ++entries[found->second].references;
            return found->second;
        }
        std::uint32_t index;
        if (!freeIndices.empty()) {
            index = freeIndices.front();
            freeIndices.pop_front();
        } else {
            index = static_cast<std::uint32_t>(entries.size());
            entries.emplace_back();
        }
        Entry& entry = entries[index];
        entry.text = std::make_unique<Text>(text);
        entry.references = 1;
        // The key must be the entry's own copy, since the caller's text may not outlive the call.
        byText.emplace(entry.text.get(), index);
        return index;
    }

    void addReference(std::uint32_t index) { ++entries[index].references; }

    void releaseReference(std::uint32_t index) {
        Entry& entry = entries[index];
        if (--entry.references != 0) return;
        // The map key points into the text and the comparator reads it, so the erase has to come
        // before the reset below.
        byText.erase(entry.text.get());
        freeIndices.push_back(index);
        entry.text.reset();
    }

    // Gives null both for an index out of range and for an entry that is currently free.
    const Text* find(std::uint32_t index) const {
        return index < entries.size() ? entries[index].text.get() : nullptr;
    }
};

// Both pools share one lock: a handle moves between them on assign.
struct Pools {
    std::mutex lock;
    Pool<std::string> narrow;
    Pool<std::u16string> wide;
};

// Built on first use, so handles used during static initialisation already find working pools.
Pools& pools() {
    static Pools p;
    return p;
}

const std::string& emptyText() {
    static const std::string empty;
    return empty;
}

const std::u16string& emptyWideText() {
    static const std::u16string empty;
    return empty;
}

// Handles that hold nothing pass through here without effect, so callers need not test for
// noIndex.
void releaseLocked(Pools& p, bool wide, std::uint32_t index) {
    if (index == InternedString::noIndex) return;
    if (wide) {
        p.wide.releaseReference(index);
    } else {
        p.narrow.releaseReference(index);
    }
}

void addReferenceLocked(Pools& p, bool wide, std::uint32_t index) {
    if (index == InternedString::noIndex) return;
    if (wide) {
        p.wide.addReference(index);
    } else {
        p.narrow.addReference(index);
    }
}

}  // namespace

InternedString::InternedString(const InternedString& other)
    : wide_(other.wide_), index_(other.index_), length_(other.length_) {
    Pools& p = pools();
    const std::lock_guard guard(p.lock);
    addReferenceLocked(p, wide_, index_);
}

InternedString::InternedString(InternedString&& other) noexcept
    : wide_(std::exchange(other.wide_, false)),
      index_(std::exchange(other.index_, noIndex)),
      length_(std::exchange(other.length_, 0)) {}

InternedString& InternedString::operator=(const InternedString& other) {
    if (this == &other) return *this;
    Pools& p = pools();
    const std::lock_guard guard(p.lock);
    // When both handles share an entry its count just goes up and back, for example 2, 3, 2.
    addReferenceLocked(p, other.wide_, other.index_);
    releaseLocked(p, wide_, index_);
    wide_ = other.wide_;
    index_ = other.index_;
    length_ = other.length_;
    return *this;
}

// The source's reference changes hands without touching its count, so the lock is needed only to
// release the old one. The self check keeps a handle from giving up its own text.
InternedString& InternedString::operator=(InternedString&& other) noexcept {
    if (this == &other) return *this;
    Pools& p = pools();
    {
        const std::lock_guard guard(p.lock);
        releaseLocked(p, wide_, index_);
    }
    wide_ = std::exchange(other.wide_, false);
    index_ = std::exchange(other.index_, noIndex);
    length_ = std::exchange(other.length_, 0);
    return *this;
}

void InternedString::assign(const std::string& text) {
    Pools& p = pools();
    const std::lock_guard guard(p.lock);
    // The text may be this handle's own pooled copy, which the release below can free.
    std::string own;
    const std::string* source = &text;
    if (!wide_ && index_ != noIndex && p.narrow.find(index_) == &text) {
        own = text;
        source = &own;
    }
    // Releasing before acquiring means that even the same text can change index: if this handle
    // alone holds index 5 and index 3 is already free, 5 queues behind 3 and the text comes back
    // at 3.
    releaseLocked(p, wide_, index_);
    wide_ = false;
    length_ = static_cast<std::uint32_t>(source->size());
    index_ = p.narrow.acquire(*source);
}

void InternedString::assign(const std::u16string& text) {
    Pools& p = pools();
    const std::lock_guard guard(p.lock);
    std::u16string own;
    const std::u16string* source = &text;
    if (wide_ && index_ != noIndex && p.wide.find(index_) == &text) {
        own = text;
        source = &own;
    }
    releaseLocked(p, wide_, index_);
    wide_ = true;
    length_ = static_cast<std::uint32_t>(source->size());
    index_ = p.wide.acquire(*source);
}

// Clearing the index makes a second call harmless, as it then finds noIndex and drops nothing.
void InternedString::release() {
    if (index_ != noIndex) {
        Pools& p = pools();
        const std::lock_guard guard(p.lock);
        releaseLocked(p, wide_, index_);
    }
    wide_ = false;
    index_ = noIndex;
    length_ = 0;
}

const std::string& InternedString::text() const {
    if (wide_ || index_ == noIndex) return emptyText();
    Pools& p = pools();
    // Another thread's assign may be growing the entries vector, so even this read needs the lock.
    const std::lock_guard guard(p.lock);
    // The pooled copy lives on its own, so the reference outlasts the lock while this handle holds it.
    const std::string* found = p.narrow.find(index_);
    return found != nullptr ? *found : emptyText();
}

const std::u16string& InternedString::wideText() const {
    if (!wide_ || index_ == noIndex) return emptyWideText();
    Pools& p = pools();
    const std::lock_guard guard(p.lock);
    const std::u16string* found = p.wide.find(index_);
    return found != nullptr ? *found : emptyWideText();
}

}  // namespace VexaroCorelib
