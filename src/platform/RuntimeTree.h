#pragma once

#include <array>
#include <optional>
#include <string>

#include "platform/DirectoryTrust.h"

namespace Vexaro::Platform {

// The runtime directory (runtimeDir()) and its folders: the locks, the
// mailslots and the start-up log. Every use of a folder, the start's look
// included, goes through folder(): it makes what is missing, judges the
// directory and the folder by the caller's rule, and answers with the cause.
// A folder removed since an earlier use (a cleaner of the runtime directory)
// is found missing and made again there, once per call.
class RuntimeTree {
  public:
    enum class Folder { Lock, Mailslot, Log };
    static constexpr std::array<Folder, 3> FOLDERS{Folder::Lock, Folder::Mailslot, Folder::Log};
    // "lock", "mailslot", "log": the folders' names, here only.
    static const char* name(Folder folder);
    // runtimeDir() + "/" + name(folder); nothing looked at or made.
    static std::string pathOf(Folder folder);

    // What a use asks of the runtime directory and the folder. The runtime
    // directory is made (mode 0700) whenever it is missing, and never
    // tightened.
    struct Rule {
        // Whose directories may be trusted.
        DirectoryTrust::Owners owners;
        // A folder of this user's that its group or others may enter loses
        // that access, instead of being refused when they may write it.
        bool tighten;
        // A missing folder is made (mode 0700); otherwise it stays missing.
        bool make;
        // This user must be able to make entries in both.
        bool writable;
    };
    // The start's: this user's alone and writable, before anything is made
    // in the folders.
    static constexpr Rule START{DirectoryTrust::Owners::ThisUser, false, false, true};
    // Every use after the start, never stricter than the start's: root's
    // directories are trusted too (siblings and resident collectors may run
    // as root in the same tree).
    static constexpr Rule USE{DirectoryTrust::Owners::ThisUserOrRoot, false, true, false};
    // The mailslot receiver's: as USE, and it takes away what access the
    // folder gives its group and others.
    static constexpr Rule RECEIVER{DirectoryTrust::Owners::ThisUserOrRoot, true, true, false};

    struct Place {
        // The folder.
        std::string path;
        // The directory the answer is about: the runtime directory or the
        // folder.
        std::string where;
        DirectoryTrust::Check check;

        bool usable() const { return check.trust == DirectoryTrust::Trust::Trusted; }
        // The answer is about the runtime directory, not the folder.
        bool atTop() const { return where != path; }
        // The folder is not there (a rule that does not make it).
        bool missing() const;
    };
    static Place folder(Folder folder, const Rule& rule);

    // The start's look, before it makes anything in the folders: the runtime
    // directory, each folder that is there, and the entries already in them,
    // each of which must be this user's or one it can read and write (a root
    // run's leftovers are neither for another user). The first that is not,
    // in name order; nothing when all are.
    struct Finding {
        enum class What { Directory, Folder, File };
        What what = What::Directory;
        std::string path;
        // For a file: OwnedByAnotherUser with why it cannot be opened
        // (EACCES), or SymbolicLink (ELOOP: a link is not followed).
        DirectoryTrust::Check check;
    };
    static std::optional<Finding> look();
};

}  // namespace Vexaro::Platform
