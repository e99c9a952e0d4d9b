// Generic-text mappings; this platform builds Unicode only.
#pragma once

#include "winnt.h"

#ifndef _T
#define _T(x) L##x
#define _TEXT(x) L##x
#endif
