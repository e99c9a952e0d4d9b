// Pool memory. Blocks come from the host allocator, so the sanitizers see overruns, and every
// block is tracked with its type, tag, size, call site and the driver it was allocated for.
// Freed ranges are remembered (until reused) so a second free, or a kernel routine called on an
// object in freed pool, is reported before anything touches the memory. Freeing also checks the
// range against queued DPCs, set timers and waited objects.
//
// Use after free without a sanitizer: a freed block is not returned to the host at once. It is
// filled with a poison byte and held in a quarantine (as special pool holds freed pages); when
// it leaves the quarantine (the oldest leave first once it holds too much, and all leave at
// shutdown or CheckQuarantine) every byte must still be poison, otherwise the rule
// "POOL_USE_AFTER_FREE" names the block, its allocation and free sites and the first byte
// written. This catches writes into freed pool, e.g. a driver that sets an IRP's status after
// IoCompleteRequest freed it. Reads cannot be caught this way: a read of freed pool sees the
// poison pattern (never the old contents), so a stale pointer read from it is a wild one and a
// stale count is absurd, but nothing is reported at the read itself; kernel routines given an
// object in freed pool report "BAD_OBJECT" before touching it. Under AddressSanitizer the
// quarantined block is also poisoned for ASan, so any read or write of it is reported there at
// once, with both stacks.
//
// Kernel C++ deletes pool objects with a plain `delete`, so the host's global operator delete is
// replaced here: it returns pool blocks to the pool and everything else to the host allocator
// (operator new is replaced too, so both sides use malloc and free).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KV_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_POOL_ASAN 1
#endif
#endif
#ifdef KV_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "kernel_internal.h"
#include "kvsim/pool.h"

namespace kvsim::internal {

namespace {

constexpr size_t kFreedRangesKept = 8192;
// Freed blocks held back from reuse: the oldest leave once either limit is passed.
constexpr size_t kQuarantineBlocks = 2048;
constexpr size_t kQuarantineBytes = size_t(4) << 20;
constexpr unsigned char kFreedPoison = 0xF5;

struct BlockRec {
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    Site site;
    const void* driver;  // the driver context of the allocation
};

struct QuarantinedBlock {
    uintptr_t address;
    BlockRec rec;
    Site freedAt;
};

struct SweepState {
    std::vector<std::string> sites;   // display form, in order first reached
    std::unordered_map<std::string, size_t> index;
    size_t target = 0;
    bool started = false;
    bool failedThisRun = false;
    std::string failedSite;
    int runs = 0;
};

// The pool as a machine part: a reset frees every block, the leak check lists the live ones.
struct Pool final : public SingletonPart<Pool, PartStage::Pool> {
    void Reset() override { PoolReset(); }
    void CheckLeaks(std::vector<std::string>& leaks) override { PoolLeaks(leaks); }

    std::mutex mutex;
    std::unordered_map<uintptr_t, BlockRec> live;
    std::atomic<size_t> liveCount{0};
    std::map<uintptr_t, size_t> freed;
    std::deque<uintptr_t> freedOrder;
    std::deque<QuarantinedBlock> quarantine;  // oldest first
    std::unordered_map<uintptr_t, size_t> quarantined;  // address -> size
    std::atomic<size_t> quarantinedCount{0};
    size_t quarantineBytes = 0;
    uint64_t allocations = 0;
    uint64_t failed = 0;
    uint64_t failAt = 0;
    std::set<ULONG> failTags;
    uint64_t failOneIn = 0;  // FailRandomly: 0 off
    uint64_t failRandom = 0;  // its generator's state
    SweepState* sweep = nullptr;
};

// Never destroyed: operator delete may run during static destruction. Set only once the pool is
// built and registered, so the frees made while registering it do not look for it.
std::atomic<Pool*> gPool{nullptr};
Pool& P() {
    static Pool* const pool = [] {
        Pool* built = &Pool::Get();
        gPool.store(built, std::memory_order_release);
        return built;
    }();
    return *pool;
}

// Set while the pool mutex is held, so frees from the pool's own containers go straight to the
// host allocator instead of back into the pool.
thread_local bool tInPool = false;

class PoolLock {
public:
    PoolLock() : guard_(P().mutex) { tInPool = true; }
    ~PoolLock() { tInPool = false; }

private:
    std::lock_guard<std::mutex> guard_;
};

std::string SiteKey(const Site& site) {
    return std::string(site.file_name()) + ":" + std::to_string(site.line()) + ":" +
           std::to_string(site.column());
}

bool IsPaged(POOL_TYPE type) { return type != NonPagedPoolNx && (int(type) & 1) != 0; }

void ForgetFreedLocked(Pool& pool, uintptr_t begin, uintptr_t end) {
    auto it = pool.freed.lower_bound(begin);
    if (it != pool.freed.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second > begin) it = prev;
    }
    while (it != pool.freed.end() && it->first < end) it = pool.freed.erase(it);
}

void RememberFreedLocked(Pool& pool, uintptr_t begin, size_t size) {
    pool.freed[begin] = size ? size : 1;
    pool.freedOrder.push_back(begin);
    while (pool.freedOrder.size() > kFreedRangesKept) {
        pool.freed.erase(pool.freedOrder.front());
        pool.freedOrder.pop_front();
    }
}

void* Allocate(POOL_TYPE type, size_t size, ULONG tag, bool zero, const char* routine, const Site& site) {
    IrqlAbove(IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL, routine, site);
    if (size == 0) ReportViolation(rule::kZeroAllocation, site, std::string(routine) + " of zero bytes");
    MaybeYield();
    if (PoolShouldFail(tag, site)) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) return nullptr;
    if (zero) {
        std::memset(p, 0, size);
    } else {
        std::memset(p, 0xCD, size);  // pool contents are undefined: never zero by luck
    }
    Pool& pool = P();
    PoolLock lock;
    auto a = reinterpret_cast<uintptr_t>(p);
    pool.live[a] = BlockRec{size, tag, type, site, DriverContext()};
    pool.liveCount = pool.live.size();
    ForgetFreedLocked(pool, a, a + (size ? size : 1));
    return p;
}

// Checks that a block leaving the quarantine is still all poison, then returns it to the host.
void Release(const QuarantinedBlock& q) {
    auto* bytes = reinterpret_cast<unsigned char*>(q.address);
#ifdef KV_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(bytes, q.rec.size);
#endif
    for (size_t i = 0; i < q.rec.size; ++i) {
        if (bytes[i] == kFreedPoison) continue;
        ReportViolation(rule::kUseAfterFree, q.freedAt,
                        "pool block of " + std::to_string(q.rec.size) + " bytes, tag '" +
                            kvsim::pool::TagText(q.rec.tag) + "', written at offset " + std::to_string(i) +
                            " after its free (allocated at " + Verifier::FormatSite(q.rec.site) + ", freed here)");
        break;
    }
    std::free(bytes);
}

// Poisons a freed block and holds it back; releases the oldest blocks beyond the limits.
void Quarantine(void* p, const BlockRec& rec, const Site& freedAt) {
    std::memset(p, kFreedPoison, rec.size);
#ifdef KV_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(p, rec.size);
#endif
    Pool& pool = P();
    std::vector<QuarantinedBlock> leaving;
    {
        PoolLock lock;
        auto a = reinterpret_cast<uintptr_t>(p);
        pool.quarantine.push_back(QuarantinedBlock{a, rec, freedAt});
        pool.quarantined[a] = rec.size;
        pool.quarantineBytes += rec.size;
        while (pool.quarantine.size() > kQuarantineBlocks || pool.quarantineBytes > kQuarantineBytes) {
            const QuarantinedBlock& oldest = pool.quarantine.front();
            pool.quarantined.erase(oldest.address);
            pool.quarantineBytes -= oldest.rec.size;
            leaving.push_back(oldest);
            pool.quarantine.pop_front();
        }
        pool.quarantinedCount = pool.quarantined.size();
    }
    for (const QuarantinedBlock& q : leaving) Release(q);
}

void Free(void* p, ULONG tag, const char* routine, const Site& site) {
    if (p == nullptr) {
        ReportViolation(rule::kBadFree, site, std::string(routine) + " of a NULL pointer");
        return;
    }
    Pool& pool = P();
    auto a = reinterpret_cast<uintptr_t>(p);
    BlockRec rec{};
    bool unknown = false, twice = false;
    {
        PoolLock lock;
        auto it = pool.live.find(a);
        if (it == pool.live.end()) {
            unknown = true;
            twice = pool.freed.count(a) != 0;
        } else {
            rec = it->second;
            pool.live.erase(it);
            pool.liveCount = pool.live.size();
            RememberFreedLocked(pool, a, rec.size);
        }
    }
    if (unknown) {
        if (twice) {
            ReportViolation(rule::kDoubleFree, site, std::string(routine) + ": the block was freed already");
        } else {
            ReportViolation(rule::kBadFree, site, std::string(routine) + " of memory the pool never allocated");
        }
        return;
    }
    IrqlAbove(IsPaged(rec.type) ? APC_LEVEL : DISPATCH_LEVEL, routine, site);
    if (tag != 0 && tag != rec.tag)
        ReportViolation(rule::kTagMismatch, site,
                        std::string(routine) + " with tag '" + kvsim::pool::TagText(tag) + "' of a block tagged '" +
                            kvsim::pool::TagText(rec.tag) + "' allocated at " + Verifier::FormatSite(rec.site));
    if (Checking()) {
        kvsim::CheckFreedRange(p, rec.size, true, site);
        ForgetLocksIn(p, rec.size);
    }
    Quarantine(p, rec, site);
}

enum class Owner { Host, Live, Quarantined };

// Whose memory a plain delete is given: the host's, a live pool block, or a freed pool block
// still held in the quarantine.
Owner OwnerOf(void* p) {
    Pool* built = gPool.load(std::memory_order_acquire);
    if (built == nullptr) return Owner::Host;  // no pool yet (or it is being registered)
    Pool& pool = *built;
    if (pool.liveCount.load(std::memory_order_relaxed) == 0 && pool.quarantinedCount.load(std::memory_order_relaxed) == 0)
        return Owner::Host;
    auto a = reinterpret_cast<uintptr_t>(p);
    PoolLock lock;
    if (pool.live.count(a)) return Owner::Live;
    return pool.quarantined.count(a) ? Owner::Quarantined : Owner::Host;
}

}  // namespace

namespace {
thread_local int tMustSucceed = 0;
}  // namespace

MustSucceedAllocations::MustSucceedAllocations() { ++tMustSucceed; }
MustSucceedAllocations::~MustSucceedAllocations() { --tMustSucceed; }

bool PoolShouldFail(ULONG tag, const Site& site) {
    Pool& pool = P();
    PoolLock lock;
    ++pool.allocations;
    if (tMustSucceed > 0) return false;
    bool fail = false;
    // At or after: the Nth may have been one that must succeed; the next one fails then.
    if (pool.failAt != 0 && pool.allocations >= pool.failAt) {
        pool.failAt = 0;
        fail = true;
    }
    if (pool.failTags.count(tag)) fail = true;
    if (pool.failOneIn != 0) {
        // The seed alone decides which allocations fail.
        if (SplitMix64(pool.failRandom += kSplitMixStep) % pool.failOneIn == 0) fail = true;
    }
    if (SweepState* s = pool.sweep) {
        std::string key = SiteKey(site);
        auto it = s->index.find(key);
        size_t index;
        if (it == s->index.end()) {
            index = s->sites.size();
            s->index.emplace(key, index);
            s->sites.push_back(Verifier::FormatSite(site));
        } else {
            index = it->second;
        }
        if (index == s->target && !s->failedThisRun) {
            s->failedThisRun = true;
            s->failedSite = s->sites[index];
            fail = true;
        }
    }
    if (fail) ++pool.failed;
    return fail;
}

bool InFreedBlock(const void* address) {
    Pool& pool = P();
    auto a = reinterpret_cast<uintptr_t>(address);
    PoolLock lock;
    auto it = pool.freed.upper_bound(a);
    if (it == pool.freed.begin()) return false;
    --it;
    return a < it->first + it->second;
}

void DrainQuarantine() {
    Pool& pool = P();
    std::deque<QuarantinedBlock> leaving;
    {
        PoolLock lock;
        leaving.swap(pool.quarantine);
        pool.quarantined.clear();
        pool.quarantinedCount = 0;
        pool.quarantineBytes = 0;
    }
    for (const QuarantinedBlock& q : leaving) Release(q);
}

void CollectPoolOf(const void* driver, Findings& found) {
    for (const kvsim::pool::Block& b : kvsim::pool::Outstanding()) {
        if (b.driver != driver) continue;
        char text[96];
        std::snprintf(text, sizeof text, "pool block of %zu bytes, tag '", b.size);
        found.emplace_back(rule::kPoolAtUnload, text + kvsim::pool::TagText(b.tag) + "', allocated at " + b.site +
                                                    ", still allocated");
    }
}

void PoolReset() {
    DrainQuarantine();
    Pool& pool = P();
    std::vector<void*> blocks;
    {
        PoolLock lock;
        for (auto& [a, rec] : pool.live) blocks.push_back(reinterpret_cast<void*>(a));
        pool.live.clear();
        pool.liveCount = 0;
        pool.freed.clear();
        pool.freedOrder.clear();
        pool.allocations = 0;
        pool.failed = 0;
        pool.failAt = 0;
        pool.failTags.clear();
    }
    for (void* b : blocks) std::free(b);
}

void PoolLeaks(std::vector<std::string>& leaks) {
    for (const kvsim::pool::Block& b : kvsim::pool::Outstanding()) {
        char text[96];
        std::snprintf(text, sizeof text, "pool block of %zu bytes, tag '", b.size);
        leaks.push_back(text + kvsim::pool::TagText(b.tag) + "', allocated at " + b.site);
    }
}

}  // namespace kvsim::internal

using namespace kvsim::internal;
using kvsim::ReportViolation;

// ---- Queries and fault injection -------------------------------------------------------------------

namespace kvsim::pool {

std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '.';
    }
    return s;
}

std::vector<Block> Outstanding() {
    std::vector<Block> blocks;
    Pool& pool = P();
    PoolLock lock;
    for (auto& [a, rec] : pool.live)
        blocks.push_back(Block{reinterpret_cast<const void*>(a), rec.size, rec.tag, rec.type,
                               Verifier::FormatSite(rec.site), rec.driver});
    std::sort(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) { return x.address < y.address; });
    return blocks;
}

size_t OutstandingBlocks() {
    PoolLock lock;
    return P().live.size();
}

size_t OutstandingBytes() {
    PoolLock lock;
    size_t n = 0;
    for (auto& [a, rec] : P().live) n += rec.size;
    return n;
}

size_t OutstandingWithTag(ULONG tag) {
    PoolLock lock;
    size_t n = 0;
    for (auto& [a, rec] : P().live) n += rec.tag == tag;
    return n;
}

bool Find(const void* address, Block* block) {
    auto x = reinterpret_cast<uintptr_t>(address);
    PoolLock lock;
    for (auto& [a, rec] : P().live) {
        if (x >= a && x < a + (rec.size ? rec.size : 1)) {
            if (block != nullptr)
                *block = Block{reinterpret_cast<const void*>(a), rec.size, rec.tag, rec.type,
                               Verifier::FormatSite(rec.site), rec.driver};
            return true;
        }
    }
    return false;
}

void CheckQuarantine() { DrainQuarantine(); }

bool AsanWatchesQuarantine() {
#ifdef KV_POOL_ASAN
    return true;
#else
    return false;
#endif
}

uint64_t Mark() {
    PoolLock lock;
    return P().allocations;
}

uint64_t AllocationsSince(uint64_t mark) {
    PoolLock lock;
    return P().allocations - mark;
}

uint64_t FailedAllocations() {
    PoolLock lock;
    return P().failed;
}

void FailNth(uint64_t n) {
    PoolLock lock;
    P().failAt = n == 0 ? 0 : P().allocations + n;
}

void FailTag(ULONG tag, bool fail) {
    PoolLock lock;
    if (fail) {
        P().failTags.insert(tag);
    } else {
        P().failTags.erase(tag);
    }
}

void FailRandomly(uint64_t oneIn, uint64_t seed) {
    PoolLock lock;
    P().failOneIn = oneIn;
    P().failRandom = seed;
}

void ClearFaults() {
    PoolLock lock;
    P().failAt = 0;
    P().failTags.clear();
    P().failOneIn = 0;
}

FaultSweep::FaultSweep() {
    PoolLock lock;
    P().sweep = new SweepState;
}

FaultSweep::~FaultSweep() {
    SweepState* s;
    {
        PoolLock lock;
        s = P().sweep;
        P().sweep = nullptr;
    }
    delete s;
}

bool FaultSweep::Next() {
    PoolLock lock;
    SweepState* s = P().sweep;
    // A run that reached no site to fail ran clean: every site seen has had its failure.
    if (s->started && !s->failedThisRun) return false;
    if (s->started) ++s->target;
    s->started = true;
    s->failedThisRun = false;
    s->failedSite.clear();
    ++s->runs;
    return true;
}

std::string FaultSweep::FailedSite() const {
    PoolLock lock;
    return P().sweep->failedSite;
}

std::vector<std::string> FaultSweep::Sites() const {
    PoolLock lock;
    return P().sweep->sites;
}

int FaultSweep::Runs() const {
    PoolLock lock;
    return P().sweep->runs;
}

}  // namespace kvsim::pool

// ---- Ex routines ---------------------------------------------------------------------------------------

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, kvsim::Site site) {
    return Allocate(PoolType, NumberOfBytes, Tag, false, "ExAllocatePoolWithTag", site);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, kvsim::Site site) {
    return Allocate(PoolType, NumberOfBytes, 0, false, "ExAllocatePool", site);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag, kvsim::Site site) {
    POOL_TYPE type = (Flags & POOL_FLAG_PAGED) ? PagedPool : NonPagedPoolNx;
    return Allocate(type, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0, "ExAllocatePool2", site);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag, kvsim::Site site) { Free(P, Tag, "ExFreePoolWithTag", site); }

VOID ExFreePool(PVOID P, kvsim::Site site) { Free(P, 0, "ExFreePool", site); }

// ---- C++ allocation ----------------------------------------------------------------------------------

void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag, kvsim::Site site) noexcept {
    return Allocate(PoolType, Size, Tag, false, "operator new", site);
}
void* operator new(size_t Size, POOL_TYPE PoolType, kvsim::Site site) noexcept {
    return Allocate(PoolType, Size, 0, false, "operator new", site);
}
void* operator new[](size_t Size, POOL_TYPE PoolType, ULONG Tag, kvsim::Site site) noexcept {
    return Allocate(PoolType, Size, Tag, false, "operator new[]", site);
}
void* operator new[](size_t Size, POOL_TYPE PoolType, kvsim::Site site) noexcept {
    return Allocate(PoolType, Size, 0, false, "operator new[]", site);
}
void operator delete(void* P, POOL_TYPE, ULONG, kvsim::Site site) noexcept { Free(P, 0, "operator delete", site); }
void operator delete(void* P, POOL_TYPE, kvsim::Site site) noexcept { Free(P, 0, "operator delete", site); }
void operator delete[](void* P, POOL_TYPE, ULONG, kvsim::Site site) noexcept { Free(P, 0, "operator delete[]", site); }
void operator delete[](void* P, POOL_TYPE, kvsim::Site site) noexcept { Free(P, 0, "operator delete[]", site); }

namespace {
void* HostNew(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    // The host allocator may hand out memory a freed pool block had: it is no longer freed
    // pool (a kernel object built there, a thread say, is not "in freed pool").
    using namespace kvsim::internal;
    Pool* built = tInPool ? nullptr : gPool.load(std::memory_order_acquire);
    if (built != nullptr) {
        PoolLock lock;
        const auto a = reinterpret_cast<uintptr_t>(p);
        ForgetFreedLocked(*built, a, a + (size ? size : 1));
    }
    return p;
}
void HostDelete(void* p) {
    if (p == nullptr) return;
    if (!tInPool) {
        switch (OwnerOf(p)) {
        case Owner::Live:
            Free(p, 0, "operator delete", kvsim::Site::current());
            return;
        case Owner::Quarantined:
            ReportViolation(kvsim::rule::kDoubleFree, kvsim::Site::current(),
                            "operator delete of a pool block freed already");
            return;
        case Owner::Host:
            break;
        }
    }
    std::free(p);
}
}  // namespace

void* operator new(size_t size) { return HostNew(size); }
void* operator new[](size_t size) { return HostNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p) noexcept { HostDelete(p); }
void operator delete[](void* p) noexcept { HostDelete(p); }
void operator delete(void* p, size_t) noexcept { HostDelete(p); }
void operator delete[](void* p, size_t) noexcept { HostDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { HostDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { HostDelete(p); }
