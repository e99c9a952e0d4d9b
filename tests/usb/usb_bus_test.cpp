// The simulated USB stack seen from a client driver: attach and detach through the PnP
// manager, descriptors, configuration and interface selection, port status, controller name,
// the bus interface, request faults and malformed URBs.
#include <gtest/gtest.h>

#include <cstring>

#include "kvsim/io_manager.h"
#include "kvsim/pool.h"
#include "kvsim/verifier.h"
#include "usb_bus_fixture.h"
#include "wide_string.h"

namespace usbtest {
namespace {

using kvsim::usb::RequestFault;
using kvsim::usb::UsbRequest;
using Strings = std::vector<std::string>;

// The device on port 5 stays attached for the whole test, so the later checks look at changes
// around the detach of port 1 and not at totals for the machine.
TEST_F(UsbBusTest, AttachAddsAndStartsThePdoAndDetachSurpriseRemovesAndDeletesIt) {
    ASSERT_EQ(bus->PortCount(), 5);
    auto second = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(UsbSpeed::High));
    ASSERT_TRUE(bus->Port(5).Attach(second, client));
    pdo = Plug();
    EXPECT_FALSE(bus->Port(1).Attach(keyboard, client));  // occupied
    ASSERT_NE(bus->Port(1).Node(), nullptr);
    EXPECT_TRUE(kvsim::pnp::Started(bus->Port(1).Node()));
    ASSERT_NE(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(pdo->AttachedDevice->DriverObject, client);
    ULONG word = 0;
    EXPECT_EQ(GetPortStatus(pdo, &word), STATUS_SUCCESS);
    EXPECT_EQ(word, ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});

    // Counted with both devices attached and started; the detach below must lower this number by
    // exactly two.
    const size_t devices = kvsim::io::LiveDeviceObjects();
    // The node is fetched before the detach because Removed() is asked about it afterwards, when
    // the port no longer gives a PDO.
    kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
    bus->Port(1).Detach();
    EXPECT_TRUE(kvsim::pnp::Removed(node));
    EXPECT_EQ(bus->Port(1).Pdo(), nullptr);
    EXPECT_FALSE(bus->Port(1).Connected());
    EXPECT_EQ(kvsim::io::LiveDeviceObjects(), devices - 2);  // the client's FDO and the PDO
    // The log is kept in a named copy so that both iterators below belong to the same vector.
    // Comparing just the last two entries leaves out whatever was logged before the detach; the
    // order matters, surprise removal first and then removal.
    const Strings log = kvsim::pnp::Log();
    EXPECT_EQ(Strings(log.end() - 2, log.end()), (Strings{"SURPRISE_REMOVAL 0x00000000", "REMOVE_DEVICE 0x00000000"}));
    // The port takes a new device.
    EXPECT_TRUE(bus->Port(1).Attach(keyboard, client));
}

// Each case plugs its own model into the next port and leaves it there, so the table can hold at
// most as many cases as the bus has ports, which is five.
TEST_F(UsbBusTest, DescriptorsComeBackWholeOrCutToTheRequestedLength) {
    struct Case {
        const char* name;
        kvsim::usb::DeviceModelLayout layout;
    };
    // The three sets fall on both sides of the 136-byte first read: the full-speed keyboard's set
    // is 55 bytes and comes back whole, the 200-byte one is cut.
    const Case cases[] = {
        {"keyboard", kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full)},
        {"longer than 136", kvsim::usb::TarselWithTotalLength(UsbSpeed::High, 200)},
        {"IN first", kvsim::usb::TarselInEndpointFirst(UsbSpeed::Full)},
    };
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<TarselKeyboard>(c.layout);
        ASSERT_TRUE(bus->Port(port).Attach(model, client));
        // The port number moves on here, after Attach has used it, so both calls address the same
        // port.
        PDEVICE_OBJECT target = bus->Port(port++).Pdo();
        const kvsim::usb::DescriptorSet& set = model->Descriptors();
        DescriptorRead device = ReadDescriptor(target, USB_DEVICE_DESCRIPTOR_TYPE, 18);
        EXPECT_EQ(device.status, STATUS_SUCCESS);
        EXPECT_EQ(device.bytes, set.device);
        // The first pass of 136 bytes yields wTotalLength, and the whole set when it is shorter.
        DescriptorRead first = ReadDescriptor(target, USB_CONFIGURATION_DESCRIPTOR_TYPE, 136);
        EXPECT_EQ(first.usbd, USBD_STATUS_SUCCESS);
        // For the 55-byte set this expects 55 bytes, a short answer that still counts as success;
        // for the 200-byte set it expects 136.
        EXPECT_EQ(first.bytes.size(), std::min<size_t>(136, set.configuration.size()));
        // wTotalLength is little-endian in bytes 2 and 3, and the shift binds tighter than the OR.
        // A set of 200 bytes reads 0xC8 | 0x00 << 8 = 200 even though just 136 bytes arrived,
        // which is how a client learns the size for its second read.
        EXPECT_EQ(first.bytes[2] | first.bytes[3] << 8, static_cast<int>(set.configuration.size()));
        EXPECT_EQ(ReadDescriptor(target, USB_CONFIGURATION_DESCRIPTOR_TYPE, static_cast<ULONG>(set.configuration.size())).bytes,
                  set.configuration);
        // A descriptor the device does not have is a stall.
        DescriptorRead string = ReadDescriptor(target, USB_STRING_DESCRIPTOR_TYPE, 64);
        EXPECT_EQ(string.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(string.usbd, USBD_STATUS_STALL_PID);
    }
}

// Covers both speeds with both alternate settings. The OUT pipe is bulk in each case; the type and
// interval of the IN pipe are what the setting changes.
TEST_F(UsbBusTest, SelectInterfaceFillsEveryPipeInEndpointOrderForBothSettingsAndSpeeds) {
    struct Case {
        UsbSpeed speed;
        UCHAR alternate;
        USBD_PIPE_TYPE inType;
        UCHAR inInterval;
    };
    // Read as USB 2.0 bInterval values, the two interrupt intervals mean the same period: 8 frames
    // of 1 ms at full speed, and 2^(7-1) = 64 microframes of 125 µs, again 8 ms, at high speed.
    const Case cases[] = {{UsbSpeed::Full, 0, UsbdPipeTypeBulk, 0},
                          {UsbSpeed::Full, 1, UsbdPipeTypeInterrupt, 8},
                          {UsbSpeed::High, 0, UsbdPipeTypeBulk, 0},
                          {UsbSpeed::High, 1, UsbdPipeTypeInterrupt, 7}};
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "high speed " << (c.speed == UsbSpeed::High) << " setting " << int(c.alternate));
        auto model = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(c.speed));
        ASSERT_TRUE(bus->Port(port).Attach(model, client));
        PDEVICE_OBJECT target = bus->Port(port).Pdo();
        // Handle and descriptor set are local to the pass because the fixture's members hold those
        // of one device, while here four devices end up attached together.
        USBD_CONFIGURATION_HANDLE handle = nullptr;
        std::vector<uint8_t> set;
        ASSERT_EQ(Configure(target, &handle, &set), STATUS_SUCCESS);
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(model->Configuration(), 1);
        EXPECT_EQ(model->AlternateSetting(), 0);  // configured in the default setting
        Selection s = SelectInterface(target, handle, set, c.alternate);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        ASSERT_EQ(s.pipes.size(), 2u);
        // The packet size follows the speed alone: the interrupt IN endpoint of setting 1 has the
        // same size as the bulk one of setting 0.
        const USHORT size = c.speed == UsbSpeed::High ? 512 : 64;
        EXPECT_EQ(s.pipes[0].EndpointAddress, kOut);
        EXPECT_EQ(s.pipes[0].MaximumPacketSize, size);
        EXPECT_EQ(s.pipes[0].PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(s.pipes[1].EndpointAddress, kIn);
        EXPECT_EQ(s.pipes[1].MaximumPacketSize, size);
        EXPECT_EQ(s.pipes[1].PipeType, c.inType);
        EXPECT_EQ(s.pipes[1].Interval, c.inInterval);
        EXPECT_NE(s.pipes[0].PipeHandle, nullptr);
        EXPECT_NE(s.pipes[0].PipeHandle, s.pipes[1].PipeHandle);
        EXPECT_EQ(model->AlternateSetting(), c.alternate);
        // The model and the port each report the setting, so this checks that the request reached
        // the device and that the bus recorded it too.
        EXPECT_EQ(bus->Port(port).AlternateSetting(0), c.alternate);
        ++port;
    }
}

TEST_F(UsbBusTest, SelectInterfaceRefusesALengthTooSmallForThePipesAndAnUnknownSetting) {
    pdo = Plug();
    ASSERT_EQ(Configure(pdo, &configHandle, &config), STATUS_SUCCESS);
    // Room for the header and one pipe only (the keyboard's setting has two).
    Selection tooSmall = SelectInterface(pdo, configHandle, config, 0, sizeof(struct _URB_SELECT_INTERFACE));
    // The NTSTATUS is the same for a short URB and for an unknown setting; the USBD status is what
    // tells the two refusals apart.
    EXPECT_EQ(tooSmall.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tooSmall.usbd, USBD_STATUS_BUFFER_TOO_SMALL);
    // The keyboard has settings 0 and 1, so 2 is the first number that does not exist.
    Selection unknown = SelectInterface(pdo, configHandle, config, 2);
    EXPECT_EQ(unknown.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unknown.usbd, USBD_STATUS_INTERFACE_NOT_FOUND);
    // A made-up handle that no select-configuration returned; the configuration and the setting
    // asked for are otherwise valid.
    Selection staleConfiguration = SelectInterface(pdo, reinterpret_cast<PVOID>(0x1234), config, 0);
    EXPECT_EQ(staleConfiguration.usbd, USBD_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(keyboard->AlternateSetting(), 0);  // nothing changed
}

TEST_F(UsbBusTest, ANullConfigurationUnconfiguresAndInvalidatesThePipes) {
    auto pipes = PlugAndSelect(1);
    ASSERT_EQ(Unconfigure(pdo, config), STATUS_SUCCESS);
    EXPECT_EQ(keyboard->Configuration(), 0);
    // The setting is an empty optional here, not 0, which keeps an unconfigured device distinct
    // from one configured in its default setting.
    EXPECT_EQ(keyboard->AlternateSetting(), std::nullopt);
    EXPECT_EQ(bus->Port(1).Configuration(), 0);
    // Zero is USBD_STATUS_SUCCESS, so the check below fails if the request comes back without
    // writing a status.
    USBD_STATUS usbd = 0;
    EXPECT_EQ(PipeRequest(pdo, pipes[1].PipeHandle, &usbd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UsbBusTest, PortStatusControllerNameAndBusInterfaceAnswerAsTheDriverExpects) {
    auto high = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(UsbSpeed::High));
    ASSERT_TRUE(bus->Port(2).Attach(high, client));
    pdo = Plug();

    std::vector<uint8_t> reply;
    ASSERT_EQ(GetControllerName(pdo, &reply), STATUS_SUCCESS);
    ULONG length = 0;
    // The reply starts with a 4-byte length, followed by the UTF-16 name. Copying the length out
    // avoids reading a ULONG through a byte pointer.
    std::memcpy(&length, reply.data(), 4);
    // The fixture changes just the timing in its options, so a default BusOptions holds the name
    // this bus was created with. Binding the reference to a member of the temporary keeps that
    // temporary alive to the end of the test.
    const std::u16string& name = BusOptions{}.controllerName;
    // The length is in bytes and leaves no room for a terminator: 40 characters would give 80.
    // That is why Narrow below gets length / 2 as its limit and does not depend on a terminating
    // zero.
    EXPECT_EQ(length, name.size() * 2);
    EXPECT_EQ(std::memcmp(reply.data() + 4, name.data(), length), 0);
    EXPECT_EQ(kvsim::test::Narrow(reinterpret_cast<const wchar_t*>(reply.data() + 4), length / 2).substr(0, 12),
              "\\??\\PCI#VEN_");

    // Port 1 holds the default full-speed keyboard and port 2 the high-speed one; expectHigh also
    // picks the port whose references are counted.
    for (auto [target, expectHigh] : {std::pair{pdo, false}, std::pair{bus->Port(2).Pdo(), true}}) {
        USB_BUS_INTERFACE_USBDI_V1 bi{};
        ASSERT_EQ(QueryBusInterface(target, &bi), STATUS_SUCCESS);
        EXPECT_EQ(bi.Size, sizeof(USB_BUS_INTERFACE_USBDI_V1));
        EXPECT_EQ(bi.Version, 1);
        EXPECT_EQ(bi.IsDeviceHighSpeed(bi.BusContext), expectHigh);
        EXPECT_EQ(bus->Port(expectHigh ? 2 : 1).InterfaceReferences(), 1);  // handed out referenced
        // The count goes from 1 to 2, back to 1 and then to 0. The second dereference gives back
        // the reference that came with the query; without it the interface would still be held
        // when TearDown disconnects the port.
        bi.InterfaceReference(bi.BusContext);
        bi.InterfaceDereference(bi.BusContext);
        bi.InterfaceDereference(bi.BusContext);
        EXPECT_EQ(bus->Port(expectHigh ? 2 : 1).InterfaceReferences(), 0);
    }
    // Versions beyond 1 and short records are not served; the status stays as the sender set it.
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    EXPECT_EQ(QueryBusInterface(pdo, &bi, 2), STATUS_NOT_SUPPORTED);
    // With 8-byte pointers the version 1 record takes 72 bytes, so 64 has no room for its last
    // member, IsDeviceHighSpeed.
    EXPECT_EQ(QueryBusInterface(pdo, &bi, 1, 64), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus->Port(1).InterfaceReferences(), 0);
}

// A fault is armed per request type and used up as matching requests arrive. Without options it
// hits the next request once; skip lets that many pass first and times sets how many fail. Each
// block ends its fault before the next begins, so the steps can share one device.
TEST_F(UsbBusTest, EachRequestFaultFailsItsRequestAsOftenAsAsked) {
    pdo = Plug();
    // The second configuration read fails (the driver's second pass), then reads work again.
    bus->Port(1).FailRequest(UsbRequest::ConfigurationDescriptor, {.skip = 1});
    EXPECT_EQ(ReadDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 136).status, STATUS_SUCCESS);
    DescriptorRead failed = ReadDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 136);
    EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed.usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(ReadDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 136).status, STATUS_SUCCESS);

    bus->Port(1).FailRequest(UsbRequest::DeviceDescriptor, {.times = 2, .status = STATUS_IO_DEVICE_ERROR});
    EXPECT_EQ(ReadDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18).status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(ReadDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18).status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(ReadDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18).status, STATUS_SUCCESS);

    bus->Port(1).FailRequest(UsbRequest::SelectConfiguration);
    // The failed select must leave the device unconfigured, and the retry shows that the fault is
    // spent. The handle from the retry serves the interface selections below.
    EXPECT_EQ(Configure(pdo, &configHandle, &config), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(keyboard->Configuration(), 0);
    ASSERT_EQ(Configure(pdo, &configHandle, &config), STATUS_SUCCESS);

    // Giving just a USBD status leaves the NTSTATUS at its default failure, STATUS_UNSUCCESSFUL.
    bus->Port(1).FailRequest(UsbRequest::SelectInterface, {.usbdStatus = USBD_STATUS_NO_BANDWIDTH});
    Selection s = SelectInterface(pdo, configHandle, config, 1);
    EXPECT_EQ(s.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(s.usbd, USBD_STATUS_NO_BANDWIDTH);
    EXPECT_EQ(keyboard->AlternateSetting(), 0);
    // This retry also supplies the pipe handles that the reset-pipe step needs.
    s = SelectInterface(pdo, configHandle, config, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);

    bus->Port(1).FailRequest(UsbRequest::ResetPipe, {.status = STATUS_UNSUCCESSFUL, .usbdStatus = USBD_STATUS_STALL_PID});
    USBD_STATUS usbd = 0;
    EXPECT_EQ(PipeRequest(pdo, s.pipes[0].PipeHandle, &usbd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(PipeRequest(pdo, s.pipes[0].PipeHandle, &usbd), STATUS_SUCCESS);

    bus->Port(1).FailRequest(UsbRequest::ControllerName);
    std::vector<uint8_t> reply;
    EXPECT_EQ(GetControllerName(pdo, &reply), STATUS_UNSUCCESSFUL);

    bus->Port(1).FailRequest(UsbRequest::BusInterface);
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    EXPECT_EQ(QueryBusInterface(pdo, &bi), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(QueryBusInterface(pdo, &bi), STATUS_SUCCESS);
    // The successful query handed out a reference, which has to go back before the port is
    // disconnected in TearDown.
    bi.InterfaceDereference(bi.BusContext);

    bus->Port(1).FailRequest(UsbRequest::PortStatus, {.status = STATUS_DEVICE_BUSY});
    ULONG word = 0;
    EXPECT_EQ(GetPortStatus(pdo, &word), STATUS_DEVICE_BUSY);
}

TEST_F(UsbBusTest, MalformedUrbsAreRefusedWithTheStackStatuses) {
    auto pipes = PlugAndSelect();
    // Its 64 bytes are the limit that two cases overrun: one asks for 128 from the start, the
    // other for 64 from offset 32, which ends at 96.
    auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, 'fBvK'));
    struct Case {
        const char* name;
        std::function<void(URB&)> build;
        USBD_STATUS usbd;
    };
    // Fills in a well-formed transfer URB, so each case that uses it differs from a valid request
    // in the one argument or field it spoils. The table's lambdas hold this helper, the pipes and
    // the buffer by reference, so those must outlive the table.
    auto bulk = [&](URB& u, USBD_PIPE_HANDLE pipe, ULONG flags, PVOID data, ULONG length) {
        UsbBuildInterruptOrBulkTransferRequest(&u, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, data, nullptr,
                                               length, flags, nullptr);
    };
    const Case cases[] = {
        {"bulk URB with a wrong Length",
         [&](URB& u) {
             bulk(u, pipes[0].PipeHandle, 0, buffer, 4);
             // Has to come after the builder, which writes the correct Length itself.
             u.UrbHeader.Length = 100;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"descriptor URB with a wrong Length",
         [&](URB& u) {
             // The length argument is what is wrong here; the null-buffer case further down passes
             // the proper structure size with the same descriptor request.
             UsbBuildGetDescriptorRequest(&u, 128, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, 18, nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"pipe request with a wrong Length",
         [&](URB& u) {
             // With 8-byte pointers 24 bytes cover just the URB header, so the PipeHandle set
             // below lies outside the announced length even though the handle is valid.
             u.UrbHeader.Length = 24;
             u.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
             u.UrbPipeRequest.PipeHandle = pipes[0].PipeHandle;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"unknown function",
         [&](URB& u) {
             // The length is right for a bare header, which leaves the function number as the
             // reason for the refusal.
             u.UrbHeader.Length = sizeof(struct _URB_HEADER);
             u.UrbHeader.Function = 0x0099;
         },
         USBD_STATUS_INVALID_URB_FUNCTION},
        {"reserved function number",
         [&](URB& u) {
             u.UrbHeader.Length = sizeof(struct _URB_HEADER);
             u.UrbHeader.Function = 0x0016;
         },
         USBD_STATUS_INVALID_URB_FUNCTION},
        {"null transfer buffer", [&](URB& u) { bulk(u, pipes[0].PipeHandle, 0, nullptr, 4); }, USBD_STATUS_INVALID_PARAMETER},
        {"null descriptor buffer",
         [&](URB& u) {
             UsbBuildGetDescriptorRequest(&u, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                          0, nullptr, nullptr, 18, nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"length beyond the buffer", [&](URB& u) { bulk(u, pipes[0].PipeHandle, 0, buffer, 128); },
         USBD_STATUS_INVALID_PARAMETER},
        {"IN read beyond the buffer",
         [&](URB& u) { bulk(u, pipes[1].PipeHandle, USBD_TRANSFER_DIRECTION_IN, buffer + 32, 64); },
         USBD_STATUS_INVALID_PARAMETER},
        {"direction against the endpoint", [&](URB& u) { bulk(u, pipes[1].PipeHandle, 0, buffer, 4); },
         USBD_STATUS_INVALID_PARAMETER},
        {"unknown pipe handle", [&](URB& u) { bulk(u, reinterpret_cast<PVOID>(0x42), 0, buffer, 4); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"null pipe handle", [&](URB& u) { bulk(u, nullptr, 0, buffer, 4); }, USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    // Allocated at the size of the whole URB union, so the one block fits every kind of request
    // the cases build.
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), 'bUvK'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote, including its status, so an old result cannot
        // satisfy the next check. The hand-built cases also rely on the fields they do not set
        // being zero.
        std::memset(urb, 0, sizeof(URB));
        c.build(*urb);
        EXPECT_EQ(SubmitUrbSync(pdo, urb), STATUS_INVALID_PARAMETER);
        // This is the check that separates the cases, since the NTSTATUS above is the same for
        // each of them; a mismatch prints the status by name.
        EXPECT_EQ(urb->UrbHeader.Status, c.usbd) << kvsim::usb::UsbdStatusName(urb->UrbHeader.Status);
    }
    // A pipe handle of an earlier selection is unknown once the interface is selected again.
    ASSERT_EQ(SelectInterface(pdo, configHandle, config, 1).status, STATUS_SUCCESS);
    std::memset(urb, 0, sizeof(URB));
    // Apart from its handle this is a valid 4-byte OUT transfer: pipes still holds the handles
    // from setting 0, while setting 1 is now selected.
    bulk(*urb, pipes[0].PipeHandle, 0, buffer, 4);
    EXPECT_EQ(SubmitUrbSync(pdo, urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // No URB at all, and a port-status request without its word.
    EXPECT_EQ(SubmitUrbSync(pdo, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetPortStatus(pdo, nullptr), STATUS_INVALID_PARAMETER);
    // None of the refused OUT transfers may have delivered data to the device model on the way to
    // its error.
    EXPECT_TRUE(keyboard->ReceivedPackets().empty());
    ExFreePoolWithTag(urb, 'bUvK');
    ExFreePoolWithTag(buffer, 'fBvK');
}

// Two reports are expected, one for each misuse: the detach finds the reference from the query
// still held, and the call afterwards uses an interface whose device has gone.
TEST_F(UsbBusTest, ABusInterfaceStillReferencedAtRemovalOrUsedAfterItIsReported) {
    pdo = Plug();
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    ASSERT_EQ(QueryBusInterface(pdo, &bi), STATUS_SUCCESS);
    // Announced before the detach because the first of the two reports is raised there.
    kvsim::Verifier::Get().Expect("USB_BUS_INTERFACE_MISUSE", 2);
    bus->Port(1).Detach();
    // The record is the client's own copy, so its function pointer and context can still be used
    // after the port has dropped the device; the answer is then false.
    EXPECT_FALSE(bi.IsDeviceHighSpeed(bi.BusContext));  // the device is gone: reported, no crash
    EXPECT_EQ(kvsim::Verifier::Get().Count("USB_BUS_INTERFACE_MISUSE"), 2);
}

}  // namespace
}  // namespace usbtest
