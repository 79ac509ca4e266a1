#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "network/DistributedFiles.h"

namespace VexaroTest {

namespace DistributedFuzz {

// Lexically inside directory (a path with a trailing "/"), by the standard
// library's reckoning rather than the service's.
inline bool within(const std::string& directory, const std::string& path) {
    const std::string d = std::filesystem::path(directory).lexically_normal().string();
    const std::string p = std::filesystem::path(path).lexically_normal().string();
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0;
}

// Free of GoogleTest: the fuzzer links none.
inline void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool holds(const std::string& path, const std::string& content) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == content;
}

// Every regular file under root that lies outside the three directories.
inline std::string strayFile(const std::string& root, const std::string& conf, const std::string& bin) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string p = it->path().string();
        if (!within(conf, p) && !within(bin, p)) return p;
    }
    return std::string();
}

}  // namespace DistributedFuzz

// A distributed file's road through the name check and the placement, on
// disk under root (an existing directory the caller empties). The first byte
// of the input chooses whether an older file waits at the destination (bit 0)
// and whether it is read-only (bit 1); the rest is the name as the server
// sends it. What must hold for any name: an accepted name resolves inside
// the configuration directory, and the placed file lies inside the
// configuration, Components or bin directory, with nothing lost. Needs a
// registered protocol logger and a simulated clock (failed renames retry).
// Returns "" or what went wrong.
inline std::string exerciseDistributedName(const std::string& input, const std::string& root) {
    using namespace Vexaro;
    using DistributedFuzz::within;
    namespace fs = std::filesystem;
    const unsigned flags = input.empty() ? 0u : static_cast<unsigned char>(input[0]);
    const std::string received = input.empty() ? input : input.substr(1);
    const std::string conf = root + "/conf/";
    const std::string bin = root + "/bin/";
    std::error_code ec;
    fs::create_directories(conf + "Components", ec);
    fs::create_directories(bin, ec);
    if (ec) return "cannot make the directories: " + ec.message();

    std::string relative;
    const bool accepted = DistributedFiles::checkName(received, relative);
    std::string path;
    const bool resolved = DistributedFiles::resolve(conf, received, path);
    if (accepted != resolved) return "the check and the resolution disagree";
    if (!accepted) return std::string();
    if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos ||
        relative.find('\\') != std::string::npos || relative.size() > DistributedFiles::MAX_NAME_LENGTH) {
        return "an accepted name came back as \"" + relative + "\"";
    }
    std::string again;
    if (!DistributedFiles::checkName(relative, again) || again != relative)
        return "the check is not idempotent";
    if (!within(conf, path)) return "resolved outside: " + path;

    // Receive it: what a pull writes before it places.
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec || fs::is_directory(path, ec)) return std::string();  // the file system refuses such a name
    const std::string content = "distributed";
    DistributedFuzz::write(path, content);
    if (!DistributedFuzz::holds(path, content)) return std::string();

    const std::optional<std::string> destination = DistributedFiles::destination(path, conf, bin);
    if (destination && !destination->empty()) {
        if (!within(conf, *destination) && !within(bin, *destination))
            return "destination outside: " + *destination;
        if ((flags & 1) != 0 && !fs::exists(*destination, ec) &&
            fs::path(*destination).lexically_normal() != fs::path(path).lexically_normal()) {
            DistributedFuzz::write(*destination, "older");
            if ((flags & 2) != 0) ::chmod(destination->c_str(), 0444);
        }
    }
    DistributedFiles::placeDistributedFile(path, conf, bin);

    const bool stayed = DistributedFuzz::holds(path, content);
    const bool moved = destination && !destination->empty() && DistributedFuzz::holds(*destination, content);
    if (!stayed && !moved) return "the file was lost: " + path;
    const std::string stray = DistributedFuzz::strayFile(root, conf, bin);
    if (!stray.empty()) return "a file outside: " + stray;
    return std::string();
}

}  // namespace VexaroTest
