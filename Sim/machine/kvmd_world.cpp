/*
 * Wraps one process-wide Kvmd420 in functions that trade in plain types. The keyboards are kept in
 * a table beside it, which Plug fills and Detach and Unload empty; Load must come before Plug or
 * Detach, since both go through the bus.
 */
#include "kvmd_world.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

// The machine first: the contract header builds on the kernel types it brings.
#include "kvmd_machine.h"
#include "kvmd_control.h"

namespace kvmd::world {
namespace {

Kvmd420 g_machine;
// Indexed by the port number itself, so callers must pass 0 to 7.
std::shared_ptr<TarselKeyboard> g_keyboards[8];

}  // namespace

Kvmd420& Machine() { return g_machine; }

bool Load(bool frames) {
    return NT_SUCCESS(g_machine.Load(frames ? kvsim::usb::Timing::Frames : kvsim::usb::Timing::ZeroLatency));
}

void Unload() {
    for (auto& keyboard : g_keyboards) keyboard.reset();
    g_machine.Unload();
}

bool Plug(int port, bool highSpeed) {
    g_keyboards[port] = g_machine.Plug(port, highSpeed ? UsbSpeed::High : UsbSpeed::Full);
    return g_keyboards[port] != nullptr;
}

void Detach(int port) {
    g_machine.bus->Port(port).Detach();
    g_keyboards[port].reset();
}

TarselKeyboard* Keyboard(int port) { return g_keyboards[port].get(); }

int AlternateSetting(int port) {
    // An empty slot and a keyboard without a selected setting both end as -1.
    std::optional<uint8_t> setting = g_keyboards[port] ? g_keyboards[port]->AlternateSetting() : std::nullopt;
    return setting ? *setting : -1;
}

bool ControlDeviceExists(int number) { return NameExists(number, true); }

size_t SettingsWritesSeen(int number) {
    std::u16string name = ControlName(number, true);
    std::string history = kvsim::io::History(kvsim::io::ResolveName(reinterpret_cast<const wchar_t*>(name.c_str())));
    // The control code is sought as hex digits in the history text, so case is levelled first.
    std::transform(history.begin(), history.end(), history.begin(), [](char c) { return char(std::toupper(c)); });
    size_t count = 0;
    for (size_t at = history.find("2221EC"); at != std::string::npos; at = history.find("2221EC", at + 1)) ++count;
    return count;
}

uint32_t HighSpeedAnswer(int number) {
    File* file = Kvmd420::Open(number);
    if (file == nullptr) return 0xFFFFFFFF;
    uint32_t answer = 0;
    uintptr_t information = 0;
    NTSTATUS status = kvsim::usermode::DeviceIoControl(file, IOCTL_KVMD_GET_HIGH_SPEED, nullptr, 0, &answer,
                                                       sizeof(answer), &information);
    // Closed before the result is judged, so success and failure both release the file.
    kvsim::usermode::Close(file);
    // An answer of the wrong size counts as a failure too.
    return NT_SUCCESS(status) && information == sizeof(answer) ? answer : 0xFFFFFFFF;
}

std::string CommonKey() { return kvmd::CommonKey(); }

}  // namespace kvmd::world
