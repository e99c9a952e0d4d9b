// The virtual keyboard's descriptor sets, read the way a driver reads them: through the USBD
// parse routines. Also the parse routines' handling of broken sets.
#include <gtest/gtest.h>

#include <vector>

#include "kvsim/usb_tarsel_descriptors.h"
#include "kvsim/verifier.h"
#include "usbdlib.h"

namespace kvsim::usb {
namespace {

// The returned pointers point into the bytes of `set`, in the order the device lists them, so
// `set` must stay alive and unchanged while they are used. `iface` must be a non-null descriptor
// from that same set, since its bLength is read at once to find where the walk starts.
std::vector<PUSB_ENDPOINT_DESCRIPTOR> EndpointsOf(const DescriptorSet& set,
                                                  PUSB_INTERFACE_DESCRIPTOR iface) {
    // Endpoint descriptors follow their interface descriptor up to the next interface.
    std::vector<PUSB_ENDPOINT_DESCRIPTOR> result;
    const ULONG total = set.Configuration()->wTotalLength;
    PVOID position = reinterpret_cast<PUCHAR>(iface) + iface->bLength;
    // Type -1 matches a descriptor of any type, so the loop sees each one in turn and ends when
    // the parse returns null at the end of the set or at a descriptor that does not fit.
    while (PUSB_COMMON_DESCRIPTOR d =
               USBD_ParseDescriptors(set.Configuration(), total, position, -1)) {
        // Without this stop, setting 0 of the plain keyboard set would also collect the endpoints
        // of setting 1 and give 4 instead of 2.
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            result.push_back(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d));
        }
        // The parse considers the descriptor at `position` itself first, so without this step it
        // would return the same one forever.
        position = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
    return result;
}

// One speed and alternate setting, with the transfer type its IN endpoint must have; the OUT
// endpoint is bulk in every case.
struct SettingCase {
    UsbSpeed speed;
    UCHAR alternateSetting;
    UCHAR inType;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingCase. The int conversion prints the setting as a number, not as a character.
void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << (c.speed == UsbSpeed::High ? "high speed" : "full speed") << ", alternate setting "
        << int{c.alternateSetting};
}

class TarselSettings : public testing::TestWithParam<SettingCase> {};

TEST_P(TarselSettings, ParseGivesOutThenInEndpointOfTheSpeedsSize) {
    const SettingCase c = GetParam();
    const DescriptorSet set = BuildDescriptors(TarselKeyboardLayout(c.speed));
    const USHORT mps = c.speed == UsbSpeed::High ? 512 : 64;

    // The parse calls trust wTotalLength as their bound, so it is checked against the real size
    // first. The USHORT cast copies the field out of its packed struct, because gtest takes
    // operands by reference and the field may be unaligned.
    ASSERT_EQ(USHORT(set.Configuration()->wTotalLength), set.configuration.size());
    PUSB_INTERFACE_DESCRIPTOR iface =
        USBD_ParseConfigurationDescriptor(set.Configuration(), 0, c.alternateSetting);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->bInterfaceNumber, 0);
    EXPECT_EQ(iface->bAlternateSetting, c.alternateSetting);
    ASSERT_EQ(iface->bNumEndpoints, 2);

    const auto eps = EndpointsOf(set, iface);
    // An assertion that ends the test, because the lines below index eps[0] and eps[1].
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_TRUE(USB_ENDPOINT_DIRECTION_OUT(eps[0]->bEndpointAddress));
    EXPECT_TRUE(USB_ENDPOINT_DIRECTION_IN(eps[1]->bEndpointAddress));
    EXPECT_EQ(eps[0]->bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_BULK);
    EXPECT_EQ(eps[1]->bmAttributes & USB_ENDPOINT_TYPE_MASK, c.inType);
    if (c.inType == USB_ENDPOINT_TYPE_INTERRUPT) {
        EXPECT_GT(eps[1]->bInterval, 1);
    }
    for (auto* e : eps) EXPECT_EQ(USHORT(e->wMaxPacketSize), mps);
}

INSTANTIATE_TEST_SUITE_P(
    SpeedsAndSettings, TarselSettings,
    testing::Values(SettingCase{UsbSpeed::Full, 0, USB_ENDPOINT_TYPE_BULK},
                    SettingCase{UsbSpeed::Full, 1, USB_ENDPOINT_TYPE_INTERRUPT},
                    SettingCase{UsbSpeed::High, 0, USB_ENDPOINT_TYPE_BULK},
                    SettingCase{UsbSpeed::High, 1, USB_ENDPOINT_TYPE_INTERRUPT}));

TEST(TarselDescriptors, DeviceDescriptorAndSetHeader) {
    for (UsbSpeed speed : {UsbSpeed::Full, UsbSpeed::High}) {
        const DescriptorSet set = BuildDescriptors(TarselKeyboardLayout(speed));
        ASSERT_EQ(set.device.size(), sizeof(USB_DEVICE_DESCRIPTOR));
        const USB_DEVICE_DESCRIPTOR* d = set.Device();
        EXPECT_EQ(d->bLength, 18);
        EXPECT_EQ(d->bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
        // Binary-coded decimal: 0x0200 is USB 2.0 and 0x0110 is USB 1.1.
        EXPECT_EQ(USHORT(d->bcdUSB), speed == UsbSpeed::High ? 0x0200 : 0x0110);
        EXPECT_EQ(USHORT(d->idVendor), kTarselVendorId);
        EXPECT_EQ(USHORT(d->idProduct), kTarselProductId);
        EXPECT_EQ(d->bNumConfigurations, 1);
        const PUSB_CONFIGURATION_DESCRIPTOR c = set.Configuration();
        EXPECT_EQ(c->bDescriptorType, USB_CONFIGURATION_DESCRIPTOR_TYPE);
        EXPECT_EQ(c->bNumInterfaces, 1);
        // The shipped set fits in the driver's 136-byte first read.
        EXPECT_LT(USHORT(c->wTotalLength), 136);
        // The set holds only interface 0 with settings 0 and 1; asking for setting 2 or interface
        // 1 must give null, not the nearest match.
        EXPECT_EQ(USBD_ParseConfigurationDescriptor(c, 0, 2), nullptr);
        EXPECT_EQ(USBD_ParseConfigurationDescriptor(c, 1, 0), nullptr);
    }
}

TEST(TarselDescriptors, EdgeCaseVariants) {
    // IN endpoint first: the parse still reports it first, as the device lists it.
    DescriptorSet set = BuildDescriptors(TarselInEndpointFirst(UsbSpeed::Full));
    auto eps = EndpointsOf(set, USBD_ParseConfigurationDescriptor(set.Configuration(), 0, 1));
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_TRUE(USB_ENDPOINT_DIRECTION_IN(eps[0]->bEndpointAddress));

    // With 0 endpoints the list must come out empty, without borrowing endpoints from a following
    // interface.
    for (size_t count : {size_t{0}, size_t{1}}) {
        set = BuildDescriptors(TarselWithEndpointCount(UsbSpeed::High, count));
        PUSB_INTERFACE_DESCRIPTOR iface =
            USBD_ParseConfigurationDescriptor(set.Configuration(), 0, 0);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->bNumEndpoints, count);
        EXPECT_EQ(EndpointsOf(set, iface).size(), count);
    }

    // Longer than the first read: class-specific descriptors sit between interface and
    // endpoints, and both settings are still found whole.
    for (USHORT total : {USHORT{137}, USHORT{300}, USHORT{600}}) {
        // 137 is the first length that a 136-byte read cuts short; 300 (0x012C) and 600 (0x0258)
        // also need the high byte of wTotalLength.
        set = BuildDescriptors(TarselWithTotalLength(UsbSpeed::Full, total));
        EXPECT_EQ(USHORT(set.Configuration()->wTotalLength), total);
        EXPECT_EQ(set.configuration.size(), total);
        for (UCHAR alt : {0, 1}) {
            PUSB_INTERFACE_DESCRIPTOR iface =
                USBD_ParseConfigurationDescriptor(set.Configuration(), 0, alt);
            ASSERT_NE(iface, nullptr) << total;
            EXPECT_EQ(EndpointsOf(set, iface).size(), 2u) << total;
        }
    }
}

TEST(UsbdParse, ExMatchesEveryCriterionAndResumesFromStart) {
    const DescriptorSet set = BuildDescriptors(TarselKeyboardLayout(UsbSpeed::Full));
    const PUSB_CONFIGURATION_DESCRIPTOR c = set.Configuration();
    // Each -1 leaves a criterion open: here only interface number 0 is asked for, so the first
    // setting in the set wins.
    PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(c, c, 0, -1, -1, -1, -1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bAlternateSetting, 0);
    // The search includes its start position, so it resumes just behind `first`; starting at
    // `first` would find setting 0 again.
    PUSB_INTERFACE_DESCRIPTOR second = USBD_ParseConfigurationDescriptorEx(
        c, reinterpret_cast<PUCHAR>(first) + first->bLength, 0, -1, -1, -1, -1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bAlternateSetting, 1);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, USB_DEVICE_CLASS_AUDIO, -1, -1),
              nullptr);
    // All the criteria given must hold together, and the result is the same address inside the set
    // as `second`, not just an equal descriptor.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, -1, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC,
                                                  0, 0),
              second);
}

// Broken sets: the walk stops at the first descriptor that does not fit, and never reads
// past wTotalLength.
TEST(UsbdParse, BrokenSetsStopTheWalk) {
    const DescriptorSet good = BuildDescriptors(TarselKeyboardLayout(UsbSpeed::Full));
    const size_t secondSetting = 9 + 9 + 7 + 7;  // offset of alternate setting 1

    std::vector<uint8_t> zeroLength = good.configuration;
    // Offset 18. Setting 0 at offset 9 lies before the broken descriptor and is still found;
    // setting 1 at 32 lies behind it and cannot be reached.
    zeroLength[9 + 9] = 0;  // first endpoint's bLength
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(zeroLength.data());
    EXPECT_NE(USBD_ParseConfigurationDescriptor(c, 0, 0), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(c, 0, 1), nullptr);

    std::vector<uint8_t> cut = good.configuration;
    c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cut.data());
    // 32 + 5 = 37, while the 9-byte interface descriptor needs 41. Its bytes are still in the
    // vector, so only the bound taken from wTotalLength hides them.
    c->wTotalLength = static_cast<USHORT>(secondSetting + 5);  // setting 1 cut in the middle
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(c, 0, 1), nullptr);

    std::vector<uint8_t> overlong = good.configuration;
    // Offset 32 + 9 + 7 = 48, where only 7 of the 55 bytes remain. The parse below starts right on
    // this descriptor, so nothing before it can end the walk.
    overlong[secondSetting + 9 + 7] = 200;  // last endpoint claims to run past the end
    EXPECT_EQ(USBD_ParseDescriptors(overlong.data(), static_cast<ULONG>(overlong.size()),
                                    overlong.data() + secondSetting + 9 + 7, -1),
              nullptr);

    std::vector<uint8_t> shortInterface = good.configuration;
    // The type byte still says interface. Stepping 2 bytes lands on offset 11, the old
    // bInterfaceNumber, whose 0 then reads as a bLength of 0 and ends the walk.
    shortInterface[9] = 2;  // an "interface" of 2 bytes is stepped over, not read
    c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(shortInterface.data());
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1), nullptr);
}

TEST(UsbdParse, NullDescriptorIsReported) {
    // Announced before the calls, one report for each: a report nobody expects fails the test, and
    // so does an expectation left unmet.
    Verifier::Get().Expect("USBD_INVALID_PARAMETER", 2);
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(nullptr, 0, 0), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(nullptr, 10, nullptr, -1), nullptr);
}

}  // namespace
}  // namespace kvsim::usb
