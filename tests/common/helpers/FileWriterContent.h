#pragma once

#include <string>

// The contents the writer process and the tests agree on. Kinds: "plain" and
// "gz" replace the file, "plain-append" and "gz-append" append to it.
namespace FileWriterContent {

inline bool isGz(const std::string& kind) { return kind.rfind("gz", 0) == 0; }
inline bool isAppend(const std::string& kind) { return kind.find("-append") != std::string::npos; }

// Large enough that the data takes several writes of the stream.
inline std::string lines(const char* word, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(word) + " line " + std::to_string(i) + "\n";
    return text;
}

inline std::string old() { return lines("old", 4000); }
inline std::string written(const std::string& kind) { return lines(isAppend(kind) ? "appended" : "new", 6000); }

}  // namespace FileWriterContent
