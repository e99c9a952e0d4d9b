// KVMD420 in the machine, seen from code that also includes the Win32 headers (which the kernel
// headers clash with): plain types only. One machine per process, backed by kvmd_machine.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvmd {
class Kvmd420;
}
namespace kvsim::usb {
class TarselKeyboard;
}

namespace kvmd::world {

// The one machine, for code that may include the kernel headers.
Kvmd420& Machine();

// Loads the driver; false when DriverEntry failed. `frames`: transfers take USB frames.
bool Load(bool frames = false);
void Unload();
// Plugs a keyboard into `port`; false when the port refused it.
bool Plug(int port, bool highSpeed);
void Detach(int port);
// The keyboard plugged into `port`; null when none is.
kvsim::usb::TarselKeyboard* Keyboard(int port);
// Interface 0's alternate setting the keyboard on `port` has selected; -1 while unconfigured.
int AlternateSetting(int port);
bool ControlDeviceExists(int number);
// Settings writes (IOCTL_KVMD_SET_SETTINGS) that unit `number`'s control device has seen.
size_t SettingsWritesSeen(int number);
// The unit's answer to IOCTL_KVMD_GET_HIGH_SPEED; 0xFFFFFFFF when the request failed.
uint32_t HighSpeedAnswer(int number);
std::string CommonKey();

}  // namespace kvmd::world
