// The simulated registry as tests and the platform see it: read and write keys and values
// directly (no handles), save the hive to a file and load it back, count open key handles.
//
// Paths are full kernel paths in UTF-8, such as
// "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KVMD420\\Parameters"; names
// compare case-insensitively. A fresh machine has the keys Services, Enum and Control\Class
// under \Registry\Machine\System\CurrentControlSet, \Registry\Machine\Software and
// \Registry\User.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvsim::registry {

struct Value {
    uint32_t type = 0;  // REG_SZ, REG_DWORD ...
    std::vector<uint8_t> data;
};

// A value to write under a name (a key's default value when the name is empty).
struct NamedValue {
    std::string name;
    Value value;
};

// REG_SZ (or another string type): the text as UTF-16 with its terminator.
Value StringValue(std::string_view utf8, uint32_t type = 1);
// REG_DWORD, four bytes little-endian.
Value DwordValue(uint32_t value);

// Creates the key and every missing parent; false for a path outside \Registry.
bool CreateKey(std::string_view path);
bool KeyExists(std::string_view path);
// Deletes the key with its subkeys and values; handles still open on them see STATUS_KEY_DELETED.
bool DeleteKey(std::string_view path);

// Creates the key path when needed. An empty name is the key's default value.
bool SetValue(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data);
bool SetValues(std::string_view path, const std::vector<NamedValue>& values);
bool SetDword(std::string_view path, std::string_view name, uint32_t value);
// REG_SZ (or another string type) stored as UTF-16 with its terminator.
bool SetString(std::string_view path, std::string_view name, std::string_view utf8, uint32_t type = 1);
std::optional<Value> GetValue(std::string_view path, std::string_view name);
// The number of a REG_DWORD value of exactly four bytes; nullopt for a value of any other
// type or size, or none.
std::optional<uint32_t> GetDword(std::string_view path, std::string_view name);
// A string value's text without its terminator, as UTF-8.
std::optional<std::string> GetString(std::string_view path, std::string_view name);
bool DeleteValue(std::string_view path, std::string_view name);
std::vector<std::string> SubkeyNames(std::string_view path);
std::vector<std::string> ValueNames(std::string_view path);

// Writes the whole hive to `file` in the project's own text format; false on an I/O error.
bool Save(const std::string& file);
// Replaces the hive with the file's content; false (hive unchanged) when the file cannot be
// read or is malformed, or while key handles are open.
bool Load(const std::string& file);

// Number of key handles open now (ZwOpenKey / ZwCreateKey / IoOpenDeviceRegistryKey).
size_t OpenHandleCount();

}  // namespace kvsim::registry
