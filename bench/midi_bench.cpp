// Nanoseconds per MIDI byte through KVMD420 on the simulated machine, on the realistic 16 MB
// stream, verifier off and on (wall time: the work spans the test thread, DPC threads and the
// bus).
//   Render/EndToEnd    an application's writes (4 KB each) through the port class's
//                      application side, the port driver's write DPC, the render stream, the
//                      OUT ring and writer, the USB bus and the keyboard's firmware decoder
//   Render/Driver      the render stream's Write called directly, the unit's USB target a null
//                      device that completes each transfer inside the call: the driver's share
//                      (with the simulated kernel's I/O and spin lock calls it makes)
//   Capture/EndToEnd   the keyboard's IN packets (1024 a time) through the bus, the IN reader,
//                      the capture ring, the port driver's service DPC to an application
//   Capture/Driver     reads completed by the null device with the stream's packets, 128 a
//                      read, delivered to a capture stream that is drained by its Read
// The Driver cases also count pool allocations over the whole stream (counter "allocations").
#include <benchmark/benchmark.h>

#include <ks.h>
#include <usb.h>
#include <usbioctl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/device_context.h"
#include "kvsim/machine.h"
#include "kvsim/midi_apps.h"
#include "kvsim/pnp_manager.h"
#include "kvsim/pool.h"
#include "kvsim/usb_bus.h"
#include "kvsim/usb_keyboard.h"
#include "kvsim/verifier.h"
#include "realistic_stream.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

namespace midi = kvsim::midi;
using kvsim::Machine;
using kvsim::usb::TarselKeyboard;

// ---- The null USB target ------------------------------------------------------------------

// IN data the null device hands out, and the read it holds while it has none.
struct NullTarget {
    const UCHAR* in = nullptr;
    size_t inLeft = 0;
    PIRP heldRead = nullptr;
    uint64_t outBytes = 0;
};
NullTarget g_null;

// Fills an IN read from the data, or holds it; counts an OUT transfer's bytes. The IRP is
// completed inside the call either way but the hold.
NTSTATUS NullInternalControl(PDEVICE_OBJECT, PIRP Irp) {
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1);
    _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    if ((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
        if (g_null.inLeft == 0) {
            IoMarkIrpPending(Irp);
            g_null.heldRead = Irp;
            return STATUS_PENDING;
        }
        const size_t n = g_null.inLeft < t.TransferBufferLength ? g_null.inLeft : t.TransferBufferLength;
        std::memcpy(t.TransferBuffer, g_null.in, n);
        g_null.in += n;
        g_null.inLeft -= n;
        t.TransferBufferLength = static_cast<ULONG>(n);
    } else {
        g_null.outBytes += t.TransferBufferLength;
    }
    t.Hdr.Status = USBD_STATUS_SUCCESS;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NullDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = NullInternalControl;
    return STATUS_SUCCESS;
}

// ---- The machine -----------------------------------------------------------------------------

struct Rig {
    std::unique_ptr<kvsim::usb::UsbBus> bus;
    std::shared_ptr<TarselKeyboard> keyboard;
    PDRIVER_OBJECT driver = nullptr;
    DeviceContext* unit = nullptr;
    PDRIVER_OBJECT nullDriver = nullptr;
    PDEVICE_OBJECT nullDevice = nullptr;
    PDEVICE_OBJECT realTarget = nullptr;

    explicit Rig(bool verifier) {
        kvsim::BootOptions options;
        options.verifier = verifier;
        Machine::Boot(options);
        kvsim::Verifier::SetEnabled(verifier);
        kvsim::usb::BusOptions busOptions;
        busOptions.timing = kvsim::usb::Timing::ZeroLatency;
        bus = kvsim::usb::UsbBus::Create(busOptions);
        kvsim::pnp::LoadDriver("KVMD420", DriverEntry, &driver);
        keyboard = std::make_shared<TarselKeyboard>();
        bus->Port(1).Attach(keyboard, driver);
        unit = FromDeviceObject(midi::Units()[0].device);
    }
    ~Rig() {
        if (realTarget != nullptr) UseRealTarget();
        bus.reset();
        kvsim::pnp::UnloadDriver(driver);
        if (nullDevice != nullptr) IoDeleteDevice(nullDevice);
        if (nullDriver != nullptr) kvsim::pnp::UnloadDriver(nullDriver);
        Machine::Shutdown();
    }

    // The unit's transfers go to the null device from now on. The read outstanding on the
    // keyboard ends with a zero-length packet; the next one goes to the null device.
    void UseNullTarget() {
        kvsim::pnp::LoadDriver("NullUsb", NullDriverEntry, &nullDriver);
        IoCreateDevice(nullDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &nullDevice);
        g_null = {};
        realTarget = unit->UsbTarget;
        unit->UsbTarget = nullDevice;
        keyboard->SendRaw({});
        Machine::Settle();
    }
    // Back to the keyboard: the read held by the null device fails, which halts the reader
    // until the unit's teardown stops it.
    void UseRealTarget() {
        unit->UsbTarget = realTarget;
        realTarget = nullptr;
        if (PIRP held = g_null.heldRead) {
            g_null.heldRead = nullptr;
            auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(held)->Parameters.Others.Argument1);
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            held->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            IoCompleteRequest(held, IO_NO_INCREMENT);
        }
    }

    // A stream of the miniport of subdevice `row`, made as the port driver makes one.
    PMINIPORTMIDISTREAM NewStream(ULONG row, bool capture) {
        PMINIPORTMIDI miniport = nullptr;
        unit->Subdevices[row].Miniport->QueryInterface(IID_IMiniportMidi, reinterpret_cast<PVOID*>(&miniport));
        PMINIPORTMIDISTREAM stream = nullptr;
        PSERVICEGROUP group = nullptr;
        miniport->NewStream(&stream, nullptr, NonPagedPoolNx, 0, capture, nullptr, &group);
        if (group != nullptr) group->Release();
        miniport->Release();
        stream->SetState(KSSTATE_RUN);
        return stream;
    }
};

// ---- Render ----------------------------------------------------------------------------------

void RenderEndToEnd(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    const std::vector<uint8_t>& stream = bench::Stream();
    midi::Handle pin = 0;
    midi::Open(0, "MidiOut1-1", midi::Direction::Render, &pin);
    midi::SetState(pin, KSSTATE_RUN);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += bench::kChunk) {
            midi::Write(pin, stream.data() + at, static_cast<ULONG>(bench::kChunk));
            rig.keyboard->ClearReceived();
        }
    }
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(state.iterations() * stream.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    midi::Close(pin);
}

void RenderDriver(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    rig.UseNullTarget();
    const std::vector<uint8_t>& stream = bench::Stream();
    PMINIPORTMIDISTREAM render = rig.NewStream(0, false);
    const uint64_t mark = kvsim::pool::Mark();
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size();) {
            ULONG taken = 0;
            render->Write(const_cast<uint8_t*>(stream.data() + at), static_cast<ULONG>(bench::kChunk), &taken);
            at += taken;
        }
    }
    state.counters["allocations"] = static_cast<double>(kvsim::pool::AllocationsSince(mark));
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(state.iterations() * stream.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(g_null.outBytes);
    render->Release();
}

// ---- Capture ---------------------------------------------------------------------------------

const std::vector<kvsim::usb::MidiPacket>& KeyboardPackets() {
    static const std::vector<kvsim::usb::MidiPacket> packets = [] {
        std::vector<kvsim::usb::MidiPacket> out(bench::Packets().size());
        for (size_t i = 0; i < out.size(); ++i) bench::Packets()[i].ToWire(out[i].data());
        return out;
    }();
    return packets;
}

void CaptureEndToEnd(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    const std::vector<kvsim::usb::MidiPacket>& packets = KeyboardPackets();
    constexpr size_t kPerPlay = 1024;
    midi::Handle pin = 0;
    midi::Open(0, "MidiIn1-1", midi::Direction::Capture, &pin);
    midi::SetState(pin, KSSTATE_RUN);
    std::vector<midi::TimedByte> bytes;
    size_t received = 0;
    for (auto _ : state) {
        received = 0;
        for (size_t at = 0; at < packets.size(); at += kPerPlay) {
            const size_t end = at + kPerPlay < packets.size() ? at + kPerPlay : packets.size();
            rig.keyboard->SendPackets({packets.begin() + static_cast<ptrdiff_t>(at), packets.begin() + static_cast<ptrdiff_t>(end)});
            // The IN endpoint moves 16 transfers a microframe inside their submissions; the rest
            // go on the frame timer, so time has to pass until the keyboard has sent them all.
            Machine::Settle();
            while (rig.keyboard->QueuedInBytes() != 0) Machine::AdvanceTicks(1);
            midi::Receive(pin, &bytes);
            received += bytes.size();
        }
    }
    // MIDI bytes per packet by code index number (USB-MIDI 1.0): the application must get them all.
    static constexpr size_t kBytesOfCin[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    size_t sent = 0;
    for (const kvsim::usb::MidiPacket& p : packets) sent += kBytesOfCin[p[0] & 0x0F];
    if (received != sent) state.SkipWithError("the application did not receive every byte the keyboard sent");
    state.counters["bytes"] = static_cast<double>(received);
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(state.iterations() * received), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    midi::Close(pin);
}

void CaptureDriver(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    rig.UseNullTarget();
    std::vector<UCHAR> wire(bench::Packets().size() * sizeof(UsbMidiPacket));
    for (size_t i = 0; i < bench::Packets().size(); ++i) bench::Packets()[i].ToWire(&wire[i * sizeof(UsbMidiPacket)]);
    PMINIPORTMIDISTREAM capture = rig.NewStream(2, true);
    // A ring's worth of bytes at most per burst of reads: 2048 packets decode to 6 KB or less.
    constexpr size_t kBurst = 2048 * sizeof(UsbMidiPacket);
    static UCHAR out[kByteRingSize];
    size_t received = 0;
    const uint64_t mark = kvsim::pool::Mark();
    for (auto _ : state) {
        received = 0;
        for (size_t at = 0; at < wire.size(); at += kBurst) {
            g_null.in = &wire[at];
            g_null.inLeft = wire.size() - at < kBurst ? wire.size() - at : kBurst;
            PIRP held = g_null.heldRead;
            g_null.heldRead = nullptr;
            NullInternalControl(nullptr, held);  // the held read completes with the new data
            for (ULONG n = 1; n != 0;) {
                capture->Read(out, sizeof(out), &n);
                received += n;
            }
        }
    }
    state.counters["allocations"] = static_cast<double>(kvsim::pool::AllocationsSince(mark));
    state.counters["bytes"] = static_cast<double>(received);
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(state.iterations() * received), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    capture->Release();
}

BENCHMARK(RenderEndToEnd)->Name("Render/EndToEnd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RenderDriver)->Name("Render/Driver")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CaptureEndToEnd)->Name("Capture/EndToEnd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(CaptureDriver)->Name("Capture/Driver")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
