/*
 * Gives a test a private directory made by mkdtemp, points the program's registry, runtime and
 * syslog paths into it on request, and reads and writes whole files as raw bytes.
 */
#include "support/TestDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace VexaroTest {

TestDir::TestDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexaro-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TestDir::~TestDir() {
    // File errors land here instead of being thrown out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TestDir::isolateEnvironment() const {
    std::filesystem::create_directories(path_ + "/registry");
    std::filesystem::create_directories(path_ + "/run");
    setenv("VEXARO_REGISTRY", (path_ + "/registry").c_str(), 1);
    setenv("VEXARO_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
    setenv("VEXARO_SYSLOG_SOCKET", (path_ + "/syslog.sock").c_str(), 1);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A failure returns from writeFile only; the calling test runs on.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace VexaroTest
