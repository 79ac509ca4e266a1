#pragma once

#include <string>

namespace VexaroTest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. Every test that touches files makes its own.
class TestDir {
public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    // The directory, without a trailing '/'.
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Points VEXARO_REGISTRY, VEXARO_RUNTIME_DIR and VEXARO_SYSLOG_SOCKET at
    // subdirectories of this one. Call before the test starts threads.
    void isolateEnvironment() const;

private:
    std::string path_;
};

// Writes text to a file, creating or truncating it; fails the test on error.
void writeFile(const std::string& path, const std::string& content);
// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace VexaroTest
