// The resource list the framework hands to an adapter's StartDevice. USB audio adapters get no
// hardware resources, so the list is always empty.
#include "pc_internal.h"

namespace kvsim::portcls_detail {
namespace {

// A stateless object whose answers agree with each other: both counts are 0, lookups and list
// getters return null, and additions are refused. Reference counting comes from CUnknown, and
// NewEmptyResourceList creates each instance without an outer unknown.
class CResourceList : public IResourceList, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CResourceList);

    STDMETHODIMP_(ULONG) NumberOfEntries() { return 0; }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE) { return 0; }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) {
        return nullptr;
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) {
        return nullptr;
    }
    // Failing here keeps NumberOfEntries truthful: a caller that tries to add a descriptor sees an
    // error instead of losing the entry silently.
    STDMETHODIMP_(NTSTATUS) AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() { return nullptr; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() { return nullptr; }
};

STDMETHODIMP_(NTSTATUS) CResourceList::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // IUnknown and IResourceList get the same pointer, cast to the interface base before PVOID
    // drops its type. Any other IID sets the output to null.
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IResourceList)) {
        *object = PVOID(static_cast<IResourceList*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS NewEmptyResourceList(PRESOURCELIST* list) {
    *list = nullptr;
    auto* object = new (NonPagedPoolNx, kTagResourceList) CResourceList(nullptr);
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *list = object;
    // This reference belongs to the caller, who must release it.
    object->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace kvsim::portcls_detail
