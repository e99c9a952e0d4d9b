// The kernel's component model: interfaces as tables of operations with QueryInterface,
// AddRef and Release. Kernel components return NTSTATUS rather than HRESULT.
#pragma once

#include "wdm.h"
#include "guiddef.h"

#ifndef PURE
#define PURE = 0
#endif
#define THIS_
#define THIS void
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define DECLARE_INTERFACE(iface) struct DECLSPEC_NOVTABLE iface
#define DECLARE_INTERFACE_(iface, baseiface) struct DECLSPEC_NOVTABLE iface : public baseiface

// The three slots every interface starts with, for interfaces that restate them.
#define DEFINE_ABSTRACT_UNKNOWN()                                              \
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE; \
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;                                      \
    STDMETHOD_(ULONG, Release)(THIS) PURE;

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

// QueryInterface adds a reference to what it returns; STATUS_INVALID_PARAMETER and a null
// result for an interface the object does not have. Release frees the object with its last
// reference.
DECLARE_INTERFACE(IUnknown) {
    DEFINE_ABSTRACT_UNKNOWN()
};
typedef IUnknown* PUNKNOWN;

// Creation routine of a class, as the port-class framework's class tables hold them.
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);
