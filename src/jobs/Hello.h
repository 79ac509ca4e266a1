#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Vexaro {

// The greeting with which the client announces itself to the server, in the
// form the installed version calls for. After a failed connection it may ask
// the sibling announcer (vexaro_HubAnnounce.exe) for a new server name and
// try that one.
class Hello {
  public:
    // Retries with a new server name that one run chains at most.
    static constexpr int MAX_RETRIES = 3;

    // The job function (statement helloserver and the built-in "hello"):
    // 0 after a successful exchange, and at once while the job stop flag is
    // set; -1 after a failure; the argument is not used.
    static std::uint32_t executeHelloServer(void* argument);

    enum class Form {
        Bare,    // HEL_WLD_REQ__, below 5.0
        Second,  // HEL_WLD2_REQ_, 5.0 up to below 5.2
        Colon,   // HEL_WLD3_REQ_ with the colon form, 5.2 up to below 5.5
        Json,    // HEL_WLD3_REQ_ with the JSON form, 5.5 and above
    };
    // The number the version text begins with (blanks skipped; sign,
    // digits, one decimal point, digits, exponent): "6.5.0.0" gives 6.5,
    // "5.10" 5.1; 0 for a text without one ("UNKNOWN").
    static double versionNumber(const std::string& version);
    static Form formFor(double version);

    // What the client says about its host.
    struct HostDescription {
        std::string host;
        std::string arch;
        std::string os;
        std::string version;
        std::string ip;              // the first local address; empty when there is none
        std::set<std::string> jobs;  // in byte order, each once
        std::vector<std::string> patches;

        // host:arch:os:version, then ":" and each job name.
        std::string colonForm() const;
        // One JSON object on one line: hostname, ip, os, arch, version,
        // jobs, patches.
        std::string jsonForm() const;
    };
    // The description as it is now, for an installed version text.
    static HostDescription describeHost(const std::string& version);

    // A JSON string: in double quotes, with the double quote, the backslash
    // and bytes below 0x20 escaped; every other byte as it is.
    static std::string jsonString(const std::string& text);
};

}  // namespace Vexaro
