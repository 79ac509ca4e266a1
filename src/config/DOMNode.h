#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Vexaro {

// One entry of a configuration tree: name, type word, value, and the entries
// of its block as a chain of first child and next siblings, in file order.
// A node owns its first child and its next sibling. Appending is amortized
// O(1) and destruction never recurses, however long or deep the tree.
// A block with many entries keeps them by name too, so that finding one does
// not cost time in proportion to the block (a job table has thousands).
class DOMNode {
  public:
    explicit DOMNode(const std::string& name);
    DOMNode(const DOMNode&) = delete;
    DOMNode& operator=(const DOMNode&) = delete;
    virtual ~DOMNode();

    const std::string& getName() const { return name_; }
    const std::string& getType() const { return type_; }
    const std::string& getValue() const { return value_; }
    DOMNode* getFirstChild() { return firstChild_.get(); }
    const DOMNode* getFirstChild() const { return firstChild_.get(); }
    DOMNode* getNextSibling() { return nextSibling_.get(); }
    const DOMNode* getNextSibling() const { return nextSibling_.get(); }

    // The line of the text on which the entry's name begins (1-based); 0 for
    // an entry not read from a text.
    int getLine() const { return line_; }
    void setLine(int line) { line_ = line; }

    void setType(const std::string& type) { type_ = type; }
    // Stores the text with "\\" as "\", "\"" as "\"" and "\'" as "'"; a
    // backslash before any other byte (or at the end) stays as written, so
    // "C:\dir" keeps its "d".
    void setValue(const std::string& value);

    // The first entry of the block (in file order) named exactly name, or null.
    const DOMNode* findChild(std::string_view name) const;

    // Appends at the end of the block (null is ignored).
    void addChild(std::unique_ptr<DOMNode> child);
    // Appends at the end of this node's sibling chain (null is ignored).
    void appendSibling(std::unique_ptr<DOMNode> node);

  private:
    // From this many entries on, a block keeps them by name.
    static constexpr std::size_t INDEX_FROM = 16;

    // The first entry of each name among the entries up to last; later ones
    // (a chain grown through a child's appendSibling) are found by scanning on
    // from last, and brought in by the next addChild.
    struct ChildIndex {
        std::unordered_map<std::string_view, const DOMNode*> first;
        const DOMNode* last = nullptr;
    };

    static void freeTree(std::unique_ptr<DOMNode> node);
    // Brings every entry after the index's last one into the index.
    void catchUpIndex();

    std::string name_;
    std::string type_;
    std::string value_;
    int line_ = 0;
    std::unique_ptr<DOMNode> firstChild_;
    std::unique_ptr<DOMNode> nextSibling_;
    // A node of this node's sibling chain at or before its end: where the next
    // append starts looking for the end. Nodes are never unlinked, so it stays valid.
    DOMNode* chainHint_ = nullptr;
    // Entries added through addChild, until the index is made.
    std::size_t childCount_ = 0;
    // Made by addChild, never by a reader: a published tree is only read.
    std::unique_ptr<ChildIndex> childIndex_;
};

}  // namespace Vexaro
