// The fixture of the OUT ring's tests: an empty PacketRing on a spin lock of its own, inside the
// simulated machine, and one render write through a sink as a render stream makes it.
#pragma once

#include <memory>

#include "codec/packet_ring.h"
#include "machine_test.h"

namespace codec_test {

class PacketRingTest : public kvsim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        KeInitializeSpinLock(&lock_);
        ring_ = std::make_unique<PacketRing>();
        ring_->Initialize(&lock_);
    }

    // One render write: Encode through a sink of its own, whose unused slots go back under the
    // writer's lock afterwards.
    PacketizerState EncodeWrite(PacketizerState state, ULONG cable, const uint8_t* bytes, ULONG* remaining) {
        PacketRingSink sink(*ring_);
        state = MidiPacketizer::Encode(state, cable, bytes, remaining, sink);
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
        sink.GiveBackLocked();
        KeReleaseSpinLock(&lock_, old);
        return state;
    }

    KSPIN_LOCK lock_;
    std::unique_ptr<PacketRing> ring_;
};

}  // namespace codec_test
