#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Vexaro {

// Files the server distributes: the check of the names it sends (shared by
// every road a distributed file takes into the configuration directory) and
// their placement once received.
class DistributedFiles {
  public:
    static constexpr std::size_t MAX_NAME_LENGTH = 1024;
    static constexpr std::size_t MAX_COMPONENT_LENGTH = 255;

    // The name check. Refused: the empty name, ".." anywhere, any of
    // : ? * < > | and the double quote, bytes below 0x20 and 0x7F, a name of
    // more than MAX_NAME_LENGTH bytes or with a component of more than
    // MAX_COMPONENT_LENGTH, and a name that names no file (nothing left, a last
    // "." or a trailing separator). Accepted names come back relative, with "/"
    // separators: "\" becomes "/", leading separators go, runs of them
    // become one.
    static bool checkName(const std::string& received, std::string& relative);

    // The check, then the received name joined to directory; false when the
    // name is refused or the joined path would not lie inside directory.
    static bool resolve(const std::string& directory, const std::string& received, std::string& path);

    // True when path, taken as it is written, names something inside
    // directory (never directory itself).
    static bool liesInside(const std::string& directory, const std::string& path);

    // Where a received file belongs, by its extension and name: the
    // Components directory of the configuration directory for xml files
    // (but vexaro.xml) and for appmapping.conf and jobdefs.conf, the bin
    // directory as "<name>_unchecked" for bin and dll files. nullopt: it
    // stays where it was received. An empty text: the directory it needs
    // is not known.
    static std::optional<std::string> destination(const std::string& path,
                                                  const std::optional<std::string>& confDir,
                                                  const std::optional<std::string>& binDir);

    // Moves a file just received into the configuration directory to where
    // it belongs; the directories come from Vexaro.directories.conf and
    // .bin. Never throws and never loses a file: an older file at the
    // destination is replaced in one step, a read-only one is kept (and the
    // new file stays where it was received), and a file that is already
    // where it belongs stays.
    static void placeDistributedFile(const std::string& path);
    // The same with the directories given (nullopt: not configured).
    static void placeDistributedFile(const std::string& path, const std::optional<std::string>& confDir,
                                     const std::optional<std::string>& binDir);

    // Beside the configuration file the reader loads, the name a received
    // copy of it has until it is put in place, and keeps when it is refused.
    static constexpr const char* RECEIVED_SUFFIX = ".received";

    // One distributed file from its reception to its place, for push and pull
    // alike. A file whose path is the configuration file the reader loads
    // (ConfReader::loadedFile) is received as <path> + RECEIVED_SUFFIX and
    // replaces it only when ReceivedConfiguration::check passes it;
    // otherwise the file in use stays, the received one stays under its
    // name, which nothing reads, and one ERROR names it, the line and the
    // cause. Such receptions run one at a time, from the constructor to the
    // end of place(): another one would replace the copy between its check
    // and its rename. Every other file is received at its path and placed by
    // placeDistributedFile.
    class Reception {
      public:
        // path: where the received name resolved. May wait for another
        // reception of the reader's file (a termination request ends it).
        explicit Reception(std::string path);
        ~Reception();
        Reception(const Reception&) = delete;
        Reception& operator=(const Reception&) = delete;

        // Where the body is to be written.
        const std::string& receivingPath() const { return receiving_; }
        // Puts the received file in place. Never throws.
        void place();

      private:
        void release();

        std::string path_;
        std::string receiving_;
        bool held_ = false;
    };
};

}  // namespace Vexaro
