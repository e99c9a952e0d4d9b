// The device-file tests' device: "\Device\KvEcho" with the link "\DosDevices\KvEcho001" on
// the shared control-device driver (test_control_driver.h), answering buffered device control
// requests.
#pragma once

#include <cstdint>

namespace echo {

// METHOD_BUFFERED codes: reverse the input into the output (information = input length);
// always fail with STATUS_INVALID_PARAMETER; answer 8 bytes, or STATUS_BUFFER_OVERFLOW with as
// many as fit when the output is shorter.
constexpr uint32_t kReverse = (0x22u << 16) | (0x801u << 2);
constexpr uint32_t kFail = (0x22u << 16) | (0x802u << 2);
constexpr uint32_t kEight = (0x22u << 16) | (0x803u << 2);

void Load();
void Unload();
// Opens seen by the driver, and cleanups and closes.
int Creates();
int Closes();

}  // namespace echo
