// Windows build only: forced in front of every driver source (-include) so that the product's
// own #include <wdm.h>, <portcls.h>, <usbdlib.h> ... resolve to mingw-w64's DDK headers in C++.
// It fills the gaps those headers have when used from C++ and declares the pool-aware C++
// allocation forms that Platform/wincross/kernel_runtime.cpp defines. Nothing here is needed by
// the host build, whose Platform/include headers provide all of this themselves.
#pragma once

#ifndef __cplusplus
#error "the Windows build's compat header is for the driver's C++ sources"
#endif

// mingw-w64's <intrin.h> and its <wdm.h> both define InterlockedBitTestAndSet/Reset, with
// different types, and C++ rejects the second definition. Take the intrinsics first and let
// wdm.h's copies land under other names, so every caller gets the intrinsic.
#include <intrin.h>
#define InterlockedBitTestAndSet KvWdmInterlockedBitTestAndSet
#define InterlockedBitTestAndReset KvWdmInterlockedBitTestAndReset
#include <wdm.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset

// Declaration attributes of the framework's interface headers that the kernel headers lack.
// GCC has no "no vtable" layout hint; the attribute only saves a vtable store, so it is empty.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW __attribute__((nothrow))
#endif

// Plain loads and stores of shared variables with the stated ordering (documented in wdm.h of
// current kits, missing from mingw-w64's).
#ifndef ReadNoFence
#define ReadNoFence(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#define WriteNoFence(p, v) __atomic_store_n((p), (v), __ATOMIC_RELAXED)
#define ReadAcquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define WriteRelease(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#endif

// Two kernel-streaming types that portcls.h's real-time audio interfaces name but mingw-w64's
// ksmedia.h does not define (x64 layouts as documented). ksmedia.h itself also uses TCHAR,
// which kernel headers never define; the driver does not use that structure.
typedef struct {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;

typedef struct {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;

#ifndef _TCHAR_DEFINED
#define _TCHAR_DEFINED
typedef WCHAR TCHAR, *PTCHAR;
#endif

// stdunk.h would define its own inline allocation forms, without noexcept (so a compiler may
// construct into a null result) and an inline global operator delete; this build supplies them
// out of line instead (Platform/wincross/kernel_runtime.cpp).
#define _NEW_DELETE_OPERATORS_

// Kernel C++: `new (NonPagedPoolNx, 'gaT1') T(...)` allocates from the pool and yields null on
// failure, with no constructor run then (noexcept makes the compiler test the result).
// `delete p` returns the block to the pool.
void* __cdecl operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
void* __cdecl operator new(size_t Size, POOL_TYPE PoolType) noexcept;
void* __cdecl operator new[](size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
void* __cdecl operator new[](size_t Size, POOL_TYPE PoolType) noexcept;
void __cdecl operator delete(void* P, POOL_TYPE PoolType, ULONG Tag) noexcept;
void __cdecl operator delete(void* P, POOL_TYPE PoolType) noexcept;
void __cdecl operator delete[](void* P, POOL_TYPE PoolType, ULONG Tag) noexcept;
void __cdecl operator delete[](void* P, POOL_TYPE PoolType) noexcept;

// The USB client headers have no extern "C" of their own: take them here, inside one, so the
// USBD_ and USBD.SYS routines they declare keep their C names when the product includes them.
extern "C" {
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>
}

// The kernel's own wide formatter (ntoskrnl exports it); the DDK headers leave its declaration
// to the C library's, which kernel code does not include.
extern "C" int __cdecl _snwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, ...);
