/*
 * Loads the driver next to a simulated USB bus, attaches keyboards to its ports and opens units by
 * their numbered names. Load has to come before Plug, which uses both the bus and the driver
 * object.
 */
#include "kvmd_machine.h"

#include <cstdio>
#include <cstring>

namespace kvmd {

std::string CommonKey() { return kvsim::pnp::ServiceKeyPath(kService) + "\\Parameters\\Common"; }

// Unit 7 gives "\DosDevices\Kvmd4420007". Copying char by char widens the text correctly because
// it is plain ASCII.
std::u16string ControlName(int number, bool device) {
    char text[40];
    std::snprintf(text, sizeof(text), "%sKvmd4420%03d", device ? "\\Device\\" : "\\DosDevices\\", number);
    return std::u16string(text, text + std::strlen(text));
}

bool NameExists(int number, bool device) {
    std::u16string name = ControlName(number, device);
    // The cast relies on wchar_t being 16 bits wide in this build.
    return kvsim::io::ResolveName(reinterpret_cast<const wchar_t*>(name.c_str())) != nullptr;
}

NTSTATUS Kvmd420::Load(kvsim::usb::Timing timing) {
    kvsim::usb::BusOptions options;
    options.timing = timing;
    bus = kvsim::usb::UsbBus::Create(options);
    return kvsim::pnp::LoadDriver(kService, DriverEntry, &driver);
}

void Kvmd420::Unload() {
    // The bus goes first so that the driver is still loaded while its keyboards detach.
    bus.reset();
    if (driver != nullptr) kvsim::pnp::UnloadDriver(driver);
    driver = nullptr;
}

std::shared_ptr<TarselKeyboard> Kvmd420::Plug(int port, UsbSpeed speed) {
    return PlugLayout(port, kvsim::usb::TarselKeyboardLayout(speed));
}

std::shared_ptr<TarselKeyboard> Kvmd420::PlugLayout(int port, const kvsim::usb::DeviceModelLayout& layout) {
    auto keyboard = std::make_shared<TarselKeyboard>(layout);
    // On refusal the local pointer is dropped and the caller gets null.
    return bus->Port(port).Attach(keyboard, driver) ? keyboard : nullptr;
}

File* Kvmd420::Open(int number, NTSTATUS* status) {
    File* file = nullptr;
    std::u16string name = ControlName(number);
    NTSTATUS s = kvsim::usermode::Open(reinterpret_cast<const wchar_t*>(name.c_str()), &file);
    if (status != nullptr) *status = s;
    return NT_SUCCESS(s) ? file : nullptr;
}

}  // namespace kvmd
