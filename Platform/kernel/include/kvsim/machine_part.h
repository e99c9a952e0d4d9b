// A piece of simulated machine state (clock, pool, object namespace, registry, I/O, PnP ...).
// Each part registers itself once; a fresh machine for each test resets every part, and the
// leak check at the end of a test asks every part for what is still held.
#pragma once

#include <string>
#include <vector>

namespace kvsim {

class MachinePart {
public:
    virtual ~MachinePart() = default;
    // Drops all state: the next test starts on a freshly booted machine.
    virtual void Reset() = 0;
    // Appends one line per object still held (pool block, IRP, thread, set timer, queued
    // DPC, device object, symbolic link, registry handle ...).
    virtual void CheckLeaks(std::vector<std::string>& leaks) { (void)leaks; }
};

// Registers a part with static lifetime; safe to call from the part's first use.
void RegisterMachinePart(MachinePart* part);

// A part with one instance: `class Table final : public SingletonPart<Table>`, reached as
// Table::Get(). The instance is made and registered at its first use and never destroyed, so
// it outlives every test and every static destructor that might still reach it.
template <class Part>
class SingletonPart : public MachinePart {
public:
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
