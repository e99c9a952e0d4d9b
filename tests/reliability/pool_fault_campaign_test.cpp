// Low resources over a unit's whole life: load, start, control requests, stream opening,
// traffic both ways, D3 and D0 with a system wake between, a stall and its recovery, stop and
// start, a surprise removal with every handle open, and unload. First every allocation site
// that life reaches is failed once in turn (a sweep across the driver and the platform beneath
// it), then allocations fail at random, one in N, over whole lives. Each run ends with the
// status the driver's failure rules give at the step that failed, and leaves nothing behind.
// The phase-focused sweeps beside the driver's tests (pool_fault_test, power_pool_fault_test,
// the MIDI pool test) keep their closer checks; this one joins the phases, so that a failure
// in one meets the state the earlier ones left. KVMD_POOL_FAULT_RUNS sets the number of
// random runs (20 by default), KVMD_POOL_FAULT_ONE_IN the rate (1 in 40 by default) and
// KVMD_POOL_FAULT_SEED the first seed.
#include "env_number.h"
#include "midi_test.h"

namespace kvmdtest {
namespace {

using kvsim::test::PositiveEnvOr;

// What each step of one life returned.
struct Life {
    NTSTATUS load = STATUS_PENDING;
    std::string start;  // empty: the keyboard never reached start-device
    std::vector<NTSTATUS> opens;     // stream pins, in every phase that opened them
    std::vector<NTSTATUS> requests;  // settings read and write on the control device
    std::vector<NTSTATUS> names;     // controller-name requests
    bool removed = false;
};

midi::Handle OpenRunning(const char* subdevice, midi::Direction direction, Life& life) {
    midi::Handle pin = 0;
    life.opens.push_back(midi::Open(0, subdevice, direction, &pin));
    if (pin != 0) midi::SetState(pin, KSSTATE_RUN);
    return pin;
}

void Traffic(TarselKeyboard& keyboard, midi::Handle out, midi::Handle in, uint8_t note) {
    const uint8_t bytes[] = {0x90, note, 1};
    ULONG taken = 0;
    if (out != 0) midi::Write(out, bytes, sizeof(bytes), &taken, 20000);
    keyboard.NoteOn(0, 0, note, 2);
    Machine::AdvanceTicks(1);
    std::vector<midi::TimedByte> got;
    if (in != 0) midi::Receive(in, &got);
}

void ControlRequests(File* control, Life& life) {
    if (control == nullptr) return;
    Reply settings = Request(control, IOCTL_KVMD_GET_SETTINGS, {}, sizeof(SettingsBlock));
    life.requests.push_back(settings.status);
    if (NT_SUCCESS(settings.status))
        life.requests.push_back(
            Request(control, IOCTL_KVMD_SET_SETTINGS, BlockBytes(BlockOf(settings)), sizeof(SettingsBlock)).status);
    life.names.push_back(Request(control, IOCTL_KVMD_GET_CONTROLLER_NAME, {}, 4096).status);
}

// One life; with `oneIn`, one allocation in that many fails (seeded with `seed`) from the end
// of DriverEntry to the surprise removal: the driver's, the framework's and the system's own on
// the driver's behalf (IRPs of its requests, power and stop/start). Removal, closing and unload
// run without: the system never fails its own close and removal requests for want of memory
// (the sweep fails each of their driver's sites once).
Life WholeLife(uint64_t oneIn = 0, uint64_t seed = 0) {
    Life life;
    Kvmd420 machine;
    kvsim::usb::BusOptions options;
    options.timing = kvsim::usb::Timing::ZeroLatency;
    machine.bus = kvsim::usb::UsbBus::Create(options);
    if (machine.bus == nullptr) return life;
    life.load = kvsim::pnp::LoadDriver(kService, DriverEntry, &machine.driver);
    if (oneIn != 0 && life.load == STATUS_SUCCESS) kvsim::pool::FailRandomly(oneIn, seed);
    auto keyboard = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full));
    kvsim::usb::UsbPort& port = machine.bus->Port(1);
    if (life.load == STATUS_SUCCESS && port.Attach(keyboard, machine.driver) && port.Node() != nullptr) {
        kvsim::pnp::DeviceNode* node = port.Node();
        life.start = LastStartStatus();
        File* control = Kvmd420::Open(1);
        ControlRequests(control, life);
        midi::Handle out = OpenRunning("MidiOut1-1", midi::Direction::Render, life);
        midi::Handle in = OpenRunning("MidiIn1-1", midi::Direction::Capture, life);
        Traffic(*keyboard, out, in, 1);

        kvsim::pnp::SetDevicePower(node, PowerDeviceD3);
        kvsim::pnp::SetSystemPower(PowerSystemWorking);
        Traffic(*keyboard, out, in, 2);
        kvsim::pnp::SetDevicePower(node, PowerDeviceD0);
        port.Stall(kvsim::usb::kTarselInEndpoint);
        Traffic(*keyboard, out, in, 3);
        Machine::AdvanceTicks(101);  // past the restart of the halted reader

        for (midi::Handle pin : {out, in})
            if (pin != 0) midi::Close(pin);
        if (control != nullptr) kvsim::usermode::Close(control);
        kvsim::pnp::StopDevice(node);
        kvsim::pnp::StartDevice(node);
        control = Kvmd420::Open(1);
        ControlRequests(control, life);
        out = OpenRunning("MidiOut1-1", midi::Direction::Render, life);
        in = OpenRunning("MidiIn1-1", midi::Direction::Capture, life);
        Traffic(*keyboard, out, in, 4);

        kvsim::pool::ClearFaults();
        port.Detach();
        for (midi::Handle pin : {out, in})
            if (pin != 0) midi::Close(pin);
        Machine::Settle();
        life.removed = kvsim::pnp::Removed(node);
        if (control != nullptr) kvsim::usermode::Close(control);
    }
    kvsim::pool::ClearFaults();
    machine.Unload();
    return life;
}

// The statuses the failure rules allow, whatever allocation failed.
void ExpectFailureRules(const Life& life, const std::string& failed) {
    EXPECT_TRUE(life.load == STATUS_PENDING || life.load == STATUS_SUCCESS || life.load == STATUS_INSUFFICIENT_RESOURCES)
        << failed << ": load " << std::hex << life.load;
    // Started; refused by the driver (no adapter object); refused by the framework.
    EXPECT_TRUE(life.start.empty() || life.start == "0x00000000" || life.start == "0xC0000001" ||
                life.start == "0xC000009A")
        << failed << ": start " << life.start;
    for (NTSTATUS status : life.opens)
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL ||
                    status == STATUS_OBJECT_NAME_NOT_FOUND)
            << failed << ": stream open " << std::hex << status;
    for (NTSTATUS status : life.requests)
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES)
            << failed << ": settings request " << std::hex << status;
    // The controller name: 0xFFFFFFFF when its reply buffer cannot be had.
    for (NTSTATUS status : life.names)
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES ||
                    status == static_cast<NTSTATUS>(0xFFFFFFFF))
            << failed << ": controller name " << std::hex << status;
    if (!life.start.empty()) {
        EXPECT_TRUE(life.removed) << failed << ": the removal finished";
    }
}

void ExpectNothingLeft(const std::string& failed) {
    Machine::Settle();
    const std::vector<std::string> leaks = Machine::CheckLeaks(false);
    EXPECT_TRUE(leaks.empty()) << failed << "\nfirst leak: " << leaks.front();
}

TEST(PoolFaultCampaignTest, EachAllocationSiteOfAWholeLifeFailedOnceEndsByTheRules) {
    kvsim::pool::FaultSweep sweep;
    while (sweep.Next() && !::testing::Test::HasFailure()) {
        Machine::Boot();
        const Life life = WholeLife();
        const std::string failed = "failed site: " + sweep.FailedSite();
        ExpectFailureRules(life, failed);
        ExpectNothingLeft(failed);
        Machine::Shutdown();
    }
    std::printf("pool fault sweep: %d runs, %zu allocation sites\n", sweep.Runs(), sweep.Sites().size());
    EXPECT_GE(sweep.Sites().size(), 30u) << "the sweep reached the allocations of every phase";
}

TEST(PoolFaultCampaignTest, OneAllocationInNFailingOverWholeLivesEndsByTheRules) {
    const uint64_t runs = PositiveEnvOr("KVMD_POOL_FAULT_RUNS", 20);
    const uint64_t oneIn = PositiveEnvOr("KVMD_POOL_FAULT_ONE_IN", 40);
    const uint64_t firstSeed = PositiveEnvOr("KVMD_POOL_FAULT_SEED", 1);
    uint64_t injected = 0;
    for (uint64_t seed = firstSeed; seed < firstSeed + runs && !::testing::Test::HasFailure(); ++seed) {
        Machine::Boot();
        const uint64_t failedBefore = kvsim::pool::FailedAllocations();
        const Life life = WholeLife(oneIn, seed);
        injected += kvsim::pool::FailedAllocations() - failedBefore;
        const std::string failed = "seed " + std::to_string(seed) + " (1 in " + std::to_string(oneIn) + ")";
        ExpectFailureRules(life, failed);
        ExpectNothingLeft(failed);
        Machine::Shutdown();
    }
    std::printf("random pool faults: %llu runs at 1 in %llu, %llu allocations failed\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(oneIn),
                static_cast<unsigned long long>(injected));
    EXPECT_GT(injected, 0u);
}

}  // namespace
}  // namespace kvmdtest
