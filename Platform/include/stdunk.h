// The standard base of kernel components: CUnknown holds the reference count and the outer
// unknown, and implements the non-delegating unknown; an object's public interfaces forward
// QueryInterface, AddRef and Release to the outer unknown (DECLARE_STD_UNKNOWN). An object
// created without an outer unknown is its own outer unknown: its non-delegating unknown,
// whose three slots match IUnknown's, stands in for it.
#pragma once

#include "punknown.h"

DECLARE_INTERFACE(INonDelegatingUnknown) {
    STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

// Calls through the outer unknown may reach a non-delegating unknown standing in for IUnknown
// (see above); the host's dynamic-type check must not see that as a wrong object type.
#if defined(__clang__) || defined(__GNUC__)
#define KV_OUTER_UNKNOWN_CALL __attribute__((no_sanitize("vptr")))
#else
#define KV_OUTER_UNKNOWN_CALL
#endif

class CUnknown : public INonDelegatingUnknown {
private:
    LONG volatile m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

public:
    // The count starts at 0; the creator takes the first reference.
    CUnknown(PUNKNOWN pUnknownOuter);
    // Slot after the three non-delegating ones.
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    // Interlocked; return the new count.
    STDMETHODIMP_(ULONG) NonDelegatingAddRef();
    // At 0 the count is set to 1 (so a reference taken and dropped by the destructor cannot
    // free twice), the object is deleted and 0 is returned.
    STDMETHODIMP_(ULONG) NonDelegatingRelease();
    // Answers IID_IUnknown with the non-delegating unknown; anything else: null and
    // STATUS_INVALID_PARAMETER.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid);
};
typedef CUnknown* PCUNKNOWN;

// In the class body of an object derived from an interface and CUnknown.
#define DECLARE_STD_UNKNOWN()                                                            \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject);   \
    KV_OUTER_UNKNOWN_CALL STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID riid, PVOID* ppv) { \
        return GetOuterUnknown()->QueryInterface(riid, ppv);                             \
    }                                                                                    \
    KV_OUTER_UNKNOWN_CALL STDMETHODIMP_(ULONG) AddRef() {                                \
        return GetOuterUnknown()->AddRef();                                              \
    }                                                                                    \
    KV_OUTER_UNKNOWN_CALL STDMETHODIMP_(ULONG) Release() {                               \
        return GetOuterUnknown()->Release();                                             \
    }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    Class(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

#define QICAST(Type) PVOID((Type)(this))
#define QICASTUNKNOWN(Type) PVOID(PUNKNOWN((Type)(this)))

// The default class creation routine body: allocate from the pool with the tag, construct
// with the outer unknown, take a reference for the caller.
#define STD_CREATE_BODY_(Class, ppUnknown, pUnknownOuter, poolType, tag, base)          \
    NTSTATUS ntStatus;                                                                   \
    Class* p = new (poolType, tag) Class(pUnknownOuter);                                 \
    if (p) {                                                                             \
        *ppUnknown = PUNKNOWN((base)(p));                                                \
        (*ppUnknown)->AddRef();                                                          \
        ntStatus = STATUS_SUCCESS;                                                       \
    } else {                                                                             \
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;                                        \
    }                                                                                    \
    return ntStatus
