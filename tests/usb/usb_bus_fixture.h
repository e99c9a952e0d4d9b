// Fixture for the USB bus tests: a booted machine, the test client driver, a bus with five
// ports (zero latency, completion inside the call unless a test changes it) and a keyboard
// model ready to plug in. TearDown detaches everything before the leak check.
#pragma once

#include <memory>
#include <vector>

#include "kvsim/machine.h"
#include "kvsim/usb_bus.h"
#include "kvsim/usb_keyboard.h"
#include "machine_test.h"
#include "usb_client_driver.h"

namespace usbtest {

using kvsim::usb::BusOptions;
using kvsim::usb::CompletionContext;
using kvsim::usb::TarselKeyboard;
using kvsim::usb::Timing;
using kvsim::usb::UsbBus;
using kvsim::usb::UsbSpeed;

constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x82;

class UsbBusTest : public kvsim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        client = LoadClientDriver();
        ASSERT_NE(client, nullptr);
        BusOptions options;
        options.timing = Timing::ZeroLatency;
        bus = UsbBus::Create(options);
        ASSERT_NE(bus, nullptr);
        keyboard = std::make_shared<TarselKeyboard>();
    }
    void TearDown() override {
        // Transfers still pending fail first, so that no slot is freed while in flight.
        for (int port = 1; port <= bus->PortCount(); ++port) bus->Port(port).Disconnect();
        kvsim::Machine::Settle();
        slots.clear();
        bus.reset();
        kvsim::pnp::UnloadDriver(client);
        MachineTest::TearDown();
    }

    // Plugs the keyboard into port 1 under the client driver; its PDO.
    PDEVICE_OBJECT Plug(std::shared_ptr<kvsim::usb::UsbDeviceModel> model = nullptr) {
        EXPECT_TRUE(bus->Port(1).Attach(model ? model : keyboard, client));
        return bus->Port(1).Pdo();
    }
    // Plugs, configures and selects interface 0 in `alternate`; the two pipes (OUT, IN).
    std::vector<USBD_PIPE_INFORMATION> PlugAndSelect(UCHAR alternate = 0,
                                                      std::shared_ptr<kvsim::usb::UsbDeviceModel> model = nullptr) {
        pdo = Plug(model);
        EXPECT_EQ(Configure(pdo, &configHandle, &config), STATUS_SUCCESS);
        Selection s = SelectInterface(pdo, configHandle, config, alternate);
        EXPECT_EQ(s.status, STATUS_SUCCESS);
        return s.pipes;
    }
    TransferSlot& NewSlot(ULONG size = 512) {
        slots.push_back(std::make_unique<TransferSlot>(pdo, size));
        return *slots.back();
    }

    PDRIVER_OBJECT client = nullptr;
    std::unique_ptr<UsbBus> bus;
    std::shared_ptr<TarselKeyboard> keyboard;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_CONFIGURATION_HANDLE configHandle = nullptr;
    std::vector<uint8_t> config;
    std::vector<std::unique_ptr<TransferSlot>> slots;
};

}  // namespace usbtest
