// MidiInLite in the registry: "MidiInLite" (REG_DWORD) under the service key's
// "Parameters\Common", both subkeys created when missing. Registry failures are silent: a key
// that can neither be opened nor created leaves the record's MidiInLite as it was; a value that
// is missing or too large for the query buffer reads as 0. Called under the settings store's
// mutex, at PASSIVE_LEVEL.
#include "core/settings_store.h"

namespace {

// The service-key path DriverEntry was given, zero-terminated; null when it could not be kept
// (the registry is then neither read nor written).
PWSTR SavedRegistryPath = nullptr;

// Query buffer: the full-information header (20 bytes), the 10-character name with room to
// spare, and four data bytes; a value with more data does not fit and reads as 0.
constexpr ULONG kMidiInLiteQueryBytes = 64;

// Opens `Name` under `Root` (or the absolute path when Root is null) with full access, creating
// it as an ordinary non-volatile key when it does not exist.
NTSTATUS OpenOrCreateKey(HANDLE Root, PCWSTR Name, BOOLEAN Create, PHANDLE Key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root, nullptr);
    NTSTATUS status = ZwOpenKey(Key, KEY_ALL_ACCESS, &attributes);
    if (NT_SUCCESS(status) || !Create) return status;
    ULONG disposition = 0;
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

// The "Common" key under the service key's "Parameters"; each key in the chain is closed as
// soon as the next is open.
NTSTATUS OpenCommonKey(PHANDLE Common) {
    if (SavedRegistryPath == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    HANDLE service = nullptr;
    NTSTATUS status = OpenOrCreateKey(nullptr, SavedRegistryPath, FALSE, &service);
    if (!NT_SUCCESS(status)) return status;
    HANDLE parameters = nullptr;
    status = OpenOrCreateKey(service, L"Parameters", TRUE, &parameters);
    ZwClose(service);
    if (!NT_SUCCESS(status)) return status;
    status = OpenOrCreateKey(parameters, L"Common", TRUE, Common);
    ZwClose(parameters);
    return status;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID SaveRegistryPath(PCUNICODE_STRING RegistryPath) {
    PAGED_CODE();
    const ULONG characters = RegistryPath->Length / sizeof(WCHAR);
    SavedRegistryPath = static_cast<PWSTR>(ExAllocatePool(NonPagedPoolNx, (characters + 1) * sizeof(WCHAR)));
    if (SavedRegistryPath == nullptr) return;
    RtlCopyMemory(SavedRegistryPath, RegistryPath->Buffer, characters * sizeof(WCHAR));
    SavedRegistryPath[characters] = 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID FreeRegistryPath() {
    PAGED_CODE();
    if (SavedRegistryPath != nullptr) ExFreePoolWithTag(SavedRegistryPath, 0);
    SavedRegistryPath = nullptr;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID ReadMidiInLite(SettingsRecord* Record) {
    PAGED_CODE();
    HANDLE common = nullptr;
    if (!NT_SUCCESS(OpenCommonKey(&common))) return;
    ULONG value = 0;
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePool(NonPagedPoolNx, kMidiInLiteQueryBytes));
    if (info != nullptr) {
        RtlZeroMemory(info, kMidiInLiteQueryBytes);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"MidiInLite");
        ULONG resultLength = 0;
        NTSTATUS status = ZwQueryValueKey(common, &name, KeyValueFullInformation, info, kMidiInLiteQueryBytes, &resultLength);
        // Whatever the type, the first (at most four) data bytes are the number; the data's
        // place is the registry's word and must lie inside what the query returned.
        const ULONG bytes = info->DataLength < sizeof(value) ? info->DataLength : sizeof(value);
        if (NT_SUCCESS(status) && resultLength <= kMidiInLiteQueryBytes && info->DataOffset <= resultLength &&
            bytes <= resultLength - info->DataOffset)
            RtlCopyMemory(&value, reinterpret_cast<PUCHAR>(info) + info->DataOffset, bytes);
        ExFreePoolWithTag(info, 0);
    }
    // Only the low 16 bits persist.
    Record->MidiInLite = static_cast<LONG>(value & 0xFFFF);
    ZwClose(common);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID WriteMidiInLite(const SettingsRecord* Record) {
    PAGED_CODE();
    HANDLE common = nullptr;
    if (!NT_SUCCESS(OpenCommonKey(&common))) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"MidiInLite");
    ULONG value = static_cast<ULONG>(Record->MidiInLite) & 0xFFFF;
    ZwSetValueKey(common, &name, 0, REG_DWORD, &value, sizeof(value));
    ZwClose(common);
}
