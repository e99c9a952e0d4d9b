// The control device's I/O control codes as the numbers a client sends: each code of the
// table reaches its action with the answer that code gives, so a driver that listens on
// another function number fails here even though its own header and its clients agree.
#include "driver_test.h"

namespace kvmdtest {
namespace {

TEST_F(DriverTest, EachControlCodeByItsNumberGivesItsAnswer) {
    Plug(1, UsbSpeed::Full);  // installed with InfPath "oem0.inf"
    Plug(2, UsbSpeed::High);
    const uint32_t nameBytes = static_cast<uint32_t>(2 * kvsim::usb::BusOptions{}.controllerName.size());
    const struct {
        uint32_t code;
        int unit;
        uint32_t outLength;
        size_t offset;  // of the 32-bit answer
        uint32_t answer;
    } cases[] = {
        {0x222034, 1, 64, 4, 'o' | 'e' << 16},  // INF path: "oem0.inf" in UTF-16 at offset 4
        {0x222038, 1, 4, 0, 0},                 // ports in use: none open
        {0x22203C, 1, 600, 4, nameBytes},        // host controller name: its byte length
        {0x222040, 1, 6, 0, 1},                 // presence: 1, then a UTF-16 zero
        {0x222044, 1, 4, 0, 0},                 // high speed: a full-speed unit
        {0x222044, 2, 4, 0, 1},                 // high speed: a high-speed unit
        {0x22204C, 1, 4, 0, 0},                 // zero
        {0x2221E8, 1, 328, 324, 1},             // settings read: result word 1
        {0x2221E8, 1, 328, 288, 5},             // ... with the default record (288 holds 5)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << std::dec << ", unit " << c.unit);
        File* file = Open(c.unit);
        ASSERT_NE(file, nullptr);
        const Reply reply = Request(file, c.code, {}, c.outLength, 0xEE);
        kvsim::usermode::Close(file);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, c.outLength);
        EXPECT_EQ(reply.Word(c.offset), c.answer);
    }

    // The settings write by its number: the record comes back, and MidiInLite flipped gives 2.
    SettingsBlock block = Get(1);
    block.Record.MidiInLite = 1;
    block.ResultWord = 0;
    const std::vector<uint8_t> input = BlockBytes(block);
    File* file = Open(1);
    ASSERT_NE(file, nullptr);
    const Reply reply = Request(file, 0x2221EC, input, 328);
    kvsim::usermode::Close(file);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.Word(324), 2u);
    EXPECT_EQ(reply.Word(312), 1u);
}

}  // namespace
}  // namespace kvmdtest
