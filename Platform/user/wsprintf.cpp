// user32's wsprintfW on the kernel runtime's formatter; like Windows it writes at most 1024
// characters including the terminator.
#include <windows.h>

#include <cstdarg>

extern "C" int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    if (!buffer || !format) return 0;
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, 1024, format, args);
    va_end(args);
    if (n < 0) {
        buffer[1023] = 0;
        n = 1023;
    }
    return n;
}
