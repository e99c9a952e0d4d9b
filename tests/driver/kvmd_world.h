// KVMD420 in the machine, seen from a test that also includes the Win32 headers (which the
// kernel headers clash with): plain types only. Backed by kvmd_machine.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvmdtest::world {

void Load();
void Unload();
void Plug(int port, bool highSpeed);
void Detach(int port);
// Interface 0's alternate setting the keyboard on `port` has selected; -1 while unconfigured.
int AlternateSetting(int port);
bool ControlDeviceExists(int number);
// Settings writes (IOCTL_KVMD_SET_SETTINGS) that unit `number`'s control device has seen.
size_t SettingsWritesSeen(int number);
uint32_t HighSpeedAnswer(int number);
std::string CommonKey();

}  // namespace kvmdtest::world
