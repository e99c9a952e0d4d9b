// Test fixture for everything that runs on the simulated machine: boots a fresh machine in
// SetUp; in TearDown settles it, reports every leak as the verifier rule "LEAK" (unless the test
// opted out), fails on verifier expectations that were never met, prints the random
// scheduling seed of a failing test, and shuts the machine down.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "kvsim/machine.h"
#include "kvsim/verifier.h"

namespace kvsim::test {

class MachineTest : public testing::Test {
protected:
    // Override to boot with other options (processors, random seed, real-time clock ...).
    virtual BootOptions Options() const { return {}; }
    // The test leaves objects behind on purpose.
    void SkipLeakCheck() { checkLeaks_ = false; }

    void SetUp() override { Machine::Boot(Options()); }

    void TearDown() override {
        Machine::Settle();
        if (checkLeaks_) Machine::CheckLeaks(true);
        for (const std::string& unmet : Verifier::Get().UnmetExpectations())
            ADD_FAILURE() << "expected verifier report not seen: " << unmet;
        if (HasFailure() && Machine::Seed() != 0)
            std::printf("random scheduling seed: %" PRIu64 " (rerun with KVSIM_SEED=%" PRIu64 ")\n",
                        Machine::Seed(), Machine::Seed());
        Machine::Shutdown();
    }

private:
    bool checkLeaks_ = true;
};

}  // namespace kvsim::test
