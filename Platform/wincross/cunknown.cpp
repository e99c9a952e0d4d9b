// Windows build only: the bodies of CUnknown, the reference-counting base of the driver's
// port-class objects, which the framework's static library supplies to a kit build. Same
// behaviour as the host build's platform: the count starts at 0 and the creator takes the
// first reference; an object without an outer unknown is its own, through its non-delegating
// unknown; the last release deletes the object.
#include <stdunk.h>

CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_ref_count(0) {
    m_outer_unknown = pUnknownOuter != nullptr
                          ? pUnknownOuter
                          : reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(this));
}

CUnknown::~CUnknown() {}

// Any IRQL.
STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_ref_count));
}

// Any IRQL at which the object's destructor may run. At 0 the count is set to 1 first, so a
// reference taken and dropped by the destructor cannot free the object a second time.
STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    const LONG count = InterlockedDecrement(&m_ref_count);
    if (count == 0) {
        m_ref_count = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

// Answers IID_IUnknown with the non-delegating unknown, adding a reference; anything else gets
// null and STATUS_INVALID_PARAMETER (derived classes answer their own interfaces first).
STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid) {
    if (ppVoid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(rIID, IID_IUnknown)) {
        *ppVoid = static_cast<PVOID>(static_cast<PNONDELEGATINGUNKNOWN>(this));
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *ppVoid = nullptr;
    return STATUS_INVALID_PARAMETER;
}
