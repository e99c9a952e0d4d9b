// Every USB transfer of the driver is one IoCallDriver + completion round trip on a reused IRP:
// IoReuseIrp, the next stack location filled, a completion routine that keeps the IRP, and a
// lower driver that completes at once. Measured with the verifier off (the bare routines) and
// on (IRP tracking, IRQL, spin-lock and pending checks, IRP history).
#include <benchmark/benchmark.h>

#include <wdm.h>

#include "kvsim/machine.h"
#include "kvsim/pnp_manager.h"
#include "kvsim/verifier.h"

namespace {

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 64;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = CompleteAtOnce;
    return STATUS_SUCCESS;
}

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID context) {
    ++*static_cast<int64_t*>(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CallDriverRoundTrip(benchmark::State& state) {
    kvsim::BootOptions options;
    options.verifier = state.range(0) != 0;
    kvsim::Machine::Boot(options);
    kvsim::Verifier::SetEnabled(options.verifier);
    PDRIVER_OBJECT driver = nullptr;
    kvsim::pnp::LoadDriver("kvbench", LowerEntry, &driver);
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    PIRP irp = IoAllocateIrp(device->StackSize + 1, FALSE);
    int64_t completions = 0;
    for (auto _ : state) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = 0x220003;
        IoSetCompletionRoutine(irp, KeepIrp, &completions, TRUE, TRUE, TRUE);
        benchmark::DoNotOptimize(IoCallDriver(device, irp));
    }
    if (completions != static_cast<int64_t>(state.iterations())) state.SkipWithError("a completion was lost");
    IoFreeIrp(irp);
    IoDeleteDevice(device);
    kvsim::pnp::UnloadDriver(driver);
    kvsim::Machine::Shutdown();
    kvsim::Verifier::SetEnabled(true);
}
BENCHMARK(CallDriverRoundTrip)->ArgName("verifier")->Arg(0)->Arg(1);

}  // namespace
