// Interface and class identifiers. A GUID defined with DEFINE_GUID is a constant with one
// definition program-wide (no INITGUID step is needed in the host build). Kernel-streaming
// headers also publish the value as a comma list STATIC_<name>, which STATICGUIDOF uses to
// fill a GUID member of constant data.
#pragma once

#include "ntdef.h"

typedef GUID IID;
typedef GUID CLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

constexpr GUID KvMakeGuid(ULONG l, USHORT w1, USHORT w2, UCHAR b1, UCHAR b2, UCHAR b3, UCHAR b4,
                          UCHAR b5, UCHAR b6, UCHAR b7, UCHAR b8) {
    return GUID{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};
}

#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = KvMakeGuid(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

// For a name whose STATIC_<name> list is already defined.
#define DEFINE_GUIDSTRUCT_STATIC(name) inline constexpr GUID name = KvMakeGuid(STATIC_##name)
#define STATICGUIDOF(guid) STATIC_##guid

// Nonzero when the identifiers are equal (an int, as Windows declares it).
constexpr int IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return 0;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return 0;
    }
    return 1;
}
#define IsEqualIID(a, b) IsEqualGUID((a), (b))
#define IsEqualCLSID(a, b) IsEqualGUID((a), (b))

constexpr bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b) != 0; }

#define STATIC_GUID_NULL 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
DEFINE_GUIDSTRUCT_STATIC(GUID_NULL);

// Kernel code compares identifiers that are known to be aligned with this form.
constexpr int IsEqualGUIDAligned(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
