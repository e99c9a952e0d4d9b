// The control-device driver of the tests: a kernel driver whose named devices user-mode code
// opens with CreateFileW and talks to with DeviceIoControl. Each device is created with a
// number the test chooses, a device name and a symbolic link, and buffered I/O. Create,
// cleanup and close succeed and are counted per device; every device-control request goes to
// the test's handler with the system buffer. Unloading deletes the devices and links left.
#pragma once

#include <functional>
#include <string>

#include <wdm.h>

namespace kvsim::test {

struct ControlRequest {
    int device;  // the number the device was created with
    ULONG code;
    PUCHAR buffer;  // the system buffer: max(inLength, outLength) bytes, or NULL
    ULONG inLength;
    ULONG outLength;
};
// Answers a request: returns its status and sets *information (bytes to copy back).
using ControlHandler = std::function<NTSTATUS(const ControlRequest& request, ULONG_PTR* information)>;

// Loads the driver as service `serviceName`; requests go to `handler`.
void LoadControlDriver(const std::string& serviceName, ControlHandler handler);
void UnloadControlDriver();

// Creates device `number` as `deviceName` ("\Device\...") with the link `linkName`
// ("\DosDevices\..."); false when either cannot be created.
bool AddControlDevice(int number, PCWSTR deviceName, PCWSTR linkName);
// Deletes the link only: the name goes, open handles keep working.
void RemoveControlLink(int number);
// Deletes the link and the device.
void RemoveControlDevice(int number);

int ControlCreates(int number);  // IRP_MJ_CREATE requests the device saw
int ControlCloses(int number);   // IRP_MJ_CLOSE requests

}  // namespace kvsim::test
