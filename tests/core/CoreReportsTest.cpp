// What a running service's log and the system log say of words from outside
// (a data file's name with control characters) and of a lock name that
// refuses every writer of its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FilePlain.h"
#include "core/CoreNeighbours.h"
#include "support/FakeSyslogDaemon.h"
#include "support/FileExceptionCode.h"

using namespace Vexaro;
using namespace VexaroTest;

class CoreReportsTest : public CoreFixture {
  protected:
    // The lines of a log file, each without its CR LF.
    static std::vector<std::string> linesOf(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t from = 0;
        while (from < text.size()) {
            std::size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(from, end - from);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            from = end + 1;
        }
        return lines;
    }
};

// A file name that holds a line feed and a record's beginning, and an escape
// character: every line that names it shows it escaped, on that line alone.
TEST_F(CoreReportsTest, AFileNameCannotPutALineOfItsOwnIntoTheLogs) {
    FakeSyslogDaemon syslog(std::getenv("VEXARO_SYSLOG_SOCKET"));
    ASSERT_TRUE(syslog.bound());
    const std::string forged = "CRITICAL 2026-12-14T05:00:00 (1.00.01) 2: Forged line";
    const std::string name = "x\n" + forged + "\ny\x1B.dat";
    const std::string shown = "x\\n" + forged + "\\ny\\x1B.dat";
    const std::string in = dir / "in/";
    std::filesystem::create_directories(in);
    // Damaged content: the job names the file in an ERROR and in debug lines.
    writeFile(in + name,
              "bad\x01"
              "content\n");
    writeFile(confDir + "jobs.def", "Forge {\nreaddir \"" + in + "\", \"*.dat\"\n}\n");
    ASSERT_NO_THROW(startCore());
    while (syslog.pending()) syslog.receive();

    CoreNeighbours::executeJobByName("Forge");

    const std::vector<std::string> lines = linesOf(log());
    int naming = 0;
    int errors = 0;
    for (const std::string& line : lines) {
        EXPECT_NE(line.rfind("CRITICAL 2026-12-14", 0), 0u) << line;
        EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
        if (line.find(forged) == std::string::npos) continue;
        ++naming;
        // The archive's debug line shows the raw parameters, in which 0x1B
        // reads as a separator.
        EXPECT_NE(line.find("x\\n" + forged + "\\ny"), std::string::npos) << line;
        if (line.rfind("ERROR ", 0) == 0) {
            ++errors;
            EXPECT_NE(line.find(shown), std::string::npos) << line;
        }
    }
    EXPECT_EQ(errors, 1) << log();
    EXPECT_GE(naming, 3) << log();  // the ERROR, the check's and the rename's debug lines

    int datagrams = 0;
    while (syslog.pending()) {
        const std::optional<std::string> datagram = syslog.receive();
        ASSERT_TRUE(datagram);
        if (datagram->find(forged) == std::string::npos) continue;
        ++datagrams;
        EXPECT_NE(datagram->find(shown), std::string::npos) << *datagram;
        EXPECT_EQ(datagram->find('\n'), std::string::npos) << *datagram;
    }
    EXPECT_EQ(datagrams, 1);
}

// A FIFO or a directory in a lock's place refuses every writer of its file:
// one ERROR of the Core names the lock and why, once per lock path.
TEST_F(CoreReportsTest, ALockThatCannotBeUsedIsOneErrorNamingIt) {
    ASSERT_NO_THROW(startCore());
    const std::string fifoGuarded = dir / "fifo.dat";
    const std::string dirGuarded = dir / "dir.dat";
    ASSERT_EQ(::mkfifo((fifoGuarded + ".lock").c_str(), 0644), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dirGuarded + ".lock"));
    for (int round = 0; round < 3; ++round) {
        for (const std::string& guarded : {fifoGuarded, dirGuarded}) {
            EXPECT_EQ(codeOf([&] {
                          FilePlain file(guarded);
                          file.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE);
                      }),
                      FileException::FL_IS_LOCKED);
        }
    }
    const std::string text = log();
    for (const std::string& guarded : {fifoGuarded, dirGuarded}) {
        SCOPED_TRACE(guarded);
        const std::string said = "The lock file \"" + guarded +
                                 ".lock\" cannot be used (not a regular file): every writer of the file it "
                                 "guards is refused until it is removed.";
        EXPECT_EQ(countOf(text, said), 1) << text;
        for (const std::string& line : linesOf(text)) {
            if (line.find(said) != std::string::npos) {
                EXPECT_EQ(line.rfind("ERROR ", 0), 0u) << line;
                EXPECT_NE(line.find("(1.00.43)"), std::string::npos) << line;
            }
        }
    }
}
