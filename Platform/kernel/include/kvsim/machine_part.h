// A piece of simulated machine state (clock, pool, object namespace, registry, I/O, PnP ...).
// Each part registers itself once; a fresh machine for each test resets every part, and the
// leak check at the end of a test asks every part for what is still held.
#pragma once

#include <string>
#include <vector>

namespace kvsim {

// When a part resets and is asked for leaks, relative to the others: a part may still hand
// objects back to the parts of later stages while it resets (a user-mode handle closes its file
// through the I/O manager, a device's reset frees pool), so user mode goes first and the kernel
// core last. Within a stage, parts go in the order they were first used.
enum class PartStage { UserMode, Devices, Pool, LockOrder, Kernel };

class MachinePart {
public:
    explicit MachinePart(PartStage stage = PartStage::Devices) : stage_(stage) {}
    virtual ~MachinePart() = default;
    PartStage Stage() const { return stage_; }
    // Drops all state: the next test starts on a freshly booted machine.
    virtual void Reset() = 0;
    // Appends one line per object still held (pool block, IRP, thread, set timer, queued
    // DPC, device object, symbolic link, registry handle ...).
    virtual void CheckLeaks(std::vector<std::string>& leaks) { (void)leaks; }

private:
    PartStage stage_;
};

// Registers a part with static lifetime (SingletonPart does it at the part's first use).
void RegisterMachinePart(MachinePart* part);

// The one way to be a machine part: `class Table final : public SingletonPart<Table>`, reached
// as Table::Get(). The instance is made and registered at its first use and never destroyed, so
// it outlives every test and every static destructor that might still reach it.
template <class Part, PartStage stage = PartStage::Devices>
class SingletonPart : public MachinePart {
public:
    SingletonPart() : MachinePart(stage) {}
    static Part& Get() {
        static Part* const instance = [] {
            auto* part = new Part;
            RegisterMachinePart(part);
            return part;
        }();
        return *instance;
    }
};

}  // namespace kvsim
