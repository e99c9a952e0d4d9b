// Pool tracking queries and fault injection for tests.
//
// Freed blocks are poisoned and held in a quarantine before the host gets them back (see
// Platform/kernel/pool.cpp); CheckQuarantine checks and empties it.
//
// Every block from ExAllocatePool*, ExAllocatePool2 and the pool-aware operator new is tracked
// with its tag, size, pool type and call site until it is freed. Faults make an allocation
// return NULL: the Nth allocation from now, every allocation with a tag, one in N at random,
// or (FaultSweep) each distinct call site once in turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nt/ex.h>
#include <nt/ps.h>

namespace kvsim::pool {

// The tag whose bytes in memory read as `s` (how pool tags are displayed): Tag("PcCr").
constexpr ULONG Tag(const char (&s)[5]) {
    return ULONG(UCHAR(s[0])) | ULONG(UCHAR(s[1])) << 8 | ULONG(UCHAR(s[2])) << 16 |
           ULONG(UCHAR(s[3])) << 24;
}
// Tag used for fault injection of PsCreateSystemThread.
inline constexpr ULONG kThreadTag = Tag("Thrd");
std::string TagText(ULONG tag);

struct Block {
    const void* address;
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    std::string site;  // "file:line (function)"
    const void* driver = nullptr;  // the DRIVER_OBJECT it was allocated for (NULL: none)
};

std::vector<Block> Outstanding();
size_t OutstandingBlocks();
size_t OutstandingBytes();
size_t OutstandingWithTag(ULONG tag);
// The block holding `address` (NULL when none).
bool Find(const void* address, Block* block);

// Releases every freed block held in the quarantine now, checking each for writes after its
// free ("POOL_USE_AFTER_FREE"). Shutdown does it too; a test that plants such a write calls it
// to see the report while the test runs.
void CheckQuarantine();
// True in an AddressSanitizer build: ASan then reports any access to a quarantined block at once.
bool AsanWatchesQuarantine();

// Allocation counter: AllocationsSince(Mark()) counts the allocations (successful or failed)
// made after the mark.
uint64_t Mark();
uint64_t AllocationsSince(uint64_t mark);
uint64_t FailedAllocations();

// The nth allocation from now fails (1: the next one). 0 switches it off.
void FailNth(uint64_t n);
// Every allocation with `tag` fails while set.
void FailTag(ULONG tag, bool fail = true);
// Each allocation from now fails with probability 1 in `oneIn`, drawn from a generator seeded
// with `seed` (the same allocations in the same order fail the same way). 0 switches it off.
void FailRandomly(uint64_t oneIn, uint64_t seed = 1);
// Switches off FailNth, FailTag and FailRandomly.
void ClearFaults();

// Fails each distinct allocation site once in turn. The test runs its scenario once per
// Next() that returns true; in run k the first allocation from the k-th distinct site (sites
// numbered in the order they are first reached, across runs) fails. Next() returns false after
// a run in which no allocation was failed, i.e. the scenario reached no site beyond those
// already failed; that last run is a clean one. Survives Machine::Boot, so each run may boot.
//
//   kvsim::pool::FaultSweep sweep;
//   while (sweep.Next()) { Machine::Boot(); RunScenario(); Machine::Shutdown(); }
class FaultSweep {
public:
    FaultSweep();
    ~FaultSweep();
    FaultSweep(const FaultSweep&) = delete;
    FaultSweep& operator=(const FaultSweep&) = delete;

    bool Next();
    // Site failed in the last run ("" when it was not reached), and every site seen so far.
    std::string FailedSite() const;
    std::vector<std::string> Sites() const;
    int Runs() const;
};

}  // namespace kvsim::pool
