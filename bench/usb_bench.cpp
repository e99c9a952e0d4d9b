// CPU cost of one USB transfer round trip on the simulated bus: a reused slot IRP carrying a
// bulk URB to the keyboard's PDO, checked, run against the firmware model and completed inside
// IoCallDriver to a routine that keeps the IRP. "Out" sends 16 packets that the keyboard
// decodes; "Echo" sends one packet and reads it back (two transfers). Zero-latency timing,
// verifier off and on.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include <usbdlib.h>
#include <usbioctl.h>

#include "kvsim/machine.h"
#include "kvsim/usb_bus.h"
#include "kvsim/usb_keyboard.h"
#include "kvsim/verifier.h"

namespace {

using namespace kvsim::usb;

// Times bulk transfers sent straight to the simulated keyboard's PDO, with no driver in between.
// Rig boots the machine, attaches the keyboard and selects its configuration to obtain the pipe
// handles that the transfers need. A Slot then sends its one IRP, URB and buffer again and again;
// the completion routine counts each completion and keeps the IRP, so the slot can reuse it and
// frees it itself. After the loop the count is checked against the iterations, and the slots go
// out of scope before the Rig shuts the machine down.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID context) {
    ++*static_cast<int64_t*>(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one URB synchronously (completion inside the call) on a fresh IRP.
NTSTATUS SendSync(PDEVICE_OBJECT pdo, PURB urb) {
    // The event and status block live on this stack frame and nothing waits on the event, so the
    // request must complete inside IoCallDriver, as it does with zero-latency timing. The I/O
    // manager frees this IRP on completion.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    return IoCallDriver(pdo, irp);
}

struct Rig {
    std::unique_ptr<UsbBus> bus;
    std::shared_ptr<TarselKeyboard> keyboard;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_PIPE_INFORMATION pipes[2]{};

    explicit Rig(bool verifier) {
        kvsim::BootOptions options;
        options.verifier = verifier;
        kvsim::Machine::Boot(options);
        kvsim::Verifier::SetEnabled(verifier);
        BusOptions busOptions;
        busOptions.timing = Timing::ZeroLatency;
        bus = UsbBus::Create(busOptions);
        keyboard = std::make_shared<TarselKeyboard>();
        keyboard->SetEcho(true);
        AttachOptions attach;
        attach.addToPnp = false;
        bus->Port(1).Attach(keyboard, nullptr, attach);
        pdo = bus->Port(1).Pdo();
        const DescriptorSet& set = keyboard->Descriptors();
        USHORT size = 0;
        // The request comes from pool and receives the pipe handles when it is sent, so they are
        // copied out before it is freed. The copy takes two entries: pipes[0] serves for OUT,
        // pipes[1] for IN.
        PURB select = USBD_CreateConfigurationRequest(set.Configuration(), &size);
        SendSync(pdo, select);
        std::memcpy(pipes, select->UrbSelectConfiguration.Interface.Pipes, sizeof(pipes));
        ExFreePool(select);
    }
    ~Rig() {
        // Members are destroyed only after this body, so the bus is reset by hand to go before the
        // machine shuts down.
        bus.reset();
        kvsim::Machine::Shutdown();
        kvsim::Verifier::SetEnabled(true);
    }
};

struct Slot {
    PIRP irp;
    URB urb{};
    uint8_t buffer[64]{};
    // One stack location more than the PDO's own stack needs.
    explicit Slot(PDEVICE_OBJECT pdo) : irp(IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE)) {}
    ~Slot() { IoFreeIrp(irp); }
    NTSTATUS Send(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG flags, ULONG length, int64_t* completions) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        // Clears only the bulk transfer part of the URB, which is all this transfer uses, and with
        // it the previous round's results.
        std::memset(&urb, 0, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                               nullptr, length, flags, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb;
        // Called on success, error and cancel alike, so the IRP comes back to the slot whatever
        // the outcome.
        IoSetCompletionRoutine(irp, KeepIrp, completions, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo, irp);
    }
};

void Out(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    // Without this the keyboard would echo packets that no IN transfer here reads.
    rig.keyboard->SetEcho(false);
    {
        Slot slot(rig.pdo);
        // Sixteen 4-byte note-on packets on cable 0, with notes 0, 4, 8 up to 60 and velocity
        // 0x40.
        for (int i = 0; i < 64; i += 4) {
            slot.buffer[i] = 0x09;
            slot.buffer[i + 1] = 0x90;
            slot.buffer[i + 2] = static_cast<uint8_t>(i);
            slot.buffer[i + 3] = 0x40;
        }
        int64_t completions = 0;
        int64_t n = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(slot.Send(rig.pdo, rig.pipes[0].PipeHandle, 0, 64, &completions));
            // Drops the recorded data every 1024 rounds, so it doesn't pile up over a long run.
            if (++n % 1024 == 0) {
                rig.keyboard->ClearReceived();
                rig.bus->Port(1).ClearTransfers();
            }
        }
        if (completions != static_cast<int64_t>(state.iterations())) state.SkipWithError("a completion was lost");
    }
}
BENCHMARK(Out)->ArgName("verifier")->Arg(0)->Arg(1);

void Echo(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    {
        Slot out(rig.pdo);
        Slot in(rig.pdo);
        const uint8_t packet[4] = {0x09, 0x90, 0x3C, 0x64};
        std::memcpy(out.buffer, packet, 4);
        int64_t completions = 0;
        int64_t n = 0;
        for (auto _ : state) {
            out.Send(rig.pdo, rig.pipes[0].PipeHandle, 0, 4, &completions);
            // The OUT goes first so that its echo is there to read. The read offers 64 bytes for a
            // 4-byte packet, hence the short-transfer flag.
            in.Send(rig.pdo, rig.pipes[1].PipeHandle, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64, &completions);
            if (++n % 1024 == 0) {
                rig.keyboard->ClearReceived();
                rig.bus->Port(1).ClearTransfers();
            }
        }
        kvsim::Machine::Settle();  // the echo's service DPCs
        // Both slots count into one total: 1000 iterations must give 2000 completions.
        if (completions != 2 * static_cast<int64_t>(state.iterations())) state.SkipWithError("a completion was lost");
    }
}
BENCHMARK(Echo)->ArgName("verifier")->Arg(0)->Arg(1);

}  // namespace
