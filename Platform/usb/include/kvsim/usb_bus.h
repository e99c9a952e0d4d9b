// The simulated USB host controller with its root hub, as tests and the simulator drive it.
//
// Attaching a device model to a hub port creates the device's physical device object (PDO)
// and hands it to the PnP manager (AddDevice of the function driver, then start); detaching
// unplugs it (pending transfers fail with the device-gone status, the port reports no device)
// and the PnP manager then surprise-removes and removes it. The PDO answers the internal
// requests a USB client driver sends: IOCTL_INTERNAL_USB_SUBMIT_URB (descriptor reads,
// select configuration and interface, bulk and interrupt transfers, pipe reset and abort),
// IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME and
// IRP_MN_QUERY_INTERFACE for USB_BUS_INTERFACE_USBDI_GUID (versions 0 and 1).
//
// Timing. Bulk and interrupt transfers wait on their endpoint until the device has data (IN)
// or room (OUT). With Timing::Frames a transfer completes at the earliest at the next frame
// (1 ms, full speed) or microframe (125 us, high speed) after its submission, one transfer per
// endpoint per (micro)frame, and an interrupt endpoint only every bInterval; the host
// controller's frame timer (a kernel timer on the virtual clock) runs the frames that have
// passed, in order, and completes transfers from its DPC. With Timing::ZeroLatency a transfer
// completes as soon as the device can take it, except that an IN endpoint completes at most 16
// transfers inside their submissions per microframe (the next waits for the frame timer), so a
// device that answers every IN token keeps virtual time moving. Where a completion runs when it
// happens at submission is the test's choice (CompletionContext): inside IoCallDriver, from a
// DPC or from a system thread; completions that follow later events (data played, a stall) run
// in the controller's DPC.
//
// Malformed requests are refused with the USB stack's statuses (STATUS_INVALID_PARAMETER with
// USBD_STATUS_INVALID_URB_FUNCTION, _INVALID_PARAMETER, _INVALID_PIPE_HANDLE,
// _BUFFER_TOO_SMALL ...) and never crash. Misuse of the bus interface (a routine called after
// the device's PDO is gone, a dereference below zero, references still held at removal) is
// reported to the verifier as "USB_BUS_INTERFACE_MISUSE"; a configuration set whose
// wTotalLength runs past its buffer as "USB_DESCRIPTOR_PAST_BUFFER".
//
// Every routine here runs on a test thread at PASSIVE_LEVEL; the simulated machine must be
// booted, and the bus destroyed before the machine shuts down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <usb.h>
#include <wdm.h>

#include "kvsim/pnp_manager.h"
#include "kvsim/usb_tarsel_descriptors.h"

namespace kvsim::usb {

// What a device does on the wire, as the host controller asks it. The bus calls these with its
// own lock held, one call at a time per device; a model keeps its own lock for what tests read
// and play from other threads, and never calls into the bus while holding it.
class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    // The device's own descriptors: its configuration value and endpoints.
    virtual const DescriptorSet& Descriptors() const = 0;
    virtual UsbSpeed Speed() const = 0;
    // The bytes it sends for its `n`-th read (0: the first) of the device descriptor
    // (USB_DEVICE_DESCRIPTOR_TYPE) or the configuration set (USB_CONFIGURATION_DESCRIPTOR_TYPE);
    // the host copies at most the length asked for. By default Descriptors() every time.
    virtual std::vector<uint8_t> DescriptorAnswer(uint8_t type, uint32_t n) const;
    // IRP_MN_QUERY_INTERFACE for the USBDI bus interface is refused.
    virtual bool RefusesBusInterface() const { return false; }

    // Set-configuration (0: unconfigured) and set-interface as the device sees them.
    virtual void OnConfigured(uint8_t configurationValue) = 0;
    virtual void OnInterfaceSelected(uint8_t interfaceNumber, uint8_t alternateSetting) = 0;
    // A data packet for an IN token on `endpoint`: the bytes written into `buffer` (at most
    // `capacity`, a zero-length packet included), or nullopt to NAK (nothing to send yet).
    virtual std::optional<size_t> TakeIn(uint8_t endpoint, uint8_t* buffer, size_t capacity) = 0;
    // False to NAK an OUT packet (no room).
    virtual bool CanReceive(uint8_t endpoint) = 0;
    virtual void ReceiveOut(uint8_t endpoint, const uint8_t* data, size_t length) = 0;
    // CLEAR_FEATURE(ENDPOINT_HALT) reached the device.
    virtual void OnPipeReset(uint8_t endpoint) { (void)endpoint; }
    // Releases what a play script scheduled for virtual time `now` or earlier; returns the
    // due time of the next scheduled event, if any.
    virtual std::optional<LONGLONG> ReleaseDue(LONGLONG now) {
        (void)now;
        return std::nullopt;
    }
    // False when TakeIn on `endpoint` would NAK now and go on doing so until ReleaseDue
    // releases something or the model notifies the host: the bus then skips the frames in
    // between instead of asking in each. True (the default) when the model cannot tell.
    virtual bool MayHaveIn(uint8_t endpoint) {
        (void)endpoint;
        return true;
    }

    // The host the device is plugged into sets this; the model calls NotifyHost after new data
    // or room appeared (outside its own lock).
    void SetHostNotify(std::function<void()> notify);

protected:
    void NotifyHost();

private:
    std::mutex notifyMutex_;
    std::function<void()> notify_;
};

enum class Timing : uint8_t { ZeroLatency, Frames };
enum class CompletionContext : uint8_t { InsideCall, Dpc, SystemThread };

// Requests that a fault can make fail.
enum class UsbRequest : uint8_t {
    DeviceDescriptor,         // GET_DESCRIPTOR_FROM_DEVICE, type 1
    ConfigurationDescriptor,  // GET_DESCRIPTOR_FROM_DEVICE, type 2
    SelectConfiguration,      // with a descriptor or without (unconfigure)
    SelectInterface,
    ResetPipe,                // SYNC_RESET_PIPE_AND_CLEAR_STALL
    PortStatus,
    ControllerName,
    BusInterface,             // IRP_MN_QUERY_INTERFACE: refused, status left unchanged
};

struct RequestFault {
    int skip = 0;    // requests of the kind that still succeed first
    int times = 1;   // requests that fail then (-1: all)
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbdStatus = USBD_STATUS_STALL_PID;  // URB requests only
};

// How a refused bulk or interrupt submission reaches its sender.
enum class RefusalOrder : uint8_t {
    CompleteThenReturn,  // the completion routine runs inside IoCallDriver, which then fails
    ReturnThenComplete,  // IoCallDriver fails first; the packet completes at the next clock tick
};

struct Refusal {
    RefusalOrder order = RefusalOrder::CompleteThenReturn;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    USBD_STATUS usbdStatus = USBD_STATUS_INSUFFICIENT_RESOURCES;
    uint8_t endpoint = 0;  // 0: the next transfer on any endpoint
};

// One finished bulk or interrupt transfer.
struct TransferRecord {
    uint8_t endpoint = 0;
    uint64_t microframe = 0;  // 125-us units of virtual time when it finished
    ULONG requested = 0;
    ULONG moved = 0;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
};

struct BusOptions {
    int ports = 5;
    Timing timing = Timing::Frames;
    CompletionContext completion = CompletionContext::InsideCall;
    std::string hubServiceName = "usbhub";
    // What IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME returns.
    std::u16string controllerName = u"\\??\\PCI#VEN_1B36&DEV_000D&SUBSYS_11001AF4#3&2411E6FE&0&18#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
};

struct AttachOptions {
    pnp::DeviceOptions pnp{};
    // Create the PDO only; the test hands it to the PnP manager itself (or sends to it).
    bool addToPnp = true;
};

class UsbBus;

// One hub port and whatever is plugged into it.
class UsbPort {
public:
    int Number() const { return number_; }

    // Plugs `model` in: creates the PDO and (with options.addToPnp) adds and starts it under
    // `functionDriver`. False when the port is occupied or the PDO cannot be created.
    bool Attach(std::shared_ptr<UsbDeviceModel> model, PDRIVER_OBJECT functionDriver,
                const AttachOptions& options = {});
    // Electrical disconnect: pending transfers fail with STATUS_DEVICE_NOT_CONNECTED and
    // USBD_STATUS_DEVICE_GONE, the port reports no device and every later request of the PDO
    // fails. The PnP manager is not told.
    void Disconnect();
    // Disconnect, then IRP_MN_SURPRISE_REMOVAL and IRP_MN_REMOVE_DEVICE through the PnP manager
    // (the removal waits for the last open handle); the PDO is deleted at its removal.
    void Detach();

    bool Connected() const;
    PDEVICE_OBJECT Pdo() const;           // NULL when nothing is plugged in
    pnp::DeviceNode* Node() const;        // NULL unless added to the PnP manager
    std::shared_ptr<UsbDeviceModel> Model() const;

    // ---- Faults on demand (each applies to the device now plugged in) ----
    // The endpoint answers STALL: its next transfer fails with USBD_STATUS_STALL_PID and
    // later ones with USBD_STATUS_ENDPOINT_HALTED until a pipe reset.
    void Stall(uint8_t endpoint);
    // The next transfer on the endpoint fails with a transaction error (the host controller
    // then halts the endpoint, as after three failed retries).
    void TransactionError(uint8_t endpoint, USBD_STATUS status = USBD_STATUS_XACT_ERROR);
    // The next transfer on the endpoint succeeds with 0 bytes moved.
    void CompleteNextWithZeroBytes(uint8_t endpoint);
    // The next bulk or interrupt submission is refused.
    void RefuseNextSubmission(const Refusal& refusal = {});
    // Requests of `kind` fail as `fault` says.
    void FailRequest(UsbRequest kind, const RequestFault& fault = {});
    // OUT packets on the endpoint are NAKed while held (the device has no room).
    void HoldOut(uint8_t endpoint, bool hold);

    // ---- What happened ----
    std::vector<TransferRecord> Transfers() const;
    // Each record in turn, without a copy of the log (a long run has hundreds of thousands);
    // `visit` runs under the bus's lock and must not call back into the bus.
    void VisitTransfers(const std::function<void(const TransferRecord&)>& visit) const;
    void ClearTransfers();
    // Outstanding bulk and interrupt transfers on the endpoint.
    size_t Pending(uint8_t endpoint) const;
    // Whether the endpoint is halted (after a stall or transaction error, until reset).
    bool Halted(uint8_t endpoint) const;
    // Configuration value selected (0 unconfigured) and alternate setting of an interface.
    uint8_t Configuration() const;
    std::optional<uint8_t> AlternateSetting(uint8_t interfaceNumber) const;
    // References held on the bus interface handed out by IRP_MN_QUERY_INTERFACE.
    long InterfaceReferences() const;

private:
    friend class UsbBus;
    UsbPort(UsbBus* bus, int number) : bus_(bus), number_(number) {}
    UsbBus* bus_;
    int number_;
};

class UsbBus {
public:
    // Loads the hub driver ("\Driver\<hubServiceName>"); NULL when that fails.
    static std::unique_ptr<UsbBus> Create(const BusOptions& options = {});
    // Detaches every device (as Detach does), stops the frame timer and unloads the hub driver.
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    int PortCount() const;
    UsbPort& Port(int number);  // 1 .. PortCount()

    void SetTiming(Timing timing);
    void SetCompletionContext(CompletionContext context);
    Timing GetTiming() const;
    // The current microframe (125-us units) of the virtual clock.
    static uint64_t CurrentMicroframe();

    struct Impl;
    Impl* impl() { return impl_.get(); }

private:
    explicit UsbBus(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The controller-side name of a USB status, for messages ("USBD_STATUS_STALL_PID").
const char* UsbdStatusName(USBD_STATUS status);

}  // namespace kvsim::usb
