// kvunit.exe: the Wine unit run's test program. Each command is one part of a step of
// scripts/wine-unit-run, run against the real KVMD420.sys from a real process: it drives the
// stand-in keyboard through the fixture's control device (unit_protocol.h), opens pins on the
// unit's adapter device, and sends the driver's own control codes to "\\.\Kvmd4420001" with
// NtDeviceIoControlFile, which returns the status and Information as the driver set them.
// A command prints one line on success; on the first deviation it prints "FAIL <command>:
// <what>" and exits with 1.
//   kvunit pool                         the pool blocks the driver holds (its load's)
//   kvunit attach full|high ALT         step 1: attach, names, alternate setting ALT
//   kvunit detach POOL                  pull out and remove; nothing left but POOL blocks
//   kvunit controls LITE EFFECTIVE      step 3: every control code (MidiInLite requested LITE,
//                                       in effect EFFECTIVE), the in-use answer
//   kvunit set-lite N                   writes MidiInLite N through the driver
//   kvunit lite N                       GET returns MidiInLite N with result word 1
//   kvunit midi                         step 4: both directions, cables, SysEx, running status
//   kvunit speed HIGH                   step 5: the high-speed answer and the packet size
//   kvunit surprise POOL                step 6: surprise removal with streams and a handle open
//   kvunit power                        step 6: D3 and D0 with traffic
//   kvunit stall                        step 6: an OUT stall and its recovery
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvmd_control.h"
#include "unit_protocol.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The command name that the FAIL line shows. wmain sets it before it dispatches, so a run without
// arguments prints an empty name there.
const char* Command = "";

// Shared end of Fail and Check. It never returns, so neither caller calls va_end. std::exit does
// not unwind the stack, so a Pin that is still open in a command is not destroyed here; its handle
// goes when the process ends.
[[noreturn]] void FailWith(const char* format, va_list args) {
    std::printf("FAIL %s: ", Command);
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    std::exit(1);
}

[[noreturn]] void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FailWith(format, args);
}

// The arguments are evaluated on success too, so a call such as Hex(got).c_str() costs its work
// each time. The temporary strings behind such pointers live until the whole call is over, which
// is long enough for the vprintf in FailWith.
void Check(bool condition, const char* format, ...) {
    if (condition) return;
    va_list args;
    va_start(args, format);
    FailWith(format, args);
}

// Bytes as two-digit hex with spaces between them, for failure messages. Past the limit the text
// ends in " ...", which keeps a 64 KB reply from flooding the line. The four-byte part holds two
// digits and the terminator.
std::string Hex(const Bytes& bytes, size_t limit = 48) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(part, sizeof(part), "%02X", bytes[i]);
        if (!text.empty()) text += ' ';
        text += part;
    }
    if (bytes.size() > limit) text += " ...";
    return text;
}

// Opened without FILE_FLAG_OVERLAPPED, so I/O on the handle is synchronous and Request can use its
// reply buffer and status block as soon as the call returns. Sharing both ways lets several
// handles on one device be open together, as the pins need.
HANDLE Open(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// Open, but a failure ends the program. The error code is read right after Open returns, before
// another call can change it.
HANDLE MustOpen(const wchar_t* path) {
    HANDLE handle = Open(path);
    Check(handle != INVALID_HANDLE_VALUE, "cannot open %ls (error %lu)", path, GetLastError());
    return handle;
}

// The outcome of one request. The out buffer keeps the full length asked for and is not cut to
// information, so callers that want only the returned bytes must cut it themselves.
struct Reply {
    NTSTATUS status;
    ULONG_PTR information;
    Bytes out;
    // Four bytes at the offset in machine order. An offset that leaves fewer than four bytes gives
    // 0, which reads the same as a zero in the reply, so ask for an output buffer long enough.
    ULONG Word(size_t offset) const {
        ULONG value = 0;
        if (offset + 4 <= out.size()) std::memcpy(&value, out.data() + offset, 4);
        return value;
    }
};

// One request; the output buffer starts as 0xEE bytes, so what the driver did not write shows.
Reply Request(HANDLE handle, ULONG code, const Bytes& input, ULONG outLength) {
    Reply reply{};
    reply.out.assign(outLength, 0xEE);
    // The native call takes a non-const input pointer, so it gets a copy and the caller's bytes
    // stay as they were.
    Bytes in = input;
    IO_STATUS_BLOCK io{};
    // A marker value: if the request ends without the status block being filled in, information is
    // neither 0 nor a plausible byte count.
    io.Information = 0xDEAD;
    // No event, callback or context is passed. Empty input and a zero output length go down as
    // null pointers, which the sweep in CmdControls uses to test requests without buffers.
    reply.status = NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &io, code, in.empty() ? nullptr : in.data(),
                                         static_cast<ULONG>(in.size()), outLength ? reply.out.data() : nullptr,
                                         outLength);
    reply.information = io.Information;
    return reply;
}

Bytes Word(ULONG value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// ---- The fixture ----------------------------------------------------------------------------

HANDLE Fixture() {
    // Opened at the first use and kept until the process ends, so the requests of one command
    // share a single handle. If the fixture cannot be opened, MustOpen stops the command here.
    static HANDLE fixture = MustOpen(KVUNIT_FIXTURE_USER);
    return fixture;
}

// Checks only that the fixture accepted the request itself. What the driver answered to the action
// behind it travels in the output buffer; FixtureStatus and CmdAttach look at that.
Reply FixtureRequest(ULONG code, const Bytes& input, ULONG outLength) {
    const Reply reply = Request(Fixture(), code, input, outLength);
    Check(reply.status == STATUS_SUCCESS, "fixture request %#lx: status %#lx", code, static_cast<ULONG>(reply.status));
    return reply;
}

// A snapshot of the fixture's counters. It does not follow later changes, so code that waits for
// something must call it again, as CmdStall does.
KvUnitState State() {
    const Reply reply = FixtureRequest(IOCTL_KVUNIT_STATE, {}, sizeof(KvUnitState));
    KvUnitState state;
    std::memcpy(&state, reply.out.data(), sizeof(state));
    return state;
}

// The driver's status from the first output word, after FixtureRequest has checked the outer one.
// If the fixture wrote nothing, the word stays 0xEEEEEEEE and cannot pass for STATUS_SUCCESS.
NTSTATUS FixtureStatus(ULONG code, const Bytes& input = {}) {
    return static_cast<NTSTATUS>(FixtureRequest(code, input, 4).Word(0));
}

// Each call takes what was recorded since the previous one, so calling it and ignoring the result
// clears old traffic. The largest burst here, a 64 KB SysEx, is 21846 packets or 87384 bytes and
// fits the 512 KB buffer.
Bytes Recorded() {
    const Reply reply = FixtureRequest(IOCTL_KVUNIT_RECORDED, {}, 512 * 1024);
    return Bytes(reply.out.begin(), reply.out.begin() + static_cast<long>(reply.information));
}

void Play(const Bytes& packets) { FixtureRequest(IOCTL_KVUNIT_PLAY, packets, 0); }

std::wstring Name(const KvUnitState& state, ULONG i) { return std::wstring(state.Names[i]); }

// ---- Pins -----------------------------------------------------------------------------------

class Pin {
public:
    // One handle on the adapter device carries one stream. The zeroed request and the copy limit
    // of 31 characters leave the name terminated. Two results are checked: the status of the
    // control request, and the stream's own status in the reply word.
    Pin(const wchar_t* name, bool capture) {
        handle = MustOpen(KVUNIT_ADAPTER_USER);
        KvUnitPinOpen open{};
        std::wcsncpy(open.Name, name, KVUNIT_NAME_CHARS - 1);
        open.Capture = capture ? 1 : 0;
        Bytes in(sizeof(open));
        std::memcpy(in.data(), &open, sizeof(open));
        const Reply reply = Request(handle, IOCTL_KVUNIT_PIN_OPEN, in, 4);
        Check(reply.status == STATUS_SUCCESS && reply.Word(0) == 0, "%ls: the stream did not open (%#lx, %#lx)", name,
              static_cast<ULONG>(reply.status), reply.Word(0));
    }
    ~Pin() { Close(); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    // Returns the number of bytes taken, which may be less than offered; only a failed request
    // stops the program. Commands that expect the driver to drop or hold data use this and not
    // WriteAll.
    ULONG Write(const Bytes& bytes) {
        const Reply reply = Request(handle, IOCTL_KVUNIT_PIN_WRITE, bytes, 4);
        Check(reply.status == STATUS_SUCCESS, "write: status %#lx", static_cast<ULONG>(reply.status));
        return reply.Word(0);
    }
    void WriteAll(const Bytes& bytes) {
        const ULONG taken = Write(bytes);
        Check(taken == bytes.size(), "write of %zu bytes: %lu taken", bytes.size(), taken);
    }
    // The 256 KB buffer is as large as the fixture's capture buffer for a pin, so one call empties
    // it. Having nothing captured is a success with zero bytes.
    Bytes Read() {
        const Reply reply = Request(handle, IOCTL_KVUNIT_PIN_READ, {}, 256 * 1024);
        Check(reply.status == STATUS_SUCCESS, "read: status %#lx", static_cast<ULONG>(reply.status));
        return Bytes(reply.out.begin(), reply.out.begin() + static_cast<long>(reply.information));
    }
    // Reads until Want bytes came or five seconds passed.
    Bytes ReadFor(size_t want) {
        // Each Read removes what it returns, so the parts are joined here. The last part is not
        // cut to want: extra bytes that came with it stay in the result and make an exact
        // comparison fail. On a timeout the caller gets what there is and has to compare it.
        Bytes all;
        for (int i = 0; i < 500 && all.size() < want; ++i) {
            const Bytes part = Read();
            all.insert(all.end(), part.begin(), part.end());
            if (all.size() < want) Sleep(10);
        }
        return all;
    }
    // Closing the handle makes the fixture stop and release the stream. The handle is then marked
    // invalid, so a command can close a pin early, as CmdSurprise does, and the destructor does
    // nothing more.
    void Close() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// ---- The driver's control device ------------------------------------------------------------

const wchar_t* const kControl = L"\\\\.\\Kvmd4420001";

// Low byte first, with the two-byte terminator included: "A" becomes 41 00 00 00. A caller that
// needs the length without the terminator subtracts 2.
Bytes Utf16z(const wchar_t* text) {
    Bytes out;
    for (; *text != 0; ++text) {
        out.push_back(static_cast<unsigned char>(*text & 0xFF));
        out.push_back(static_cast<unsigned char>(*text >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Overwrites bytes in place and clips at the end of the buffer; it never makes the buffer longer.
void Put(Bytes& bytes, size_t offset, const Bytes& what) {
    for (size_t i = 0; i < what.size() && offset + i < bytes.size(); ++i) bytes[offset + i] = what[i];
}

// The driver's answer to whether its ports are in use. The commands expect 1 while a pin is open,
// also with two pins open, so it is a flag and not a count of streams.
ULONG InUse(HANDLE control) {
    const Reply reply = Request(control, IOCTL_KVMD_GET_PORTS_IN_USE, {}, 4);
    Check(reply.status == STATUS_SUCCESS, "in-use request: status %#lx", static_cast<ULONG>(reply.status));
    return reply.Word(0);
}

// Information is checked as well as the status, because the block is copied whole: a short reply
// would otherwise leave 0xEE bytes in it that look like settings.
SettingsBlock GetSettings(HANDLE control) {
    const Reply reply = Request(control, IOCTL_KVMD_GET_SETTINGS, {}, sizeof(SettingsBlock));
    Check(reply.status == STATUS_SUCCESS && reply.information == sizeof(SettingsBlock), "GET: status %#lx, %llu bytes",
          static_cast<ULONG>(reply.status), static_cast<unsigned long long>(reply.information));
    SettingsBlock block;
    std::memcpy(&block, reply.out.data(), sizeof(block));
    return block;
}

// ---- Packets --------------------------------------------------------------------------------

// The MIDI bytes of USB-MIDI packets, from the code index number's byte count (USB MIDI 1.0,
// table 4-1), and the cables they came on.
Bytes PacketBytes(const Bytes& packets, std::set<int>* cables = nullptr) {
    // Indexed by the low four bits of a packet's first byte; the high four bits are the cable. 09
    // 90 3C 64 gives three bytes on cable 0, while 1F F8 00 00 gives only F8, on cable 1. Padding
    // is thus left out of the result.
    static const int kLength[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    Bytes out;
    // Whole packets only: one to three bytes left over at the end are ignored.
    for (size_t at = 0; at + 4 <= packets.size(); at += 4) {
        if (cables != nullptr) cables->insert(packets[at] >> 4);
        const int length = kLength[packets[at] & 0x0F];
        for (int i = 0; i < length; ++i) out.push_back(packets[at + 1 + static_cast<size_t>(i)]);
    }
    return out;
}

// A SysEx message of Total bytes: F0, data bytes, F7.
Bytes SysEx(size_t total) {
    // The total must be at least 2, for F0 and F7. The mask keeps the data bytes below 0x80, so
    // none can be taken for a status byte, and the step of 7 makes neighbours differ, so that a
    // lost or swapped packet changes the content.
    Bytes bytes(total);
    bytes[0] = 0xF0;
    for (size_t i = 1; i + 1 < total; ++i) bytes[i] = static_cast<unsigned char>((i * 7) & 0x7F);
    bytes[total - 1] = 0xF7;
    return bytes;
}

// The same message as the keyboard sends it on cable 0: CIN 4 packets of three bytes, then
// the end packet (CIN 5, 6 or 7 for one, two or three bytes).
Bytes SysExPackets(const Bytes& message) {
    Bytes packets;
    size_t at = 0;
    // Greater than 3, not 3 or more: the end packet must keep one to three bytes, as it is the one
    // that carries F7. For 65536 bytes the loop makes 21845 packets, and the F7 alone goes out as
    // 05 F7 00 00. The message must not be empty.
    while (message.size() - at > 3) {
        packets.insert(packets.end(), {0x04, message[at], message[at + 1], message[at + 2]});
        at += 3;
    }
    const size_t left = message.size() - at;
    Bytes last = {static_cast<unsigned char>(0x04 + left), 0, 0, 0};
    for (size_t i = 0; i < left; ++i) last[1 + i] = message[at + i];
    packets.insert(packets.end(), last.begin(), last.end());
    return packets;
}

// The counterpart of ReadFor for the keyboard's side: up to 500 polls with 10 ms between them. It
// stops at the wanted count, so bytes that arrive later are left for the next Recorded.
Bytes WaitRecorded(size_t want) {
    Bytes all;
    for (int i = 0; i < 500 && all.size() < want; ++i) {
        const Bytes part = Recorded();
        all.insert(all.end(), part.begin(), part.end());
        if (all.size() < want) Sleep(10);
    }
    return all;
}

// ---- Commands -------------------------------------------------------------------------------

void CheckNothingLeft(const KvUnitState& s, LONGLONG pool) {
    // The pool count is compared with the value taken after the driver's load and not with zero,
    // since the loaded driver itself holds some blocks.
    Check(s.PoolLive == pool, "the driver holds %lld pool blocks, %lld after its load", s.PoolLive, pool);
    Check(s.DevicesLive == 0 && s.LinksLive == 0, "devices %lld, links %lld left", s.DevicesLive, s.LinksLive);
    Check(s.ThreadsLive == 0, "%lld driver threads still run", s.ThreadsLive);
    Check(s.KeysLive == 0, "%lld registry keys open", s.KeysLive);
    Check(s.TimersSet == 0, "%ld timers still set", s.TimersSet);
    // The two counts must match whatever their size: each request for a finer timer resolution has
    // to be paired with one that gives it back.
    Check(s.ResolutionSet == s.ResolutionCleared, "timer resolution set %ld times, cleared %ld", s.ResolutionSet,
          s.ResolutionCleared);
    Check(s.PortsLive == 0 && s.StreamsLive == 0, "ports %lu, streams %lu left", s.PortsLive, s.StreamsLive);
}

int CmdPool() {
    // Only the bare number is printed, so that it can be passed on as the POOL argument of detach
    // and surprise.
    std::printf("%lld\n", State().PoolLive);
    return 0;
}

int CmdAttach(bool high, LONG alternate) {
    // Two status words come back: AddDevice at offset 0 and the start at offset 4. Both must be
    // zero.
    const Reply reply = FixtureRequest(IOCTL_KVUNIT_ATTACH, Word(high ? 1 : 0), 8);
    Check(reply.Word(0) == 0 && reply.Word(4) == 0, "AddDevice %#lx, start %#lx", reply.Word(0), reply.Word(4));
    const KvUnitState s = State();
    Check(s.Started == 1 && s.Configured == 1, "started %lu, configured %lu", s.Started, s.Configured);
    Check(s.AlternateSetting == alternate, "alternate setting %ld selected, want %ld", s.AlternateSetting, alternate);
    // Exactly one selection: a driver that first picked another setting and then corrected itself
    // would end on the right setting but fail here.
    Check(s.InterfaceSelections == 1, "%lu interface selections", s.InterfaceSelections);
    Check(s.Subdevices == 3, "%lu subdevices registered", s.Subdevices);
    // The order matters too: the names are compared by index, which is the order in which the
    // driver registered its subdevices.
    const wchar_t* const names[3] = {L"MidiOut1-1", L"MidiOut1-2", L"MidiIn1-1"};
    for (ULONG i = 0; i < 3; ++i)
        Check(Name(s, i) == names[i], "subdevice %lu is '%ls', want '%ls'", i, s.Names[i], names[i]);
    wchar_t target[256] = {};
    Check(QueryDosDeviceW(L"Kvmd4420001", target, 256) != 0 && std::wstring(target) == L"\\Device\\Kvmd4420001",
          "the link Kvmd4420001 names '%ls'", target);
    HANDLE control = MustOpen(kControl);
    CloseHandle(control);
    // The same device opened again with its name in capitals, so the lookup must ignore case. The
    // speed is asked through this second handle.
    control = MustOpen(L"\\\\.\\KVMD4420001");
    const Reply speed = Request(control, IOCTL_KVMD_GET_HIGH_SPEED, {}, 4);
    CloseHandle(control);
    Check(speed.status == STATUS_SUCCESS && speed.Word(0) == (high ? 1u : 0u), "high-speed answer %lu",
          speed.Word(0));
    std::printf("%s-speed keyboard attached: \\Device\\Kvmd4420001 and its link, MidiOut1-1 MidiOut1-2 MidiIn1-1, "
                "alternate setting %ld\n",
                high ? "high" : "full", s.AlternateSetting);
    return 0;
}

int CmdDetach(LONGLONG pool) {
    // The unit is pulled out before it is removed, and the counters are read after both, because
    // the checks on leftovers hold only once the removal has finished.
    Check(FixtureStatus(IOCTL_KVUNIT_UNPLUG) == STATUS_SUCCESS, "surprise removal failed");
    Check(FixtureStatus(IOCTL_KVUNIT_REMOVE) == STATUS_SUCCESS, "removal failed");
    const KvUnitState s = State();
    Check(s.Attached == 0 && s.Started == 0, "the unit is still there");
    CheckNothingLeft(s, pool);
    HANDLE control = Open(kControl);
    Check(control == INVALID_HANDLE_VALUE, "the control device opens after removal");
    std::printf("detached: nothing left\n");
    return 0;
}

// The expected behaviour of one control code: the smallest output and input lengths it accepts,
// and a function that writes its answer over the model reply. A null function means that nothing
// is written over the model.
struct Answer {
    ULONG minimum;
    ULONG minInput;
    std::function<void(Bytes&)> write;
};

// Needs a keyboard attached at full speed and no open stream, because the table expects 0 for both
// the high-speed and the in-use answers. Lite is the value stored in the settings, effective the
// one the driver works with.
int CmdControls(LONG lite, LONG effective) {
    HANDLE control = MustOpen(kControl);
    SettingsRecord record;
    InitDefaultSettings(&record);
    record.MidiInLite = lite;
    // The bytes of the whole record, used both as the reply expected from GET and as the input for
    // SET.
    const Bytes recordBytes(reinterpret_cast<const unsigned char*>(&record),
                            reinterpret_cast<const unsigned char*>(&record + 1));
    const wchar_t* controller = L"\\??\\USB#ROOT_HUB20#KVUNIT#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    // 64 characters and a terminator make 130 bytes. The name is expected at offset 8, after a
    // length word at offset 4 that leaves the terminator out and so holds 128; the smallest output
    // is 138 bytes.
    const Bytes controllerName = Utf16z(controller);
    // The result word expected from SET: 2 when the stored value differs from the one in effect, 0
    // when they are equal. GET always expects 1 in the same place, at offset 324 behind the
    // record.
    const ULONG setResult = lite != effective ? 2u : 0u;

    const std::map<ULONG, Answer> answers = {
        // Wine gives a device its driver's registry key only through an installed device node:
        // the fixture's keyboard has none, so the request finds no key.
        {IOCTL_KVMD_GET_INF_PATH, {4, 0, nullptr}},
        {IOCTL_KVMD_GET_PORTS_IN_USE, {4, 0, [](Bytes& b) { Put(b, 0, Word(0)); }}},
        {IOCTL_KVMD_GET_CONTROLLER_NAME,
         {8 + static_cast<ULONG>(controllerName.size()), 0,
          [&](Bytes& b) {
              Put(b, 4, Word(static_cast<ULONG>(controllerName.size() - 2)));
              Put(b, 8, controllerName);
          }}},
        {IOCTL_KVMD_GET_PRESENCE, {6, 0, [](Bytes& b) { Put(b, 0, {1, 0, 0, 0, 0, 0}); }}},
        {IOCTL_KVMD_GET_HIGH_SPEED, {4, 0, [](Bytes& b) { Put(b, 0, Word(0)); }}},
        {IOCTL_KVMD_GET_ZERO, {4, 0, [](Bytes& b) { Put(b, 0, Word(0)); }}},
        {IOCTL_KVMD_GET_SETTINGS,
         {328, 0,
          [&](Bytes& b) {
              Put(b, 0, recordBytes);
              Put(b, 324, Word(1));
          }}},
        {IOCTL_KVMD_SET_SETTINGS, {328, 324, [&](Bytes& b) { Put(b, 324, Word(setResult)); }}},
        {0x222050, {0, 0, nullptr}},
        {0x222142, {0, 0, nullptr}},
    };
    // Codes expected to succeed without doing anything, whatever the buffer lengths. Two of them,
    // 0x222050 and 0x222142, are in the table above as well and so go through the full sweep of
    // lengths; the others get one request each further down.
    const std::set<ULONG> noEffect = {0x222050, 0x22211C, 0x222120, 0x222124, 0x222128, 0x22212C, 0x222130, 0x222134,
                                      0x222138, 0x22213C, 0x222142, 0x222144, 0x222148, 0x222150, 0x222154, 0x222158,
                                      0x22215C, 0x222160, 0x222230, 0x222234, 0x222238, 0x22223C, 0x222240, 0x2223E8};
    int requests = 0;
    for (const auto& [code, answer] : answers) {
        // Lengths around the limit. The sets drop duplicates: a minimum of 4 gives 0, 3, 4 and
        // 4096, and with the input lengths below that makes 10 requests.
        std::set<ULONG> outs = {0, 3, answer.minimum, 4096};
        // The guard matters because the lengths are unsigned: 0 - 1 would ask for an output buffer
        // of nearly 4 GB.
        if (answer.minimum > 0) outs.insert(answer.minimum - 1);
        for (ULONG out : outs) {
            // No input, half the output length and all of it: for an output of 3 these are 0, 1
            // and 3. A SET with 328 bytes of output is therefore refused at 164 bytes of input and
            // accepted at 328.
            for (ULONG in : std::set<ULONG>{0, out / 2, out}) {
                Bytes input(in);
                // SET gets the real record, so the requests it accepts store the same settings
                // that GET is expected to return. Other codes get a counting pattern, which makes
                // echoed input easy to recognise in a reply.
                for (ULONG i = 0; i < in; ++i)
                    input[i] = code == IOCTL_KVMD_SET_SETTINGS && i < recordBytes.size()
                                   ? recordBytes[i]
                                   : static_cast<unsigned char>(0xA0 + i);
                const Reply reply = Request(control, code, input, out);
                ++requests;
                // A code without effect skips the length rules, so success is expected from it
                // even with empty buffers.
                const bool acts = noEffect.count(code) == 0;
                NTSTATUS expected = STATUS_SUCCESS;
                if (acts) {
                    // Windows gives a request with no input and no output no system buffer;
                    // Wine gives it an empty one, so the driver finds the output too short.
                    if (in == 0 && out == 0) expected = STATUS_BUFFER_TOO_SMALL;
                    else if (out < answer.minimum || in < answer.minInput) expected = STATUS_BUFFER_TOO_SMALL;
                    else if (code == IOCTL_KVMD_GET_INF_PATH) expected = STATUS_INVALID_HANDLE;
                }
                Check(reply.status == expected, "code %#lx out %lu in %lu: status %#lx, want %#lx", code, out, in,
                      static_cast<ULONG>(reply.status), static_cast<ULONG>(expected));
                if (expected != STATUS_SUCCESS) {
                    // A buffered request that fails copies nothing back, so the fill bytes must be
                    // untouched even if the driver had already written to the system buffer.
                    Check(reply.out == Bytes(out, 0xEE), "code %#lx out %lu in %lu: failed, yet copied back %s", code,
                          out, in, Hex(reply.out).c_str());
                    continue;
                }
                // Success reports the full output length and not the size of the answer, so the
                // whole buffer comes back and all of it is compared below.
                Check(reply.information == out, "code %#lx out %lu in %lu: Information %llu", code, out, in,
                      static_cast<unsigned long long>(reply.information));
                // The low two bits of a control code select the transfer method. 0x222142 ends in
                // binary 10, a direct method, and its output must come back as it was sent.
                if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) {
                    Check(reply.out == Bytes(out, 0xEE), "code %#lx: a direct output buffer was written", code);
                    continue;
                }
                // Buffered I/O uses one buffer for both directions, so the model starts as the
                // input, followed by zeros, and the answer is laid over it. High-speed with 4096
                // out and 2048 in: bytes 0 to 3 are the answer, 4 to 2047 repeat the input, the
                // rest is zero.
                Bytes model(out, 0);
                for (ULONG i = 0; i < in && i < out; ++i) model[i] = input[i];
                if (answer.write) answer.write(model);
                Check(reply.out == model, "code %#lx out %lu in %lu: reply %s, want %s", code, out, in,
                      Hex(reply.out).c_str(), Hex(model).c_str());
            }
        }
    }
    for (ULONG code : noEffect) {
        const Reply reply = Request(control, code, Bytes(16, 0x11), 16);
        ++requests;
        Check(reply.status == STATUS_SUCCESS && reply.information == 16, "code %#lx: status %#lx", code,
              static_cast<ULONG>(reply.status));
    }
    for (ULONG code : {0x222048u, 0x222000u, 0x2221F0u, 0x00000000u, 0x22204Eu}) {
        const Reply reply = Request(control, code, Bytes(16, 0x11), 16);
        ++requests;
        Check(reply.status == STATUS_INVALID_PARAMETER, "unknown code %#lx: status %#lx", code,
              static_cast<ULONG>(reply.status));
    }
    // The in-use answer follows the streams.
    Check(InUse(control) == 0, "in use with no stream open");
    {
        // The inner block is what closes the pin: its destructor must run before the next in-use
        // request, which expects 0 again.
        Pin out(L"MidiOut1-2", false);
        Check(InUse(control) == 1, "not in use with MidiOut1-2 open");
    }
    Check(InUse(control) == 0, "still in use after MidiOut1-2 closed");
    {
        Pin in(L"MidiIn1-1", true);
        Check(InUse(control) == 1, "not in use with MidiIn1-1 open");
    }
    Check(InUse(control) == 0, "still in use after MidiIn1-1 closed");
    CloseHandle(control);
    std::printf("%d requests over every control code answered as on the simulated machine (under Wine: INF path "
                "finds no device key, an empty request has a system buffer); in use 1 with a stream open, 0 "
                "without\n",
                requests);
    return 0;
}

int CmdSetLite(LONG lite) {
    HANDLE control = MustOpen(kControl);
    // The current settings are read first and sent back with one field changed, so the other
    // settings keep their values.
    SettingsBlock block = GetSettings(control);
    block.Record.MidiInLite = lite;
    // Only the record goes in, without the result word; the reply is the whole block, and its word
    // at offset 324 is printed for the caller and not judged here.
    Bytes in(sizeof(SettingsRecord));
    std::memcpy(in.data(), &block.Record, sizeof(SettingsRecord));
    const Reply reply = Request(control, IOCTL_KVMD_SET_SETTINGS, in, sizeof(SettingsBlock));
    CloseHandle(control);
    Check(reply.status == STATUS_SUCCESS, "SET: status %#lx", static_cast<ULONG>(reply.status));
    std::printf("MidiInLite %ld written, result word %lu\n", lite, reply.Word(324));
    return 0;
}

int CmdLite(LONG lite) {
    HANDLE control = MustOpen(kControl);
    const SettingsBlock block = GetSettings(control);
    CloseHandle(control);
    // Both parts are needed: the stored value and the result word of a GET, which is 1 where a SET
    // would answer 0 or 2.
    Check(block.Record.MidiInLite == lite && block.ResultWord == 1, "GET: MidiInLite %ld, result word %lu, want %ld and 1",
          block.Record.MidiInLite, block.ResultWord, lite);
    std::printf("GET through the driver: MidiInLite %ld, result word 1\n", lite);
    return 0;
}

int CmdMidi() {
    // Drops what earlier commands left in the keyboard's record, since the comparisons below are
    // exact.
    Recorded();
    Pin out1(L"MidiOut1-1", false);
    Pin out2(L"MidiOut1-2", false);
    Pin in(L"MidiIn1-1", true);
    // One note on each OUT port: cable 0 and cable 1, code index 9.
    out1.WriteAll({0x90, 0x3C, 0x64});
    out2.WriteAll({0x80, 0x3C, 0x40});
    Bytes got = WaitRecorded(8);
    // The first byte is the cable in the high four bits and the code index in the low four: 09 is
    // note-on for cable 0, 18 is note-off for cable 1.
    const Bytes cables = {0x09, 0x90, 0x3C, 0x64, 0x18, 0x80, 0x3C, 0x40};
    Check(got == cables, "notes to MidiOut1-1 and MidiOut1-2 arrived as %s, want %s", Hex(got).c_str(),
          Hex(cables).c_str());
    // Running status and real-time bytes, one inside a message.
    out1.WriteAll({0x90, 0x3C, 0x64, 0x3E, 0x64, 0xF8, 0x40, 0xFA, 0x64, 0xB0, 0x07, 0x7F, 0x08, 0x7F});
    got = WaitRecorded(28);
    // Fourteen bytes become seven packets. 3E 64 gets its missing 90 back. FA arrives between 40
    // and 64, so it goes out first and the note follows whole as 09 90 40 64. 08 7F is completed
    // with B0 in the same way.
    const Bytes mixed = {0x09, 0x90, 0x3C, 0x64, 0x09, 0x90, 0x3E, 0x64, 0x0F, 0xF8, 0x00, 0x00, 0x0F, 0xFA,
                         0x00, 0x00, 0x09, 0x90, 0x40, 0x64, 0x0B, 0xB0, 0x07, 0x7F, 0x0B, 0xB0, 0x08, 0x7F};
    Check(got == mixed, "the mixed stream arrived as %s, want %s", Hex(got, 64).c_str(), Hex(mixed, 64).c_str());
    // A 64 KB SysEx on cable 1.
    const Bytes sysex = SysEx(65536);
    out2.WriteAll(sysex);
    // Rounded up: 65535 / 3 + 1 = 21846 packets, the last of them holding the F7 alone.
    const size_t packets = (65536 - 1) / 3 + 1;
    got = WaitRecorded(packets * 4);
    std::set<int> seen;
    const Bytes sent = PacketBytes(got, &seen);
    Check(sent == sysex, "the 64 KB SysEx reached the keyboard as %zu bytes in %zu packets (want 65536 in %zu)",
          sent.size(), got.size() / 4, packets);
    // The set holds each cable that occurred, so a single packet on cable 0 would fail this.
    Check(seen == std::set<int>{1}, "the SysEx did not stay on cable 1");
    const KvUnitState s = State();
    // The maximum counts from the attach, so this command needs a full-speed keyboard. The SysEx
    // gives the driver enough data to fill transfers, and 64 bytes are 16 packets.
    Check(s.MaxOutTransfer == 64, "full-speed OUT transfers of up to %lu bytes, want 64", s.MaxOutTransfer);

    // The keyboard's packets reach the capture stream as bytes.
    Play({0x09, 0x90, 0x40, 0x7F, 0x0F, 0xF8, 0x00, 0x00, 0x08, 0x80, 0x40, 0x00});
    Bytes read = in.ReadFor(7);
    const Bytes notes = {0x90, 0x40, 0x7F, 0xF8, 0x80, 0x40, 0x00};
    // Taken before the check so that a failure can show where the bytes stopped: never sent by the
    // keyboard, sent without a notify, or notified and not read.
    const KvUnitState captured = State();
    Check(read == notes, "played packets were captured as %s, want %s (IN transfer pending %lu, %lu notifies, "
          "%lu bytes left to send, %lu bus rounds)",
          Hex(read).c_str(), Hex(notes).c_str(), captured.InPending, captured.CaptureNotifies, captured.PlayedLeft,
          captured.BusRounds);
    Play(SysExPackets(sysex));
    read = in.ReadFor(sysex.size());
    Check(read == sysex, "the played 64 KB SysEx was captured as %zu bytes (first %s)", read.size(),
          Hex(read, 12).c_str());
    std::printf("MidiOut1-1 -> cable 0, MidiOut1-2 -> cable 1, running status and real-time bytes as whole "
                "packets, 64 KB SysEx both ways whole (%zu packets), keyboard -> MidiIn1-1 as bytes\n",
                packets);
    return 0;
}

int CmdSpeed(bool high) {
    HANDLE control = MustOpen(kControl);
    const Reply speed = Request(control, IOCTL_KVMD_GET_HIGH_SPEED, {}, 4);
    CloseHandle(control);
    Check(speed.status == STATUS_SUCCESS && speed.Word(0) == (high ? 1u : 0u), "high-speed answer %lu",
          speed.Word(0));
    const KvUnitState before = State();
    const ULONG size = high ? 512 : 64;
    Check(before.MaxPacketSize == size, "endpoints of %lu bytes", before.MaxPacketSize);
    Recorded();
    Pin out(L"MidiOut1-1", false);
    Bytes notes;
    // 300 notes are 300 packets, or 1200 bytes: more than two full transfers of 512 bytes, so the
    // longest transfer can reach the packet size at either speed. The mask keeps the note numbers
    // below 128.
    for (int i = 0; i < 300; ++i) notes.insert(notes.end(), {0x90, static_cast<unsigned char>(i & 0x7F), 0x40});
    out.WriteAll(notes);
    const Bytes got = WaitRecorded(1200);
    Check(got.size() == 1200, "%zu packet bytes recorded, want 1200", got.size());
    const KvUnitState after = State();
    Check(after.MaxOutTransfer == size, "OUT transfers of up to %lu bytes, want %lu", after.MaxOutTransfer, size);
    std::printf("high-speed answer %d, %lu-byte packets\n", high ? 1 : 0, size);
    return 0;
}

int CmdSurprise(LONGLONG pool) {
    // This handle is opened before the unit goes and stays open across the removal, to show that
    // the driver still answers on it.
    HANDLE control = MustOpen(kControl);
    Pin out(L"MidiOut1-1", false);
    Pin in(L"MidiIn1-1", true);
    out.WriteAll({0x90, 0x3C, 0x64});
    Check(FixtureStatus(IOCTL_KVUNIT_UNPLUG) == STATUS_SUCCESS, "surprise removal failed");
    // The gone unit takes writes and drops them; the handle still answers.
    out.Write({0x90, 0x3D, 0x64});
    Check(InUse(control) == 1, "not in use with streams open after the removal");
    // The streams are closed after the unplug but before the removal, in which the fixture's ports
    // let go of their miniports.
    out.Close();
    in.Close();
    Check(FixtureStatus(IOCTL_KVUNIT_REMOVE) == STATUS_SUCCESS, "removal failed");
    const Reply presence = Request(control, IOCTL_KVMD_GET_PRESENCE, {}, 6);
    Check(presence.status == STATUS_SUCCESS, "a handle opened before the removal fails (%#lx)",
          static_cast<ULONG>(presence.status));
    // Closed before the counters are read: an open handle keeps its device object alive, and the
    // leftover check expects no devices.
    CloseHandle(control);
    const KvUnitState s = State();
    CheckNothingLeft(s, pool);
    Check(Open(kControl) == INVALID_HANDLE_VALUE, "the control device opens after removal");
    std::printf("surprise removal with two streams and a control handle open: the unit is gone, nothing left\n");
    return 0;
}

int CmdPower() {
    Recorded();
    Pin out(L"MidiOut1-1", false);
    out.WriteAll({0x90, 0x3C, 0x64});
    Check(WaitRecorded(4).size() == 4, "no traffic before D3");
    // The argument is the device power state as a number: 4 is D3 and 1, further down, is D0.
    Check(FixtureStatus(IOCTL_KVUNIT_POWER, Word(4)) == STATUS_SUCCESS, "D3 failed");
    Check(State().InPending == 0, "an IN transfer is pending in D3");
    Check(FixtureStatus(IOCTL_KVUNIT_POWER, Word(1)) == STATUS_SUCCESS, "D0 failed");
    // Clears the record so that the comparison below sees only the note sent after D0. That note
    // goes through the stream opened before D3, which must have survived the change.
    Recorded();
    out.WriteAll({0x80, 0x3C, 0x00});
    const Bytes got = WaitRecorded(4);
    Check(got == Bytes({0x08, 0x80, 0x3C, 0x00}), "after D0 the keyboard got %s", Hex(got).c_str());
    Pin in(L"MidiIn1-1", true);
    Play({0x09, 0x90, 0x41, 0x7F});
    const Bytes read = in.ReadFor(3);
    Check(read == Bytes({0x90, 0x41, 0x7F}), "after D0 the capture stream got %s", Hex(read).c_str());
    std::printf("D3 then D0 with streams open: traffic both ways again\n");
    return 0;
}

int CmdStall() {
    Recorded();
    Pin out(L"MidiOut1-1", false);
    // Only the next OUT transfer stalls, so once the pipe is reset the traffic can run again.
    FixtureRequest(IOCTL_KVUNIT_STALL_OUT, Word(1), 0);
    out.Write({0x90, 0x3C, 0x64});
    // Looked at without waiting: the halt must be visible as soon as the write has returned.
    Check(State().OutHalted == 1, "the OUT endpoint did not stall");
    const DWORD started = GetTickCount();
    const KvUnitState before = State();
    KvUnitState s = before;
    // The resets count from the attach, so the command needs an attach without an earlier reset:
    // otherwise the loop would end at once and the test for exactly one reset would not measure
    // this stall.
    for (int i = 0; i < 500 && s.OutResets == 0; ++i) {
        Sleep(10);
        s = State();
    }
    const DWORD waited = GetTickCount() - started;
    Check(s.OutResets == 1 && s.OutHalted == 0,
          "no recovery within 5 s (resets %lu, halted %lu; timer expiries %ld before, %ld after, timers set %ld, driver "
          "threads %lld)",
          s.OutResets, s.OutHalted, before.TimerExpiries, s.TimerExpiries, s.TimersSet, s.ThreadsLive);
    // Drops whatever became of the note that met the stall, so that only the new note is compared.
    Recorded();
    out.WriteAll({0x90, 0x3E, 0x64});
    const Bytes got = WaitRecorded(4);
    Check(got == Bytes({0x09, 0x90, 0x3E, 0x64}), "after the recovery the keyboard got %s", Hex(got).c_str());
    std::printf("OUT stall: the pipe was reset after about %lu ms of the driver's timer, traffic again\n", waited);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Without buffering, the lines printed so far reach the reader even if the process dies in the
    // middle of a command.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) Fail("no command");
    // Static because Command keeps pointing at it. A name longer than 63 characters is cut in the
    // FAIL line only; the dispatch below compares the full argument.
    static char command[64];
    std::snprintf(command, sizeof(command), "%ls", argv[1]);
    Command = command;
    const std::wstring name = argv[1];
    // A missing argument ends the program, but text that is not a number is read as 0, as wcstoll
    // does.
    auto number = [&](int i) -> LONGLONG {
        if (argc <= i) Fail("missing argument %d", i);
        return std::wcstoll(argv[i], nullptr, 10);
    };
    if (name == L"pool") return CmdPool();
    // Any word other than "high" means full speed, also for the speed command.
    if (name == L"attach") return CmdAttach(argc > 2 && std::wstring(argv[2]) == L"high", static_cast<LONG>(number(3)));
    if (name == L"detach") return CmdDetach(number(2));
    if (name == L"controls") return CmdControls(static_cast<LONG>(number(2)), static_cast<LONG>(number(3)));
    if (name == L"set-lite") return CmdSetLite(static_cast<LONG>(number(2)));
    if (name == L"lite") return CmdLite(static_cast<LONG>(number(2)));
    if (name == L"midi") return CmdMidi();
    if (name == L"speed") return CmdSpeed(argc > 2 && std::wstring(argv[2]) == L"high");
    if (name == L"surprise") return CmdSurprise(number(2));
    if (name == L"power") return CmdPower();
    if (name == L"stall") return CmdStall();
    Fail("unknown command");
}
