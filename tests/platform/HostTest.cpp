/*
 * Compares what Host reports with the output of the matching shell commands, so the expected
 * values come from the machine the tests run on. Parsing of the os-release text is checked on
 * fixed strings, and addresses and the program's path by properties that do not depend on the
 * machine's settings. commandLine supplies the reference values; where domainname fails, that
 * comparison is left out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/Host.h"
#include "support/TestDir.h"

using Vexaro::Platform::Host;

namespace {

// The first line a shell command prints, without its line end; nullopt when it fails.
std::optional<std::string> commandLine(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // A command that does not exist ends the shell with 127, so it counts as failed even if
    // something was printed.
    if (pclose(p) != 0) return std::nullopt;
    const std::size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(0, nl);
}

TEST(Host, AnswersAsTheSystemCommandsDo) {
    const auto machine = commandLine("uname -m");
    ASSERT_TRUE(machine);
    EXPECT_EQ(Host::machine(), *machine);
    EXPECT_EQ(Host::kernelRelease(), commandLine("uname -r"));

    const auto host = commandLine("hostname");
    ASSERT_TRUE(host);
    EXPECT_EQ(Host::computerName(), *host);

    if (const auto nis = commandLine("domainname")) {
        EXPECT_EQ(Host::workgroupName(), *nis);
    }

    // The reference sources the file in a shell, /etc first. The default Linux is used when
    // PRETTY_NAME is unset, not when it is empty.
    const auto pretty = commandLine(
        "if [ -r /etc/os-release ]; then . /etc/os-release; else . /usr/lib/os-release; fi; "
        "echo \"${PRETTY_NAME-Linux}\"");
    ASSERT_TRUE(pretty);
    EXPECT_EQ(Host::osPrettyName(), *pretty);
}

TEST(Host, PrettyNameIsReadAsTheShellWould) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // Quotes and backslash escapes are removed, a carriage return before the line end is dropped
    // and the last assignment wins. An empty value is an empty string, while a comment or a longer
    // name gives nullopt.
    const Case cases[] = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single Quoted'", "Single Quoted"},
        {"PRETTY_NAME=Unquoted", "Unquoted"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$x\"\r\n", "Say \"hi\" $x"},
        {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"", "second"},
        {"# PRETTY_NAME=\"comment\"\nID=debian", std::nullopt},
        {"XPRETTY_NAME=no", std::nullopt},
        {"PRETTY_NAME=", ""},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Host::prettyNameOf(c.text), c.want);
    }
}

TEST(Host, AddressesLeaveLoopbackAndEmptyHardwareOut) {
    for (const std::string& a : Host::interfaceIpv4Addresses()) {
        // rfind from position 0 matches at the start or not at all: a prefix test.
        EXPECT_NE(a.rfind("127.", 0), 0u) << a;
        EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 3) << a;
    }
    if (const auto hw = Host::hardwareAddresses()) {
        for (const auto& address : *hw) {
            EXPECT_FALSE(address.empty());
            EXPECT_TRUE(std::any_of(address.begin(), address.end(), [](std::uint8_t b) { return b != 0; }));
        }
    }
    const auto local = Host::resolveIpv4("localhost");
    ASSERT_TRUE(local);
    EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());
    EXPECT_EQ(std::count(local->begin(), local->end(), "127.0.0.1"), 1) << "each address once";
    EXPECT_FALSE(Host::resolveIpv4(""));
    EXPECT_FALSE(Host::resolveIpv4("no-such-host.invalid"));
}

TEST(Host, TheProgramsOwnPath) {
    const auto exe = Host::executablePath();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->front(), '/');
    EXPECT_EQ(std::filesystem::path(*exe).filename(), "test_platform");
    EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
