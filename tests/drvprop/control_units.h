// A stand-in for the driver's control devices in the settings program's tests: on the shared
// control-device driver (test_control_driver.h), it registers "\Device\Kvmd4420NNN" with the link "\DosDevices\Kvmd4420NNN" for the
// unit numbers a test chooses, answers the settings read (0x2221E8) and write (0x2221EC) in the
// 328-byte block format, and can be told to answer other result words, to fail, to reply
// short, or to vanish after a number of requests. Every request is logged with the virtual
// time at which it arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace units {

constexpr uint32_t kGet = 0x2221E8;
constexpr uint32_t kSet = 0x2221EC;
constexpr std::size_t kRecordBytes = 324;
constexpr std::size_t kBlockBytes = 328;
constexpr std::size_t kMidiInLite = 312;

using Record = std::array<uint8_t, kRecordBytes>;

// The driver's default record (288 = 5, 296 = 1, 304 = 1, 316 = 1) with opaque bytes 0 to 279
// filled with a pattern of the unit's number, so a test sees whose record went where.
Record DefaultRecord(int unit);
uint32_t Field(const Record& record, std::size_t offset);
void SetField(Record& record, std::size_t offset, uint32_t value);

struct Behaviour {
    uint32_t readResult = 1;             // result word of a read
    std::vector<uint32_t> writeResults;  // result words of successive writes, the last one
                                         // repeating; empty: as the driver (2 when a start-time
                                         // field differs from the unit's start, else 0)
    bool fail = false;                   // every request fails (STATUS_INVALID_DEVICE_REQUEST)
    uint32_t replyLength = kBlockBytes;  // bytes a successful reply returns
    int vanishAfter = -1;                // the name goes after this many requests
};

struct Request {
    int unit;
    uint32_t code;
    int64_t time;   // virtual time, 100-ns units since boot
    Record record;  // the record the program sent
    uint32_t resultWord;  // the result word the program sent
    uint32_t inLength, outLength;
};

void Load();
void Unload();

// Creates unit `number`'s device and name; its record starts as DefaultRecord(number) with
// `midiInLite` at 312, which is also what became active at the unit's start.
void Attach(int number, Behaviour behaviour = {}, uint32_t midiInLite = 0);
// The unit's name and device go (as when the keyboard is unplugged).
void Detach(int number);
Behaviour& Of(int number);
Record& StoredRecord(int number);  // what a read returns

const std::vector<Request>& Requests();
void ClearLog();
std::vector<int> UnitsOf(uint32_t code);  // unit of each request with this code, in order
int Opens(int number);                    // opens seen by the unit (probe and requests)

}  // namespace units
