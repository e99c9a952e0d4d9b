// The port-class audio framework as an adapter driver sees it: the port and miniport
// interfaces of the MIDI port driver, service groups, resource lists, adapter power
// management, the filter, pin, node and connection descriptions a miniport hands out, and the
// framework's routines. Host build: the framework behind these declarations is the simulated
// one (Platform/portcls).
#pragma once

#include "wdm.h"
#include "ks.h"
#include "ksmedia.h"
#include "punknown.h"

#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512, "framework's part of the extension");

#define SIZEOF_ARRAY(ar) (sizeof(ar) / sizeof((ar)[0]))

// ---- Identifiers ---------------------------------------------------------------------------
DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
DEFINE_GUID(IID_IPortMidi, 0xB4C90A40, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
DEFINE_GUID(IID_IMiniportMidi, 0xB4C90A41, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
DEFINE_GUID(IID_IMiniportMidiStream, 0xB4C90A42, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9,
            0x11, 0xB5, 0x44);
DEFINE_GUID(CLSID_PortMidi, 0xB4C90A43, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0,
            0xC9, 0x0A, 0xB1, 0xB0);

// ---- Automation tables ---------------------------------------------------------------------
struct _PCPROPERTY_ITEM;
typedef struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const struct _PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;  // KSPROPERTY_TYPE_GET, _SET, _BASICSUPPORT
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

struct _PCMETHOD_REQUEST;
typedef struct _PCMETHOD_REQUEST* PPCMETHOD_REQUEST;
struct _PCEVENT_REQUEST;
typedef struct _PCEVENT_REQUEST* PPCEVENT_REQUEST;

typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

#define PCPROPERTY_ITEM_FLAG_GET           KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET           KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT  KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES

typedef struct _PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                 \
    const PCAUTOMATION_TABLE AutomationTable = {                                        \
        sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable),                          \
        (const PCPROPERTY_ITEM*)PropertyTable, 0, 0, NULL, 0, 0, NULL, 0}

// ---- Filter descriptions -------------------------------------------------------------------
typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

#define PCNODE_FLAG_NONE 0

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// A connection end on the filter itself rather than on a node.
#define PCFILTER_NODE KSFILTER_NODE

// Same fields as the kernel-streaming topology connection.
typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---- Resource lists ------------------------------------------------------------------------
typedef int CM_RESOURCE_TYPE;
struct _CM_PARTIAL_RESOURCE_DESCRIPTOR;
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR* PCM_PARTIAL_RESOURCE_DESCRIPTOR;

DECLARE_INTERFACE_(IResourceList, IUnknown) {
    STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)
        (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)
        (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(NTSTATUS, AddEntry)
        (THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
         PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
    STDMETHOD_(NTSTATUS, AddEntryFromParent)
        (THIS_ IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;
};
typedef IResourceList* PRESOURCELIST;

// ---- Service sinks and groups --------------------------------------------------------------
// A sink asks for service; a group passes each request to all its members.
DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    STDMETHOD_(void, RequestService)(THIS) PURE;
};
typedef IServiceSink* PSERVICESINK;

DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    STDMETHOD_(NTSTATUS, AddMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---- Ports and miniports -------------------------------------------------------------------
struct IMiniportMidiStream;
struct IPortMidi;
typedef IPortMidi* PPORTMIDI;
typedef IMiniportMidiStream* PMINIPORTMIDISTREAM;

struct IRegistryKey;
typedef IRegistryKey* PREGISTRYKEY;

// A port driver. Init binds it to its miniport and calls the miniport's own Init inside.
// GetDeviceProperty and NewRegistryKey hold their slots of the interface; the simulated port
// answers them with STATUS_NOT_IMPLEMENTED (the driver calls neither).
DECLARE_INTERFACE_(IPort, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)
        (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
         PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceProperty)
        (THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
         PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, NewRegistryKey)
        (THIS_ PREGISTRYKEY * OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
         ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
         PULONG Disposition) PURE;
};
typedef IPort* PPORT;

DECLARE_INTERFACE_(IMiniport, IUnknown) {
    STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * Description) PURE;
    STDMETHOD_(NTSTATUS, DataRangeIntersection)
        (THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
         ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

// The MIDI port driver. Notify asks it to read the capture streams (it calls their Read until
// they return nothing); it returns at once.
DECLARE_INTERFACE_(IPortMidi, IPort) {
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(void, RegisterServiceGroup)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
};

DECLARE_INTERFACE_(IMiniportMidi, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)
        (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
         PSERVICEGROUP * ServiceGroup) PURE;
    STDMETHOD_(void, Service)(THIS) PURE;
    STDMETHOD_(NTSTATUS, NewStream)
        (THIS_ PMINIPORTMIDISTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
         ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
         PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportMidi* PMINIPORTMIDI;

DECLARE_INTERFACE_(IMiniportMidiStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    STDMETHOD_(NTSTATUS, Read)(THIS_ PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) PURE;
    STDMETHOD_(NTSTATUS, Write)
        (THIS_ PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) PURE;
};

// ---- Adapter power management --------------------------------------------------------------
// Called by the framework at PASSIVE_LEVEL, one call at a time per adapter.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// ---- Method lists for implementations (in the class body, followed by ';') -------------------
#define IMP_IServiceSink STDMETHODIMP_(void) RequestService(void)

#define IMP_IServiceGroup                                                   \
    IMP_IServiceSink;                                                       \
    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK pServiceSink);           \
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK pServiceSink);            \
    STDMETHODIMP_(void) SupportDelayedService(void);                        \
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay);          \
    STDMETHODIMP_(void) CancelDelayedService(void)

#define IMP_IPort                                                                          \
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp,                    \
                                 PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,        \
                                 PRESOURCELIST ResourceList);                              \
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty,     \
                                              ULONG BufferLength, PVOID PropertyBuffer,    \
                                              PULONG ResultLength);                        \
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, \
                                           ULONG RegistryKeyType, ACCESS_MASK DesiredAccess, \
                                           POBJECT_ATTRIBUTES ObjectAttributes,               \
                                           ULONG CreateOptions, PULONG Disposition)

#define IMP_IPortMidi                                                   \
    IMP_IPort;                                                          \
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup);             \
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup)

#define IMP_IMiniport                                                                   \
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description);          \
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(                                      \
        ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,            \
        ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength)

#define IMP_IMiniportMidi                                                               \
    IMP_IMiniport;                                                                      \
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,   \
                                 PPORTMIDI Port, PSERVICEGROUP* ServiceGroup);          \
    STDMETHODIMP_(void) Service(void);                                                  \
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, \
                                      POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,   \
                                      PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup)

#define IMP_IMiniportMidiStream                                                         \
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat);                        \
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State);                                    \
    STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead); \
    STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten)

#define IMP_IAdapterPowerManagement                                                     \
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState);                         \
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery);           \
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)

// ---- Framework routines --------------------------------------------------------------------
// The adapter's start routine: called by the framework with the start request and the
// device's resources, at PASSIVE_LEVEL.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     PRESOURCELIST ResourceList);

// Fills the driver object's dispatch table with the framework's dispatch and records
// AddDevice. PASSIVE_LEVEL, from DriverEntry.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates the adapter device over the physical device object; its extension's first
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes belong to the framework. PASSIVE_LEVEL.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                            ULONG DeviceExtensionSize);
// Handles and completes a request of an adapter device.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
// Registers the adapter's IAdapterPowerManagement (found by QueryInterface on Unknown) for
// the device object given as pvContext1; the framework holds a reference until removal.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject);
// A new port of the class (CLSID_PortMidi), with one reference.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// A new miniport of one of the framework's own classes, with one reference.
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId);
// A new, empty service group with one reference.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
// Publishes the port (its filter) under Name on the adapter device; the framework keeps its
// own references.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);

// ---- x64 layouts ---------------------------------------------------------------------------
static_assert(sizeof(PCPROPERTY_ITEM) == 24, "x64 PCPROPERTY_ITEM");
static_assert(sizeof(PCAUTOMATION_TABLE) == 56, "x64 PCAUTOMATION_TABLE");
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112, "x64 PCPIN_DESCRIPTOR");
static_assert(offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24, "KsPinDescriptor");
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "x64 PCNODE_DESCRIPTOR");
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCCONNECTION_DESCRIPTOR");
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80, "x64 PCFILTER_DESCRIPTOR");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Pins) == 24, "PCFILTER_DESCRIPTOR Pins");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Connections) == 56, "Connections");
