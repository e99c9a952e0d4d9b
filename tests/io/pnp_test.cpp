// PnP and power manager with the test bus and the test function driver.
#include <optional>

#include "io_fixture.h"
#include "kvsim/registry_hive.h"
#include "kvsim/usermode_io.h"

namespace iotest {
namespace {

using Strings = std::vector<std::string>;

// Takes a simulated device stack through its life and compares two records of it: the events noted
// by the test drivers and the manager's own log of requests. The fixture loads a bus driver and a
// function driver; a test creates a PDO on the bus, hands it to AddDevice for a node, and steers
// that node from there. The registry tests seed values first and then read them back through key
// handles. Reading the function driver's events also empties the list, so a comparison covers just
// what happened since the last one.
class PnpTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        ASSERT_EQ(kvsim::pnp::LoadDriver("kvbus", BusDriverEntry, &bus), STATUS_SUCCESS);
        ASSERT_EQ(kvsim::pnp::LoadDriver("kvfunc", FunctionDriverEntry, &function), STATUS_SUCCESS);
    }
    // Unloads in the reverse order of loading, so the function driver goes before the bus whose
    // PDOs its devices sit on.
    void TearDown() override {
        kvsim::pnp::UnloadDriver(function);
        kvsim::pnp::UnloadDriver(bus);
        IoTest::TearDown();
    }
    // The function driver's own events.
    static Strings FdoEvents() {
        Strings out;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. An entry such as "pdo pnp 8" is dropped.
        for (const auto& e : Events())
            if (e.rfind("fdo", 0) == 0 || e.rfind("function", 0) == 0) out.push_back(e);
        // Clears the whole list, the skipped entries included, so a bare call to this method
        // discards everything noted so far.
        ClearEvents();
        return out;
    }
    PDRIVER_OBJECT bus = nullptr;
    PDRIVER_OBJECT function = nullptr;
};

TEST_F(PnpTest, LogKeepsOnlyTheLatestRequests) {
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(CreatePdo(bus), function);
    ASSERT_NE(node, nullptr);
    // A stop and start adds three lines to the log (QUERY_STOP_DEVICE, STOP_DEVICE, START_DEVICE),
    // so this many rounds write more than kLogLines whatever the remainder of the division. If the
    // limit were 64, 22 rounds would write 66.
    for (size_t i = 0; i < kvsim::pnp::kLogLines / 3 + 1; ++i) {
        ASSERT_EQ(kvsim::pnp::StopDevice(node), STATUS_SUCCESS);
        ASSERT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS);
    }
    ClearEvents();
    kvsim::pnp::SurpriseRemove(node);
    const Strings log = kvsim::pnp::Log();
    ASSERT_EQ(log.size(), kvsim::pnp::kLogLines);
    // The newest line is last. No handle is open, so the removal follows the surprise removal at
    // once and both come after the final start.
    EXPECT_EQ(Strings(log.end() - 3, log.end()),
              (Strings{"START_DEVICE 0x00000000", "SURPRISE_REMOVAL 0x00000000", "REMOVE_DEVICE 0x00000000"}));
}

TEST_F(PnpTest, StackGoesThroughStartStopPowerShutdownSurpriseRemovalAndUnload) {
    PDEVICE_OBJECT pdo = CreatePdo(bus);
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(pdo, function);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(kvsim::pnp::Started(node));
    // The FDO forwards start and acts once the PDO completed it.
    EXPECT_EQ(FdoEvents(), (Strings{"fdo ADD", "fdo START after lower 0x00000000"}));
    // AttachedDevice points up the stack: nothing sits on the FDO, and the FDO sits on the PDO.
    EXPECT_EQ(LastFdo()->AttachedDevice, nullptr);
    EXPECT_EQ(pdo->AttachedDevice, LastFdo());

    EXPECT_EQ(kvsim::pnp::StopDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS);
    // The numbers are PnP minor codes: 5 is IRP_MN_QUERY_STOP_DEVICE and 4 is IRP_MN_STOP_DEVICE.
    EXPECT_EQ(FdoEvents(), (Strings{"fdo pnp 5", "fdo pnp 4", "fdo START after lower 0x00000000"}));

    kvsim::pnp::SetSystemPower(PowerSystemSleeping3);
    kvsim::pnp::SetSystemPower(PowerSystemWorking);
    // With the default options the manager follows a system power request with the matching device
    // request, D3 after S3 and D0 after S0. The query before sleep appears in the manager's log
    // below but not among these events.
    EXPECT_EQ(FdoEvents(), (Strings{"fdo SET_POWER S3", "fdo SET_POWER D3", "fdo SET_POWER S0", "fdo SET_POWER D0"}));

    // Registering is what brings a device the shutdown IRP. IRP_MJ_SHUTDOWN is 0x10, noted below
    // as 16.
    ASSERT_EQ(IoRegisterShutdownNotification(LastFdo()), STATUS_SUCCESS);
    kvsim::pnp::Shutdown();
    EXPECT_EQ(FdoEvents(), (Strings{"fdo major 16"}));

    kvsim::pnp::SurpriseRemove(node);
    // 23 is IRP_MN_SURPRISE_REMOVAL.
    EXPECT_EQ(FdoEvents(), (Strings{"fdo pnp 23", "fdo REMOVE"}));
    EXPECT_TRUE(kvsim::pnp::Removed(node));
    // DeviceObject heads the driver's list of devices, so null means that it has none left.
    EXPECT_EQ(function->DeviceObject, nullptr);
    EXPECT_EQ(bus->DeviceObject, nullptr);  // the bus deleted the PDO of the unplugged device

    // FdoEvents does not touch this log, so it holds the whole history since AddDevice.
    const Strings log = kvsim::pnp::Log();
    EXPECT_EQ(log, (Strings{"ADD_DEVICE 0x00000000", "START_DEVICE 0x00000000", "QUERY_STOP_DEVICE 0x00000000",
                            "STOP_DEVICE 0x00000000", "START_DEVICE 0x00000000", "QUERY_POWER S3 0x00000000",
                            "SET_POWER S3 0x00000000", "SET_POWER D3 0x00000000", "SET_POWER S0 0x00000000",
                            "SET_POWER D0 0x00000000", "SHUTDOWN 0x00000000", "SURPRISE_REMOVAL 0x00000000",
                            "REMOVE_DEVICE 0x00000000"}));
    kvsim::pnp::UnloadDriver(function);
    EXPECT_EQ(FdoEvents(), (Strings{"function unload"}));
    // TearDown unloads this driver as well, so a fresh one has to take the place of the one just
    // unloaded.
    ASSERT_EQ(kvsim::pnp::LoadDriver("kvfunc", FunctionDriverEntry, &function), STATUS_SUCCESS);
}

TEST_F(PnpTest, RemovalAfterSurpriseRemovalWaitsForTheLastOpenHandle) {
    // Set before AddDevice, so that the resulting FDO can be opened by path below.
    Function().deviceName = L"\\Device\\KvFdo";
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(CreatePdo(bus), function);
    kvsim::usermode::File* file = nullptr;
    ASSERT_EQ(kvsim::usermode::Open(L"\\Device\\KvFdo", &file), STATUS_SUCCESS);
    FdoEvents();

    kvsim::pnp::SurpriseRemove(node);
    // The open file holds back the REMOVE, and until that arrives the node does not count as
    // removed.
    EXPECT_EQ(FdoEvents(), (Strings{"fdo pnp 23"}));
    EXPECT_FALSE(kvsim::pnp::Removed(node));
    kvsim::usermode::Close(file);
    // 18 is IRP_MJ_CLEANUP and 2 is IRP_MJ_CLOSE. Closing the last handle sends both, and only
    // then does the delayed REMOVE arrive.
    EXPECT_EQ(FdoEvents(), (Strings{"fdo major 18", "fdo major 2", "fdo REMOVE"}));
    EXPECT_TRUE(kvsim::pnp::Removed(node));
}

TEST_F(PnpTest, QueryInterfaceTravelsDownToThePdo) {
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(CreatePdo(bus), function);
    kvsim::test::TestBusInterface bi{};
    ASSERT_EQ(kvsim::test::QueryBusInterface(LastFdo(), &bi), STATUS_SUCCESS);
    EXPECT_EQ(bi.Answer(bi.header.Context), 42u);
    // 8 is IRP_MN_QUERY_INTERFACE. The query was sent to the FDO, so its arrival at the PDO shows
    // that the function driver passed it down. The check looks at the newest event and therefore
    // has to come before the removal.
    EXPECT_EQ(kvsim::test::BusEvents().back(), "pdo pnp 8");
    kvsim::pnp::RemoveDevice(node);
}

// The type and data of a value read through a key handle, as a driver reads it.
std::optional<kvsim::registry::Value> QueryValue(HANDLE key, const wchar_t* valueName) {
    std::vector<UCHAR> buffer(1024);
    ULONG length = 0;
    UNICODE_STRING name = Name(valueName);
    // Any status but success gives nullopt, so a missing value and one too large for the buffer
    // look the same to the caller.
    if (ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                        &length) != STATUS_SUCCESS)
        return std::nullopt;
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    // Copies just the value's own bytes, without the header, so the result outlives the buffer.
    return kvsim::registry::Value{info->Type, std::vector<uint8_t>(info->Data, info->Data + info->DataLength)};
}

// One row pairs what installation writes with what a driver then reads. An empty infPath means
// that the read has to fail.
struct InstalledKeyCase {
    const char* name;
    std::vector<kvsim::registry::NamedValue> values;
    std::optional<kvsim::registry::Value> infPath;  // what the driver reads back
};

TEST_F(PnpTest, DriverKeyHoldsWhatInstallationWroteBeforeAddDevice) {
    namespace reg = kvsim::registry;
    const reg::Value longPath = reg::StringValue(std::string(300, 'x'));
    const reg::Value binary{REG_BINARY, {1, 2, 3}};
    const InstalledKeyCase cases[] = {
        {"default installation", kvsim::pnp::DeviceOptions{}.driverKeyValues, reg::StringValue("oem0.inf")},
        {"named INF", kvsim::pnp::InstalledDriverValues("oem12.inf"), reg::StringValue("oem12.inf")},
        {"longer than a driver expects", {{"InfPath", longPath}}, longPath},
        {"another type", {{"InfPath", binary}}, binary},
        {"not installed", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvsim::pnp::DeviceOptions options;
        options.driverKeyValues = c.values;
        PDEVICE_OBJECT pdo = CreatePdo(bus);
        kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(pdo, function, options);
        ASSERT_NE(node, nullptr);
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
        const auto read = QueryValue(key, L"InfPath");
        // Comparing presence first, with an assertion that ends the test, is what makes the
        // dereference of c.infPath below valid.
        ASSERT_EQ(read.has_value(), c.infPath.has_value());
        if (read) {
            EXPECT_EQ(read->type, c.infPath->type);
            EXPECT_EQ(read->data, c.infPath->data);
        }
        ZwClose(key);
        kvsim::pnp::RemoveDevice(node);
        // An ordinary removal leaves the PDO in place, unlike a surprise removal, after which the
        // bus deletes it. The test therefore deletes it here.
        IoDeleteDevice(pdo);
    }
}

TEST_F(PnpTest, DeviceRegistryKeysBelongToTheDeviceNode) {
    kvsim::pnp::DeviceOptions options;
    // With the start left out, the opens below show that the keys need a device node but not a
    // started device.
    options.start = false;
    PDEVICE_OBJECT pdo = CreatePdo(bus);
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(pdo, function, options);
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ZwClose(key);
    // Announces the report that the next call causes on purpose, by passing the FDO where a PDO is
    // required.
    kvsim::Verifier::Get().Expect("DEVICE_OBJECT_NOT_PDO");
    EXPECT_EQ(IoOpenDeviceRegistryKey(LastFdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    kvsim::pnp::RemoveDevice(node);
}

// What a driver found under its service key in DriverEntry: "Parameters\Common" value "MidiInLite".
std::optional<kvsim::registry::Value> g_foundAtEntry;

// Succeeds whatever it finds, so a missing key or value shows up as an empty g_foundAtEntry and
// not as a failed load.
NTSTATUS ReadServiceKeyEntry(PDRIVER_OBJECT, PUNICODE_STRING registryPath) {
    // Length counts bytes and the string need not end in a zero, so the path is copied by length,
    // two bytes to a character.
    std::u16string path(reinterpret_cast<const char16_t*>(registryPath->Buffer), registryPath->Length / 2);
    path += u"\\Parameters\\Common";
    path.push_back(u'\0');
    UNICODE_STRING name = Name(reinterpret_cast<const wchar_t*>(path.c_str()));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    // Reset before the key is opened, so that a value from an earlier load cannot pass for this
    // one's.
    g_foundAtEntry.reset();
    if (ZwOpenKey(&key, KEY_READ, &oa) == STATUS_SUCCESS) {
        g_foundAtEntry = QueryValue(key, L"MidiInLite");
        ZwClose(key);
    }
    return STATUS_SUCCESS;
}

TEST_F(PnpTest, ServiceKeyValuesSeededBeforeLoadingReachDriverEntry) {
    namespace reg = kvsim::registry;
    // Some seeds do not fit their type, such as a DWORD of two bytes. Type and bytes have to come
    // back exactly as seeded, with nothing padded or rejected.
    const reg::Value seeds[] = {
        reg::DwordValue(1),
        {REG_DWORD, {1, 0}},  // shorter than a DWORD
        {REG_BINARY, {}},
        reg::StringValue(std::string(200, 'y')),
        {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.type);
        const std::string common = kvsim::pnp::ServiceKeyPath("kvseeded") + "\\Parameters\\Common";
        // Has to precede LoadDriver, because DriverEntry runs inside that call.
        ASSERT_TRUE(reg::SetValues(common, {{"MidiInLite", seed}}));
        PDRIVER_OBJECT seeded = nullptr;
        ASSERT_EQ(kvsim::pnp::LoadDriver("kvseeded", ReadServiceKeyEntry, &seeded), STATUS_SUCCESS);
        ASSERT_TRUE(g_foundAtEntry.has_value());
        EXPECT_EQ(g_foundAtEntry->type, seed.type);
        EXPECT_EQ(g_foundAtEntry->data, seed.data);
        kvsim::pnp::UnloadDriver(seeded);
    }
}

// Writes minor code, device state and status into the string passed as context. PowerDeviceD0 has
// the value 1, hence the subtraction: PowerDeviceD2 is 3 and prints as D2, and with
// IRP_MN_SET_POWER being 2 the result is "2 D2 0".
void PowerDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK iosb) {
    *static_cast<std::string*>(context) = std::to_string(minor) + " D" + std::to_string(state.DeviceState - 1) + " " +
                                          std::to_string(iosb->Status);
}

TEST_F(PnpTest, PowerPolicyOwnerRequestsDevicePowerIrps) {
    kvsim::pnp::DeviceOptions options;
    // Leaves device power to the driver, so the sleep request below arrives as S3 alone, with no
    // D3 after it.
    options.managerSendsDevicePower = false;
    PDEVICE_OBJECT pdo = CreatePdo(bus);
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(pdo, function, options);
    FdoEvents();
    kvsim::pnp::SetSystemPower(PowerSystemSleeping3);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo SET_POWER S3"}));

    std::string result;
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    // STATUS_PENDING is this routine's normal success value. The request names the PDO, yet the
    // FDO above it sees it too. The callback writes to result, which must stay alive until it has
    // run.
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, PowerDone, &result, nullptr), STATUS_PENDING);
    EXPECT_EQ(FdoEvents(), (Strings{"fdo SET_POWER D2"}));
    EXPECT_EQ(result, "2 D2 0");
    kvsim::pnp::RemoveDevice(node);
}

}  // namespace
}  // namespace iotest
