#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Peers.h"
#include "support/RawClient.h"
#include "support/SpawnedChild.h"
#include "support/TestDir.h"

using namespace VexaroTest;

namespace {

// A file's bytes behind their 32-bit length; an empty file is the length 0 alone.
std::string body(const std::string& bytes) {
    return RawClient::scalar(static_cast<std::uint32_t>(bytes.size())) + bytes;
}
const std::string OK = RawClient::string("OK");

// The stand-in central server as a child process on a free port.
class CentralServerTest : public ::testing::Test {
  protected:
    CentralServerTest()
        : child(
              {VEXARO_CENTRAL, "--inbox", dir / "inbox", "--port-file", dir / "port", "--log", dir / "log"}) {
        // readFile gives an empty string until the server has written its port, and stoi would
        // throw on that.
        EXPECT_TRUE(eventually([&] { return !readFile(dir / "port").empty(); }));
        port = static_cast<std::uint16_t>(std::stoi(readFile(dir / "port")));
    }

    // Files in the inbox, by name, with their content.
    std::vector<std::pair<std::string, std::string>> inbox() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : std::filesystem::directory_iterator(dir / "inbox"))
            out.emplace_back(e.path().filename().string(), readFile(e.path().string()));
        // directory_iterator has no fixed order; sorting by name makes the result comparable with
        // a literal list.
        std::sort(out.begin(), out.end());
        return out;
    }

    bool logHas(const std::string& text) const {
        return readFile(dir / "log").find(text) != std::string::npos;
    }

    // dir stands before child because child's arguments use it. Destruction runs in reverse, so
    // the server is killed before its directory is removed.
    TestDir dir;
    SpawnedChild child;
    std::uint16_t port = 0;
};

TEST_F(CentralServerTest, PlainUploadLandsInTheInboxByteForByte) {
    // The length is given because the first byte is NUL, which would otherwise end the string at
    // once.
    const std::string binary("\x00\xff\x80\x7f\r\n", 6);
    RawClient c(port);
    c.send(
        "FL_TR_BEG_REQ"
        "FL_CL_LG_BREQ"
        "FL_TY_W2K_PRC" +
        body("first file\n") + "FL_TY_W2K_AIV" + body(binary) + "FL_TY_W2K_PRC" + body("") +
        "FL_CL_LG_EREQ"
        "FL_TR_END_REQ");
    EXPECT_EQ(c.readToEnd(),
              "FL_TR_BEG_ACK"
              "FL_CL_LG_BACK"
              "FL_GO_ON_____" +
                  OK +
                  "FL_ACKNOWLEDZ"
                  "FL_GO_ON_____" +
                  OK +
                  "FL_ACKNOWLEDZ"
                  "FL_GO_ON_____" +
                  OK +
                  "FL_ACKNOWLEDZ"
                  "FL_CL_LG_EACK"
                  "FL_TR_END_ACK");
    // In name order, so AIV comes first although it was sent second. The number counts files
    // across both types, here 1 to 3.
    const decltype(inbox()) expected = {{"FL_TY_W2K_AIV-000002", binary},
                                        {"FL_TY_W2K_PRC-000001", "first file\n"},
                                        {"FL_TY_W2K_PRC-000003", ""}};
    EXPECT_EQ(inbox(), expected);
    EXPECT_TRUE(eventually([&] { return logHas("upload (plain) ends: 3 file(s) taken"); }));
    EXPECT_TRUE(logHas("FL_TY_W2K_AIV-000002, 6 bytes, no checksum (plain)"));
}

TEST_F(CentralServerTest, ChecksummedUploadAsksForAResendUntilTheBodyMatches) {
    const std::string good = "abc";     // checksum 136518
    const std::string high("\xff", 1);  // checksum 2^64 - 1: the byte counts as -1
    RawClient c(port);
    // The first file announces 136518 and is sent three times: "abd" and "ab" each draw a RESEND,
    // "abc" an OK. The third file announces "12x", which is no number, so it draws ERROR and no
    // body follows.
    c.send(
        "FL_TR_BG2_REQ"
        "FL_CL_LG_BREQ"
        "FL_TY_W2K_PRC" +
        RawClient::string("136518") + body("abd") + body("ab") + body(good) + "FL_TY_W2K_PRC" +
        RawClient::string("18446744073709551615") + body(high) + "FL_TY_W2K_PRC" + RawClient::string("12x") +
        "FL_CL_LG_EREQ"
        "FL_TR_END_REQ");
    const std::string resend = RawClient::string("RESEND");
    EXPECT_EQ(c.readToEnd(),
              "FL_TR_BG2_ACK"
              "FL_CL_LG_BACK"
              "FL_GO_ON_____" +
                  OK + resend + resend + OK +
                  "FL_ACKNOWLEDZ"
                  "FL_GO_ON_____" +
                  OK + OK +
                  "FL_ACKNOWLEDZ"
                  "FL_GO_ON_____" +
                  RawClient::string("ERROR") +
                  "FL_FAILED____"
                  "FL_CL_LG_EACK"
                  "FL_TR_END_ACK");
    // Resends use up no number: the second file is 000002 even after two rejected bodies.
    const decltype(inbox()) expected = {{"FL_TY_W2K_PRC-000001", good}, {"FL_TY_W2K_PRC-000002", high}};
    EXPECT_EQ(inbox(), expected);
    EXPECT_TRUE(eventually([&] { return logHas("upload (checksummed) ends: 2 file(s) taken"); }));
    EXPECT_TRUE(logHas("checksum 136519 does not match 136518, asked to resend (attempt 1)"));
    EXPECT_TRUE(logHas("3 bytes, checksum 136518 verified"));
    EXPECT_TRUE(logHas("checksum 18446744073709551615 verified"));
}

TEST_F(CentralServerTest, AnswersHelloAndPingAndClosesOnAnythingElse) {
    const struct {
        std::string request, answer, logged;
    } cases[] = {
        {"HEL_WLD_REQ__", "HEL_WLD_ACK__", "hello HEL_WLD_REQ__ from 127.0.0.1"},
        {"HEL_WLD2_REQ_", "HEL_WLD2_ACK_", "hello HEL_WLD2_REQ_ from 127.0.0.1"},
        {"HEL_WLD3_REQ_" + RawClient::string("{\"hostname\":\"h\x01\"}"), "HEL_WLD3_ACK_",
         "hello HEL_WLD3_REQ_ from 127.0.0.1: {\"hostname\":\"h\\x01\"}"},
        {"PING_REQ_____", "PING_ACK_____", "ping from 127.0.0.1"},
        {"ping_req_____", "", "unknown request \"ping_req_____\", closing"},
    };
    // The control byte 0x01 in the third request must appear in the log as the four characters
    // \x01. The last case shows that request names are case-sensitive.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        RawClient c(port);
        c.send(k.request);
        EXPECT_EQ(c.readToEnd(), k.answer);
        EXPECT_TRUE(eventually([&] { return logHas(k.logged); }));
    }
    // A break in the middle of a body leaves nothing in the inbox.
    {
        // The length promises 100 bytes, but only 9 are sent before the write side closes.
        RawClient c(port);
        c.send(
            "FL_TR_BEG_REQ"
            "FL_CL_LG_BREQ"
            "FL_TY_W2K_PRC" +
            RawClient::scalar(100) + "only part");
        c.closeWrite();
        c.readToEnd();
    }
    EXPECT_TRUE(eventually([&] { return logHas("failed: peer closed after 9 of"); }));
    EXPECT_TRUE(inbox().empty());

    child.killGroup(SIGTERM);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The server has exited, so its log is final and needs no polling.
    EXPECT_TRUE(logHas("stopping on SIGTERM"));
}

}  // namespace
