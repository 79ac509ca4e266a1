#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ProtocolException.h"
#include "network/SocketHandle.h"
#include "network/UploadFile.h"

namespace Vexaro {

class Protocol;

// A server-request handler: (the connection's protocol, the request word, the
// peer's host text); false ends the conversation.
using RequestHandler = std::function<bool(Protocol*, const std::string&, const std::string&)>;
// Request word -> handler.
using RequestMap = std::map<std::string, RequestHandler>;

// The message layer of the server protocol over one socket: 13-byte type
// words, big-endian 32-bit scalars and length-prefixed strings. Failures are
// thrown as ProtocolException; only connect answers with a result. Used by one
// thread for its whole life.
class Protocol {
  public:
    static constexpr std::size_t TYPE_LENGTH = 13;
    // The key of a table entry that would take every word without one of its own.
    static constexpr const char* DEFAULT_TYPE = "DEFAULT______";
    // A longer announced string is refused: the client only ever receives
    // words, checksum replies and names.
    static constexpr std::uint32_t MAX_STRING_LENGTH = 1024 * 1024;
    // Strings are received in pieces of at most this many bytes.
    static constexpr std::uint32_t STRING_CHUNK = 65536;

    // Configuration of the time limits, in seconds.
    // Where every conversation this side opens goes.
    static constexpr const char* SERVER_NAME_KEY = "protocol.network.server-name";
    static constexpr const char* SERVER_PORT_KEY = "protocol.network.server-port";
    static constexpr const char* CONNECT_TIMEOUT_KEY = "protocol.network.connection.connect-timeout";
    static constexpr const char* IDLE_TIMEOUT_KEY = "protocol.network.connection.idle-timeout";

    // With a socket of its own, not yet connected ("Auto" + 4 digits).
    Protocol();
    // On a borrowed socket (an accepted connection); its owner keeps it.
    explicit Protocol(SocketHandle* socket);
    virtual ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // The word itself when it is exactly 13 bytes long; else FATAL 15 and
    // ProtocolException PR_TYPE_LENGTH.
    static std::string checkType(const std::string& word);

    void sendType(const std::string& word);
    // The word received, or its diagnostic form when a byte is not a digit,
    // an upper-case letter or "_".
    std::string receiveType();
    // True, or ProtocolException PR_TYPE naming both words.
    bool expectType(const std::string& wanted);
    void sendScalar(std::uint32_t value);
    std::uint32_t receiveScalar();
    void sendString(const std::string& text);
    std::string receiveString();

    // Connects to the configured server; false after WARNING 9, 10 or 22.
    bool connect();

    // Speaks on socket from now on and dispatches with its host.
    void handleMessages(const RequestMap& table, SocketHandle* socket);
    // Receives a word, runs its handler, and again while handlers answer true.
    void handleMessages(std::string host, const RequestMap& table);

    SocketHandle* getSocket() const { return socket; }

    // Sets the socket's time limits from the configuration (defaults for
    // missing or non-positive values).
    static void configureTimeouts(SocketHandle& socket);

    // Bodies move in pieces of this size.
    static constexpr std::uint32_t FILE_CHUNK = 65536;
    // A checksummed body is sent at most this often.
    static constexpr int MAX_ATTEMPTS = 999;

    // The upload checksum of a file's stored bytes; false when it cannot be read.
    static bool getCheckSum(const std::string& path, std::uint64_t& sum);
    // The body (size, bytes) and the server's status: true on "OK". Throws
    // FileException when the file cannot be read and ProtocolException when
    // the connection fails.
    bool sendFile(const std::string& path);
    // The checksum, then the body until the server answers "OK" (true), at
    // most 999 times; after the last "RESEND" the file gets ".failsend".
    bool sendFileV2(const std::string& path);
    // A body from the server into the file at path, answered "OK", or
    // "ERROR" when it cannot be stored. A failed or cut-short reception
    // leaves the file at path as it was and no partial copy.
    void receiveFile(const std::string& path);

    // Results of the upload conversations.
    static constexpr int UPLOAD_DONE = 0;
    static constexpr int UPLOAD_NO_CONNECTION = 3;
    static constexpr int UPLOAD_NO_FILES = 4;
    static constexpr int UPLOAD_PROTOCOL_FAILURE = 5;
    static constexpr int UPLOAD_NOT_CHECKSUMMED = 6;
    static constexpr int UPLOAD_OTHER_FAILURE = 7;

    // Per listed path, in list order: whether the server took it (it
    // acknowledged the file and, in the checksummed form, the transfer ended
    // "OK") and the path still names the file that was sent. Only such files
    // are deleted; a file put in the place of a sent one counts as not sent.
    using SentFiles = std::vector<bool>;
    // Per listed path, in list order: the file counted as sent as its open
    // found it (device, inode, size, modification time), so that a later
    // delete can tell it from a file put in its place; empty for the others.
    using SentIdentities = std::vector<Platform::FileIdentity>;

    // Why a conversation that had reached the server broke off (result
    // UPLOAD_PROTOCOL_FAILURE): the server and the cause, whose kind is NONE
    // where the server did not break it (a file of this side ended it).
    struct Breakdown {
        std::string host;
        std::uint16_t port = 0;
        ProtocolException::Cause cause;
    };

    // The plain and the checksummed upload of files of one type word.
    static int sendFiles(const std::vector<std::string>& files, const std::string& typeWord, bool deleteSent,
                         SentFiles* sent = nullptr, SentIdentities* identities = nullptr,
                         Breakdown* breakdown = nullptr);
    static int sendFilesV2(const std::vector<std::string>& files, const std::string& typeWord,
                           bool deleteSent, SentFiles* sent = nullptr, SentIdentities* identities = nullptr,
                           Breakdown* breakdown = nullptr);
    // Test seam: called on the uploading thread with each listed path right
    // after it was opened (and checksummed), before it is offered or deleted.
    static void setOpenedHook(std::function<void(const std::string& path)> hook);

  private:
    // What became of a body the server is waiting for.
    enum class Body { SENT, READ_FAILED, CHANGED };
    // What became of a file after FL_GO_ON_____.
    enum class Transfer { OK, NOT_OK, READ_FAILED, CHANGED };

    // fromBuffer: the buffer holds the body already (the checksummed bytes).
    Body sendBody(UploadFile& file, UploadFile::Buffer& buffer, bool fromBuffer, bool progressLines);
    Transfer transferPlain(UploadFile& file, UploadFile::Buffer& buffer);
    Transfer transferChecksummed(UploadFile& file, std::uint64_t sum, UploadFile::Buffer& buffer);
    static int upload(const std::vector<std::string>& files, const std::string& typeWord, bool deleteSent,
                      SentFiles* sent, SentIdentities* identities, Breakdown* breakdown, bool checksummed);

    SocketHandle* socket = nullptr;
    // Set when the socket object is this object's own.
    std::unique_ptr<SocketHandle> owned;
};

}  // namespace Vexaro
