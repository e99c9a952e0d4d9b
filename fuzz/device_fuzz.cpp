// libFuzzer target for what a USB device sends: KVMD420 loaded once; each input describes a
// device, plugs it in, drives it with traffic and removes it. The description covers the
// layout the firmware serves (speed, interface settings, endpoint addresses, types, maximum
// packet sizes and intervals, a padded set), the raw answers to the descriptor reads (the
// shipped set patched or cut, or any bytes; a set that changes between reads), a refused bus
// interface and failing USB requests (configuration, interface, pipe reset, port status,
// controller name). The traffic: IN transfers of any length and content, USB-MIDI packets of
// any kind, stalls, transaction errors with any USBD status, zero-byte completions, refused
// submissions, OUT held back, render writes and capture reads, device power changes, stop and
// start, control requests, and a surprise removal at any point; virtual time is bounded per
// input. Checks: no crash, no verifier report, no ASan or UBSan finding, no hang (libFuzzer's
// -timeout), and that after the removal the machine holds exactly what it held before the
// device came (no pool, IRP, thread, timer, DPC, device object, link or handle left); at exit,
// nothing at all after unload.
#include <fuzzer/FuzzedDataProvider.h>

#include <ks.h>

#include <functional>
#include <vector>

// The machine first: the contract header builds on the kernel types it brings.
#include "kvmd_machine.h"
#include "fuzz_support.h"
#include "kvmd_control.h"
#include "kvsim/midi_apps.h"

namespace {

namespace midi = kvsim::midi;
namespace usb = kvsim::usb;
using Bytes = std::vector<uint8_t>;

constexpr int kMaxSteps = 48;
constexpr int kMaxTicksPerStep = 150;
// Clock ticks a stop, a power change, a removal or a close may wait for its transfers before
// it counts as a hang.
constexpr int kPatienceTicks = 10000;
constexpr LONGLONG kWriteTimeout = 30000;  // 3 ms of virtual time

constexpr uint16_t kPacketSizes[] = {0, 1, 3, 4, 5, 8, 16, 63, 64, 65, 511, 512, 513, 1023, 1024, 0xFFFF};
constexpr USBD_STATUS kUsbdStatuses[] = {
    USBD_STATUS_CRC,          USBD_STATUS_STALL_PID,        USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_DATA_OVERRUN,
    USBD_STATUS_BABBLE_DETECTED, USBD_STATUS_XACT_ERROR,    USBD_STATUS_ENDPOINT_HALTED,   USBD_STATUS_DEVICE_GONE,
    USBD_STATUS_INVALID_PARAMETER, USBD_STATUS_ERROR_SHORT_TRANSFER, USBD_STATUS_BUFFER_TOO_SMALL, USBD_STATUS_TIMEOUT,
};
constexpr NTSTATUS kStatuses[] = {STATUS_UNSUCCESSFUL, STATUS_INSUFFICIENT_RESOURCES, STATUS_DEVICE_NOT_CONNECTED,
                                  STATUS_INVALID_PARAMETER, STATUS_CANCELLED, STATUS_IO_TIMEOUT};
constexpr usb::UsbRequest kRequests[] = {
    usb::UsbRequest::DeviceDescriptor, usb::UsbRequest::ConfigurationDescriptor, usb::UsbRequest::SelectConfiguration,
    usb::UsbRequest::SelectInterface,  usb::UsbRequest::ResetPipe,               usb::UsbRequest::PortStatus,
    usb::UsbRequest::ControllerName,   usb::UsbRequest::BusInterface,
};
constexpr uint32_t kControlCodes[] = {IOCTL_KVMD_GET_INF_PATH, IOCTL_KVMD_GET_CONTROLLER_NAME, IOCTL_KVMD_GET_HIGH_SPEED,
                                      IOCTL_KVMD_GET_SETTINGS, IOCTL_KVMD_SET_SETTINGS, IOCTL_KVMD_GET_PORTS_IN_USE};

template <class T, size_t N>
T Pick(FuzzedDataProvider& in, const T (&table)[N]) {
    return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

struct Campaign {
    kvmd::Kvmd420 machine;
    std::vector<std::string> baseline;
    uint64_t devices = 0;
    uint64_t units = 0;  // devices that became a unit with MIDI ports
    uint64_t steps = 0;
};
Campaign* g_campaign = nullptr;

uint8_t PickEndpointAddress(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return usb::kTarselOutEndpoint;
        case 1: return usb::kTarselInEndpoint;
        case 2: return static_cast<uint8_t>(in.ConsumeIntegralInRange<int>(0, 3) | (in.ConsumeBool() ? 0x80 : 0));
        default: return in.ConsumeIntegral<uint8_t>();
    }
}

usb::EndpointLayout PickEndpoint(FuzzedDataProvider& in) {
    usb::EndpointLayout e;
    e.address = PickEndpointAddress(in);
    e.type = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    e.maxPacketSize = in.ConsumeBool() ? Pick(in, kPacketSizes) : in.ConsumeIntegral<uint16_t>();
    e.interval = in.ConsumeIntegral<uint8_t>();
    return e;
}

// The shipped keyboard with a few fields changed, or a layout made up from scratch.
usb::DeviceModelLayout PickLayout(FuzzedDataProvider& in) {
    const usb::UsbSpeed speed = in.ConsumeBool() ? usb::UsbSpeed::High : usb::UsbSpeed::Full;
    usb::DeviceModelLayout layout = usb::TarselKeyboardLayout(speed);
    if (in.ConsumeBool()) {
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
            if (layout.settings.empty()) break;
            usb::InterfaceSettingLayout& s = layout.settings[in.ConsumeIntegralInRange<size_t>(0, layout.settings.size() - 1)];
            switch (in.ConsumeIntegralInRange<int>(0, 4)) {
                case 0: if (!s.endpoints.empty()) s.endpoints[in.ConsumeBool() ? 0 : s.endpoints.size() - 1] = PickEndpoint(in); break;
                case 1: s.endpoints.push_back(PickEndpoint(in)); break;
                case 2: if (!s.endpoints.empty()) s.endpoints.pop_back(); break;
                case 3: s.classSpecificBytes = in.ConsumeIntegralInRange<uint16_t>(0, 300); break;
                default: s.alternateSetting = in.ConsumeIntegralInRange<uint8_t>(0, 3); break;
            }
        }
    } else {
        layout.settings.clear();
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
            usb::InterfaceSettingLayout s;
            s.interfaceNumber = in.ConsumeIntegralInRange<uint8_t>(0, 2);
            s.alternateSetting = in.ConsumeIntegralInRange<uint8_t>(0, 3);
            s.interfaceClass = in.ConsumeBool() ? USB_DEVICE_CLASS_VENDOR_SPECIFIC : in.ConsumeIntegral<uint8_t>();
            s.classSpecificBytes = in.ConsumeIntegralInRange<uint16_t>(0, 64);
            for (int e = in.ConsumeIntegralInRange<int>(0, 4); e > 0; --e) s.endpoints.push_back(PickEndpoint(in));
            layout.settings.push_back(s);
        }
    }
    if (in.ConsumeBool()) layout.configurationValue = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeBool()) layout.padToTotalLength = in.ConsumeIntegralInRange<uint16_t>(0, 1200);
    return layout;
}

// The set the layout gives, with bytes patched and perhaps cut, or any bytes.
Bytes PickAnswer(FuzzedDataProvider& in, const Bytes& natural) {
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    Bytes answer = natural;
    for (int n = in.ConsumeIntegralInRange<int>(1, 6); n > 0 && !answer.empty(); --n)
        answer[in.ConsumeIntegralInRange<size_t>(0, answer.size() - 1)] = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeBool() && !answer.empty()) answer.resize(in.ConsumeIntegralInRange<size_t>(0, answer.size()));
    return answer;
}

usb::DeviceDescription PickDevice(FuzzedDataProvider& in) {
    usb::DeviceDescription d;
    d.layout = PickLayout(in);
    const usb::DescriptorSet natural = usb::BuildDescriptors(d.layout);
    if (in.ConsumeIntegralInRange<int>(0, 4) == 0) d.deviceAnswer = PickAnswer(in, natural.device);
    if (in.ConsumeBool())
        for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; --n)
            d.configurationAnswers.push_back(PickAnswer(in, natural.configuration));
    d.refuseBusInterface = in.ConsumeIntegralInRange<int>(0, 5) == 0;
    return d;
}

void FailRequests(FuzzedDataProvider& in, usb::UsbPort& port, int most) {
    for (int n = in.ConsumeIntegralInRange<int>(0, most); n > 0; --n) {
        usb::RequestFault fault;
        fault.skip = in.ConsumeIntegralInRange<int>(0, 3);
        fault.times = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange<int>(1, 3);
        fault.status = Pick(in, kStatuses);
        fault.usbdStatus = Pick(in, kUsbdStatuses);
        port.FailRequest(Pick(in, kRequests), fault);
    }
}

midi::Handle OpenPin(const char* subdevice, midi::Direction direction) {
    midi::Handle pin = 0;
    if (midi::Open(0, subdevice, direction, &pin) != STATUS_SUCCESS) return 0;
    midi::SetState(pin, KSSTATE_RUN);
    return pin;
}

// One device's life: plugged in, driven, removed.
class Session {
public:
    Session(kvmd::Kvmd420& machine, FuzzedDataProvider& in) : machine_(machine), in_(in) {}

    void Run(Campaign& c) {
        machine_.bus->SetTiming(in_.ConsumeBool() ? usb::Timing::Frames : usb::Timing::ZeroLatency);
        machine_.bus->SetCompletionContext(static_cast<usb::CompletionContext>(in_.ConsumeIntegralInRange<int>(0, 2)));
        keyboard_ = std::make_shared<usb::TarselKeyboard>(PickDevice(in_));
        usb::UsbPort& port = machine_.bus->Port(1);
        // Added, then faults armed for the start's requests, then started.
        usb::AttachOptions options;
        options.pnp.start = false;
        FUZZ_CHECK(port.Attach(keyboard_, machine_.driver, options));
        FailRequests(in_, port, 3);
        node_ = port.Node();
        if (node_ != nullptr) kvsim::pnp::StartDevice(node_);
        OpenPins();
        if (out_ != 0 || in_pin_ != 0) ++c.units;
        for (int step = 0; step < kMaxSteps && in_.remaining_bytes() > 0 && !removed_; ++step, ++c.steps) Step();
        ClosePins();
        if (control_ != nullptr) WhileTimeRuns([this] { kvsim::usermode::Close(control_); });
        if (!removed_) WhileTimeRuns([&] { port.Detach(); });
        // One more tick lets the bus's frame timer lapse once nothing waits on time.
        kvsim::Machine::AdvanceTicks(1);
    }

private:
    void OpenPins() {
        out_ = OpenPin("MidiOut1-1", midi::Direction::Render);
        in_pin_ = OpenPin("MidiIn1-1", midi::Direction::Capture);
    }
    // The last handle's close finishes a removal that waited for it, and with it the wait for
    // the unit's transfers.
    void ClosePins() {
        WhileTimeRuns([this] {
            if (out_ != 0) midi::Close(out_);
            if (in_pin_ != 0) midi::Close(in_pin_);
        });
        out_ = in_pin_ = 0;
    }
    uint8_t Endpoint() {
        if (in_.ConsumeBool()) return in_.ConsumeBool() ? usb::kTarselInEndpoint : usb::kTarselOutEndpoint;
        return PickEndpointAddress(in_);
    }

    // A stop, a power change, a removal (or the close that ends one) waits for the unit's
    // transfers to finish, and some finish only when the virtual clock moves (a submission the
    // bus refused in the "return, then complete" order, a read held for the next microframe).
    // Time passes while it waits, as on a real machine; a wait that time does not end is a hang.
    static void WhileTimeRuns(const std::function<void()>& action) {
        FUZZ_CHECK(kvsim::Machine::RunWhileTimePasses(action, kPatienceTicks));
    }

    void Step() {
        usb::UsbPort& port = machine_.bus->Port(1);
        switch (in_.ConsumeIntegralInRange<int>(0, 16)) {
            case 0:
            case 1: keyboard_->SendRaw(in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 1100))); break;
            case 2: {
                std::vector<usb::MidiPacket> packets;
                for (int n = in_.ConsumeIntegralInRange<int>(1, 40); n > 0; --n) {
                    Bytes p = in_.ConsumeBytes<uint8_t>(4);
                    p.resize(4, 0);
                    packets.push_back({p[0], p[1], p[2], p[3]});
                }
                keyboard_->SendPackets(packets);
                break;
            }
            case 3: keyboard_->SendMidi(0, in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 200))); break;
            case 4: port.Stall(Endpoint()); break;
            case 5: port.TransactionError(Endpoint(), Pick(in_, kUsbdStatuses)); break;
            case 6: port.CompleteNextWithZeroBytes(Endpoint()); break;
            case 7: {
                usb::Refusal refusal;
                refusal.order = in_.ConsumeBool() ? usb::RefusalOrder::CompleteThenReturn : usb::RefusalOrder::ReturnThenComplete;
                refusal.status = Pick(in_, kStatuses);
                refusal.usbdStatus = Pick(in_, kUsbdStatuses);
                refusal.endpoint = in_.ConsumeBool() ? 0 : Endpoint();
                port.RefuseNextSubmission(refusal);
                break;
            }
            case 8: port.HoldOut(Endpoint(), in_.ConsumeBool()); break;
            case 9: {
                if (out_ == 0) break;
                const Bytes bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 400));
                ULONG taken = 0;
                midi::Write(out_, bytes.data(), static_cast<ULONG>(bytes.size()), &taken, kWriteTimeout);
                FUZZ_CHECK(taken <= bytes.size());
                break;
            }
            case 10: {
                if (in_pin_ == 0) break;
                kvsim::Machine::Settle();
                std::vector<midi::TimedByte> got;
                midi::Receive(in_pin_, &got);
                break;
            }
            case 11: kvsim::Machine::AdvanceTicks(in_.ConsumeIntegralInRange<int>(0, kMaxTicksPerStep)); break;
            case 12: {
                if (node_ == nullptr) break;
                const auto state = static_cast<DEVICE_POWER_STATE>(in_.ConsumeIntegralInRange<int>(1, 4));
                WhileTimeRuns([&] { kvsim::pnp::SetDevicePower(node_, state); });
                break;
            }
            case 13: FailRequests(in_, port, 2); break;
            case 14:
                // Stop and start with no MIDI handle open, as the PnP manager asks it.
                if (node_ == nullptr) break;
                ClosePins();
                WhileTimeRuns([&] { kvsim::pnp::StopDevice(node_); });
                kvsim::pnp::StartDevice(node_);
                OpenPins();
                break;
            case 15: ControlRequest(); break;
            default:
                // Surprise removal with whatever is open and in flight.
                WhileTimeRuns([&] { port.Detach(); });
                removed_ = true;
                break;
        }
    }

    void ControlRequest() {
        if (control_ == nullptr) control_ = kvmd::Kvmd420::Open(1);
        if (control_ == nullptr) return;
        const uint32_t code = Pick(in_, kControlCodes);
        Bytes input = in_.ConsumeBytes<uint8_t>(sizeof(SettingsBlock));
        input.resize(sizeof(SettingsBlock), 0);
        Bytes out(in_.ConsumeIntegralInRange<size_t>(0, 600), 0xA5);
        uintptr_t information = 0;
        kvsim::usermode::DeviceIoControl(control_, code, input.data(), static_cast<uint32_t>(input.size()),
                                         out.empty() ? nullptr : out.data(), static_cast<uint32_t>(out.size()), &information);
        FUZZ_CHECK(information <= out.size());
        for (size_t i = input.size(); i < information; ++i) FUZZ_CHECK(out[i] != kvsim::usermode::kSystemBufferPoison);
    }

    kvmd::Kvmd420& machine_;
    FuzzedDataProvider& in_;
    std::shared_ptr<usb::TarselKeyboard> keyboard_;
    kvsim::pnp::DeviceNode* node_ = nullptr;
    midi::Handle out_ = 0;
    midi::Handle in_pin_ = 0;
    kvmd::File* control_ = nullptr;
    bool removed_ = false;
};

void Teardown() {
    Campaign* c = g_campaign;
    if (c == nullptr) return;
    g_campaign = nullptr;
    kvfuzz::EndCampaign(c->machine, "device_fuzz",
                        {{c->devices, "devices"}, {c->units, "units"}, {c->steps, "steps"}});
    delete c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvfuzz::AbortOnVerifierReport();
    kvsim::Machine::Boot();
    g_campaign = new Campaign;
    FUZZ_CHECK(g_campaign->machine.Load() == STATUS_SUCCESS);
    kvsim::Machine::Settle();
    g_campaign->baseline = kvfuzz::Holdings();
    std::atexit(Teardown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Campaign& c = *g_campaign;
    FuzzedDataProvider in(data, size);
    Session(c.machine, in).Run(c);
    ++c.devices;
    kvfuzz::CheckNothingAdded(c.baseline, "after the device's removal");
    return 0;
}
