#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ReaderFixture.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::Message;
using VexaroTest::ReaderFixture;
using VexaroTest::TestDir;

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(LoadFile, ReadsTheWholeFile) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}\nb()=\"\"{ c(Integer)=3{} }\n");
    ReaderFixture f;
    f.reader().load(path);
    EXPECT_EQ(f.tree(), "a(String)=[x]{}b()=[]{c(Integer)=[3]{}}");
    EXPECT_TRUE(f.messages().empty());
    const auto debugs = f.debugTexts(2);
    ASSERT_GE(debugs.size(), 2u);
    EXPECT_EQ(debugs[debugs.size() - 2], "ConfReader: Building DOM tree from file \"" + path + "\"...");
    EXPECT_EQ(debugs.back(), "ConfReader: DOM tree built.");
}

// Unreadable files never cost the tree in use.
TEST(LoadFile, MissingFileKeepsThePreviousTree) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}");
    ReaderFixture f;
    f.reader().load(path);
    f.log().clear();
    const std::string missing = dir / "gone.conf";
    f.reader().load(missing);
    EXPECT_EQ(f.tree(), "a(String)=[x]{}");
    const auto messages = f.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 1);
    EXPECT_TRUE(
        startsWith(messages[0].params, "s" + missing + "\x1AsFile: File does not exist. (Code: 60.2)"))
        << messages[0].params;
}

TEST(LoadFile, FileBeyondTheSizeCapKeepsThePreviousTree) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}");
    ReaderFixture f;
    f.reader().load(path);
    f.log().clear();
    const std::string huge = dir / "huge.conf";
    VexaroTest::writeFile(huge, "b(String)=y{}");
    std::filesystem::resize_file(huge, ConfReader::MAX_FILE_SIZE + 1);  // sparse: costs no disk
    f.reader().load(huge);
    EXPECT_EQ(f.tree(), "a(String)=[x]{}");
    const auto messages = f.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 1);
    EXPECT_TRUE(startsWith(messages[0].params, "s" + huge + "\x1AsFile: ")) << messages[0].params;
}

TEST(LoadFile, SyntaxErrorNamesTheFileAndLine) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}\n\nb(String)=\"y\" z");
    ReaderFixture f;
    f.reader().load(path);
    EXPECT_EQ(f.tree(), "a(String)=[x]{}");
    const auto messages = f.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].id, 2);
    EXPECT_TRUE(startsWith(messages[0].params, "s" + path + "\x1As")) << messages[0].params;
    // The line and the cause in an ERROR of their own, not only at debug level 1.
    EXPECT_EQ(messages[1], (Message{4, "s" + path + "\x1An3\x1AsMissing '{'.\x1A"}));
    const std::string last = f.debugTexts(1).back();
    EXPECT_EQ(last.substr(last.size() - 9), ", line 3.");
}

// A value that does not read as its type, or an unknown type word: a WARNING
// with the key path, the type and the value when the file is loaded, before
// anything acts on the missing value. Values with references are read later.
TEST(LoadFile, ValuesThatDoNotReadAsTheirTypeAreWarnedAbout) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, R"(jobs (FileName) = "jobs.def" {
    a () = "" {
        period (TimeSpan) = "1 hour" { }
        good (TimeSpan) = "P1H" { }
        other (Timespan) = "P1H" { }
        on (Bool) = "yes" { }
        n (Integer) = "12x" { }
        m (Integer) = " -7 " { }
        port (NetworkPort) = "70000" { }
        r (Real) = "1.5" { }
        ref (Integer) = "${x.y}" { }
        s (String) = "anything" { }
    }
})");
    ReaderFixture f;
    f.reader().load(path);
    EXPECT_EQ(f.messages(),
              (std::vector<Message>{
                  {5, "sjobs.a.period\x1AsTimeSpan\x1As1 hour\x1Asa time span such as P1H or PT30M\x1A"},
                  {6, "sjobs.a.other\x1AsTimespan\x1AsP1H\x1A"},
                  {5, "sjobs.a.on\x1AsBool\x1Asyes\x1Astrue or false\x1A"},
                  {5, "sjobs.a.n\x1AsInteger\x1As12x\x1Asa whole number\x1A"},
                  {5, "sjobs.a.port\x1AsNetworkPort\x1As70000\x1Asa port number (0 to 65535)\x1A"},
              }));
    for (const auto& r : f.log().records()) {
        if (r.kind == 1) {
            EXPECT_EQ(r.severity, 1) << r.messageId;
        }
    }
}

TEST(LoadFile, AFileWithoutEntriesIsAnError) {
    for (const char* text : {"", " \n\n", "// a comment line only\n"}) {
        SCOPED_TRACE(text);
        TestDir dir;
        const std::string path = dir / "main.conf";
        VexaroTest::writeFile(path, text);
        ReaderFixture f;
        f.reader().load(path);
        EXPECT_EQ(f.messages(), (std::vector<Message>{{7, "s" + path + "\x1A"}}));
    }
}

// What the operator's guide says of syntax errors: the whole top-level entry
// that holds one is lost, its children written above the error too, and what
// follows is not read; a parent entry needs its "= value" as any other.
TEST(LoadFile, ASyntaxErrorDropsTheWholeTopLevelEntryItIsIn) {
    const struct {
        const char* text;
        const char* tree;
        int line;
        const char* cause;
    } cases[] = {
        {"a(String)=x{}\njobs()=\"\"{\n  one()=\"\"{ period(TimeSpan)=P1H{} }\n"
         "  two()=\"\"{ period(TimeSpan) P1H{} }\n}\nc(String)=z{}\n",
         "a(String)=[x]{}", 4, "Missing '='."},
        {"a(String)=x{}\nlog () {\n  scheme(String)=size{}\n}\n", "a(String)=[x]{}", 2, "Missing '='."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TestDir dir;
        const std::string path = dir / "main.conf";
        VexaroTest::writeFile(path, c.text);
        ReaderFixture f;
        f.reader().load(path);
        EXPECT_EQ(f.tree(), c.tree);
        const auto messages = f.messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1],
                  (Message{4, "s" + path + "\x1An" + std::to_string(c.line) + "\x1As" + c.cause + "\x1A"}));
    }
}

// Its first entry unreadable, the tree stays empty: the file is not empty, and
// only the syntax error is reported.
TEST(LoadFile, ASyntaxErrorInTheFirstEntryIsNoEmptyFile) {
    for (const char* text :
         {"a(String)=\"x\" z", "// comment\nb()=\"\"{ c(Integer)=3{} \n", "a(String=x{}"}) {
        SCOPED_TRACE(text);
        TestDir dir;
        const std::string path = dir / "main.conf";
        VexaroTest::writeFile(path, text);
        ReaderFixture f;
        f.reader().load(path);
        EXPECT_EQ(f.tree(), "");
        std::vector<int> ids;
        for (const Message& m : f.messages()) ids.push_back(m.id);
        EXPECT_EQ(ids, (std::vector<int>{2, 4}));
    }
}

// A start with nothing configured names what the last load found.
TEST(LoadFile, TheLastLoadSaysWhatKeptItsTree) {
    using Fault = ConfReader::LoadFault;
    const struct {
        const char* text;  // null: no file there
        Fault::Kind kind;
        int line;
        const char* entry;
        const char* cause;
    } cases[] = {
        {"a(String)=x{}\nb()=\"\"{ c(Integer) 3{} }\n", Fault::SYNTAX, 2, "c", "Missing '='."},
        // A comment is taken for an entry's name; the next word is where the parser stops.
        {"// written by hand\nb()=\"\"{ }\n", Fault::SYNTAX, 2, "// written by hand", "Missing '('."},
        {"a(String)=x{}\n", Fault::NONE, 0, "", ""},
        {nullptr, Fault::UNREADABLE, 0, "", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "no file" : c.text);
        TestDir dir;
        const std::string path = dir / "main.conf";
        if (c.text != nullptr) VexaroTest::writeFile(path, c.text);
        ReaderFixture f;
        // A fault of an earlier load is never left standing.
        f.reader().loadText("x(String y{}", "earlier");
        f.reader().load(path);
        const Fault fault = f.reader().lastLoadFault();
        EXPECT_EQ(fault.kind, c.kind);
        EXPECT_EQ(fault.line, c.line);
        EXPECT_EQ(fault.entry, c.entry);
        EXPECT_EQ(fault.cause, c.cause);
        EXPECT_EQ(fault.file, c.kind == Fault::NONE ? "" : path);
    }
}

}  // namespace

// A received configuration file replaces the one in use only when a load
// would take all of it: the same reading and parser, without the reader's
// tree or log.
TEST(LoadFile, ACheckSaysWhetherALoadWouldTakeTheWholeFile) {
    using Fault = ConfReader::LoadFault;
    const std::string good = "a(String)=x{}\nb()=\"\"{ c(Integer)=3{} }\n";
    const struct {
        const char* what;
        std::string text;
        Fault::Kind kind;
        int line;
        std::string cause;
        std::string entry;
    } cases[] = {
        {"whole", good, Fault::NONE, 0, "", ""},
        {"a last '}' too many", good + "}\n", Fault::NONE, 0, "", ""},
        // A load closes them where the file ends: the innermost is named, with
        // the line where it begins.
        {"a block left open", "a()=\"\"{ b(String)=x{}", Fault::INCOMPLETE, 1,
         "The block of \"a\" is not closed: the file ends before its '}'.", "a"},
        {"a '}' left out inside", "a(String)=x{}\nb()=\"\"{\n c()=\"\"{ d(String)=y{}\n e(String)=z{} }\n",
         Fault::INCOMPLETE, 2, "The block of \"b\" is not closed: the file ends before its '}'.", "b"},
        {"cut inside two blocks", good + "d()=\"\"{\n e()=\"\"{\n  f(String)=\"two\nlines\"{}\n",
         Fault::INCOMPLETE, 4, "The block of \"d.e\" is not closed: the file ends before its '}'.", "d.e"},
        {"a syntax error", "this is { not a configuration", Fault::SYNTAX, 1, "Missing '('.", "this"},
        {"a syntax error below", good + "d(String) x{}\n", Fault::SYNTAX, 3, "Missing '='.", "d"},
        {"empty", "", Fault::INCOMPLETE, 1, "The file holds no entry.", ""},
        {"blanks only", " \n\t\n", Fault::INCOMPLETE, 3, "The file holds no entry.", ""},
        {"a '}' before more entries", "a(String)=x{}\n}\nb(String)=y{}\n", Fault::INCOMPLETE, 2,
         "A '}' closes no block: what follows it is not read.", ""},
        // The line where the entry begins: a quote left open may take many lines.
        {"an entry without its block", good + "d(String)=y\n", Fault::INCOMPLETE, 3,
         "The file ends inside the entry \"d\", before its '{'.", "d"},
        {"a quote left open", "a()=\"\"{ b(String)=\"x{}\n c(String)=y{} }\n", Fault::INCOMPLETE, 1,
         "The file ends inside the entry \"b\", before its '{'.", "b"},
    };
    TestDir dir;
    const std::string path = dir / "main.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VexaroTest::writeFile(path, c.text);
        ReaderFixture f;
        f.reader().loadText("kept(String)=y{}", "in use");
        const Fault fault = ConfReader::check(path);
        EXPECT_EQ(fault.kind, c.kind);
        EXPECT_EQ(fault.line, c.line);
        EXPECT_EQ(fault.cause, c.cause);
        EXPECT_EQ(fault.entry, c.entry);
        EXPECT_EQ(fault.file, c.kind == Fault::NONE ? "" : path);
        // Nothing of the reader changes, and nothing is said.
        EXPECT_EQ(f.tree(), "kept(String)=[y]{}");
        EXPECT_TRUE(f.messages().empty());
        // A load that the check finds whole records no fault and keeps entries;
        // so does one of a block left open: only the check is stricter.
        if (c.kind == Fault::NONE || c.cause.starts_with("The block of")) {
            f.reader().load(path);
            EXPECT_EQ(f.reader().lastLoadFault().kind, Fault::NONE);
            EXPECT_NE(f.tree(), "");
        }
    }
}

TEST(LoadFile, AFileThatCannotBeReadIsRefusedAtItsFirstLine) {
    TestDir dir;
    const std::string huge = dir / "huge.conf";
    VexaroTest::writeFile(huge, "b(String)=y{}");
    std::filesystem::resize_file(huge, ConfReader::MAX_FILE_SIZE + 1);  // sparse: costs no disk
    const struct {
        std::string path;
        std::string cause;
    } cases[] = {
        {huge, "The file cannot be read: File is larger than 64 MiB."},
        {dir / "gone.conf", "The file cannot be read: No such file or directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ConfReader::LoadFault fault = ConfReader::check(c.path);
        EXPECT_EQ(fault.kind, ConfReader::LoadFault::UNREADABLE);
        EXPECT_EQ(fault.line, 1);
        EXPECT_EQ(fault.cause, c.cause);
    }
}

// Distributed files are compared with the file the reader loads.
TEST(LoadFile, TheReaderNamesTheFileItLoads) {
    TestDir dir;
    const std::string path = dir / "main.conf";
    VexaroTest::writeFile(path, "a(String)=x{}");
    ReaderFixture f;
    EXPECT_EQ(f.reader().loadedFile(), "");
    f.reader().load(path);
    EXPECT_EQ(f.reader().loadedFile(), path);
    // A text is no file.
    f.reader().loadText("b(String)=y{}", "text");
    EXPECT_EQ(f.reader().loadedFile(), path);
    // A file that could not be read is still the one it loads.
    f.reader().load(dir / "gone.conf");
    EXPECT_EQ(f.reader().loadedFile(), dir / "gone.conf");
}
