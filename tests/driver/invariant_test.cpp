// The driver's records assert their own rules: a count that would go below zero, a ring put
// that would leave no slot free, a state change the unit never makes. Each case breaks one
// rule on a small record of its own and expects exactly one ASSERTION_FAILED, reported at the
// line of the driver that holds the rule; what the driver does next (it goes on from zero,
// stores the state) is what it did before it asserted.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "codec/byte_ring.h"
#include "codec/packet_ring.h"
#include "core/device_context.h"
#include "machine_test.h"
#include "miniport/timer_resolution.h"
#include "usb/transfer_slots.h"

namespace {

using kvsim::Finding;
using kvsim::Verifier;

// A record zeroed as the pool's value-initialised new gives it, with the locks its routines take.
std::unique_ptr<DeviceContext> NewRecord() {
    auto record = std::make_unique<DeviceContext>();
    KeInitializeSpinLock(&record->TimerResolutionLock);
    return record;
}

struct BrokenRule {
    const char* name;
    const char* file;  // where the assertion must be reported
    std::function<void()> plant;
};

const BrokenRule kBrokenRules[] = {
    {"SlotReleasedWithNothingInFlight", "transfer_slots.cpp",
     [] {
         PipeEngine engine{};
         InitializeEngine(&engine, nullptr, nullptr);
         UsbTransfer* slot = engine.Pool.FirstSlot;
         slot->Busy = 1;  // marked busy, but never counted by AcquireSlot
         SpinLockGuard held(&engine.Lock);
         ReleaseSlot(&engine, slot);
         EXPECT_EQ(engine.Pool.InFlight, 0) << "the count goes on from zero";
         EXPECT_EQ(slot->Busy, 0);
     }},
    {"ReferenceReleasedThatWasNeverTaken", "device_context.cpp",
     [] {
         auto record = NewRecord();
         ReleaseReference(record.get());  // count 0: nothing to release, and not freed
         EXPECT_EQ(record->ReferenceCount, -1);
     }},
    {"TimerResolutionUserRemovedThatWasNeverAdded", "timer_resolution.cpp",
     [] {
         auto record = NewRecord();
         RemoveTimerResolutionUser(record.get());
         EXPECT_EQ(record->TimerResolutionUsers, 0) << "the count goes on from zero";
     }},
    {"TornDownUnitPoweredDown", "device_context.h",
     [] {
         auto record = NewRecord();
         record->State = TornDown;
         SetState(record.get(), LowPower);
         EXPECT_EQ(record->State, LowPower);
     }},
    {"StartedUnitBackToNotStarted", "device_context.h",
     [] {
         auto record = NewRecord();
         record->State = Running;
         SetState(record.get(), NotStarted);
     }},
    {"WakeOfAUnitThatIsNotInLowPower", "device_context.h",
     [] {
         auto record = NewRecord();
         record->State = SurpriseRemoved;
         SetState(record.get(), Waking);
     }},
    {"OutRingFilledToItsLastSlot", "packet_ring.h",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         auto ring = std::make_unique<PacketRing>();
         ring->Initialize(&lock);
         // 10240 slots: the 10240th put makes write meet read.
         for (ULONG i = 0; i < 10240; ++i) ring->PutPacketLocked(UsbMidiPacket{i});
     }},
    {"CaptureRingFilledToItsLastByte", "byte_ring.h",
     [] {
         auto ring = std::make_unique<ByteRing>();
         ring->Initialize();
         // 10240 bytes: the 10240th put makes write meet read.
         for (int i = 0; i < 10240; ++i) ring->PutByteLocked(static_cast<UCHAR>(i & 0x7F));
     }},
};

class InvariantTest : public kvsim::test::MachineTest, public testing::WithParamInterface<BrokenRule> {};

TEST_P(InvariantTest, AssertsOnceAtTheLineThatHoldsTheRule) {
    const BrokenRule& rule = GetParam();
    Verifier::Get().Expect("ASSERTION_FAILED");
    rule.plant();
    const std::vector<Finding> findings = Verifier::Get().Findings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, "ASSERTION_FAILED");
    EXPECT_EQ(findings[0].site.rfind(std::string(rule.file) + ":", 0), 0u) << findings[0].site;
}

INSTANTIATE_TEST_SUITE_P(Driver, InvariantTest, testing::ValuesIn(kBrokenRules),
                         [](const testing::TestParamInfo<BrokenRule>& info) { return info.param.name; });

}  // namespace
