// Windows build only: the definitions of the kernel-streaming format and category GUIDs, which
// ks.h and ksmedia.h name through DEFINE_GUIDEX; ksguid.h turns those into definitions. The
// audio format header names a few of the same GUIDs under its own guards, so it is taken first,
// as declarations, and ksmedia.h then defines each once. --gc-sections keeps only those the
// driver refers to.
#include <wdm.h>
#include <windef.h>
#define NOBITMAP
#include <mmreg.h>
#undef NOBITMAP
#include <ksguid.h>
#include <ks.h>
#include <ksmedia.h>
