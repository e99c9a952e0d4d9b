// Kernel-mode interface of the simulated Windows kernel (host build).
// Declares the documented types, constants and routines with their x64 layouts; the pieces
// live in nt/ by area.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "nt/rtl.h"
#include "nt/ke.h"
#include "nt/ex.h"
#include "nt/ps.h"
#include "nt/ob.h"
#include "nt/io.h"
#include "nt/zw.h"
#include "nt/po.h"
