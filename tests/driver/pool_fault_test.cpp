// Every allocation on the way from DriverEntry through add-device, start-device, two control
// requests and the teardown failed once in turn: each run ends with the status the failure
// calls for and leaves nothing behind after removal and unload.
#include <gtest/gtest.h>

#include "kvmd_test_machine.h"
#include "kvsim/machine.h"
#include "kvsim/pool.h"

namespace kvmdtest {
namespace {

using kvsim::Machine;

// True for a site in the driver's own sources (sites read "file.cpp:line (function)").
bool IsDriverSite(const std::string& site) {
    static const char* const kDriverSources[] = {
        "adapter_common.cpp", "control_device.cpp", "control_requests.cpp", "device_context.cpp",
        "dispatch_hook.cpp", "driver_entry.cpp", "settings_registry.cpp", "settings_store.cpp",
        "unit_number.cpp", "usb_config.cpp", "usb_pipe.cpp", "usb_request.cpp"};
    const std::string file = site.substr(0, site.find(':'));
    for (const char* source : kDriverSources)
        if (file == source) return true;
    return false;
}

// What one run saw.
struct Outcome {
    NTSTATUS load = STATUS_UNSUCCESSFUL;
    std::string start;  // empty: the keyboard never reached start-device
    bool named = false;
};

Outcome LoadPlugRequestRemoveUnload() {
    Outcome outcome;
    Kvmd420 machine;
    kvsim::usb::BusOptions options;
    options.timing = kvsim::usb::Timing::ZeroLatency;
    machine.bus = kvsim::usb::UsbBus::Create(options);
    if (machine.bus != nullptr) outcome.load = kvsim::pnp::LoadDriver(kService, DriverEntry, &machine.driver);
    if (outcome.load == STATUS_SUCCESS) {
        auto keyboard = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full));
        if (machine.bus->Port(1).Attach(keyboard, machine.driver)) {
            outcome.start = LastStartStatus();
            outcome.named = NameExists(1, true);
            if (File* file = Kvmd420::Open(1)) {
                Request(file, 0x2221E8, {}, 328);
                Request(file, 0x22203C, {}, 4096);
                kvsim::usermode::Close(file);
            }
            machine.bus->Port(1).Detach();
        }
    }
    machine.Unload();
    return outcome;
}

TEST(DriverPoolFaultTest, EachAllocationSiteFailedOnceEndsCleanly) {
    kvsim::pool::FaultSweep sweep;
    int driverSites = 0;
    while (sweep.Next()) {
        Machine::Boot();
        const Outcome outcome = LoadPlugRequestRemoveUnload();
        Machine::Settle();
        const std::vector<std::string> leaks = Machine::CheckLeaks(false);
        const std::string failed = sweep.FailedSite();
        EXPECT_TRUE(leaks.empty()) << "failed site: " << failed << "\nfirst leak: " << leaks.front();
        if (IsDriverSite(failed)) {
            ++driverSites;
            // A load fails only for want of memory; a start only when the adapter object
            // cannot be made; every other failure leaves the unit started without a name.
            if (outcome.load != STATUS_SUCCESS) {
                EXPECT_EQ(outcome.load, STATUS_INSUFFICIENT_RESOURCES) << failed;
            }
            if (!outcome.start.empty()) {
                EXPECT_TRUE(outcome.start == "0x00000000" || outcome.start == "0xC0000001") << failed << ": " << outcome.start;
            }
            if (outcome.start == "0xC0000001") {
                EXPECT_FALSE(outcome.named) << failed;
            }
        }
        Machine::Shutdown();
    }
    EXPECT_GE(driverSites, 10) << "the sweep reached the driver's own allocations";
}

}  // namespace
}  // namespace kvmdtest
