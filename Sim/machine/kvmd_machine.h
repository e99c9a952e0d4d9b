// KVMD420 in a simulated machine: the driver loaded through its own DriverEntry, a USB bus
// whose ports take Tarsel Keyboards, and the names of the units' control devices. Shared by
// kvmd-sim and the driver's tests (which add their assertions around it). The machine must be
// booted first.
#pragma once

#include <memory>
#include <string>

#include <wdm.h>

#include "kvsim/io_manager.h"
#include "kvsim/pnp_manager.h"
#include "kvsim/usb_bus.h"
#include "kvsim/usb_keyboard.h"
#include "kvsim/usermode_io.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace kvmd {

using kvsim::usb::TarselKeyboard;
using kvsim::usb::UsbSpeed;
using File = kvsim::usermode::File;

inline constexpr char kService[] = "KVMD420";

// The key MidiInLite lives under.
std::string CommonKey();

// "\DosDevices\Kvmd4420NNN" (or "\Device\..." with `device`) for unit `number`.
std::u16string ControlName(int number, bool device = false);
bool NameExists(int number, bool device = false);

class Kvmd420 {
public:
    // Loads the driver and creates a bus with five ports; transfers complete at once unless
    // `timing` says frames. The driver's status (the bus is made either way).
    NTSTATUS Load(kvsim::usb::Timing timing = kvsim::usb::Timing::ZeroLatency);
    // Detaches every keyboard, then unloads the driver.
    void Unload();

    // A keyboard on `port` (1 to 5); null when the port refused it.
    std::shared_ptr<TarselKeyboard> Plug(int port, UsbSpeed speed = UsbSpeed::Full);
    std::shared_ptr<TarselKeyboard> PlugLayout(int port, const kvsim::usb::DeviceModelLayout& layout);

    // Opens unit `number`'s control device as a user program does; null when that fails.
    static File* Open(int number, NTSTATUS* status = nullptr);

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<kvsim::usb::UsbBus> bus;
};

}  // namespace kvmd
