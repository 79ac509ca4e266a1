/*
 * Checks how the host is described: architecture word, host name, domain, system name and
 * addresses. Expected values mostly come from shell commands run on the same machine, so they
 * follow the host instead of being fixed. Where the result depends on how the host is configured,
 * the checks are conditional or the test is skipped. The fixture clears the host name variables
 * before each test, and tests that need one set it afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "common/InventoryOps.h"
#include "common/StringOps.h"
#include "support/TestDir.h"

using Vexaro::InventoryOps;

namespace {

// The first line a shell command prints; nullopt when it fails.
std::optional<std::string> commandLine(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    // The output is read to the end although one line is wanted, because closing the pipe early
    // could make the command fail while it is still writing.
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // A non-zero exit status discards the output as well, so an empty string means that the
    // command succeeded and printed nothing.
    if (pclose(p) != 0) return std::nullopt;
    return out.substr(0, out.find('\n'));
}

class InventoryOpsTest : public ::testing::Test {
  protected:
    // Both spellings are cleared, since a value from the caller's environment or from an earlier
    // test would replace the real host name.
    void SetUp() override {
        dir.isolateEnvironment();
        unsetenv("vexaro_hostname");
        unsetenv("VEXARO_HOSTNAME");
    }
    VexaroTest::TestDir dir;
};

TEST_F(InventoryOpsTest, ArchitectureWordsAreTheServersTable) {
    struct Case {
        std::string machine, word;
    };
    // The words come from an exact, case-sensitive list, not a pattern: i686 is known but i786 is
    // not. An empty machine name gives "unknown", an unlisted one "error".
    const Case cases[] = {
        {"x86_64", "amd64"}, {"amd64", "amd64"},   {"i386", "i386"},  {"i486", "i386"},
        {"i586", "i386"},    {"i686", "i386"},     {"ia64", "ia64"},  {"alpha", "alpha"},
        {"mips", "mips"},    {"ppc", "powerpc"},   {"", "unknown"},   {"aarch64", "error"},
        {"armv7l", "error"}, {"riscv64", "error"}, {"i786", "error"}, {"ppc64le", "error"},
        {"s390x", "error"},  {"X86_64", "error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InventoryOps::architectureWord(c.machine), c.word) << c.machine;
    }
}

TEST_F(InventoryOpsTest, TheDescriptionMatchesTheSystemsOwnCommands) {
    // The preset host shows that the call overwrites its arguments.
    std::string domain, host = "preset", arch, os;
    InventoryOps::getSystemInfo(domain, host, arch, os);

    const auto machine = commandLine("uname -m");
    ASSERT_TRUE(machine);
    EXPECT_EQ(arch, InventoryOps::architectureWord(*machine));
    EXPECT_TRUE(arch == "amd64" || arch == "i386" || arch == "error") << arch;

    // Compares with an optional, so a failed command is a mismatch too.
    EXPECT_EQ(host, commandLine("hostname"));

    // The shell default applies only when PRETTY_NAME is unset. A name "Some Linux 1" with release
    // "6.1-X" becomes "some_linux_1_6.1-x".
    const auto pretty = commandLine(
        "if [ -r /etc/os-release ]; then . /etc/os-release; else . /usr/lib/os-release; fi; "
        "echo \"${PRETTY_NAME-Linux} $(uname -r)\"");
    ASSERT_TRUE(pretty);
    std::string want = *pretty;
    Vexaro::StringOps::replaceAll(want, " ", "_");
    Vexaro::StringOps::toLower(want);
    EXPECT_EQ(os, want);
    EXPECT_EQ(InventoryOps::osProductName(), want);
    EXPECT_EQ(os.find(' '), std::string::npos);

    // Whatever the resolver and the NIS domain say, the domain is a usable word.
    EXPECT_FALSE(domain.empty());
    EXPECT_NE(domain, "(none)");
    EXPECT_NE(domain, host);
    const auto nis = commandLine("domainname");
    const auto dnsDomain = commandLine("hostname -d 2>/dev/null");
    // The fallback is demanded only when both commands succeeded and neither knows a domain.
    if (nis && (*nis == "(none)" || nis->empty()) && dnsDomain && dnsDomain->empty()) {
        EXPECT_EQ(domain, "N/A");
    }
}

TEST_F(InventoryOpsTest, TheHostNameVariableWinsAndADomainEqualToTheHostFallsBack) {
    setenv("vexaro_hostname", "reported-name", 1);
    std::string domain, host, arch, os;
    InventoryOps::getSystemInfo(domain, host, arch, os);
    EXPECT_EQ(host, "reported-name");

    // Named after the domain, the host's domain says nothing: the fallback.
    const std::string first = domain;
    if (first != "N/A") {
        setenv("vexaro_hostname", first.c_str(), 1);
        InventoryOps::getSystemInfo(domain, host, arch, os);
        EXPECT_EQ(host, first);
        EXPECT_NE(domain, first);
        EXPECT_FALSE(domain.empty());
    }

    setenv("vexaro_hostname", "", 1);
    InventoryOps::getSystemInfo(domain, host, arch, os);
    EXPECT_EQ(host, "") << "set, even to nothing, the variable is the name";
}

TEST_F(InventoryOpsTest, AddressesAreAppendedAndReachable) {
    std::vector<std::string> addresses = {"keep-me"};
    if (!InventoryOps::getLocalIpAddresses(addresses)) {
        GTEST_SKIP() << "this host has no address at all";
    }
    // The entry put in beforehand plus at least one address.
    ASSERT_GE(addresses.size(), 2u);
    EXPECT_EQ(addresses.front(), "keep-me");
    // hostname -I lists the addresses of the interfaces, loopback left out.
    const std::string reachable = " " + commandLine("hostname -I 2>/dev/null").value_or("") + " ";
    const bool anyInterfaceUp = reachable.find('.') != std::string::npos;
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        EXPECT_EQ(std::count(addresses[i].begin(), addresses[i].end(), '.'), 3) << addresses[i];
        if (anyInterfaceUp) {
            // Searching backwards from position 0 tests the prefix only.
            EXPECT_NE(addresses[i].rfind("127.", 0), 0u) << "loopback while an interface is up";
        }
    }
    if (anyInterfaceUp && addresses[1].rfind("127.", 0) != 0) {
        EXPECT_NE(reachable.find(" " + addresses[1] + " "), std::string::npos)
            << addresses[1] << " in" << reachable;
    }
}

}  // namespace
