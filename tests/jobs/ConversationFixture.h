#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "jobs/OfflineSynch.h"
#include "jobs/Ping.h"
#include "network/CoreHooks.h"
#include "support/ServerDouble.h"
#include "support/TestDir.h"

namespace VexaroTest {

// The Core's configure as the job functions see it: reads main.conf again
// into the registered reader, records the flags and may do more.
class ConfigureStub : public Vexaro::CoreHooks {
  public:
    bool configure(std::uint8_t flags) override {
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(flags);
            then = onConfigure;
        }
        if (then) then();
        if (!reader.isNull()) reader->load(path);
        return true;
    }
    void requestRestart() override {}

    std::vector<int> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    Vexaro::SmartPointer<Vexaro::ConfReader> reader;
    std::string path;
    // Runs before the file is read again (set before the job runs).
    std::function<void()> onConfigure;

  private:
    mutable std::mutex mutex_;
    std::vector<int> calls_;
};

// A server double, a main.conf on disk that the configure stub reads again,
// and the configuration, bin and temp directories of the client.
class ConversationTest : public JobsTest {
  protected:
    ConversationTest()
        : hookHandle(Vexaro::SmartPointer<Vexaro::CoreHooks>::make<ConfigureStub>()),
          hooks(static_cast<ConfigureStub*>(hookHandle.get())) {
        conf = dir / "conf/";
        bin = dir / "bin/";
        temp = dir / "temp/";
        std::filesystem::create_directories(conf + "Components");
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(temp);
        Vexaro::CoreHooks::install(hookHandle);
    }
    void TearDown() override {
        server.stop();
        Vexaro::CoreHooks::install({});
        Vexaro::Ping::resetFailures();
        Vexaro::OfflineSynch::reset();
        JobsTest::TearDown();
    }

    std::string mainConf() const { return conf + "main.conf"; }

    // main.conf text for a server name and port; network: more keys under
    // protocol.network; more: more top-level entries.
    std::string configText(const std::string& serverName, int port, const std::string& network = "",
                           const std::string& more = "") const {
        return "Vexaro()=\"\"{ directories()=\"\"{ conf(DirName)=\"" + conf + "\"{} bin(DirName)=\"" + bin +
               "\"{} temp(DirName)=\"" + temp + "\"{} " + moreDirectories +
               " } } protocol()=\"\"{ network()=\"\"{ server-name(String)=\"" + serverName +
               "\"{} server-port(NetworkPort)=" + std::to_string(port) +
               "{} connection()=\"\"{ idle-timeout(Integer)=20{} connect-timeout(Integer)=20{} } " + network +
               " } } " + more;
    }
    // Writes main.conf and reads it.
    void writeConfig(const std::string& serverName, int port, const std::string& network = "",
                     const std::string& more = "") {
        writeFile(mainConf(), configText(serverName, port, network, more));
        if (reader.isNull()) {
            reader = Vexaro::SmartPointer<Vexaro::ConfReader>::make(centre);
            Vexaro::ProtocolHandler::setHandles(cron, reader, {});
        }
        reader->load(mainConf());
        hooks->reader = reader;
        hooks->path = mainConf();
    }
    // A port on 127.0.0.1 where nobody listens, held for the test.
    int closedPort() const { return refusing_.port(); }

    // The numbered messages as {id, severity, params}, without those of the socket layer.
    std::vector<NetMessage> jobMessages() const {
        std::vector<NetMessage> out;
        for (const NetMessage& m : messages()) {
            if (m.id != 2 && m.id != 9 && m.id != 10 && m.id != 22 && m.id != 61) out.push_back(m);
        }
        return out;
    }

    Vexaro::SmartPointer<Vexaro::CoreHooks> hookHandle;
    ConfigureStub* hooks;
    std::string conf;
    std::string bin;
    std::string temp;
    // More entries under Vexaro.directories.
    std::string moreDirectories;
    VexaroTest::RefusingPort refusing_;
    // Last member: its handlers' threads end before what they touch goes.
    ServerDouble server;
};

}  // namespace VexaroTest
