#include "DeviceAccess.h"

#include <stddef.h>
#include <string.h>

#include "ProductNames.h"

namespace {

// Opens one control device for reading and writing, unshared; INVALID_HANDLE_VALUE when the
// unit is not there.
HANDLE OpenUnit(LPCWSTR name) {
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// One request on its own handle. The unit answers when its name opens and the driver
// completes the request successfully with the whole block; a shorter reply leaves part of the
// block as it was sent and is not taken as an answer.
BOOL SendBlock(LPCWSTR name, DWORD code, SettingsBlock& block) {
    HANDLE device = OpenUnit(name);
    if (device == INVALID_HANDLE_VALUE) return FALSE;
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(device, code, &block, sizeof(block), &block, sizeof(block), &returned, nullptr);
    ::CloseHandle(device);
    return ok && returned == sizeof(block);
}

}  // namespace

void FillDeviceNameTable(DeviceNameTable& table) {
    for (int k = 0; k < KVMD_MAX_UNITS; ++k)
        ::wsprintfW(table.Names[k], KVMD_CONTROL_USER_FORMAT, KVMD_CONTROL_BASE_NAME, k + 1);
}

int ProbeUnits(const DeviceNameTable& table) {
    int found = 0;
    for (int k = 0; k < KVMD_MAX_UNITS; ++k) {
        HANDLE device = OpenUnit(table.Names[k]);
        if (device == INVALID_HANDLE_VALUE) continue;
        ::CloseHandle(device);
        ++found;
    }
    return found;
}

BOOL ReadSettings(const DeviceNameTable& table, SettingsRecord& record) {
    // The request's content is not significant to the driver; a result word of 0 in what we
    // send means that a reply which does not set it counts as "no settings".
    SettingsBlock block;
    InitDefaultSettings(&block.Record);
    block.ResultWord = 0;
    for (int k = 0; k < KVMD_MAX_UNITS; ++k) {
        if (!SendBlock(table.Names[k], IOCTL_KVMD_GET_SETTINGS, block)) continue;
        // Only the first unit that answers is read.
        if (block.ResultWord == 0) return FALSE;
        record = block.Record;
        return TRUE;
    }
    return FALSE;
}

BOOL WriteSettings(const DeviceNameTable& table, const SettingsRecord& record, ULONG* combined) {
    ULONG result = KVSP_WRITE_NO_CHANGE;
    BOOL answered = FALSE;
    for (int k = 0; k < KVMD_MAX_UNITS; ++k) {
        // Every unit gets the same record, whatever the earlier ones answered.
        SettingsBlock block;
        block.Record = record;
        block.ResultWord = 0;
        if (!SendBlock(table.Names[k], IOCTL_KVMD_SET_SETTINGS, block)) continue;
        answered = TRUE;
        switch (block.ResultWord) {
        case KVMD_RESULT_IMMEDIATE_CHANGED:
            if (result != KVSP_WRITE_RECONNECT) result = KVSP_WRITE_IN_USE;
            break;
        case KVMD_RESULT_START_TIME_CHANGED:
        case KVMD_RESULT_START_TIME_CHANGED | KVMD_RESULT_IMMEDIATE_CHANGED:
            result = KVSP_WRITE_RECONNECT;
            break;
        default:
            break;
        }
    }
    if (answered && combined) *combined = result;
    return answered;
}
