// The device tree of one KVMD420 unit as a person or a script reads it: unit number, control
// device, speed, the alternate setting the driver selected with its pipes, and the port-class
// subdevices the unit registered.
#pragma once

#include <memory>

#include "kvmd_machine.h"
#include "report.h"

namespace kvmdsim {

// The tree of the unit behind the keyboard on `port`, as JSON.
Json DeviceTree(int port, const kvmd::TarselKeyboard& keyboard);
// The tree as indented lines.
void SayDeviceTree(const Report& report, const Json& tree);

}  // namespace kvmdsim
