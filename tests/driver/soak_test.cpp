// The seeded soak (Sim/machine/soak.h) over four units: writes, reads, keys played, stalls,
// transaction errors, D3/D0, system wake, settings writes through the control device, and
// surprise removal with re-attach, under seeded random scheduling. Every message is accounted
// for both ways, every unit recovers and carries traffic at the end, and unload leaves nothing
// behind. KVMD_SOAK_SEEDS raises the number of seeds (a handful by default).
#include <gtest/gtest.h>

#include "env_number.h"
#include "machine_test.h"
#include "soak.h"

namespace kvmdtest {
namespace {

constexpr int kStepsPerSeed = 300;

int SeedCount() { return static_cast<int>(kvsim::test::PositiveEnvOr("KVMD_SOAK_SEEDS", 4)); }

class SoakTest : public kvsim::test::MachineTest, public testing::WithParamInterface<int> {
protected:
    kvsim::BootOptions Options() const override {
        kvsim::BootOptions options;
        options.randomSeed = static_cast<uint64_t>(GetParam());
        return options;
    }
};

TEST_P(SoakTest, EveryMessageIsAccountedForOverFourUnits) {
    kvmd::soak::Options options;
    options.steps = kStepsPerSeed;
    options.seed = static_cast<uint32_t>(GetParam());
    const kvmd::soak::Result result = kvmd::soak::Run(options);
    ASSERT_TRUE(result.loaded);
    EXPECT_EQ(result.steps, kStepsPerSeed);
    for (const auto* d : {&result.out, &result.in}) {
        const char* way = d == &result.out ? "out" : "in";
        EXPECT_EQ(d->lost, 0u) << way;
        EXPECT_EQ(d->corrupted, 0u) << way;
        EXPECT_EQ(d->delivered + d->dropped, d->messages) << way << ": every promised message arrived or was dropped";
        EXPECT_GT(d->delivered, 0u) << way;
    }
    EXPECT_TRUE(result.unrecovered.empty()) << result.unrecovered.front();
    EXPECT_TRUE(result.leaks.empty()) << result.leaks.front();
    EXPECT_TRUE(result.verifierReports.empty());
    EXPECT_GT(result.restarts, 0u) << "faults were injected and recovered from";
}

// Without faults nothing may be dropped: every message arrives.
TEST_P(SoakTest, WithoutFaultsEveryMessageArrives) {
    kvmd::soak::Options options;
    options.steps = kStepsPerSeed / 2;
    options.seed = static_cast<uint32_t>(GetParam());
    options.faults.clear();
    const kvmd::soak::Result result = kvmd::soak::Run(options);
    EXPECT_EQ(result.out.delivered, result.out.messages);
    EXPECT_EQ(result.in.delivered, result.in.messages);
    EXPECT_TRUE(result.faultsInjected.empty());
    EXPECT_EQ(result.restarts, 0u);
    EXPECT_TRUE(result.Passed());
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoakTest, testing::Range(1, 1 + SeedCount()));

}  // namespace
}  // namespace kvmdtest
