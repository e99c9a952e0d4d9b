// Forces one interleaving of a request with another thread through the kernel-call hook.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "kvsim/machine.h"

namespace kvmdtest {

// While it lives: when the thread that made it reaches the start of kernel call `call` on
// `object` (the first time), `race` runs on a thread of its own and the caller waits there
// until it has ended. Calls of other threads, and later ones, go on untouched.
class RaceAtKernelCall {
public:
    RaceAtKernelCall(const char* call, const void* object, std::function<void()> race)
        : state_(std::make_shared<State>(call, object, std::this_thread::get_id(), std::move(race))) {
        // The hook owns the state too: another thread may still be in it after the destructor.
        kvsim::Machine::SetKernelCallHook([state = state_](const char* c, const void* o) {
            if (state->ran || o != state->object || std::strcmp(c, state->call) != 0 ||
                std::this_thread::get_id() != state->owner)
                return;
            state->ran = true;
            std::thread(state->race).join();
        });
    }
    ~RaceAtKernelCall() { kvsim::Machine::SetKernelCallHook({}); }
    RaceAtKernelCall(const RaceAtKernelCall&) = delete;
    RaceAtKernelCall& operator=(const RaceAtKernelCall&) = delete;

    bool Ran() const { return state_->ran; }

private:
    struct State {
        State(const char* c, const void* o, std::thread::id t, std::function<void()> r)
            : call(c), object(o), owner(t), race(std::move(r)) {}
        const char* call;
        const void* object;
        std::thread::id owner;
        std::function<void()> race;
        std::atomic<bool> ran{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace kvmdtest
