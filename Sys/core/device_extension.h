// The driver-owned fields of the two kinds of device object that lead to a unit: the
// port-class adapter device and the unit's named control device. Both reserve the first
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of their extension (the framework's own on the
// adapter device); the driver's fields follow.
#pragma once

#include <portcls.h>

struct DeviceContext;
struct ExtensionFields;

// Tells the two kinds apart; each operation gets the address of the driver-owned fields.
struct DeviceKindTable {
    ULONG (*IsControlDevice)(const ExtensionFields* Fields);
    ULONG (*IsAdapterDevice)(const ExtensionFields* Fields);
};

// Common to both kinds.
struct ExtensionFields {
    const DeviceKindTable* KindTable;
    DeviceContext* Context;  // the unit's record; null on an adapter device until start
};

// Adapter device: add-device fills the last two.
struct AdapterFields {
    ExtensionFields Common;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
};

#define KVMD_ADAPTER_EXTENSION_SIZE (PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterFields))
#define KVMD_CONTROL_EXTENSION_SIZE (PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ExtensionFields))
static_assert(KVMD_ADAPTER_EXTENSION_SIZE == 544, "adapter device extension");
static_assert(KVMD_CONTROL_EXTENSION_SIZE == 528, "control device extension");

extern const DeviceKindTable AdapterKindTable;
extern const DeviceKindTable ControlKindTable;

// Any IRQL. The driver-owned fields of either kind of device object.
inline ExtensionFields* DriverFields(PDEVICE_OBJECT Device) {
    return reinterpret_cast<ExtensionFields*>(static_cast<PUCHAR>(Device->DeviceExtension) +
                                              PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
inline AdapterFields* AdapterDeviceFields(PDEVICE_OBJECT Device) {
    return reinterpret_cast<AdapterFields*>(DriverFields(Device));
}
inline BOOLEAN IsAdapterDevice(PDEVICE_OBJECT Device) {
    const ExtensionFields* fields = DriverFields(Device);
    return fields->KindTable != nullptr && fields->KindTable->IsAdapterDevice(fields) != 0;
}
