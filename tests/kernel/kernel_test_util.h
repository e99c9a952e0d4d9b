// Helpers shared by the kernel tests: system threads running lambdas, and waits on them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "kvsim/machine.h"
#include "kvsim/verifier.h"
#include "machine_test.h"

namespace kvsim::test {

// Starts fn on a new system thread; returns its handle (close with CloseKernelHandle or Join).
inline HANDLE Spawn(std::function<void()> fn) {
    auto* body = new std::function<void()>(std::move(fn));
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(
        &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID context) {
            auto* f = static_cast<std::function<void()>*>(context);
            (*f)();
            delete f;
        },
        body);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (status != STATUS_SUCCESS) delete body;
    return handle;
}

// Waits until the thread has ended, then closes its handle.
inline void Join(HANDLE handle) {
    PVOID thread = ReferenceThreadByHandle(handle);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    DereferenceKernelObject(thread);
    EXPECT_TRUE(CloseKernelHandle(handle));
}

// A machine booted with seeded random scheduling.
template <uint64_t Seed>
class SeededMachineTest : public MachineTest {
protected:
    BootOptions Options() const override {
        BootOptions options;
        options.randomSeed = Seed;
        return options;
    }
};

inline LARGE_INTEGER Time(LONGLONG value) {
    LARGE_INTEGER t;
    t.QuadPart = value;
    return t;
}

// Rules reported since the test began, in order.
inline std::vector<std::string> ReportedRules() {
    std::vector<std::string> rules;
    for (const Finding& f : Verifier::Get().Findings()) rules.push_back(f.rule);
    return rules;
}

constexpr LONGLONG kMs = 10000;             // 100-ns units per millisecond
constexpr LONGLONG kDefaultTick = 156250;   // 15.625 ms
constexpr LONGLONG kFineTick = 10000;       // 1 ms

}  // namespace kvsim::test
