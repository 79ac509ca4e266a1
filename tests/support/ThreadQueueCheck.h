#pragma once

#include <gtest/gtest.h>

#include "platform/ThreadMessages.h"

namespace VexaroTest {

// A fixture member that fails the test when it leaves a message in its
// thread's queue that was not there before: tests of one process share the
// thread, and a stray WM_DESTROY ends the next test's waits. The stray
// messages are taken off, so that only the test that left them fails.
class ThreadQueueCheck {
  public:
    ThreadQueueCheck() : foundEmpty_(!Vexaro::Platform::peekThreadMessage(Vexaro::Platform::PeekMode::Keep)) {}
    ~ThreadQueueCheck() {
        if (!foundEmpty_) return;
        int left = 0;
        while (Vexaro::Platform::peekThreadMessage(Vexaro::Platform::PeekMode::Remove)) ++left;
        EXPECT_EQ(left, 0) << "the test left messages in its thread's queue";
    }
    ThreadQueueCheck(const ThreadQueueCheck&) = delete;
    ThreadQueueCheck& operator=(const ThreadQueueCheck&) = delete;

  private:
    bool foundEmpty_;
};

}  // namespace VexaroTest
