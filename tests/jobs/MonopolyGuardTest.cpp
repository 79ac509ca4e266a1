/*
 * Checks that a MonopolyGuard gives up exactly one level of an already enforced Monopoly, whether
 * its scope ends, an exception passes or release is called.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/Monopoly.h"
#include "jobs/MonopolyGuard.h"

using namespace Vexaro;

namespace {

TEST(MonopolyGuard, GivesTheLevelUpOnEveryWayOut) {
    Monopoly lock;
    ASSERT_TRUE(lock.enforce());
    ASSERT_TRUE(lock.enforce());
    {
        MonopolyGuard guard(&lock);
        EXPECT_EQ(lock.getDepth(), 2u);
    }
    EXPECT_EQ(lock.getDepth(), 1u);
    try {
        MonopolyGuard guard(&lock);
        throw std::runtime_error("conversation broke");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(lock.getDepth(), 0u);

    ASSERT_TRUE(lock.enforce());
    MonopolyGuard guard(&lock);
    EXPECT_TRUE(guard.release());
    EXPECT_EQ(lock.getDepth(), 0u);
    EXPECT_EQ(guard.held(), nullptr);
    // Released once only, also by the destructor.
    ASSERT_TRUE(lock.enforce());
    // The guard holds nothing any more, so this returns true but leaves the newly taken level,
    // which relax then gives up.
    EXPECT_TRUE(guard.release());
    EXPECT_EQ(lock.getDepth(), 1u);
    lock.relax();
}

}  // namespace
