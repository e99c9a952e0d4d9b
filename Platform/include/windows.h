// Win32 user mode (host build): the documented types, constants and routines of kernel32,
// user32, advapi32 and shell32 with their x64 layouts. Kernel-mode headers (wdm.h) are not
// part of it. Under RC_INVOKED only the constants are visible, so resource scripts may
// include it.
#pragma once

#include "winnt.h"
#include "windef.h"
#include "winerror.h"
#include "winbase.h"
#include "winuser.h"
#include "winreg.h"
#include "winioctl.h"
#ifndef WIN32_LEAN_AND_MEAN
#include "shellapi.h"
#endif
