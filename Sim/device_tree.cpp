/*
 * Describes an attached keyboard as JSON and prints that description. DeviceTree joins two views:
 * the keyboard's own speed, alternate setting and endpoints, and the driver's control device,
 * speed answer and registered subdevices. SayDeviceTree works from the JSON alone, so the screen
 * and the report show the same facts. A value that could not be found out is null, and the
 * printing code tests for that before converting it.
 */
#include "device_tree.h"

#include "kvmd_world.h"
#include "kvsim/midi_apps.h"

namespace kvmdsim {
namespace {

// Turns each UTF-16 unit into one char, which is right only for ASCII names.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The unit whose control device exists: the driver numbers units from 1 in attach order.
int UnitNumber() {
    // The lowest number in use wins: with units 2 and 3 present the answer is 2. Zero means that
    // no unit exists.
    for (int number = 1; number <= 4; ++number)
        if (kvmd::NameExists(number, true)) return number;
    return 0;
}

}  // namespace

Json DeviceTree(int port, const kvmd::TarselKeyboard& keyboard) {
    Json tree;
    int unit = UnitNumber();
    tree["port"] = port;
    tree["unit"] = unit;
    tree["control_device"] = unit ? Narrow(kvmd::ControlName(unit, true)) : "";
    tree["control_link"] = unit ? Narrow(kvmd::ControlName(unit)) : "";
    // 0xFFFFFFFF stands for no answer and becomes null below, which keeps it apart from a driver
    // that answers full speed.
    uint32_t highSpeed = unit ? kvmd::world::HighSpeedAnswer(unit) : 0xFFFFFFFF;
    tree["speed"] = keyboard.Speed() == kvmd::UsbSpeed::High ? "high" : "full";
    tree["driver_reports_high_speed"] = highSpeed == 0xFFFFFFFF ? Json(nullptr) : Json(highSpeed == 1);
    std::optional<uint8_t> setting = keyboard.AlternateSetting();
    tree["alternate_setting"] = setting ? Json(*setting) : Json(nullptr);
    tree["pipes"] = Json::array();
    for (const auto& s : keyboard.Layout().settings) {
        // Only the active setting's endpoints are listed; with no setting chosen the list stays
        // empty.
        if (!setting || s.alternateSetting != *setting) continue;
        // Bit 7 of an endpoint address gives its direction: 0x81 is in, 0x02 is out.
        for (const auto& e : s.endpoints)
            tree["pipes"].push_back({{"endpoint", e.address},
                                     {"direction", (e.address & 0x80) ? "in" : "out"},
                                     {"type", e.type == USB_ENDPOINT_TYPE_INTERRUPT ? "interrupt" : "bulk"},
                                     {"max_packet", e.maxPacketSize},
                                     {"interval", e.interval}});
    }
    tree["subdevices"] = Json::array();
    for (const kvsim::midi::UnitInfo& info : kvsim::midi::Units())
        for (const std::string& name : info.subdevices) tree["subdevices"].push_back({{"name", name}});
    return tree;
}

// The tree must hold every key that DeviceTree writes, because indexing a const Json doesn't
// create a missing one.
void SayDeviceTree(const Report& report, const Json& tree) {
    report.Say("Hub port %d: Tarsel Keyboard, %s speed", tree["port"].get<int>(),
               tree["speed"].get<std::string>().c_str());
    report.Say("  unit %d, control device %s (link %s)", tree["unit"].get<int>(),
               tree["control_device"].get<std::string>().c_str(), tree["control_link"].get<std::string>().c_str());
    if (!tree["driver_reports_high_speed"].is_null())
        report.Say("  the driver reports %s speed", tree["driver_reports_high_speed"].get<bool>() ? "high" : "full");
    if (tree["alternate_setting"].is_null()) {
        report.Say("  interface 0 not configured");
    } else {
        report.Say("  interface 0, alternate setting %d", tree["alternate_setting"].get<int>());
        for (const Json& p : tree["pipes"])
            report.Say("    pipe 0x%02X %-3s %-9s %4d-byte packets", p["endpoint"].get<int>(),
                       p["direction"].get<std::string>().c_str(), p["type"].get<std::string>().c_str(),
                       p["max_packet"].get<int>());
    }
    if (tree["subdevices"].empty()) report.Say("  port-class subdevices: none registered");
    for (const Json& s : tree["subdevices"]) report.Say("  subdevice %s", s["name"].get<std::string>().c_str());
}

}  // namespace kvmdsim
