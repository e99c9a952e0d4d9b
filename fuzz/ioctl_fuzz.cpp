// libFuzzer target for the control device: one machine with KVMD420 and one unit, booted once;
// each input opens the unit's control device, sends a run of requests with arbitrary control
// codes (the driver's own, their neighbours in method, access and function, and any 32-bit
// value), input and output lengths from 0 to 64 KiB and arbitrary contents through the I/O
// manager (METHOD_BUFFERED as Windows does it: one system buffer, poisoned past the input), and
// closes the handle. Checks, per request:
//  - Information never exceeds the output length, and a failed request copies nothing back;
//  - no reply byte past the input is the system buffer's poison: every byte that goes back is
//    one the driver wrote (a settings read returns the stored record, checked against a model);
//  - the settings store and the registry hold exactly what the last accepted settings write sent
//    (or what the unit's start loaded): the immediate fields in effect, the start-time ones kept
//    for the next start;
// and every 256 inputs and at exit that nothing was left behind; a verifier report aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <optional>
#include <vector>

// The machine first: the contract and store headers build on the kernel types it brings.
#include "kvmd_machine.h"
#include "core/settings_store.h"
#include "fuzz_support.h"
#include "kvmd_control.h"
#include "kvsim/registry_hive.h"

namespace {

constexpr uint32_t kMaxLength = 64 * 1024;
constexpr int kMaxRequestsPerInput = 16;
constexpr int kLeakCheckEvery = 256;
// What the caller's output buffer holds before a request; never the system buffer's poison.
constexpr uint8_t kCallerFill = 0xA5;
static_assert(kCallerFill != kvsim::usermode::kSystemBufferPoison);

constexpr uint32_t kDriverCodes[] = {
    IOCTL_KVMD_GET_INF_PATH, IOCTL_KVMD_GET_PORTS_IN_USE, IOCTL_KVMD_GET_CONTROLLER_NAME, IOCTL_KVMD_GET_PRESENCE,
    IOCTL_KVMD_GET_HIGH_SPEED, IOCTL_KVMD_GET_ZERO, IOCTL_KVMD_GET_SETTINGS, IOCTL_KVMD_SET_SETTINGS,
};
// Lengths at the edges of what the driver's requests read and write.
constexpr uint32_t kEdgeLengths[] = {0,   1,   2,   3,   4,   5,   6,   7,    8,    9,     10,    11,   12,
                                     255, 256, 259, 260, 323, 324, 325, 327,  328,  329,   4095,  4096, 4097,
                                     8192, 65535, 65536};

struct Campaign {
    kvmd::Kvmd420 machine;
    std::vector<std::string> baseline;  // what the machine holds between inputs
    SettingsRecord loaded{};            // what the unit's start put in both records
    SettingsRecord requested{};         // what the store must hold as requested
    std::optional<uint32_t> registryValue;  // MidiInLite in the registry, once a write stored it
    uint64_t inputs = 0;
    uint64_t requests = 0;
};
Campaign* g_campaign = nullptr;

uint32_t PickCode(FuzzedDataProvider& in) {
    const uint32_t known = kDriverCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kDriverCodes) - 1)];
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return known;
        case 1: return (known & ~0xFu) | in.ConsumeIntegralInRange<uint32_t>(0, 15);  // method, function low bits
        case 2: return CTL_CODE(in.ConsumeIntegralInRange<uint32_t>(0, 0x25), in.ConsumeIntegralInRange<uint32_t>(0x7F0, 0x8FF),
                                in.ConsumeIntegralInRange<uint32_t>(0, 3), in.ConsumeIntegralInRange<uint32_t>(0, 3));
        default: return in.ConsumeIntegral<uint32_t>();
    }
}

uint32_t PickLength(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: return kEdgeLengths[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdgeLengths) - 1)];
        case 1: return in.ConsumeIntegralInRange<uint32_t>(0, 600);
        default: return in.ConsumeIntegralInRange<uint32_t>(0, kMaxLength);
    }
}

// The store and the registry hold what the model says.
void CheckStore(const Campaign& c) {
    FUZZ_CHECK(DriverSettings != nullptr);
    FUZZ_CHECK(std::memcmp(&DriverSettings->Requested, &c.requested, sizeof(SettingsRecord)) == 0);
    // In effect: the requested immediate fields, the start-time ones of the last start.
    FUZZ_CHECK(std::memcmp(&DriverSettings->Active, &c.requested, KVMD_START_TIME_FIELDS_OFFSET) == 0);
    FUZZ_CHECK(std::memcmp(reinterpret_cast<const uint8_t*>(&DriverSettings->Active) + KVMD_START_TIME_FIELDS_OFFSET,
                           reinterpret_cast<const uint8_t*>(&c.loaded) + KVMD_START_TIME_FIELDS_OFFSET,
                           sizeof(SettingsRecord) - KVMD_START_TIME_FIELDS_OFFSET) == 0);
    if (c.registryValue) FUZZ_CHECK(kvsim::registry::GetDword(kvmd::CommonKey(), "MidiInLite") == c.registryValue);
}

void SendOne(Campaign& c, kvmd::File* file, FuzzedDataProvider& in) {
    const uint32_t code = PickCode(in);
    const uint32_t inLength = PickLength(in);
    const uint32_t outLength = PickLength(in);
    std::vector<uint8_t> input = in.ConsumeBytes<uint8_t>(inLength);
    input.resize(inLength, in.ConsumeIntegral<uint8_t>());
    std::vector<uint8_t> out(outLength, kCallerFill);
    uintptr_t information = 0;
    const NTSTATUS status = kvsim::usermode::DeviceIoControl(file, code, inLength ? input.data() : nullptr, inLength,
                                                             outLength ? out.data() : nullptr, outLength, &information);
    ++c.requests;

    FUZZ_CHECK(information <= outLength);
    if (NT_ERROR(status)) {
        for (uint8_t b : out) FUZZ_CHECK(b == kCallerFill);
        CheckStore(c);
        return;
    }
    for (size_t i = information; i < out.size(); ++i) FUZZ_CHECK(out[i] == kCallerFill);

    const bool buffered = METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED;
    const auto* requested = reinterpret_cast<const uint8_t*>(&c.requested);
    if (code == IOCTL_KVMD_SET_SETTINGS) {
        // Accepted: the record is stored as sent, and goes back as sent.
        FUZZ_CHECK(inLength >= sizeof(SettingsRecord) && outLength >= sizeof(SettingsBlock));
        std::memcpy(&c.requested, input.data(), sizeof(SettingsRecord));
        c.registryValue = static_cast<uint32_t>(c.requested.MidiInLite) & 0xFFFF;
        FUZZ_CHECK(std::memcmp(out.data(), input.data(), sizeof(SettingsRecord)) == 0);
        uint32_t result = 0;
        std::memcpy(&result, out.data() + offsetof(SettingsBlock, ResultWord), sizeof(result));
        FUZZ_CHECK((result & ~(KVMD_RESULT_IMMEDIATE_CHANGED | KVMD_RESULT_START_TIME_CHANGED)) == 0);
    } else if (code == IOCTL_KVMD_GET_SETTINGS) {
        FUZZ_CHECK(outLength >= sizeof(SettingsBlock));
        FUZZ_CHECK(std::memcmp(out.data(), requested, sizeof(SettingsRecord)) == 0);
        uint32_t result = 0;
        std::memcpy(&result, out.data() + offsetof(SettingsBlock, ResultWord), sizeof(result));
        FUZZ_CHECK(result == KVMD_RESULT_READ_DONE);
    }
    // Every byte past the input that came back is the driver's; only a stored record (which a
    // caller may have filled with anything) can carry the poison's value.
    if (buffered) {
        const size_t recordEnd = code == IOCTL_KVMD_GET_SETTINGS ? sizeof(SettingsRecord) : 0;
        for (size_t i = std::max<size_t>(inLength, recordEnd); i < information; ++i)
            FUZZ_CHECK(out[i] != kvsim::usermode::kSystemBufferPoison);
    }
    CheckStore(c);
}

void Teardown() {
    Campaign* c = g_campaign;
    if (c == nullptr) return;
    g_campaign = nullptr;
    kvfuzz::CheckNothingAdded(c->baseline, "between inputs");
    kvfuzz::EndCampaign(c->machine, "ioctl_fuzz", {{c->inputs, "inputs"}, {c->requests, "requests"}});
    delete c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvfuzz::AbortOnVerifierReport();
    kvsim::Machine::Boot();
    g_campaign = new Campaign;
    Campaign& c = *g_campaign;
    FUZZ_CHECK(c.machine.Load() == STATUS_SUCCESS);
    FUZZ_CHECK(c.machine.Plug(1) != nullptr);
    FUZZ_CHECK(kvmd::NameExists(1));
    FUZZ_CHECK(DriverSettings != nullptr);
    c.loaded = DriverSettings->Requested;
    c.requested = c.loaded;
    // One open and close first, so what a handle's first use sets up is in the baseline.
    kvmd::File* file = kvmd::Kvmd420::Open(1);
    FUZZ_CHECK(file != nullptr);
    kvsim::usermode::Close(file);
    kvsim::Machine::Settle();
    c.baseline = kvfuzz::Holdings();
    std::atexit(Teardown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Campaign& c = *g_campaign;
    FuzzedDataProvider in(data, size);
    kvmd::File* file = kvmd::Kvmd420::Open(1);
    FUZZ_CHECK(file != nullptr);
    for (int n = 0; n < kMaxRequestsPerInput && in.remaining_bytes() > 0; ++n) SendOne(c, file, in);
    FUZZ_CHECK(kvsim::usermode::Close(file) == STATUS_SUCCESS);
    if (++c.inputs % kLeakCheckEvery == 0) {
        kvsim::Machine::Settle();
        kvfuzz::CheckNothingAdded(c.baseline, "between inputs");
    }
    return 0;
}
