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
        return;
    }
    firstChild_->appendSibling(std::move(child));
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
