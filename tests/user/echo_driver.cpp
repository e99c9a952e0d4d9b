/*
 * Adds one control device to the shared driver and answers its requests in place, in the buffer
 * that carries both input and output.
 */
#include "echo_driver.h"

#include <wdm.h>

#include <cstring>

#include "test_control_driver.h"

namespace echo {
namespace {

constexpr int kDevice = 1;

NTSTATUS Answer(const kvsim::test::ControlRequest& r, ULONG_PTR* information) {
    switch (r.code) {
    case kReverse:
        // The reply is as long as the input, so 5 bytes in with room for 2 is refused untouched.
        if (r.outLength < r.inLength) return STATUS_BUFFER_TOO_SMALL;
        // With 5 bytes, i takes 0 and 1, and the middle byte stays.
        for (ULONG i = 0; i < r.inLength / 2; ++i) {
            UCHAR t = r.buffer[i];
            r.buffer[i] = r.buffer[r.inLength - 1 - i];
            r.buffer[r.inLength - 1 - i] = t;
        }
        *information = r.inLength;
        return STATUS_SUCCESS;
    case kEight: {
        const UCHAR eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ULONG n = r.outLength < 8 ? r.outLength : 8;
        std::memcpy(r.buffer, eight, n);
        *information = n;
        // The count is already set, so a short output still returns its bytes.
        return r.outLength < 8 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

void Load() {
    kvsim::test::LoadControlDriver("KvEcho", Answer);
    kvsim::test::AddControlDevice(kDevice, L"\\Device\\KvEcho", L"\\DosDevices\\KvEcho001");
}

void Unload() { kvsim::test::UnloadControlDriver(); }

int Creates() { return kvsim::test::ControlCreates(kDevice); }
int Closes() { return kvsim::test::ControlCloses(kDevice); }

}  // namespace echo
