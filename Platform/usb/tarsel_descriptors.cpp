// Builds the virtual keyboard's descriptors from a small layout, byte by byte in wire order.
#include "kvsim/usb_tarsel_descriptors.h"

#include <algorithm>
#include <cassert>

namespace kvsim::usb {

namespace {

// Turns a layout, which is a plain list of interface settings and their endpoints, into the device
// and configuration descriptor bytes that a USB device reports. One function makes the keyboard's
// base layout, and the variants start from it and change one aspect: endpoint order, endpoint
// count or total length. The builder then writes a layout out in a single pass. Its output and the
// length calculation must count the same parts, because the total length goes into the header
// before those parts are appended.
constexpr uint8_t kLightLoadFullSpeedInterval = 8;  // 8 ms
constexpr uint8_t kLightLoadHighSpeedInterval = 7;  // 2^6 microframes = 8 ms

// Low byte first, as USB puts 16-bit fields on the wire: 0x0110 becomes 10 01.
void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Appends class-specific filler descriptors of `bytes` bytes in all (at least 2 when not 0),
// each at most 255 bytes long and each at least 2.
void PutFiller(std::vector<uint8_t>& out, size_t bytes) {
    assert(bytes == 0 || bytes >= 2);
    while (bytes > 0) {
        size_t chunk = std::min<size_t>(bytes, 255);
        // With 256 bytes to fill, a 255-byte chunk would strand one byte, too few for a length and
        // a type. The chunk shrinks to 254 and the last descriptor gets 2.
        if (bytes - chunk == 1) chunk -= 1;  // never leave a 1-byte remainder
        out.push_back(static_cast<uint8_t>(chunk));
        out.push_back(kCsInterfaceDescriptorType);
        for (size_t i = 2; i < chunk; ++i) out.push_back(static_cast<uint8_t>(i));
        bytes -= chunk;
    }
}

size_t SettingLength(const InterfaceSettingLayout& s) {
    return sizeof(USB_INTERFACE_DESCRIPTOR) + s.classSpecificBytes +
           s.endpoints.size() * sizeof(USB_ENDPOINT_DESCRIPTOR);
}

}  // namespace

DeviceModelLayout TarselKeyboardLayout(UsbSpeed speed) {
    const uint16_t mps = MaxPacketFor(speed);
    DeviceModelLayout layout;
    layout.speed = speed;
    InterfaceSettingLayout standard;
    standard.alternateSetting = 0;
    standard.endpoints = {
        {kTarselOutEndpoint, USB_ENDPOINT_TYPE_BULK, mps, 0},
        {kTarselInEndpoint, USB_ENDPOINT_TYPE_BULK, mps, 0},
    };
    InterfaceSettingLayout lightLoad = standard;
    lightLoad.alternateSetting = 1;
    // Index 1 is the IN endpoint in the list above. Only its type and interval differ from setting
    // 0; OUT stays bulk in both settings.
    lightLoad.endpoints[1] = {kTarselInEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, mps,
                              speed == UsbSpeed::High ? kLightLoadHighSpeedInterval
                                                      : kLightLoadFullSpeedInterval};
    layout.settings = {standard, lightLoad};
    return layout;
}

DeviceModelLayout TarselInEndpointFirst(UsbSpeed speed) {
    DeviceModelLayout layout = TarselKeyboardLayout(speed);
    // The base layout gives each setting two endpoints, so both indexes exist. Type and interval
    // move along with the address.
    for (InterfaceSettingLayout& s : layout.settings) std::swap(s.endpoints[0], s.endpoints[1]);
    return layout;
}

DeviceModelLayout TarselWithEndpointCount(UsbSpeed speed, size_t endpoints) {
    DeviceModelLayout layout = TarselKeyboardLayout(speed);
    for (InterfaceSettingLayout& s : layout.settings) {
        // The minimum lets this only shrink the list: 1 keeps the first endpoint (OUT), 0 keeps
        // none, and 5 still leaves two.
        s.endpoints.resize(std::min(endpoints, s.endpoints.size()));
    }
    return layout;
}

DeviceModelLayout TarselWithTotalLength(UsbSpeed speed, uint16_t totalLength) {
    DeviceModelLayout layout = TarselKeyboardLayout(speed);
    const uint16_t natural = NaturalTotalLength(layout);
    assert(totalLength >= natural);
    // Class-specific descriptors after the first interface descriptor, so that a parser has
    // to step over them to reach the endpoints and the second setting.
    const uint16_t extra = static_cast<uint16_t>(totalLength - natural);
    // Two settings with two endpoints and no filler take 9 + 2 * (9 + 2 * 7) = 55 bytes. Asking
    // for 100 adds 45 filler bytes. Asking for 56 adds 2, since one byte cannot form a descriptor,
    // and the set comes out at 57.
    layout.settings[0].classSpecificBytes = extra == 1 ? 2 : extra;
    return layout;
}

// Leaves padToTotalLength out, so the builder can tell by comparison how much padding to append.
uint16_t NaturalTotalLength(const DeviceModelLayout& layout) {
    size_t total = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    for (const InterfaceSettingLayout& s : layout.settings) total += SettingLength(s);
    return static_cast<uint16_t>(total);
}

DescriptorSet BuildDescriptors(const DeviceModelLayout& layout) {
    DescriptorSet set;

    std::vector<uint8_t>& d = set.device;
    d.push_back(sizeof(USB_DEVICE_DESCRIPTOR));
    d.push_back(USB_DEVICE_DESCRIPTOR_TYPE);
    Put16(d, layout.speed == UsbSpeed::High ? 0x0200 : 0x0110);
    d.push_back(USB_DEVICE_CLASS_RESERVED);  // class given per interface
    d.push_back(0);
    d.push_back(0);
    d.push_back(64);  // bMaxPacketSize0
    Put16(d, layout.vendorId);
    Put16(d, layout.productId);
    Put16(d, layout.deviceRelease);
    d.push_back(1);  // iManufacturer
    d.push_back(2);  // iProduct
    d.push_back(0);  // iSerialNumber
    d.push_back(1);  // bNumConfigurations

    const uint16_t natural = NaturalTotalLength(layout);
    const uint16_t total = std::max(natural, layout.padToTotalLength);
    uint8_t interfaces = 0;
    for (const InterfaceSettingLayout& s : layout.settings) {
        // Alternate settings share an interface number and must count once, so the count is the
        // highest number plus one: settings 0 and 1 of interface 0 give 1.
        interfaces = std::max<uint8_t>(interfaces, static_cast<uint8_t>(s.interfaceNumber + 1));
    }

    std::vector<uint8_t>& c = set.configuration;
    c.push_back(sizeof(USB_CONFIGURATION_DESCRIPTOR));
    c.push_back(USB_CONFIGURATION_DESCRIPTOR_TYPE);
    Put16(c, total);
    c.push_back(interfaces);
    c.push_back(layout.configurationValue);
    c.push_back(0);  // iConfiguration
    c.push_back(layout.attributes);
    c.push_back(layout.maxPower);

    for (const InterfaceSettingLayout& s : layout.settings) {
        c.push_back(sizeof(USB_INTERFACE_DESCRIPTOR));
        c.push_back(USB_INTERFACE_DESCRIPTOR_TYPE);
        c.push_back(s.interfaceNumber);
        c.push_back(s.alternateSetting);
        c.push_back(static_cast<uint8_t>(s.endpoints.size()));
        c.push_back(s.interfaceClass);
        c.push_back(s.interfaceSubClass);
        c.push_back(s.interfaceProtocol);
        c.push_back(0);  // iInterface
        PutFiller(c, s.classSpecificBytes);
        for (const EndpointLayout& e : s.endpoints) {
            c.push_back(sizeof(USB_ENDPOINT_DESCRIPTOR));
            c.push_back(USB_ENDPOINT_DESCRIPTOR_TYPE);
            c.push_back(e.address);
            c.push_back(e.type);
            Put16(c, e.maxPacketSize);
            c.push_back(e.interval);
        }
    }
    if (total > natural) {
        // A gap of one byte cannot hold a descriptor; pad one more and let the set be longer.
        PutFiller(c, total - natural == 1 ? 2 : total - natural);
        // Bytes 2 and 3 hold the total length, low byte first. They are rewritten from the real
        // size because a one-byte gap makes the set longer than first announced: 55 padded to 56
        // ends at 57, stored as 39 00.
        c[2] = static_cast<uint8_t>(c.size() & 0xFF);
        c[3] = static_cast<uint8_t>(c.size() >> 8);
    }
    return set;
}

}  // namespace kvsim::usb
