// Reads a registry value that must be a REG_DWORD: four bytes of type REG_DWORD (4), read
// little-endian. A value of another type or size fails the test and reads as nullopt, so a
// driver that stores two bytes or binary data cannot pass a check of its number.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "kvsim/registry_hive.h"

namespace kvsim::test {

inline std::optional<uint32_t> StoredDword(const std::string& key, const std::string& name) {
    std::optional<kvsim::registry::Value> value = kvsim::registry::GetValue(key, name);
    if (!value) return std::nullopt;
    if (value->type != 4 || value->data.size() != 4) {
        ADD_FAILURE() << key << "\\" << name << " is of type " << value->type << " with " << value->data.size()
                      << " bytes of data, not a REG_DWORD (type 4) of 4 bytes";
        return std::nullopt;
    }
    uint32_t number = 0;
    std::memcpy(&number, value->data.data(), 4);
    return number;
}

}  // namespace kvsim::test
