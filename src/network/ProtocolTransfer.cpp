// Moving whole files over a connection: bodies, checksums and resends.
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "common/FileException.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "network/SocketOps.h"
#include "platform/SocketError.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

// Sends and receives file bodies, each as a size, the bytes and a status string in return.
// sendFile uses the plain form; sendFileV2 first has a checksum accepted and then repeats the body
// while the peer asks for it. Both forms put the bytes on the wire through sendBody, which reports
// trouble with the file as a result and trouble with the connection as an exception. receiveFile
// is the storing side and confirms only after the file has been closed successfully.
constexpr int MSG_CANNOT_OPEN = 33;
constexpr int MSG_CANNOT_SEND = 34;
constexpr int MSG_NO_STATUS = 35;
constexpr int MSG_NOT_ACCEPTED = 36;
constexpr int MSG_CANNOT_STORE = 37;
constexpr int MSG_RECEIVE_FAILED = 38;
constexpr int MSG_GIVEN_UP = 76;

// receiveFile answers with OK or ERROR. RESEND is acted on only by transferChecksummed; the plain
// form treats it like any other refusal.
constexpr const char* STATUS_OK = "OK";
constexpr const char* STATUS_RESEND = "RESEND";
constexpr const char* STATUS_ERROR = "ERROR";

const std::string SOURCE = FileUtils::baseName(__FILE__);

void logError(int number, const std::string& path) {
    ProtocolHandler::getLogger()->error(number, ParamStream::create() << path);
}

}  // namespace

// Opens and reads the file by itself. On false the caller's sum is left as it was, because the
// result is built in a local variable first.
bool Protocol::getCheckSum(const std::string& path, std::uint64_t& sum) {
    ProtocolLog::debug(5, "Protocol::getCheckSum: Getting checksum for file \"%s\"", ParamStream::create() << path);
    UploadFile file(path);
    if (file.open() != 0) {
        ProtocolLog::debug(5, "Protocol::getCheckSum:    Failed to open the file - failed to get checksum...");
        return false;
    }
    UploadFile::Buffer buffer;
    std::uint64_t s = 0;
    if (file.checksum(buffer, s) != 0) {
        ProtocolLog::debug(5, "Protocol::getCheckSum:    Failed to read from the file - failed to get checksum...");
        return false;
    }
    sum = s;
    // The log shows only the low 32 bits, as a signed number: a sum of 4294967295 appears as -1.
    // The full value is in sum.
    ProtocolLog::debug(5, "Protocol::getCheckSum:    Got checksum (%i) from file \"%s\".",
                       ParamStream::create() << static_cast<int>(static_cast<std::uint32_t>(s)) << path);
    return true;
}

namespace {

// Never returns, so sendBody needs no result for a broken connection. The line is the caller's,
// which tells the two places that send apart in the log.
[[noreturn]] void bodyNotSent(const SocketHandle* socket, const std::string& path, int error, int line) {
    ProtocolException::Cause cause = SocketOps::causeOf(socket, error, false);
    logError(MSG_CANNOT_SEND, path);
    ProtocolLog::debug(1, "Unable to send file \"%s\". Error: %i,  file: \"%s\", line %i.",
                       ParamStream::create() << path << error << SOURCE << line);
    throw ProtocolException(ProtocolException::PR_SEND, "", __FILE__, line, std::move(cause));
}

// After a piece of a body in the plain form: the bytes read, the bytes sent so far and those left.
void sentLines(std::uint64_t got, std::uint64_t sent, std::uint64_t size) {
    // sent must not exceed size, as the difference is unsigned. With a size of 100 and 60 sent, 40
    // remain.
    ProtocolLog::debug(5, "Protocol::sendFile:    Got %i bytes from the file - sending these...",
                       ParamStream::create() << static_cast<int>(got));
    ProtocolLog::debug(5, "Protocol::sendFile:    Sent %i bytes, %i remaining.",
                       ParamStream::create() << static_cast<int>(sent) << static_cast<int>(size - sent));
}

}  // namespace

// fromBuffer says that the bytes are already in the buffer and matters only for a small body.
// CHANGED or READ_FAILED can come after the size went out; the peer then waits for bytes that do
// not follow, so the connection cannot be used for another message. The size travels in 32 bits,
// so callers must refuse files above UploadFile::MAX_SIZE first.
Protocol::Body Protocol::sendBody(UploadFile& file, UploadFile::Buffer& buffer, bool fromBuffer, bool progressLines) {
    const std::uint64_t size = file.size();
    // Pieces and their lines only where the lines are written; otherwise the kernel takes what fits.
    const bool pieces = progressLines && ProtocolLog::wants(5);
    if (size <= UploadFile::SMALL_BODY) {
        // A small body goes out with its size in one piece: one system call, one
        // segment. Read first, so that a file that cannot be read sends nothing.
        if (!fromBuffer) {
            // EAGAIN is kept apart from the other errors: it stands for a file that changed, not
            // for one that cannot be read.
            const int readError = file.readSmall(buffer);
            if (readError == EAGAIN) return Body::CHANGED;
            if (readError != 0) return Body::READ_FAILED;
        }
        // The buffer has room for the size in front of the body, so both go out without copying
        // the body.
        char* head = buffer.head();
        // Most significant byte first, with shifts of 24, 16, 8 and 0: a size of 258 becomes the
        // bytes 0, 0, 1, 2. The peer reads them as a scalar.
        for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(size >> (24 - 8 * i));
        int error = 0;
        // For an empty file this sends the size alone.
        if (!SocketOps::sendAll(socket, head, UploadFile::Buffer::HEAD + size, error)) {
            bodyNotSent(socket, file.path(), error, __LINE__);
        }
        ProtocolLog::debug(5, "Sent scalar = %i.", ParamStream::create() << static_cast<int>(size));
        if (progressLines) ProtocolLog::debug(5, "Protocol::sendFile:    File size sent. Sending file data...");
        if (pieces && size > 0) {
            // Read before the size went out, logged in the order of the steps.
            ProtocolLog::debug(5, "Protocol::sendFile:    Reading the next %i bytes from the file...",
                               ParamStream::create() << static_cast<int>(size));
            sentLines(size, size, size);
        }
        return Body::SENT;
    }
    // Checked before the size is sent, so a file already changed by now puts nothing on the wire.
    if (!file.sizeUnchanged()) return Body::CHANGED;
    try {
        // From here the peer counts on exactly this many bytes.
        sendScalar(static_cast<std::uint32_t>(size));
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        logError(MSG_CANNOT_SEND, file.path());
        ProtocolLog::debug(1, e.trace());
        throw;
    }
    if (progressLines) ProtocolLog::debug(5, "Protocol::sendFile:    File size sent. Sending file data...");
    // Nothing in this function adds to offset; sendFile moves it on as it sends, and the outer
    // loop ends by it.
    std::int64_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
        // With lines wanted, a file of two chunks and 5 bytes goes in three pieces, the last of 5
        // bytes. Without them the whole rest is a single piece.
        const std::size_t piece = static_cast<std::size_t>(pieces ? std::min<std::uint64_t>(left, FILE_CHUNK) : left);
        if (pieces) {
            ProtocolLog::debug(5, "Protocol::sendFile:    Reading the next %i bytes from the file...",
                               ParamStream::create() << static_cast<int>(FILE_CHUNK));
        }
        std::size_t done = 0;
        // A call may send less than asked: if 60 of 100 bytes went out, the next one asks for 40.
        while (done < piece) {
            bool fileFailed = false;
            const long n = socket->getSocket().sendFile(file.descriptor(), offset, piece - done,
                                                        socket->getIdleTimeout(), fileFailed);
            // The file ended before its size: it was cut short meanwhile.
            if (n == 0) return Body::CHANGED;
            if (n < 0) {
                // sendFile works on a file and a socket at once, and this flag tells which side
                // failed. A file error is returned to the caller, while a socket error is thrown.
                if (fileFailed) return Body::READ_FAILED;
                // The socket error is fetched at once, before logging or other calls can overwrite
                // it.
                bodyNotSent(socket, file.path(), Platform::SocketError::last(), __LINE__);
            }
            done += static_cast<std::size_t>(n);
        }
        // offset already counts this piece, so it is the total sent so far.
        if (pieces) sentLines(piece, static_cast<std::uint64_t>(offset), size);
    }
    // Grown meanwhile: what was sent is not the whole file.
    if (!file.sizeUnchanged()) return Body::CHANGED;
    return Body::SENT;
}

// Sends one body and waits for its status. When the file fails or changes it returns without
// waiting, since the peer has no complete body to judge. A lost connection leaves as an exception.
Protocol::Transfer Protocol::transferPlain(UploadFile& file, UploadFile::Buffer& buffer) {
    const std::string& path = file.path();
    ProtocolLog::debug(5, "Protocol::sendFile:    The file is %i bytes long - sending file size...",
                       ParamStream::create() << static_cast<int>(file.size()));
    switch (sendBody(file, buffer, false, true)) {
        case Body::READ_FAILED:
            return Transfer::READ_FAILED;
        case Body::CHANGED:
            return Transfer::CHANGED;
        case Body::SENT:
            break;
    }
    ProtocolLog::debug(5, "Protocol::sendFile:    File transfer completed.");
    ProtocolLog::debug(5, "Protocol::sendFile:    Closing file.");
    ProtocolLog::debug(5, "Protocol::sendFile:    Awaiting file transfer status from the server...");
    std::string status;
    try {
        status = receiveString();
    } catch (ProtocolException& e) {
        // Kept in a variable so that the trace and the log line name the same place.
        const int line = __LINE__;
        e.addLocation(__FILE__, line);
        logError(MSG_NO_STATUS, path);
        ProtocolLog::debug(1, "Unable to receive status for sent file \"%s\". File: \"%s\", line %i.",
                           ParamStream::create() << path << SOURCE << line);
        throw;
    }
    if (status == STATUS_OK) {
        ProtocolLog::debug(5, "Protocol::sendFile:    The server says OK on transfer of file \"%s\".",
                           ParamStream::create() << path);
        return Transfer::OK;
    }
    // Any reply but OK ends here; the plain form has no second attempt.
    logError(MSG_NOT_ACCEPTED, path);
    ProtocolLog::debug(5, "Protocol::sendFile:    The server did not reply OK but \"%s\" on transfer of file \"%s\".",
                       ParamStream::create() << status << path);
    ProtocolLog::debug(1, "Failed to send file \"%s\".", ParamStream::create() << path);
    return Transfer::NOT_OK;
}

// The sum must belong to the bytes about to be sent. The peer gets it first and has to accept it;
// then bodies follow until it answers OK, gives an answer other than RESEND, or MAX_ATTEMPTS is
// used up.
Protocol::Transfer Protocol::transferChecksummed(UploadFile& file, std::uint64_t sum,
                                                UploadFile::Buffer& buffer) {
    const std::string& path = file.path();
    // The checksum is of the file as it was read before the offer. A body in
    // the buffer is compared whole just before it goes out instead.
    if (!file.inBuffer() && !file.sizeUnchanged()) return Transfer::CHANGED;
    ProtocolLog::debug(5, "Protocol::sendFileV2:    Sending the checksum to the server...");
    std::string reply;
    try {
        // The sum goes as decimal text, so all its 64 bits arrive, unlike in the log lines.
        sendString(std::to_string(sum));
        reply = receiveString();
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        logError(MSG_CANNOT_SEND, path);
        ProtocolLog::debug(1, e.trace());
        throw;
    }
    // Refused at this point, no body has been sent and the file is left under its name.
    if (reply != STATUS_OK) {
        logError(MSG_NOT_ACCEPTED, path);
        ProtocolLog::debug(1, "Protocol::sendFileV2: Failed to send checksum for file \"%s\".",
                           ParamStream::create() << path);
        return Transfer::NOT_OK;
    }
    ProtocolLog::debug(5, "Protocol::sendFileV2:    Got OK on sent checksum.");
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        ProtocolLog::debug(1, "Protocol::sendFileV2: Attempt no. %i to send file \"%s\"...",
                           ParamStream::create() << attempt << path);
        // The first body is the bytes checksummed, where they fit the buffer; after a RESEND
        // the file is read again.
        const bool fromBuffer = attempt == 1 && file.inBuffer();
        // Taken before the bytes are read again: a change after the look keeps the
        // file at its delete (it may have been sent in part), never the reverse.
        if (attempt > 1 && file.retakeVersion() != 0) return Transfer::READ_FAILED;
        if (fromBuffer) {
            // Rewritten in place since the checksum's read: those bytes are no longer the file's,
            // and after an acknowledgement the file would be deleted unsent.
            const int readError = file.stillInBuffer(buffer);
            // The checksum is already accepted here, so the peer is waiting for a body; the caller
            // has to end the conversation.
            if (readError == EAGAIN) return Transfer::CHANGED;
            if (readError != 0) return Transfer::READ_FAILED;
        }
        // Progress lines are off, so a large body is never cut into pieces in this form.
        switch (sendBody(file, buffer, fromBuffer, false)) {
            case Body::READ_FAILED:
                return Transfer::READ_FAILED;
            case Body::CHANGED:
                return Transfer::CHANGED;
            case Body::SENT:
                break;
        }
        std::string status;
        try {
            status = receiveString();
        } catch (ProtocolException& e) {
            const int line = __LINE__;
            e.addLocation(__FILE__, line);
            logError(MSG_NO_STATUS, path);
            ProtocolLog::debug(1, "Unable to receive status for sent file \"%s\". File: \"%s\", line %i.",
                               ParamStream::create() << path << SOURCE << line);
            throw;
        }
        if (status == STATUS_OK) {
            ProtocolLog::debug(5, "Sent file \"%s\".", ParamStream::create() << path);
            return Transfer::OK;
        }
        // Only RESEND leads to another round. An unknown answer is taken as a refusal, not as a
        // reason to repeat.
        if (status != STATUS_RESEND) {
            logError(MSG_NOT_ACCEPTED, path);
            ProtocolLog::debug(1, "Failed to send file \"%s\".", ParamStream::create() << path);
            return Transfer::NOT_OK;
        }
        ProtocolLog::debug(1, "Sent file \"%s\", but server reported bad checksum.", ParamStream::create() << path);
    }
    // Reached only when each attempt was answered with RESEND. The file "a.log" is then renamed to
    // "a.log.failsend", so that it is no longer found under its old name and tried again.
    logError(MSG_GIVEN_UP, path);
    FileUtils::renameFile(path, path + ".failsend", true);
    return Transfer::NOT_OK;
}

namespace {

// Opens a file for the public send operations; FileException when it cannot be.
void openForSending(UploadFile& file) {
    // The size is looked at only after a successful open. A file too large for the protocol is
    // treated like one that cannot be opened.
    if (file.open() != 0 || file.size() > UploadFile::MAX_SIZE) {
        FileException e(FileException::FL_CANNOT_OPEN, file.path(), __FILE__, __LINE__);
        logError(MSG_CANNOT_OPEN, file.path());
        ProtocolLog::debug(1, e.trace());
        throw e;
    }
}

// Drops the partial copy; a failure to do so must not hide why it is dropped.
void discardQuietly(FileBase& file) {
    try {
        file.discard();
    } catch (const Platform::ThreadTerminated&) {
        // The end of the thread must not be swallowed with the other errors, or the thread would
        // carry on.
        throw;
    } catch (...) {
    }
}

}  // namespace

// True means the peer said OK and false that it refused. Trouble with the local file is thrown as
// FileException, a broken connection as ProtocolException.
bool Protocol::sendFile(const std::string& path) {
    ProtocolLog::debug(5, "Protocol::sendFile: Attempting to send file \"%s\"...", ParamStream::create() << path);
    UploadFile file(path);
    ProtocolLog::debug(5, "Protocol::sendFile:    Opening the file...");
    openForSending(file);
    UploadFile::Buffer buffer;
    const Transfer t = transferPlain(file, buffer);
    // READ_FAILED becomes FL_READ and CHANGED becomes FL_CANNOT_READ, so a caller can tell a read
    // error from a file that was altered during the transfer.
    if (t == Transfer::READ_FAILED || t == Transfer::CHANGED) {
        logError(MSG_CANNOT_OPEN, path);
        throw FileException(t == Transfer::READ_FAILED ? FileException::FL_READ : FileException::FL_CANNOT_READ, path,
                            __FILE__, __LINE__);
    }
    return t == Transfer::OK;
}

bool Protocol::sendFileV2(const std::string& path) {
    ProtocolLog::debug(5, "Protocol::sendFileV2: Attempting to send file \"%s\"...", ParamStream::create() << path);
    std::uint64_t sum = 0;
    // False here comes before anything is sent, so the peer has not noticed the attempt.
    if (!getCheckSum(path, sum)) return false;
    UploadFile file(path);
    openForSending(file);
    UploadFile::Buffer buffer;
    const Transfer t = transferChecksummed(file, sum, buffer);
    if (t == Transfer::READ_FAILED || t == Transfer::CHANGED) {
        logError(MSG_CANNOT_OPEN, path);
        throw FileException(t == Transfer::READ_FAILED ? FileException::FL_READ : FileException::FL_CANNOT_READ, path,
                            __FILE__, __LINE__);
    }
    return t == Transfer::OK;
}

// Takes the size, then exactly that many bytes, and answers OK or ERROR. A failure after the open
// and before the close drops the partial copy, so what was stored at path before stays.
void Protocol::receiveFile(const std::string& path) {
    // The stored bytes as they come (never through a compressing file), into
    // a safe-write copy that replaces the file only once the body is complete.
    FilePlain file(path);
    try {
        file.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_TRUNCATE | FileBase::ACCESS_CREATE);
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        // The peer is told before its size is read, as there is nowhere to put the body.
        sendString(STATUS_ERROR);
        logError(MSG_CANNOT_STORE, path);
        throw;
    }
    std::uint32_t n = 0;
    try {
        // Whatever is thrown here, the end of the thread included, the copy must be dropped first.
        n = receiveScalar();
    } catch (...) {
        discardQuietly(file);
        throw;
    }
    // The buffer never exceeds one chunk, however large the announced size. The extra byte keeps
    // it from being empty when n is 0.
    std::vector<char> buffer(std::min<std::uint32_t>(n, FILE_CHUNK) + 1);
    std::uint32_t missing = n;
    while (missing > 0) {
        int count = 0;
        try {
            // Never asks for more than is missing: bytes after the body belong to the next
            // message. If 100 are missing and 60 arrive, the next round asks for 40.
            SocketOps::receiveBuffer(socket, buffer.data(), static_cast<int>(std::min<std::uint32_t>(missing, FILE_CHUNK)),
                                     count);
            // Without this test a closed connection would leave missing unchanged and the loop
            // would not end. Thrown inside the try, it takes the same cleanup as other receive
            // errors.
            if (count == 0) {
                throw ProtocolException(ProtocolException::PR_RECEIVE,
                                        "Protocol::receiveFile: Connection closed by the peer", __FILE__, __LINE__);
            }
        } catch (ProtocolException& e) {
            discardQuietly(file);
            logError(MSG_RECEIVE_FAILED, path);
            e.addLocation(__FILE__, __LINE__);
            throw;
        } catch (const Platform::ThreadTerminated&) {
            discardQuietly(file);
            throw;
        }
        missing -= static_cast<std::uint32_t>(count);
        try {
            file.write(buffer.data(), static_cast<std::uint64_t>(count));
        } catch (FileException& e) {
            // Dropped before ERROR is sent, because the send can throw as well.
            discardQuietly(file);
            e.addLocation(__FILE__, __LINE__);
            logError(MSG_CANNOT_STORE, path);
            sendString(STATUS_ERROR);
            throw;
        }
    }
    try {
        // OK must wait for this call, since a failure to finish the file can show up only here.
        file.close();
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        logError(MSG_CANNOT_STORE, path);
        sendString(STATUS_ERROR);
        throw;
    }
    // A size of 0 skips the loop and arrives here with an empty file stored.
    sendString(STATUS_OK);
    ProtocolLog::debug(5, "Received file \"%s\".", ParamStream::create() << path);
}

}  // namespace Vexaro
