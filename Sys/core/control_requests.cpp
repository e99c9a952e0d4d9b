#include "core/control_requests.h"

#include "core/device_context.h"
#include "core/settings_store.h"
#include "usb/usb_request.h"

namespace {

// The system buffer of a buffered request and its two lengths.
struct ControlBuffer {
    PUCHAR Data;
    ULONG InputLength;
    ULONG OutputLength;
};

typedef NTSTATUS (*ControlAction)(DeviceContext* Device, const ControlBuffer& Buffer);

struct ControlCode {
    ULONG Code;
    ULONG MinInput;   // bytes the action reads
    ULONG MinOutput;  // bytes the action writes at least
    ControlAction Action;  // null: accepted without effect
};

VOID PutUlong(const ControlBuffer& Buffer, ULONG Offset, ULONG Value) {
    RtlCopyMemory(Buffer.Data + Offset, &Value, sizeof(Value));
}

// Largest "InfPath" value the 255-byte query buffer holds after its 12-byte header.
constexpr ULONG kInfPathQueryBytes = 255;

NTSTATUS ReplyInfPath(DeviceContext* Device, const ControlBuffer& Buffer) {
    // After the teardown the unit's PDO may be gone; its key is not opened then.
    if (Device->UsbTarget == nullptr) return STATUS_INVALID_HANDLE;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Device->UsbTarget, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key)))
        return STATUS_INVALID_HANDLE;
    UCHAR query[kInfPathQueryBytes];
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(query);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"InfPath");
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, query, sizeof(query), &resultLength);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return STATUS_INVALID_HANDLE;
    // The stored length is the registry's word; it must lie inside what the query returned.
    const ULONG header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    if (info->DataLength > sizeof(query) - header || header + info->DataLength > resultLength)
        return STATUS_INVALID_HANDLE;
    if (Buffer.OutputLength < sizeof(ULONG) + info->DataLength) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(Buffer.Data + sizeof(ULONG), info->Data, info->DataLength);
    return STATUS_SUCCESS;
}

// 1 while any of the unit's MIDI ports has an open stream. Each count is read under the lock
// its streams change it under: the writer's for the OUT ports, the reader's for the IN port.
NTSTATUS ReplyPortsInUse(DeviceContext* Device, const ControlBuffer& Buffer) {
    ULONG inUse = 0;
    if (Device->MidiInitialized) {
        OutPipeWriter* writer = &Device->OutWriter;
        {
            SpinLockGuard held(WriterLock(writer));
            for (const OutPortEntry& port : writer->Ports)
                if (port.openCount != 0) inUse = 1;
        }
        InPipeReader* reader = &Device->InReader;
        SpinLockGuard held(ReaderLock(reader));
        if (reader->Port.openCount != 0) inUse = 1;
    }
    PutUlong(Buffer, 0, inUse);
    return STATUS_SUCCESS;
}

// The controller-name reply: a 32-bit byte length at offset 4, the UTF-16 name at offset 8,
// a UTF-16 zero after it.
NTSTATUS PutControllerName(const ControlBuffer& Buffer, const WCHAR* Name, ULONG Bytes) {
    const ULONG nameOffset = 2 * sizeof(ULONG);
    if (Buffer.OutputLength < nameOffset + Bytes + sizeof(WCHAR)) return STATUS_BUFFER_TOO_SMALL;
    PutUlong(Buffer, sizeof(ULONG), Bytes);
    RtlCopyMemory(Buffer.Data + nameOffset, Name, Bytes);
    RtlZeroMemory(Buffer.Data + nameOffset + Bytes, sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS ReplyControllerName(DeviceContext* Device, const ControlBuffer& Buffer) {
    static const WCHAR kNoName[] = L"NoHostName";
    auto* reply = static_cast<PUSB_HUB_NAME>(ExAllocatePool(NonPagedPoolNx, KVMD_CONTROLLER_NAME_BUFFER_BYTES));
    if (reply == nullptr) return static_cast<NTSTATUS>(0xFFFFFFFF);
    RtlZeroMemory(reply, KVMD_CONTROLLER_NAME_BUFFER_BYTES);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (Device->UsbTarget != nullptr) status = GetControllerName(Device, reply);
    // The length is the USB stack's word: a name longer than the room it was given was cut.
    const ULONG room = KVMD_CONTROLLER_NAME_ROOM_BYTES - FIELD_OFFSET(USB_HUB_NAME, HubName);
    if (NT_SUCCESS(status) && reply->ActualLength <= room && reply->ActualLength % sizeof(WCHAR) == 0)
        status = PutControllerName(Buffer, reply->HubName, reply->ActualLength);
    else
        status = PutControllerName(Buffer, kNoName, sizeof(kNoName) - sizeof(WCHAR));
    ExFreePoolWithTag(reply, 0);
    return status;
}

NTSTATUS ReplyPresence(DeviceContext*, const ControlBuffer& Buffer) {
    PutUlong(Buffer, 0, 1);
    RtlZeroMemory(Buffer.Data + sizeof(ULONG), sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS ReplyHighSpeed(DeviceContext* Device, const ControlBuffer& Buffer) {
    PutUlong(Buffer, 0, Device->HighSpeed);
    return STATUS_SUCCESS;
}

NTSTATUS ReplyZero(DeviceContext*, const ControlBuffer& Buffer) {
    PutUlong(Buffer, 0, 0);
    return STATUS_SUCCESS;
}

NTSTATUS ReplyGetSettings(DeviceContext* Device, const ControlBuffer& Buffer) {
    auto* block = reinterpret_cast<SettingsBlock*>(Buffer.Data);
    GetRequested(Device->Settings, &block->Record);
    block->ResultWord = KVMD_RESULT_READ_DONE;
    return STATUS_SUCCESS;
}

// The record goes back as the caller sent it; only the result word is the driver's.
NTSTATUS ReplySetSettings(DeviceContext* Device, const ControlBuffer& Buffer) {
    auto* block = reinterpret_cast<SettingsBlock*>(Buffer.Data);
    SettingsRecord requested;
    RtlCopyMemory(&requested, &block->Record, sizeof(requested));
    block->ResultWord = ApplyRequested(Device->Settings, &requested);
    return STATUS_SUCCESS;
}

const ControlCode kControlCodes[] = {
    {IOCTL_KVMD_GET_INF_PATH, 0, sizeof(ULONG), ReplyInfPath},
    {IOCTL_KVMD_GET_PORTS_IN_USE, 0, sizeof(ULONG), ReplyPortsInUse},
    {IOCTL_KVMD_GET_CONTROLLER_NAME, 0, 2 * sizeof(ULONG) + sizeof(WCHAR), ReplyControllerName},
    {IOCTL_KVMD_GET_PRESENCE, 0, sizeof(ULONG) + sizeof(WCHAR), ReplyPresence},
    {IOCTL_KVMD_GET_HIGH_SPEED, 0, sizeof(ULONG), ReplyHighSpeed},
    {IOCTL_KVMD_GET_ZERO, 0, sizeof(ULONG), ReplyZero},
    {IOCTL_KVMD_GET_SETTINGS, 0, sizeof(SettingsBlock), ReplyGetSettings},
    {IOCTL_KVMD_SET_SETTINGS, sizeof(SettingsRecord), sizeof(SettingsBlock), ReplySetSettings},
    // Accepted without effect.
    {0x222050, 0, 0, nullptr}, {0x22211C, 0, 0, nullptr}, {0x222120, 0, 0, nullptr},
    {0x222124, 0, 0, nullptr}, {0x222128, 0, 0, nullptr}, {0x22212C, 0, 0, nullptr},
    {0x222130, 0, 0, nullptr}, {0x222134, 0, 0, nullptr}, {0x222138, 0, 0, nullptr},
    {0x22213C, 0, 0, nullptr}, {0x222142, 0, 0, nullptr}, {0x222144, 0, 0, nullptr},
    {0x222148, 0, 0, nullptr}, {0x222150, 0, 0, nullptr}, {0x222154, 0, 0, nullptr},
    {0x222158, 0, 0, nullptr}, {0x22215C, 0, 0, nullptr}, {0x222160, 0, 0, nullptr},
    {0x222230, 0, 0, nullptr}, {0x222234, 0, 0, nullptr}, {0x222238, 0, 0, nullptr},
    {0x22223C, 0, 0, nullptr}, {0x222240, 0, 0, nullptr}, {0x2223E8, 0, 0, nullptr},
};

const ControlCode* FindControlCode(ULONG Code) {
    for (const ControlCode& entry : kControlCodes)
        if (entry.Code == Code) return &entry;
    return nullptr;
}

NTSTATUS RunControlCode(DeviceContext* Device, const ControlCode* Entry, const ControlBuffer& Buffer) {
    if (Entry == nullptr) return STATUS_INVALID_PARAMETER;
    if (Entry->Action == nullptr) return STATUS_SUCCESS;
    if (Buffer.Data == nullptr) return STATUS_INVALID_HANDLE;
    if (Buffer.InputLength < Entry->MinInput || Buffer.OutputLength < Entry->MinOutput) return STATUS_BUFFER_TOO_SMALL;
    return Entry->Action(Device, Buffer);
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS HandleControlRequest(DeviceContext* Device, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ControlBuffer buffer = {static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer),
                            stack->Parameters.DeviceIoControl.InputBufferLength,
                            stack->Parameters.DeviceIoControl.OutputBufferLength};
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Whatever the code, the bytes past the input that go back to the caller are the driver's.
    // Only a buffered request's system buffer spans the output (a direct one holds the input).
    if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED && buffer.Data != nullptr && buffer.OutputLength > buffer.InputLength)
        RtlZeroMemory(buffer.Data + buffer.InputLength, buffer.OutputLength - buffer.InputLength);

    NTSTATUS status = RunControlCode(Device, FindControlCode(code), buffer);
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = buffer.OutputLength;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
