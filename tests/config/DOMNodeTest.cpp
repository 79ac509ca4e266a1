#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/DOMNode.h"

using namespace Vexaro;

namespace {

std::vector<std::string> childNames(const DOMNode& node) {
    std::vector<std::string> names;
    for (const DOMNode* c = node.getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        names.push_back(c->getName());
    }
    return names;
}

TEST(DOMNode, ChildrenKeepTheirOrderAndDuplicates) {
    DOMNode root("Root");
    root.addChild(std::make_unique<DOMNode>("a"));
    root.addChild(std::make_unique<DOMNode>("b"));
    root.addChild(nullptr);
    root.addChild(std::make_unique<DOMNode>("a"));
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(root.getNextSibling(), nullptr);
}

TEST(DOMNode, AppendSiblingReachesTheEndOfAChainGrownElsewhere) {
    DOMNode root("Root");
    root.addChild(std::make_unique<DOMNode>("a"));
    DOMNode* a = root.getFirstChild();
    // Grown through a later node, then through the first again.
    root.addChild(std::make_unique<DOMNode>("b"));
    a->getNextSibling()->appendSibling(std::make_unique<DOMNode>("c"));
    auto chained = std::make_unique<DOMNode>("d");
    chained->appendSibling(std::make_unique<DOMNode>("e"));
    a->appendSibling(std::move(chained));
    root.addChild(std::make_unique<DOMNode>("f"));
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

struct ValueCase {
    std::string written;
    std::string stored;
};

class SetValueTable : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SetValueTable, BackslashRule) {
    DOMNode node("n");
    node.setValue(GetParam().written);
    EXPECT_EQ(node.getValue(), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Escapes, SetValueTable,
                         ::testing::Values(ValueCase{"plain", "plain"}, ValueCase{"C:\\dir", "C:\\dir"},
                                           ValueCase{"\\\\\\\\server\\\\share", "\\\\server\\share"},
                                           ValueCase{"say \\\"hi\\\"", "say \"hi\""},
                                           ValueCase{"it\\'s", "it's"}, ValueCase{"end\\", "end\\"},
                                           ValueCase{"\\\\\\", "\\\\"}, ValueCase{"a\\nb", "a\\nb"},
                                           ValueCase{"", ""}));

TEST(DOMNode, TypeIsStoredUnchanged) {
    DOMNode node("n");
    node.setType("\\\\x");
    EXPECT_EQ(node.getType(), "\\\\x");
}

// Entries by the hundred thousand in one block, or nested as deep, must neither take
// quadratic time to build nor overflow the stack when freed.
TEST(DOMNode, LongChainsAndDeepNestingBuildAndFreeWithoutRecursion) {
    constexpr int kCount = 200000;
    {
        auto root = std::make_unique<DOMNode>("Root");
        for (int i = 0; i < kCount; ++i) {
            root->addChild(std::make_unique<DOMNode>("x"));
        }
        EXPECT_EQ(root->getFirstChild()->getName(), "x");
    }
    {
        auto root = std::make_unique<DOMNode>("Root");
        DOMNode* at = root.get();
        for (int i = 0; i < kCount; ++i) {
            auto child = std::make_unique<DOMNode>("y");
            DOMNode* next = child.get();
            at->addChild(std::move(child));
            at->appendSibling(std::make_unique<DOMNode>("z"));
            at = next;
        }
    }
}

}  // namespace
