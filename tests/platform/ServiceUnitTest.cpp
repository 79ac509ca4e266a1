// The unit's ExecStart= word: which executable paths it can carry as written.
#include "platform/ServiceUnit.h"

#include <gtest/gtest.h>

#include <string>

using Vexaro::Platform::ServiceUnit;

namespace {

TEST(ServiceUnitTest, OnlyPathsThatExecStartCarriesAsWrittenAreRunnable) {
    const struct {
        std::string path;
        bool runnable;
    } cases[] = {
        {"/opt/vexaro/bin/vexaro-client", true},
        // Kept by the word's quotes or doubled by it.
        {"/opt/my dir/vexaro-client", true},
        {"/opt/50%/vexaro-client", true},
        {"/opt/a;b/vexaro-client", true},
        // A lone '$' is no substitution.
        {"/opt/$dir/vexaro-client", true},
        {"/opt/caf\xc3\xa9/vexaro-client", true},
        {"/opt/\xf0\x9f\x93\xa6/vexaro-client", true},
        {"", false},
        {"opt/vexaro-client", false},
        // systemd: "Executable name contains special characters".
        {"/opt/it's/vexaro-client", false},
        {"/opt/\"q\"/vexaro-client", false},
        {"/opt/back\\slash/vexaro-client", false},
        {"/opt/tab\there/vexaro-client", false},
        {"/opt/line\nbreak/vexaro-client", false},
        {"/opt/del\x7f/vexaro-client", false},
        // Substituted even in the program's own argument.
        {"/opt/${HOME}/vexaro-client", false},
        {"/opt/$$/vexaro-client", false},
        {"/opt/end$", true},
        // Not UTF-8: systemd ignores the whole line.
        {"/opt/\xff/vexaro-client", false},
        {"/opt/\xc3/vexaro-client", false},
        {"/opt/\xc0\xaf/vexaro-client", false},       // an overlong '/'
        {"/opt/\xed\xa0\x80/vexaro-client", false},   // a surrogate
        {"/opt/\xf4\x90\x80\x80/vexaro-client", false},  // past U+10FFFF
        {"/opt/trail\xe2\x82", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ServiceUnit::runnablePath(c.path), c.runnable);
    }
}

TEST(ServiceUnitTest, TheExecStartWordQuotesThePathAndDoublesPercentSigns) {
    EXPECT_EQ(ServiceUnit::execWord("/opt/50% off/$x/vexaro-client"), "\"/opt/50%% off/$x/vexaro-client\"");
}

}  // namespace
