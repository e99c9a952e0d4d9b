// Inside the simulated host controller: the state of each attached device, its endpoints and
// pipes, and the controller's frame timer. Shared by the bus (ports, timing, completion) and
// the PDO's dispatch routines (requests and URBs).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kvsim/usb_bus.h"

namespace kvsim::usb::detail {

// One interface descriptor of the device's configuration with its endpoints, as parsed once
// from the model's descriptors.
struct SettingInfo {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

struct ConfigInfo {
    uint8_t configurationValue = 0;
    uint8_t interfaceCount = 0;
    std::vector<SettingInfo> settings;
    const SettingInfo* Find(uint8_t interfaceNumber, uint8_t alternateSetting) const;
};
// Parses a configuration descriptor set of `length` bytes as the host stack checks one given
// to select-configuration: the configuration descriptor first, every descriptor at least two
// bytes and inside the set, each interface followed by the bNumEndpoints endpoint descriptors
// it announces (later ones ignored). nullopt for a malformed set.
std::optional<ConfigInfo> ParseConfiguration(const uint8_t* set, size_t length);

// A bulk or interrupt transfer waiting on its endpoint.
struct PendingTransfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    uint64_t eligible = 0;  // first microframe in which it may be served
};

enum class OneShot : uint8_t { TransactionError, ZeroBytes };

// Per endpoint address. The fault fields outlive configuration changes; the pipe fields
// describe the endpoint of the selected setting (active while a pipe refers to it).
struct EndpointState {
    bool active = false;
    uint8_t type = 0;
    uint16_t maxPacketSize = 0;
    uint32_t period = 1;  // microframes between services
    bool hostHalted = false;    // the host controller halted the pipe
    bool deviceHalted = false;  // the device answers STALL
    bool holdOut = false;
    std::deque<std::pair<OneShot, USBD_STATUS>> oneShots;
    std::deque<PendingTransfer> queue;
    // Zero-latency IN transfers completed inside their submission in `burstMicroframe`.
    uint64_t burstMicroframe = 0;
    uint32_t burstCount = 0;
    bool In(uint8_t address) const { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
};

struct PipeInfo {
    uint8_t endpoint = 0;
    uint8_t interfaceNumber = 0;
    ULONG maximumTransferSize = 0;
};

struct Device {
    uint64_t id = 0;  // also the BusContext of its bus interface
    UsbBus::Impl* bus = nullptr;
    int port = 0;
    PDEVICE_OBJECT pdo = nullptr;
    pnp::DeviceNode* node = nullptr;
    std::shared_ptr<UsbDeviceModel> model;
    UsbSpeed speed = UsbSpeed::Full;
    ConfigInfo config;    // the device's own configuration
    ConfigInfo selected;  // the set the client selected, as the stack keeps it for select-interface
    uint32_t deviceDescriptorReads = 0;
    uint32_t configurationReads = 0;

    bool connected = true;  // electrically on its port
    bool onPort = true;     // not yet detached
    bool surpriseRemoved = false;
    bool removed = false;
    bool Usable() const { return connected && !surpriseRemoved && !removed; }

    uint8_t configurationValue = 0;
    PVOID configurationHandle = nullptr;
    std::map<uint8_t, uint8_t> alternateSettings;  // interface number -> selected setting
    std::map<uint8_t, EndpointState> endpoints;
    std::map<PVOID, PipeInfo> pipes;

    std::optional<Refusal> refusal;
    std::map<UsbRequest, RequestFault> requestFaults;
    std::vector<TransferRecord> log;
    std::atomic<long> interfaceReferences{0};  // changed under the context registry's lock
};

// Extension of every PDO of the hub driver.
struct PdoExtension {
    Device* device;  // NULL once the bus is gone
};

// A request that finished and is completed once the bus lock is dropped.
struct Done {
    PIRP irp;
    NTSTATUS status;
};

}  // namespace kvsim::usb::detail

namespace kvsim::usb {

struct UsbBus::Impl {
    BusOptions options;
    PDRIVER_OBJECT hub = nullptr;
    std::vector<std::unique_ptr<UsbPort>> ports;

    mutable std::mutex mutex;  // guards everything below and every Device
    std::vector<detail::Device*> onPort;  // per port index: the device plugged in, or NULL
    std::map<uint64_t, std::unique_ptr<detail::Device>> devices;  // every device with a PDO
    Timing timing = Timing::Frames;
    CompletionContext completion = CompletionContext::InsideCall;

    KTIMER frameTimer{};
    KDPC frameDpc{};
    KDPC serviceDpc{};
    bool timerArmed = false;
    bool closing = false;  // the bus is being destroyed
    uint64_t processed = 0;  // last microframe the frame timer ran
    std::vector<detail::Done> late;  // refused submissions completed at the next tick

    detail::Device* DeviceOnPortLocked(int port) const { return onPort[static_cast<size_t>(port - 1)]; }

    // ---- usb_bus.cpp ----
    // The first microframe after `now`'s in which a transfer just submitted on `ep` may run.
    uint64_t EligibleLocked(const detail::EndpointState& ep) const;
    void ArmTimerLocked();
    // Zero latency: true once `ep` completed its burst of IN transfers inside their submission
    // in the current microframe (the next one then waits for the frame timer). A device that
    // answers every IN token at once would otherwise keep a reader's complete-and-resubmit
    // loop running while virtual time stands still.
    bool InBurstSpentLocked(detail::EndpointState& ep);
    void QueueService();
    // Serves the heads of every queue of `device` as the rules of `frame` allow (Frames), or
    // every queue until it NAKs (ZeroLatency, frame ignored); appends what finished.
    void ServeDeviceLocked(detail::Device& device, std::optional<uint64_t> frame, std::vector<detail::Done>& done);
    // Frames: nothing queued on `device` can finish before its model releases more IN data
    // (every queued transfer is an IN read the model would NAK).
    bool QuietLocked(detail::Device& device);
    // Runs one transfer against the device: true when it finished (URB filled in).
    bool TryTransferLocked(detail::Device& device, uint8_t address, detail::EndpointState& ep, PURB urb,
                           NTSTATUS* status);
    void RecordLocked(detail::Device& device, uint8_t address, PURB urb, NTSTATUS status, ULONG requested);
    // Takes every queued transfer of the device (or of one endpoint) away to fail it.
    void DrainLocked(detail::Device& device, std::optional<uint8_t> address, NTSTATUS status, USBD_STATUS usbd,
                     std::vector<detail::Done>& done);
    // Completes a request now, as the completion context asks (returns what the dispatch
    // routine returns).
    NTSTATUS Finish(PIRP irp, NTSTATUS status);
    static void CompleteAll(const std::vector<detail::Done>& done);
    void DeletePdoLocked(detail::Device* device, std::unique_lock<std::mutex>& lock);
};

}  // namespace kvsim::usb

namespace kvsim::usb::detail {

// usb_pdo.cpp
NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS PdoDispatchPower(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS PdoDispatchInternal(PDEVICE_OBJECT pdo, PIRP irp);
VOID CancelTransfer(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS MapUsbdStatus(USBD_STATUS status);

// Registry of bus-interface contexts: the interface's routines look the device up by id, so a
// routine called after the device is gone reports instead of touching freed memory.
void RegisterContext(Device* device);
void UnregisterContext(Device* device);

}  // namespace kvsim::usb::detail
