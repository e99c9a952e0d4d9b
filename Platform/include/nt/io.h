// I/O manager: driver, device and file objects, IRPs and their stack locations, completion
// and cancel, I/O control codes, symbolic links, PnP structures (host build).
//
// Layouts follow x64 Windows. Rule checks of these routines are listed with their names in
// kvsim/io_manager.h.
#pragma once

#include "ke.h"
#include "ob.h"
#include "po.h"
#include "ps.h"

#ifndef STATUS_MORE_PROCESSING_REQUIRED
// Declares the objects and routines through which a driver receives, forwards and finishes I/O
// requests. A request is an IRP header followed by an array of stack locations, and each driver on
// the way down reads its parameters from its own location. IoCallDriver moves to the next lower
// location and calls that device's dispatch routine; IoCompleteRequest walks back up and runs the
// completion routines. Before calling down, a driver either prepares the next location or skips
// its own. A completion routine that returns STATUS_MORE_PROCESSING_REQUIRED stops the walk and
// keeps the IRP.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016)
#endif
// Same value as STATUS_SUCCESS; returned by a completion routine to let completion go on to the
// driver above.
#define STATUS_CONTINUE_COMPLETION STATUS_SUCCESS

// ---- Basic I/O types -------------------------------------------------------------------------

typedef SHORT CSHORT;
typedef CHAR CCHAR;
typedef ULONG DEVICE_TYPE;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        // Widens the union to 8 bytes, which puts Information at offset 8 and makes the block 16
        // bytes.
        PVOID Pointer;
    };
    // For transfers, the number of bytes moved. Buffered device control copies back this many
    // bytes, so it must not exceed what the driver actually wrote.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct _EPROCESS* Process;
    PVOID MappedSystemVa;
    // Page-aligned start of the buffer; ByteOffset is the distance into that first page. With 4 KB
    // pages a buffer at 0x5A10 gives StartVa 0x5000 and ByteOffset 0xA10.
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    union {
        BOOLEAN Busy;
        // Pads the one-byte Busy flag to 8 bytes.
        LONG64 Reserved;
    };
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

// Values for the Type field that opens device, driver and file objects and IRPs, so a pointer's
// kind can be checked before use.
#define IO_TYPE_ADAPTER 1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6

// ---- Major and minor functions ----------------------------------------------------------------

#define IRP_MJ_CREATE                   0x00
#define IRP_MJ_CREATE_NAMED_PIPE        0x01
// Sent when the last reference to the file object goes, which can be later than the last handle.
// IRP_MJ_CLEANUP marks the closing of the last handle and is the point to finish IRPs still queued
// for that file.
#define IRP_MJ_CLOSE                    0x02
#define IRP_MJ_READ                     0x03
#define IRP_MJ_WRITE                    0x04
#define IRP_MJ_QUERY_INFORMATION        0x05
#define IRP_MJ_SET_INFORMATION          0x06
#define IRP_MJ_QUERY_EA                 0x07
#define IRP_MJ_SET_EA                   0x08
#define IRP_MJ_FLUSH_BUFFERS            0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION   0x0b
#define IRP_MJ_DIRECTORY_CONTROL        0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL      0x0d
#define IRP_MJ_DEVICE_CONTROL           0x0e
// Uses the same DeviceIoControl parameters as IRP_MJ_DEVICE_CONTROL but is sent by other kernel
// drivers, not by user programs.
#define IRP_MJ_INTERNAL_DEVICE_CONTROL  0x0f
#define IRP_MJ_SHUTDOWN                 0x10
#define IRP_MJ_LOCK_CONTROL             0x11
#define IRP_MJ_CLEANUP                  0x12
#define IRP_MJ_CREATE_MAILSLOT          0x13
#define IRP_MJ_QUERY_SECURITY           0x14
#define IRP_MJ_SET_SECURITY             0x15
#define IRP_MJ_POWER                    0x16
#define IRP_MJ_SYSTEM_CONTROL           0x17
#define IRP_MJ_DEVICE_CHANGE            0x18
#define IRP_MJ_QUERY_QUOTA              0x19
#define IRP_MJ_SET_QUOTA                0x1a
#define IRP_MJ_PNP                      0x1b
#define IRP_MJ_PNP_POWER                IRP_MJ_PNP
// The highest index, not a count. Tables need one more entry: 0x1b + 1 = 28.
#define IRP_MJ_MAXIMUM_FUNCTION         0x1b

#define IRP_MN_START_DEVICE                 0x00
// A question that is followed by either IRP_MN_REMOVE_DEVICE or IRP_MN_CANCEL_REMOVE_DEVICE, so a
// driver that agrees must be able to go back to normal work.
#define IRP_MN_QUERY_REMOVE_DEVICE          0x01
#define IRP_MN_REMOVE_DEVICE                0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE         0x03
#define IRP_MN_STOP_DEVICE                  0x04
#define IRP_MN_QUERY_STOP_DEVICE            0x05
#define IRP_MN_CANCEL_STOP_DEVICE           0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS       0x07
#define IRP_MN_QUERY_INTERFACE              0x08
#define IRP_MN_QUERY_CAPABILITIES           0x09
#define IRP_MN_QUERY_RESOURCES              0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS  0x0B
#define IRP_MN_QUERY_DEVICE_TEXT            0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG                  0x0F
#define IRP_MN_WRITE_CONFIG                 0x10
#define IRP_MN_EJECT                        0x11
#define IRP_MN_SET_LOCK                     0x12
#define IRP_MN_QUERY_ID                     0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE       0x14
#define IRP_MN_QUERY_BUS_INFORMATION        0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION    0x16
// The hardware is already gone. IRP_MN_REMOVE_DEVICE still follows, so the device object must not
// be deleted yet.
#define IRP_MN_SURPRISE_REMOVAL             0x17

// Minor codes are numbered per major function: 0x02 is IRP_MN_SET_POWER under IRP_MJ_POWER but
// IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP. Check the major code first.
#define IRP_MN_WAIT_WAKE      0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER      0x02
#define IRP_MN_QUERY_POWER    0x03

// ---- I/O control codes ------------------------------------------------------------------------

#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Undoes the top field of CTL_CODE. Device type 0x1d, function 0x801, buffered, any access packs
// to 0x1d0000 | (0x801 << 2) = 0x1d2004, and this yields 0x1d again.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
// The transfer method sits in the low two bits, which is why CTL_CODE shifts the function number
// left by 2.
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))

// Input and output share AssociatedIrp.SystemBuffer, so input has to be read before output is
// written over it.
#define METHOD_BUFFERED   0
// For both direct methods the input comes in SystemBuffer and the second buffer is described by
// MdlAddress. IN or OUT tells whether the driver reads from or writes to that second buffer.
#define METHOD_IN_DIRECT  1
#define METHOD_OUT_DIRECT 2
// The driver gets the caller's raw addresses in Type3InputBuffer and UserBuffer. They mean
// something just in the caller's process context and must be probed and accessed under exception
// handling.
#define METHOD_NEITHER    3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT

#define FILE_ANY_ACCESS     0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
// Access the handle must have been opened with. Read and write can be ORed to 3, which fills the
// two-bit field at bits 14 and 15.
#define FILE_READ_ACCESS    0x0001
#define FILE_WRITE_ACCESS   0x0002

#define FILE_DEVICE_BEEP          0x00000001
#define FILE_DEVICE_CONTROLLER    0x00000004
#define FILE_DEVICE_DISK          0x00000007
#define FILE_DEVICE_KEYBOARD      0x0000000b
#define FILE_DEVICE_NULL          0x00000015
#define FILE_DEVICE_SOUND         0x0000001d
#define FILE_DEVICE_UNKNOWN       0x00000022
#define FILE_DEVICE_BUS_EXTENDER  0x0000002a
#define FILE_DEVICE_KS            0x0000002f
#define FILE_DEVICE_USB           FILE_DEVICE_UNKNOWN

// Device characteristics.
#define FILE_REMOVABLE_MEDIA          0x00000001
#define FILE_READ_ONLY_DEVICE         0x00000002
#define FILE_FLOPPY_DISKETTE          0x00000004
#define FILE_WRITE_ONCE_MEDIA         0x00000008
#define FILE_REMOTE_DEVICE            0x00000010
#define FILE_DEVICE_IS_MOUNTED        0x00000020
#define FILE_VIRTUAL_VOLUME           0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
// Makes the device's security descriptor apply also to opens of names below the device, not just
// to the device name itself.
#define FILE_DEVICE_SECURE_OPEN       0x00000100
#define FILE_CHARACTERISTIC_PNP_DEVICE 0x00000800

// Device object flags.
#define DO_VERIFY_VOLUME         0x00000002
// This and DO_DIRECT_IO choose how read and write buffers arrive: in SystemBuffer or through
// MdlAddress. Device control ignores them and goes by the method bits of its code. A filter copies
// the setting of the device below it, since it passes the same IRPs on.
#define DO_BUFFERED_IO           0x00000004
#define DO_EXCLUSIVE             0x00000008
#define DO_DIRECT_IO             0x00000010
#define DO_MAP_IO_BUFFER         0x00000020
#define DO_DEVICE_HAS_NAME       0x00000040
// Set by IoCreateDevice. On Windows, a device created in AddDevice must clear it itself once it is
// attached and ready, because opens are refused while it is set.
#define DO_DEVICE_INITIALIZING   0x00000080
#define DO_SHUTDOWN_REGISTERED   0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE         0x00002000
#define DO_POWER_INRUSH          0x00004000

// IRP flags.
#define IRP_NOCACHE                 0x00000001
#define IRP_PAGING_IO               0x00000002
// Shares 0x02 with IRP_PAGING_IO, as IRP_SYNCHRONOUS_PAGING_IO shares 0x40 with
// IRP_INPUT_OPERATION; the kind of request decides the meaning.
#define IRP_MOUNT_COMPLETION        0x00000002
#define IRP_SYNCHRONOUS_API         0x00000004
#define IRP_ASSOCIATED_IRP          0x00000008
#define IRP_BUFFERED_IO             0x00000010
#define IRP_DEALLOCATE_BUFFER       0x00000020
#define IRP_INPUT_OPERATION         0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO   0x00000040
#define IRP_CREATE_OPERATION        0x00000080
#define IRP_READ_OPERATION          0x00000100
#define IRP_WRITE_OPERATION         0x00000200
#define IRP_CLOSE_OPERATION         0x00000400
#define IRP_DEFER_IO_COMPLETION     0x00000800

// Stack location control bits.
#define SL_PENDING_RETURNED   0x01
#define SL_ERROR_RETURNED     0x02
// Select the outcomes for which the completion routine in this location runs. All three together
// are 0x20 | 0x40 | 0x80 = 0xe0.
#define SL_INVOKE_ON_CANCEL   0x20
#define SL_INVOKE_ON_SUCCESS  0x40
#define SL_INVOKE_ON_ERROR    0x80

// A priority boost for IoCompleteRequest, given to the thread waiting for a sound request.
#define IO_SOUND_INCREMENT 8

// ---- PnP structures ----------------------------------------------------------------------------

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);

typedef struct _INTERFACE {
    // Size of the full interface, including the function pointers a specific interface places
    // after this common header.
    USHORT Size;
    USHORT Version;
    PVOID Context;
    // The provider takes a reference before handing the interface out; the client calls
    // InterfaceDereference with Context when it is done.
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef struct _DEVICE_CAPABILITIES {
    // The sender fills in Size and Version before the query goes down, and drivers check them
    // before touching the rest.
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    // Completes one 32-bit word: 23 single bits above plus these 9.
    ULONG Reserved : 9;
    // The sender presets Address and UINumber to -1, so an unchanged value means that no driver
    // supplied one.
    ULONG Address;
    ULONG UINumber;
    // Indexed by system power state; each entry is the highest-powered device state the device can
    // keep in that system state.
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    // Latencies are in units of 100 microseconds.
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    // Asks for the physical device object at the bottom of the stack, a single object, unlike the
    // list that BusRelations returns.
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    // Hardware and compatible IDs are lists of null-terminated strings closed by one more null;
    // the device and instance IDs are single strings.
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
    DeviceUsageTypeBoot,
    DeviceUsageTypePostDisplay,
    DeviceUsageTypeGuestAssigned
} DEVICE_USAGE_NOTIFICATION_TYPE;

// Left incomplete here, so this header can hold pointers to it but not read its members.
struct _CM_RESOURCE_LIST;
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;
struct _IO_SECURITY_CONTEXT;
typedef struct _IO_SECURITY_CONTEXT* PIO_SECURITY_CONTEXT;

// What IoGetDeviceProperty (and a port's GetDeviceProperty) reads of a device node.
typedef enum {
    DevicePropertyDeviceDescription = 0x0,
    DevicePropertyHardwareID = 0x1,
    DevicePropertyCompatibleIDs = 0x2,
    DevicePropertyBootConfiguration = 0x3,
    DevicePropertyBootConfigurationTranslated = 0x4,
    DevicePropertyClassName = 0x5,
    DevicePropertyClassGuid = 0x6,
    DevicePropertyDriverKeyName = 0x7,
    DevicePropertyManufacturer = 0x8,
    DevicePropertyFriendlyName = 0x9,
    DevicePropertyLocationInformation = 0xA,
    DevicePropertyPhysicalDeviceObjectName = 0xB,
    DevicePropertyBusTypeGuid = 0xC,
    DevicePropertyLegacyBusType = 0xD,
    DevicePropertyBusNumber = 0xE,
    DevicePropertyEnumeratorName = 0xF,
    DevicePropertyAddress = 0x10,
    DevicePropertyUINumber = 0x11,
    DevicePropertyInstallState = 0x12,
    DevicePropertyRemovalPolicy = 0x13,
    DevicePropertyResourceRequirements = 0x14,
    DevicePropertyAllocatedResources = 0x15,
    DevicePropertyContainerID = 0x16
} DEVICE_REGISTRY_PROPERTY;

// ---- Objects ------------------------------------------------------------------------------------

struct _DEVICE_OBJECT;
// Declared ahead because the routine types below name these structures before they are defined.
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _IO_STACK_LOCATION;

typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
// The function type declares a routine, the pointer type stores it. The same pairing is used for
// the other driver routines below.
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
// Called for a device node whose PhysicalDeviceObject forms the bottom of the stack; the driver
// creates its own device object and attaches it above.
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject, struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
// Entered with the cancel spin lock held. It must release the lock with Irp->CancelIrql before it
// completes the IRP.
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// May run at DISPATCH_LEVEL and in an arbitrary thread, so it must not wait or touch paged memory.
// Unless it returns STATUS_MORE_PROCESSING_REQUIRED, it has to call IoMarkIrpPending when
// Irp->PendingReturned is set, or the pending state is lost on the way up.
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;  // the driver's device objects, linked by NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    struct _FAST_IO_DISPATCH* FastIoDispatch;  // file systems only
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    // On Windows a driver that leaves this NULL cannot be unloaded.
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by the stack location's MajorFunction. The maximum is itself a valid index, hence
    // the + 1.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _WAIT_CONTEXT_BLOCK {
    union {
        KDEVICE_QUEUE_ENTRY WaitQueueEntry;
        struct {
            LIST_ENTRY DmaWaitEntry;
            ULONG NumberOfChannels;
            ULONG SyncCallback : 1;
            ULONG DmaContext : 1;
            ULONG ZeroMapRegisters : 1;
            ULONG Reserved : 9;
            // The flag bits and counts fill one ULONG: 1 + 1 + 1 + 9 + 20 = 32.
            ULONG NumberOfRemapPages : 20;
        };
    };
    PVOID DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;

struct _DEVOBJ_EXTENSION;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    // Links devices of the same driver; AttachedDevice instead links upward to the device stacked
    // on this one, which may belong to another driver.
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    struct _IO_TIMER* Timer;
    ULONG Flags;
    ULONG Characteristics;
    struct _VPB* volatile Vpb;  // file systems only
    // The driver's own state, allocated together with the device object and gone with it. No
    // pointer into it may outlive the device.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // Number of stack locations an IRP sent to this device needs. Attaching on top of a device
    // with StackSize 1 gives 2; an IRP allocated with fewer runs out of locations on the way down.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    struct _DEVOBJ_EXTENSION* DeviceObjectExtension;  // the I/O manager's own record
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    struct _VPB* Vpb;
    // For device drivers this and FsContext2 are free to hold per-open state, set up in
    // IRP_MJ_CREATE and released by IRP_MJ_CLOSE.
    PVOID FsContext;
    PVOID FsContext2;
    struct _SECTION_OBJECT_POINTERS* SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    // Valid just while IRP_MJ_CREATE is being handled.
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;  // the part of the opened name after the device's name
    LARGE_INTEGER CurrentByteOffset;
    volatile ULONG Waiters;
    volatile ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    struct _IO_COMPLETION_CONTEXT* volatile CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    volatile PVOID FileObjectExtension;
} FILE_OBJECT, *PFILE_OBJECT;

// ---- IRPs ---------------------------------------------------------------------------------------

// An APC object, which an IRP's tail holds for the I/O manager; the driver never uses one.
typedef struct _KAPC {
    // 88 bytes, the largest member of the IRP's Tail; it starts at offset 120 and so brings the
    // IRP to 208 bytes.
    ULONGLONG Opaque[11];
} KAPC, *PKAPC;

// Moves a 4-byte or smaller field to an 8-byte boundary, as in the x64 layout. In DeviceIoControl
// the two lengths land at 8 and 16 and IoControlCode at 24; without it the code would sit at 16.
#define POINTER_ALIGNMENT __attribute__((aligned(8)))

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    // Holds the SL_ bits: the invoke bits chosen by the driver above and the pending bit set by
    // the driver that owns this location.
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            // The top 8 bits hold the create disposition, the low 24 bits the create options.
            ULONG Options;
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            // With METHOD_BUFFERED both lengths describe the same system buffer. The driver must
            // check each against what it reads or writes.
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            // Filled for METHOD_NEITHER; other methods deliver input in SystemBuffer.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            // Size and Version state what the client expects; the provider checks them before it
            // writes to the client's memory at Interface.
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            // TRUE when the device starts to be used for such a file, FALSE when that use ends, so
            // drivers keep a count.
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            union {
                ULONG SystemContext;
                SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
            };
            // Tells which member of State to read: the system state or the device state.
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            // The same resources as AllocatedResources, in the same order but in terms of the
            // processor's address space. Drivers map registers and connect interrupts from this
            // list; both are NULL for a device without resources.
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            // A neutral view of the parameters as four pointers. At 32 bytes it sets the union's
            // size, which puts DeviceObject at offset 40.
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Stored in this location by the driver above, to run when the owner of this location has
    // completed the IRP. That is why copying a location stops before this field.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        volatile LONG IrpCount;
        // Shares storage with MasterIrp and IrpCount, so it is a buffer just for requests that use
        // buffering.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // Must be filled in before IoCompleteRequest, as the result is taken from here and not from
    // the dispatch routine's return value.
    IO_STATUS_BLOCK IoStatus;
    // UserMode means that addresses and lengths came from a user program and need checking.
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down from StackCount + 1. A new IRP with 3 locations starts at 4, one past the last,
    // and the first IoCallDriver makes it 3. It must move together with CurrentStackLocation.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    // IRQL to restore when a cancel routine releases the cancel spin lock.
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            union {
                PIO_APC_ROUTINE UserApcRoutine;
                PVOID IssuingProcess;
            };
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Non-NULL while the IRP can be cancelled. Change it through IoSetCancelRoutine, since
    // IoCancelIrp may take it at the same moment on another processor.
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    // Four pointers for the driver that currently holds the IRP. They overlap
                    // DeviceQueueEntry and lose their contents once the IRP is passed on.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                // Lets the driver that holds the IRP link it into its own queue.
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            struct _FILE_OBJECT* OriginalFileObject;
        } Overlay;
        KAPC Apc;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

typedef NTSTATUS (*PIO_COMPLETION_ROUTINE_EX)(PDEVICE_OBJECT, PIRP, PVOID);

static_assert(sizeof(IO_STATUS_BLOCK) == 16, "x64 IO_STATUS_BLOCK");
static_assert(sizeof(IO_STACK_LOCATION) == 72, "x64 IO_STACK_LOCATION");
// The offset checks in this block catch a missing POINTER_ALIGNMENT, which a size check alone
// could miss.
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24, "x64 layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.Power.State) == 24, "x64 layout");
static_assert(sizeof(IRP) == 208, "x64 IRP");
static_assert(FIELD_OFFSET(IRP, Tail.Overlay.CurrentStackLocation) == 184, "x64 layout");
static_assert(sizeof(DEVICE_OBJECT) == 328, "x64 DEVICE_OBJECT");
static_assert(sizeof(DRIVER_OBJECT) == 336, "x64 DRIVER_OBJECT");
static_assert(sizeof(FILE_OBJECT) == 216, "x64 FILE_OBJECT");
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "x64 DEVICE_CAPABILITIES");

// ---- Stack location helpers (inline, as in the Windows headers) ---------------------------------

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    // In a newly allocated IRP this points one past the last location, so the sender fills the
    // next location instead.
    return Irp->Tail.Overlay.CurrentStackLocation;
}
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    // Locations are used from the end of the array towards its start, so the next driver's lies
    // one lower. CurrentLocation must be above 1, or the result falls before the array, inside the
    // IRP header.
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
    // Steps back up so that the step down in IoCallDriver lands on this same location, and the
    // lower driver sees the parameters unchanged. With CurrentLocation 2, skip gives 3 and the
    // call gives 2 again. Do not set a completion routine after it: the next location is then this
    // driver's own, and the routine stored for the driver above would be overwritten.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp) {
    // Claims a location for the caller itself, for example a sender that wants a place for its own
    // data. The IRP must be allocated with one location more than the target's StackSize.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies the first 56 of 72 bytes and leaves out CompletionRoutine and Context. Copying those
    // would make the routine of the driver above run twice.
    __builtin_memcpy(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    // Drops the copied invoke and pending bits, which belong to this driver's location, so that no
    // stale routine is run in the next one.
    next->Control = 0;
}
// Call it before the IRP is queued or can be completed elsewhere, because afterwards the IRP may
// be gone. The dispatch routine must then return STATUS_PENDING.
FORCEINLINE VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                        BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    // Written to the lower driver's location, so the caller must have a lower driver to send to
    // and must call this after IoCopyCurrentIrpStackLocationToNext, which clears Control.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Starts from no invoke bits, so earlier choices do not linger. Success and cancel without
    // error give 0x40 | 0x20 = 0x60.
    next->Control = 0;
    if (InvokeOnSuccess) next->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    // Swaps atomically and returns the previous routine, which settles the race with IoCancelIrp.
    // When clearing with NULL returns NULL for an IRP that had a routine, cancellation has already
    // taken it, and the caller must leave completion to the cancel routine.
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine, (PVOID)CancelRoutine);
}
FORCEINLINE ULONG IoSizeOfIrp(CCHAR StackSize) {
    // The cast to UCHAR keeps a count above 127 from turning negative when widened. Two locations
    // give 208 + 2 * 72 = 352 bytes.
    return (ULONG)(sizeof(IRP) + (size_t)(UCHAR)StackSize * sizeof(IO_STACK_LOCATION));
}

// ---- IRP routines -------------------------------------------------------------------------------

// A zeroed IRP with StackSize stack locations, or NULL (pool fault injection applies, tag
// 'Irp '). <= DISPATCH_LEVEL.
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota, KV_SITE_ARG);
// Frees an IRP the caller allocated. An IRP still pending in a lower driver is reported
// ("IRP_FREED_WHILE_IN_USE") and left alone.
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp, KV_SITE_ARG);
// Makes a completed IRP ready to be sent again, with IoStatus.Status = Iostatus.
NTKERNELAPI VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus, KV_SITE_ARG);
// For IRPs in memory the caller obtained itself, with PacketSize from IoSizeOfIrp. One from
// IoAllocateIrp is already initialized; use IoReuseIrp to send it again.
NTKERNELAPI VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize, KV_SITE_ARG);
// Sends the IRP to DeviceObject's dispatch routine for the next stack location's major
// function. <= DISPATCH_LEVEL, no spin lock held.
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, KV_SITE_ARG);
// After the call the IRP belongs to the lower driver and may already be completed and freed, so
// its fields must not be read unless a completion routine kept it.
#define IoCallDriver(DeviceObject, Irp) IofCallDriver(DeviceObject, Irp)
// Runs the completion routines bottom-up and hands the IRP back to its sender.
// <= DISPATCH_LEVEL, no spin lock held, no cancel routine set, not completed before.
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost, KV_SITE_ARG);
// The caller gives up the IRP here; it must read what it still needs beforehand.
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest(Irp, PriorityBoost)
// Sets Cancel and calls the cancel routine (with the cancel spin lock held) when one is set.
NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP Irp, KV_SITE_ARG);
// Saves the previous IRQL in *Irql, to be passed back to IoReleaseCancelSpinLock. The lock is
// shared by the whole system, so hold it briefly.
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql, KV_SITE_ARG);
NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql, KV_SITE_ARG);
// The routine runs on success, error and cancel as asked; DeviceObject is only checked here.
NTKERNELAPI NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                    PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                                    BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                                    BOOLEAN InvokeOnCancel, KV_SITE_ARG);
// An IRP_MJ_(INTERNAL_)DEVICE_CONTROL for DeviceObject's stack. METHOD_BUFFERED codes get a
// system buffer of max(in, out) bytes holding the input. At completion the output (at most
// OutputBufferLength, Information bytes) is copied back, *IoStatusBlock is filled, Event is
// set, and the I/O manager frees the IRP. PASSIVE_LEVEL.
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                     PVOID InputBuffer, ULONG InputBufferLength,
                                                     PVOID OutputBuffer, ULONG OutputBufferLength,
                                                     BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                     PIO_STATUS_BLOCK IoStatusBlock, KV_SITE_ARG);
// Bytes left on the current thread's kernel stack; it has nothing to do with IRP stack locations.
NTKERNELAPI ULONG_PTR NTAPI IoGetRemainingStackSize(VOID);

// ---- Device objects, stacks and names -----------------------------------------------------------

// PASSIVE_LEVEL. The extension is zero-filled. A taken name gives STATUS_OBJECT_NAME_COLLISION.
// The new device has DO_DEVICE_INITIALIZING set and StackSize 1.
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT* DeviceObject, KV_SITE_ARG);
// The name goes at once; the object goes with its last reference. PASSIVE_LEVEL.
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject, KV_SITE_ARG);
// Attaches SourceDevice on top of TargetDevice's stack; returns the device it now sits on.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                             PDEVICE_OBJECT TargetDevice, KV_SITE_ARG);
// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the caller's own.
// Detach before deleting the upper device, or the lower one keeps pointing at it.
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice, KV_SITE_ARG);
// The top of DeviceObject's stack with one reference added.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject, KV_SITE_ARG);
// Adds no reference, so the result can be relied on just while something else keeps the stack in
// place.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// Links and device names share one case-insensitive namespace; "\??\" is "\DosDevices\".
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName,
                                                KV_SITE_ARG);
NTKERNELAPI NTSTATUS NTAPI IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                                           PUNICODE_STRING DeviceName, KV_SITE_ARG);
// Removes the link and leaves the device alone, so a driver that made both also calls
// IoDeleteDevice when it unloads.
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName, KV_SITE_ARG);
// The device then receives IRP_MJ_SHUTDOWN when the system goes down. Unregister before deleting
// the device.
NTKERNELAPI NTSTATUS NTAPI IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject, KV_SITE_ARG);
NTKERNELAPI VOID NTAPI IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject, KV_SITE_ARG);

#define PLUGPLAY_REGKEY_DEVICE  1
#define PLUGPLAY_REGKEY_DRIVER  2
// A modifier ORed with one of the two key types, for example 1 | 4 = 5 for the device key in the
// current hardware profile.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// Opens the device key ("...\Enum\<instance>\Device Parameters") or the driver key
// ("...\Control\Class\{class}\NNNN") of a physical device object's device node; keys are
// created on first use. STATUS_INVALID_DEVICE_REQUEST for a device object that is no PDO.
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey, KV_SITE_ARG);
