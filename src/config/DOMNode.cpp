#include "config/DOMNode.h"

#include <utility>

namespace Vexaro {

DOMNode::DOMNode(const std::string& name) : name_(name) {}

DOMNode::~DOMNode() {
    freeTree(std::move(firstChild_));
    freeTree(std::move(nextSibling_));
}

// No recursion and no extra memory: a node with a child is rotated so that the
// child comes first; a node without one goes once its sibling link is taken.
void DOMNode::freeTree(std::unique_ptr<DOMNode> node) {
    while (node) {
        if (node->firstChild_) {
            std::unique_ptr<DOMNode> first = std::move(node->firstChild_);
            node->firstChild_ = std::move(first->nextSibling_);
            first->nextSibling_ = std::move(node);
            node = std::move(first);
        } else {
            // The old node has no links left, so its destructor does no work.
            node = std::move(node->nextSibling_);
        }
    }
}

void DOMNode::setValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            if (next == '\\' || next == '"' || next == '\'') {
                out += next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    value_ = std::move(out);
}

void DOMNode::addChild(std::unique_ptr<DOMNode> child) {
    if (!child) {
        return;
    }
    if (!firstChild_) {
        firstChild_ = std::move(child);
    } else {
        firstChild_->appendSibling(std::move(child));
    }
    if (!childIndex_ && ++childCount_ >= INDEX_FROM) {
        childIndex_ = std::make_unique<ChildIndex>();
    }
    if (childIndex_) {
        catchUpIndex();
    }
}

void DOMNode::catchUpIndex() {
    const DOMNode* next = childIndex_->last == nullptr ? firstChild_.get() : childIndex_->last->nextSibling_.get();
    for (; next != nullptr; next = next->nextSibling_.get()) {
        // Names never change and nodes never move, so the key stays valid;
        // emplace keeps the earlier entry of a name.
        childIndex_->first.emplace(next->name_, next);
        childIndex_->last = next;
    }
}

const DOMNode* DOMNode::findChild(std::string_view name) const {
    const DOMNode* child = firstChild_.get();
    if (childIndex_) {
        const auto found = childIndex_->first.find(name);
        if (found != childIndex_->first.end()) {
            return found->second;
        }
        child = childIndex_->last->nextSibling_.get();
    }
    while (child != nullptr && child->name_ != name) {
        child = child->nextSibling_.get();
    }
    return child;
}

void DOMNode::appendSibling(std::unique_ptr<DOMNode> node) {
    if (!node) {
        return;
    }
    DOMNode* tail = chainHint_ != nullptr ? chainHint_ : this;
    while (tail->nextSibling_) {
        tail = tail->nextSibling_.get();
    }
    tail->nextSibling_ = std::move(node);
    chainHint_ = tail->nextSibling_.get();
}

}  // namespace Vexaro
