#pragma once

#include <cstdint>
#include <string>

namespace VexaroCorelib {

// A handle to a text kept once in a process-wide pool (one pool of narrow and
// one of wide texts), with a reference count per pooled text. A handle holds a
// reference from assign until release or the next assign; its destructor does
// not give it up. A copy takes a reference of its own (release both); a move
// hands the reference over. The pools are safe to use from several threads;
// one handle is not.
class InternedString {
  public:
    static constexpr std::uint32_t noIndex = 0xFFFFFFFFu;

    InternedString() = default;
    InternedString(const InternedString& other);
    InternedString(InternedString&& other) noexcept;
    InternedString& operator=(const InternedString& other);
    InternedString& operator=(InternedString&& other) noexcept;
    ~InternedString() = default;

    void assign(const std::string& text);
    void assign(const std::u16string& text);
    void release();

    // The empty text when the handle holds nothing or refers to the other pool.
    const std::string& text() const;
    const std::u16string& wideText() const;

    bool isWide() const { return wide_; }
    // The entry in the pool; noIndex when the handle holds nothing.
    std::uint32_t index() const { return index_; }
    // Characters of the text last assigned; 0 after release.
    std::uint32_t length() const { return length_; }

  private:
    bool wide_ = false;
    std::uint32_t index_ = noIndex;
    std::uint32_t length_ = 0;
};

}  // namespace VexaroCorelib
