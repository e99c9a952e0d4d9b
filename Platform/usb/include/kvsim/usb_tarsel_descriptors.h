// Descriptor sets of the virtual Tarsel Keyboard, and a builder for the variants that tests
// use to reach the driver's edge cases (an IN endpoint first, fewer than two endpoints, a
// configuration set longer or shorter than the driver's first read).
//
// The keyboard: one configuration with interface 0 (vendor-specific) in alternate settings 0
// and 1. Each setting has an OUT endpoint then an IN endpoint carrying USB-MIDI event packets.
// Setting 0 uses bulk in both directions; setting 1, "Light Load", keeps the bulk OUT and
// polls the IN endpoint as an interrupt endpoint with a longer interval. Endpoints are 64
// bytes at full speed and 512 at high speed.
#pragma once

#include <cstdint>
#include <vector>

#include "usbspec.h"

namespace kvsim::usb {

enum class UsbSpeed : uint8_t { Full, High };

constexpr uint8_t kTarselOutEndpoint = 0x01;
constexpr uint8_t kTarselInEndpoint = 0x82;
constexpr uint16_t kTarselVendorId = 0x7A25;   // model values, not a registered vendor
constexpr uint16_t kTarselProductId = 0x0420;
constexpr uint16_t kTarselDeviceRelease = 0x0104;
// Class-specific interface descriptor type, used for filler descriptors in the variants.
constexpr uint8_t kCsInterfaceDescriptorType = 0x24;

constexpr uint16_t MaxPacketFor(UsbSpeed speed) { return speed == UsbSpeed::High ? 512 : 64; }

struct EndpointLayout {
    uint8_t address = 0;
    uint8_t type = USB_ENDPOINT_TYPE_BULK;
    uint16_t maxPacketSize = 64;
    uint8_t interval = 0;  // frames at full speed; 2^(n-1) microframes at high speed
};

// One interface descriptor (an interface number in one alternate setting) and its endpoints.
struct InterfaceSettingLayout {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = USB_DEVICE_CLASS_VENDOR_SPECIFIC;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    // Bytes of class-specific descriptors placed right after the interface descriptor.
    uint16_t classSpecificBytes = 0;
    std::vector<EndpointLayout> endpoints;
};

struct DeviceModelLayout {
    UsbSpeed speed = UsbSpeed::Full;
    uint16_t vendorId = kTarselVendorId;
    uint16_t productId = kTarselProductId;
    uint16_t deviceRelease = kTarselDeviceRelease;
    uint8_t configurationValue = 1;
    uint8_t attributes = USB_CONFIG_BUS_POWERED;
    uint8_t maxPower = 50;  // 100 mA
    std::vector<InterfaceSettingLayout> settings;
    // When larger than the natural length, filler descriptors are appended so that the set is
    // exactly this long (wTotalLength).
    uint16_t padToTotalLength = 0;
};

// A whole device as plain data (a fuzzer can produce one): what it is and what it answers.
struct DeviceDescription {
    // What the device is: its speed, and the endpoints its firmware serves.
    DeviceModelLayout layout;
    // What it answers to GET_DESCRIPTOR; empty: the bytes BuildDescriptors(layout) gives.
    // Otherwise any bytes, sent as they are: a device descriptor of any length, and for the
    // configuration the answer to the first read, the second read ... (the last one repeats),
    // so a set can lie about or cut its wTotalLength, carry descriptors of bLength 0 or running
    // past its end, or change between a driver's two reads.
    std::vector<uint8_t> deviceAnswer;
    std::vector<std::vector<uint8_t>> configurationAnswers;
    // IRP_MN_QUERY_INTERFACE for the USBDI bus interface is refused, so a driver cannot ask
    // whether the device runs at high speed (with layout.speed High it still does).
    bool refuseBusInterface = false;
};

// The device's descriptors as it returns them.
struct DescriptorSet {
    std::vector<uint8_t> device;         // 18 bytes
    std::vector<uint8_t> configuration;  // wTotalLength bytes, configuration descriptor first

    const USB_DEVICE_DESCRIPTOR* Device() const {
        return reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(device.data());
    }
    // The set as the USBD parse routines take it (they do not write through it).
    PUSB_CONFIGURATION_DESCRIPTOR Configuration() const {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
            const_cast<uint8_t*>(configuration.data()));
    }
};

// The keyboard as shipped.
DeviceModelLayout TarselKeyboardLayout(UsbSpeed speed);

// Variants for edge cases: both settings with the IN endpoint first; both settings with only
// `endpoints` (0 or 1) of their endpoints; the set grown to `totalLength` bytes (at least the
// natural length; one byte more than natural gives two) by class-specific descriptors right
// after the first interface descriptor.
DeviceModelLayout TarselInEndpointFirst(UsbSpeed speed);
DeviceModelLayout TarselWithEndpointCount(UsbSpeed speed, size_t endpoints);
DeviceModelLayout TarselWithTotalLength(UsbSpeed speed, uint16_t totalLength);

DescriptorSet BuildDescriptors(const DeviceModelLayout& layout);

// The natural wTotalLength of a layout (without padding).
uint16_t NaturalTotalLength(const DeviceModelLayout& layout);

}  // namespace kvsim::usb
