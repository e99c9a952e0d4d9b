// Fixed names of the settings program: the model, the instance mutex and the package's
// registry key (the driver's control-device names are in kvmd_control.h). None of them is a
// text the user reads on its own; the model name only fills the "__MODEL__" placeholder of the
// string tables.
#pragma once

#include <windows.h>

// Replaces "__MODEL__" in texts; part of the title by which a second start finds the first.
#define KVSP_MODEL_NAME L"Tarsel Keyboard"

// The instance mutex: our own reverse-domain prefix, a dot and the executable's name. No
// "Global\" or "Local\" prefix, so it lives in the user's logon session.
#define KVSP_MUTEX_PREFIX L"org.kvmd420"
#define KVSP_EXE_NAME L"Kvsp4420.exe"
#define KVSP_INSTANCE_MUTEX_NAME KVSP_MUTEX_PREFIX L"." KVSP_EXE_NAME

// HKEY_CLASSES_ROOT\CLSID\{...}\KVID0420, created by the package's installation.
#define KVSP_PACKAGE_KEY_FORMAT L"%s\\%s\\%s"
#define KVSP_PACKAGE_KEY_CLSID L"CLSID"
#define KVSP_PACKAGE_KEY_GUID L"{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}"
#define KVSP_PACKAGE_KEY_LEAF L"KVID0420"
