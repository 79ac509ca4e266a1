#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "common/TimeSpan.h"
#include "logger/engine/LoggerAgent.h"
#include "platform/FileIdentity.h"

namespace Vexaro {

class FileBase;

// The agent of a "file:///<path>" target: appends printed lines, each followed
// by CR LF and flushed at once, to a log file, and rotates that file by a
// process-wide scheme of conditions (init, time interval, size).
//
// Several agents, and several programs, may write one file. Every line is
// written while the agent holds the file: first its in-process lock, then the
// machine-wide mutex named after the file's base name (tried every 40 ms for
// up to 2 s; a line that cannot get it is dropped, never written without it).
// A mutex whose lock file cannot be opened is not waited for: its line is
// dropped at once, and the lock file is handed to the engine to report, once
// until a line gets the mutex again (takeUnopenableLocks). Holding the file, the agent checks
// that its open file still is the one the path names (another writer may have
// rotated it) and reopens the path when not, checks the rotation conditions,
// rotates, and writes the line; so no line goes to a rotated file and two
// writers never rotate one file twice. The check costs no system call: the
// holders keep, in a page the mutex shares, which file the path names and its
// size; only a page that describes another file (or none), and a look once a
// second for programs that move the file without the mutex, read the path.
//
// Rotation is checked only for a file that is already open when a line comes:
// the first line of a run goes into the file the run finds, and a rotation
// that file calls for happens at the next line.
//
// Rotation renames the file to "<stem>_<open time, local compact>_<n>.<ext>",
// n starting at the registry value coreLogCounter; a name that exists is never
// replaced (n is raised instead), and n + 1 is written back. The file's open
// time is shared through the registry value coreLogOpened.
//
// Init rotation: the first check of a run that has the init flag (at its
// second line) rotates the file when the run did not create it (a run that
// created its log file has nothing to rotate); once per process.
//
// A log file that cannot be opened or written (a full file system) is said
// once in the system log, straight to its socket, with the path and the
// system's text, and once more when a line gets through again; a registry
// value of the agents that cannot be written is handed to the engine to report
// (takeUnwrittenValues). Either way the next line tries again.
//
// The agent also writes information lines of its own into the file: the
// opening header, the closing line, the rotation lines. The log file's
// directory is created when it is missing.
//
// write() and writeLine() are safe from any thread; they throw nothing but
// Platform::ThreadTerminated (from the bounded wait for the mutex).
class LoggerAgentFile : public LoggerAgent {
  public:
    // Rotation flags.
    static constexpr int ROTATE_NONE = 0;
    static constexpr int ROTATE_INIT = 1;
    static constexpr int ROTATE_TIME = 2;
    static constexpr int ROTATE_SIZE = 4;

    // Values of the agent's state.
    static constexpr int STATE_IDLE = 0;
    static constexpr int STATE_CHECKING = 1;
    static constexpr int STATE_ROTATING = 2;
    static constexpr int STATE_HEADER = 3;

    static constexpr int DEFAULT_ROTATION_SIZE = 10;  // MiB
    // How long a line waits for the mutex that another holder has, and the
    // pause between two tries.
    static constexpr std::int64_t MUTEX_WAIT_LIMIT_MILLIS = 2000;
    static constexpr std::int64_t MUTEX_WAIT_MILLIS = 40;
    // A rotation looks this far for a free counter before it gives up.
    static constexpr int NAME_TRIES = 1000;
    // At least this often (by the process's clock) the agent looks at the
    // path itself, to follow a file moved by a program that does not take the
    // mutex.
    static constexpr std::int64_t PATH_CHECK_MILLIS = 1000;

    static constexpr const char* VERSION_TEXT = "VERSION(6.5.0.0)";
    static constexpr const char* REVISION_TEXT = "REVISION(24712)";
    static constexpr const char* OPENED_VALUE = "coreLogOpened";
    static constexpr const char* COUNTER_VALUE = "coreLogCounter";

    // No file yet. Sets the process-wide rotation size back to 10 MiB.
    LoggerAgentFile();
    // Closes the file with the reason "Quitting Logger Agent".
    ~LoggerAgentFile() override;

    // "file:///" + the file's path ("file:///" alone while there is none).
    std::string uri() override;
    // writeLine(line, false).
    bool write(const std::string& line) override;

    // Points the agent at a file (not opened before the next write). The same
    // path again changes nothing. An open file of another path is closed with
    // the reason "Log file moved to "<path>"." and the new file begins with
    // "Log continued from "<old path>".". '\' in the path counts as '/'.
    bool setFile(const std::string& path);
    // Writes one line. Raw lines are the agent's own information lines: they
    // skip the rotation check.
    bool writeLine(const std::string& line, bool raw);
    // When the file is open: writes the closing line and closes it.
    void closeFile(const std::string& reason);

    // The process-wide rotation scheme, shared by all file agents.
    static void setRotationScheme(int flags);
    static void addRotationScheme(int flags);
    static int getRotationScheme();
    static void setRotationTime(const TimeSpan& interval);
    static TimeSpan getRotationTime();
    // Unchecked: 0 rotates at every line, a negative size never.
    static void setRotationSize(int mebibytes);
    static int getRotationSize();

    // The registry values (coreLogOpened, coreLogCounter) that could not be
    // written since the last call, each once until a write of it succeeds.
    // The engine reports them: an agent never logs into the channels.
    static std::vector<std::string> takeUnwrittenValues();

    // A log file's lock file that could not be opened: its lines are dropped.
    struct UnopenableLock {
        std::string lockFile;
        // The system's words.
        std::string cause;
        // The log file of the line that met it.
        std::string logFile;
        bool operator==(const UnopenableLock&) const = default;
    };
    // The lock files that could not be opened since the last call, each once
    // until a line gets its mutex again. The engine reports them.
    static std::vector<UnopenableLock> takeUnopenableLocks();

    // While one lives, the agents keep the registry values they would write
    // (the last of each name) instead of writing them: a start that has not
    // yet written to the store itself leaves nothing there when it fails for
    // want of a store it can write, and says its reason before any ERROR about
    // a value. release() writes what was kept once the last hold is let go;
    // a hold destroyed unreleased drops it.
    class StateValueHold {
      public:
        StateValueHold();
        ~StateValueHold();
        StateValueHold(const StateValueHold&) = delete;
        StateValueHold& operator=(const StateValueHold&) = delete;
        void release();

      private:
        bool held_ = true;
    };

    // The file's path; empty while there is none.
    std::string getPath();
    int getState();
    float getSizeFactor();
    DateTime getNextRotation();

  private:
    // Both locks of the file, taken in order; released by the destructor.
    class FileHold;

    bool takeFile();
    void giveFile();
    bool writeLineHeld(const std::string& line, bool raw);
    // A line that could not be written: the first failure of the path goes to
    // the system log with the system's text (else `otherwise`).
    void reportFailure(const std::string& otherwise);
    // Says once, straight to the system log, that the mutex has no shared page.
    void notePage();
    void openFile();
    void appendLine(const std::string& line);
    // Holding the file: closes the open file when the path no longer names it.
    void followPath();
    bool pageDescribesFile() const;
    // Tells the other holders which file the path names and its size.
    void publish();
    void closeOpenFile();
    void noteSettings();
    void computeNextRotation();
    void checkRotation();
    void rotate();
    std::string rotatedName(const std::string& counter) const;

    SmartPointer<FileBase> file;
    // In-process, recursive; taken before the named mutex.
    Monopoly lock;
    std::string mutexName;
    DateTime openTime;
    DateTime nextRotation;
    bool nextComputed = false;
    int state = STATE_IDLE;
    float sizeFactor = 1.0f;
    std::int32_t rotationBase = 0;

    // The rotation settings this agent last computed its next rotation with.
    TimeSpan lastSeenInterval;
    int lastSeenSize = 0;
    int lastSeenFlags_ = 0;

    std::string path_;
    bool open_ = false;
    // The file the path named when it was opened.
    Platform::FileIdentity identity_;
    // The named mutex, kept from the first take until the file (and so the
    // name) changes; how often the file is held; the mutex's shared page
    // while it is.
    std::unique_ptr<Monopoly> named_;
    std::string namedFor_;
    int holdDepth_ = 0;
    void* page_ = nullptr;
    // When the path was last compared with the open file (monotonic ms).
    std::int64_t pathCheckedAt_ = 0;
};

}  // namespace Vexaro
