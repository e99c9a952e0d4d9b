// Devices whose descriptors or answers the driver cannot use: each row either starts a unit
// with a control device or leaves the keyboard started and empty (no name, unconfigured),
// with nothing leaked and nothing read out of bounds.
#include "driver_test.h"

namespace kvmdtest {
namespace {

using kvsim::usb::DeviceModelLayout;

DeviceModelLayout WithPacketSize(uint16_t size) {
    DeviceModelLayout layout = kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full);
    for (auto& setting : layout.settings)
        for (auto& endpoint : setting.endpoints) endpoint.maxPacketSize = size;
    return layout;
}

TEST_F(DriverTest, DevicesTheDriverCannotUseStartEmpty) {
    struct Case {
        const char* what;
        DeviceModelLayout layout;
        bool refuseBusInterface;
        bool unit;  // a numbered unit with its configuration
        uint32_t highSpeed;
    };
    const Case cases[] = {
        {"as shipped", kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full), false, true, 0},
        {"interface 0 without endpoints", kvsim::usb::TarselWithEndpointCount(UsbSpeed::Full, 0), false, false, 0},
        {"interface 0 with one endpoint", kvsim::usb::TarselWithEndpointCount(UsbSpeed::Full, 1), false, false, 0},
        {"maximum packet size 0", WithPacketSize(0), false, false, 0},
        {"maximum packet size 3", WithPacketSize(3), false, false, 0},
        {"maximum packet size 4", WithPacketSize(4), false, true, 0},
        {"IN endpoint first: bound by position", kvsim::usb::TarselInEndpointFirst(UsbSpeed::Full), false, true, 0},
        {"descriptor set longer than the first read", kvsim::usb::TarselWithTotalLength(UsbSpeed::Full, 300), false,
         true, 0},
        {"high speed", kvsim::usb::TarselKeyboardLayout(UsbSpeed::High), false, true, 1},
        {"high speed, bus interface refused", kvsim::usb::TarselKeyboardLayout(UsbSpeed::High), true, true, 0},
    };
    for (const Case& c : cases) {
        kvsim::usb::AttachOptions options;
        options.pnp.start = false;
        auto keyboard = std::make_shared<TarselKeyboard>(c.layout);
        ASSERT_TRUE(bus->Port(1).Attach(keyboard, driver, options)) << c.what;
        if (c.refuseBusInterface) {
            kvsim::usb::RequestFault fault;
            fault.times = -1;
            bus->Port(1).FailRequest(kvsim::usb::UsbRequest::BusInterface, fault);
        }
        kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
        ASSERT_NE(node, nullptr) << c.what;
        EXPECT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(NameExists(1, true), c.unit) << c.what;
        EXPECT_EQ(keyboard->Configuration(), c.unit ? 1 : 0) << c.what;
        if (c.unit) {
            EXPECT_EQ(Word(1, IOCTL_KVMD_GET_HIGH_SPEED), c.highSpeed) << c.what;
        }
        EXPECT_EQ(bus->Port(1).InterfaceReferences(), 0) << c.what << ": the bus interface is released";
        bus->Port(1).Detach();
    }
}

}  // namespace
}  // namespace kvmdtest
