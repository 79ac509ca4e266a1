// A sibling program on the other end of a mailslot, built on the service's
// own classes.
//   receive <name> <count> <ready> <out>   owns the mailslot, publishes <ready>,
//                                          writes count lines, each ended by '\n'
//   send <name> <type> <id> <message> [from]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>

#include "common/Exception.h"
#include "common/IPCClient.h"
#include "common/MailSlot.h"

namespace {

void publish(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "receive" && argc == 6) {
            Vexaro::MailSlot slot(Vexaro::IPC::RECEIVER, argv[2]);
            const std::size_t count = std::strtoul(argv[3], nullptr, 10);
            publish(argv[4], "ready");
            std::list<std::string> lines;
            while (lines.size() < count) {
                slot.receive(lines);
                ::usleep(5000);
            }
            std::string all;
            for (const auto& l : lines) all += l + "\n";
            publish(argv[5], all);
            return 0;
        }
        if (mode == "send" && (argc == 6 || argc == 7)) {
            Vexaro::IPCClient client(argv[2]);
            return client.send(argv[3], argv[4], argv[5], argc == 7 ? argv[6] : "") ? 0 : 1;
        }
    } catch (const Vexaro::Exception& e) {
        std::fprintf(stderr, "%s\n", e.trace().c_str());
        return 2;
    }
    std::fprintf(stderr, "usage: receive <name> <count> <ready> <out> | send <name> <type> <id> <message> [from]\n");
    return 64;
}
