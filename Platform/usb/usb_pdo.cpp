// The physical device object of an attached USB device: its PnP and power requests, the
// internal device-control requests of a USB client driver, and the URBs they carry. Every
// request is checked at this edge; a malformed one is refused with the USB stack's statuses.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>

#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include "client_buffer.h"
#include "kvsim/verifier.h"
#include "usb_bus_internal.h"

namespace kvsim::usb::detail {

namespace {

using Impl = UsbBus::Impl;

// The outcome of a request decided under the bus lock.
struct Result {
    // SubmitUrb puts `status` in the IRP and `usbd` in the URB header, both after the bus lock is
    // dropped. The defaults mean success, so a helper that hits no failure can return its Result
    // as it stands.
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    std::vector<Done> aborted;  // transfers the request ended (completed after it)
};

// The IRP status is derived through MapUsbdStatus, so the two codes of a failure agree.
// USBD_STATUS_STALL_PID, for example, has no case there and reaches the IRP as
// STATUS_UNSUCCESSFUL.
Result Fail(USBD_STATUS usbd) { return {MapUsbdStatus(usbd), usbd, {}}; }
Result Invalid() { return Fail(USBD_STATUS_INVALID_PARAMETER); }

PVOID NewHandle() {
    // Never dereferenced: opaque values that no other selection reuses, so a stale handle is
    // recognised as unknown.
    static std::atomic<uint64_t> next{0};
    // The counter is incremented before use, so the first handle is 0xB50000000001. The constant
    // above the counter keeps handles non-null, hence different from the null configurationHandle
    // of an unconfigured device.
    return reinterpret_cast<PVOID>((uint64_t{0xB5} << 40) | ++next);
}

// Fits, reporting a client buffer shorter than the length it claims: the real stack would read
// past its end.
bool FitsOrReport(const void* address, size_t length, const char* request) {
    if (Fits(address, length)) return true;
    const std::string detail = std::string(request) + ": the configuration set's wTotalLength (" +
                               std::to_string(length) + ") runs past the end of its buffer";
    // Reporting does not replace the refusal: when ReportViolation returns, the caller still gets
    // false and fails the request.
    ReportViolation(rule::kDescriptorPastBuffer, Site::current(), detail);
    return false;
}

// One use of the fault set for `kind`: true, with the fault, when this request fails.
bool TakeFaultLocked(Device& d, UsbRequest kind, RequestFault* out) {
    // `skip` requests pass first, then `times` requests fail, and then the entry is gone. With
    // skip 1 and times 2, the first request passes, the second and third fail, and the fourth
    // finds no entry. A `times` of 0 is not counted down, so the fault stays in the map.
    auto it = d.requestFaults.find(kind);
    if (it == d.requestFaults.end()) return false;
    RequestFault& f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    *out = f;
    // `f` refers into the map and is dead after the erase, which is why the fault was copied out
    // first.
    if (f.times > 0 && --f.times == 0) d.requestFaults.erase(it);
    return true;
}

// Leaves `*result` untouched when no fault applies. A call can use up a skip or a failure, so a
// handler must make it once per request, and any check placed before it keeps a malformed request
// from consuming the fault.
bool FaultResult(Device& d, UsbRequest kind, Result* result) {
    RequestFault f;
    if (!TakeFaultLocked(d, kind, &f)) return false;
    *result = {f.status, f.usbdStatus, {}};
    return true;
}

// Converts an endpoint's bInterval to microframes, eight of which make one frame. A high-speed
// interrupt endpoint with interval 4 gives 1 << 3 = 8 microframes; at other speeds interval 10
// means ten frames, so 80. Non-interrupt endpoints are served once per microframe at high speed
// and once per frame otherwise.
uint32_t PeriodOf(UsbSpeed speed, const USB_ENDPOINT_DESCRIPTOR& e) {
    const uint8_t type = e.bmAttributes & USB_ENDPOINT_TYPE_MASK;
    const uint8_t interval = e.bInterval;
    if (speed == UsbSpeed::High) {
        if (type != USB_ENDPOINT_TYPE_INTERRUPT) return 1;
        // The clamp keeps the shift between 0 and 15. Without it an interval of 0 would shift by
        // -1, and one of 255 by 254, both undefined.
        return 1u << (std::clamp<int>(interval, 1, 16) - 1);
    }
    return type == USB_ENDPOINT_TYPE_INTERRUPT ? 8u * std::max<uint32_t>(interval, 1) : 8u;
}

// Finds the endpoints through `d.pipes`, so it has to run before SelectSettingLocked erases the
// interface's old pipes. The drained transfers are only collected here; the caller completes them
// once the lock is dropped.
void AbortInterfaceLocked(Impl& bus, Device& d, uint8_t interfaceNumber, std::vector<Done>& done) {
    for (const auto& [handle, pipe] : d.pipes)
        if (pipe.interfaceNumber == interfaceNumber)
            bus.DrainLocked(d, pipe.endpoint, STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
}

// Fills in an interface's information from the setting and binds fresh pipes to it.
void SelectSettingLocked(Device& d, PUSBD_INTERFACE_INFORMATION info, const SettingInfo& s) {
    // Old pipes go before new ones are bound. An endpoint present in both the old and the new
    // setting is thus switched off here and on again below; in the other order it would end up
    // inactive.
    for (auto it = d.pipes.begin(); it != d.pipes.end();) {
        if (it->second.interfaceNumber == s.interfaceNumber) {
            d.endpoints[it->second.endpoint].active = false;
            it = d.pipes.erase(it);
        } else {
            ++it;
        }
    }
    info->Class = s.interfaceClass;
    info->SubClass = s.interfaceSubClass;
    info->Protocol = s.interfaceProtocol;
    info->InterfaceHandle = NewHandle();
    info->NumberOfPipes = static_cast<ULONG>(s.endpoints.size());
    // Writes one Pipes entry per endpoint with no bounds check of its own. Callers must already
    // have compared the structure's Length with GET_USBD_INTERFACE_SIZE for this setting.
    for (size_t k = 0; k < s.endpoints.size(); ++k) {
        const USB_ENDPOINT_DESCRIPTOR e = s.endpoints[k];
        USBD_PIPE_INFORMATION& p = info->Pipes[k];
        const USHORT maxPacket = e.wMaxPacketSize;
        // The low eleven bits are the packet size; the bits above give the extra transactions per
        // microframe of high-speed periodic endpoints. 0x1400 therefore yields 1024.
        p.MaximumPacketSize = static_cast<USHORT>(maxPacket & 0x7FF);
        p.EndpointAddress = e.bEndpointAddress;
        p.Interval = e.bInterval;
        p.PipeType = static_cast<USBD_PIPE_TYPE>(e.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        p.PipeHandle = NewHandle();
        // A non-zero limit set by the client is kept. The value is settled before it is copied
        // into `d.pipes`, because SubmitTransfer refuses longer transfers by that copy.
        if (p.MaximumTransferSize == 0) p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        d.pipes[p.PipeHandle] = {e.bEndpointAddress, s.interfaceNumber, p.MaximumTransferSize};
        // Reuses the state of an address seen before, so deviceHalted, holdOut and the queued
        // one-shot faults carry over and only the host's halt is cleared below. The queue carries
        // over too, so it must have been drained first, or old transfers would run on the new
        // pipe.
        EndpointState& ep = d.endpoints[e.bEndpointAddress];
        ep.active = true;
        ep.type = p.PipeType;
        ep.maxPacketSize = p.MaximumPacketSize;
        ep.period = PeriodOf(d.speed, e);
        ep.hostHalted = false;
    }
    d.alternateSettings[s.interfaceNumber] = s.alternateSetting;
}

// Drains all endpoints and forgets the pipes and settings. The caller picks the status the
// transfers end with: cancelled when the client changes the configuration, device gone when the
// PDO is removed.
void UnconfigureLocked(Impl& bus, Device& d, NTSTATUS status, USBD_STATUS usbd, std::vector<Done>& done) {
    bus.DrainLocked(d, std::nullopt, status, usbd, done);
    for (auto& [address, ep] : d.endpoints) {
        // Endpoint entries are deactivated rather than erased, since their fault fields have to
        // outlive the configuration.
        ep.active = false;
        ep.hostHalted = false;
    }
    d.pipes.clear();
    d.alternateSettings.clear();
    // The model hears of the change only if a configuration was selected, so removing an
    // unconfigured device does not call it. The test must come before the value is zeroed.
    if (d.configurationValue != 0) d.model->OnConfigured(0);
    d.configurationValue = 0;
    d.configurationHandle = nullptr;
}

// ---- URB functions ----

Result GetDescriptorLocked(Device& d, PURB urb) {
    auto& r = urb->UrbControlDescriptorRequest;
    if (urb->UrbHeader.Length != sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) return Invalid();
    if (r.TransferBuffer == nullptr || r.TransferBufferLength == 0 || !Fits(r.TransferBuffer, r.TransferBufferLength))
        return Invalid();
    std::vector<uint8_t> bytes;
    Result result;
    if (r.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        // The fault is taken before the read counter moves, so a failed request does not count as
        // a read. The counter is incremented after use: the first answered read passes 0 to the
        // model, the next 1.
        if (FaultResult(d, UsbRequest::DeviceDescriptor, &result)) return result;
        bytes = d.model->DescriptorAnswer(USB_DEVICE_DESCRIPTOR_TYPE, d.deviceDescriptorReads++);
    } else if (r.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && r.Index == 0) {
        if (FaultResult(d, UsbRequest::ConfigurationDescriptor, &result)) return result;
        bytes = d.model->DescriptorAnswer(USB_CONFIGURATION_DESCRIPTOR_TYPE, d.configurationReads++);
    } else {
        return Fail(USBD_STATUS_STALL_PID);  // the device has no such descriptor
    }
    // A short buffer gets the start of the descriptor and the URB reports what was copied. For a
    // 32-byte set, a 9-byte buffer receives 9 bytes and a 255-byte buffer 32. An empty answer
    // succeeds with length 0.
    const size_t n = std::min<size_t>(bytes.size(), r.TransferBufferLength);
    if (n != 0) std::memcpy(r.TransferBuffer, bytes.data(), n);
    r.TransferBufferLength = static_cast<ULONG>(n);
    return result;
}

// Works in two phases: everything the client passed is checked first, then the old configuration
// is torn down and the new one bound. A request refused in the first phase leaves the current
// pipes, handles and queued transfers as they were.
Result SelectConfigurationLocked(Impl& bus, Device& d, PURB urb) {
    auto& r = urb->UrbSelectConfiguration;
    const USHORT length = urb->UrbHeader.Length;
    if (length < sizeof(struct _URB_SELECT_CONFIGURATION)) return Invalid();
    Result result;
    if (FaultResult(d, UsbRequest::SelectConfiguration, &result)) return result;
    // A null descriptor asks for the unconfigured state. A fault set for select-configuration also
    // hits this form, as it was taken above.
    if (r.ConfigurationDescriptor == nullptr) {
        UnconfigureLocked(bus, d, STATUS_CANCELLED, USBD_STATUS_CANCELED, result.aborted);
        r.ConfigurationHandle = nullptr;
        return result;
    }
    // The stack works from the set the client passes, as long as its wTotalLength says; the
    // device is then asked for that configuration value.
    const PUSB_CONFIGURATION_DESCRIPTOR cd = r.ConfigurationDescriptor;
    // The fixed part has to be readable before wTotalLength can be read from it, so the order of
    // the two tests matters. Only a bad total length is reported as a violation; an unreadable
    // header is just refused.
    if (!Fits(cd, sizeof(USB_CONFIGURATION_DESCRIPTOR)) ||
        !FitsOrReport(cd, cd->wTotalLength, "select-configuration"))
        return Fail(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    std::optional<ConfigInfo> parsed = ParseConfiguration(reinterpret_cast<const uint8_t*>(cd), cd->wTotalLength);
    if (!parsed || parsed->configurationValue != d.config.configurationValue)
        return Fail(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    // Check every interface's information before anything changes.
    std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, size_t>> chosen;  // with the setting's index
    // The interface entries lie one behind the other and vary in size, so `offset` advances by the
    // Length each one states.
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (uint8_t i = 0; i < parsed->interfaceCount; ++i) {
        // Covers just the fields before Pipes, which is what must lie inside the URB before the
        // interface and setting numbers may be read.
        if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > length) return Fail(USBD_STATUS_BUFFER_TOO_SMALL);
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(urb) + offset);
        const SettingInfo* s = parsed->Find(info->InterfaceNumber, info->AlternateSetting);
        if (s == nullptr) return Fail(USBD_STATUS_INTERFACE_NOT_FOUND);
        const size_t need = GET_USBD_INTERFACE_SIZE(s->endpoints.size());
        // Length may exceed what the setting needs but not fall short. Both the entry and the URB
        // must have room for all pipes, because SelectSettingLocked writes them later without
        // checking.
        if (info->Length < need || offset + need > length) return Fail(USBD_STATUS_BUFFER_TOO_SMALL);
        // An index is stored instead of the pointer because `parsed` is moved into `d.selected`
        // before the settings are bound.
        chosen.emplace_back(info, static_cast<size_t>(s - parsed->settings.data()));
        offset += info->Length;
    }
    // From here on nothing fails. Transfers of the previous configuration end as cancelled, and a
    // configured model sees OnConfigured(0) before the new value.
    UnconfigureLocked(bus, d, STATUS_CANCELLED, USBD_STATUS_CANCELED, result.aborted);
    d.selected = std::move(*parsed);
    d.configurationValue = d.config.configurationValue;
    d.configurationHandle = NewHandle();
    r.ConfigurationHandle = d.configurationHandle;
    // The model learns the configuration before the settings of its interfaces, and each setting
    // only after its pipes are bound.
    d.model->OnConfigured(d.configurationValue);
    for (auto& [info, index] : chosen) {
        const SettingInfo& s = d.selected.settings[index];
        SelectSettingLocked(d, info, s);
        d.model->OnInterfaceSelected(s.interfaceNumber, s.alternateSetting);
    }
    return result;
}

// Replaces the pipes of one interface and leaves the other interfaces' transfers running. As in
// select-configuration, all checks come before the first change.
Result SelectInterfaceLocked(Impl& bus, Device& d, PURB urb) {
    auto& r = urb->UrbSelectInterface;
    if (urb->UrbHeader.Length < sizeof(struct _URB_SELECT_INTERFACE)) return Invalid();
    Result result;
    if (FaultResult(d, UsbRequest::SelectInterface, &result)) return result;
    // The test for value 0 is needed besides the handle comparison: an unconfigured device has a
    // null handle, which a client passing null would match.
    if (d.configurationValue == 0 || r.ConfigurationHandle != d.configurationHandle) return Invalid();
    PUSBD_INTERFACE_INFORMATION info = &r.Interface;
    // Looks in the set the client selected, not in the device's own `config`, so only settings
    // contained in that set can be chosen.
    const SettingInfo* s = d.selected.Find(info->InterfaceNumber, info->AlternateSetting);
    if (s == nullptr) return Fail(USBD_STATUS_INTERFACE_NOT_FOUND);
    const size_t need = GET_USBD_INTERFACE_SIZE(s->endpoints.size());
    if (info->Length < need || offsetof(struct _URB_SELECT_INTERFACE, Interface) + need > urb->UrbHeader.Length)
        return Fail(USBD_STATUS_BUFFER_TOO_SMALL);
    // Must precede SelectSettingLocked: once the old pipes are erased, their endpoints could no
    // longer be found by interface number.
    AbortInterfaceLocked(bus, d, s->interfaceNumber, result.aborted);
    SelectSettingLocked(d, info, *s);
    d.model->OnInterfaceSelected(s->interfaceNumber, s->alternateSetting);
    return result;
}

Result PipeRequestLocked(Impl& bus, Device& d, PURB urb) {
    if (urb->UrbHeader.Length != sizeof(struct _URB_PIPE_REQUEST)) return Invalid();
    auto pipe = d.pipes.find(urb->UrbPipeRequest.PipeHandle);
    if (pipe == d.pipes.end()) return Fail(USBD_STATUS_INVALID_PIPE_HANDLE);
    const uint8_t address = pipe->second.endpoint;
    EndpointState& ep = d.endpoints[address];
    Result result;
    const USHORT function = urb->UrbHeader.Function;
    // An abort returns before the fault lookup, so it does not use up a fault meant for a reset.
    // On an empty queue it simply succeeds.
    if (function == URB_FUNCTION_ABORT_PIPE) {
        bus.DrainLocked(d, address, STATUS_CANCELLED, USBD_STATUS_CANCELED, result.aborted);
        return result;
    }
    // The three reset and clear functions share one fault kind, and the fault is taken even if the
    // request would then be refused as busy.
    if (FaultResult(d, UsbRequest::ResetPipe, &result)) return result;
    // Transfers must be cancelled before the pipe is reset.
    if (!ep.queue.empty()) return {STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_BUSY, {}};
    // Two separate halts are cleared. SYNC_RESET_PIPE clears only the host's, SYNC_CLEAR_STALL
    // only the device's, and the combined function both; the model is told only when the device's
    // halt is cleared.
    if (function != URB_FUNCTION_SYNC_CLEAR_STALL) ep.hostHalted = false;
    if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
        ep.deviceHalted = false;
        d.model->OnPipeReset(address);
    }
    return result;
}

// Only chooses which error an unhandled function gets: a known one fails as not supported, any
// other as an invalid URB function, which reaches the IRP as STATUS_INVALID_PARAMETER. For
// example, 0x002C lies in the excluded range and counts as unknown.
bool KnownFunction(USHORT f) {
    return f <= URB_FUNCTION_CONTROL_TRANSFER_EX && f != 0x0016 && f != 0x001D && !(f >= 0x002B && f <= 0x002F);
}

// A bulk or interrupt transfer: checked, then run at once (zero latency, nothing queued
// before it) or queued on its endpoint with a cancel routine.
NTSTATUS SubmitTransfer(Impl& bus, Device& d, PIRP irp, PURB urb, std::unique_lock<std::mutex>& lock) {
    // Entered with the bus lock held through `lock`. Paths that complete the IRP here unlock
    // first; paths that leave it queued return with the lock held, and the caller's unique_lock
    // releases it.
    auto& t = urb->UrbBulkOrInterruptTransfer;
    // Unlocks before finishing because a completion routine may submit again, and that submission
    // would block on the same non-recursive mutex.
    auto refuse = [&](USBD_STATUS usbd) {
        lock.unlock();
        urb->UrbHeader.Status = usbd;
        return bus.Finish(irp, MapUsbdStatus(usbd));
    };
    if (urb->UrbHeader.Length != sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) return refuse(USBD_STATUS_INVALID_PARAMETER);
    auto pipe = d.pipes.find(t.PipeHandle);
    if (pipe == d.pipes.end()) return refuse(USBD_STATUS_INVALID_PIPE_HANDLE);
    const uint8_t address = pipe->second.endpoint;
    EndpointState& ep = d.endpoints[address];
    if (ep.type != USB_ENDPOINT_TYPE_BULK && ep.type != USB_ENDPOINT_TYPE_INTERRUPT)
        return refuse(USBD_STATUS_INVALID_PARAMETER);  // a control or isochronous pipe
    const bool in = ep.In(address);
    const ULONG length = t.TransferBufferLength;
    // The direction flag must agree with the endpoint's address. A zero-length OUT transfer is
    // accepted even with a null buffer, whereas an IN transfer needs both a buffer and a length. A
    // length equal to the pipe's limit still passes.
    if (((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != in || length > pipe->second.maximumTransferSize ||
        (t.TransferBuffer == nullptr && (length != 0 || in)) || (in && length == 0) ||
        (t.TransferBuffer != nullptr && !Fits(t.TransferBuffer, length)))
        return refuse(USBD_STATUS_INVALID_PARAMETER);

    // Endpoint 0 in a refusal matches any pipe. The refusal is copied and then reset, so it hits a
    // single submission, and only one that has passed the checks above.
    if (d.refusal && (d.refusal->endpoint == 0 || d.refusal->endpoint == address)) {
        const Refusal r = *d.refusal;
        d.refusal.reset();
        urb->UrbHeader.Status = r.usbdStatus;
        t.TransferBufferLength = 0;
        irp->IoStatus.Status = r.status;
        irp->IoStatus.Information = 0;
        // In this order the client sees the failing return value while its IRP is still
        // outstanding. The late list is emptied by the frame tick, so the timer has to be armed.
        // Otherwise the IRP is completed before the call returns.
        if (r.order == RefusalOrder::ReturnThenComplete) {
            bus.late.push_back({irp, r.status});
            bus.ArmTimerLocked();
            return r.status;
        }
        lock.unlock();
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return r.status;
    }

    // Zero latency: an IN transfer past its microframe's burst waits for the next microframe.
    bool paced = false;
    // A transfer runs at once only if nothing is queued ahead of it; otherwise it would overtake
    // older ones on the same endpoint.
    if (bus.timing == Timing::ZeroLatency && ep.queue.empty()) {
        paced = in && bus.InBurstSpentLocked(ep);
        NTSTATUS status;
        // `status` is set only when the transfer finished. A false result means the device had no
        // answer yet, and the transfer falls through to the queue.
        if (!paced && bus.TryTransferLocked(d, address, ep, urb, &status)) {
            // Counts towards the limit that InBurstSpentLocked checks; OUT transfers are not
            // paced.
            if (in) ++ep.burstCount;
            bus.RecordLocked(d, address, urb, status, length);
            lock.unlock();
            return bus.Finish(irp, status);
        }
    }
    // Marked before the lock is released, since another thread may complete the IRP right after
    // that. From here each path must return STATUS_PENDING, even the one that completes the IRP as
    // cancelled.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelTransfer);
    // Settles a cancel that came early. If the routine can still be taken back, the canceller did
    // not get it and the IRP is completed here. If it is already gone, CancelTransfer is running
    // or about to run; it waits for the bus lock and then finds the IRP in the queue.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        t.TransferBufferLength = 0;
        bus.RecordLocked(d, address, urb, STATUS_CANCELLED, length);
        lock.unlock();
        Impl::CompleteAll({{irp, STATUS_CANCELLED}});
        return STATUS_PENDING;
    }
    ep.queue.push_back({irp, urb, bus.EligibleLocked(ep)});
    // With zero latency, a transfer the device has not answered arms no timer here; only a paced
    // one does, because it waits for the next microframe.
    if (bus.timing == Timing::Frames || paced) bus.ArmTimerLocked();
    return STATUS_PENDING;
}

NTSTATUS SubmitUrb(Impl& bus, Device& d, PIRP irp, PURB urb) {
    // Without a readable header there is no place for a USBD status, so only the IRP carries the
    // error.
    if (urb == nullptr || !Fits(urb, sizeof(struct _URB_HEADER))) return bus.Finish(irp, STATUS_INVALID_PARAMETER);
    std::unique_lock lock(bus.mutex);
    Result result;
    const USHORT function = urb->UrbHeader.Function;
    // Checked before the URB's length and function, so on a device that is gone even a malformed
    // URB gets the device-gone status.
    if (!d.Usable()) {
        result = Fail(USBD_STATUS_DEVICE_GONE);
    } else if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER) || !Fits(urb, urb->UrbHeader.Length)) {
        result = Invalid();
    } else {
        switch (function) {
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
                // Returns directly: SubmitTransfer takes over the lock, the URB status and the
                // completion, which the code after the switch does for the other functions.
                return SubmitTransfer(bus, d, irp, urb, lock);
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
                result = GetDescriptorLocked(d, urb);
                break;
            case URB_FUNCTION_SELECT_CONFIGURATION:
                result = SelectConfigurationLocked(bus, d, urb);
                break;
            case URB_FUNCTION_SELECT_INTERFACE:
                result = SelectInterfaceLocked(bus, d, urb);
                break;
            case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            case URB_FUNCTION_SYNC_RESET_PIPE:
            case URB_FUNCTION_SYNC_CLEAR_STALL:
            case URB_FUNCTION_ABORT_PIPE:
                result = PipeRequestLocked(bus, d, urb);
                break;
            case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
                if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) {
                    result = Invalid();
                } else {
                    // Eight microframes make a frame, so microframe 17 is reported as frame 2.
                    urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(UsbBus::CurrentMicroframe() / 8);
                }
                break;
            default:
                result = Fail(KnownFunction(function) ? USBD_STATUS_NOT_SUPPORTED : USBD_STATUS_INVALID_URB_FUNCTION);
                break;
        }
    }
    // Completions run without the lock because they can re-enter the bus. The transfers the
    // request ended are completed first, then the request itself. The URB status is written before
    // Finish, since the client may free the URB on completion.
    lock.unlock();
    Impl::CompleteAll(result.aborted);
    urb->UrbHeader.Status = result.usbd;
    return bus.Finish(irp, result.status);
}

// ---- Internal device-control requests ----

NTSTATUS PortStatus(Impl& bus, Device& d, PIRP irp, PULONG word) {
    // Reads only the connection flag, so a disconnected device yields success with a word of 0
    // instead of an error. When a fault applies, the caller's word is left unwritten.
    if (word == nullptr) return bus.Finish(irp, STATUS_INVALID_PARAMETER);
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(bus.mutex);
        RequestFault f;
        if (TakeFaultLocked(d, UsbRequest::PortStatus, &f)) {
            status = f.status;
        } else {
            *word = d.connected ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        }
    }
    return bus.Finish(irp, status);
}

NTSTATUS ControllerName(Impl& bus, Device& d, PIRP irp, PUSB_HUB_NAME out, ULONG length) {
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(bus.mutex);
        RequestFault f;
        // The fault is looked up last, so a malformed request or one to an unusable device does
        // not consume it.
        if (out == nullptr || length < sizeof(ULONG) || !Fits(out, length)) {
            status = STATUS_INVALID_PARAMETER;
        } else if (!d.Usable()) {
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else if (TakeFaultLocked(d, UsbRequest::ControllerName, &f)) {
            status = f.status;
        } else {
            const std::u16string& name = bus.options.controllerName;
            const size_t bytes = name.size() * sizeof(char16_t);
            const size_t room = length - sizeof(ULONG);
            // ActualLength is the full name in bytes without terminator, even when less is copied.
            // For a 10-character name and a 14-byte buffer, room is 10: five characters are copied
            // and ActualLength says 20.
            out->ActualLength = static_cast<ULONG>(bytes);
            std::memcpy(out->HubName, name.data(), std::min(bytes, room));
            // The terminator is written only if it fits behind the whole name. The 20-byte name
            // above needs a room of 22, so a buffer of 26 bytes.
            if (room >= bytes + sizeof(WCHAR)) out->HubName[name.size()] = 0;
        }
    }
    return bus.Finish(irp, status);
}

// ---- Bus interface ----

std::mutex g_contextMutex;
// Guarded by g_contextMutex, not by a bus lock, because a context has to be looked up before it is
// known whether its device and bus still exist.
std::unordered_map<uint64_t, Device*> g_contexts;

// Runs `fn` on the device behind a bus-interface context, or reports the misuse.
template <typename T, typename F>
T WithContext(PVOID context, const char* routine, T fallback, F fn) {
    // Held while `fn` runs, so UnregisterContext cannot finish while a routine is using the
    // device. `fn` must not call WithContext itself, as the mutex is not recursive.
    std::lock_guard lock(g_contextMutex);
    // The context is compared as a number and not dereferenced, which lets a stale one be
    // recognised after its device was freed.
    auto it = g_contexts.find(reinterpret_cast<uint64_t>(context));
    if (it == g_contexts.end()) {
        ReportViolation(rule::kBusInterfaceMisuse, Site::current(),
                        (std::string(routine) + " called on a bus interface whose device is gone"));
        return fallback;
    }
    return fn(*it->second);
}

VOID InterfaceReference(PVOID context) {
    WithContext(context, "InterfaceReference", 0L, [](Device& d) { return ++d.interfaceReferences; });
}

VOID InterfaceDereference(PVOID context) {
    WithContext(context, "InterfaceDereference", 0L, [](Device& d) {
        // A dereference that finds the count at zero is reported and leaves it alone instead of
        // making it negative.
        if (d.interfaceReferences.load() == 0) {
            ReportViolation(rule::kBusInterfaceMisuse, Site::current(),
                            "InterfaceDereference of a bus interface with no reference");
            return 0L;
        }
        return --d.interfaceReferences;
    });
}

BOOLEAN IsDeviceHighSpeed(PVOID context) {
    return WithContext(context, "IsDeviceHighSpeed", BOOLEAN{FALSE},
                       [](Device& d) -> BOOLEAN { return d.speed == UsbSpeed::High; });
}

VOID GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
    // Looks the device up through IsDeviceHighSpeed, so a stale context is reported under that
    // routine's name and then answered as not high speed, giving 0x110.
    const bool high = IsDeviceHighSpeed(context);
    if (version) {
        version->USBDI_Version = 0x600;
        version->Supported_USB_Version = high ? 0x200 : 0x110;
    }
    if (capabilities) *capabilities = 0;
}

NTSTATUS QueryBusTime(PVOID context, PULONG frame) {
    // The lookup serves only to report a stale context. The time comes from the bus clock, not
    // from the device, so the call still succeeds.
    WithContext(context, "QueryBusTime", 0, [](Device&) { return 0; });
    if (frame) *frame = static_cast<ULONG>(UsbBus::CurrentMicroframe() / 8);
    return STATUS_SUCCESS;
}

// Fills its slot in the interface table so that a client calling it gets a status rather than
// jumping through a null pointer.
NTSTATUS SubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

NTSTATUS QueryInterface(Impl& bus, Device& d, PIO_STACK_LOCATION sp, NTSTATUS unchanged) {
    const auto& q = sp->Parameters.QueryInterface;
    // An interface or version not offered here returns the status the IRP arrived with, the PnP
    // convention for a request a driver does not handle.
    if (q.InterfaceType == nullptr || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID)) return unchanged;
    if (q.Version > USB_BUSIF_USBDI_VERSION_1) return unchanged;
    if (q.Interface == nullptr ||
        q.Size < (q.Version == 0 ? sizeof(USB_BUS_INTERFACE_USBDI_V0) : sizeof(USB_BUS_INTERFACE_USBDI_V1)))
        return STATUS_INVALID_PARAMETER;
    {
        // The scope ends before the reference is taken below, so the bus lock and the registry
        // lock are not held together. The fault is tested last, so it is not used up when the
        // device refuses anyway.
        std::lock_guard lock(bus.mutex);
        RequestFault f;
        if (!d.Usable() || d.model->RefusesBusInterface() || TakeFaultLocked(d, UsbRequest::BusInterface, &f))
            return unchanged;
    }
    // The version 0 layout is the beginning of version 1, so one pointer type serves both as long
    // as the version 1 member is written only for that version.
    auto* bi = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    bi->Size = q.Version == 0 ? sizeof(USB_BUS_INTERFACE_USBDI_V0) : sizeof(USB_BUS_INTERFACE_USBDI_V1);
    bi->Version = q.Version;
    // The id is handed out instead of a pointer, so WithContext can detect use after the device is
    // gone.
    bi->BusContext = reinterpret_cast<PVOID>(d.id);
    bi->InterfaceReference = InterfaceReference;
    bi->InterfaceDereference = InterfaceDereference;
    bi->GetUSBDIVersion = GetUsbdiVersion;
    bi->QueryBusTime = QueryBusTime;
    bi->SubmitIsoOutUrb = SubmitIsoOutUrb;
    bi->QueryBusInformation = QueryBusInformation;
    // A version 0 caller need only supply the smaller structure, so writing this member for it
    // could run past the buffer.
    if (q.Version >= USB_BUSIF_USBDI_VERSION_1) bi->IsDeviceHighSpeed = IsDeviceHighSpeed;
    // Handed out referenced, as a bus driver does.
    InterfaceReference(bi->BusContext);
    return STATUS_SUCCESS;
}

// Returns its own copy of the status, because the IRP may already be freed when IoCompleteRequest
// returns. Completion happens inside the call, without going through Finish.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

Device* DeviceOf(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->device; }

}  // namespace

// Many URB errors collapse into STATUS_INVALID_PARAMETER, so a client must read the URB header to
// tell, say, a bad pipe handle from a short buffer. Codes without a case become
// STATUS_UNSUCCESSFUL.
NTSTATUS MapUsbdStatus(USBD_STATUS status) {
    switch (status) {
        case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
        case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_BUFFER_TOO_SMALL:
        case USBD_STATUS_INTERFACE_NOT_FOUND:
        case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
            return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
        case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
        default: return STATUS_UNSUCCESSFUL;
    }
}

void RegisterContext(Device* device) {
    std::lock_guard lock(g_contextMutex);
    g_contexts[device->id] = device;
}

// Waits for an interface routine still running, as WithContext holds the same mutex. It must
// therefore return before the Device is freed.
void UnregisterContext(Device* device) {
    std::lock_guard lock(g_contextMutex);
    g_contexts.erase(device->id);
}

VOID CancelTransfer(PDEVICE_OBJECT pdo, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held. It is released before
    // the bus mutex is taken, since blocking on a mutex under a spin lock is not allowed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Device* d = DeviceOf(pdo);
    if (d == nullptr) return;  // cannot happen: the bus drains its queues before it goes
    Impl& bus = *d->bus;
    bool found = false;
    {
        std::lock_guard lock(bus.mutex);
        // The IRP does not say which endpoint it waits on, so the queues are searched in turn.
        for (auto& [address, ep] : d->endpoints) {
            auto it = std::find_if(ep.queue.begin(), ep.queue.end(),
                                   [irp](const PendingTransfer& p) { return p.irp == irp; });
            if (it == ep.queue.end()) continue;
            // Saved before the URB's length is zeroed, so the log still shows how much was
            // requested.
            const ULONG requested = it->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            it->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
            it->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            bus.RecordLocked(*d, address, it->urb, STATUS_CANCELLED, requested);
            ep.queue.erase(it);
            found = true;
            break;
        }
    }
    // Not queued: whoever took it off the queue completes it.
    if (found) Impl::CompleteAll({{irp, STATUS_CANCELLED}});
}

NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Kept for minor functions not handled here, which must complete with the status they came
    // with.
    const NTSTATUS unchanged = irp->IoStatus.Status;
    Device* d = DeviceOf(pdo);
    if (d == nullptr) {
        // The bus is gone; the PDO waited for its removal.
        if (sp->MinorFunction != IRP_MN_REMOVE_DEVICE) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        // The IRP is completed before its device object is deleted, and `pdo` is not touched
        // afterwards.
        CompleteWith(irp, STATUS_SUCCESS);
        IoDeleteDevice(pdo);
        return STATUS_SUCCESS;
    }
    Impl& bus = *d->bus;
    std::vector<Done> done;
    switch (sp->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            std::lock_guard lock(bus.mutex);
            // A start after an ordinary removal makes the device usable again, if it is still
            // connected. A surprise removal is final, so `removed` is not cleared then.
            if (!d->surpriseRemoved) d->removed = false;
            return CompleteWith(irp, d->Usable() ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return CompleteWith(irp, STATUS_SUCCESS);
        case IRP_MN_SURPRISE_REMOVAL: {
            {
                std::lock_guard lock(bus.mutex);
                // Set under the same lock as the drain, so no submission can slip in between and
                // stay queued on a device that is gone.
                d->surpriseRemoved = true;
                bus.DrainLocked(*d, std::nullopt, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, done);
            }
            Impl::CompleteAll(done);
            return CompleteWith(irp, STATUS_SUCCESS);
        }
        case IRP_MN_REMOVE_DEVICE: {
            bool remove;
            long references;
            {
                std::lock_guard lock(bus.mutex);
                d->removed = true;
                UnconfigureLocked(bus, *d, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, done);
                // Reading and zeroing in one step lets a PDO that is started again begin without
                // old references. A non-zero count is reported below, once the lock is dropped.
                references = d->interfaceReferences.exchange(0);
                // While the device is still on its port, the PDO stays so that it can be started
                // again. Only a detached device loses its PDO here.
                remove = !d->onPort;
                d->node = remove ? nullptr : d->node;
            }
            Impl::CompleteAll(done);
            if (references != 0)
                ReportViolation(rule::kBusInterfaceMisuse, Site::current(),
                                "IRP_MN_REMOVE_DEVICE reached the PDO while its bus interface was still referenced",
                                pdo);
            CompleteWith(irp, STATUS_SUCCESS);
            if (remove) {
                // The lock was dropped to complete the IRPs, so it is taken again and passed to
                // DeletePdoLocked. `d` must not be used after that call.
                std::unique_lock lock(bus.mutex);
                bus.DeletePdoLocked(d, lock);
            }
            return STATUS_SUCCESS;
        }
        case IRP_MN_QUERY_INTERFACE:
            return CompleteWith(irp, QueryInterface(bus, *d, sp, unchanged));
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities;
            if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES)) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
            // Only these four fields are set; the others keep what the caller put there.
            caps->Removable = 1;
            caps->SurpriseRemovalOK = 1;
            caps->Address = static_cast<ULONG>(d->port);
            caps->UINumber = static_cast<ULONG>(d->port);
            return CompleteWith(irp, STATUS_SUCCESS);
        }
        default:
            return CompleteWith(irp, unchanged);
    }
}

// Each power request succeeds without changing the device state. PoStartNextPowerIrp comes first
// because it needs the IRP, which may be gone after completion.
NTSTATUS PdoDispatchPower(PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS PdoDispatchInternal(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    Device* d = DeviceOf(pdo);
    // Completed directly, because without a device there is no bus whose Finish could apply a
    // completion context.
    if (d == nullptr) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
    Impl& bus = *d->bus;
    PVOID argument1 = sp->Parameters.Others.Argument1;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return SubmitUrb(bus, *d, irp, static_cast<PURB>(argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
            return PortStatus(bus, *d, irp, static_cast<PULONG>(argument1));
        case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
            // The second argument carries the buffer's length in bytes in the form of a pointer,
            // hence the double cast.
            return ControllerName(bus, *d, irp, static_cast<PUSB_HUB_NAME>(argument1),
                                  static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(sp->Parameters.Others.Argument2)));
        // These codes are recognised but not offered, so they fail as not supported, while unknown
        // codes get STATUS_INVALID_DEVICE_REQUEST.
        case IOCTL_INTERNAL_USB_RESET_PORT:
        case IOCTL_INTERNAL_USB_CYCLE_PORT:
        case IOCTL_INTERNAL_USB_GET_HUB_NAME:
            return bus.Finish(irp, STATUS_NOT_SUPPORTED);
        default:
            return bus.Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace kvsim::usb::detail
