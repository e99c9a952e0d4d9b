// Fixture of the I/O manager tests: a fresh machine per test and the test drivers reset.
#pragma once

#include <gtest/gtest.h>

#include "kvsim/io_manager.h"
#include "kvsim/pnp_manager.h"
#include "machine_test.h"
#include "test_drivers.h"

namespace iotest {

class IoTest : public kvsim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ResetDrivers();
    }
};

// UNICODE_STRING over a literal.
inline UNICODE_STRING Name(const wchar_t* text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

}  // namespace iotest
