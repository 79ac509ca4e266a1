/*
 * Turns the numeric code of a file failure into text. One table pairs the codes with their names
 * and messages: toString() passes it to formatFromTable(), and reason() searches it for the
 * message alone. codeTextWithCause() leaves the table aside and joins codeText() with the system's
 * words for the number stored by setSystemError(), so that number has to be set before the text is
 * built.
 */
#include "common/FileException.h"

#include <system_error>

namespace Vexaro {

namespace {

// Rows are found by their code, not by their position: FL_ERROR is 28 but stands at index 27,
// because 27 (FileBase::TEXT_CHARS) has no row. A new code needs a row here to get its own message
// from reason().
constexpr Exception::CodeRow kCodes[] = {
    {FileException::FL_NONE, "FL_NONE", "No exception!"},
    {FileException::FL_MEM, "FL_MEM", "Insufficient memory available."},
    {FileException::FL_EXISTS_NOT, "FL_EXISTS_NOT", "File does not exist."},
    {FileException::FL_EXISTS, "FL_EXISTS", "File already exists."},
    {FileException::FL_IS_OPEN, "FL_IS_OPEN", "File is open."},
    {FileException::FL_CANNOT_OPEN, "FL_CANNOT_OPEN", "File cannot be opened."},
    {FileException::FL_IS_CLOSED, "FL_IS_CLOSED", "File is closed."},
    {FileException::FL_CANNOT_CLOSE, "FL_CANNOT_CLOSE", "Unable to close file."},
    {FileException::FL_ACCESS_COMB, "FL_ACCESS_COMB", "Illegal combination of access flaggs."},
    {FileException::FL_CANNOT_READ, "FL_CANNOT_READ", "File is not opened for reading."},
    {FileException::FL_READ, "FL_READ", "Unable to read."},
    {FileException::FL_CANNOT_WRITE, "FL_CANNOT_WRITE", "File is not opened for writing."},
    {FileException::FL_WRITE, "FL_WRITE", "Unable to write."},
    {FileException::FL_FLUSH, "FL_FLUSH", "Unable to flush buffer."},
    {FileException::FL_EOF, "FL_EOF", "End of file."},
    {FileException::FL_POSITION, "FL_POSITION", "Illegal position."},
    {FileException::FL_CANNOT_UNLOCK, "FL_CANNOT_UNLOCK", "Unable to unlock file."},
    {FileException::FL_CANNOT_LOCK, "FL_CANNOT_LOCK", "Unable to lock file."},
    {FileException::FL_IS_LOCKED, "FL_IS_LOCKED", "Someone else has locked the file."},
    {FileException::FL_CANNOT_COPY, "FL_CANNOT_COPY", "Unable to copy file."},
    {FileException::FL_RENAME, "FL_RENAME", "Failed to rename."},
    {FileException::FL_REMOVE, "FL_REMOVE", "Failed to remove."},
    {FileException::FL_CREATE_DIR, "FL_CREATE_DIR", "Failed to create directory."},
    {FileException::FL_GET_DIR, "FL_GET_DIR", "Failed to get current directory."},
    {FileException::FL_NO_DIR, "FL_NO_DIR", "Not a directory."},
    {FileException::FL_SPACE, "FL_SPACE", "Unable to obtain free disk space."},
    {FileException::FL_ACCESS, "FL_ACCESS", "Unable to access file."},
    {FileException::FL_ERROR, "FL_ERROR", "An error occured. (No changes made.)"},
};

}  // namespace

std::string FileException::toString() const { return formatFromTable("File", kCodes); }

std::string FileException::codeTextWithCause() const {
    if (systemError_ == 0) return codeText();
    // The generic category reads the number as an errno value, so a library's own error code
    // stored here would get unrelated words.
    return codeText() + " (" + std::generic_category().message(systemError_) + ")";
}

std::string FileException::reason() const {
    for (const CodeRow& row : kCodes) {
        if (row.code == code()) return row.text;
    }
    // Reached for a code without a row, such as 27, so a caller always gets printable text.
    return "Unknown error.";
}

int FileException::category() const { return CATEGORY; }

}  // namespace Vexaro
