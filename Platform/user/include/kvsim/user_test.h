// Test fixture for code on the simulated Win32 user mode: each test starts in a fresh
// session (default process, no windows, no handles, empty script and records) and ends
// with every queued user action consumed.
#pragma once

#include <gtest/gtest.h>

#include "kvsim/user.h"

namespace kvsim::user::test {

class UserModeTest : public ::testing::Test {
protected:
    void SetUp() override { ResetUserMode(); }
    void TearDown() override {
        EXPECT_EQ(QueuedActions(), 0u) << "user actions left in the script";
        ResetUserMode();
    }
};

}  // namespace kvsim::user::test
