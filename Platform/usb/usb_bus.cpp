// The host controller and its root hub: ports, attach and detach through the PnP manager,
// the frame timer that paces bulk and interrupt transfers in virtual time, and completion of
// requests in the context the test chose.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "kvsim/io_manager.h"
#include "kvsim/machine.h"
#include "usb_bus_internal.h"

namespace kvsim::usb {

using detail::Device;
using detail::Done;
using detail::EndpointState;
using detail::PdoExtension;

namespace {

constexpr LONGLONG kMicroframe = 1250;  // 125 us in 100-ns units
// Zero latency: IN transfers an endpoint completes inside their submission per microframe
// (a high-speed bulk endpoint moves at most 13 packets a microframe).
constexpr uint32_t kImmediateInBurst = 16;

// The microframe that the frame timer's DPC runs on this thread while it completes that
// frame's transfers: a transfer submitted from such a completion may run in the next one.
thread_local std::optional<uint64_t> t_runningFrame;

// Whole microframes of 125 us since boot, rounded down: an interrupt time of 11 000 gives 8, and
// 11 250 gives 9.
uint64_t NowMicroframe() { return KeQueryInterruptTime() / kMicroframe; }

// Declared ahead because Create hands both routines to KeInitializeDpc before their bodies appear.
VOID FrameDpc(PKDPC, PVOID context, PVOID, PVOID);
VOID ServiceDpc(PKDPC, PVOID context, PVOID, PVOID);

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = detail::PdoDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = detail::PdoDispatchPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = detail::PdoDispatchInternal;
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Device model -------------------------------------------------------------------------

std::vector<uint8_t> UsbDeviceModel::DescriptorAnswer(uint8_t type, uint32_t) const {
    // The second argument plays no part here, and a type other than the device descriptor gets the
    // configuration bytes.
    return type == USB_DEVICE_DESCRIPTOR_TYPE ? Descriptors().device : Descriptors().configuration;
}

// Passing nullptr detaches the host. Bus teardown and PDO deletion do so because the callback set
// by Attach holds a bare pointer to the bus.
void UsbDeviceModel::SetHostNotify(std::function<void()> notify) {
    std::lock_guard lock(notifyMutex_);
    notify_ = std::move(notify);
}

// Copies the callback under the lock and calls it after release, so the callback may take other
// locks or even replace itself without blocking on notifyMutex_.
void UsbDeviceModel::NotifyHost() {
    std::function<void()> notify;
    {
        std::lock_guard lock(notifyMutex_);
        notify = notify_;
    }
    if (notify) notify();
}

// ---- Descriptor parsing -------------------------------------------------------------------

namespace detail {

// The result points into `settings`, so it lasts only as long as that vector is left unchanged. If
// two entries share both numbers, the first one wins.
const SettingInfo* ConfigInfo::Find(uint8_t interfaceNumber, uint8_t alternateSetting) const {
    for (const SettingInfo& s : settings)
        if (s.interfaceNumber == interfaceNumber && s.alternateSetting == alternateSetting) return &s;
    return nullptr;
}

// Walks the descriptors by their bLength and rejects the whole block at the first inconsistency,
// so a caller never sees half a configuration. For example, a 9-byte configuration, a 9-byte
// interface announcing two endpoints and two 7-byte endpoints make 32 bytes, and `wanted` goes 2,
// 1, 0. Cut to 25 bytes, the walk ends with `wanted` at 1 and the answer is nullopt. The interface
// count is copied from the header and not compared with the settings found.
std::optional<ConfigInfo> ParseConfiguration(const uint8_t* c, size_t length) {
    if (length < sizeof(USB_CONFIGURATION_DESCRIPTOR) || c[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        c[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return std::nullopt;
    ConfigInfo info;
    info.interfaceCount = c[4];
    info.configurationValue = c[5];
    SettingInfo* current = nullptr;
    size_t wanted = 0;  // endpoint descriptors the current interface still announces
    // Fewer than two bytes left cannot start a descriptor; they end the walk.
    for (size_t p = 0; p + sizeof(USB_COMMON_DESCRIPTOR) <= length; p += c[p]) {
        const uint8_t bLength = c[p];
        // A bLength of 0 would keep the walk on the same spot for ever, and one larger than the
        // rest would read past the buffer.
        if (bLength < sizeof(USB_COMMON_DESCRIPTOR) || bLength > length - p) return std::nullopt;
        if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // A new interface may begin only when the previous one has received all the endpoints
            // it announced.
            if (bLength < sizeof(USB_INTERFACE_DESCRIPTOR) || wanted != 0) return std::nullopt;
            SettingInfo s;
            s.interfaceNumber = c[p + 2];
            s.alternateSetting = c[p + 3];
            s.interfaceClass = c[p + 5];
            s.interfaceSubClass = c[p + 6];
            s.interfaceProtocol = c[p + 7];
            wanted = c[p + 4];
            info.settings.push_back(s);
            // push_back may move the elements, so the pointer is taken afresh after each one.
            current = &info.settings.back();
        } else if (c[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && current != nullptr && wanted != 0) {
            // Longer endpoint descriptors are accepted, such as the 9-byte ones of USB audio; only
            // the standard leading part is copied. Endpoint descriptors before the first
            // interface, or beyond the announced count, never get here and are skipped.
            if (bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) return std::nullopt;
            USB_ENDPOINT_DESCRIPTOR e;
            std::memcpy(&e, &c[p], sizeof(e));
            current->endpoints.push_back(e);
            --wanted;
        }
    }
    if (wanted != 0) return std::nullopt;  // an interface announced more endpoints than follow
    return info;
}

}  // namespace detail

// ---- Bus ----------------------------------------------------------------------------------

std::unique_ptr<UsbBus> UsbBus::Create(const BusOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->timing = options.timing;
    impl->completion = options.completion;
    // Done before the timer and DPCs exist, so a failed load has nothing else to undo.
    if (!NT_SUCCESS(pnp::LoadDriver(options.hubServiceName, HubDriverEntry, &impl->hub))) return nullptr;
    KeInitializeTimer(&impl->frameTimer);
    // The DPCs keep the raw Impl address. Moving the unique_ptr into the bus below does not change
    // that address.
    KeInitializeDpc(&impl->frameDpc, FrameDpc, impl.get());
    KeInitializeDpc(&impl->serviceDpc, ServiceDpc, impl.get());
    // There is at least one port, even if the options ask for zero or fewer.
    impl->onPort.assign(static_cast<size_t>(std::max(options.ports, 1)), nullptr);
    std::unique_ptr<UsbBus> bus(new UsbBus(std::move(impl)));
    for (int n = 1; n <= static_cast<int>(bus->impl_->onPort.size()); ++n)
        bus->impl_->ports.push_back(std::unique_ptr<UsbPort>(new UsbPort(bus.get(), n)));
    return bus;
}

UsbBus::UsbBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Teardown order matters: devices are detached first, then `closing` stops the timer from being
// armed again, then timer and DPCs are stopped, and only then is the state they use taken apart.
UsbBus::~UsbBus() {
    for (auto& port : impl_->ports) port->Detach();
    {
        // From here no DPC sets the frame timer again and no model queues the service DPC.
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
        for (auto& [id, device] : impl_->devices) device->model->SetHostNotify(nullptr);
    }
    KeCancelTimer(&impl_->frameTimer);
    KeRemoveQueueDpc(&impl_->serviceDpc);
    // Waits for DPCs that are already queued or running, since they work on the Impl that is about
    // to go.
    KeFlushQueuedDpcs();
    KeCancelTimer(&impl_->frameTimer);
    std::vector<Done> late;
    {
        std::unique_lock lock(impl_->mutex);
        impl_->timerArmed = false;
        late.swap(impl_->late);
        // PDOs that outlive the bus (a removal still waiting for open handles) answer every
        // request with STATUS_NO_SUCH_DEVICE from now on and delete themselves at removal.
        for (auto& [id, device] : impl_->devices) {
            detail::UnregisterContext(device.get());
            device->model->SetHostNotify(nullptr);
            static_cast<PdoExtension*>(device->pdo->DeviceExtension)->device = nullptr;
        }
        impl_->devices.clear();
    }
    // Completed after the lock is released, because a completion routine may call back into the
    // bus.
    Impl::CompleteAll(late);
    // Completion threads the host controller started end before the hub goes.
    Machine::Settle();
    pnp::UnloadDriver(impl_->hub);
}

int UsbBus::PortCount() const { return static_cast<int>(impl_->ports.size()); }

// Numbers are one-based and clamped: on a four-port bus, 0 gives port 1 and 9 gives port 4.
UsbPort& UsbBus::Port(int number) {
    number = std::clamp(number, 1, PortCount());
    return *impl_->ports[static_cast<size_t>(number - 1)];
}

void UsbBus::SetTiming(Timing timing) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->timing = timing;
    }
    // Transfers already queued must follow the new timing: the service DPC either serves them at
    // once or arms the frame timer for them.
    impl_->QueueService();
}

void UsbBus::SetCompletionContext(CompletionContext context) {
    std::lock_guard lock(impl_->mutex);
    // Finish reads this for each request it completes, so a change applies from the next one on.
    impl_->completion = context;
}

Timing UsbBus::GetTiming() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->timing;
}

uint64_t UsbBus::CurrentMicroframe() { return NowMicroframe(); }

// ---- Timing and service -------------------------------------------------------------------

uint64_t UsbBus::Impl::EligibleLocked(const EndpointState& ep) const {
    // Gives the first multiple of the endpoint's period strictly after the base frame: with period
    // 8, both 16 and 17 give 24. Inside a completion run by FrameDpc the base is the frame being
    // replayed and not the clock. If the timer is catching up on frame 20 while the clock shows
    // 30, a resubmission with period 1 can still run in frame 21.
    const uint64_t base = t_runningFrame ? *t_runningFrame : std::max(processed, NowMicroframe());
    return (base / ep.period + 1) * ep.period;
}

// Arms the one-shot timer unless it is already set or the bus is closing. The caller holds the
// mutex.
void UsbBus::Impl::ArmTimerLocked() {
    if (timerArmed || closing) return;
    timerArmed = true;
    // Skips the idle time before arming; otherwise FrameDpc would replay every microframe since
    // its last run.
    processed = std::max(processed, NowMicroframe());
    LARGE_INTEGER due;
    // A negative due time is relative: one microframe from now.
    due.QuadPart = -kMicroframe;
    KeSetTimer(&frameTimer, due, &frameDpc);
}

// Tells whether the endpoint has used up its immediate IN completions for this microframe. It
// resets the count when the microframe changes but does not add to it: 16 completions in
// microframe 40 give true, and the same question in 41 starts again from 0 and gives false.
bool UsbBus::Impl::InBurstSpentLocked(EndpointState& ep) {
    const uint64_t now = t_runningFrame ? *t_runningFrame : NowMicroframe();
    if (ep.burstMicroframe != now) {
        ep.burstMicroframe = now;
        ep.burstCount = 0;
    }
    return ep.burstCount >= kImmediateInBurst;
}

// Inserting a DPC that is already queued has no effect, so several notifications in a row lead to
// one run.
void UsbBus::Impl::QueueService() { KeInsertQueueDpc(&serviceDpc, nullptr, nullptr); }

// Call this after the URB holds its final status and length, because both are read from it. The
// requested size comes separately since TransferBufferLength has by then been overwritten with the
// bytes moved.
void UsbBus::Impl::RecordLocked(Device& device, uint8_t address, PURB urb, NTSTATUS status, ULONG requested) {
    const auto& t = urb->UrbBulkOrInterruptTransfer;
    TransferRecord r;
    r.endpoint = address;
    r.microframe = t_runningFrame ? *t_runningFrame : NowMicroframe();
    r.requested = requested;
    r.moved = t.TransferBufferLength;
    r.status = status;
    r.usbdStatus = urb->UrbHeader.Status;
    device.log.push_back(r);
}

// Tries one transfer against the device. False means NAK: the URB is untouched and the transfer
// stays queued. True means it is finished, well or badly, with `*status`, the URB status and the
// length all set.
bool UsbBus::Impl::TryTransferLocked(Device& device, uint8_t address, EndpointState& ep, PURB urb, NTSTATUS* status) {
    auto& t = urb->UrbBulkOrInterruptTransfer;
    const ULONG requested = t.TransferBufferLength;
    auto fail = [&](USBD_STATUS usbd) {
        urb->UrbHeader.Status = usbd;
        t.TransferBufferLength = 0;
        *status = detail::MapUsbdStatus(usbd);
        return true;
    };
    // Checked before the device's own halt, so a stalled endpoint reports STALL_PID once and
    // ENDPOINT_HALTED for each transfer after that, for as long as hostHalted stays set.
    if (ep.hostHalted) return fail(USBD_STATUS_ENDPOINT_HALTED);
    if (ep.deviceHalted) {
        ep.hostHalted = true;
        return fail(USBD_STATUS_STALL_PID);
    }
    // Injected results are used up in order, one per transfer, and before the model is asked, so
    // the model neither gives nor receives data for them.
    if (!ep.oneShots.empty()) {
        auto [kind, usbd] = ep.oneShots.front();
        ep.oneShots.pop_front();
        if (kind == detail::OneShot::TransactionError) {
            ep.hostHalted = true;
            return fail(usbd);
        }
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        t.TransferBufferLength = 0;
        *status = STATUS_SUCCESS;
        return true;
    }
    auto* buffer = static_cast<uint8_t*>(t.TransferBuffer);
    if (ep.In(address)) {
        uint8_t packet[1024];
        // An IN transfer takes one packet at most: a 4096-byte read on a 512-byte endpoint
        // completes with no more than 512 bytes.
        const size_t capacity = std::min<size_t>(ep.maxPacketSize, sizeof(packet));
        std::optional<size_t> n = device.model->TakeIn(address, packet, capacity);
        // No value is a NAK, whereas a value of 0 is a zero-length packet that completes the read
        // with no bytes.
        if (!n) return false;  // NAK
        // Nothing is copied on overrun: a 64-byte packet for a 32-byte read fails with length 0.
        // The endpoint is not halted by it.
        if (*n > requested) return fail(USBD_STATUS_DATA_OVERRUN);
        if (*n) std::memcpy(buffer, packet, *n);
        t.TransferBufferLength = static_cast<ULONG>(*n);
    } else {
        if (ep.holdOut || !device.model->CanReceive(address)) return false;  // NAK
        // The model gets the whole transfer in one call, and TransferBufferLength stays as
        // requested, so the record shows all of it as moved.
        device.model->ReceiveOut(address, buffer, requested);
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    *status = STATUS_SUCCESS;
    return true;
}

// Serves the device's queues from the head. With a frame, each endpoint gets at most one transfer;
// without one, a queue is served until it is empty or its head cannot proceed. Finished requests
// go into `done`, which the caller completes after releasing the mutex.
void UsbBus::Impl::ServeDeviceLocked(Device& device, std::optional<uint64_t> frame, std::vector<Done>& done) {
    if (!device.Usable()) return;
    for (auto& [address, ep] : device.endpoints) {
        while (!ep.queue.empty()) {
            detail::PendingTransfer& head = ep.queue.front();
            // A transfer eligible at 24 on a period of 8 is not tried at 23. If it is NAKed at 24
            // it is tried again at 32, not at 25.
            if (frame && (head.eligible > *frame || *frame % ep.period != 0)) break;
            // Claim the packet from its cancel routine; a cancel in progress owns it.
            if (IoSetCancelRoutine(head.irp, nullptr) == nullptr) break;
            NTSTATUS status = STATUS_SUCCESS;
            const ULONG requested = head.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            if (!TryTransferLocked(device, address, ep, head.urb, &status)) {
                // The request goes back to waiting, so it must be cancellable again.
                IoSetCancelRoutine(head.irp, detail::CancelTransfer);
                // A cancel that arrived while the routine was unset found nothing to call and only
                // set the Cancel flag. If the routine can be taken back, this code owns the
                // request and ends it as cancelled; if it is already gone, the cancel routine is
                // running and will take the request.
                if (!(head.irp->Cancel && IoSetCancelRoutine(head.irp, nullptr) != nullptr)) break;
                head.urb->UrbHeader.Status = USBD_STATUS_CANCELED;
                head.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
                status = STATUS_CANCELLED;
            }
            // Must come before the pop, which destroys the entry that `head` refers to.
            RecordLocked(device, address, head.urb, status, requested);
            done.push_back({head.irp, status});
            ep.queue.pop_front();
            if (frame) break;  // one transfer per endpoint per (micro)frame
        }
    }
}

// True if serving another frame would change nothing for this device. Looking at the head is
// enough because the queues are served in order. Any queued OUT transfer counts as activity, as
// does an IN head that would end by a halt, an injected result or a cancel.
bool UsbBus::Impl::QuietLocked(Device& device) {
    if (!device.Usable()) return true;
    for (auto& [address, ep] : device.endpoints) {
        if (ep.queue.empty()) continue;
        if (!ep.In(address) || ep.hostHalted || ep.deviceHalted || !ep.oneShots.empty() || ep.queue.front().irp->Cancel ||
            device.model->MayHaveIn(address))
            return false;
    }
    return true;
}

// Takes all cancellable transfers off one endpoint, or off every endpoint if no address is given,
// and marks them as having moved nothing. The caller completes `done` once the mutex is free.
void UsbBus::Impl::DrainLocked(Device& device, std::optional<uint8_t> address, NTSTATUS status, USBD_STATUS usbd,
                               std::vector<Done>& done) {
    for (auto& [a, ep] : device.endpoints) {
        if (address && a != *address) continue;
        for (auto it = ep.queue.begin(); it != ep.queue.end();) {
            // A packet whose cancel routine already runs stays for that routine to take.
            if (IoSetCancelRoutine(it->irp, nullptr) == nullptr) {
                ++it;
                continue;
            }
            const ULONG requested = it->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            it->urb->UrbHeader.Status = usbd;
            it->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            RecordLocked(device, a, it->urb, status, requested);
            done.push_back({it->irp, status});
            it = ep.queue.erase(it);
        }
    }
}

// Completes a request in the context chosen for the bus and returns what the dispatch routine must
// return. The mutex is held only to read that choice, since completion may re-enter the bus.
NTSTATUS UsbBus::Impl::Finish(PIRP irp, NTSTATUS status) {
    CompletionContext context;
    {
        std::lock_guard lock(mutex);
        context = completion;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    switch (context) {
        case CompletionContext::InsideCall:
            break;
        case CompletionContext::Dpc:
            // The packet has to be marked pending before it is handed over; once another context
            // can complete it, it may no longer be touched here.
            IoMarkIrpPending(irp);
            io::CompleteOnDpc(irp, status, 0, 1);
            return STATUS_PENDING;
        case CompletionContext::SystemThread:
            IoMarkIrpPending(irp);
            io::CompleteOnSystemThread(irp, status, 0);
            return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy, because the packet may already be freed after IoCompleteRequest.
    return status;
}

// Call without the bus mutex: a completion routine may submit the next transfer. The byte count is
// in the URB, so Information stays 0.
void UsbBus::Impl::CompleteAll(const std::vector<Done>& done) {
    for (const Done& d : done) {
        d.irp->IoStatus.Status = d.status;
        d.irp->IoStatus.Information = 0;
        IoCompleteRequest(d.irp, IO_NO_INCREMENT);
    }
}

// The mutex is held on entry and on return but released in between, so callers must not rely on
// anything they looked up before. Afterwards `device` is gone.
void UsbBus::Impl::DeletePdoLocked(Device* device, std::unique_lock<std::mutex>& lock) {
    PDEVICE_OBJECT pdo = device->pdo;
    detail::UnregisterContext(device);
    device->model->SetHostNotify(nullptr);
    static_cast<PdoExtension*>(pdo->DeviceExtension)->device = nullptr;
    // Ownership moves out of the map so that the Device, and perhaps the last reference to its
    // model, is destroyed outside the lock.
    std::unique_ptr<Device> owned = std::move(devices[device->id]);
    devices.erase(device->id);
    lock.unlock();
    owned.reset();
    IoDeleteDevice(pdo);
    lock.lock();
}

namespace {

// The frame timer: runs every microframe that passed since its last run, in order, serving
// one transfer per endpoint per (micro)frame; a completion that submits again queues for the
// next one, so a pipe kept busy moves exactly one transfer per frame. At zero latency it serves
// every queue in each of those microframes, which moves IN transfers held back by a spent burst.
VOID FrameDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* bus = static_cast<UsbBus::Impl*>(context);
    std::vector<Done> done;
    {
        std::lock_guard lock(bus->mutex);
        done.swap(bus->late);
    }
    // Requests left over from before go first, ahead of the frames replayed below.
    UsbBus::Impl::CompleteAll(done);
    const uint64_t now = NowMicroframe();
    for (;;) {
        done.clear();
        // Until the first microframe in which a model releases what it scheduled (or `now`).
        uint64_t quietUntil = now;
        {
            std::lock_guard lock(bus->mutex);
            if (bus->processed >= now) break;
            const uint64_t frame = ++bus->processed;
            // Stays set while this frame's completions run, so resubmissions and records count
            // from this frame and not from the clock.
            t_runningFrame = frame;
            for (auto& [id, device] : bus->devices) {
                const std::optional<LONGLONG> next = device->model->ReleaseDue(static_cast<LONGLONG>(frame) * kMicroframe);
                // Rounds the release time up to its microframe and stops one short of it. A
                // release at 10 001 falls due in frame 9, so frames up to 8 may be skipped.
                if (next) quietUntil = std::min(quietUntil, uint64_t((*next + kMicroframe - 1) / kMicroframe) - 1);
                // Zero latency: every queue, so an IN read held back by a spent burst moves on.
                bus->ServeDeviceLocked(*device, bus->timing == Timing::Frames ? std::optional(frame) : std::nullopt,
                                       done);
            }
        }
        UsbBus::Impl::CompleteAll(done);
        t_runningFrame.reset();
        // Frames in which every queued transfer is an IN read the model NAKs change nothing:
        // they are passed over up to the one before the next release. What the completions
        // just submitted counts, so this looks once they ran.
        std::lock_guard lock(bus->mutex);
        if (bus->timing != Timing::Frames || !bus->late.empty() || quietUntil <= bus->processed) continue;
        bool quiet = true;
        for (auto& [id, device] : bus->devices) quiet = quiet && bus->QuietLocked(*device);
        // The next pass starts at quietUntil + 1. With a release due in frame 60, processed jumps
        // to 59 and frame 60 is run.
        if (quiet) bus->processed = quietUntil;
    }
    // Decides whether another tick is needed: for leftover requests, releases a model still has
    // scheduled, or queues that wait on time.
    std::lock_guard lock(bus->mutex);
    bool needed = !bus->late.empty();
    for (auto& [id, device] : bus->devices) {
        if (device->model->ReleaseDue(static_cast<LONGLONG>(now) * kMicroframe)) needed = true;
        if (!device->Usable()) continue;
        for (auto& [a, ep] : device->endpoints) {
            // Frames: anything queued. Zero latency: a read held back by this microframe's burst.
            const bool waitsForTime = bus->timing == Timing::Frames || bus->InBurstSpentLocked(ep);
            needed = needed || (waitsForTime && !ep.queue.empty());
        }
    }
    // Has to be cleared first, or ArmTimerLocked would take the timer as still running and return.
    bus->timerArmed = false;
    if (needed) bus->ArmTimerLocked();
}

// Runs after new data, room or a fault appeared: serves the queues at once (ZeroLatency) and
// keeps the frame timer running while anything waits on time.
VOID ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* bus = static_cast<UsbBus::Impl*>(context);
    std::vector<Done> done;
    {
        std::lock_guard lock(bus->mutex);
        bool needed = false;
        for (auto& [id, device] : bus->devices) {
            // Also lets the model release whatever is due by now; a returned time means more is to
            // come, which only the timer can bring about.
            if (device->model->ReleaseDue(KeQueryInterruptTime())) needed = true;
            if (bus->timing == Timing::ZeroLatency) {
                bus->ServeDeviceLocked(*device, std::nullopt, done);
            } else if (device->Usable()) {
                for (auto& [a, ep] : device->endpoints) needed = needed || !ep.queue.empty();
            }
        }
        if (needed) bus->ArmTimerLocked();
    }
    UsbBus::Impl::CompleteAll(done);
}

}  // namespace

// ---- Ports --------------------------------------------------------------------------------

bool UsbPort::Attach(std::shared_ptr<UsbDeviceModel> model, PDRIVER_OBJECT functionDriver,
                     const AttachOptions& options) {
    UsbBus::Impl* bus = bus_->impl();
    if (!model) return false;
    {
        std::lock_guard lock(bus->mutex);
        // Only one device fits a port. The lock is dropped again before the PDO is created.
        if (bus->DeviceOnPortLocked(number_) != nullptr) return false;
    }
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(bus->hub, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
        return false;
    // Shared by all buses in the process. The first device gets 1 and numbers are not reused, so
    // an id never refers to a later device.
    static std::atomic<uint64_t> s_nextId{0};
    auto device = std::make_unique<Device>();
    device->bus = bus;
    device->port = number_;
    device->pdo = pdo;
    device->model = model;
    device->speed = model->Speed();
    const std::vector<uint8_t>& own = model->Descriptors().configuration;
    // A configuration that does not parse still attaches, as a device with no interfaces or
    // endpoints.
    device->config = detail::ParseConfiguration(own.data(), own.size()).value_or(detail::ConfigInfo{});
    static_cast<PdoExtension*>(pdo->DeviceExtension)->device = device.get();
    Device* raw = device.get();
    {
        std::lock_guard lock(bus->mutex);
        raw->id = ++s_nextId;
        bus->devices[raw->id] = std::move(device);
        bus->onPort[static_cast<size_t>(number_ - 1)] = raw;
        detail::RegisterContext(raw);
    }
    // Set once the device is in the map, so the service DPC that a notification queues can find
    // it.
    model->SetHostNotify([bus] { bus->QueueService(); });
    if (!options.addToPnp) {
        // Without the PnP manager the flag is cleared here. The node stays null, which sends
        // Detach down its direct deletion path.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return true;
    }
    // Runs without the mutex, as requests the new stack sends to the PDO may reach Finish, which
    // locks it. The node is stored afterwards under the lock.
    pnp::DeviceNode* node = pnp::AddDevice(pdo, functionDriver, options.pnp);
    std::lock_guard lock(bus->mutex);
    raw->node = node;
    return true;
}

// Pulls the plug but leaves the device on its port: queued transfers fail with DEVICE_GONE and the
// PDO remains until Detach. A second call does nothing.
void UsbPort::Disconnect() {
    UsbBus::Impl* bus = bus_->impl();
    std::vector<Done> done;
    {
        std::lock_guard lock(bus->mutex);
        Device* device = bus->DeviceOnPortLocked(number_);
        if (device == nullptr || !device->connected) return;
        device->connected = false;
        bus->DrainLocked(*device, std::nullopt, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done);
    }
    UsbBus::Impl::CompleteAll(done);
}

void UsbPort::Detach() {
    UsbBus::Impl* bus = bus_->impl();
    Disconnect();
    pnp::DeviceNode* node = nullptr;
    {
        std::unique_lock lock(bus->mutex);
        Device* device = bus->DeviceOnPortLocked(number_);
        if (device == nullptr) return;
        // Frees the port at once, so another device can be attached while the old stack is still
        // being removed.
        bus->onPort[static_cast<size_t>(number_ - 1)] = nullptr;
        device->onPort = false;
        node = device->node;
        // Never added, or already removed: nothing sits above the PDO any more.
        if (node == nullptr || pnp::Removed(node)) {
            // The PDO is deleted here only if no other device object is attached to it. The
            // unique_lock is passed along because the deletion releases it for a while.
            if (device->pdo->AttachedDevice == nullptr) bus->DeletePdoLocked(device, lock);
            return;
        }
    }
    // Called without the mutex, using the node copied under it, since the removal sends requests
    // back to the PDO.
    pnp::SurpriseRemove(node);
}

bool UsbPort::Connected() const {
    std::lock_guard lock(bus_->impl()->mutex);
    Device* d = bus_->impl()->DeviceOnPortLocked(number_);
    return d != nullptr && d->connected;
}

// Still returns the PDO after Disconnect; only Detach empties the port. The pointer carries no
// reference.
PDEVICE_OBJECT UsbPort::Pdo() const {
    std::lock_guard lock(bus_->impl()->mutex);
    Device* d = bus_->impl()->DeviceOnPortLocked(number_);
    return d ? d->pdo : nullptr;
}

pnp::DeviceNode* UsbPort::Node() const {
    std::lock_guard lock(bus_->impl()->mutex);
    Device* d = bus_->impl()->DeviceOnPortLocked(number_);
    return d ? d->node : nullptr;
}

// The shared_ptr keeps the model usable for the caller even after the device is detached.
std::shared_ptr<UsbDeviceModel> UsbPort::Model() const {
    std::lock_guard lock(bus_->impl()->mutex);
    Device* d = bus_->impl()->DeviceOnPortLocked(number_);
    return d ? d->model : nullptr;
}

namespace {

// Runs `change` on the device plugged into the port under the bus lock, then lets the
// controller look at the queues again.
template <typename F>
void ChangeDevice(UsbBus* bus, int number, F change) {
    {
        // On an empty port the change is dropped without a sign, though the service DPC is still
        // queued.
        std::lock_guard lock(bus->impl()->mutex);
        if (Device* d = bus->impl()->DeviceOnPortLocked(number)) change(*d);
    }
    bus->impl()->QueueService();
}

template <typename T, typename F>
T ReadDevice(const UsbBus* bus, int number, T fallback, F read) {
    // `read` runs under the mutex and its result is returned by value. The cast is needed because
    // impl() is not const.
    auto* impl = const_cast<UsbBus*>(bus)->impl();
    std::lock_guard lock(impl->mutex);
    Device* d = impl->DeviceOnPortLocked(number);
    return d ? read(*d) : fallback;
}

}  // namespace

// Indexing creates the endpoint's entry if there is none yet. The next transfer then fails with
// STALL_PID.
void UsbPort::Stall(uint8_t endpoint) {
    ChangeDevice(bus_, number_, [&](Device& d) { d.endpoints[endpoint].deviceHalted = true; });
}

// Each call queues one more failure. As a failure also halts the endpoint, a second one waits
// until the halt is cleared.
void UsbPort::TransactionError(uint8_t endpoint, USBD_STATUS status) {
    ChangeDevice(bus_, number_, [&](Device& d) {
        d.endpoints[endpoint].oneShots.emplace_back(detail::OneShot::TransactionError, status);
    });
}

// The next transfer, IN or OUT, succeeds with length 0 and leaves the endpoint running.
void UsbPort::CompleteNextWithZeroBytes(uint8_t endpoint) {
    ChangeDevice(bus_, number_, [&](Device& d) {
        d.endpoints[endpoint].oneShots.emplace_back(detail::OneShot::ZeroBytes, USBD_STATUS_SUCCESS);
    });
}

// Holds a single refusal; a second call replaces the first.
void UsbPort::RefuseNextSubmission(const Refusal& refusal) {
    ChangeDevice(bus_, number_, [&](Device& d) { d.refusal = refusal; });
}

void UsbPort::FailRequest(UsbRequest kind, const RequestFault& fault) {
    ChangeDevice(bus_, number_, [&](Device& d) { d.requestFaults[kind] = fault; });
}

// Makes OUT transfers NAK while set; IN endpoints ignore it. Clearing it lets the queued ones
// proceed, because ChangeDevice queues the service DPC.
void UsbPort::HoldOut(uint8_t endpoint, bool hold) {
    ChangeDevice(bus_, number_, [&](Device& d) { d.endpoints[endpoint].holdOut = hold; });
}

std::vector<TransferRecord> UsbPort::Transfers() const {
    return ReadDevice(bus_, number_, std::vector<TransferRecord>{}, [](Device& d) { return d.log; });
}

// Avoids copying the log, but `visit` runs under the bus mutex and must not call back into the
// port or bus.
void UsbPort::VisitTransfers(const std::function<void(const TransferRecord&)>& visit) const {
    ReadDevice(bus_, number_, 0, [&](Device& d) {
        for (const TransferRecord& r : d.log) visit(r);
        return 0;
    });
}

void UsbPort::ClearTransfers() {
    ChangeDevice(bus_, number_, [](Device& d) { d.log.clear(); });
}

size_t UsbPort::Pending(uint8_t endpoint) const {
    return ReadDevice(bus_, number_, size_t{0}, [&](Device& d) {
        // Uses find, so that asking about an unknown endpoint does not create an entry for it.
        auto it = d.endpoints.find(endpoint);
        return it == d.endpoints.end() ? size_t{0} : it->second.queue.size();
    });
}

bool UsbPort::Halted(uint8_t endpoint) const {
    return ReadDevice(bus_, number_, false, [&](Device& d) {
        auto it = d.endpoints.find(endpoint);
        return it != d.endpoints.end() && (it->second.hostHalted || it->second.deviceHalted);
    });
}

// 0 stands both for an empty port and for a device that is not configured.
uint8_t UsbPort::Configuration() const {
    return ReadDevice(bus_, number_, uint8_t{0}, [](Device& d) { return d.configurationValue; });
}

// nullopt means either an empty port or an interface with no recorded setting.
std::optional<uint8_t> UsbPort::AlternateSetting(uint8_t interfaceNumber) const {
    return ReadDevice(bus_, number_, std::optional<uint8_t>{}, [&](Device& d) -> std::optional<uint8_t> {
        auto it = d.alternateSettings.find(interfaceNumber);
        if (it == d.alternateSettings.end()) return std::nullopt;
        return it->second;
    });
}

long UsbPort::InterfaceReferences() const {
    return ReadDevice(bus_, number_, 0L, [](Device& d) { return d.interfaceReferences.load(); });
}

const char* UsbdStatusName(USBD_STATUS status) {
    switch (status) {
        case USBD_STATUS_SUCCESS: return "USBD_STATUS_SUCCESS";
        case USBD_STATUS_STALL_PID: return "USBD_STATUS_STALL_PID";
        case USBD_STATUS_XACT_ERROR: return "USBD_STATUS_XACT_ERROR";
        case USBD_STATUS_DATA_OVERRUN: return "USBD_STATUS_DATA_OVERRUN";
        case USBD_STATUS_ENDPOINT_HALTED: return "USBD_STATUS_ENDPOINT_HALTED";
        case USBD_STATUS_INVALID_URB_FUNCTION: return "USBD_STATUS_INVALID_URB_FUNCTION";
        case USBD_STATUS_INVALID_PARAMETER: return "USBD_STATUS_INVALID_PARAMETER";
        case USBD_STATUS_ERROR_BUSY: return "USBD_STATUS_ERROR_BUSY";
        case USBD_STATUS_INVALID_PIPE_HANDLE: return "USBD_STATUS_INVALID_PIPE_HANDLE";
        case USBD_STATUS_NOT_SUPPORTED: return "USBD_STATUS_NOT_SUPPORTED";
        case USBD_STATUS_INSUFFICIENT_RESOURCES: return "USBD_STATUS_INSUFFICIENT_RESOURCES";
        case USBD_STATUS_BUFFER_TOO_SMALL: return "USBD_STATUS_BUFFER_TOO_SMALL";
        case USBD_STATUS_INTERFACE_NOT_FOUND: return "USBD_STATUS_INTERFACE_NOT_FOUND";
        case USBD_STATUS_DEVICE_GONE: return "USBD_STATUS_DEVICE_GONE";
        case USBD_STATUS_CANCELED: return "USBD_STATUS_CANCELED";
        // The spelling is that of the constant in the WDK headers.
        case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR: return "USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR";
        default: return "USBD_STATUS_(other)";
    }
}

}  // namespace kvsim::usb
