#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Exception.h"
#include "common/IPCClient.h"
#include "common/SystemInfo.h"
#include "network/ProtocolHandler.h"
#include "platform/Registry.h"
#include "support/Peers.h"
#include "support/SpawnedChild.h"
#include "support/TestDir.h"

namespace VexaroTest {

// A port that was free a moment ago on 127.0.0.1: for servers that are not
// there, never for the listener (another process may take it meanwhile).
inline unsigned short freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    unsigned short port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// A complete installation of the service in a temporary directory: registry
// store, install directory with the stand-in builder and mapper, the
// configuration directory with the message files, and the real executable
// started as a child process.
class LocalInstall : public ::testing::Test {
  protected:
    LocalInstall() {
        dir.isolateEnvironment();
        setenv("VexaroModuleType", "Client", 1);
        setenv("vexaro_hostname", "localhost", 1);
        setenv("VEXARO_UNIT_DIR", (dir / "units").c_str(), 1);
        unsetenv("NOTIFY_SOCKET");
        unsetenv("VEXARO_STANDIN_PLAN");
        unsetenv("VEXARO_SIBLING_TIMEOUT");
        // The service's listener binds a port the system picks, and logs it.
        setenv(Vexaro::ProtocolHandler::PICKED_PORT_VARIABLE, "1", 1);
        std::filesystem::create_directories(dir / "units");
        Vexaro::Platform::Registry::createKey("HKEY_LOCAL_MACHINE", "SOFTWARE\\Vexaro\\Client");
        install = dir / "inst/";
        confDir = install + "Configuration/";
        std::filesystem::create_directories(install + "bin");
        std::filesystem::create_directories(confDir);
        std::filesystem::copy(std::string(VEXARO_SOURCE_DIR) + "/conf/LogMessages", confDir + "LogMessages");
        EXPECT_EQ(Vexaro::SystemInfo::setString("InstallDir", install), 0);
        EXPECT_EQ(Vexaro::SystemInfo::setString("InstallVersion", "5.5.1"), 0);
        serverPort = freeLoopbackPort();
        writeFile(confDir + "jobs.def", "");
        installSibling("vexaro_counterindex.exe", "counterindex\n");
    }

    // The configuration the builder writes; extra goes into the connection
    // section, jobs into the jobs section.
    void writeConfiguration(const std::string& connection = "", const std::string& jobs = "") {
        const std::string text = R"(Vexaro () = "" {
    directories () = "" {
        root (DirName) = "@InstallDir@" { }
        bin (DirName) = "@InstallDir@bin/" { }
        conf (DirName) = "@ConfigurationDir@" { }
        log (DirName) = "@InstallDir@Log/" { }
        temp (DirName) = "@InstallDir@temp/" { }
        data (DirName) = "@InstallDir@data/" { }
    }
}
protocol () = "" {
    network () = "" {
        server-name (String) = "127.0.0.1" { }
        server-port (NetworkPort) = "@SERVER_PORT@" { }
        client-port (NetworkPort) = "@CLIENT_PORT@" { }
        connection () = "" {
)" + connection + R"(        }
    }
}
log () = "" {
    global () = "" {
        severity (String) = "NOTICE" { }
        debug-level (Integer) = "5" { }
    }
}
jobs (FileName) = "@ConfigurationDir@jobs.def" {
)" + jobs + R"(}
)";
        writeFile(dir / "main.conf.template", text);
        installSibling("vexaro_setupcompiler.exe", "define CLIENT_PORT " + std::to_string(clientPort) +
                                                       "\ndefine SERVER_PORT " + std::to_string(serverPort) +
                                                       "\nconf " + dir / "main.conf.template" + "\n");
    }

    void installSibling(const std::string& name, const std::string& plan) {
        const std::string path = install + "bin/" + name;
        if (!std::filesystem::is_symlink(path)) {
            ASSERT_EQ(::symlink(VEXARO_STANDIN, path.c_str()), 0);
        }
        writeFile(path + ".plan", plan);
    }

    // Starts the executable with the arguments; the last one started.
    SpawnedChild& startService(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{VEXARO_CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        services.push_back(std::make_unique<SpawnedChild>(argv));
        return *services.back();
    }

    // The exit code of a child that ended by itself; -1 for a signal.
    static int exitCodeOf(SpawnedChild& child) {
        const int status = child.wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log() const { return readFile(install + "Log/VexaroDebug.log"); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool waitForLog(const std::string& text) const {
        return eventually([&] { return logHas(text); });
    }
    bool waitUntilRunning() const { return waitForLog("Stage 3 of Core startup is completed"); }
    // The port the service's last listener picked, once its log says so; 0
    // when it never does.
    unsigned short pickedPort() const {
        const std::string said = "ProtocolHandler: The listener holds port ";
        unsigned short port = 0;
        eventually([&] {
            const std::string text = log();
            const std::size_t at = text.rfind(said);
            if (at != std::string::npos) {
                port =
                    static_cast<unsigned short>(std::strtoul(text.c_str() + at + said.size(), nullptr, 10));
            }
            return port != 0;
        });
        return port;
    }

    static bool sendCommand(const std::string& command, const std::string& from = "ServiceTest") {
        return eventually([&] {
            Vexaro::IPCClient client("Vexaro_Core");
            try {
                return client.send("COMMAND", "", command, from);
            } catch (const Vexaro::Exception&) {
                return false;
            }
        });
    }

    TestDir dir;
    std::string install;
    std::string confDir;
    // The configured client port; the listener binds pickedPort() in its place
    // unless a test unsets PICKED_PORT_VARIABLE.
    unsigned short clientPort = 1;
    unsigned short serverPort = 0;
    std::vector<std::unique_ptr<SpawnedChild>> services;
};

}  // namespace VexaroTest
