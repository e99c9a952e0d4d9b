// PnP and power manager with the test bus and the test function driver.
#include "io_fixture.h"
#include "kvsim/registry_hive.h"
#include "kvsim/usermode_io.h"

namespace iotest {
namespace {

using Strings = std::vector<std::string>;

class PnpTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        ASSERT_EQ(kvsim::pnp::LoadDriver("kvbus", BusDriverEntry, &bus), STATUS_SUCCESS);
        ASSERT_EQ(kvsim::pnp::LoadDriver("kvfunc", FunctionDriverEntry, &function), STATUS_SUCCESS);
    }
    void TearDown() override {
        kvsim::pnp::UnloadDriver(function);
        kvsim::pnp::UnloadDriver(bus);
        IoTest::TearDown();
    }
    // The function driver's own events.
    static Strings FdoEvents() {
        Strings out;
        for (const auto& e : Events())
            if (e.rfind("fdo", 0) == 0 || e.rfind("function", 0) == 0) out.push_back(e);
        ClearEvents();
        return out;
    }
    PDRIVER_OBJECT bus = nullptr;
    PDRIVER_OBJECT function = nullptr;
};

TEST_F(PnpTest, StackGoesThroughStartStopPowerShutdownSurpriseRemovalAndUnload) {
    PDEVICE_OBJECT pdo = CreatePdo(bus);
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(pdo, function);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(kvsim::pnp::Started(node));
    // The FDO forwards start and acts once the PDO completed it.
    EXPECT_EQ(FdoEvents(), (Strings{"fdo ADD", "fdo START after lower 0x00000000"}));
    EXPECT_EQ(LastFdo()->AttachedDevice, nullptr);
    EXPECT_EQ(pdo->AttachedDevice, LastFdo());

    EXPECT_EQ(kvsim::pnp::StopDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo pnp 5", "fdo pnp 4", "fdo START after lower 0x00000000"}));

    kvsim::pnp::SetSystemPower(PowerSystemSleeping3);
    kvsim::pnp::SetSystemPower(PowerSystemWorking);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo SET_POWER S3", "fdo SET_POWER D3", "fdo SET_POWER S0", "fdo SET_POWER D0"}));

    ASSERT_EQ(IoRegisterShutdownNotification(LastFdo()), STATUS_SUCCESS);
    kvsim::pnp::Shutdown();
    EXPECT_EQ(FdoEvents(), (Strings{"fdo major 16"}));

    kvsim::pnp::SurpriseRemove(node);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo pnp 23", "fdo REMOVE"}));
    EXPECT_TRUE(kvsim::pnp::Removed(node));
    EXPECT_EQ(function->DeviceObject, nullptr);
    EXPECT_EQ(bus->DeviceObject, nullptr);  // the bus deleted the PDO of the unplugged device

    const Strings log = kvsim::pnp::Log();
    EXPECT_EQ(log, (Strings{"ADD_DEVICE 0x00000000", "START_DEVICE 0x00000000", "QUERY_STOP_DEVICE 0x00000000",
                            "STOP_DEVICE 0x00000000", "START_DEVICE 0x00000000", "QUERY_POWER S3 0x00000000",
                            "SET_POWER S3 0x00000000", "SET_POWER D3 0x00000000", "SET_POWER S0 0x00000000",
                            "SET_POWER D0 0x00000000", "SHUTDOWN 0x00000000", "SURPRISE_REMOVAL 0x00000000",
                            "REMOVE_DEVICE 0x00000000"}));
    kvsim::pnp::UnloadDriver(function);
    EXPECT_EQ(FdoEvents(), (Strings{"function unload"}));
    ASSERT_EQ(kvsim::pnp::LoadDriver("kvfunc", FunctionDriverEntry, &function), STATUS_SUCCESS);
}

TEST_F(PnpTest, RemovalAfterSurpriseRemovalWaitsForTheLastOpenHandle) {
    Function().deviceName = L"\\Device\\KvFdo";
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(CreatePdo(bus), function);
    kvsim::usermode::File* file = nullptr;
    ASSERT_EQ(kvsim::usermode::Open(L"\\Device\\KvFdo", &file), STATUS_SUCCESS);
    FdoEvents();

    kvsim::pnp::SurpriseRemove(node);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo pnp 23"}));
    EXPECT_FALSE(kvsim::pnp::Removed(node));
    kvsim::usermode::Close(file);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo major 18", "fdo major 2", "fdo REMOVE"}));
    EXPECT_TRUE(kvsim::pnp::Removed(node));
}

TEST_F(PnpTest, QueryInterfaceTravelsDownToThePdo) {
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(CreatePdo(bus), function);
    kvsim::test::TestBusInterface bi{};
    ASSERT_EQ(kvsim::test::QueryBusInterface(LastFdo(), &bi), STATUS_SUCCESS);
    EXPECT_EQ(bi.Answer(bi.header.Context), 42u);
    EXPECT_EQ(kvsim::test::BusEvents().back(), "pdo pnp 8");
    kvsim::pnp::RemoveDevice(node);
}

TEST_F(PnpTest, DeviceRegistryKeysBelongToTheDeviceNode) {
    kvsim::pnp::DeviceOptions options;
    options.start = false;
    PDEVICE_OBJECT pdo = CreatePdo(bus);
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(pdo, function, options);
    ASSERT_TRUE(kvsim::registry::SetString(kvsim::pnp::DriverKeyPath(node), "InfPath", "oem7.inf"));

    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    UCHAR buffer[255];
    ULONG length = 0;
    UNICODE_STRING name = Name(L"InfPath");
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(info->DataLength, 18u);  // "oem7.inf" and its terminator
    ZwClose(key);
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(IoOpenDeviceRegistryKey(LastFdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    kvsim::pnp::RemoveDevice(node);
}

void PowerDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK iosb) {
    *static_cast<std::string*>(context) = std::to_string(minor) + " D" + std::to_string(state.DeviceState - 1) + " " +
                                          std::to_string(iosb->Status);
}

TEST_F(PnpTest, PowerPolicyOwnerRequestsDevicePowerIrps) {
    kvsim::pnp::DeviceOptions options;
    options.managerSendsDevicePower = false;
    PDEVICE_OBJECT pdo = CreatePdo(bus);
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(pdo, function, options);
    FdoEvents();
    kvsim::pnp::SetSystemPower(PowerSystemSleeping3);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo SET_POWER S3"}));

    std::string result;
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, PowerDone, &result, nullptr), STATUS_PENDING);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo SET_POWER D2"}));
    EXPECT_EQ(result, "2 D2 0");
    kvsim::pnp::RemoveDevice(node);
}

}  // namespace
}  // namespace iotest
