// Units from attach to removal: numbering by control-device name, the record and name living
// until the last handle closes, what the control device answers on the way, and a restart.
#include "driver_test.h"
#include "stored_dword.h"

namespace kvmdtest {
namespace {

TEST_F(DriverTest, KeyboardsBecomeNumberedUnitsWithTheirSpeed) {
    auto full = Plug(1, UsbSpeed::Full);
    auto high = Plug(3, UsbSpeed::High);
    for (int number : {1, 2}) {
        EXPECT_TRUE(NameExists(number, true)) << number;
        EXPECT_TRUE(NameExists(number)) << number;
    }
    EXPECT_FALSE(NameExists(3, true));
    EXPECT_EQ(Word(1, 0x222044), 0u);
    EXPECT_EQ(Word(2, 0x222044), 1u);
    // Interface 0 in the alternate setting of the stored (absent: off) light-load setting.
    EXPECT_EQ(full->AlternateSetting(), std::optional<uint8_t>(0));
    EXPECT_EQ(high->AlternateSetting(), std::optional<uint8_t>(0));
    EXPECT_EQ(full->Configuration(), 1);

    SettingsBlock block = Get(1);
    SettingsRecord defaults;
    InitDefaultSettings(&defaults);
    EXPECT_EQ(std::memcmp(&block.Record, &defaults, sizeof(defaults)), 0);
    EXPECT_EQ(block.ResultWord, 1u);

    bus->Port(1).Detach();
    EXPECT_FALSE(NameExists(1, true)) << "no handle open: the name goes with the unit";
    EXPECT_EQ(full->Configuration(), 0) << "unconfigured at teardown";
    Plug(1);
    EXPECT_TRUE(NameExists(1, true)) << "the lowest free number";
}

// Four numbers exist, and a number stays taken until both the unit and the last handle to it are
// gone. A keyboard without a number still starts successfully, but it has no control device and is
// left unconfigured.
TEST_F(DriverTest, AFifthKeyboardGetsNoNumberUntilOneIsFreed) {
    for (int port = 1; port <= 4; ++port) Plug(port);
    Plug(5);
    for (int number = 1; number <= 4; ++number) EXPECT_TRUE(NameExists(number, true)) << number;
    EXPECT_FALSE(NameExists(5, true));
    EXPECT_TRUE(kvsim::pnp::Started(bus->Port(5).Node())) << "started, without ports or control device";
    EXPECT_EQ(bus->Port(5).Configuration(), 0) << "its configuration undone";

    // The handle separates the two conditions: after the detach no unit uses number 2, yet the
    // keyboard plugged in again on port 5 still finds no free number.
    File* held = Open(2);
    ASSERT_NE(held, nullptr);
    bus->Port(2).Detach();
    EXPECT_TRUE(NameExists(2, true)) << "a handle keeps the number";
    bus->Port(5).Detach();
    Plug(5);
    EXPECT_FALSE(NameExists(5, true));
    EXPECT_EQ(bus->Port(5).Configuration(), 0);

    kvsim::usermode::Close(held);
    // The keyboard on port 5 is attached all this time and does not pick up the freed number by
    // itself; only its next attach takes it.
    EXPECT_FALSE(NameExists(2, true));
    bus->Port(5).Detach();
    Plug(5);
    EXPECT_TRUE(NameExists(2, true)) << "the freed number is taken again";
}

// A handle opened before an unplug stays usable after the teardown: the settings requests work
// on the driver-wide store, the ones that would reach the gone USB device answer without it.
TEST_F(DriverTest, AHandleOpenedBeforeAnUnplugStaysUsable) {
    Plug(1);
    File* held = Open(1);
    ASSERT_NE(held, nullptr);
    bus->Port(1).Detach();
    EXPECT_TRUE(NameExists(1, true));
    EXPECT_TRUE(NameExists(1));

    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Open(1, &status), nullptr);
    EXPECT_EQ(status, STATUS_DELETE_PENDING) << "no new opens once the unit is gone";

    // GET: the default record, MidiInLite (offset 312) off, result word 1.
    Reply reply = Request(held, 0x2221E8, {}, 328);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 328u);
    SettingsRecord defaults;
    InitDefaultSettings(&defaults);
    EXPECT_EQ(std::memcmp(reply.out.data(), &defaults, 324), 0);
    EXPECT_EQ(reply.Word(312), 0u);
    EXPECT_EQ(reply.Word(324), 1u);

    // SET with offset 312 on: stored and persisted, result word 2 (differs from what the
    // unit started with); a GET on the same handle returns it.
    std::vector<uint8_t> block = reply.out;
    block[312] = 1;
    reply = Request(held, 0x2221EC, block, 328);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.Word(324), 2u);
    EXPECT_EQ(kvsim::test::StoredDword(CommonKey(), "MidiInLite"), std::optional<uint32_t>(1));
    reply = Request(held, 0x2221E8, {}, 328);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.Word(312), 1u);

    // The requests that only read the record.
    struct Word {
        uint32_t code;
        uint32_t value;
    };
    for (const Word w : {Word{0x222038, 0}, Word{0x222040, 1}, Word{0x222044, 0}, Word{0x22204C, 0}}) {
        reply = Request(held, w.code, {}, 8);
        EXPECT_EQ(reply.status, STATUS_SUCCESS) << std::hex << w.code;
        EXPECT_EQ(reply.Word(0), w.value) << std::hex << w.code;
    }
    // The INF path and the controller name would reach the gone PDO: they answer without it.
    reply = Request(held, 0x222034, {}, 64);
    EXPECT_EQ(reply.status, STATUS_INVALID_HANDLE) << "no driver key to read";
    EXPECT_EQ(reply.out, std::vector<uint8_t>(64, 0xEE)) << "nothing copied back";
    reply = Request(held, 0x22203C, {}, 64);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.Word(4), 20u);
    const char16_t noName[] = u"NoHostName";
    EXPECT_EQ(std::memcmp(reply.out.data() + 8, noName, sizeof(noName)), 0);

    EXPECT_EQ(kvsim::usermode::Close(held), STATUS_SUCCESS);
    EXPECT_FALSE(NameExists(1, true));
    EXPECT_FALSE(NameExists(1));
}

// The requests are built by hand and sent straight to the device object, which reaches major
// functions that a user-mode handle would not send in this form.
TEST_F(DriverTest, ControlDeviceAnswersEveryMajorFunctionItself) {
    Plug(1);
    PDEVICE_OBJECT control = kvsim::io::ResolveName(reinterpret_cast<const wchar_t*>(ControlName(1).c_str()));
    ASSERT_NE(control, nullptr);
    struct Case {
        UCHAR major;
        UCHAR minor;
        NTSTATUS status;
    };
    const Case cases[] = {
        {IRP_MJ_CLEANUP, 0, STATUS_SUCCESS},
        {IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_NOT_IMPLEMENTED},
        {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_IMPLEMENTED},
        {IRP_MJ_READ, 0, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_SYSTEM_CONTROL, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        PIRP irp = IoAllocateIrp(control->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        // This preset differs from each status in the table, so a handler that returns a status
        // without storing it in the IRP fails the check below.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = c.major;
        next->MinorFunction = c.minor;
        // The IRP is examined and freed right after this call, so each of these requests must be
        // completed before the call returns.
        EXPECT_EQ(IoCallDriver(control, irp), c.status) << "major " << int(c.major);
        EXPECT_EQ(irp->IoStatus.Status, c.status);
        EXPECT_EQ(irp->IoStatus.Information, 0u);
        IoFreeIrp(irp);
    }
}

TEST_F(DriverTest, ShutdownCompletesOnTheAdapterAndChangesNothing) {
    auto keyboard = Plug(1);
    kvsim::pnp::Shutdown();
    EXPECT_EQ(Get(1).ResultWord, 1u);
    EXPECT_EQ(keyboard->Configuration(), 1);
    EXPECT_FALSE(kvsim::registry::GetValue(CommonKey(), "MidiInLite")) << "nothing saved at shutdown";
}

// The keyboard stays plugged in and the same device node is used throughout. With no handle open
// the stop frees number 1 at once, so the restarted unit gets it again.
TEST_F(DriverTest, StopAndRestartBuildAFreshUnit) {
    auto keyboard = Plug(1);
    kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
    ASSERT_EQ(kvsim::pnp::StopDevice(node), STATUS_SUCCESS);
    EXPECT_FALSE(NameExists(1, true)) << "torn down at the stop";
    EXPECT_EQ(keyboard->Configuration(), 0);
    // A power request on the stopped adapter reaches no freed record.
    EXPECT_EQ(kvsim::pnp::SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS);
    EXPECT_TRUE(NameExists(1, true));
    EXPECT_EQ(keyboard->Configuration(), 1);
}

TEST_F(DriverTest, DevicePowerFollowsTheAdapterAndSavesTheSetting) {
    Plug(1);
    SettingsRecord record = Get(1).Record;
    record.MidiInLite = 1;
    EXPECT_EQ(Set(1, record), 2u);
    kvsim::registry::SetDword(CommonKey(), "MidiInLite", 7);
    kvsim::pnp::SetSystemPower(PowerSystemSleeping3);
    EXPECT_EQ(kvsim::test::StoredDword(CommonKey(), "MidiInLite"), std::optional<uint32_t>(1))
        << "the requested setting is saved on the way down";
    kvsim::pnp::SetSystemPower(PowerSystemWorking);
    EXPECT_EQ(Get(1).ResultWord, 1u) << "opens are accepted after the wake";
}

}  // namespace
}  // namespace kvmdtest
