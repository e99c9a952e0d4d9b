// KVMD420 in a simulated machine: the driver loaded through its own DriverEntry, a USB bus
// whose ports take Tarsel Keyboards, and a user-mode client of the units' control devices.
// Used by the driver's scenario fixture and by the end-to-end test with KVSP420.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wdm.h>

#include "kvmd_control.h"
#include "kvsim/io_manager.h"
#include "kvsim/pnp_manager.h"
#include "kvsim/registry_hive.h"
#include "kvsim/usb_bus.h"
#include "kvsim/usb_keyboard.h"
#include "kvsim/usermode_io.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace kvmdtest {

using kvsim::usb::TarselKeyboard;
using kvsim::usb::UsbSpeed;
using File = kvsim::usermode::File;

inline constexpr char kService[] = "KVMD420";

// The key MidiInLite lives under.
inline std::string CommonKey() { return kvsim::pnp::ServiceKeyPath(kService) + "\\Parameters\\Common"; }

// "\DosDevices\Kvmd4420NNN" (or "\Device\..." with `device`) for unit `number`.
inline std::u16string ControlName(int number, bool device = false) {
    char text[40];
    std::snprintf(text, sizeof(text), "%sKvmd4420%03d", device ? "\\Device\\" : "\\DosDevices\\", number);
    return std::u16string(text, text + std::strlen(text));
}
inline bool NameExists(int number, bool device = false) {
    std::u16string name = ControlName(number, device);
    return kvsim::io::ResolveName(reinterpret_cast<const wchar_t*>(name.c_str())) != nullptr;
}

// What one control request returned: its status, Information, and the caller's output buffer.
struct Reply {
    NTSTATUS status = STATUS_SUCCESS;
    uintptr_t information = 0;
    std::vector<uint8_t> out;
    uint32_t Word(size_t offset) const {
        uint32_t v = 0;
        std::memcpy(&v, out.data() + offset, 4);
        return v;
    }
};

// Sends `code` with `input` and an output buffer of `outLength` bytes prefilled with `fill`.
inline Reply Request(File* file, uint32_t code, const std::vector<uint8_t>& input, uint32_t outLength,
                     uint8_t fill = 0xEE) {
    Reply reply;
    reply.out.assign(outLength, fill);
    reply.status = kvsim::usermode::DeviceIoControl(file, code, input.empty() ? nullptr : input.data(),
                                                    static_cast<uint32_t>(input.size()),
                                                    outLength ? reply.out.data() : nullptr, outLength,
                                                    &reply.information);
    return reply;
}

// One settings block as bytes.
inline std::vector<uint8_t> BlockBytes(const SettingsBlock& block) {
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    return {p, p + sizeof(block)};
}
inline SettingsBlock BlockOf(const Reply& reply) {
    SettingsBlock block{};
    std::memcpy(&block, reply.out.data(), std::min(reply.out.size(), sizeof(block)));
    return block;
}

class Kvmd420 {
public:
    // Loads the driver and creates a bus with five ports (transfers complete at once).
    void Load() {
        kvsim::usb::BusOptions options;
        options.timing = kvsim::usb::Timing::ZeroLatency;
        bus = kvsim::usb::UsbBus::Create(options);
        ASSERT_NE(bus, nullptr);
        ASSERT_EQ(kvsim::pnp::LoadDriver(kService, DriverEntry, &driver), STATUS_SUCCESS);
    }
    // Detaches every keyboard, then unloads the driver.
    void Unload() {
        bus.reset();
        if (driver != nullptr) kvsim::pnp::UnloadDriver(driver);
        driver = nullptr;
    }

    std::shared_ptr<TarselKeyboard> Plug(int port, UsbSpeed speed = UsbSpeed::Full) {
        return PlugLayout(port, kvsim::usb::TarselKeyboardLayout(speed));
    }
    std::shared_ptr<TarselKeyboard> PlugLayout(int port, const kvsim::usb::DeviceModelLayout& layout) {
        auto keyboard = std::make_shared<TarselKeyboard>(layout);
        EXPECT_TRUE(bus->Port(port).Attach(keyboard, driver)) << "port " << port;
        return keyboard;
    }

    // Opens unit `number`'s control device as a user program does; null when that fails.
    static File* Open(int number, NTSTATUS* status = nullptr) {
        File* file = nullptr;
        std::u16string name = ControlName(number);
        NTSTATUS s = kvsim::usermode::Open(reinterpret_cast<const wchar_t*>(name.c_str()), &file);
        if (status != nullptr) *status = s;
        return NT_SUCCESS(s) ? file : nullptr;
    }

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<kvsim::usb::UsbBus> bus;
};

}  // namespace kvmdtest
