// Executive support: pool memory, the pool-aware C++ allocation forms, fast mutexes and the
// system timer resolution (host build of the simulated kernel).
#pragma once

#include "ke.h"

// ---- Pool ------------------------------------------------------------------------------------

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolBase = 0,
    NonPagedPoolSession = 32,
    PagedPoolSession = 33,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
    NonPagedPoolSessionNx = 544,
} POOL_TYPE;

typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// Every block is tracked with its pool type, tag, size and call site (see kvsim/pool.h for the
// queries and fault injection). Allocation fails with NULL; paged pool above APC_LEVEL and
// non-paged pool above DISPATCH_LEVEL are reported.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                              KV_SITE_ARG);
// Untagged allocation (the tag recorded is 0).
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, KV_SITE_ARG);
// Zero-filled unless POOL_FLAG_UNINITIALIZED.
NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag, KV_SITE_ARG);
// Tag 0 frees a block of any tag; a different nonzero tag is reported ("POOL_TAG_MISMATCH").
// A block freed twice or never allocated is reported and not touched.
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag, KV_SITE_ARG);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P, KV_SITE_ARG);

// Kernel C++: `new (NonPagedPoolNx, 'gaT1') T(...)` allocates from the pool (NULL on failure,
// no constructor then); `delete p` returns the block to the pool (the host's global operator
// delete recognises pool blocks).
void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag, KV_SITE_ARG) noexcept;
void* operator new(size_t Size, POOL_TYPE PoolType, KV_SITE_ARG) noexcept;
void* operator new[](size_t Size, POOL_TYPE PoolType, ULONG Tag, KV_SITE_ARG) noexcept;
void* operator new[](size_t Size, POOL_TYPE PoolType, KV_SITE_ARG) noexcept;
void operator delete(void* P, POOL_TYPE PoolType, ULONG Tag, kvsim::Site kvSite) noexcept;
void operator delete(void* P, POOL_TYPE PoolType, kvsim::Site kvSite) noexcept;
void operator delete[](void* P, POOL_TYPE PoolType, ULONG Tag, kvsim::Site kvSite) noexcept;
void operator delete[](void* P, POOL_TYPE PoolType, kvsim::Site kvSite) noexcept;

// ---- Fast mutexes (APC_LEVEL while held) ------------------------------------------------------

typedef struct _FAST_MUTEX {
    volatile LONG Count;
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex, KV_SITE_ARG);
NTKERNELAPI VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex, KV_SITE_ARG);
NTKERNELAPI VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex, KV_SITE_ARG);
NTKERNELAPI BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex, KV_SITE_ARG);

// ---- System timer resolution ------------------------------------------------------------------

// SetResolution TRUE adds a request (DesiredTime in 100-ns units); FALSE withdraws one earlier
// request (DesiredTime ignored). The clock interval is 1 ms (10000) while at least one request
// asks for 1 ms or less, otherwise 15.625 ms (156250). Returns the interval now in force.
NTKERNELAPI ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution, KV_SITE_ARG);

static_assert(sizeof(FAST_MUTEX) == 56, "x64 FAST_MUTEX");
