// The render path takes a spin lock once per MIDI byte: an uncontended
// KeAcquireSpinLockRaiseToDpc / KeReleaseSpinLock pair, measured with the verifier off (the
// bare routines) and on (with its bookkeeping).
#include <benchmark/benchmark.h>

#include <wdm.h>

#include "kvsim/verifier.h"

namespace {

void SpinLockPair(benchmark::State& state) {
    kvsim::Verifier::SetEnabled(state.range(0) != 0);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        benchmark::DoNotOptimize(lock);
        KeReleaseSpinLock(&lock, old);
    }
    kvsim::Verifier::SetEnabled(true);
}
BENCHMARK(SpinLockPair)->ArgName("verifier")->Arg(0)->Arg(1);

void InterlockedIncrementOp(benchmark::State& state) {
    volatile LONG value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(InterlockedIncrement(&value));
}
BENCHMARK(InterlockedIncrementOp);

}  // namespace
