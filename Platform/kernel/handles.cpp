// The kernel's handle table: system threads and registry keys are all reached through it, and
// ZwClose closes any of them by asking the entry's kind to let go of its object.
#include "kernel_internal.h"

namespace kvsim {
namespace internal {
namespace {

// Kernel handles are kernel addresses, a multiple of four apart, as on Windows.
constexpr uint64_t kHandleBase = 0xFFFFF00000000000ULL;
constexpr uint64_t kHandleStep = 4;

}  // namespace

HANDLE OpenHandleLocked(const HandleKind& kind, void* object) {
    Kernel& k = K();
    auto handle = reinterpret_cast<HANDLE>(kHandleBase + kHandleStep * ++k.nextHandle);
    k.handles[handle] = Kernel::HandleEntry{&kind, object};
    return handle;
}

void* HandleObjectLocked(HANDLE handle, const HandleKind& kind) {
    Kernel& k = K();
    auto it = k.handles.find(handle);
    if (it == k.handles.end() || it->second.kind != &kind) return nullptr;
    return it->second.object;
}

}  // namespace internal

HANDLE OpenKernelHandle(const HandleKind& kind, void* object) {
    std::lock_guard<std::mutex> lk(internal::K().lock);
    return internal::OpenHandleLocked(kind, object);
}

void* KernelHandleObject(HANDLE handle, const HandleKind& kind) {
    std::lock_guard<std::mutex> lk(internal::K().lock);
    return internal::HandleObjectLocked(handle, kind);
}

std::vector<std::pair<HANDLE, void*>> KernelHandlesOf(const HandleKind& kind) {
    internal::Kernel& k = internal::K();
    std::lock_guard<std::mutex> lk(k.lock);
    std::vector<std::pair<HANDLE, void*>> out;
    for (const auto& [handle, entry] : k.handles)
        if (entry.kind == &kind) out.emplace_back(handle, entry.object);
    return out;
}

bool CloseKernelHandle(HANDLE handle) {
    internal::Kernel& k = internal::K();
    internal::Kernel::HandleEntry entry{};
    {
        std::lock_guard<std::mutex> lk(k.lock);
        auto it = k.handles.find(handle);
        if (it == k.handles.end()) return false;
        entry = it->second;
        k.handles.erase(it);
    }
    entry.kind->close(entry.object);
    return true;
}

}  // namespace kvsim
