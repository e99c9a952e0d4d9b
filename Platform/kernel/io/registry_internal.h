// Registry routines that the PnP manager uses for device-node keys.
#pragma once

#include <string_view>

#include "io_internal.h"

namespace kvsim::io_detail {

// Opens (or, with `create`, creates with every missing parent) the key at a full path and
// returns a counted handle charged to the current driver.
NTSTATUS OpenKeyByPath(std::u16string_view path, ACCESS_MASK access, bool create, HANDLE* handle, const Site& site);

}  // namespace kvsim::io_detail
