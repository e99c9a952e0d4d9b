// Windows build only: put in front of every resource script by windres's preprocessor. The
// resource-mode language header of mingw-w64 (winnt.rh) lacks some sublanguage identifiers
// that the scripts name; their documented values follow.
#ifndef SUBLANG_JAPANESE_JAPAN
#define SUBLANG_JAPANESE_JAPAN 0x01
#endif
