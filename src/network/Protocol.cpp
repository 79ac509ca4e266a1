/*
 * Moves type words, 32-bit scalars and strings over one socket through SocketOps and turns a
 * failed transfer into a ProtocolException that carries its cause. Nothing on the wire marks an
 * item's kind, so both sides must send and receive in the same order. A connection this side opens
 * goes through connect, which sets host, port and time limits before it dials. An accepted one
 * goes through handleMessages, which reads a word and lets the handler from the table read and
 * send what follows on the same object. The socket pointer is the state these steps share, and the
 * destructor closes whatever connection it then refers to.
 */
#include "network/Protocol.h"

#include <algorithm>
#include <utility>

#include "common/FileException.h"
#include "common/ProtocolException.h"
#include "config/ConfReader.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "network/SocketOps.h"
#include "platform/SocketError.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

// Message numbers for the logger. Protocol.h names 9, 10 and 22 for connect and 15 for checkType,
// so both places must change together.
constexpr int MSG_COMMUNICATION_FAILED = 2;
constexpr int MSG_SERVER_UNRESOLVED = 9;
constexpr int MSG_NO_SOCKET = 10;
constexpr int MSG_INTERNAL = 15;
constexpr int MSG_CONNECT_FAILED = 22;

// Explicit ASCII ranges keep the test independent of the locale, which isalnum would not be;
// lower-case letters fail it.
bool isWordByte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The bytes with control bytes (and bytes above 0x7F) as "*", then each byte
// in upper-case hexadecimal without leading zeros. Never a valid word.
std::string diagnosticForm(const unsigned char* bytes, std::size_t n) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        // As a signed char a byte from 0x80 up is negative, so the one comparison with 32 catches
        // it along with the control bytes.
        text += static_cast<signed char>(bytes[i]) < 32 ? '*' : static_cast<char>(bytes[i]);
    }
    text += " {hex:";
    for (std::size_t i = 0; i < n; ++i) {
        // The high digit is left out when it is zero: the bytes 0x41 0x0A come out as "A*
        // {hex:41A}".
        if (bytes[i] >= 16) text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    text += "}";
    return text;
}

std::string quoted(const std::string& word) { return "\"" + word + "\""; }

// Reads seconds and returns milliseconds: 30 gives 30000, while 0, -5 or a failed read gives the
// fallback. The value is widened before the multiplication, because 3000000 seconds times 1000
// would overflow a 32-bit int.
std::int64_t timeoutFrom(const SmartPointer<ConfReader>& config, const char* key, std::int64_t fallback) {
    int seconds = 0;
    if (ConfReader::getInteger(config, key, seconds) != ConfReader::OK || seconds <= 0) return fallback;
    return static_cast<std::int64_t>(seconds) * 1000;
}

}  // namespace

Protocol::Protocol() : owned(std::make_unique<SocketHandle>()) {
    socket = owned.get();
    const std::string name = socket->getName();
    // Keeps the last four characters of the socket's own name. That name must have at least four:
    // with fewer, the unsigned subtraction wraps and substr throws.
    socket->setName("Auto" + name.substr(name.size() - 4));
    ProtocolLog::debug(4, "Created protocol instance.");
}

Protocol::Protocol(SocketHandle* borrowed) : socket(borrowed) {
    ProtocolLog::debug(4, "Created protocol instance.");
}

Protocol::~Protocol() {
    ProtocolLog::debugIfLogger(4, "Destroying protocol instance.");
    // A borrowed socket is closed here too, only its object survives. That object must therefore
    // outlive this one, as in ListenerStatusCheck, which resets its protocol before its socket.
    if (socket != nullptr && socket->hasSocket()) SocketOps::close(socket);
    // owned deletes a socket object of its own; a borrowed one stays with its owner.
}

std::string Protocol::checkType(const std::string& word) {
    if (word.size() == TYPE_LENGTH) return word;
    ProtocolHandler::getLogger()->fatal(MSG_INTERNAL,
                                        ParamStream::create() << "Invalid type length for type \"" + word + "\"");
    throw ProtocolException(ProtocolException::PR_TYPE_LENGTH, word, __FILE__, __LINE__);
}

void Protocol::sendType(const std::string& word) {
    try {
        checkType(word);
    } catch (ProtocolException& e) {
        // Adds this place to the exception and rethrows the same object, so its kind and cause
        // stay intact while the locations gather on the way up. The other handlers of this form do
        // the same.
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    int error = 0;
    // The word goes out with neither length nor terminator; the receiver knows where it ends only
    // because checkType has enforced the fixed size.
    if (!SocketOps::sendAll(socket, word.data(), TYPE_LENGTH, error)) {
        ProtocolException::Cause cause = SocketOps::causeOf(socket, error, false);
        ProtocolLog::debug(5, "throwing ProtocolException");
        throw ProtocolException(ProtocolException::PR_SEND, "", __FILE__, __LINE__, std::move(cause));
    }
    ProtocolLog::debug(5, "Sent type \"%s\".", ParamStream::create() << word);
}

std::string Protocol::receiveType() {
    unsigned char bytes[TYPE_LENGTH];
    std::size_t got = 0;
    try {
        got = SocketOps::receiveExact(socket, bytes, TYPE_LENGTH);
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    // A short count means the stream ended inside or before the word; the bytes that did come are
    // dropped.
    if (got != TYPE_LENGTH) {
        throw ProtocolException(ProtocolException::PR_RECEIVE,
                                "Protocol::receiveType: Connection closed by the peer", __FILE__, __LINE__,
                                ProtocolException::Cause::closed());
    }
    std::string word;
    if (std::all_of(bytes, bytes + TYPE_LENGTH, isWordByte)) {
        word.assign(reinterpret_cast<const char*>(bytes), TYPE_LENGTH);
    } else {
        // A malformed word is returned, not thrown. It matches no well-formed table key, so
        // handleMessages treats it as an unknown word, and expectType quotes it in its mismatch
        // error.
        word = diagnosticForm(bytes, TYPE_LENGTH);
    }
    ProtocolLog::debug(5, "Received type \"%s\".", ParamStream::create() << word);
    return word;
}

// A mismatch leaves by exception, so the result is never false and callers need not test it.
bool Protocol::expectType(const std::string& wanted) {
    std::string got;
    try {
        got = receiveType();
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    if (got != wanted) {
        throw ProtocolException(ProtocolException::PR_TYPE,
                                "Received protocol type \"" + got + "\", expected \"" + wanted + "\".",
                                __FILE__, __LINE__,
                                ProtocolException::Cause::unexpected(quoted(wanted), quoted(got)));
    }
    return true;
}

void Protocol::sendScalar(std::uint32_t value) {
    if (!SocketOps::sendInt32(socket, value)) {
        // sendInt32 hands back no error code, so the platform's last error is read straight after
        // the failure, before another socket call can replace it.
        throw ProtocolException(ProtocolException::PR_SEND, "", __FILE__, __LINE__,
                                SocketOps::causeOf(socket, Platform::SocketError::last(), false));
    }
    ProtocolLog::debug(5, "Sent scalar = %i.", ParamStream::create() << static_cast<int>(value));
}

std::uint32_t Protocol::receiveScalar() {
    std::uint32_t value = 0;
    bool ok = false;
    try {
        ok = SocketOps::receiveInt32(socket, value);
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    if (!ok) {
        throw ProtocolException(ProtocolException::PR_RECEIVE, "", __FILE__, __LINE__,
                                ProtocolException::Cause::closed());
    }
    ProtocolLog::debug(5, "Received scalar = %i.", ParamStream::create() << static_cast<unsigned int>(value));
    return value;
}

void Protocol::sendString(const std::string& text) {
    // The length field has 32 bits, and a longer text would be announced with a truncated length.
    // MAX_STRING_LENGTH limits only what is received, not what is sent here.
    if (text.size() > UINT32_MAX) {
        throw ProtocolException(ProtocolException::PR_SEND, "String too long to announce", __FILE__, __LINE__);
    }
    // The length and the text in one send: one segment, so the peer wakes once.
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string piece(4, '\0');
    // Writes the length with the highest byte first, as receiveScalar on the other side expects:
    // 300 is 0x0000012C and becomes 00 00 01 2C.
    for (int i = 0; i < 4; ++i) piece[i] = static_cast<char>(n >> (24 - 8 * i));
    piece += text;
    int error = 0;
    if (!SocketOps::sendAll(socket, piece.data(), piece.size(), error)) {
        throw ProtocolException(ProtocolException::PR_SEND, "", __FILE__, __LINE__,
                                SocketOps::causeOf(socket, error, false));
    }
    ProtocolLog::debug(5, "Sent scalar = %i.", ParamStream::create() << static_cast<int>(n));
    ProtocolLog::debug(5, "Sent string = \"%s\".", ParamStream::create() << text);
}

std::string Protocol::receiveString() {
    std::uint32_t n = 0;
    try {
        n = receiveScalar();
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    // Checked before the buffer is allocated, since the peer chooses this number: 1048576 passes,
    // 1048577 is refused.
    if (n > MAX_STRING_LENGTH) {
        // Nothing is read or allocated: the rest of the stream cannot be trusted.
        const std::string detail = "Protocol::receiveString: Refused a string of " + std::to_string(n) +
                                   " bytes (at most " + std::to_string(MAX_STRING_LENGTH) + ")";
        // With the unread text still in the stream, a later receive would take its bytes for a
        // word or a scalar; closing rules that out.
        SocketOps::close(socket);
        ProtocolHandler::getLogger()->error(MSG_COMMUNICATION_FAILED,
                                            ParamStream::create() << socket->getHost() << detail);
        throw ProtocolException(ProtocolException::PR_RECEIVE, detail, __FILE__, __LINE__,
                                ProtocolException::Cause::unexpected(
                                    "a string of at most " + std::to_string(MAX_STRING_LENGTH) + " bytes",
                                    "a length of " + std::to_string(n)));
    }
    std::string result(n, '\0');
    std::size_t got = 0;
    try {
        // Each pass asks for what is still missing, up to one chunk, and advances by what really
        // came. For 150000 bytes the requests are 65536, 65536 and 18928 if each is filled. A
        // length of 0 skips the loop and gives an empty string.
        while (got < n) {
            const int want = static_cast<int>(std::min<std::size_t>(n - got, STRING_CHUNK));
            int count = 0;
            SocketOps::receiveBuffer(socket, result.data() + got, want, count);
            // Without this exit a closed connection would keep the loop running forever, as got
            // would no longer grow.
            if (count == 0) {
                throw ProtocolException(ProtocolException::PR_RECEIVE,
                                        "Protocol::receiveString: Connection closed by the peer", __FILE__,
                                        __LINE__, ProtocolException::Cause::closed());
            }
            got += static_cast<std::size_t>(count);
        }
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    ProtocolLog::debug(5, "Received string \"%s\".", ParamStream::create() << result);
    return result;
}

void Protocol::configureTimeouts(SocketHandle& s) {
    const SmartPointer<ConfReader> config = ProtocolHandler::getConfig();
    s.setTimeouts(timeoutFrom(config, CONNECT_TIMEOUT_KEY, SocketHandle::DEFAULT_CONNECT_TIMEOUT_MS),
                  timeoutFrom(config, IDLE_TIMEOUT_KEY, SocketHandle::DEFAULT_IDLE_TIMEOUT_MS));
}

bool Protocol::connect() {
    const SmartPointer<ConfReader> config = ProtocolHandler::getConfig();
    std::string host;
    ConfReader::getString(config, SERVER_NAME_KEY, host, true, false);
    socket->setHost(host);
    // Starts from the socket's present port, which stands if the configuration read leaves the
    // variable untouched.
    unsigned short port = socket->getPort();
    ConfReader::getNetworkPort(config, SERVER_PORT_KEY, port);
    socket->setPort(port);
    configureTimeouts(*socket);

    const SmartPointer<LoggerUnit> logger = ProtocolHandler::getLogger();
    if (port == 0) {
        // No port, no server: nothing to try.
        logger->warning(MSG_CONNECT_FAILED, ParamStream::create() << host << 0);
        return false;
    }
    switch (SocketOps::connect(socket)) {
        case SocketOps::CONNECTED:
            ProtocolLog::debug(4, "Connected to host \"%s\".", ParamStream::create() << host);
            return true;
        case SocketOps::LOOKUP_FAILED:
            logger->warning(MSG_SERVER_UNRESOLVED, ParamStream::create() << host << static_cast<int>(port));
            return false;
        case SocketOps::NO_SOCKET:
            logger->warning(MSG_NO_SOCKET, ParamStream::create() << host << static_cast<int>(port));
            return false;
        // Takes CONNECT_FAILED and every result without a case of its own.
        default:
            logger->warning(MSG_CONNECT_FAILED, ParamStream::create() << host << static_cast<int>(port));
            return false;
    }
}

void Protocol::handleMessages(const RequestMap& table, SocketHandle* s) {
    // Replaces the pointer only. A socket this object owns stays in owned, but the destructor will
    // close s, so s must outlive this object.
    socket = s;
    try {
        handleMessages(socket->getHost(), table);
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
}

// host is a copy, so handlers get the same text for the whole conversation even if one of them
// changes the socket's host.
void Protocol::handleMessages(std::string host, const RequestMap& table) {
    socket->setHost(host);
    ProtocolLog::debug(4, "Handling protocol message from host \"%s\".", ParamStream::create() << host);
    bool goOn = true;
    do {
        std::string type;
        try {
            // A peer that closes while the loop waits for another word ends the conversation with
            // PR_RECEIVE; only a handler answering false ends it without an exception.
            type = receiveType();
        } catch (ProtocolException& e) {
            e.addLocation(__FILE__, __LINE__);
            throw;
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (...) {
            throw ProtocolException(ProtocolException::TM_NONE, "Unknown", __FILE__, __LINE__);
        }
        std::string key = type;
        auto entry = table.find(type);
        if (entry == table.end()) {
            // Only the lookup key changes: the handler still gets the word as received, while a
            // failure in it is reported under the default key.
            key = DEFAULT_TYPE;
            entry = table.find(key);
            if (entry == table.end()) {
                throw ProtocolException(ProtocolException::PR_TYPE, type, __FILE__, __LINE__);
            }
        }
        try {
            goOn = entry->second(this, type, host);
        } catch (ProtocolException& e) {
            e.addLocation(__FILE__, __LINE__);
            throw;
        } catch (FileException& e) {
            // Passed on with its own type, so a caller can tell a file failure from a broken
            // connection.
            e.addLocation(__FILE__, __LINE__);
            throw;
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (...) {
            // Any other exception from a handler is replaced, so callers see only the table key
            // that was running, not the original error.
            throw ProtocolException(ProtocolException::TM_NONE, key, __FILE__, __LINE__);
        }
    } while (goOn);
}

}  // namespace Vexaro
