/*
 * Checks the text, numbers and source locations that an exception hierarchy reports, mostly
 * through pointers to its base class. Two tables drive the text checks: a factory builds the
 * concrete object from a bare code, and the result of toString() is compared with a literal.
 * Further tests pin the category number, the shortening of file names, the layout of trace(),
 * rethrowing through a base handler, and copying. Each test builds its own exceptions and the
 * shared table is constant, so the tests can run in any order. The expected strings are exact, so
 * a changed word, number or separator in the exceptions needs a matching change here.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ConfigException.h"
#include "common/CoreException.h"
#include "common/CronException.h"
#include "common/Exception.h"
#include "common/FileException.h"
#include "common/IPCException.h"
#include "common/JobException.h"
#include "common/JobSpecException.h"
#include "common/ProtocolException.h"
#include "common/TimeException.h"

using namespace Vexaro;

namespace {

using Maker = std::function<std::unique_ptr<Exception>(int)>;

// Builds an E from a code alone and hands it out as its base class, so that one Maker type can
// stand for all the exception classes in a table. Callers then reach E only through Exception,
// which means the text they get depends on virtual dispatch. E must derive from Exception and be
// constructible from an int, or the template does not compile.
template <class E>
std::unique_ptr<Exception> make(int code) {
    // The unique_ptr to E converts to a unique_ptr to Exception on return, so the object is later
    // deleted through the base class; that is well defined only while Exception has a virtual
    // destructor.
    return std::make_unique<E>(code);
}

// One row of a text table: how to build the exception, which code to give it, and the full line it
// must print. Rows are filled by position, so the order of the fields matters.
struct TextCase {
    // Selects the concrete class. It has to match the class that qualifies the code in the same
    // row, because numbers repeat between classes: 1 prints as 60.1 for FileException and as 62.1
    // for JobSpecException.
    Maker make;
    // A plain int, so that a row can carry a named code as well as a number that has no name, such
    // as 27 or INT_MIN.
    int code;
    // Points at a string literal, which lives as long as the program, so a row owns no text.
    const char* expected;
};

// Every row of every code table, byte for byte as operators see it in the logs
// (misspellings included: they are part of the texts).
const TextCase kEveryRow[] = {
    {make<FileException>, FileException::FL_NONE, "File: No exception! (Code: 60.0)"},
    {make<FileException>, FileException::FL_MEM, "File: Insufficient memory available. (Code: 60.1)"},
    {make<FileException>, FileException::FL_EXISTS_NOT, "File: File does not exist. (Code: 60.2)"},
    {make<FileException>, FileException::FL_EXISTS, "File: File already exists. (Code: 60.3)"},
    {make<FileException>, FileException::FL_IS_OPEN, "File: File is open. (Code: 60.4)"},
    {make<FileException>, FileException::FL_CANNOT_OPEN, "File: File cannot be opened. (Code: 60.5)"},
    {make<FileException>, FileException::FL_IS_CLOSED, "File: File is closed. (Code: 60.6)"},
    {make<FileException>, FileException::FL_CANNOT_CLOSE, "File: Unable to close file. (Code: 60.7)"},
    {make<FileException>, FileException::FL_ACCESS_COMB,
     "File: Illegal combination of access flaggs. (Code: 60.8)"},
    {make<FileException>, FileException::FL_CANNOT_READ,
     "File: File is not opened for reading. (Code: 60.9)"},
    {make<FileException>, FileException::FL_READ, "File: Unable to read. (Code: 60.10)"},
    {make<FileException>, FileException::FL_CANNOT_WRITE,
     "File: File is not opened for writing. (Code: 60.11)"},
    {make<FileException>, FileException::FL_WRITE, "File: Unable to write. (Code: 60.12)"},
    {make<FileException>, FileException::FL_FLUSH, "File: Unable to flush buffer. (Code: 60.13)"},
    {make<FileException>, FileException::FL_EOF, "File: End of file. (Code: 60.14)"},
    {make<FileException>, FileException::FL_POSITION, "File: Illegal position. (Code: 60.15)"},
    {make<FileException>, FileException::FL_CANNOT_UNLOCK, "File: Unable to unlock file. (Code: 60.16)"},
    {make<FileException>, FileException::FL_CANNOT_LOCK, "File: Unable to lock file. (Code: 60.17)"},
    {make<FileException>, FileException::FL_IS_LOCKED,
     "File: Someone else has locked the file. (Code: 60.18)"},
    {make<FileException>, FileException::FL_CANNOT_COPY, "File: Unable to copy file. (Code: 60.19)"},
    {make<FileException>, FileException::FL_RENAME, "File: Failed to rename. (Code: 60.20)"},
    {make<FileException>, FileException::FL_REMOVE, "File: Failed to remove. (Code: 60.21)"},
    {make<FileException>, FileException::FL_CREATE_DIR, "File: Failed to create directory. (Code: 60.22)"},
    {make<FileException>, FileException::FL_GET_DIR, "File: Failed to get current directory. (Code: 60.23)"},
    {make<FileException>, FileException::FL_NO_DIR, "File: Not a directory. (Code: 60.24)"},
    {make<FileException>, FileException::FL_SPACE, "File: Unable to obtain free disk space. (Code: 60.25)"},
    {make<FileException>, FileException::FL_ACCESS, "File: Unable to access file. (Code: 60.26)"},
    {make<FileException>, FileException::FL_ERROR,
     "File: An error occured. (No changes made.) (Code: 60.28)"},
    {make<ProtocolException>, ProtocolException::TM_NONE, "Protocol/Network: No exception! (Code: 3.0)"},
    {make<ProtocolException>, ProtocolException::PR_MEM, "Protocol/Network: Out of memory. (Code: 3.1)"},
    {make<ProtocolException>, ProtocolException::PR_MULTIPLE,
     "Protocol/Network: Multiple instances are not allowed. (Code: 3.2)"},
    {make<ProtocolException>, ProtocolException::PR_FATAL,
     "Protocol/Network: A fatal error occured. (Code: 3.3)"},
    {make<ProtocolException>, ProtocolException::PR_TYPE_LENGTH,
     "Protocol/Network: Illegal length of type. (Code: 3.4)"},
    {make<ProtocolException>, ProtocolException::PR_SEND, "Protocol/Network: Unable to send. (Code: 3.5)"},
    {make<ProtocolException>, ProtocolException::PR_RECEIVE,
     "Protocol/Network: Unable to receive. (Code: 3.6)"},
    {make<ProtocolException>, ProtocolException::PR_MISSING_LOGGER,
     "Protocol/Network: The protocol logger has not been registered. (Code: 3.7)"},
    {make<ProtocolException>, ProtocolException::PR_SOCKET_CLOSED,
     "Protocol/Network: Socket closed/socket error. (Code: 3.8)"},
    {make<ProtocolException>, ProtocolException::PR_TYPE,
     "Protocol/Network: Wrong type received. (Code: 3.9)"},
    {make<ProtocolException>, ProtocolException::PR_UNKNOWN,
     "Protocol/Network: An unknown error has occured. (Code: 3.10)"},
    {make<ProtocolException>, ProtocolException::PR_INVALID_JOB_NO,
     "Protocol/Network: Job-number is out of range. (Code: 3.11)"},
    {make<ProtocolException>, ProtocolException::PR_CANNOT_RUN,
     "Protocol/Network: Could not run job. (Code: 3.12)"},
    {make<ProtocolException>, ProtocolException::PR_PROCESS_ERROR,
     "Protocol/Network: Error while running process. (Code: 3.13)"},
    {make<ProtocolException>, ProtocolException::PR_THREAD_ERROR,
     "Protocol/Network: Error while running thread. (Code: 3.15)"},
    {make<ProtocolException>, ProtocolException::PR_JOB_UNDEF,
     "Protocol/Network: Job not defined. (Code: 3.16)"},
    {make<ConfigException>, ConfigException::CF_MEM, "Configuration: Out of memory. (Code: 1.0)"},
    {make<ConfigException>, ConfigException::CF_CONF, "Configuration: Error in conf file. (Code: 1.1)"},
    {make<ConfigException>, ConfigException::CF_CANNOT_UNCOMPRESS,
     "Configuration: Unable to decompress buffer. (Code: 1.2)"},
    {make<CoreException>, CoreException::CO_NONE, "Core: No exception! (Code: 0.0)"},
    {make<CoreException>, CoreException::CO_INSTANCE,
     "Core: An instance of the core already exists. (Code: 0.1)"},
    {make<CoreException>, CoreException::CO_MAINLOGGER, "Core: Failed to create main logger. (Code: 0.2)"},
    {make<CoreException>, CoreException::CO_MESSAGEFILE,
     "Core: Failed to load core message file. (Code: 0.3)"},
    {make<CoreException>, CoreException::CO_MODULELOGGER,
     "Core: Failed to create core module logger. (Code: 0.4)"},
    {make<CoreException>, CoreException::CO_SYSINFO,
     "Core: Failed to access system information. (Code: 0.5)"},
    {make<CoreException>, CoreException::CO_MEM, "Core: Out of memory. (Code: 0.6)"},
    {make<CoreException>, CoreException::CO_CONFIGLOGGER,
     "Core: Failed to create config module logger. (Code: 0.7)"},
    {make<CoreException>, CoreException::CO_CONFIG, "Core: Failed to create config module. (Code: 0.8)"},
    {make<CoreException>, CoreException::CO_ERRORS, "Core: Too many errors. (Code: 0.9)"},
    {make<CoreException>, CoreException::CO_READ_CONFIG, "Core: Unable to read config. (Code: 0.10)"},
    {make<CoreException>, CoreException::CO_PROTOCOLLOGGER,
     "Core: Failed to create protocol module logger. (Code: 0.11)"},
    {make<CoreException>, CoreException::CO_EXECINFOLOGGER,
     "Core: Failed to create exec-info module logger. (Code: 0.12)"},
    {make<CoreException>, CoreException::CO_INSTALLDIR,
     "Core: Could not get InstallDir from SystemInfo. (Code: 0.13)"},
    {make<CronException>, CronException::CR_NONE, "Cron: No exception! (Code: 5.0)"},
    {make<CronException>, CronException::CR_MEM, "Cron: Out of memory. (Code: 5.1)"},
    {make<CronException>, CronException::CR_IS_RUNNING,
     "Cron: The main loop is already running. (Code: 5.2)"},
    {make<CronException>, CronException::CR_NOT_RUNNING, "Cron: The main loop is not running. (Code: 5.3)"},
    {make<CronException>, CronException::CR_NO_MESSAGE_FILE,
     "Cron: Cannot find message file for Cron. (Code: 5.4)"},
    {make<JobSpecException>, JobSpecException::JB_NONE, "JobSpec: No exception! (Code: 62.0)"},
    {make<JobSpecException>, JobSpecException::JS_LOCKED,
     "JobSpec: The JobSpec is locked. Arguments cannot be changed. (Code: 62.1)"},
    {make<JobSpecException>, JobSpecException::JS_NOT_LOCKED,
     "JobSpec: Must be locked before an instance can be made. (Code: 62.2)"},
    {make<JobSpecException>, JobSpecException::JS_PARAM_NOT_SET,
     "JobSpec: Some of the core parameters are not set. (Code: 62.3)"},
    {make<JobSpecException>, JobSpecException::JS_UNABLE_TO_ALLOCATE,
     "JobSpec: Unable to perform allocation. Most likely out of memory. (Code: 62.4)"},
    {make<JobSpecException>, JobSpecException::JS_WRONG_TYPE, "JobSpec: Wrong type used. (Code: 62.5)"},
    {make<JobException>, JobException::JB_NONE, "Job: No exception! (Code: 61.0)"},
    {make<JobException>, JobException::JB_NEVER_STARTED,
     "Job: The job was never started. execute() missing or failed (Code: 61.1)"},
    {make<JobException>, JobException::JB_UNABLE_TO_START,
     "Job: Unable to start the job. Consult OS error code for more details. (Code: 61.2)"},
    {make<JobException>, JobException::JB_UNABLE_TO_TERMINATE,
     "Job: Unable to terminate the job. Consult OS error code for more details. (Code: 61.3)"},
    {make<JobException>, JobException::JB_STILL_RUNNING,
     "Job: The job is still running. This is not compatible with this method. (Code: 61.4)"},
    {make<JobException>, JobException::JB_UNKNOWN_ERROR,
     "Job: An unknown error occured. Consult OS error code and contact developer. (Code: 61.5)"},
    {make<JobException>, JobException::JB_MEM, "Job: Out of memory. (Code: 61.6)"},
    {make<JobException>, JobException::JB_PROCESS, "Job: Unable to access external process. (Code: 61.7)"},
    {make<JobException>, JobException::JB_THREAD,
     "Job: Unable to access thread in external process. (Code: 61.8)"},
    {make<TimeException>, TimeException::TM_NONE, "Time: No exception! (Code: 4.0)"},
    {make<TimeException>, TimeException::TM_DAYS, "Time: Days out of range: (0 - 24,855). (Code: 4.1)"},
    {make<TimeException>, TimeException::TM_HOURS, "Time: Hours out of range: (0-23). (Code: 4.2)"},
    {make<TimeException>, TimeException::TM_MINUTES, "Time: Minutes out of range: (0-59). (Code: 4.3)"},
    {make<TimeException>, TimeException::TM_SECONDS, "Time: Seconds out of range: (0-59). (Code: 4.4)"},
    {make<TimeException>, TimeException::TM_YEAR, "Time: Year out of range: (1970 - 2037). (Code: 4.5)"},
    {make<TimeException>, TimeException::TM_MONTH, "Time: Month out of range: (1 - 12). (Code: 4.6)"},
    {make<TimeException>, TimeException::TM_DAY,
     "Time: Day out of range: (1 - days of the month in question). (Code: 4.7)"},
    {make<TimeException>, TimeException::TM_DATETIME, "Time: Illegal date and/or time. (Code: 4.8)"},
    {make<TimeException>, TimeException::TM_ANCIENT,
     "Time: Illegal date/time. Cannot have date before 01.01.1970 0:00:00! (Code: 4.9)"},
    {make<TimeException>, TimeException::TM_INPUT, "Time: Illegal input format. (Code: 4.10)"},
    {make<IPCException>, IPCException::IC_NONE, "IPC: No exception! (Code: 4.0)"},
    {make<IPCException>, IPCException::IC_NO_MESSAGE_FILE,
     "IPC: Cannot find message file for IPC. (Code: 4.1)"},
    {make<IPCException>, IPCException::IC_CANNOT_CREATE_COMM,
     "IPC: Unable to create communication channel. (Code: 4.2)"},
    {make<IPCException>, IPCException::IC_NOT_SENDER, "IPC: Receiver cannot send. (Code: 4.3)"},
    {make<IPCException>, IPCException::IC_NOT_RECEIVER, "IPC: Sender cannot receive. (Code: 4.4)"},
    {make<IPCException>, IPCException::IC_CANNOT_SEND, "IPC: Unable to send message. (Code: 4.5)"},
    {make<IPCException>, IPCException::IC_CANNOT_RECEIVE, "IPC: Unable to receive messages. (Code: 4.6)"},
    {make<IPCException>, IPCException::IC_MEM, "IPC: Out of memory. (Code: 4.7)"},
};

}  // namespace

TEST(Exception, EveryCodeTableRowPrintsItsTextAndNumber) {
    for (const auto& c : kEveryRow) {
        // A fresh object for each row, freed at the end of the pass, so no location or message
        // carries over to the next row.
        auto e = c.make(c.code);
        EXPECT_EQ(e->toString(), c.expected);
        // A code-only exception has nothing more to say than its one-line form.
        EXPECT_EQ(e->trace(), c.expected);
    }
}

// A code without a row must still give a usable line: the class prefix, a fixed text and the
// number as it was passed in. A lookup that used the code as an unchecked array index would read
// outside its table for several of these rows.
TEST(Exception, CodesWithoutARowPrintUnknownError) {
    // Covers gaps inside a table (27 lies between File codes 26 and 28, 14 between Protocol codes
    // 13 and 15), the first number past the end (29 for File, 3 for Config), negative codes and
    // both ends of the int range. The base class has no texts of its own, so even code 0 is
    // unknown there, while code 0 has a row in each derived class.
    const TextCase cases[] = {
        {make<FileException>, 27, "File: Unknown error (Code: 60.27)"},
        {make<FileException>, 29, "File: Unknown error (Code: 60.29)"},
        {make<CoreException>, 16, "Core: Unknown error (Code: 0.16)"},
        {make<CoreException>, 14, "Core: Unknown error (Code: 0.14)"},
        {make<ProtocolException>, 14, "Protocol/Network: Unknown error (Code: 3.14)"},
        {make<ProtocolException>, 17, "Protocol/Network: Unknown error (Code: 3.17)"},
        {make<ConfigException>, 3, "Configuration: Unknown error (Code: 1.3)"},
        {make<ConfigException>, -1, "Configuration: Unknown error (Code: 1.-1)"},
        {make<TimeException>, -1, "Time: Unknown error (Code: 4.-1)"},
        {make<TimeException>, 11, "Time: Unknown error (Code: 4.11)"},
        {make<IPCException>, 8, "IPC: Unknown error (Code: 4.8)"},
        {make<JobException>, 9, "Job: Unknown error (Code: 61.9)"},
        {make<JobSpecException>, 6, "JobSpec: Unknown error (Code: 62.6)"},
        {make<CronException>, 5, "Cron: Unknown error (Code: 5.5)"},
        {make<Exception>, 0, "Exception: Unknown error (Code: 63.0)"},
        {make<Exception>, 7, "Exception: Unknown error (Code: 63.7)"},
        {make<IPCException>, INT_MAX, "IPC: Unknown error (Code: 4.2147483647)"},
        {make<FileException>, INT_MIN, "File: Unknown error (Code: 60.-2147483648)"},
    };
    for (const auto& c : cases) {
        // The temporary exception lives until the whole comparison is done, so toString() never
        // runs on a freed object.
        EXPECT_EQ(c.make(c.code)->toString(), c.expected);
    }
}

// Calls the accessors through a base pointer, so each category has to come from the concrete
// class. The category does not identify a class by itself: TimeException and IPCException both
// report 4.
TEST(Exception, CategoriesAndCodeTextGoThroughTheConcreteClass) {
    // Pairs a factory with the category its class must report. No code is stored, because one code
    // serves all the rows.
    struct Case {
        Maker make;
        int category;
    };
    const Case cases[] = {
        {make<Exception>, 63},        {make<FileException>, 60}, {make<ProtocolException>, 3},
        {make<ConfigException>, 1},   {make<CoreException>, 0},  {make<CronException>, 5},
        {make<JobSpecException>, 62}, {make<JobException>, 61},  {make<TimeException>, 4},
        {make<IPCException>, 4},
    };
    for (const auto& c : cases) {
        // No row in the tables above uses a negative code, so this shows that code() and
        // codeText() work without a matching text and keep the sign.
        auto e = c.make(-12);
        EXPECT_EQ(e->category(), c.category);
        // The code text is category, dot, code: for FileException that is 60 and -12, giving
        // "60.-12".
        EXPECT_EQ(e->codeText(), std::to_string(c.category) + ".-12");
        EXPECT_EQ(e->code(), -12);
    }
}

// A location stores a shortened file name: first everything up to the last slash or backslash
// goes, then everything after the last remaining dot, with the dot itself kept. For
// "a\\b.c/d\\Job.h" the last separator is the backslash before Job, which leaves "Job.h" and then
// "Job.". The order matters: looking for the dot first would cut "dir.d/Makefile" inside the
// directory name. Without a dot the base name stays whole, and ".profile" shrinks to "." because
// its only dot comes first.
TEST(Exception, LocationsKeepTheBaseNameUpToAndIncludingTheLastDot) {
    const struct {
        const char* file;
        const char* name;
    } cases[] = {
        {"x\\y\\Name.ext", "Name."},
        {"x/y/Name.ext", "Name."},
        {"/work/src/common/TimeSpan.cpp", "TimeSpan."},
        {"ConfReader.ext", "ConfReader."},
        {"a.b.ext", "a.b."},
        {"Makefile", "Makefile"},
        {"dir.d/Makefile", "Makefile"},  // a dot in a directory is not an extension
        {"a\\b.c/d\\Job.h", "Job."},
        {"Name.", "Name."},
        {".profile", "."},
    };
    for (const auto& c : cases) {
        // Built from a code alone, so it starts with no locations and the one added next must be
        // at index 0.
        Exception e(1);
        e.addLocation(c.file, 42);
        // An assertion and not an expectation, because indexing an empty vector on the next line
        // would be undefined. A failure ends the test at this row, and the streamed path tells
        // which row it was.
        ASSERT_EQ(e.locations().size(), 1u) << c.file;
        // The extra parentheses keep the macro from splitting the braced initializer at its comma.
        EXPECT_EQ(e.locations()[0], (ExceptionLocation{c.name, 42})) << c.file;
    }
}

// An empty file name means "no location", both in the constructor and in addLocation(), and the
// line number passed with it is dropped as well. The message is independent of this and is kept.
TEST(Exception, EmptyFileRecordsNoLocation) {
    FileException thrown(FileException::FL_READ, "data.txt", "", 10);
    EXPECT_TRUE(thrown.locations().empty());
    EXPECT_EQ(thrown.message(), "data.txt");
    thrown.addLocation("", 20);
    // With no location recorded, the trace stops after the message: neither 10 nor 20 appears, and
    // no empty separator is left at the end.
    EXPECT_EQ(thrown.trace(), "File: Unable to read. (Code: 60.10)\r\n  >  (data.txt)");
}

// A trace has up to three parts joined by CR LF and "  >  ": the one-line form, the message in
// parentheses, and the locations. An empty message or an empty location list drops its part
// together with the separator. Locations are joined by " - " in the order they were added, each as
// name and line number, so the place of the throw comes first. Line breaks inside a message pass
// through unchanged.
TEST(Exception, TraceForms) {
    // Holds a builder function in place of a code, because the cases differ in constructor
    // arguments and in how many locations are added afterwards.
    struct Case {
        std::function<std::unique_ptr<Exception>()> build;
        std::string expected;
    };
    const Case cases[] = {
        {[] {
             // The full form with all three parts: code text, message, and a single location given
             // to the constructor.
             return std::make_unique<TimeException>(TimeException::TM_INPUT,
                                                    "Expected 'P' in beginning of time span.",
                                                    "src/common/TimeSpan.cpp", 299);
         },
         "Time: Illegal input format. (Code: 4.10)\r\n"
         "  >  (Expected 'P' in beginning of time span.)\r\n"
         "  >  TimeSpan.(299)"},
        {[] { return std::make_unique<CoreException>(16); }, "Core: Unknown error (Code: 0.16)"},
        {[] { return std::make_unique<FileException>(FileException::FL_EXISTS_NOT, "", "FileUtils.cpp", 7); },
         "File: File does not exist. (Code: 60.2)\r\n  >  FileUtils.(7)"},
        {[] {
             // The constructor records the first location and the two calls append to it, which
             // gives the chain 1, 22, -3. The negative line number is printed as it stands.
             auto e = std::make_unique<CronException>(CronException::CR_IS_RUNNING, "tick", "a/Cron.cpp", 1);
             e->addLocation("b\\Core.cpp", 22);
             e->addLocation("CoreRunner.cpp", -3);
             return e;
         },
         "Cron: The main loop is already running. (Code: 5.2)\r\n"
         "  >  (tick)\r\n"
         "  >  Cron.(1) - Core.(22) - CoreRunner.(-3)"},
        {[] {
             // Starts without message or location, so the trace goes straight from the code line
             // to the location added later.
             auto e = std::make_unique<IPCException>(IPCException::IC_CANNOT_SEND);
             e->addLocation("MailSlot.cpp", 80);
             return e;
         },
         "IPC: Unable to send message. (Code: 4.5)\r\n  >  MailSlot.(80)"},
        {[] { return std::make_unique<JobException>(JobException::JB_PROCESS, "OS error 5", "", 0); },
         "Job: Unable to access external process. (Code: 61.7)\r\n  >  (OS error 5)"},
        {[] { return std::make_unique<Exception>(3, "line1\r\nline2", "E.cpp", 9); },
         "Exception: Unknown error (Code: 63.3)\r\n  >  (line1\r\nline2)\r\n  >  E.(9)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.build()->trace(), c.expected);
    }
}

// Follows the intended path of an exception: thrown as a concrete class, given another location by
// a handler that knows only the base, and then passed on. The outer handler must still see the
// concrete class with both locations.
TEST(Exception, CaughtAsBaseStillUsesItsOwnTable) {
    try {
        // The inner block plays the intermediate layer and the outer one the final receiver.
        try {
            throw ProtocolException(ProtocolException::PR_SOCKET_CLOSED, "peer", "Socket.cpp", 5);
        } catch (Exception& e) {
            // The handler takes the exception by reference, so this changes the object in flight
            // and not a copy; caught by value, the location would be lost on rethrow.
            e.addLocation("Handler.cpp", 6);
            // Passes on the same object with its dynamic type. Writing "throw e;" would throw a
            // copy cut down to Exception, which the outer handler for ProtocolException would not
            // match.
            throw;
        }
    } catch (const ProtocolException& e) {
        EXPECT_EQ(e.trace(),
                  "Protocol/Network: Socket closed/socket error. (Code: 3.8)\r\n"
                  "  >  (peer)\r\n"
                  "  >  Socket.(5) - Handler.(6)");
        // Leaves the test on the expected path; without it, control would run on into the failure
        // below.
        return;
    }
    FAIL() << "not caught as ProtocolException";
}

// A copy starts with the locations of its source but grows separately. Sharing one list between
// the two would let a location added to the copy show up in the original.
TEST(Exception, CopiesOwnTheirLocations) {
    JobSpecException first(JobSpecException::JS_LOCKED, "job", "One.cpp", 1);
    first.addLocation("Two.cpp", 2);
    first.addLocation("Three.cpp", 3);
    JobSpecException copy(first);
    // Added only after copying, so that the original can be checked for staying at three entries
    // while the copy has four.
    copy.addLocation("Four.cpp", 4);
    const std::vector<ExceptionLocation> three{{"One.", 1}, {"Two.", 2}, {"Three.", 3}};
    EXPECT_EQ(first.locations(), three);
    // Guards the next two lines: std::equal with three iterators reads three elements from the
    // copy without checking its length, and index 3 needs a fourth.
    ASSERT_EQ(copy.locations().size(), 4u);
    EXPECT_TRUE(std::equal(three.begin(), three.end(), copy.locations().begin()));
    EXPECT_EQ(copy.locations()[3], (ExceptionLocation{"Four.", 4}));
    EXPECT_EQ(copy.message(), "job");
    EXPECT_EQ(copy.toString(), first.toString());

    // Assigning a derived object to a base object copies only the base part. The locations and the
    // code arrive, so both must be stored in Exception itself, while the target remains a plain
    // Exception and does not become a JobSpecException.
    Exception assigned(0);
    assigned = copy;
    EXPECT_EQ(assigned.locations().size(), 4u);
    // The initial code 0 has been replaced by the code of the source, 1, the number that prints as
    // 62.1 for JobSpecException.
    EXPECT_EQ(assigned.code(), JobSpecException::JS_LOCKED);
}
