// A writer process for the crash and contention tests of the file classes.
//
//   vexaro_file_writer write <kind> <path> [traced]
//       One safe write of the new content of <kind> (see FileWriterContent.h).
//       With "traced" it stops itself (SIGSTOP) right before the open and
//       right after the close, so that a tracing parent knows the window in
//       which to kill it.
//   vexaro_file_writer hold <kind> <path>
//       Opens a safe write of <kind>, writes its new content and stops
//       itself (SIGSTOP) with the write open: the parent kills it there, or
//       continues it (SIGCONT) and it commits.
//   vexaro_file_writer try <kind> <path> [crowded]
//       One safe write of the new content of <kind>; exits 0, or 64 plus the
//       code of the FileException. With "crowded", once refused for a lock,
//       it fills its descriptor table up to a lowered RLIMIT_NOFILE and
//       tries again.
//   vexaro_file_writer killrenew <path>
//       Takes the lock of <path> and renews it, killing itself (SIGKILL)
//       between writing the renewed lock file and renaming it in.
//   vexaro_file_writer append <kind> <path> <id> <count>
//       <count> safe appends of the line "<id> <n>", each its own open and
//       close; a lock held by the other writer is waited for.
//   vexaro_file_writer contend <kind> <path> <table> <slot>
//       Safe appends of the line "<pid> <n>" until the table (ContendTable.h,
//       a file mapped shared) says stop, marking itself inside its slot while
//       it holds the write open and counting what goes wrong there.
// Exit code 0 on success, 1 on a FileException (printed), 2 on bad arguments.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ContendTable.h"
#include "FileWriterContent.h"
#include "common/FileException.h"
#include "common/FileGZ.h"
#include "common/FilePlain.h"
#include "common/LockFile.h"
#include "platform/DurableFile.h"
#include "platform/ProcessId.h"
#include "platform/Sleep.h"

using namespace Vexaro;

namespace {

std::unique_ptr<FileBase> makeFile(const std::string& kind, const std::string& path) {
    if (FileWriterContent::isGz(kind)) return std::make_unique<FileGZ>(path);
    return std::make_unique<FilePlain>(path);
}

int writeOnce(const std::string& kind, const std::string& path, bool traced) {
    const bool append = FileWriterContent::isAppend(kind);
    auto file = makeFile(kind, path);
    if (traced) std::raise(SIGSTOP);
    file->open(append ? FileBase::ACCESS_WRITE | FileBase::ACCESS_APPEND
                      : FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE | FileBase::ACCESS_TRUNCATE);
    file->writeString(FileWriterContent::written(kind));
    file->close();
    if (traced) std::raise(SIGSTOP);
    return 0;
}

int holdOpen(const std::string& kind, const std::string& path) {
    auto file = makeFile(kind, path);
    file->open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE | FileBase::ACCESS_TRUNCATE);
    file->writeString(FileWriterContent::written(kind));
    file->flush();
    std::raise(SIGSTOP);
    file->close();
    return 0;
}

// Takes every descriptor up to a limit of 64 (the limit holds for the whole
// process); false when it cannot.
bool crowd(std::vector<int>& taken) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
    return errno == EMFILE;
}

int tryWrite(const std::string& kind, const std::string& path) {
    auto file = makeFile(kind, path);
    try {
        file->open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE | FileBase::ACCESS_TRUNCATE);
        file->writeString(FileWriterContent::written(kind));
        file->close();
    } catch (const FileException& e) {
        return 64 + e.code();
    }
    return 0;
}

int tryCrowded(const std::string& kind, const std::string& path) {
    // The sanitizers' first check of each class needs a descriptor of its own.
    if (const int first = tryWrite(kind, path); first != 64 + FileException::FL_IS_LOCKED) return first;
    std::vector<int> taken;
    const int code = crowd(taken) ? tryWrite(kind, path) : 2;
    // The leak checker at exit needs descriptors too.
    for (int fd : taken) ::close(fd);
    return code;
}

int killWhileRenewing(const std::string& path) {
    LockFile lock(path);
    if (!lock.lock(TimeSpan(30), false)) return 1;
    Platform::DurableFile::setReplacePause([] { std::raise(SIGKILL); });
    lock.renew();
    return 3;  // never meant to go on
}

int appendLines(const std::string& kind, const std::string& path, const std::string& id, int count) {
    for (int n = 0; n < count; ++n) {
        auto file = makeFile(kind, path);
        for (;;) {
            try {
                file->open(FileBase::ACCESS_WRITE | FileBase::ACCESS_APPEND);
                break;
            } catch (const FileException& e) {
                if (e.code() != FileException::FL_IS_LOCKED) throw;
            }
            Platform::sleepMillis(1);
        }
        file->writeLine(id + " " + std::to_string(n));
        file->close();
    }
    return 0;
}

int contend(const std::string& kind, const std::string& path, const std::string& tablePath, int slot) {
    const int fd = ::open(tablePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || slot < 0 || slot >= ContendTable::kSlots) return 2;
    void* mem = ::mmap(nullptr, sizeof(ContendTable::Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mem == MAP_FAILED) return 2;
    auto& table = *static_cast<ContendTable::Table*>(mem);
    const auto self = static_cast<std::int32_t>(::getpid());
    for (int n = 0; table.stop.load() == 0; ++n) {
        auto file = makeFile(kind, path);
        try {
            file->open(FileBase::ACCESS_WRITE | FileBase::ACCESS_APPEND);
        } catch (const FileException& e) {
            if (e.code() != FileException::FL_IS_LOCKED) {
                ++table.otherFailures;
                table.lastOtherCode = e.code();
            }
            continue;
        }
        table.holding[slot] = self;
        table.inside[slot] = self;
        for (int other = 0; other < ContendTable::kSlots; ++other) {
            const std::int32_t pid = table.inside[other].load();
            // A killed writer's mark stays until the test clears it; a process
            // that has ended (a zombie included) is not inside.
            if (other != slot && pid != 0 && Platform::processStartTime(static_cast<std::uint32_t>(pid))) {
                ++table.doubles;
            }
        }
        file->writeLine(std::to_string(self) + " " + std::to_string(n));
        table.inside[slot] = 0;
        try {
            file->close();
            ++table.commits;
        } catch (const FileException& e) {
            ++table.refused;
            table.lastRefusedCode = e.code();
        }
        table.holding[slot] = 0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "write" && (argc == 4 || argc == 5)) {
            return writeOnce(argv[2], argv[3], argc == 5 && std::string(argv[4]) == "traced");
        }
        if (mode == "hold" && argc == 4) return holdOpen(argv[2], argv[3]);
        if (mode == "try" && (argc == 4 || argc == 5)) {
            if (argc == 5 && std::string(argv[4]) == "crowded") return tryCrowded(argv[2], argv[3]);
            return tryWrite(argv[2], argv[3]);
        }
        if (mode == "killrenew" && argc == 3) return killWhileRenewing(argv[2]);
        if (mode == "append" && argc == 6) return appendLines(argv[2], argv[3], argv[4], std::atoi(argv[5]));
        if (mode == "contend" && argc == 6) return contend(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    } catch (const FileException& e) {
        std::fprintf(stderr, "%s\n", e.trace().c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: vexaro_file_writer write <kind> <path> [traced] | hold <kind> <path> | try <kind> "
                 "<path> [crowded] | killrenew <path> | append <kind> <path> <id> <count> | contend <kind> "
                 "<path> <table> <slot>\n");
    return 2;
}
