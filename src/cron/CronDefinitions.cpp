// The job definitions: loading the definitions file, its language and the
// process-wide store.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Exception.h"
#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileGZ.h"
#include "common/StringOps.h"
#include "config/ConfSearcher.h"
#include "config/Token.h"
#include "config/Tokenizer.h"
#include "cron/Cron.h"
#include "logger/handle/ParamStream.h"

namespace Vexaro {

JobDefinitions Cron::jobDefinitions;
JobDefinitions Cron::jobStorage;

namespace {

constexpr int MSG_NO_DEFINITIONS_FILE = 11;
constexpr int MSG_DEFINITIONS_UNREADABLE = 13;
constexpr int MSG_NO_OPENING_BRACE = 14;
constexpr int MSG_UNKNOWN_FUNCTION = 15;
constexpr int MSG_BAD_ARGUMENT = 16;
constexpr int MSG_DEFINITIONS_NOT_PARSED = 17;

// The piece the definitions file is read in.
constexpr std::uint64_t kReadChunk = 64 * 1024;
// The server may distribute this file: a bigger one is refused, as main.conf
// is. A gzip file counts with its inflated bytes.
constexpr std::uint64_t kMaxDefinitionsSize = ConfReader::MAX_FILE_SIZE;

// Function words and their codes. Thirteen further codes (30, 37-39, 42, 43,
// 46-48, 50-53) belong to server-side tools whose words are not known here.
const std::unordered_map<std::string_view, std::int32_t>& functionCodes() {
    static const std::unordered_map<std::string_view, std::int32_t> codes{
        {"monopolize", 1},
        {"progmeter", 2},
        {"hostperf", 3},
        {"seatprobe", 4},
        {"assetsweep", 5},
        {"volumesurvey", 6},
        {"diskroom", 7},
        {"lmjournal", 8},
        {"testprogram", 10},
        {"polldist", 12},
        {"pulldist", 13},
        {"ping", 14},
        {"offlinesynch", 15},
        {"helloserver", 16},
        {"getconf", 17},
        {"readdir", 18},
        {"summarize", 19},
        {"sendfiles", 20},
        {"deletefiles", 21},
        {"if", 22},
        {"getassweep_runnable", 23},
        {"getdiskroom_runnable", 24},
        {"getvolumesurvey_runnable", 25},
        {"run", 26},
        {"stallwatch", 27},
        {"weblogreader", 28},
        {"lmquery", 29},
        {"archiver", 31},
        {"refusalwatch", 32},
        {"keyserverreader", 33},
        {"appstarter", 34},
        {"grantreport", 35},
        {"grantbalancer", 36},
        {"lmsetup", 40},
        {"grantfixer", 41},
        {"grantgatherer", 44},
        {"scheduler", 49},
    };
    return codes;
}

// Variable words and the interpreter's slot codes.
const std::unordered_map<std::string_view, std::string_view>& variableCodes() {
    static const std::unordered_map<std::string_view, std::string_view> codes{
        {"str1", "s0"},   {"str2", "s1"},   {"str3", "s2"},   {"datadir", "s3"},
        {"int1", "i0"},   {"int2", "i1"},   {"int3", "i2"},   {"sumlevel", "i3"},
        {"bool1", "b0"},  {"bool2", "b1"},  {"bool3", "b2"},  {"assweep_runnable", "b3"},
        {"float1", "f0"}, {"float2", "f1"}, {"float3", "f2"},
    };
    return codes;
}

void debugLine(int level, const std::string& text) {
    if (level <= LoggerUnit::getGlobalDebugLevel() && !Cron::logger.isNull())
        Cron::logger->debug(level, text);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Reads the file to its end into text; false (text empty) when it holds more
// than kMaxDefinitionsSize bytes. The size on disk is no guide: for a gzip
// file it is the compressed size, and a file being rewritten may be longer or
// shorter by the time it is read. So the bytes are counted as they come, and
// the reading stops one byte past the bound: a small gzip file that inflates
// to gigabytes is never inflated further.
bool readWhole(const std::string& fileName, std::string& text) {
    text.clear();
    SmartPointer<FileBase> file = FileFactory::getFile(fileName);
    file->open(FileBase::ACCESS_READ);
    const bool packed = dynamic_cast<FileGZ*>(file.get()) != nullptr;
    if (!packed && file->fileSize() > kMaxDefinitionsSize) {
        file->close();
        return false;
    }
    std::string piece(kReadChunk, '\0');
    while (!file->eof()) {
        const std::uint64_t room = kMaxDefinitionsSize + 1 - text.size();
        const std::uint64_t got = file->read(piece.data(), std::min(kReadChunk, room));
        if (got == 0) break;
        text.append(piece.data(), static_cast<std::size_t>(got));
        if (text.size() > kMaxDefinitionsSize) {
            file->close();
            std::string().swap(text);
            return false;
        }
    }
    file->close();
    return true;
}

// ERROR 13's cause for a file over the bound: the code, then the cause in words.
std::string tooLargeText() {
    return FileException(FileException::FL_READ).codeText() + " (File is larger than " +
           std::to_string(kMaxDefinitionsSize / (1024 * 1024)) + " MiB)";
}

// Walks the significant tokens of a definitions text.
class TokenStream {
  public:
    explicit TokenStream(const std::string& text) : tokenizer_(&text, &searcher_) {}

    // The next token that is not a blank run, a comment or (when
    // skipLineEnds) a line end; false at the end of the text.
    bool next(std::string& out, bool skipLineEnds) {
        while (tokenizer_.next(token_)) {
            const std::string& t = token_.getText();
            if (!token_.isSignificant() || t.front() == '#') continue;
            if (skipLineEnds && t.front() == '\n') continue;
            out = t;
            return true;
        }
        return false;
    }

  private:
    ConfSearcher searcher_;
    Tokenizer tokenizer_;
    Token token_;
};

}  // namespace

const CronJob* Cron::findJobDefinition(const std::string& name) { return jobDefinitions.find(name); }

void Cron::clear() {
    debugLine(1, "Clearing JobStorage.");
    jobStorage.clear();
}

void Cron::loadJobDefinitions() {
    debugLine(3, "Cron: Now configuring job definitions...");
    std::string fileName;
    if (ConfReader::getFileName(config, "jobs", fileName, false) != ConfReader::OK) {
        if (!logger.isNull()) logger->warning(MSG_NO_DEFINITIONS_FILE, ParamStream::create() << fileName);
        return;
    }
    std::string text;
    bool fits = true;
    try {
        fits = readWhole(fileName, text);
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        if (!logger.isNull()) {
            logger->error(MSG_DEFINITIONS_UNREADABLE, ParamStream::create()
                                                          << fileName << e.codeTextWithCause());
        }
        debugLine(1, e.trace());
        return;
    } catch (const Exception&) {
        if (!logger.isNull())
            logger->error(MSG_DEFINITIONS_UNREADABLE, ParamStream::create() << fileName << "Unknown");
        return;
    } catch (const std::exception&) {
        if (!logger.isNull())
            logger->error(MSG_DEFINITIONS_UNREADABLE, ParamStream::create() << fileName << "Unknown");
        return;
    }
    if (!fits) {
        // Nothing of it is parsed: the definitions in use stay as they are.
        if (!logger.isNull())
            logger->error(MSG_DEFINITIONS_UNREADABLE, ParamStream::create() << fileName << tooLargeText());
        return;
    }
    if (parseJobDefinitions(text, fileName)) {
        debugLine(3, "Cron: Finished configuring job definitions.");
    } else if (!logger.isNull()) {
        logger->critical(MSG_DEFINITIONS_NOT_PARSED);
    }
}

bool Cron::parseJobDefinitions(const std::string& text, const std::string& fileName) {
    debugLine(3, "Cron: Now parsing job definitions...");
    TokenStream tokens(text);
    std::string token;

    // Stores the definition being read; one cut off by the end of the text
    // is stored as far as it goes.
    auto store = [](CronJob& job, bool cutOff) {
        const std::string name = job.name;
        if (cutOff)
            debugLine(2, "Cron: Job definition " + quoted(name) + " ends with the file, without \"}\".");
        jobDefinitions.insert(std::move(job));
        debugLine(3, "Cron: Added job definition " + quoted(name) + ".");
    };
    auto finished = [] {
        debugLine(3, "Cron: Finished parsing job definitions.");
        return true;
    };

    while (true) {
        // The definition's name, whatever word stands there.
        if (!tokens.next(token, true)) return finished();
        CronJob job;
        job.name = token;
        job.statements.emplace_back(0, std::vector<std::string>{token});
        debugLine(3, "Cron: Got job definition " + quoted(job.name) + ".");

        if (!tokens.next(token, true)) return finished();
        if (token != "{") {
            if (!logger.isNull()) logger->error(MSG_NO_OPENING_BRACE, ParamStream::create() << fileName);
            return false;
        }

        // Statements up to the closing brace.
        bool closed = false;
        while (!closed) {
            if (!tokens.next(token, true)) {
                store(job, true);
                return finished();
            }
            if (token == "}") {
                store(job, false);
                closed = true;
                continue;
            }
            const auto function = functionCodes().find(token);
            if (function == functionCodes().end()) {
                // Skipped: the words after it are read as function words in turn.
                if (!logger.isNull()) {
                    logger->error(MSG_UNKNOWN_FUNCTION, ParamStream::create() << fileName << token);
                }
                continue;
            }
            debugLine(5, "Cron: Got function " + quoted(token) + ".");
            JobStatement statement(function->second, {});
            // Arguments up to the line end.
            while (true) {
                if (!tokens.next(token, false)) {
                    job.statements.push_back(std::move(statement));
                    store(job, true);
                    return finished();
                }
                if (token == "\n") {
                    job.statements.push_back(std::move(statement));
                    break;
                }
                if (token == "=" || token == "then") continue;
                if (token.front() == '"') {
                    statement.arguments.push_back("q" + StringOps::unquoteCopy(token));
                    continue;
                }
                // The lexer keeps a comma in the word it touches ("str1,"):
                // commas separate arguments wherever they stand.
                std::vector<std::string> words;
                StringOps::split(token, ',', words, 0, true);
                for (const std::string& word : words) {
                    if (word == "then") continue;
                    const auto variable = variableCodes().find(word);
                    if (variable == variableCodes().end()) {
                        if (!logger.isNull()) {
                            logger->error(MSG_BAD_ARGUMENT, ParamStream::create() << fileName << word);
                        }
                        return false;
                    }
                    statement.arguments.emplace_back(variable->second);
                }
            }
        }
    }
}

}  // namespace Vexaro
