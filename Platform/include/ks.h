// Kernel streaming: identifiers, data formats and ranges, pin descriptions and stream states,
// with the Windows names and x64 layouts.
#pragma once

#include "ntdef.h"
#include "guiddef.h"

// ---- Identifiers (property, method and event sets; pin interfaces and mediums) ---------------
typedef struct {
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        // Carries no data of its own; it gives the union 8-byte alignment. The size stays 16 + 4 +
        // 4 = 24.
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;

// One layout serves properties, methods and events: Set picks the group, Id the item within it,
// and Flags the operation asked for.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;

typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

// Values for KSPROPERTY.Flags. They are separate bits, so a request can combine them.
#define KSPROPERTY_TYPE_GET            0x00000001
#define KSPROPERTY_TYPE_SET            0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT     0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT   0x00000200
#define KSPROPERTY_TYPE_RELATIONS      0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET   0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZESIZE  0x00004000
#define KSPROPERTY_TYPE_DEFAULTVALUES  0x00010000
// Combined with an operation bit when the request is aimed at a node, in which case it is sent as
// a KSP_NODE.
#define KSPROPERTY_TYPE_TOPOLOGY       0x10000000

typedef struct {
    // Must stay first, so that a pointer to the whole request can also be read as a plain
    // KSPROPERTY.
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;

#define KSINTERFACE_STANDARD_STREAMING        0
#define KSINTERFACE_STANDARD_LOOPED_STREAMING 1
#define KSINTERFACE_STANDARD_CONTROL          2

#define KSMEDIUM_TYPE_ANYINSTANCE 0
#define KSMEDIUM_STANDARD_DEVIO   KSMEDIUM_TYPE_ANYINSTANCE

#define STATIC_KSINTERFACESETID_Standard \
    0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
// The macro pastes STATIC_ onto the name, so the comma list has to be defined before this line.
DEFINE_GUIDSTRUCT_STATIC(KSINTERFACESETID_Standard);

#define STATIC_KSMEDIUMSETID_Standard \
    0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT_STATIC(KSMEDIUMSETID_Standard);

// The three wildcards share the value of GUID_NULL and compare equal to each other. What one
// stands for depends on the field it is found in.
#define STATIC_KSDATAFORMAT_TYPE_WILDCARD STATIC_GUID_NULL
DEFINE_GUIDSTRUCT_STATIC(KSDATAFORMAT_TYPE_WILDCARD);
#define STATIC_KSDATAFORMAT_SUBTYPE_WILDCARD STATIC_GUID_NULL
DEFINE_GUIDSTRUCT_STATIC(KSDATAFORMAT_SUBTYPE_WILDCARD);
#define STATIC_KSDATAFORMAT_SPECIFIER_WILDCARD STATIC_GUID_NULL
DEFINE_GUIDSTRUCT_STATIC(KSDATAFORMAT_SPECIFIER_WILDCARD);

#define STATIC_KSDATAFORMAT_SPECIFIER_NONE \
    0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT_STATIC(KSDATAFORMAT_SPECIFIER_NONE);

// ---- Data formats and ranges ---------------------------------------------------------------
typedef union {
    struct {
        ULONG FormatSize;  // bytes of the whole format or range, extension included
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        // The four ULONGs before it take 16 bytes; three GUIDs of 16 bytes bring the total to 64.
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

#define KSDATAFORMAT_BIT_ATTRIBUTES 1
// A mask, not a bit number: 1 << 1 = 2. Test Flags against this value.
#define KSDATAFORMAT_ATTRIBUTES (1 << KSDATAFORMAT_BIT_ATTRIBUTES)

// ---- Pins ----------------------------------------------------------------------------------
typedef enum {
    // Numbering starts at 1, so a zero-filled descriptor does not name a valid direction.
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT,
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE,
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

typedef struct {
    // Each count gives the length of the array in the pointer after it. The descriptor holds just
    // the pointers, so the arrays must live as long as it is used.
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    // An array of pointers, because ranges differ in size: a KSDATARANGE_MUSIC takes 96 bytes, a
    // plain range 64. FormatSize tells which extent a given entry has.
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        // Covers the first 8 bytes of a 16-byte union, so it overlaps the constrained count but
        // not the pointer. The union starts at 72, which makes the descriptor 88 bytes.
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
typedef const KSPIN_DESCRIPTOR* PCKSPIN_DESCRIPTOR;

// A connection end that is a pin of the filter rather than of a node.
#define KSFILTER_NODE ((ULONG)-1)

typedef struct {
    // Data flows from the From pair to the To pair. When a node field is KSFILTER_NODE, the pin
    // number beside it counts the filter's pins instead of a node's.
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

// ---- Stream state --------------------------------------------------------------------------
typedef enum {
    // Values rise from stopped to running, 0 to 3, so comparing two states tells whether a stream
    // is moving up or down.
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN,
} KSSTATE, *PKSSTATE;

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

// ---- Filter categories ---------------------------------------------------------------------
#define STATIC_KSCATEGORY_BRIDGE \
    0x085AFF00, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT_STATIC(KSCATEGORY_BRIDGE);
#define STATIC_KSCATEGORY_CAPTURE \
    0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT_STATIC(KSCATEGORY_CAPTURE);
#define STATIC_KSCATEGORY_RENDER \
    0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT_STATIC(KSCATEGORY_RENDER);

// ---- x64 layouts ---------------------------------------------------------------------------
static_assert(sizeof(KSIDENTIFIER) == 24, "x64 KSIDENTIFIER");
static_assert(sizeof(KSDATARANGE) == 64, "x64 KSDATARANGE");
// These checks pin down offsets that drivers and clients both rely on; a member added or reordered
// above stops the build here.
static_assert(offsetof(KSDATARANGE, MajorFormat) == 16, "KSDATARANGE MajorFormat");
static_assert(offsetof(KSDATARANGE, Specifier) == 48, "KSDATARANGE Specifier");
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88, "x64 KSPIN_DESCRIPTOR");
static_assert(offsetof(KSPIN_DESCRIPTOR, DataFlow) == 48, "KSPIN_DESCRIPTOR DataFlow");
static_assert(offsetof(KSPIN_DESCRIPTOR, Category) == 56, "KSPIN_DESCRIPTOR Category");
static_assert(sizeof(KSSTATE) == 4, "32-bit KSSTATE");
