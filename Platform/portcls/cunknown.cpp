// CUnknown, the reference-counting base of kernel components (host build).
#include "stdunk.h"

// Counts references from zero and deletes the object when the count returns there; without an
// outer unknown the object's own non-delegating interface stands in, so delegated calls come back
// here.
CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0) {
    m_pUnknownOuter = pUnknownOuter != nullptr
                          ? pUnknownOuter
                          : reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(this));
}

CUnknown::~CUnknown() = default;

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    const LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        // Raised to 1 so that an AddRef and Release pair made while the destructor runs does not
        // reach zero and delete the object again.
        m_lRefCount = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid) {
    if (ppVoid == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(rIID, IID_IUnknown)) {
        *ppVoid = static_cast<PVOID>(static_cast<PNONDELEGATINGUNKNOWN>(this));
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *ppVoid = nullptr;
    return STATUS_INVALID_PARAMETER;
}
