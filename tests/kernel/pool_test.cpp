// Pool tracking and fault injection: what the driver's failure paths are tested with.
#include <algorithm>
#include <vector>

#include "kernel_test_util.h"
#include "kvsim/pool.h"

namespace kvsim::test {
namespace {

class PoolTest : public MachineTest {};

constexpr ULONG kTagA = pool::Tag("TgA1");
constexpr ULONG kTagB = pool::Tag("TgB2");

TEST_F(PoolTest, TracksEveryBlockByTagSizeAndSite) {
    // The last character of a multi-character literal lands in the lowest byte, so the reversed
    // literal holds the tag's letters in memory order.
    EXPECT_EQ(pool::Tag("PcCr"), ULONG('rCcP'));
    uint64_t mark = pool::Mark();
    // Must stay directly above the allocation of a, because the site check below expects that line
    // number.
    int line = __LINE__ + 1;
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 28, kTagA);
    void* c = ExAllocatePool(NonPagedPoolNx, 8);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool::AllocationsSince(mark), 3u);
    EXPECT_EQ(pool::OutstandingBlocks(), 3u);
    // 100 + 28 + 8: the sizes as requested, without rounding or headers.
    EXPECT_EQ(pool::OutstandingBytes(), 136u);
    EXPECT_EQ(pool::OutstandingWithTag(kTagA), 2u);
    // The block from ExAllocatePool, which takes no tag, is counted under tag 0.
    EXPECT_EQ(pool::OutstandingWithTag(0), 1u);
    pool::Block block;
    // An address inside a block finds it too: offset 50 lies within the 100 bytes of a, and the
    // block's start is returned.
    ASSERT_TRUE(pool::Find(static_cast<char*>(a) + 50, &block));
    EXPECT_EQ(block.address, a);
    EXPECT_EQ(block.size, 100u);
    EXPECT_EQ(pool::TagText(block.tag), "TgA1");
    EXPECT_NE(block.site.find("pool_test.cpp:" + std::to_string(line)), std::string::npos) << block.site;
    ExFreePoolWithTag(a, kTagA);
    ExFreePoolWithTag(b, 0);  // tag 0 frees any tag
    ExFreePool(c);
    EXPECT_EQ(pool::OutstandingBlocks(), 0u);
    EXPECT_FALSE(pool::Find(a, nullptr));
}

TEST_F(PoolTest, Pool2ZeroesAndPoolContentsAreNeverZeroByLuck) {
    auto* zeroed = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTagA));
    auto* raw = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTagA));
    ASSERT_TRUE(zeroed && raw);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(zeroed[i], 0);
        // Every byte of plain pool memory must be nonzero, so code that forgets to initialize a
        // block cannot pass by reading zeros.
        EXPECT_NE(raw[i], 0);
    }
    ExFreePool(zeroed);
    ExFreePool(raw);
}

TEST_F(PoolTest, FailNthFailsExactlyThatAllocation) {
    // Counts from this call: the second allocation fails and the third succeeds again without the
    // fault being cleared.
    pool::FailNth(2);
    void* first = ExAllocatePool(NonPagedPoolNx, 8);
    void* second = ExAllocatePool(NonPagedPoolNx, 8);
    void* third = ExAllocatePool(NonPagedPoolNx, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(pool::FailedAllocations(), 1u);
    ExFreePool(first);
    ExFreePool(third);
}

// Which of 2,000 allocations fail at one in `oneIn` with `seed`.
std::vector<bool> RandomFailures(uint64_t oneIn, uint64_t seed) {
    // Starts the failure sequence from the seed, so calls with equal arguments give equal vectors.
    pool::FailRandomly(oneIn, seed);
    std::vector<bool> failed;
    for (int i = 0; i < 2000; ++i) {
        void* p = ExAllocatePool(NonPagedPoolNx, 8);
        failed.push_back(p == nullptr);
        if (p != nullptr) ExFreePool(p);
    }
    // Switches the fault off before returning, so allocations made later by the caller do not
    // fail.
    pool::ClearFaults();
    return failed;
}

TEST_F(PoolTest, FailRandomlyFailsAboutOneInNAndTheSeedDecidesWhich) {
    const std::vector<bool> a = RandomFailures(10, 7);
    const long count = std::count(a.begin(), a.end(), true);
    // One in 10 of 2000 gives about 200 failures. The limits leave 80 on either side, roughly six
    // standard deviations, so an even generator passes with nearly any seed.
    EXPECT_GT(count, 120);
    EXPECT_LT(count, 280);
    EXPECT_EQ(RandomFailures(10, 7), a) << "the same seed fails the same allocations";
    EXPECT_NE(RandomFailures(10, 8), a);
    void* p = ExAllocatePool(NonPagedPoolNx, 8);
    EXPECT_NE(p, nullptr) << "ClearFaults switches it off";
    ExFreePool(p);
}

// Counts constructor and destructor calls. The counters are static and outlive a test, so a test
// that checks them resets them first.
struct Counted {
    static inline int constructed = 0;
    static inline int destroyed = 0;
    int value = 7;
    Counted() { ++constructed; }
    ~Counted() { ++destroyed; }
};

TEST_F(PoolTest, FailTagFailsThatTagOnlyAndPoolNewSkipsTheConstructor) {
    Counted::constructed = Counted::destroyed = 0;
    pool::FailTag(kTagB);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB), nullptr);
    // The pool's operator new returns null here, and the new expression then yields null without
    // running the constructor, so constructed stays 0.
    Counted* failed = new (NonPagedPoolNx, kTagB) Counted;
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(Counted::constructed, 0);
    Counted* ok = new (NonPagedPoolNx, kTagA) Counted;
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->value, 7);
    EXPECT_EQ(pool::OutstandingWithTag(kTagA), 1u);
    delete ok;  // back to the pool through the global operator delete
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(pool::OutstandingBlocks(), 0u);
    // Passing false lifts the fault for this tag, and the allocation that failed at the start now
    // succeeds.
    pool::FailTag(kTagB, false);
    void* now = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB);
    EXPECT_NE(now, nullptr);
    ExFreePool(now);
}

// A start-up path with three allocation sites that unwinds on failure, like a driver's.
NTSTATUS StartUp(void** out) {
    // On success the caller owns this block through out and must free it; each failure path frees
    // it before returning.
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagA);
    if (a == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagB);
    if (b == nullptr) {
        ExFreePool(a);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Counted* c = new (NonPagedPoolNx, kTagA) Counted;
    // b is released before c is checked, since neither outcome needs it any longer. The failure
    // path below then has only a left to free.
    ExFreePool(b);
    if (c == nullptr) {
        ExFreePool(a);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    delete c;
    *out = a;
    return STATUS_SUCCESS;
}

TEST_F(PoolTest, SweepFailsEachDistinctSiteOnceThenRunsClean) {
    pool::FaultSweep sweep;
    std::vector<NTSTATUS> results;
    std::vector<std::string> failed;
    // Each pass makes one site fail that has not failed before. After the three sites in StartUp
    // comes a pass with no failure, so the loop runs four times.
    while (sweep.Next()) {
        Machine::Boot();
        void* out = nullptr;
        NTSTATUS status = StartUp(&out);
        // Set only by the pass that succeeds; the failing passes have to unwind by themselves,
        // which the check for zero outstanding blocks proves.
        if (out != nullptr) ExFreePool(out);
        EXPECT_EQ(pool::OutstandingBlocks(), 0u) << "run " << sweep.Runs();
        results.push_back(status);
        failed.push_back(sweep.FailedSite());
    }
    EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES,
                                              STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS}));
    // Stops the test on a wrong count, as the loop below indexes the first three sites.
    ASSERT_EQ(sweep.Sites().size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(failed[i], sweep.Sites()[i]);
    EXPECT_EQ(failed[3], "");
    // The third site is the new expression, so this shows that its failure is attributed to the
    // file using it.
    EXPECT_NE(failed[2].find("pool_test.cpp"), std::string::npos) << failed[2];
}

TEST_F(PoolTest, LeakCheckNamesTheBlockTagAndSite) {
    // The line number is taken on the very next line as __LINE__ - 1, so nothing may come between
    // the two.
    void* leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 24, pool::Tag("Leak"));
    int line = __LINE__ - 1;
    auto leaks = Machine::CheckLeaks(false);
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_NE(leaks[0].find("24 bytes, tag 'Leak'"), std::string::npos) << leaks[0];
    EXPECT_NE(leaks[0].find("pool_test.cpp:" + std::to_string(line)), std::string::npos) << leaks[0];
    // Announces the finding before CheckLeaks(true) reports it. The count of 1 afterwards shows
    // that the earlier call with false returned its lines without reporting.
    Verifier::Get().Expect("LEAK");
    Machine::CheckLeaks(true);
    EXPECT_EQ(Verifier::Get().Count("LEAK"), 1);
    ExFreePool(leaked);
}

}  // namespace
}  // namespace kvsim::test
