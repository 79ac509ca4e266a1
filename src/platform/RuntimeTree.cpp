#include "platform/RuntimeTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

namespace {

using Trust = DirectoryTrust::Trust;

// mkdir -p; what it makes gets mode 0700. 0, or why it could not.
int makeTreeDirectories(const std::string& path) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// One directory of the tree judged by the rule, made first when it is missing
// and may be made.
DirectoryTrust::Check judgedTreeDirectory(const std::string& dir, const RuntimeTree::Rule& rule, bool top) {
    const bool tighten = rule.tighten && !top;
    DirectoryTrust::Check found = DirectoryTrust::check(dir, rule.owners, tighten);
    if (found.trust == Trust::Unusable && found.error == ENOENT && (top || rule.make)) {
        // Why it is missing: what making it met.
        if (const int error = makeTreeDirectories(dir); error != 0) return {Trust::Unusable, error};
        found = DirectoryTrust::check(dir, rule.owners, tighten);
    }
    if (found.trust == Trust::Trusted && rule.writable) {
        // A read-only file system answers EROFS even to root.
        if (const int error = FileSystem::canWriteInto(dir); error != 0) return {Trust::Unusable, error};
    }
    return found;
}

struct TreeDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The first entry of the folder, in name order, that is another user's and
// that this user cannot read and write; the folder itself when it cannot be
// listed.
std::optional<RuntimeTree::Finding> firstForeignEntry(const std::string& folder) {
    using Finding = RuntimeTree::Finding;
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Finding{Finding::What::Folder, folder, {Trust::Unusable, errno}};
    std::unique_ptr<DIR, TreeDirCloser> listing(::fdopendir(fd.get()));
    if (!listing) return Finding{Finding::What::Folder, folder, {Trust::Unusable, errno}};
    const int dirFd = fd.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const uid_t me = ::geteuid();
    for (const std::string& name : names) {
        struct stat st {};
        // Gone meanwhile: nothing left to use.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (st.st_uid == me) continue;
        const std::string path = folder + "/" + name;
        // The service opens no link there.
        if (S_ISLNK(st.st_mode)) return Finding{Finding::What::File, path, {Trust::SymbolicLink, ELOOP}};
        if (::faccessat(dirFd, name.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || errno == ENOENT) continue;
        return Finding{Finding::What::File, path, {Trust::OwnedByAnotherUser, errno}};
    }
    return std::nullopt;
}

}  // namespace

const char* RuntimeTree::name(Folder folder) {
    switch (folder) {
        case Folder::Lock:
            return "lock";
        case Folder::Mailslot:
            return "mailslot";
        case Folder::Log:
            return "log";
    }
    return "";
}

std::string RuntimeTree::pathOf(Folder folder) { return runtimeDir() + "/" + name(folder); }

bool RuntimeTree::Place::missing() const {
    return !atTop() && check.trust == DirectoryTrust::Trust::Unusable && check.error == ENOENT;
}

RuntimeTree::Place RuntimeTree::folder(Folder folder, const Rule& rule) {
    const std::string top = runtimeDir();
    Place place;
    place.path = top + "/" + name(folder);
    place.where = top;
    place.check = judgedTreeDirectory(top, rule, true);
    if (!place.usable()) return place;
    place.where = place.path;
    place.check = judgedTreeDirectory(place.path, rule, false);
    return place;
}

std::optional<RuntimeTree::Finding> RuntimeTree::look() {
    for (const Folder each : FOLDERS) {
        const Place place = folder(each, START);
        // Made when it is needed.
        if (place.missing()) continue;
        if (!place.usable()) {
            return Finding{place.atTop() ? Finding::What::Directory : Finding::What::Folder, place.where,
                           place.check};
        }
        if (auto found = firstForeignEntry(place.path)) return found;
    }
    return std::nullopt;
}

}  // namespace Vexaro::Platform
