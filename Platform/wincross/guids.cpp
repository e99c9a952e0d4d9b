// Windows build only: the one translation unit that defines the interface GUIDs the kernel
// headers declare with DEFINE_GUID (compiled with INITGUID, as a kit driver defines them in one
// source file). The linker's --gc-sections keeps only those the driver refers to.
#include <wdm.h>
#include <portcls.h>
#include <usbbusif.h>
