/*
 * Turns a mailslot name into its socket path in three steps, each of which can refuse: the name is
 * checked, the folder is obtained from RuntimeTree, and the joined path is measured. The caller's
 * path is written only on success; a refusal returns an errno value instead.
 */
#include "platform/MailslotPath.h"

#include <sys/un.h>

#include <cerrno>

#include "platform/DirectoryTrust.h"
#include "platform/RuntimeTree.h"

namespace Vexaro::Platform {

bool MailslotPath::validName(const std::string& name) {
    if (name.empty() || name.size() > 80 || name[0] == '.') return false;
    for (const char c : name) {
        // Bytes beyond ASCII fail either way: negative and so below 0x21 where char is signed,
        // above 0x7e where it is not.
        if (c < 0x21 || c > 0x7e || c == '/' || c == '\\') return false;
    }
    static const std::string lockSuffix = ".lock";
    // Compared in lower case because socketPath() folds the name: "Jobs.LOCK" would become
    // "jobs.lock", the lock file of mailslot "jobs".
    if (name.size() >= lockSuffix.size()) {
        std::string tail = name.substr(name.size() - lockSuffix.size());
        for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (tail == lockSuffix) return false;
    }
    return true;
}

int MailslotPath::socketPath(const std::string& name, bool receiver, std::string& path, Failure* failure) {
    using Check = DirectoryTrust::Check;
    const auto refuse = [&](const std::string& where, const Check& check) {
        if (failure != nullptr) *failure = {where, check.cause()};
        return check.error;
    };
    // No directory is looked at (or made) for a name that cannot be one.
    if (!validName(name)) return refuse("", {DirectoryTrust::Trust::Unusable, EINVAL});
    const RuntimeTree::Place place =
        RuntimeTree::folder(RuntimeTree::Folder::Mailslot, receiver ? RuntimeTree::RECEIVER : RuntimeTree::USE);
    if (!place.usable()) return refuse(place.where, place.check);
    std::string file = name;
    for (char& c : file) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string full = place.path + "/" + file;
    // The >= keeps a byte for the terminating zero, which both ends copy into sun_path with the
    // path.
    if (full.size() >= sizeof(sockaddr_un::sun_path))
        return refuse(place.path, {DirectoryTrust::Trust::Unusable, ENAMETOOLONG});
    path = std::move(full);
    return 0;
}

}  // namespace Vexaro::Platform
