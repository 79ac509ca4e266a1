// The upload conversations: a list of data files of one type word to the server.
#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "network/SocketOps.h"
#include "platform/FileIdentity.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

// Carries a list of files to the server in one conversation. After the opening words each file is
// opened, offered by its type word, sent on the server's consent and judged by a verdict word;
// closing words end the conversation. The plain and the checksummed form share this path and
// differ in the opening word, in how the body is transferred and in what counts as sent. A file's
// identity, taken when it was opened, is compared again before it is deleted or reported as sent.
constexpr int MSG_UNEXPECTED_VERDICT = 23;
constexpr int MSG_FILE_REFUSED = 24;
constexpr int MSG_NO_MORE_FILES = 25;
constexpr int MSG_UNREADABLE = 33;
constexpr int MSG_CANNOT_DELETE = 39;
constexpr int MSG_UPLOAD_FAILED = 42;
constexpr int MSG_AIV_FAILED = 48;
constexpr int MSG_PRC_FAILED = 50;

// Each word has 13 characters, and shorter ones are filled up with underscores: FL_GO_ON has 8 and
// gets 5 more.
constexpr const char* BEGIN = "FL_TR_BEG_REQ";
constexpr const char* BEGIN_ACK = "FL_TR_BEG_ACK";
constexpr const char* BEGIN_V2 = "FL_TR_BG2_REQ";
constexpr const char* BEGIN_V2_ACK = "FL_TR_BG2_ACK";
constexpr const char* BLOCK = "FL_CL_LG_BREQ";
constexpr const char* BLOCK_ACK = "FL_CL_LG_BACK";
constexpr const char* GO_ON = "FL_GO_ON_____";
constexpr const char* DO_NOT_SEND = "FL_DO_NOT_SND";
constexpr const char* ACKNOWLEDGED = "FL_ACKNOWLEDZ";
constexpr const char* FAILED = "FL_FAILED____";
constexpr const char* BLOCK_END = "FL_CL_LG_EREQ";
constexpr const char* BLOCK_END_ACK = "FL_CL_LG_EACK";
constexpr const char* END = "FL_TR_END_REQ";
constexpr const char* END_ACK = "FL_TR_END_ACK";

// The two type words whose failed uploads have messages of their own.
constexpr const char* TYPE_AIV = "FL_TY_W2K_AIV";
constexpr const char* TYPE_PRC = "FL_TY_W2K_PRC";

SmartPointer<LoggerUnit> logger() { return ProtocolHandler::getLogger(); }

// Whether the path still names the file that was opened (none: nothing was);
// the open descriptor keeps its inode from being reused meanwhile. unchanged:
// also of the size and modification time it had when its bytes were read.
bool stillNames(const std::string& path, const Platform::FileIdentity* opened, bool& missing,
                bool unchanged = false) {
    Platform::FileIdentity now;
    // Any failure to look at the path counts as missing.
    missing = Platform::FileIdentity::ofEntry(path, now) != 0;
    // With nothing opened there is nothing to compare, so a file that appeared at the path
    // meanwhile is not taken for the one handled.
    if (missing || opened == nullptr) return false;
    // sameFile still accepts a file that has grown since it was opened; sameVersion does not.
    return unchanged ? now.sameVersion(*opened) : now.sameFile(*opened);
}

void keptReplaced(const std::string& path) {
    ProtocolLog::debug(3, "The file \"%s\" was replaced after it was opened; it stays for a later run.",
                       ParamStream::create() << path);
}

// Deletes the file at path only while the path still names the one that was
// sent (or found empty), unchanged since it was read: bytes written to it
// since were never sent. False when such a file stays.
bool removeSent(const std::string& path, const Platform::FileIdentity* opened) {
    bool missing = false;
    // A path that is gone is no replaced file, hence the second test; it goes on to the error line
    // below.
    if (!stillNames(path, opened, missing, true) && !missing) {
        keptReplaced(path);
        return false;
    }
    if (!missing && FileOps::remove(path)) {
        ProtocolLog::debug(5, "Deleted the file \"%s\" from local disk.", ParamStream::create() << path);
    } else {
        // Logged for a missing path and for a failed delete. Both still return true, because the
        // file was not replaced by something unsent.
        logger()->error(MSG_CANNOT_DELETE, ParamStream::create() << path);
    }
    return true;
}

// Sets a file that cannot be read aside.
void setAside(const std::string& path) {
    ProtocolLog::debug(1, "Got file exception. Will try next file...");
    // "a.log" becomes "a.log.problem", so a later run does not meet it under its old name. A
    // failed rename is only logged.
    if (FileUtils::renameFile(path, path + ".problem", false)) {
        ProtocolLog::debug(1, "Renamed file \"%s\" to \"%s.problem\".", ParamStream::create() << path << path);
    } else {
        ProtocolLog::debug(1, "Failed to rename file \"%s\".", ParamStream::create() << path);
    }
}

// One hook for the whole process, empty until it is set. It is not locked, so it must be set while
// no upload is running.
std::function<void(const std::string&)>& openedHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// A stop request waits for the calling job thread (left in its queue).
bool stopRequested() {
    // Only the first message in the queue is looked at.
    const auto first = Platform::peekThreadMessage(Platform::PeekMode::Keep);
    return first && first->message == Platform::WM_DESTROY;
}

std::string unexpected(const std::string& path, const std::string& separator, const std::string& got,
                       const char* first, const char* second) {
    return "Trying to send file \"" + path + "\"." + separator + "Received protocol type \"" + got +
           "\", expected \"" + first + "\" or \"" + second + "\".";
}

// Gives the expected and the received word as a cause, which upload hands to its caller in the
// breakdown.
ProtocolException::Cause unexpectedWord(const std::string& got, const char* first, const char* second) {
    return ProtocolException::Cause::unexpected("\"" + std::string(first) + "\" or \"" + second + "\"",
                                                "\"" + got + "\"");
}

}  // namespace

// upload calls the hook with each path after the file was opened and read for its checksum, and
// before it decides what to do with it. An empty function turns it off.
void Protocol::setOpenedHook(std::function<void(const std::string& path)> hook) {
    openedHook() = std::move(hook);
}

int Protocol::sendFiles(const std::vector<std::string>& files, const std::string& typeWord, bool deleteSent,
                        SentFiles* sent, SentIdentities* identities, Breakdown* breakdown) {
    return upload(files, typeWord, deleteSent, sent, identities, breakdown, false);
}

// Returns UPLOAD_NOT_CHECKSUMMED when the checksummed opening fails; no file has been offered by
// then, so the caller can still use sendFiles.
int Protocol::sendFilesV2(const std::vector<std::string>& files, const std::string& typeWord, bool deleteSent,
                          SentFiles* sent, SentIdentities* identities, Breakdown* breakdown) {
    return upload(files, typeWord, deleteSent, sent, identities, breakdown, true);
}

// sent and identities run parallel to files. UPLOAD_DONE says that the conversation ended in
// order, not that each file went: skipped and refused files show only as false in sent. After a
// failure the entries set so far remain.
int Protocol::upload(const std::vector<std::string>& files, const std::string& typeWord, bool deleteSent,
                     SentFiles* sent, SentIdentities* identities, Breakdown* breakdown, bool checksummed) {
    // The results are reset before the first return, so they have the right length and no old
    // values whatever comes back.
    if (breakdown != nullptr) *breakdown = Breakdown();
    if (sent != nullptr) sent->assign(files.size(), false);
    if (identities != nullptr) identities->assign(files.size(), Platform::FileIdentity());
    const bool plain = !checksummed;
    if (files.empty()) {
        ProtocolLog::debug(3, plain ? "Protocol::sendFiles: No files to send." : "No files to send.");
        return UPLOAD_NO_FILES;
    }
    if (plain) {
        ProtocolLog::debug(5, "Protocol::sendFiles: Have %i %s file(s) to send.",
                           ParamStream::create() << static_cast<int>(files.size()) << typeWord);
    }
    Protocol p;
    if (plain) ProtocolLog::debug(5, "Protocol::sendFiles: Connecting to server...");
    if (!p.connect()) return UPLOAD_NO_CONNECTION;
    if (plain) ProtocolLog::debug(5, "Protocol::sendFiles:    Connected.");

    // The word of the step in progress: it chooses the message when the conversation fails.
    std::string inFlight;
    // Shared by all files in turn. The checksum of a file may leave its bytes here for the
    // transfer, so nothing may overwrite it between the two.
    UploadFile::Buffer buffer;
    try {
        if (checksummed) {
            try {
                // An inner try of its own: any failure of this opening but the end of the thread
                // is answered by a result code, without an error line or a breakdown.
                inFlight = BEGIN_V2;
                p.sendType(checkType(BEGIN_V2));
                p.expectType(checkType(BEGIN_V2_ACK));
            } catch (const Platform::ThreadTerminated&) {
                throw;
            } catch (...) {
                return UPLOAD_NOT_CHECKSUMMED;
            }
        } else {
            // A failure of the plain opening goes to the outer handlers and counts as a protocol
            // failure.
            inFlight = BEGIN;
            p.sendType(checkType(BEGIN));
            p.expectType(checkType(BEGIN_ACK));
            ProtocolLog::debug(5, "Protocol::sendFiles:    Got ACK on file transfer begin.");
        }
        inFlight = BLOCK;
        p.sendType(checkType(BLOCK));
        p.expectType(checkType(BLOCK_ACK));
        if (plain) {
            ProtocolLog::debug(5, "Protocol::sendFiles:    Got ACK on transfer of log files.");
            ProtocolLog::debug(5, "Protocol::sendFiles:    Sending files...");
        }

        // A file left by continue keeps its false in sent, and the rest of the list is still
        // tried.
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string& path = files[i];
            // Opened (and checksummed) before it is offered: a file that cannot
            // be read is never announced. A missing path counts as empty.
            UploadFile file(path);
            int readError = file.open();
            std::uint64_t sum = 0;
            // Replaces the result of the open, so the tests below cover both steps with one
            // variable.
            if (readError == 0 && checksummed) readError = file.checksum(buffer, sum);
            if (openedHook()) openedHook()(path);
            // An empty file is removed whatever deleteSent says, and is not marked as sent. When
            // the open failed there is no identity to pass.
            if (readError == ENOENT || (readError == 0 && file.size() == 0)) {
                removeSent(path, file.isOpen() ? &file.identity() : nullptr);
                continue;
            }
            if (plain) ProtocolLog::debug(5, "Protocol::sendFiles:    Next file is \"%s\".", ParamStream::create() << path);
            if (readError == ELOOP || readError == ENOTSUP) {
                // A link or a device in a data file's place: never followed, never set aside.
                ProtocolLog::debug(3, "The file \"%s\" is not a regular file; it is not sent.",
                                   ParamStream::create() << path);
                continue;
            }
            // Tested before the general error below, so a file that is too large keeps its name
            // instead of being set aside.
            if (readError == EFBIG || (readError == 0 && file.size() > UploadFile::MAX_SIZE)) {
                logger()->error(MSG_UNREADABLE, ParamStream::create() << path);
                ProtocolLog::debug(1, "The file \"%s\" is too large to be sent.", ParamStream::create() << path);
                continue;
            }
            // This too must precede the general case, or a file that another process is still
            // writing would be renamed under its writer.
            if (readError == EAGAIN || (readError != 0 && file.sized() && !file.sizeUnchanged())) {
                // Being written: it stays for a later run.
                logger()->error(MSG_UNREADABLE, ParamStream::create() << path);
                continue;
            }
            // What is left are read errors of a file that did not change, so waiting for a later
            // run would not help.
            if (readError != 0) {
                logger()->error(MSG_UNREADABLE, ParamStream::create() << path);
                setAside(path);
                continue;
            }

            // Set before the send: if the offer fails, the type word picks the message of its own
            // that two of the types have.
            inFlight = typeWord;
            p.sendType(typeWord);
            const std::string answer = p.receiveType();
            // Leaves the loop but not the conversation: the closing words still follow, and the
            // result is UPLOAD_DONE with the remaining files unsent.
            if (answer == DO_NOT_SEND) {
                logger()->error(MSG_NO_MORE_FILES, ParamStream::create() << path);
                break;
            }
            if (answer != GO_ON) {
                throw ProtocolException(ProtocolException::PR_TYPE,
                                        unexpected(path, " ", answer, GO_ON, DO_NOT_SEND), __FILE__, __LINE__,
                                        unexpectedWord(answer, GO_ON, DO_NOT_SEND));
            }
            // Empty stands for the body and its verdict; a failure there is logged with the
            // general upload message.
            inFlight.clear();
            if (plain) {
                ProtocolLog::debug(5, "Protocol::sendFiles:    Server is ready to receive the file.");
            } else {
                ProtocolLog::debug(5, "Got OK to send file \"%s\".", ParamStream::create() << path);
            }
            // A broken connection throws on from here: the file stays as it is.
            const Transfer t = checksummed ? p.transferChecksummed(file, sum, buffer) : p.transferPlain(file, buffer);
            if (t == Transfer::READ_FAILED || t == Transfer::CHANGED) {
                // The server waits for bytes that will not come: end the conversation.
                SocketOps::close(p.getSocket());
                logger()->error(MSG_UNREADABLE, ParamStream::create() << path);
                // Only a read error sets the file aside; a file that merely changed keeps its
                // name.
                if (t == Transfer::READ_FAILED) {
                    setAside(path);
                } else {
                    ProtocolLog::debug(1, "The file \"%s\" changed while it was sent; it stays for a later run.",
                                       ParamStream::create() << path);
                }
                // Returned directly and not thrown, so the breakdown stays empty: the connection
                // was not at fault.
                return UPLOAD_PROTOCOL_FAILURE;
            }

            // Read after a refused body as well, since the server closes each file with a verdict.
            // Left unread, it would be taken for the answer to the next offer.
            const std::string verdict = p.receiveType();
            if (verdict == ACKNOWLEDGED) {
                // The plain form relies on the verdict alone; the checksummed form also needs OK
                // for the body. With a body given up after its last attempt, an acknowledgement
                // does not count.
                bool counted = plain || t == Transfer::OK;
                if (plain) {
                    ProtocolLog::debug(5, "Protocol::sendFiles:    Successfully sent file \"%s\".",
                                       ParamStream::create() << path);
                } else {
                    ProtocolLog::debug(4, "Successfully sent file \"%s\".", ParamStream::create() << path);
                }
                if (counted && deleteSent) {
                    // If the file changed since it was read, it stays on disk and no longer counts
                    // as sent.
                    counted = removeSent(path, &file.identity());
                } else if (counted && (sent != nullptr || identities != nullptr)) {
                    // A caller may delete what counts as sent: not a file put in its place.
                    bool missing = false;
                    // Here the path needs to name only the same file, not the same version, and a
                    // path that is gone still counts as sent.
                    if (!stillNames(path, &file.identity(), missing) && !missing) {
                        keptReplaced(path);
                        counted = false;
                    }
                }
                if (counted && sent != nullptr) (*sent)[i] = true;
                // Lets the caller check, before deleting, that the path still holds what was sent.
                if (counted && identities != nullptr) (*identities)[i] = file.identity();
            } else if (verdict == FAILED) {
                // A refusal concerns this file alone: it stays on disk and the next one is
                // offered.
                logger()->error(MSG_FILE_REFUSED, ParamStream::create() << path);
            } else {
                logger()->error(MSG_UNEXPECTED_VERDICT, ParamStream::create() << path);
                // After an unknown word the two sides no longer agree on the step, so the whole
                // conversation is given up.
                throw ProtocolException(ProtocolException::PR_TYPE,
                                        unexpected(path, "\r\n", verdict, ACKNOWLEDGED, FAILED), __FILE__,
                                        __LINE__, unexpectedWord(verdict, ACKNOWLEDGED, FAILED));
            }
            // Asked only between files, so one in transfer is finished first. The closing words
            // are still exchanged.
            if (checksummed && stopRequested()) {
                ProtocolLog::debug(5, "sendFilesV2 REceived WM_DESTROY, so quitting");
                break;
            }
        }

        inFlight = BLOCK_END;
        p.sendType(checkType(BLOCK_END));
        inFlight = BLOCK_END_ACK;
        p.expectType(checkType(BLOCK_END_ACK));
        inFlight = END;
        p.sendType(checkType(END));
        inFlight = END_ACK;
        p.expectType(checkType(END_ACK));
        ProtocolLog::debug(3, "Sent %i file(s) to server.", ParamStream::create() << static_cast<int>(files.size()));
        return UPLOAD_DONE;
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        // Failures at the fixed words, such as the closing ones, get no error line here, only the
        // trace below.
        if (inFlight.empty()) {
            logger()->error(MSG_UPLOAD_FAILED);
        } else if (inFlight == TYPE_AIV) {
            logger()->error(MSG_AIV_FAILED, ParamStream::create() << inFlight);
        } else if (inFlight == TYPE_PRC) {
            logger()->error(MSG_PRC_FAILED, ParamStream::create() << inFlight);
        }
        ProtocolLog::debug(1, e.trace());
        // Filled only for protocol errors; the other failing returns leave it empty.
        if (breakdown != nullptr) {
            *breakdown = {p.getSocket()->getHost(), p.getSocket()->getPort(), e.cause()};
        }
        return UPLOAD_PROTOCOL_FAILURE;
    } catch (const Platform::ThreadTerminated&) {
        // Must pass through: caught by the handler below, the end of the thread would turn into an
        // ordinary result code.
        throw;
    } catch (...) {
        const int line = __LINE__;
        logger()->error(MSG_UPLOAD_FAILED);
        ProtocolLog::debug(1, "Uknown error in file \"" + FileUtils::baseName(__FILE__) + ", line " +
                                  std::to_string(line));
        // Exceptions that are not about the protocol end here, so a caller sees them as a code of
        // their own and not as an exception.
        return UPLOAD_OTHER_FAILURE;
    }
}

}  // namespace Vexaro
