/*
 * Feeds one text to the tokenizer and then to a reader, and reports the first broken rule as a
 * short message. The tokens must rebuild the text byte for byte. After that the loaded tree is
 * walked to collect pairs of path and node, and each collected path is looked up again and passed
 * to the getters. The pairs hold raw pointers into the tree, so no other load may come between the
 * walk and the lookups.
 */
#pragma once

#include <cstddef>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/SmartPointer.h"
#include "common/TimeSpanParts.h"
#include "config/ConfReader.h"
#include "config/ConfSearcher.h"
#include "config/DOMNode.h"
#include "config/Token.h"
#include "config/Tokenizer.h"
#include "logger/handle/LoggerCentre.h"

namespace VexaroTest {

// Runs one text through the lexer, the loader and every getter, and checks
// what must hold for any input. Shared by the fuzzer and the corpus replay
// test. Returns "" or what went wrong.
inline std::string exerciseConfText(const std::string& text) {
    using namespace Vexaro;

    ConfSearcher searcher;
    Tokenizer tokenizer(&text, &searcher);
    Token token;
    std::string joined;
    while (tokenizer.next(token)) {
        const std::string& t = token.getText();
        if (t.empty()) {
            return "empty token";
        }
        // A token that is not significant is one blank repeated: two spaces and a tab must come as
        // two tokens, and a line feed may not be in one.
        if (!token.isSignificant()) {
            for (char c : t) {
                if (c != t[0] || !ConfSearcher::isBlank(c) || c == '\n') {
                    return "blank run with other bytes";
                }
            }
        }
        if (tokenizer.getPosition() > text.size()) {
            return "position past the text";
        }
        joined += t;
    }
    // Also catches a tokenizer that stops early, as the joined text is then too short.
    if (joined != text) {
        return "tokens do not add up to the text";
    }

    ConfReader reader{SmartPointer<LoggerCentre>()};
    reader.loadText(text, "fuzz.conf");
    const auto root = reader.getRoot();
    if (!root || root->getName() != "Root") {
        return "no root";
    }

    // Every node reachable by a dotted path, breadth first, a bounded number.
    // Only the first of equal names is reachable, and names with a dot are not.
    std::vector<std::pair<std::string, const DOMNode*>> queue{{"", root.get()}};
    // The inner loop tests this bound too, so one wide block cannot push the queue past it.
    constexpr std::size_t kMaxNodes = 256;
    for (std::size_t i = 0; i < queue.size() && queue.size() < kMaxNodes; ++i) {
        std::set<std::string> seen;
        // queue[i] is indexed anew each time, as emplace_back may move the elements and leave a
        // reference dangling.
        for (const DOMNode* c = queue[i].second->getFirstChild(); c != nullptr && queue.size() < kMaxNodes;
             c = c->getNextSibling()) {
            if (c->getName().find('.') == std::string::npos && seen.insert(c->getName()).second) {
                queue.emplace_back(
                    queue[i].first.empty() ? c->getName() : queue[i].first + "." + c->getName(), c);
            }
        }
    }
    // Entry 0 is the root, which has no path to look up.
    for (std::size_t i = 1; i < queue.size(); ++i) {
        const std::string& path = queue[i].first;
        if (reader.findNode(path).get() != queue[i].second) {
            return "path does not lead to its node: " + path;
        }
        std::string s;
        bool b = false;
        int n = 0;
        double d = 0;
        unsigned short port = 0;
        TimeSpanParts parts;
        std::list<std::string> names;
        // Asked with the node's own type, so a mismatch of types is not what is tried here.
        int status = reader.getValue(path, queue[i].second->getType(), s);
        if (status < 0 || status > 6) {
            return "status out of range";
        }
        if (s.size() > ConfReader::MAX_EXPANDED_SIZE + text.size()) {
            return "expansion beyond its cap";
        }
        // The statuses are ignored: whether a value reads as each type depends on the text.
        reader.getString(path, s, true, true);
        reader.getBool(path, b);
        reader.getInteger(path, n);
        reader.getReal(path, d);
        reader.getDirName(path, s);
        reader.getFileName(path, s, false);
        reader.getNetworkPort(path, port);
        reader.getTimeSpan(path, parts);
        // OK is due even for a node without children, as the node itself was found.
        if (reader.getSubObjects(path, names) != ConfReader::OK) {
            return "sub-objects of a found node not found";
        }
    }
    return "";
}

}  // namespace VexaroTest
