// The stand-in central server: answers hello and ping, takes plain and
// checksummed uploads into an inbox, and logs one line per event.
// See README.md beside this file.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "support/ServerDouble.h"

namespace {

using VexaroTest::Connection;

// One sink for the log lines of every connection. It does not close the stream it is given, which
// must stay open as long as the object is used.
class Log {
  public:
    explicit Log(std::FILE* out) : out_(out) {}
    void line(const std::string& text) {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        // The lock covers both the print and the flush, so lines from different threads do not
        // mix, and each line reaches the file as soon as it is logged.
        std::lock_guard lock(mutex_);
        std::fprintf(out_, "%s central: %s\n", stamp, text.c_str());
        std::fflush(out_);
    }

  private:
    std::mutex mutex_;
    std::FILE* out_;
};

// Text fit for one log line: other bytes as \xNN.
std::string printable(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        // Without the cast a byte such as 0xE9 could be negative where char is signed, and would
        // be printed as FFFFFFE9 instead of E9.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 32 && c < 127) {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// A word as part of a file name: its bytes when they are type-word bytes, else hexadecimal.
std::string wordForName(const std::string& w) {
    // One byte outside the set turns the whole word into hexadecimal, so "A-b" becomes "412D62".
    // No slash, dot or dash from the client gets into a file name, and the last dash in a name is
    // therefore always the one before the number.
    for (const char c : w)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            std::string hex;
            for (const char b : w) {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(b));
                hex += buf;
            }
            return hex;
        }
    return w;
}

// Writes a body to a temporary name in the inbox and renames it into place
// once whole, so a reader of the inbox never sees half a file.
class InboxFile {
  public:
    InboxFile(const std::string& dir, const std::string& name)
        : tmp_(dir + "/." + name + ".part"), final_(dir + "/" + name) {}
    ~InboxFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!done_) ::unlink(tmp_.c_str());
    }
    bool start() {
        if (fd_ >= 0) ::close(fd_);
        // O_TRUNC drops the bytes of an earlier attempt, so a shorter resend leaves no old tail
        // behind.
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok_ = fd_ >= 0;
        return ok_;
    }
    void write(const char* p, std::size_t n) {
        // A write may take fewer bytes than asked, so the loop moves on by what was taken: 4 of 10
        // leaves 6. After a failure ok_ stays false and later chunks are dropped without an error
        // here; finish reports it.
        while (ok_ && n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w <= 0) {
                ok_ = false;
                break;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    bool finish() {
        if (!ok_ || ::fsync(fd_) != 0 || ::close(fd_) != 0) ok_ = false;
        fd_ = -1;
        // The rename comes after the sync and the close, so the final name only appears once the
        // content has been written out. Both names are in the same directory, which keeps the
        // rename atomic.
        done_ = ok_ && ::rename(tmp_.c_str(), final_.c_str()) == 0;
        return done_;
    }
    const std::string& path() const { return final_; }

  private:
    std::string tmp_, final_;
    int fd_ = -1;
    bool ok_ = false;
    bool done_ = false;
};

// Holds what the connections share: the inbox path, the log with its own lock, and an atomic file
// counter. The log is kept by reference and must outlive this object.
class Central {
  public:
    Central(std::string inbox, Log& log) : inbox_(std::move(inbox)), log_(log) {
        next_ = highestNumber() + 1;
    }

    // Handles one request per connection: the first word picks the branch, and the function
    // returns when that exchange is over.
    void serve(Connection& c) {
        try {
            const auto first = c.readWordOrEnd();
            if (!first) {
                log_.line("connection " + id(c) + " closed without a word");
                return;
            }
            const std::string& w = *first;
            if (w == "HEL_WLD_REQ__" || w == "HEL_WLD2_REQ_") {
                c.writeWord(w == "HEL_WLD_REQ__" ? "HEL_WLD_ACK__" : "HEL_WLD2_ACK_");
                log_.line("hello " + w + " from " + c.peer());
            } else if (w == "HEL_WLD3_REQ_") {
                const std::string description = c.readString(1 << 20);
                c.writeWord("HEL_WLD3_ACK_");
                log_.line("hello " + w + " from " + c.peer() + ": " + printable(description));
            } else if (w == "PING_REQ_____") {
                c.writeWord("PING_ACK_____");
                log_.line("ping from " + c.peer());
            } else if (w == "FL_TR_BEG_REQ" || w == "FL_TR_BG2_REQ") {
                upload(c, w == "FL_TR_BG2_REQ");
            } else {
                log_.line("connection " + id(c) + ": unknown request \"" + printable(w) + "\", closing");
            }
        } catch (const VexaroTest::ScriptFailure& e) {
            log_.line("connection " + id(c) + " failed: " + e.what());
            // Thrown on after logging, so the caller that runs the script learns of the failure
            // too.
            throw;
        }
    }

  private:
    static std::string id(const Connection& c) { return std::to_string(c.index()); }

    // Runs the whole upload dialogue in fixed order: begin, open the list, any number of files,
    // close the list, end. Both forms share it and differ in the first acknowledgement and in how
    // receiveFile treats each file.
    void upload(Connection& c, bool checksummed) {
        const std::string form = checksummed ? "checksummed" : "plain";
        c.writeWord(checksummed ? "FL_TR_BG2_ACK" : "FL_TR_BEG_ACK");
        c.expectWord("FL_CL_LG_BREQ");
        c.writeWord("FL_CL_LG_BACK");
        log_.line("upload (" + form + ") begins from " + c.peer());
        int files = 0;
        for (;;) {
            const std::string type = c.readWord();
            if (type == "FL_CL_LG_EREQ") break;
            c.writeWord("FL_GO_ON_____");
            // A refused file does not end the upload; it is just left out of the count, and the
            // loop reads the next word.
            if (receiveFile(c, type, checksummed)) ++files;
        }
        c.writeWord("FL_CL_LG_EACK");
        c.expectWord("FL_TR_END_REQ");
        c.writeWord("FL_TR_END_ACK");
        log_.line("upload (" + form + ") ends: " + std::to_string(files) + " file(s) taken");
    }

    // One announced file: its body (and, checksummed, the checksum first and a
    // resend while the body does not match), then the verdict word.
    bool receiveFile(Connection& c, const std::string& type, bool checksummed) {
        std::uint64_t announced = 0;
        if (checksummed) {
            const std::string text = c.readString(64);
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
            // The whole text must be one decimal number that fits 64 bits. "12x" stops at the x
            // and is refused, as is a value too large. The refusal comes before any body is read
            // and before a file number is used.
            if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
                c.writeString("ERROR");
                c.writeWord("FL_FAILED____");
                log_.line("file of type " + printable(type) + " refused: checksum \"" + printable(text) +
                          "\" is no number");
                return false;
            }
            c.writeString("OK");
        }
        // The number is drawn once per file, outside the loop, so resends keep the same name. The
        // atomic increment gives two connections different numbers even for the same type.
        const std::string name = wordForName(type) + "-" + number(next_++);
        InboxFile file(inbox_, name);
        for (int attempt = 1;; ++attempt) {
            // A failed open does not stop the exchange: the body is still read from the
            // connection, so client and server stay in step, and the error is answered afterwards.
            bool writable = file.start();
            std::uint64_t sum = 0;
            const std::uint32_t size = c.readBodyTo([&](const char* p, std::size_t n) {
                file.write(p, n);
                // Each chunk's checksum continues from the previous result, so the body never has
                // to be held whole in memory. The sum starts from zero again on every attempt.
                sum = VexaroTest::uploadChecksum(std::string_view(p, n), sum);
            });
            // Checked before finish, so a body that does not match never gets its final name. The
            // next pass calls start, which empties the temporary file.
            if (checksummed && sum != announced) {
                c.writeString("RESEND");
                log_.line("file " + name + ": " + std::to_string(size) + " bytes, checksum " +
                          std::to_string(sum) + " does not match " + std::to_string(announced) +
                          ", asked to resend (attempt " + std::to_string(attempt) + ")");
                continue;
            }
            writable = writable && file.finish();
            if (!writable) {
                c.writeString("ERROR");
                c.writeWord("FL_FAILED____");
                log_.line("file " + name + ": cannot be stored in " + inbox_);
                return false;
            }
            // Sent only after the rename has succeeded, so an acknowledged file is already in the
            // inbox under its final name.
            c.writeString("OK");
            c.writeWord("FL_ACKNOWLEDZ");
            log_.line(
                "file received: " + file.path() + ", " + std::to_string(size) + " bytes, " +
                (checksummed ? "checksum " + std::to_string(sum) + " verified" : "no checksum (plain)"));
            return true;
        }
    }

    static std::string number(unsigned long n) {
        char buf[16];
        // Padded to six digits so that names of one type sort in order: 42 gives 000042. Larger
        // numbers simply get longer.
        std::snprintf(buf, sizeof buf, "%06lu", n);
        return buf;
    }

    // Numbers go on from the files already in the inbox, so a restart overwrites nothing.
    unsigned long highestNumber() const {
        unsigned long top = 0;
        if (DIR* d = ::opendir(inbox_.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const char* dash = std::strrchr(e->d_name, '-');
                // Reads the digits after the last dash: a name ending in -000041 gives 41, so the
                // next file gets 42. Names with a leading dot are skipped, which leaves out
                // unfinished temporary files. Text without digits counts as 0, and an inbox that
                // cannot be opened makes numbering start at 1.
                if (dash && e->d_name[0] != '.') top = std::max(top, std::strtoul(dash + 1, nullptr, 10));
            }
            ::closedir(d);
        }
        return top;
    }

    std::string inbox_;
    Log& log_;
    std::atomic<unsigned long> next_{1};
};

// Writes beside the target and renames, so a process waiting for the file never reads a partial
// number.
bool publish(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(content.c_str(), f) >= 0;
    // fclose stands first so that the stream is closed even when fputs failed; buffered data may
    // also fail only at this point.
    if (std::fclose(f) != 0 || !ok) return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: vexaro_central --inbox DIR [--port N] [--port-file FILE] [--log FILE]\n"
        "  listens on 127.0.0.1 (port 0: any free one, written to --port-file) until SIGTERM or SIGINT\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::string inbox, portFile, logFile;
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so a last argument standing alone is a usage error.
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--inbox") {
            inbox = v;
        } else if (a == "--port") {
            char* end = nullptr;
            port = std::strtoul(v.c_str(), &end, 10);
            // Refuses trailing characters, as in "80x", and keeps the port within 16 bits. Without
            // the limit, 70000 would turn into 4464 in the cast further down.
            if (*end != '\0' || port > 65535) return usage();
        } else if (a == "--port-file") {
            portFile = v;
        } else if (a == "--log") {
            logFile = v;
        } else {
            return usage();
        }
    }
    if (inbox.empty()) return usage();
    ::mkdir(inbox.c_str(), 0755);
    std::FILE* out = stdout;
    // Opened for appending, so a restart keeps the earlier log.
    if (!logFile.empty() && !(out = std::fopen(logFile.c_str(), "a"))) {
        std::fprintf(stderr, "vexaro_central: cannot open %s: %s\n", logFile.c_str(), std::strerror(errno));
        return 1;
    }

    // Taken by sigwait below; blocked before any thread starts, so all inherit it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Log log(out);
    // Declared before the server, whose script refers to central, which in turn refers to log.
    // Destruction runs the other way round, so the server goes first.
    Central central(inbox, log);
    try {
        VexaroTest::ServerDouble::Options options;
        options.keepTranscript = false;
        options.port = static_cast<std::uint16_t>(port);
        VexaroTest::ServerDouble server(options);
        server.addScript(VexaroTest::Script().call([&](Connection& c) { central.serve(c); }, "serve"));
        // Asks the server for its port rather than using the option, since with port 0 the real
        // number is known only now. The port file below gets the same value.
        log.line("listening on 127.0.0.1:" + std::to_string(server.port()) + ", inbox " + inbox);
        if (!portFile.empty() && !publish(portFile, std::to_string(server.port()) + "\n")) {
            log.line("cannot write the port file " + portFile);
            return 1;
        }
        int sig = 0;
        // A stop signal that came during start-up is still pending because it is blocked, so it is
        // picked up here at once. A non-zero result means the wait failed, and it is tried again.
        while (sigwait(&stop, &sig) != 0) {
        }
        log.line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
        server.stop();
    } catch (const std::exception& e) {
        log.line(std::string("cannot listen: ") + e.what());
        return 1;
    }
    return 0;
}
