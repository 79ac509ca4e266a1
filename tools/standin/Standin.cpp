// A stand-in sibling program: installed (copied or symlinked) under a sibling's
// file name, it does what its plan says. See README.md beside this file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/Exception.h"
#include "common/IPCClient.h"
#include "common/MailSlot.h"
#include "common/SystemInfo.h"

namespace {

using Clock = std::chrono::steady_clock;

// One parsed plan line. Once parsePlan has accepted it, words holds the action name at index 0 and
// exactly as many arguments as fixedWords gives, which is why perform can index words[1] and
// words[2] without checking.
struct Action {
    int line = 0;
    std::vector<std::string> words;  // the action and its fixed arguments
    std::string text;                // the rest of the line, escapes decoded
};

// \e ESC, \t, \n, \\, \xNN; anything else is kept as written.
std::string unescape(const std::string& s) {
    // One pass from left to right, so decoded output is not scanned again. A backslash at the very
    // end has no partner and is kept.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'e') {
            out += '\x1b';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == '\\') {
            out += '\\';
        } else if (c == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Both digits were checked just before, so stoi cannot throw here: \x41 becomes "A".
            // The index then skips the two digits, while the loop's own step moves past the x.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

// How many leading words each action takes before its free text.
std::optional<std::size_t> fixedWords(const std::string& a) {
    // Zero is a valid answer and differs from nullopt: parsePlan tests whether a count is present,
    // not whether it is nonzero.
    if (a == "stay" || a == "logmsg" || a == "counterindex") return 0;
    if (a == "exit" || a == "sleep" || a == "ready" || a == "record" || a == "reply" || a == "job" ||
        a == "data" || a == "define" || a == "conf")
        return 1;
    if (a == "mailslot" || a == "databytes" || a == "sigterm" || a == "heartbeat" || a == "copy") return 2;
    return std::nullopt;
}

// Reads the whole plan before any action runs, so a mistake on the last line stops the program
// before the first line has had an effect. On false, error names the line and plan may hold the
// lines before it.
bool parsePlan(std::istream& in, std::vector<Action>& plan, std::string& error) {
    std::string raw;
    // Blank and comment lines are counted too, so the number in an error matches the line in an
    // editor.
    for (int n = 1; std::getline(in, raw); ++n) {
        const auto start = raw.find_first_not_of(" \t\r");
        if (start == std::string::npos || raw[start] == '#') continue;
        const auto end = raw.find_last_not_of(" \t\r");
        // Blanks at both ends are cut before the escapes are decoded. Text that must end in a
        // space therefore writes it as \x20.
        std::istringstream s(raw.substr(start, end - start + 1));
        Action a;
        a.line = n;
        std::string word;
        s >> word;
        const auto count = fixedWords(word);
        if (!count) {
            error = "line " + std::to_string(n) + ": unknown action \"" + word + "\"";
            return false;
        }
        a.words.push_back(word);
        // Arguments split at white space and are not unescaped, so none of them can hold a blank.
        // The loop stops early when the line runs out, and the size check below catches that.
        for (std::size_t i = 0; i < *count && s >> word; ++i) a.words.push_back(word);
        std::string rest;
        std::getline(s, rest);
        const auto t = rest.find_first_not_of(' ');
        a.text = unescape(t == std::string::npos ? std::string() : rest.substr(t));
        // The name counts as one word: "copy 1" gives 2 words where 3 are needed and is refused.
        if (a.words.size() != *count + 1) {
            error = "line " + std::to_string(n) + ": \"" + a.words[0] + "\" needs " + std::to_string(*count) +
                    " argument(s)";
            return false;
        }
        plan.push_back(std::move(a));
    }
    return true;
}

// Written whole or not at all: a temporary name beside the target, then rename.
bool publish(const std::string& path, const std::string& content) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // The pid keeps processes that publish the same path apart: for pid 7, "out/a" goes through
    // "out/.standin-7-a".
    const std::string tmp = dir + "/.standin-" + std::to_string(::getpid()) + "-" + base;
    {
        // The inner scope closes the stream, and so flushes it, before the rename makes the file
        // visible.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.good()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// One write with O_APPEND, so lines of several runs never interleave.
bool appendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The newline is joined on first so that text and line end leave in the same write. A short
    // write counts as failure.
    const std::string l = line + "\n";
    const bool ok = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    ::close(fd);
    return ok;
}

// Carries out a plan in order and keeps what its actions set up. The mailslot, sigterm and
// periodic heartbeat actions mainly store state that wait acts on, so they must come before the
// sleep or stay they are meant for.
class Standin {
  public:
    // SIGTERM is blocked from here on. One that arrives between two waits stays pending until the
    // next wait takes it, and a plan that never waits runs to its end regardless.
    Standin(int argc, char** argv) : argc_(argc), argv_(argv) {
        sigemptyset(&term_);
        sigaddset(&term_, SIGTERM);
        // Taken synchronously in the waits below.
        sigprocmask(SIG_BLOCK, &term_, nullptr);
    }

    // An action that returns nullopt lets the plan go on; a value ends it, even when that value is
    // 0, as with "exit 0". A plan that runs out ends with 0.
    int run(const std::vector<Action>& plan) {
        for (const auto& a : plan) {
            const auto r = perform(a);
            if (r) return *r;
        }
        return 0;
    }

  private:
    // An exit code ends the run.
    std::optional<int> perform(const Action& a) {
        const std::string& what = a.words[0];
        if (what == "exit") return std::atoi(a.words[1].c_str());
        // When the time has passed the plan goes on with its next line; an honoured SIGTERM yields
        // an exit code and ends it. A negative number waits without a time limit, like "stay".
        if (what == "sleep") return wait(std::atoi(a.words[1].c_str()));
        if (what == "stay") return wait(-1);
        if (what == "ready") {
            publish(a.words[1], "ready");
        } else if (what == "record") {
            std::string line = "pid=" + std::to_string(::getpid());
            char cwd[4096];
            line += "\tcwd=" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?");
            // Starts at index 0, so the name the program was called by is recorded too. Fields are
            // separated by tabs within one line per run.
            for (int i = 0; i < argc_; ++i) line += "\targ=" + std::string(argv_[i]);
            appendLine(a.words[1], line);
        } else if (what == "job") {
            // Without text the value names this process and thread, for example "pid=7;tid=7": in
            // the main thread both numbers are equal.
            const std::string value = a.text.empty() ? "pid=" + std::to_string(::getpid()) +
                                                           ";tid=" + std::to_string(::syscall(SYS_gettid))
                                                     : a.text;
            if (Vexaro::SystemInfo::setString("JOB_" + a.words[1], value) != 0) {
                std::fprintf(stderr, "standin: cannot write JOB_%s\n", a.words[1].c_str());
                return 70;
            }
        } else if (what == "mailslot") {
            // Only opens the slot. Messages are read in wait, which appends them to slotLog_.
            slot_ = std::make_unique<Vexaro::MailSlot>(Vexaro::IPC::RECEIVER, a.words[1]);
            slotLog_ = a.words[2];
        } else if (what == "reply") {
            // A failed send is reported but does not end the plan, unlike a failed "job" or
            // "copy".
            if (!core().send("REPLY", a.words[1], a.text, ""))
                std::fprintf(stderr, "standin: Vexaro_Core not reached\n");
        } else if (what == "logmsg") {
            if (!core().send("LOGMSG", "", a.text, ""))
                std::fprintf(stderr, "standin: Vexaro_Core not reached\n");
        } else if (what == "data") {
            publish(a.words[1], a.text);
        } else if (what == "databytes") {
            std::string bytes(std::strtoul(a.words[2].c_str(), nullptr, 10), '\0');
            // A repeating alphabet makes the content predictable for a given length: 28 bytes are
            // a to z followed by "ab".
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
            publish(a.words[1], bytes);
        } else if (what == "copy") {
            // atoi gives 0 for a word that is not a number, and copyArguments refuses index 0.
            return copyArguments(std::atoi(a.words[1].c_str()), std::atoi(a.words[2].c_str()));
        } else if (what == "define") {
            // Only collected here; "conf" uses the values, so defines must come before it. For a
            // repeated name the later one wins.
            defines_.emplace_back(a.words[1], a.text);
        } else if (what == "conf") {
            return buildConfiguration(a.words[1]);
        } else if (what == "counterindex") {
            return writeCounterIndex();
        } else if (what == "sigterm") {
            // Any word other than "ignore" means that SIGTERM is honoured. The code has to be
            // given in both cases, since the action takes two arguments.
            ignoreTerm_ = a.words[1] == "ignore";
            termCode_ = std::atoi(a.words[2].c_str());
        } else if (what == "heartbeat") {
            heartbeat_ = a.words[1];
            const std::string& how = a.words[2];
            if (how == "once") {
                touch(std::nullopt);
                // Zero turns off a periodic beat that an earlier heartbeat action may have
                // started.
                heartbeatEvery_ = 0;
            } else if (how.rfind("at=", 0) == 0) {
                // The number after "at=" is in seconds since the epoch, so "at=100" leaves a file
                // last written 100 seconds after it. That lets a plan show a heartbeat of a chosen
                // age.
                touch(std::strtol(how.c_str() + 3, nullptr, 10));
                heartbeatEvery_ = 0;
            } else {
                // A period in milliseconds: "500" beats at once and is next due 500 ms later.
                // Later beats come only from wait, so none happen while other actions run. A word
                // that is not a number gives 0 and leaves just the first beat.
                heartbeatEvery_ = std::atoi(how.c_str());
                touch(std::nullopt);
                nextBeat_ = Clock::now() + std::chrono::milliseconds(heartbeatEvery_);
            }
        }
        return std::nullopt;
    }

    // The configuration directory as the service finds it: "ConfigurationDir",
    // else the installation directory + "Configuration/"; empty when neither is set.
    static std::string confDir() {
        std::string dir;
        // A value that cannot be read and an empty one are treated alike, here and for the
        // fallback.
        if (Vexaro::SystemInfo::getString("ConfigurationDir", dir) != 0 || dir.empty()) {
            std::string install;
            if (Vexaro::SystemInfo::getString("InstallDir", install) != 0 || install.empty()) return {};
            dir = withSlash(install) + "Configuration";
        }
        return withSlash(dir);
    }

    // An empty string would become "/", the root directory, so confDir rules out empty values
    // before calling this.
    static std::string withSlash(std::string dir) {
        if (dir.empty() || dir.back() != '/') dir += '/';
        return dir;
    }

    // Writes main.conf from the template when there is none; fails (70) on
    // what would make a broken file.
    std::optional<int> buildConfiguration(const std::string& templatePath) {
        const std::string conf = confDir();
        std::string install;
        // ConfigurationDir alone can satisfy confDir, but InstallDir is still required because the
        // template may refer to it.
        if (conf.empty() || Vexaro::SystemInfo::getString("InstallDir", install) != 0) {
            std::fprintf(stderr, "standin: no InstallDir in the registry\n");
            return 70;
        }
        const std::string target = conf + "main.conf";
        // An existing main.conf is left untouched and counts as success; the template is then not
        // even opened.
        if (::access(target.c_str(), F_OK) == 0) return std::nullopt;
        std::ifstream in(templatePath, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "standin: cannot read %s\n", templatePath.c_str());
            return 70;
        }
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        // A copy, so defines_ stays as the plan made it. The two built-in values go last and the
        // search below runs from the back, so they win over a define of the same name.
        auto values = defines_;
        values.emplace_back("InstallDir", withSlash(install));
        values.emplace_back("ConfigurationDir", conf);
        // Every @NAME@ is replaced in one pass, so a value holding "@" stays as it is.
        std::string out;
        // For "a@X@b" with X defined as 1: "a" is copied, open is 1 and close is 3, "1" is added,
        // and at becomes 4, where "b" follows. The result is "a1b".
        for (std::size_t at = 0; at < text.size();) {
            const auto open = text.find('@', at);
            if (open == std::string::npos) {
                out += text.substr(at);
                break;
            }
            out += text.substr(at, open - at);
            const auto close = text.find('@', open + 1);
            // A lone "@" and "@@" both give an empty name. No value can have one, since a define's
            // name is a parsed word, so both end in the error below and close + 1 is never
            // computed from npos.
            const std::string name =
                close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
            const auto v =
                std::find_if(values.rbegin(), values.rend(), [&](const auto& d) { return d.first == name; });
            if (v == values.rend()) {
                std::fprintf(stderr, "standin: %s: no value for @%s@\n", templatePath.c_str(), name.c_str());
                return 70;
            }
            // Values stand between double quotes, where a quote cannot be
            // escaped and a backslash pair means one backslash.
            if (v->second.find('"') != std::string::npos) {
                std::fprintf(stderr, "standin: a quote in the value of %s\n", name.c_str());
                return 70;
            }
            // Doubles each backslash: a value a\b is written as a\\b and read back as a\b.
            for (const char c : v->second) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
            at = close + 1;
        }
        ::mkdir(conf.c_str(), 0755);
        // The result of mkdir is not tested, as the directory may already exist. If it is really
        // missing, publish fails here.
        if (!publish(target, out)) {
            std::fprintf(stderr, "standin: cannot write %s\n", target.c_str());
            return 70;
        }
        return std::nullopt;
    }

    // An empty counter index at the path the service passes (its quotes, if
    // any, taken off), else "ctrndx" in the configuration directory.
    std::optional<int> writeCounterIndex() {
        std::string path = argc_ > 1 ? argv_[1] : confDir() + "ctrndx";
        // A single quote character is first and last at once; the size check keeps it from being
        // taken for a pair.
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
            path = path.substr(1, path.size() - 2);
        // The bare name "ctrndx" is what remains when confDir is empty. It is refused so that the
        // index does not land in the current directory. An index already at the path is replaced
        // by an empty one.
        if (path.empty() || path == "ctrndx" || !publish(path, "")) {
            std::fprintf(stderr, "standin: cannot write the counter index %s\n", path.c_str());
            return 70;
        }
        return std::nullopt;
    }

    // The file named by argument `from` copied to the one named by argument
    // `to` (argv indexes); 70 when either is missing or the copy fails.
    std::optional<int> copyArguments(int from, int to) {
        // With argc_ at 3, indexes 1 and 2 are accepted. Index 0, the program itself, is not.
        if (from < 1 || to < 1 || from >= argc_ || to >= argc_) {
            std::fprintf(stderr, "standin: copy: no argument %d or %d\n", from, to);
            return 70;
        }
        std::ifstream in(argv_[from], std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // A source that could not be opened shows up here, after the read attempt. An empty source
        // sets the fail state on content, not on in, so it is copied as an empty file.
        if (!in || !publish(argv_[to], content.str())) {
            std::fprintf(stderr, "standin: cannot copy %s to %s\n", argv_[from], argv_[to]);
            return 70;
        }
        return std::nullopt;
    }

    // Created at the first reply or logmsg and kept for later ones, so plans that send nothing
    // never create a client.
    Vexaro::IPCClient& core() {
        if (!core_) core_ = std::make_unique<Vexaro::IPCClient>("Vexaro_Core");
        return *core_;
    }

    // Rewrites the heartbeat file; with a time, sets its last-write time to it.
    void touch(std::optional<long> at) {
        const int fd = ::open(heartbeat_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // The old content was truncated, so the file holds only the latest beat, and its
            // number shows how many were written.
            const std::string beat = "beat " + std::to_string(++beats_) + "\n";
            [[maybe_unused]] const auto w = ::write(fd, beat.data(), beat.size());
            ::close(fd);
        }
        if (at) {
            // Must follow the write, which would set the last-write time back to now. Both access
            // and modification time are set.
            const timespec times[2] = {{*at, 0}, {*at, 0}};
            ::utimensat(AT_FDCWD, heartbeat_.c_str(), times, 0);
        }
    }

    // Serves the mailslot, the heartbeat and SIGTERM for millis (-1: until a
    // SIGTERM is honoured); an exit code when SIGTERM ended it.
    std::optional<int> wait(int millis) {
        // With a negative millis the deadline is never looked at; the 0 only keeps the sum
        // harmless.
        const auto until = Clock::now() + std::chrono::milliseconds(millis < 0 ? 0 : millis);
        for (;;) {
            // Everything received in this round is logged before SIGTERM is looked at again.
            if (slot_) {
                std::list<std::string> lines;
                slot_->receive(lines);
                for (const auto& l : lines) appendLine(slotLog_, l);
            }
            if (heartbeatEvery_ > 0 && Clock::now() >= nextBeat_) {
                touch(std::nullopt);
                // Counted from now rather than from the missed due time, so a late beat is not
                // followed by a burst to catch up.
                nextBeat_ = Clock::now() + std::chrono::milliseconds(heartbeatEvery_);
            }
            // Tested after the mailslot and heartbeat, so even "sleep 0" serves both once. It
            // returns before the signal is looked at, leaving a pending SIGTERM for a later wait.
            if (millis >= 0 && Clock::now() >= until) return std::nullopt;
            const timespec step = {0, 20 * 1000 * 1000};
            // This call is both the pause, at most 20 ms, and the signal check; on a timeout it
            // returns -1 and the loop goes round. An ignored SIGTERM is still consumed here.
            if (::sigtimedwait(&term_, nullptr, &step) == SIGTERM && !ignoreTerm_) return termCode_;
        }
    }

    int argc_;
    // Borrowed from main, which outlives this object.
    char** argv_;
    // Holds SIGTERM alone. The same set is blocked in the constructor and waited for in wait, and
    // sigtimedwait relies on the signal being blocked.
    sigset_t term_;
    bool ignoreTerm_ = false;
    int termCode_ = 0;
    std::unique_ptr<Vexaro::MailSlot> slot_;
    std::string slotLog_;
    std::unique_ptr<Vexaro::IPCClient> core_;
    // Kept in plan order, duplicates included; buildConfiguration relies on that order.
    std::vector<std::pair<std::string, std::string>> defines_;
    std::string heartbeat_;
    int heartbeatEvery_ = 0;
    // Runs on across heartbeat actions, even when the path changes.
    unsigned long beats_ = 0;
    // Has a meaning only while heartbeatEvery_ is above 0.
    Clock::time_point nextBeat_;
};

// The plan: $VEXARO_STANDIN_PLAN, else the program's own path plus ".plan".
std::string planPath(const char* argv0) {
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv("VEXARO_STANDIN_PLAN"); env && *env) return env;
    std::string self = argv0 ? argv0 : "";
    // A name without a slash was found through PATH and does not say where the program lies, so
    // the kernel is asked. A name with a slash is used as given, without following a symlink: the
    // plan then belongs beside the link, and one binary can serve several names.
    if (self.find('/') == std::string::npos) {
        char buf[4096];
        // readlink does not end the text with a zero byte, so its length is taken from n.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : self;
    }
    return self + ".plan";
}

}  // namespace

// Exits with 64 when the plan is missing or malformed, 2 when a Vexaro exception ends the run, and
// otherwise with what run returns, which is 70 for a failed action.
int main(int argc, char** argv) {
    const std::string path = planPath(argc > 0 ? argv[0] : nullptr);
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "standin: no plan at %s\n", path.c_str());
        return 64;
    }
    std::vector<Action> plan;
    std::string error;
    if (!parsePlan(in, plan, error)) {
        std::fprintf(stderr, "standin: %s: %s\n", path.c_str(), error.c_str());
        return 64;
    }
    try {
        Standin s(argc, argv);
        return s.run(plan);
    } catch (const Vexaro::Exception& e) {
        std::fprintf(stderr, "standin: %s\n", e.trace().c_str());
        return 2;
    }
}
