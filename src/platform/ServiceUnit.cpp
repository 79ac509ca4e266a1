#include "platform/ServiceUnit.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/Environment.h"

extern char** environ;

namespace Vexaro::Platform {

std::string ServiceUnit::unitDir() {
    const auto dir = getEnv("VEXARO_UNIT_DIR");
    return dir && !dir->empty() ? *dir : std::string(DEFAULT_DIR);
}

std::string ServiceUnit::unitPath() {
    std::string dir = unitDir();
    if (dir.back() != '/') dir += '/';
    return dir + FILE_NAME;
}

std::string ServiceUnit::userDropInPath() {
    std::string dir = unitDir();
    if (dir.back() != '/') dir += '/';
    return dir + USER_DROP_IN;
}

bool ServiceUnit::managedBySystemd() {
    const auto dir = getEnv("VEXARO_UNIT_DIR");
    if (dir && !dir->empty()) return false;
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The length of the UTF-8 sequence at text[at] (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF); 0 when it is none.
std::size_t utf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool ServiceUnit::runnablePath(const std::string& exePath) {
    if (exePath.empty() || exePath[0] != '/') return false;
    for (std::size_t at = 0; at < exePath.size();) {
        const char c = exePath[at];
        const auto u = static_cast<unsigned char>(c);
        // systemd: "Executable name contains special characters".
        if (c == '\\' || c == '"' || c == '\'' || u < 0x20 || u == 0x7F) return false;
        // Its command-line substitution rewrites these even in the program's
        // own word (its argv[0]).
        if (c == '$' && at + 1 < exePath.size() && (exePath[at + 1] == '{' || exePath[at + 1] == '$')) return false;
        // A unit file is UTF-8 throughout: any other line is ignored.
        const std::size_t length = utf8Length(exePath, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string ServiceUnit::execWord(const std::string& exePath) {
    std::string word = "\"";
    for (const char c : exePath) {
        if (c == '%') word += '%';
        word += c;
    }
    return word + "\"";
}

std::string ServiceUnit::text(const std::string& exePath, const std::string& description) {
    // KillMode=process: a stop signals the service alone. It stops its
    // collectors itself, in order, and resident collectors may outlive it to be
    // adopted by the next run, as they do where the service was designed.
    // TimeoutStopSec covers the orderly stop, every wait of which is bounded:
    // STOP_TIMEOUT_S (see there).
    // TimeoutStartSec: READY=1 comes once the first Core has run the
    // configuration builder and the counter mapper (300 s each at most) and
    // its listener has bound the client port (with its retries).
    // RuntimeDirectory: the service manager makes /run/vexaro for the unit's
    // user (chowned to it, mode 0700), and keeps it across stops: the start-up
    // log and the mailslots of collectors that outlive the service are there.
    // Named for the service and its siblings, so that a User= unit never falls
    // back to /tmp; the environment file still overrides it (systemd lets
    // EnvironmentFile= win over Environment=, whatever their order).
    // The Protect*/Restrict* lines take nothing a root collector uses: it
    // reads the kernel's counters but never writes them, loads no module,
    // sets no clock and runs nothing set-user-id.
    // After=time-sync.target: where a time service steps the clock at boot, the
    // first run times come from the stepped clock. It only orders the start;
    // nothing waits for a synchronised clock.
    return "[Unit]\n"
           "Description=" +
           description +
           "\n"
           "Documentation=" + DOCUMENTATION + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "After=time-sync.target\n"
           "StartLimitIntervalSec=300\n"
           "StartLimitBurst=3\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "RuntimeDirectory=vexaro\n"
           "RuntimeDirectoryMode=0700\n"
           "RuntimeDirectoryPreserve=yes\n"
           "Environment=VEXARO_RUNTIME_DIR=/run/vexaro\n"
           "EnvironmentFile=-/etc/default/" +
           std::string(UNIT_NAME) +
           "\n"
           "ExecStart=" +
           execWord(exePath) +
           "\n"
           "ExecReload=/bin/kill -HUP $MAINPID\n"
           "TimeoutStartSec=900\n"
           "Restart=on-abnormal\n"
           "RestartSec=30\n"
           "KillMode=process\n"
           "TimeoutStopSec=" + std::to_string(STOP_TIMEOUT_S) + "\n"
           "LimitNOFILE=65536\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

int ServiceUnit::write(const std::string& text) {
    const std::string path = unitPath();
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "we");
    if (!f) return errno;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = written ? 0 : errno;
    if (std::fclose(f) != 0 && err == 0) err = errno;
    if (err == 0 && ::chmod(temp.c_str(), 0644) != 0) err = errno;
    if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err != 0 ? err : EIO;
    }
    return 0;
}

bool ServiceUnit::exists() {
    struct stat st {};
    return ::stat(unitPath().c_str(), &st) == 0;
}

int ServiceUnit::remove() {
    const std::string dropIn = userDropInPath();
    if (::unlink(dropIn.c_str()) != 0 && errno != ENOENT) return errno;
    // The operator's other drop-ins keep their folder.
    ::rmdir(dropIn.substr(0, dropIn.rfind('/')).c_str());
    return ::unlink(unitPath().c_str()) == 0 ? 0 : errno;
}

int ServiceUnit::systemctl(const std::vector<std::string>& args, bool withUnit) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), args.begin(), args.end());
    if (withUnit) words.emplace_back(FILE_NAME);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "systemctl", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> ServiceUnit::executablePath() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string ServiceUnit::errorText(int err) {
    std::array<char, 256> buffer{};
    // The GNU form returns the text, which may or may not be the buffer.
    const char* text = ::strerror_r(err, buffer.data(), buffer.size());
    return std::string(text) + " (" + std::to_string(err) + ")";
}

}  // namespace Vexaro::Platform
