// KVMD420 in a simulated machine for the driver's tests: the shared machine (kvmd_machine.h)
// with assertions on loading and plugging, and helpers to send control requests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wdm.h>

#include "kvmd_control.h"
#include "kvmd_machine.h"
#include "kvsim/pnp_manager.h"
#include "kvsim/registry_hive.h"

namespace kvmdtest {

using kvmd::CommonKey;
using kvmd::ControlName;
using kvmd::File;
using kvmd::kService;
using kvmd::NameExists;
using kvmd::TarselKeyboard;
using kvmd::UsbSpeed;

// What one control request returned: its status, Information, and the caller's output buffer.
struct Reply {
    NTSTATUS status = STATUS_SUCCESS;
    uintptr_t information = 0;
    std::vector<uint8_t> out;
    uint32_t Word(size_t offset) const {
        uint32_t v = 0;
        std::memcpy(&v, out.data() + offset, 4);
        return v;
    }
};

// Sends `code` with `input` and an output buffer of `outLength` bytes prefilled with `fill`.
inline Reply Request(File* file, uint32_t code, const std::vector<uint8_t>& input, uint32_t outLength,
                     uint8_t fill = 0xEE) {
    Reply reply;
    reply.out.assign(outLength, fill);
    reply.status = kvsim::usermode::DeviceIoControl(file, code, input.empty() ? nullptr : input.data(),
                                                    static_cast<uint32_t>(input.size()),
                                                    outLength ? reply.out.data() : nullptr, outLength,
                                                    &reply.information);
    return reply;
}

// One settings block as bytes.
inline std::vector<uint8_t> BlockBytes(const SettingsBlock& block) {
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    return {p, p + sizeof(block)};
}
inline SettingsBlock BlockOf(const Reply& reply) {
    SettingsBlock block{};
    std::memcpy(&block, reply.out.data(), std::min(reply.out.size(), sizeof(block)));
    return block;
}

// The shared machine; a load or a plug that fails fails the test.
class Kvmd420 : public kvmd::Kvmd420 {
public:
    void Load() {
        ASSERT_EQ(kvmd::Kvmd420::Load(), STATUS_SUCCESS);
        ASSERT_NE(bus, nullptr);
    }
    std::shared_ptr<TarselKeyboard> Plug(int port, UsbSpeed speed = UsbSpeed::Full) {
        return PlugLayout(port, kvsim::usb::TarselKeyboardLayout(speed));
    }
    std::shared_ptr<TarselKeyboard> PlugLayout(int port, const kvsim::usb::DeviceModelLayout& layout) {
        std::shared_ptr<TarselKeyboard> keyboard = kvmd::Kvmd420::PlugLayout(port, layout);
        EXPECT_NE(keyboard, nullptr) << "port " << port;
        return keyboard;
    }
};

// The status of the last start request the PnP manager sent ("START_DEVICE 0x........").
inline std::string LastStartStatus() {
    std::string last;
    for (const std::string& line : kvsim::pnp::Log())
        if (line.rfind("START_DEVICE ", 0) == 0) last = line.substr(13);
    return last;
}

}  // namespace kvmdtest
