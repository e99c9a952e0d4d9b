// Devices described as plain data: descriptor answers that lie, break the format or change
// between reads, any endpoints, a high-speed device whose bus interface is refused. The stack
// refuses a malformed set with a USBD status, keeps the set the client selected for
// select-interface, and neither it nor the USBD parse routines read past a client's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kvsim/verifier.h"
#include "usb_bus_fixture.h"

namespace usbtest {
namespace {

using kvsim::usb::DeviceDescription;
using kvsim::usb::DeviceModelLayout;
using kvsim::usb::EndpointLayout;

std::vector<uint8_t> KeyboardSet(UsbSpeed speed = UsbSpeed::Full) {
    return kvsim::usb::BuildDescriptors(kvsim::usb::TarselKeyboardLayout(speed)).configuration;
}

void SetTotalLength(std::vector<uint8_t>& set, size_t total) {
    set[2] = static_cast<uint8_t>(total & 0xFF);
    set[3] = static_cast<uint8_t>(total >> 8);
}

struct Selected {
    NTSTATUS status;
    USBD_STATUS usbd;
    USBD_CONFIGURATION_HANDLE handle;
};

// Select-configuration of interface 0 in `alternate` with `set` copied into a pool buffer of
// `bufferSize` bytes (zero after the set), the URB built by hand so that any set can be sent.
Selected SelectWith(PDEVICE_OBJECT target, const std::vector<uint8_t>& set, size_t bufferSize, UCHAR alternate = 0) {
    auto* cd = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, bufferSize, 'tsvK'));
    std::memset(cd, 0, bufferSize);
    std::memcpy(cd, set.data(), std::min(set.size(), bufferSize));
    constexpr ULONG kPipes = 4;
    const USHORT size = static_cast<USHORT>(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
                                            GET_USBD_INTERFACE_SIZE(kPipes));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, 'tsvK'));
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, size, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cd));
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(kPipes));
    info->AlternateSetting = alternate;
    info->NumberOfPipes = kPipes;
    for (ULONG p = 0; p < kPipes; ++p) info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    Selected out{SubmitUrbSync(target, urb), urb->UrbHeader.Status, urb->UrbSelectConfiguration.ConfigurationHandle};
    ExFreePool(urb);
    ExFreePool(cd);
    return out;
}

// The keyboard's full-speed set: configuration at 0, interface 0 setting 0 at 9 with endpoints at
// 18 and 25, setting 1 at 32 with endpoints at 41 and 48; 55 bytes.
struct MalformedCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    size_t extraBuffer;  // bytes of buffer beyond the set's own
    USBD_STATUS usbd;
};

TEST_F(UsbBusTest, SelectConfigurationRefusesAMalformedSetAndChecksOnlyWhatItCanReach) {
    const size_t natural = KeyboardSet().size();
    ASSERT_EQ(natural, 55u);
    const MalformedCase cases[] = {
        {"well formed", [](auto&) {}, 0, USBD_STATUS_SUCCESS},
        {"wTotalLength beyond the set, zeros after it", [&](auto& s) { SetTotalLength(s, natural + 16); }, 16,
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"a descriptor of bLength 0", [](auto& s) { s[25] = 0; }, 0, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"a descriptor running past the end", [](auto& s) { s[48] = 20; }, 0,
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"more endpoints announced than follow", [](auto& s) { s[13] = 3; }, 0,
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"wTotalLength cuts an endpoint off", [](auto& s) { SetTotalLength(s, 25); }, 0,
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"wTotalLength shorter than a configuration descriptor", [](auto& s) { SetTotalLength(s, 4); }, 0,
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"not a configuration descriptor", [](auto& s) { s[1] = USB_INTERFACE_DESCRIPTOR_TYPE; }, 0,
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"a configuration value the device lacks", [](auto& s) { s[5] = 7; }, 0,
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"an endpoint descriptor of 5 bytes", [](auto& s) { s[18] = 5; }, 0,
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"wTotalLength short but the chosen setting whole", [](auto& s) { SetTotalLength(s, 32); }, 0,
         USBD_STATUS_SUCCESS},
    };
    pdo = Plug();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> set = KeyboardSet();
        c.change(set);
        const Selected s = SelectWith(pdo, set, set.size() + c.extraBuffer);
        EXPECT_EQ(s.usbd, c.usbd);
        EXPECT_EQ(s.status, c.usbd == USBD_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    }
    // The last set selected ends after setting 0: the stack knows no setting 1 now.
    std::vector<uint8_t> set = KeyboardSet();
    SetTotalLength(set, 32);
    const Selected cut = SelectWith(pdo, set, 32);
    ASSERT_EQ(cut.status, STATUS_SUCCESS);
    EXPECT_EQ(SelectInterface(pdo, cut.handle, KeyboardSet(), 1).usbd, USBD_STATUS_INTERFACE_NOT_FOUND);
    EXPECT_EQ(SelectInterface(pdo, cut.handle, KeyboardSet(), 0).status, STATUS_SUCCESS);
}

// Every byte of the set set to values that break lengths, types and counts: the stack answers
// each with success or a clean USBD failure, and (under ASan) reads nothing outside the set.
TEST_F(UsbBusTest, EverySingleByteCorruptionOfTheSetIsAnsweredCleanly) {
    pdo = Plug();
    const std::vector<uint8_t> good = KeyboardSet();
    int refused = 0;
    for (size_t offset = 0; offset < good.size(); ++offset) {
        for (uint8_t value : {0x00, 0x01, 0x02, 0x07, 0x09, 0x37, 0xFF}) {
            std::vector<uint8_t> set = good;
            set[offset] = value;
            set.resize(std::max<size_t>(set.size(), set[2] | set[3] << 8));  // zeros up to wTotalLength
            const Selected s = SelectWith(pdo, set, set.size());
            SCOPED_TRACE(testing::Message() << "byte " << offset << " = " << int(value));
            EXPECT_EQ(NT_SUCCESS(s.status), s.usbd == USBD_STATUS_SUCCESS);
            if (!NT_SUCCESS(s.status)) {
                ++refused;
                continue;
            }
            for (UCHAR alternate : {0, 1}) {
                const Selection sel = SelectInterface(pdo, s.handle, set, alternate);
                EXPECT_EQ(NT_SUCCESS(sel.status), sel.usbd == USBD_STATUS_SUCCESS);
            }
        }
    }
    EXPECT_GT(refused, 0);
}

TEST_F(UsbBusTest, ASetWhoseLengthRunsPastItsBufferIsReportedAndRefused) {
    pdo = Plug();
    std::vector<uint8_t> set = KeyboardSet();
    SetTotalLength(set, set.size() + 40);
    kvsim::Verifier::Get().Expect("USB_DESCRIPTOR_PAST_BUFFER");
    const Selected s = SelectWith(pdo, set, set.size());
    EXPECT_EQ(s.usbd, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    EXPECT_EQ(keyboard->Configuration(), 0);
}

TEST_F(UsbBusTest, AnswersFollowTheReadsAndTheLastOneRepeats) {
    std::vector<uint8_t> longer = kvsim::usb::BuildDescriptors(kvsim::usb::TarselWithTotalLength(UsbSpeed::Full, 90))
                                      .configuration;
    DeviceDescription description;
    description.layout = kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full);
    description.deviceAnswer = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02};  // cut short
    description.configurationAnswers = {KeyboardSet(), longer};
    pdo = Plug(std::make_shared<TarselKeyboard>(description));
    EXPECT_EQ(ReadDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18).bytes, description.deviceAnswer);
    // The driver's two passes see two sets: 55 bytes first, then the first 55 of a 90-byte set.
    DescriptorRead first = ReadDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 136);
    EXPECT_EQ(first.bytes, KeyboardSet());
    DescriptorRead second = ReadDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 55);
    EXPECT_EQ(second.bytes, std::vector<uint8_t>(longer.begin(), longer.begin() + 55));
    EXPECT_EQ(ReadDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 136).bytes, longer);
    // Selecting what the second pass gave, in its 55-byte buffer, reads past it: reported.
    kvsim::Verifier::Get().Expect("USB_DESCRIPTOR_PAST_BUFFER");
    EXPECT_EQ(SelectWith(pdo, second.bytes, second.bytes.size()).usbd, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
}

TEST_F(UsbBusTest, AnyEndpointsComeOutAsPipesInDescriptorOrderAndOnlyBulkOrInterruptPipesTakeTransfers) {
    DeviceModelLayout layout = kvsim::usb::TarselKeyboardLayout(UsbSpeed::High);
    layout.settings[0].endpoints = {
        {0x81, USB_ENDPOINT_TYPE_INTERRUPT, 8, 1},
        {0x02, USB_ENDPOINT_TYPE_ISOCHRONOUS, 1023, 1},
        {0x03, USB_ENDPOINT_TYPE_BULK, 512, 0},
        {0x84, USB_ENDPOINT_TYPE_BULK, 0, 0},
    };
    layout.settings[1].endpoints.clear();
    auto pipes = PlugAndSelect(0, std::make_shared<TarselKeyboard>(layout));
    ASSERT_EQ(pipes.size(), 4u);
    for (size_t k = 0; k < pipes.size(); ++k) {
        SCOPED_TRACE(k);
        const EndpointLayout& e = layout.settings[0].endpoints[k];
        EXPECT_EQ(pipes[k].EndpointAddress, e.address);
        EXPECT_EQ(pipes[k].PipeType, static_cast<USBD_PIPE_TYPE>(e.type));
        EXPECT_EQ(pipes[k].MaximumPacketSize, e.maxPacketSize);
    }
    EXPECT_EQ(SelectInterface(pdo, configHandle, config, 1).pipes.size(), 0u);
    pipes = SelectInterface(pdo, configHandle, config, 0).pipes;
    TransferSlot& slot = NewSlot();
    EXPECT_EQ(slot.Submit(pipes[1].PipeHandle, false, 16, std::vector<uint8_t>(16, 1)), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(slot.CompletionCount(), 1u);
    EXPECT_EQ(slot.Completions()[0].usbd, USBD_STATUS_INVALID_PARAMETER);
}

TEST_F(UsbBusTest, AHighSpeedDeviceWhoseBusInterfaceIsRefusedStillHasHighSpeedPipes) {
    DeviceDescription description;
    description.layout = kvsim::usb::TarselKeyboardLayout(UsbSpeed::High);
    description.refuseBusInterface = true;
    auto pipes = PlugAndSelect(0, std::make_shared<TarselKeyboard>(description));
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    EXPECT_FALSE(NT_SUCCESS(QueryBusInterface(pdo, &bi)));
    EXPECT_EQ(bus->Port(1).InterfaceReferences(), 0);
    ASSERT_EQ(pipes.size(), 2u);
    EXPECT_EQ(pipes[1].MaximumPacketSize, 512);
}

class UsbdParseBounds : public kvsim::test::MachineTest {};

TEST_F(UsbdParseBounds, ALengthPastThePoolBufferIsReportedAndNotRead) {
    const std::vector<uint8_t> set = KeyboardSet();
    // Only the configuration descriptor fits the buffer; its wTotalLength says 55.
    auto* cd = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPoolNx, 9, 'tsvK'));
    std::memcpy(cd, set.data(), 9);
    kvsim::Verifier::Get().Expect("USB_DESCRIPTOR_PAST_BUFFER", 3);
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(cd, 0, 0), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(cd, 55, cd, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    USHORT size = 0;
    EXPECT_EQ(USBD_CreateConfigurationRequest(cd, &size), nullptr);
    ExFreePool(cd);
}

}  // namespace
}  // namespace usbtest
