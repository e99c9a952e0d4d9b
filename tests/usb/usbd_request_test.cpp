// USBD_CreateConfigurationRequest(Ex) over the keyboard's descriptors: the select-
// configuration URB they build, where the interface records sit, and their failures.
#include <gtest/gtest.h>

#include <string>

#include "kvsim/machine.h"
#include "kvsim/pool.h"
#include "kvsim/usb_tarsel_descriptors.h"
#include "kvsim/verifier.h"
#include "usbdlib.h"

namespace kvsim::usb {
namespace {

// Each test gets a freshly booted machine. The leak check runs before the shutdown, so a test has
// to free every URB it was given, or TearDown reports the block.
class UsbdRequest : public testing::Test {
protected:
    void SetUp() override { Machine::Boot(); }
    void TearDown() override {
        Machine::CheckLeaks();
        Machine::Shutdown();
    }
};

// Compares one record in the URB with the descriptor it was built from. The handles are still null
// and the pipes hold only defaults, because the request has been built but not yet sent.
void ExpectInterfaceRecord(const USBD_INTERFACE_INFORMATION* info,
                           const USB_INTERFACE_DESCRIPTOR* d) {
    EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
    EXPECT_EQ(info->InterfaceNumber, d->bInterfaceNumber);
    EXPECT_EQ(info->AlternateSetting, d->bAlternateSetting);
    EXPECT_EQ(info->NumberOfPipes, d->bNumEndpoints);
    EXPECT_EQ(info->InterfaceHandle, nullptr);  // the USB stack fills it in
    // EXPECT does not stop the function, so the loop is bounded by the descriptor's count and not
    // by info->NumberOfPipes, which may just have failed its check. With no endpoints it runs zero
    // times.
    for (ULONG p = 0; p < d->bNumEndpoints; ++p) {
        EXPECT_EQ(info->Pipes[p].MaximumTransferSize, ULONG{USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE});
        EXPECT_EQ(info->Pipes[p].PipeFlags, 0u);
        EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr);
    }
}

TEST_F(UsbdRequest, ExBuildsSelectConfigurationForEitherSetting) {
    for (UsbSpeed speed : {UsbSpeed::Full, UsbSpeed::High}) {
        DescriptorSet set = BuildDescriptors(TarselKeyboardLayout(speed));
        for (UCHAR alt : {0, 1}) {
            // The entry with a null descriptor ends the list. The second member of each entry is
            // an output: the call points it at that interface's record inside the URB.
            USBD_INTERFACE_LIST_ENTRY list[2] = {
                {USBD_ParseConfigurationDescriptor(set.Configuration(), 0, alt), nullptr},
                {nullptr, nullptr}};
            // A null descriptor here would read as the end of the list, and the request would fail
            // for a reason that has nothing to do with the URB layout.
            ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
            PURB urb = USBD_CreateConfigurationRequestEx(set.Configuration(), list);
            ASSERT_NE(urb, nullptr);

            EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
            // One interface with two pipes in all, the same for both alternate settings and both
            // speeds.
            EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2));
            EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, set.Configuration());
            EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
            EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
            ExpectInterfaceRecord(list[0].Interface, list[0].InterfaceDescriptor);

            pool::Block block;
            ASSERT_TRUE(pool::Find(urb, &block));
            EXPECT_EQ(block.size, urb->UrbHeader.Length);
            EXPECT_EQ(block.type, NonPagedPoolNx);
            EXPECT_NE(block.site.find("usbd_request_test.cpp"), std::string::npos) << block.site;
            // The caller owns the URB. list[0].Interface points into it, so nothing may use that
            // pointer after this.
            ExFreePool(urb);
        }
    }
}

// Several interfaces, one without endpoints: their records follow one another, each as long
// as its pipes need.
TEST_F(UsbdRequest, ExPlacesInterfaceRecordsBackToBack) {
    DeviceModelLayout layout = TarselKeyboardLayout(UsbSpeed::Full);
    InterfaceSettingLayout control;
    control.interfaceNumber = 1;
    // This is a copy of the first setting with its two endpoints; the one pushed below makes
    // three. It does not refer into layout.settings, so the later push_backs cannot disturb it.
    InterfaceSettingLayout three = layout.settings[0];
    three.interfaceNumber = 2;
    three.endpoints.push_back({0x03, USB_ENDPOINT_TYPE_BULK, 64, 0});
    layout.settings.push_back(control);
    layout.settings.push_back(three);
    DescriptorSet set = BuildDescriptors(layout);
    const auto c = set.Configuration();

    USBD_INTERFACE_LIST_ENTRY list[4] = {
        {USBD_ParseConfigurationDescriptor(c, 0, 1), nullptr},
        {USBD_ParseConfigurationDescriptor(c, 1, 0), nullptr},
        {USBD_ParseConfigurationDescriptor(c, 2, 0), nullptr},
        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(c, list);
    ASSERT_NE(urb, nullptr);
    // The structure already contains one interface record, so the sum starts at the offset of
    // Interface. Starting from sizeof would count that record twice.
    EXPECT_EQ(urb->UrbHeader.Length, offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
                                         GET_USBD_INTERFACE_SIZE(2) + GET_USBD_INTERFACE_SIZE(0) +
                                         GET_USBD_INTERFACE_SIZE(3));
    for (int i = 0; i < 3; ++i) {
        ExpectInterfaceRecord(list[i].Interface, list[i].InterfaceDescriptor);
        if (i > 0) {
            EXPECT_EQ(reinterpret_cast<PUCHAR>(list[i].Interface),
                      reinterpret_cast<PUCHAR>(list[i - 1].Interface) + list[i - 1].Interface->Length);
        }
    }
    EXPECT_EQ(list[3].Interface, nullptr);
    ExFreePool(urb);
}

// The legacy call takes no list of settings. Interface 0 has settings 0 and 1 and is taken in 0;
// interface 1 exists only in setting 2 and is taken in that.
TEST_F(UsbdRequest, LegacyFormTakesEachInterfaceInSettingZeroOrItsFirst) {
    DeviceModelLayout layout = TarselKeyboardLayout(UsbSpeed::High);
    InterfaceSettingLayout onlyAltTwo;
    onlyAltTwo.interfaceNumber = 1;
    onlyAltTwo.alternateSetting = 2;
    onlyAltTwo.endpoints = {{0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 4}};
    layout.settings.push_back(onlyAltTwo);
    DescriptorSet set = BuildDescriptors(layout);

    USHORT size = 0xBEEF;
    PURB urb = USBD_CreateConfigurationRequest(set.Configuration(), &size);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(size, urb->UrbHeader.Length);
    // Two interfaces and three pipes: two from interface 0 and one from interface 1.
    EXPECT_EQ(size, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3));
    const USBD_INTERFACE_INFORMATION* first = &urb->UrbSelectConfiguration.Interface;
    EXPECT_EQ(first->InterfaceNumber, 0);
    EXPECT_EQ(first->AlternateSetting, 0);
    EXPECT_EQ(first->NumberOfPipes, 2u);
    // No list hands back the record addresses, so the second one is found by stepping Length
    // bytes. The cast to UCHAR matters: arithmetic on the record type would scale the step.
    auto second = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(
        reinterpret_cast<const UCHAR*>(first) + first->Length);
    EXPECT_EQ(second->InterfaceNumber, 1);
    EXPECT_EQ(second->AlternateSetting, 2);
    EXPECT_EQ(second->NumberOfPipes, 1u);
    pool::Block block;
    EXPECT_TRUE(pool::Find(urb, &block));
    ExFreePool(urb);
}

TEST_F(UsbdRequest, FailuresGiveNoRequest) {
    DescriptorSet set = BuildDescriptors(TarselKeyboardLayout(UsbSpeed::Full));
    USHORT size = 0xBEEF;

    // The first allocation fails. The size must then be written as 0, not left at its preset
    // value, and the fault is cleared before the other cases run.
    pool::FailNth(1);
    EXPECT_EQ(USBD_CreateConfigurationRequest(set.Configuration(), &size), nullptr);
    EXPECT_EQ(size, 0);
    pool::ClearFaults();

    USBD_INTERFACE_LIST_ENTRY empty[1] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(set.Configuration(), empty), nullptr);

    // One report for each of the three calls below: a null descriptor, a null list and a null size
    // pointer. The list holding only its terminator, above, fails without being counted here.
    Verifier::Get().Expect("USBD_INVALID_PARAMETER", 3);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, empty), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(set.Configuration(), nullptr), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequest(set.Configuration(), nullptr), nullptr);
    EXPECT_EQ(pool::OutstandingBlocks(), 0u);
}

}  // namespace
}  // namespace kvsim::usb
