#pragma once

#include <string>

#include "common/FileException.h"

namespace VexaroTest {

// The code of the FileException that f throws; 0 when it throws none.
template <class F>
int codeOf(F&& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const Vexaro::FileException& e) {
        if (message != nullptr) *message = e.message();
        return e.code();
    }
    return 0;
}

}  // namespace VexaroTest
