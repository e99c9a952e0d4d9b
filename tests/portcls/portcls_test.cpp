// The port-class framework with a test adapter driver over a test bus: the framework side of
// the contract the product driver relies on (adapter device, start, registration, the MIDI port
// driver's calls into the miniport and streams, power, stop and removal), and the application
// side with its errors.
#include <gtest/gtest.h>

#include <cstring>

#include "kvsim/io_manager.h"
#include "kvsim/machine.h"
#include "kvsim/midi_apps.h"
#include "kvsim/pnp_manager.h"
#include "kvsim/pool.h"
#include "kvsim/usermode_io.h"
#include "machine_test.h"
#include "test_midi_driver.h"

namespace {

using kvsim::Machine;
using kvsim::midi::Direction;
using kvsim::midi::Handle;
namespace midi = kvsim::midi;
namespace pnp = kvsim::pnp;
namespace pool = kvsim::pool;

// Drives the port-class framework from both sides: as plug and play and power management below it,
// and as an application opening pins above it. The fixture loads a test bus and a test adapter
// driver, and Plug starts one unit on them. The test driver logs the calls the framework makes
// into it and follows the settings in pctest::Cfg, so a test sets those, acts, lets the machine
// settle, and then compares the log, counters and received bytes. Counts of live objects and of
// pool blocks with the tags below show whether references and memory were given back.
const ULONG kFrameworkTags[] = {pool::Tag("PcPt"), pool::Tag("PcSg"), pool::Tag("PcRl"), pool::Tag("PcSd"),
                                pool::Tag("PcFl"), pool::Tag("PcPn"), pool::Tag("PcWb")};

class PortclsTest : public kvsim::test::MachineTest {
protected:
    // pctest::Reset comes before the drivers load, so no log lines, counters or settings of an
    // earlier test reach this one. Both loads are asserted, because the tests use bus_ and driver_
    // without checking them.
    void SetUp() override {
        MachineTest::SetUp();
        pctest::Reset();
        ASSERT_EQ(pnp::LoadDriver("pctestbus", pctest::BusDriverEntry, &bus_), STATUS_SUCCESS);
        ASSERT_EQ(pnp::LoadDriver("pctestmidi", pctest::DriverEntry, &driver_), STATUS_SUCCESS);
    }

    // Works from the top down: the device goes before the drivers that serve it, and the base
    // class comes last. A test may have removed the device already, so a null or removed node is
    // skipped.
    void TearDown() override {
        if (node_ != nullptr && !pnp::Removed(node_)) pnp::RemoveDevice(node_);
        pnp::UnloadDriver(driver_);
        pnp::UnloadDriver(bus_);
        MachineTest::TearDown();
    }

    // Plugs in one unit; returns whether the start succeeded.
    bool Plug() {
        // A node can exist although its start failed. It stays in node_ even then, so that the
        // test or TearDown can remove it.
        node_ = pnp::AddDevice(pctest::CreatePdo(bus_), driver_);
        return node_ != nullptr && pnp::Started(node_);
    }

    // Records a failure without ending the test, since a function that returns a value cannot use
    // ASSERT. A failed open is expected to leave 0, which later calls refuse as an invalid handle.
    Handle OpenOk(const std::string& subdevice, Direction direction) {
        Handle pin = 0;
        EXPECT_EQ(midi::Open(0, subdevice, direction, &pin), STATUS_SUCCESS) << subdevice;
        return pin;
    }

    // Adds up the blocks still allocated under the framework's tags; 0 means it has freed all of
    // these.
    static size_t FrameworkBlocks() {
        size_t n = 0;
        for (ULONG tag : kFrameworkTags) n += pool::OutstandingWithTag(tag);
        return n;
    }

    PDRIVER_OBJECT bus_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    // Set by Plug. Tests that plug in a loop clear it after each removal, so that TearDown does
    // not look at a node from an earlier round.
    pnp::DeviceNode* node_ = nullptr;
};

// ---- Driver entry, adapter device, start and registration ----------------------------------------

TEST_F(PortclsTest, DriverEntryHandsTheDispatchTableToTheFramework) {
    // The bound is inclusive because IRP_MJ_MAXIMUM_FUNCTION is itself the last index of the
    // table.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE) continue;  // the driver's hook
        EXPECT_EQ(driver_->MajorFunction[major], PcDispatchIrp) << major;
    }
    EXPECT_NE(driver_->DriverExtension->AddDevice, nullptr);
}

TEST_F(PortclsTest, AdapterDeviceSitsOnThePdoWithTheFrameworksExtensionFirst) {
    ASSERT_TRUE(Plug());
    std::vector<midi::UnitInfo> units = midi::Units();
    ASSERT_EQ(units.size(), 1u);
    PDEVICE_OBJECT adapter = units[0].device;
    EXPECT_EQ(pnp::Pdo(node_)->AttachedDevice, adapter);
    EXPECT_EQ(adapter->DriverObject, driver_);
    // A device created in AddDevice must have this flag cleared by its creator; the I/O manager
    // does it only for devices created during DriverEntry.
    EXPECT_EQ(adapter->Flags & DO_DEVICE_INITIALIZING, 0u);
    // The driver's 32 bytes after the framework's 512 start zeroed and stay the driver's.
    auto* driverPart = static_cast<UCHAR*>(adapter->DeviceExtension) + PORT_CLASS_DEVICE_EXTENSION_SIZE;
    for (int i = 0; i < 32; ++i) EXPECT_EQ(driverPart[i], 0) << i;
    std::memset(driverPart, 0x5A, 32);  // the framework must not depend on these bytes
    Handle pin = OpenOk("MidiOut1-1", Direction::Render);
    EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);
}

TEST_F(PortclsTest, StartCallsStartDeviceThenEachMiniportInitInsidePortInitAndDescriptionAfterRegistration) {
    ASSERT_TRUE(Plug());
    std::vector<midi::UnitInfo> units = midi::Units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].subdevices, (std::vector<std::string>{"MidiOut1-1", "MidiOut1-2", "MidiIn1-1"}));
    EXPECT_EQ(midi::FindUnit("MidiIn1-1"), 0);
    EXPECT_EQ(midi::FindUnit("MidiIn1-2"), -1);
    // Position 0 means that no logged call came before StartDevice.
    EXPECT_EQ(pctest::IndexOf("StartDevice resources 0"), 0u);  // an empty resource list
    for (const char* name : {"MidiOut1-1", "MidiOut1-2", "MidiIn1-1"}) {
        const std::string n = name;
        size_t init = pctest::IndexOf("Init " + n + " passive");
        size_t portInit = pctest::IndexOf("port Init " + n + " returned");
        size_t description = pctest::IndexOf("GetDescription " + n);
        size_t registered = pctest::IndexOf("PcRegisterSubdevice " + n + " returned");
        // SIZE_MAX is the answer for a line that was never logged. The comparisons below then need
        // Init to lie inside the port's Init, and the description to be fetched inside
        // PcRegisterSubdevice.
        ASSERT_NE(init, SIZE_MAX) << n;
        EXPECT_LT(init, portInit) << n;
        EXPECT_LT(portInit, description) << n;  // not asked before registration
        EXPECT_LT(description, registered) << n;
    }
}

// Each call has one bad argument and is otherwise valid, so each refusal has a single cause. The
// size 544 is the framework's 512 bytes plus the driver's 32.
TEST_F(PortclsTest, AddAdapterDeviceRefusesBadArguments) {
    PDEVICE_OBJECT pdo = pctest::CreatePdo(bus_);
    auto start = [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) -> NTSTATUS { return STATUS_SUCCESS; };
    EXPECT_EQ(PcAddAdapterDevice(driver_, pdo, start, 4, 100), STATUS_INVALID_PARAMETER);  // below 512
    EXPECT_EQ(PcAddAdapterDevice(driver_, nullptr, start, 4, 544), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcAddAdapterDevice(driver_, pdo, nullptr, 4, 544), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcAddAdapterDevice(driver_, pdo, start, 0, 544), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_TRUE(midi::Units().empty());
    // No device node was made for this PDO, so nothing else will delete it.
    IoDeleteDevice(pdo);
}

// A failed registration fails the start; what was registered before stays until removal, which
// releases it all (the fixture's leak check).
TEST_F(PortclsTest, RegistrationFailuresFailTheStart) {
    // names is what the test driver tries to register in order; registered is what must still be
    // listed after the start has failed.
    struct Case {
        std::vector<std::string> names;
        NTSTATUS expected;
        std::vector<std::string> registered;
    };
    // In the first case the second name repeats the first, so the start ends there and MidiIn1-1
    // is never registered. In the second, four names fill the adapter's limit and "E" is refused.
    const Case cases[] = {
        {{"MidiOut1-1", "MidiOut1-1", "MidiIn1-1"}, STATUS_OBJECT_NAME_COLLISION, {"MidiOut1-1"}},
        {{"A", "B", "C", "D", "E"}, STATUS_INSUFFICIENT_RESOURCES, {"A", "B", "C", "D"}},  // limit 4
    };
    for (const Case& c : cases) {
        pctest::Reset();
        pctest::Cfg().names = c.names;
        EXPECT_FALSE(Plug());
        std::vector<midi::UnitInfo> units = midi::Units();
        // The unit is still listed after a failed start, because its adapter device was made in
        // AddDevice and stays until removal.
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].subdevices, c.registered);
        EXPECT_EQ(pnp::RemoveDevice(node_), STATUS_SUCCESS);
        EXPECT_EQ(pctest::LiveObjects(), 0);
        EXPECT_EQ(FrameworkBlocks(), 0u);
        // The next round plugs a new device, and TearDown must not touch this one.
        node_ = nullptr;
    }
}

TEST_F(PortclsTest, FrameworkRoutinesRefuseMisuse) {
    ASSERT_TRUE(Plug());
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(nullptr, CLSID_PortMidi), STATUS_INVALID_PARAMETER);
    // An interface ID in place of the class ID names no port class, and port must stay null.
    EXPECT_EQ(PcNewPort(&port, IID_IPortMidi), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(PcNewServiceGroup(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_SUCCESS);
    PDEVICE_OBJECT adapter = midi::Units()[0].device;
    WCHAR name[] = L"Extra";
    // Not an adapter device; a port never initialised has no description to publish.
    EXPECT_EQ(PcRegisterSubdevice(pnp::Pdo(node_), name, port), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterSubdevice(adapter, nullptr, port), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterSubdevice(adapter, name, port), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(midi::Units()[0].subdevices.size(), 3u);
    // The adapter is valid here, but no miniport is given. The port stays uninitialised and takes
    // no reference on anything.
    EXPECT_EQ(port->Init(adapter, nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(port, adapter), STATUS_INVALID_PARAMETER);  // no power interface
    EXPECT_EQ(PcRegisterAdapterPowerManagement(nullptr, pnp::Pdo(node_)), STATUS_INVALID_PARAMETER);
    // 0 shows that the reference from PcNewPort was the only one: none of the refused calls kept
    // the port.
    EXPECT_EQ(port->Release(), 0u);
}

TEST_F(PortclsTest, DispatchForADeviceTheFrameworkDidNotCreateIsReported) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\PcTestPlain");
    PDEVICE_OBJECT plain = nullptr;
    // The device belongs to the adapter driver's object, so its requests go through the same
    // dispatch table and reach the framework, although PcAddAdapterDevice never set it up.
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &plain), STATUS_SUCCESS);
    plain->Flags &= ~DO_DEVICE_INITIALIZING;
    // The report has to be announced before the open that causes it.
    kvsim::Verifier::Get().Expect("PORTCLS_NOT_ADAPTER");
    kvsim::usermode::File* file = nullptr;
    EXPECT_EQ(kvsim::usermode::Open(L"\\Device\\PcTestPlain", &file), STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(plain);
}

// ---- Pins ------------------------------------------------------------------------------------------

TEST_F(PortclsTest, PinOpenCallsNewStreamWithTheDirectionAndCloseReleasesTheStream) {
    ASSERT_TRUE(Plug());
    // The adapter and miniports already count as live objects, so the streams are measured against
    // this number.
    const int objects = pctest::LiveObjects();
    Handle render = OpenOk("MidiOut1-2", Direction::Render);
    Handle capture = OpenOk("MidiIn1-1", Direction::Capture);
    EXPECT_TRUE(pctest::Logged("NewStream MidiOut1-2 pin 0 render midi"));
    EXPECT_TRUE(pctest::Logged("NewStream MidiIn1-1 pin 0 capture midi"));
    // One stream for each of the two pins; the filters opened with them add no driver object.
    EXPECT_EQ(pctest::LiveObjects(), objects + 2);
    EXPECT_EQ(pctest::CreatesSeen(), 4);  // filter and pin each, through the driver's table
    EXPECT_EQ(midi::Close(render), STATUS_SUCCESS);
    EXPECT_EQ(midi::Close(capture), STATUS_SUCCESS);
    EXPECT_EQ(pctest::ClosesSeen(), 4);
    EXPECT_EQ(pctest::LiveObjects(), objects);
    EXPECT_EQ(pool::OutstandingWithTag(pool::Tag("PcPn")) + pool::OutstandingWithTag(pool::Tag("PcFl")), 0u);
}

TEST_F(PortclsTest, OpeningWhatTheSubdeviceDoesNotHaveFails) {
    ASSERT_TRUE(Plug());
    Handle h = 0;
    EXPECT_EQ(midi::Open(0, "MidiOut1-1", Direction::Capture, &h), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(midi::Open(0, "MidiIn1-1", Direction::Render, &h), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(midi::Open(0, "MidiOut9-9", Direction::Render, &h), STATUS_OBJECT_NAME_NOT_FOUND);
    // Only unit 0 is plugged in, so index 3 finds no unit although the subdevice name is a good
    // one.
    EXPECT_EQ(midi::Open(3, "MidiOut1-1", Direction::Render, &h), STATUS_OBJECT_NAME_NOT_FOUND);
    // Still the value from the start: none of the four failed opens wrote a handle.
    EXPECT_EQ(h, 0u);
    Handle filter = 0;
    // A filter opened by itself lets the test ask for pins by number, which an open by direction
    // cannot do.
    ASSERT_EQ(midi::OpenFilter(0, "MidiOut1-1", &filter), STATUS_SUCCESS);
    EXPECT_EQ(midi::OpenPinById(filter, 1, &h), STATUS_INVALID_DEVICE_REQUEST);  // the bridge pin
    EXPECT_EQ(midi::OpenPinById(filter, 7, &h), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(midi::SetState(filter, KSSTATE_RUN), STATUS_INVALID_DEVICE_REQUEST);  // not a pin
    EXPECT_FALSE(pctest::Logged("NewStream MidiOut1-1 pin 1 render midi"));
    EXPECT_EQ(midi::Close(filter), STATUS_SUCCESS);
    EXPECT_EQ(pctest::LiveObjects(), 4);  // adapter and three miniports: no stream left behind
}

TEST_F(PortclsTest, PinInstanceLimitsComeFromTheFilterDescription) {
    struct Case {
        ULONG maxGlobal, maxFilter;
        int perFilter[2];  // pins opened on each of two filters before the limit
    };
    // The first row reaches only the filter limit: two pins on each filter. In the second, the
    // first filter uses up all three global places and the other gets none. In the third, the
    // filter limit stops the first filter at two, and the global limit of three leaves one for the
    // second.
    const Case cases[] = {{0xFFFFFFFF, 2, {2, 2}}, {3, 0xFFFFFFFF, {3, 0}}, {3, 2, {2, 1}}};
    for (const Case& c : cases) {
        pctest::Reset();
        // The limits must be set before Plug, since the framework fetches the description while
        // the subdevice is being registered.
        pctest::Cfg().maxGlobalInstances = c.maxGlobal;
        pctest::Cfg().maxFilterInstances = c.maxFilter;
        ASSERT_TRUE(Plug());
        Handle filters[2];
        std::vector<Handle> pins;
        for (int f = 0; f < 2; ++f) {
            ASSERT_EQ(midi::OpenFilter(0, "MidiIn1-1", &filters[f]), STATUS_SUCCESS);
            for (int i = 0; i < c.perFilter[f]; ++i) {
                Handle pin = 0;
                ASSERT_EQ(midi::OpenPin(filters[f], Direction::Capture, &pin), STATUS_SUCCESS) << f << " " << i;
                pins.push_back(pin);
            }
            Handle over = 0;
            // Tried for the first filter before the second is opened, so in the third row this
            // refusal comes from the filter limit (two of three global places used) and the next
            // one from the global limit.
            EXPECT_EQ(midi::OpenPin(filters[f], Direction::Capture, &over), STATUS_DEVICE_BUSY) << c.maxGlobal;
        }
        // A closed pin frees its place.
        ASSERT_EQ(midi::Close(pins.front()), STATUS_SUCCESS);
        // In each row the first pin belongs to filters[0]. The new handle takes the old one's
        // slot, so the loop below closes it with the others.
        ASSERT_EQ(midi::OpenPin(filters[0], Direction::Capture, &pins.front()), STATUS_SUCCESS);
        for (Handle pin : pins) EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);
        for (Handle filter : filters) EXPECT_EQ(midi::Close(filter), STATUS_SUCCESS);
        // Each row needs a new device, because its limits are read at registration.
        EXPECT_EQ(pnp::RemoveDevice(node_), STATUS_SUCCESS);
        node_ = nullptr;
    }
}

TEST_F(PortclsTest, PinStateMovesOneStepAtATime) {
    ASSERT_TRUE(Plug());
    Handle pin = OpenOk("MidiOut1-1", Direction::Render);
    // Drops the lines from plug and open, so the log can be compared as a whole.
    pctest::ClearLog();
    EXPECT_EQ(midi::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(midi::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);  // no call for the same state
    EXPECT_EQ(midi::SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(midi::SetState(pin, KSSTATE(7)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(midi::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);  // a running pin is stopped on close
    std::vector<std::string> expected;
    // States run from 0 (stop) to 3 (run). The first move to run gives 1, 2, 3 and the repeated
    // one nothing; going back to acquire gives 2, 1; the invalid state 7 gives nothing; running
    // again gives 2, 3; and the close gives 2, 1, 0.
    for (int s : {1, 2, 3, 2, 1, 2, 3, 2, 1, 0}) expected.push_back("SetState MidiOut1-1 " + std::to_string(s));
    EXPECT_EQ(pctest::Log(), expected);
    EXPECT_EQ(pctest::MaxStreamIrql(), PASSIVE_LEVEL);
}

// ---- Capture: Notify, then Read until nothing is left -----------------------------------------------

TEST_F(PortclsTest, ReadFollowsEachNotifyUntilTheStreamReturnsNothing) {
    ASSERT_TRUE(Plug());
    Handle pin = OpenOk("MidiIn1-1", Direction::Capture);
    ASSERT_EQ(midi::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<uint8_t> first(600);  // more than one Read of the port's buffer
    // Stepping by 7 goes through all 256 byte values before it repeats, so a lost, doubled or
    // swapped byte shows up in the comparison.
    for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i * 7);
    const ULONGLONG t1 = Machine::Now();
    pctest::Capture("MidiIn1-1", first);
    Machine::Settle();
    // The 600 bytes need several reads, but only the last one comes back empty: one empty read
    // ends each notification's run.
    EXPECT_EQ(pctest::ReadsReturningZero(), 1);
    // Moves the clock on, so that the two captures carry different times.
    Machine::AdvanceTicks(3);
    const ULONGLONG t2 = Machine::Now();
    pctest::Capture("MidiIn1-1", {0x90, 0x3C, 0x64});
    Machine::Settle();
    EXPECT_EQ(pctest::ReadsReturningZero(), 2);
    EXPECT_EQ(pctest::MaxStreamIrql(), DISPATCH_LEVEL);

    std::vector<midi::TimedByte> got;
    ASSERT_EQ(midi::Receive(pin, &got), STATUS_SUCCESS);
    ASSERT_EQ(got.size(), first.size() + 3);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(got[i].byte, first[i]) << i;
        // All 600 bytes carry the time of their capture, however many reads it took to fetch them.
        EXPECT_EQ(got[i].time, t1);
    }
    EXPECT_EQ(got[first.size()].byte, 0x90);
    EXPECT_EQ(got.back().time, t2);
    EXPECT_GT(t2, t1);
    // Receive hands out bytes once. The second call succeeds with nothing left and empties the
    // vector that still held the first result.
    ASSERT_EQ(midi::Receive(pin, &got), STATUS_SUCCESS);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);
}

TEST_F(PortclsTest, OnlyRunningCapturePinsAreRead) {
    ASSERT_TRUE(Plug());
    Handle running = OpenOk("MidiIn1-1", Direction::Capture);
    // A second pin on the same subdevice, so both streams are there when the byte arrives and only
    // their states differ.
    Handle paused = OpenOk("MidiIn1-1", Direction::Capture);
    ASSERT_EQ(midi::SetState(running, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(midi::SetState(paused, KSSTATE_PAUSE), STATUS_SUCCESS);
    pctest::Capture("MidiIn1-1", {0xF8});
    Machine::Settle();
    EXPECT_EQ(pctest::ReadsSeen(), 2);  // one byte, then nothing: the paused pin is not read
    std::vector<midi::TimedByte> got;
    // Receiving on a paused pin is no error; it just has no bytes.
    EXPECT_EQ(midi::Receive(paused, &got), STATUS_SUCCESS);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(midi::Receive(running, &got), STATUS_SUCCESS);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(midi::Close(running), STATUS_SUCCESS);
    EXPECT_EQ(midi::Close(paused), STATUS_SUCCESS);
}

// ---- Render: bytes not taken are offered again -------------------------------------------------------

TEST_F(PortclsTest, WriteOffersTheRestAgainInVirtualTimeUntilAllIsTaken) {
    ASSERT_TRUE(Plug());
    Handle pin = OpenOk("MidiOut1-2", Direction::Render);
    ASSERT_EQ(midi::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    ULONG taken = 0;
    const uint8_t all[] = {0x90, 0x3C, 0x64};
    EXPECT_EQ(midi::Write(pin, all, sizeof(all), &taken), STATUS_SUCCESS);
    EXPECT_EQ(taken, 3u);
    EXPECT_TRUE(pctest::Logged("Write MidiOut1-2 3 took 3"));

    // From here the stream takes at most two bytes per call, so seven bytes need four offers: 7,
    // 5, 3 and 1 left.
    pctest::Cfg().writeChunk = 2;
    const uint8_t sysex[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0xFE};
    const ULONGLONG start = Machine::Now();
    EXPECT_EQ(midi::Write(pin, sysex, sizeof(sysex), &taken), STATUS_SUCCESS);
    EXPECT_EQ(taken, 7u);
    for (const char* line : {"Write MidiOut1-2 7 took 2", "Write MidiOut1-2 5 took 2", "Write MidiOut1-2 3 took 2",
                             "Write MidiOut1-2 1 took 1"})
        EXPECT_TRUE(pctest::Logged(line)) << line;
    // The first offer is made at once and the other three wait for a tick each, hence three
    // intervals for four offers.
    EXPECT_EQ(Machine::Now() - start, 3 * ULONGLONG(Machine::ClockInterval()));  // one offer per tick
    // The record covers the whole test, so it begins with the three bytes of the first write.
    std::vector<uint8_t> expected = {0x90, 0x3C, 0x64};
    expected.insert(expected.end(), std::begin(sysex), std::end(sysex));
    EXPECT_EQ(pctest::Rendered("MidiOut1-2"), expected);
    EXPECT_TRUE(pctest::Rendered("MidiOut1-1").empty());
    EXPECT_EQ(pctest::MaxStreamIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);
}

TEST_F(PortclsTest, WriteNobodyTakesEndsWithATimeoutAndCloseEndsAPendingWrite) {
    ASSERT_TRUE(Plug());
    Handle pin = OpenOk("MidiOut1-1", Direction::Render);
    ASSERT_EQ(midi::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    // The stream now takes nothing, so a write can end only by its timeout or by the close.
    pctest::Cfg().writeChunk = 0;
    const uint8_t bytes[] = {0xC0, 0x05};
    const ULONGLONG start = Machine::Now();
    // Starts at a value the call cannot produce, so the 0 below must have been written by it.
    ULONG taken = 99;
    EXPECT_EQ(midi::Write(pin, bytes, 2, &taken, 500000), STATUS_IO_TIMEOUT);
    EXPECT_EQ(taken, 0u);
    EXPECT_GE(Machine::Now() - start, 500000u);
    // Offers are made on clock ticks, so the timeout may be noticed a little late; less than two
    // intervals is allowed.
    EXPECT_LT(Machine::Now() - start, 500000u + 2 * Machine::ClockInterval());

    EXPECT_EQ(midi::BeginWrite(pin, bytes, 2), STATUS_PENDING);
    EXPECT_EQ(midi::BeginWrite(pin, bytes, 2), STATUS_DEVICE_BUSY);  // one write at a time
    Machine::Settle();
    // Settling does not complete the write, because no byte has been taken. It is still pending
    // when the pin is closed.
    EXPECT_EQ(midi::WriteResult(pin, &taken), STATUS_PENDING);
    EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);
    // Ticks are what start another offer. One left over from the closed pin would run here,
    // against a stream already released.
    Machine::AdvanceTicks(2);  // no retry runs after the close
    EXPECT_EQ(pool::OutstandingWithTag(pool::Tag("PcWb")), 0u);
}

// ---- Application misuse ------------------------------------------------------------------------------

TEST_F(PortclsTest, ApplicationMisuseGetsAClearStatus) {
    ASSERT_TRUE(Plug());
    Handle capture = OpenOk("MidiIn1-1", Direction::Capture);
    Handle render = OpenOk("MidiOut1-1", Direction::Render);
    const uint8_t byte = 0xF8;
    std::vector<midi::TimedByte> got;
    EXPECT_EQ(midi::Write(capture, &byte, 1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(midi::Receive(render, &got), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(midi::Write(render, &byte, 1), STATUS_INVALID_DEVICE_STATE);  // stopped
    // The pin has to leave the stop state first, or the write below could be refused for its state
    // and not for the null buffer.
    EXPECT_EQ(midi::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(midi::BeginWrite(render, nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(midi::Receive(capture, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(midi::Close(capture), STATUS_SUCCESS);
    EXPECT_EQ(midi::Close(render), STATUS_SUCCESS);
    // Two handles already closed, the null handle and a number that was never given out must be
    // refused alike, also by a second Close.
    for (Handle h : {capture, render, Handle(0), Handle(12345)}) {
        EXPECT_EQ(midi::SetState(h, KSSTATE_RUN), STATUS_INVALID_HANDLE) << h;
        EXPECT_EQ(midi::Write(h, &byte, 1), STATUS_INVALID_HANDLE) << h;
        EXPECT_EQ(midi::Receive(h, &got), STATUS_INVALID_HANDLE) << h;
        EXPECT_EQ(midi::Close(h), STATUS_INVALID_HANDLE) << h;
        Handle pin;
        EXPECT_EQ(midi::OpenPin(h, Direction::Render, &pin), STATUS_INVALID_HANDLE) << h;
    }
}

// ---- Power -----------------------------------------------------------------------------------------

void PowerQueryDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
    *static_cast<NTSTATUS*>(context) = status->Status;
}

TEST_F(PortclsTest, PowerRequestsBecomeAdapterCallsAtPassiveLevel) {
    ASSERT_TRUE(Plug());
    pctest::ClearLog();
    EXPECT_EQ(pnp::SetDevicePower(node_, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(pnp::SetDevicePower(node_, PowerDeviceD3), STATUS_SUCCESS);  // no change, no call
    EXPECT_EQ(pnp::SetDevicePower(node_, PowerDeviceD0), STATUS_SUCCESS);
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    // PowerQueryDone overwrites this through its context pointer; STATUS_PENDING would show that
    // the callback never ran.
    NTSTATUS queried = STATUS_PENDING;
    // The request starts from the PDO but enters at the top of its device stack, so it passes the
    // adapter device on the way down.
    PoRequestPowerIrp(pnp::Pdo(node_), IRP_MN_QUERY_POWER, d2, PowerQueryDone, &queried, nullptr);
    Machine::Settle();
    EXPECT_EQ(queried, STATUS_SUCCESS);
    DEVICE_CAPABILITIES caps;
    EXPECT_EQ(pctest::QueryCapabilities(pnp::Pdo(node_), &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);  // set by the adapter
    EXPECT_EQ(caps.Removable, 1u);          // the bus's answer kept
    // Comparing the whole log also proves that the repeated D3 request made no call, since it
    // would add a fifth line.
    EXPECT_EQ(pctest::Log(), (std::vector<std::string>{"PowerChangeState D3", "PowerChangeState D0",
                                                       "QueryPowerChangeState D2", "QueryDeviceCapabilities"}));
    EXPECT_EQ(pctest::MaxPowerIrql(), PASSIVE_LEVEL);
}

// Thread body for the test below: the call can block inside the adapter, so it cannot run on the
// test's own thread.
VOID SendD3(PVOID context) {
    pnp::SetDevicePower(static_cast<pnp::DeviceNode*>(context), PowerDeviceD3);
}
// Only the adapter call counts here, so the capabilities are thrown away.
VOID SendCapabilities(PVOID context) {
    DEVICE_CAPABILITIES caps;
    pctest::QueryCapabilities(static_cast<PDEVICE_OBJECT>(context), &caps);
}

TEST_F(PortclsTest, AdapterPowerCallsComeOneAtATime) {
    ASSERT_TRUE(Plug());
    // Keeps a power call inside the adapter until OpenPowerGate, which gives the second request
    // time to overlap with it.
    pctest::Cfg().holdPower = true;
    HANDLE threads[2];
    // The two threads send requests of different kinds, so the check covers a power change against
    // a capabilities query and not just two equal calls.
    ASSERT_EQ(PsCreateSystemThread(&threads[0], 0, nullptr, nullptr, nullptr, SendD3, node_), STATUS_SUCCESS);
    ASSERT_EQ(PsCreateSystemThread(&threads[1], 0, nullptr, nullptr, nullptr, SendCapabilities, pnp::Pdo(node_)),
              STATUS_SUCCESS);
    Machine::Settle();  // one call is held inside the adapter, the other waits for it
    EXPECT_EQ(pctest::PowerCallsInside(), 1);
    pctest::OpenPowerGate();
    Machine::Settle();
    EXPECT_EQ(pctest::PowerCallsInside(), 0);
    // The highest number seen over the whole run, so an overlap after the gate opened would be
    // caught too.
    EXPECT_EQ(pctest::MaxConcurrentPowerCalls(), 1);
    EXPECT_TRUE(pctest::Logged("PowerChangeState D3"));
    EXPECT_TRUE(pctest::Logged("QueryDeviceCapabilities"));
    for (HANDLE t : threads) ZwClose(t);
}

// ---- Stop and removal --------------------------------------------------------------------------------

TEST_F(PortclsTest, RemovalReleasesEveryReferenceTheFrameworkHolds) {
    ASSERT_TRUE(Plug());
    Handle render = OpenOk("MidiOut1-1", Direction::Render);
    Handle capture = OpenOk("MidiIn1-1", Direction::Capture);
    // The refused removal must leave the device as it was: both pins still close normally, and the
    // same call then succeeds.
    EXPECT_EQ(pnp::RemoveDevice(node_), STATUS_DEVICE_BUSY);  // handles are open
    EXPECT_EQ(midi::Close(render), STATUS_SUCCESS);
    EXPECT_EQ(midi::Close(capture), STATUS_SUCCESS);
    EXPECT_EQ(pnp::RemoveDevice(node_), STATUS_SUCCESS);
    EXPECT_TRUE(pctest::Logged("adapter destroyed"));
    EXPECT_EQ(pctest::LiveObjects(), 0);
    EXPECT_EQ(FrameworkBlocks(), 0u);
    EXPECT_TRUE(midi::Units().empty());
    // The adapter device is deleted; the bus keeps its PDO while the unit is still plugged in.
    EXPECT_EQ(kvsim::io::LiveDeviceObjects(), 1u);
    // The one device object left over belongs to the bus driver.
    EXPECT_NE(bus_->DeviceObject, nullptr);
}

TEST_F(PortclsTest, StopReleasesTheSubdevicesAndARestartRegistersThemAgain) {
    ASSERT_TRUE(Plug());
    EXPECT_EQ(pnp::StopDevice(node_), STATUS_SUCCESS);
    // A stop lets go of the adapter object as well as the miniports; only the unit's device stays,
    // now without subdevices.
    EXPECT_EQ(pctest::LiveObjects(), 0);
    EXPECT_TRUE(midi::Units()[0].subdevices.empty());
    // Without this, the GetDescription line from the first start would satisfy the check below.
    pctest::ClearLog();
    EXPECT_EQ(pnp::StartDevice(node_), STATUS_SUCCESS);
    EXPECT_EQ(midi::Units()[0].subdevices.size(), 3u);
    EXPECT_TRUE(pctest::Logged("GetDescription MidiIn1-1"));
    Handle pin = OpenOk("MidiIn1-1", Direction::Capture);
    EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);
}

TEST_F(PortclsTest, SurpriseRemovalRefusesNewHandlesAndRemovesAtTheLastClose) {
    ASSERT_TRUE(Plug());
    Handle pin = OpenOk("MidiIn1-1", Direction::Capture);
    ASSERT_EQ(midi::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    pnp::SurpriseRemove(node_);
    // The open pin holds back the removal, even though the hardware is gone.
    EXPECT_FALSE(pnp::Removed(node_));
    Handle other = 0;
    EXPECT_EQ(midi::Open(0, "MidiOut1-1", Direction::Render, &other), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);
    // No call to RemoveDevice was made: closing the last handle completed the removal.
    EXPECT_TRUE(pnp::Removed(node_));
    EXPECT_EQ(pctest::LiveObjects(), 0);
    EXPECT_EQ(FrameworkBlocks(), 0u);
}

// Every allocation of a plug, open, close and removal failing in turn leaves nothing behind.
TEST(PortclsFaults, EveryAllocationFailureIsCleanedUp) {
    // Each round makes a different allocation fail, until the sweep has no more sites to try.
    pool::FaultSweep sweep;
    while (sweep.Next()) {
        // This test has no fixture, so each round boots and shuts down its own machine, and no
        // state from a failed round reaches the next.
        Machine::Boot();
        pctest::Reset();
        PDRIVER_OBJECT bus = nullptr, driver = nullptr;
        // Any step from here on may fail, so results only decide how far the round goes; what
        // counts is the state at the end.
        pnp::LoadDriver("pctestbus", pctest::BusDriverEntry, &bus);
        pnp::LoadDriver("pctestmidi", pctest::DriverEntry, &driver);
        if (bus != nullptr && driver != nullptr) {
            PDEVICE_OBJECT pdo = pctest::CreatePdo(bus);
            pnp::DeviceNode* node = pdo ? pnp::AddDevice(pdo, driver) : nullptr;
            if (node != nullptr) {
                Handle pin = 0;
                // The state change and the write may fail as well, but a pin that was opened is
                // closed in any case, because removal is refused while handles are open.
                if (midi::Open(0, "MidiOut1-1", Direction::Render, &pin) == STATUS_SUCCESS) {
                    midi::SetState(pin, KSSTATE_RUN);
                    const uint8_t note[] = {0x90, 0x3C, 0x64};
                    midi::Write(pin, note, 3);
                    midi::Close(pin);
                }
                pnp::RemoveDevice(node);
            } else if (pdo != nullptr) {
                // Without a device node there is nothing to remove, so the PDO is deleted
                // directly.
                IoDeleteDevice(pdo);
            }
        }
        if (driver) pnp::UnloadDriver(driver);
        if (bus) pnp::UnloadDriver(bus);
        // Lets outstanding work finish first, so that memory still in use is not taken for a leak.
        Machine::Settle();
        std::vector<std::string> leaks = Machine::CheckLeaks(false);
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(leaks.empty()) << "failed site: " << sweep.FailedSite() << "\nfirst leak: " << leaks.front();
        EXPECT_EQ(pctest::LiveObjects(), 0) << sweep.FailedSite();
        Machine::Shutdown();
    }
}

}  // namespace
