// Windows build only: the C++ runtime a kernel driver needs, since it links no C++ library.
//  - the pool-aware allocation forms declared by wincross_compat.h, and every form of operator
//    delete the compiler may call for `delete p` (plain, sized, array, aligned, nothrow, and the
//    placement forms matching the pool-aware new);
//  - __cxa_pure_virtual, which ends in a bug check: a pure virtual call is a broken object.
// The driver has no objects with static constructors: windows/CMakeLists.txt fails the build
// when one appears, so nothing has to run them at DriverEntry.
#include <wdm.h>

namespace std {
// The compiler's tag type for over-aligned allocation; the driver has no <new> to take it from.
enum class align_val_t : size_t {};
struct nothrow_t;
}  // namespace std

namespace {

// Out of line and in its own translation unit: no caller sees a body that could let the
// compiler drop the null test that a noexcept allocation form obliges it to make. Tag 0 asks
// for an untagged block (the driver's own records). Blocks come zeroed, as from the
// framework's own allocation forms.
__attribute__((noinline)) PVOID PoolNew(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    if (Size == 0) {
        Size = 1;
    }
    PVOID block = Tag != 0 ? ExAllocatePoolWithTag(PoolType, Size, Tag) : ExAllocatePool(PoolType, Size);
    if (block != nullptr) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

VOID PoolDelete(PVOID P) noexcept {
    if (P != nullptr) {
        ExFreePoolWithTag(P, 0);
    }
}

}  // namespace

void* __cdecl operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    return PoolNew(Size, PoolType, Tag);
}
void* __cdecl operator new(size_t Size, POOL_TYPE PoolType) noexcept {
    return PoolNew(Size, PoolType, 0);
}
void* __cdecl operator new[](size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    return PoolNew(Size, PoolType, Tag);
}
void* __cdecl operator new[](size_t Size, POOL_TYPE PoolType) noexcept {
    return PoolNew(Size, PoolType, 0);
}

void __cdecl operator delete(void* P, POOL_TYPE, ULONG) noexcept { PoolDelete(P); }
void __cdecl operator delete(void* P, POOL_TYPE) noexcept { PoolDelete(P); }
void __cdecl operator delete[](void* P, POOL_TYPE, ULONG) noexcept { PoolDelete(P); }
void __cdecl operator delete[](void* P, POOL_TYPE) noexcept { PoolDelete(P); }

void __cdecl operator delete(void* P) noexcept { PoolDelete(P); }
void __cdecl operator delete[](void* P) noexcept { PoolDelete(P); }
void __cdecl operator delete(void* P, size_t) noexcept { PoolDelete(P); }
void __cdecl operator delete[](void* P, size_t) noexcept { PoolDelete(P); }
void __cdecl operator delete(void* P, std::align_val_t) noexcept { PoolDelete(P); }
void __cdecl operator delete[](void* P, std::align_val_t) noexcept { PoolDelete(P); }
void __cdecl operator delete(void* P, size_t, std::align_val_t) noexcept { PoolDelete(P); }
void __cdecl operator delete[](void* P, size_t, std::align_val_t) noexcept { PoolDelete(P); }
void __cdecl operator delete(void* P, const std::nothrow_t&) noexcept { PoolDelete(P); }
void __cdecl operator delete[](void* P, const std::nothrow_t&) noexcept { PoolDelete(P); }
void __cdecl operator delete(void* P, std::align_val_t, const std::nothrow_t&) noexcept { PoolDelete(P); }
void __cdecl operator delete[](void* P, std::align_val_t, const std::nothrow_t&) noexcept { PoolDelete(P); }

// Bug check code for a call through a pure virtual slot: the object was used during its own
// construction or destruction, or after it was freed. Parameter 1 is the caller's address.
constexpr ULONG kBugCheckPureVirtualCall = 0x4B565056;  // 'KVPV'

extern "C" void __cxa_pure_virtual() {
    KeBugCheckEx(kBugCheckPureVirtualCall, reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), 0,
                 0, 0);
}
