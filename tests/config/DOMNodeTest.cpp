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

// The first child of that name by walking the chain: what findChild must answer.
const DOMNode* scanFor(const DOMNode& node, const std::string& name) {
    const DOMNode* c = node.getFirstChild();
    while (c != nullptr && c->getName() != name) c = c->getNextSibling();
    return c;
}

// Blocks below and above the size from which children are kept by name, with
// duplicates, an empty name, names that are prefixes of others, and a chain
// grown through a child rather than through the block.
TEST(DOMNode, FindChildAnswersTheFirstOfItsNameInAnyBlock) {
    for (const int count : {1, 5, 15, 16, 17, 40, 300}) {
        SCOPED_TRACE(count);
        DOMNode root("Root");
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            // Every third name repeats an earlier one; "" and "k1" vs "k10" too.
            names.push_back(i % 3 == 2 ? names[static_cast<std::size_t>(i / 2)]
                                       : i == 7 ? std::string() : "k" + std::to_string(i));
            root.addChild(std::make_unique<DOMNode>(names.back()));
        }
        // Grown behind the block's back: an earlier name again and a new one.
        root.getFirstChild()->appendSibling(std::make_unique<DOMNode>(names.front()));
        root.getFirstChild()->appendSibling(std::make_unique<DOMNode>("late"));
        names.insert(names.end(), {"late", "missing", "k", "K0", "k0 "});
        for (const std::string& name : names) {
            EXPECT_EQ(root.findChild(name), scanFor(root, name)) << '"' << name << '"';
        }
        // Then the block grows again and the late ones are brought in.
        root.addChild(std::make_unique<DOMNode>("late"));
        root.addChild(std::make_unique<DOMNode>("later"));
        for (const std::string& name : {std::string("late"), std::string("later"), names.front()}) {
            EXPECT_EQ(root.findChild(name), scanFor(root, name)) << '"' << name << '"';
            EXPECT_NE(root.findChild(name), nullptr);
        }
    }
    DOMNode empty("Root");
    EXPECT_EQ(empty.findChild(""), nullptr);
    EXPECT_EQ(empty.findChild("a"), nullptr);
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
