#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReaderFixture.h"

using namespace Vexaro;
using VexaroTest::CaptureMessenger;

namespace {

std::string version(int v) {
    const std::string n = std::to_string(v);
    std::string text =
        "x(String)=" + n + "{}\ny(String)=" + n + "{}\npair(String)=\"${x}-${y}\"{}\nlist()=\"\"{";
    for (int i = 0; i < v; ++i) {
        text += " e()=\"\"{}";
    }
    return text + " }\n";
}

// Readers on several threads while the tree is replaced again and again: every
// lookup sees one whole tree (never x of one load and y of the next), and a
// node handed out stays readable after the tree it came from was replaced.
TEST(Concurrency, GettersDuringReloadsSeeOneWholeTree) {
    VexaroTest::ReaderFixture f;
    f.reader().loadText(version(1), "main.conf");
    constexpr int kReaders = 4;
    constexpr int kReloads = 300;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&f, &done, &bad] {
            std::shared_ptr<const DOMNode> held = f.reader().findNode("x");
            std::string heldValue = held->getValue();
            int rounds = 0;
            while (!done.load() || rounds < 50) {
                ++rounds;
                std::string pair;
                if (f.reader().getString("pair", pair, false, false) != ConfReader::OK ||
                    (pair != "1-1" && pair != "2-2")) {
                    ++bad;
                }
                std::list<std::string> names;
                if (f.reader().getSubObjects("list", names) != ConfReader::OK || names.empty() ||
                    names.size() > 2) {
                    ++bad;
                }
                if (held->getValue() != heldValue || held->getName() != "x") {
                    ++bad;
                }
                if (rounds % 16 == 0) {
                    held = f.reader().findNode("x");
                    if (!held) {
                        ++bad;
                        return;
                    }
                    heldValue = held->getValue();
                }
            }
        });
    }
    for (int i = 0; i < kReloads; ++i) {
        f.reader().loadText(version(i % 2 + 1), "main.conf");
    }
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

// The logger reads its settings from the reader while it writes a line. A
// reader that logged while holding its own lock would leave such a line
// waiting for a load (or a getter) on another thread for ever.
class ReenteringMessenger : public CaptureMessenger {
  public:
    std::function<void()> onLine;
    bool send(const std::string& line) override {
        if (onLine) {
            onLine();
        }
        return CaptureMessenger::send(line);
    }
};

TEST(Concurrency, LogLinesAreWrittenWithoutTheReadersLocks) {
    auto messenger = SmartPointer<LogMessenger>::make<ReenteringMessenger>();
    auto centre = SmartPointer<LoggerCentre>::make(1, messenger);
    ConfReader reader(centre);
    reader.loadText("a(String)=1{}", "main.conf");
    auto& reenter = static_cast<ReenteringMessenger&>(*messenger);
    std::atomic<int> inside{0};
    std::atomic<int> seen{0};
    reenter.onLine = [&] {
        if (inside.exchange(1) != 0) {
            return;  // the other thread's own lines
        }
        std::thread other([&] {
            std::string value;
            if (reader.getString("a", value, false, false) == ConfReader::OK) {
                ++seen;
            }
            reader.loadText("a(String)=2{}", "other.conf");
        });
        other.join();
        inside = 0;
    };
    reader.loadText("a(String)=1{}\nbroken", "main.conf");
    std::string value;
    reader.getString("a", value, false, false);
    reenter.onLine = nullptr;
    EXPECT_GT(seen.load(), 0);
}

}  // namespace
