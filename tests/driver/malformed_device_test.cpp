// Devices whose descriptors or answers the driver cannot use: each row either starts a unit
// with a control device or leaves the keyboard started and empty (no name, unconfigured),
// with nothing leaked and nothing read out of bounds.
#include "driver_test.h"

namespace kvmdtest {
namespace {

using kvsim::usb::DeviceDescription;
using kvsim::usb::DeviceModelLayout;
using Bytes = std::vector<uint8_t>;

DeviceDescription Described(const DeviceModelLayout& layout, bool refuseBusInterface = false) {
    DeviceDescription description;
    description.layout = layout;
    description.refuseBusInterface = refuseBusInterface;
    return description;
}

DeviceDescription WithPacketSize(uint16_t size) {
    DeviceModelLayout layout = kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full);
    for (auto& setting : layout.settings)
        for (auto& endpoint : setting.endpoints) endpoint.maxPacketSize = size;
    return Described(layout);
}

// The shipped keyboard's configuration set, as its answers start from.
Bytes ShippedSet() { return kvsim::usb::BuildDescriptors(kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full)).configuration; }

Bytes SetClaiming(uint16_t totalLength) {
    Bytes set = ShippedSet();
    set[2] = static_cast<uint8_t>(totalLength);
    set[3] = static_cast<uint8_t>(totalLength >> 8);
    return set;
}

// The shipped set with the bLength of its last descriptor (an endpoint) replaced.
Bytes LastDescriptorLength(uint8_t length) {
    Bytes set = ShippedSet();
    set[set.size() - 7] = length;
    return set;
}

// A keyboard answering its configuration reads with `answers`, the last one repeating.
DeviceDescription Answering(std::vector<Bytes> answers) {
    DeviceDescription description = Described(kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full));
    description.configurationAnswers = std::move(answers);
    return description;
}

TEST_F(DriverTest, DevicesTheDriverCannotUseStartEmpty) {
    struct Case {
        const char* what;
        DeviceDescription device;
        bool unit;  // a numbered unit with its configuration
        uint32_t highSpeed;
    };
    const uint16_t natural = static_cast<uint16_t>(ShippedSet().size());
    const Case cases[] = {
        {"as shipped", Described(kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full)), true, 0},
        {"wTotalLength 0", Answering({SetClaiming(0)}), false, 0},
        {"wTotalLength 5", Answering({SetClaiming(5)}), false, 0},
        {"wTotalLength past what the device returns", Answering({SetClaiming(natural + 16)}), false, 0},
        {"wTotalLength cutting the set short", Answering({SetClaiming(20)}), false, 0},
        {"a descriptor with bLength 0", Answering({LastDescriptorLength(0)}), false, 0},
        {"a descriptor running past the end", Answering({LastDescriptorLength(20)}), false, 0},
        {"a set that changes between the two reads",
         Answering({ShippedSet(), kvsim::usb::BuildDescriptors(kvsim::usb::TarselWithTotalLength(UsbSpeed::Full, 300))
                                      .configuration}),
         false, 0},
        {"interface 0 without endpoints", Described(kvsim::usb::TarselWithEndpointCount(UsbSpeed::Full, 0)), false, 0},
        {"interface 0 with one endpoint", Described(kvsim::usb::TarselWithEndpointCount(UsbSpeed::Full, 1)), false, 0},
        {"maximum packet size 0", WithPacketSize(0), false, 0},
        {"maximum packet size 3", WithPacketSize(3), false, 0},
        {"maximum packet size 4", WithPacketSize(4), true, 0},
        {"IN endpoint first: bound by position", Described(kvsim::usb::TarselInEndpointFirst(UsbSpeed::Full)), true, 0},
        {"descriptor set longer than the first read", Described(kvsim::usb::TarselWithTotalLength(UsbSpeed::Full, 300)),
         true, 0},
        {"high speed", Described(kvsim::usb::TarselKeyboardLayout(UsbSpeed::High)), true, 1},
        {"high speed, bus interface refused", Described(kvsim::usb::TarselKeyboardLayout(UsbSpeed::High), true), true, 0},
    };
    for (const Case& c : cases) {
        auto keyboard = std::make_shared<TarselKeyboard>(c.device);
        ASSERT_TRUE(bus->Port(1).Attach(keyboard, driver)) << c.what;
        EXPECT_TRUE(kvsim::pnp::Started(bus->Port(1).Node())) << c.what;
        EXPECT_EQ(NameExists(1, true), c.unit) << c.what;
        EXPECT_EQ(keyboard->Configuration(), c.unit ? 1 : 0) << c.what;
        if (c.unit) {
            EXPECT_EQ(Word(1, 0x222044), c.highSpeed) << c.what;
        }
        EXPECT_EQ(bus->Port(1).InterfaceReferences(), 0) << c.what << ": the bus interface is released";
        bus->Port(1).Detach();
    }
}

}  // namespace
}  // namespace kvmdtest
