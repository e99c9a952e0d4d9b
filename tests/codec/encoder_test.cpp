// MidiPacketizer: a table of cases fed in every chunking, stopping for room, the state.
#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace codec_test {
namespace {

struct EncodeResult {
    std::vector<UsbMidiPacket> packets;
    PacketizerState state{};
    bool allConsumed = true;  // every call consumed all the bytes it was given
};

// Feeds `input` to Encode in calls cut at the given offsets (ascending, inside the input).
EncodeResult EncodeInChunks(const Bytes& input, ULONG cable, const std::vector<size_t>& cuts) {
    EncodeResult r;
    RecordingPacketSink sink;
    size_t begin = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (size_t end : ends) {
        ULONG remaining = static_cast<ULONG>(end - begin);
        r.state = MidiPacketizer::Encode(r.state, cable, input.data() + begin, &remaining, sink);
        r.allConsumed = r.allConsumed && remaining == 0;
        begin = end;
    }
    r.packets = sink.packets;
    return r;
}

struct EncodeCase {
    const char* input;
    ULONG cable;
    const char* packets;
};

const EncodeCase kEncodeCases[] = {
    {"90 3C 64 3E 64", 0, "09 90 3C 64 09 90 3E 64"},  // running status
    {"90 3C 64", 0, "09 90 3C 64"},
    {"C0 05 06", 0, "0C C0 05 00 0C C0 06 00"},
    {"D5 10 11", 0, "0D D5 10 00 0D D5 11 00"},
    {"E0 00 40", 0, "0E E0 00 40"},
    {"E0 00 40", 1, "1E E0 00 40"},
    {"E0 00 40", 15, "FE E0 00 40"},
    {"B3 07 7F 0A 40", 0, "0B B3 07 7F 0B B3 0A 40"},
    {"80 3C 40 A1 3C 10", 0, "08 80 3C 40 0A A1 3C 10"},
    {"F0 43 10 4C 00 F7", 0, "04 F0 43 10 07 4C 00 F7"},
    {"F0 F7", 0, "06 F0 F7 00"},
    {"F0 01 F7", 0, "07 F0 01 F7"},
    {"F0 01 02 F7", 0, "04 F0 01 02 05 F7 00 00"},
    {"F0 01 02 03 04 05 F7", 0, "04 F0 01 02 04 03 04 05 05 F7 00 00"},
    {"F0 01 F8 02 F7", 0, "0F F8 00 00 04 F0 01 02 05 F7 00 00"},
    {"F0 01 90 3C 64", 0, "07 F0 01 F7 09 90 3C 64"},  // interrupted system exclusive
    {"F0 90 3C 64", 0, "06 F0 F7 00 09 90 3C 64"},
    {"F0 01 02 F0 03 F7", 0, "04 F0 01 02 05 F7 00 00 07 F0 03 F7"},
    {"F0 01 F6", 0, "07 F0 01 F7 05 F6 00 00"},      // two packets from one byte
    {"F0 01 02 F4 03", 0, "04 F0 01 02 05 F7 00 00"},  // closed, then 0xF4 and 03 dropped
    {"F0 01 F1 23", 0, "07 F0 01 F7 02 F1 23 00"},
    {"90 3C F8 64", 0, "0F F8 00 00 09 90 3C 64"},
    {"F8 FA F9 FD FF", 2, "2F F8 00 00 2F FA 00 00 2F F9 00 00 2F FD 00 00 2F FF 00 00"},
    {"F1 23", 0, "02 F1 23 00"},
    {"F3 05", 0, "02 F3 05 00"},
    {"F2 10 20", 0, "03 F2 10 20"},
    {"F2 10 F8 20", 0, "0F F8 00 00 03 F2 10 20"},
    {"F1 23 24", 0, "02 F1 23 00"},                   // data after system common dropped
    {"F6", 0, "05 F6 00 00"},
    {"90 3C 64 F6 3E 64", 0, "09 90 3C 64 05 F6 00 00"},
    {"90 3C 64 F5 3E 64", 0, "09 90 3C 64"},
    {"F4 3C", 0, ""},
    {"90 3C 64 F7 3E 64", 0, "09 90 3C 64 09 90 3E 64"},  // a stray 0xF7 keeps running status
    {"90 3C F7 64", 0, "09 90 3C 64"},
    {"3C 64", 0, ""},
    {"F7 3C", 0, ""},
    {"90 3C 80 3C 40", 0, "08 80 3C 40"},             // a new status drops a half message
    {"90 F8 3C F8 64 F8", 0, "0F F8 00 00 0F F8 00 00 09 90 3C 64 0F F8 00 00"},
};

TEST(CodecEncode, EachCaseEncodesAlikeInEveryChunking) {
    for (const EncodeCase& c : kEncodeCases) {
        const Bytes input = Hex(c.input);
        SCOPED_TRACE(std::string("input ") + c.input + " cable " + std::to_string(c.cable));
        const EncodeResult whole = EncodeInChunks(input, c.cable, {});
        EXPECT_TRUE(whole.allConsumed);
        EXPECT_EQ(ToHex(whole.packets), ToHex(PacketsHex(c.packets)));

        std::vector<std::vector<size_t>> chunkings;
        std::vector<size_t> byteByByte;
        for (size_t i = 1; i < input.size(); ++i) {
            byteByByte.push_back(i);
            chunkings.push_back({i});
        }
        chunkings.push_back(byteByByte);
        for (const auto& cuts : chunkings) {
            const EncodeResult r = EncodeInChunks(input, c.cable, cuts);
            EXPECT_TRUE(r.allConsumed) << cuts.size() << " cuts";
            EXPECT_EQ(ToHex(r.packets), ToHex(whole.packets)) << cuts.size() << " cuts, first " << cuts[0];
            EXPECT_EQ(r.state, whole.state);
        }
    }
}

TEST(CodecEncode, MessageSplitAcrossCallsGoesOutWithTheSecond) {
    RecordingPacketSink sink;
    const Bytes first = Hex("90 3C"), second = Hex("64");
    ULONG remaining = 2;
    PacketizerState s = MidiPacketizer::Encode({}, 0, first.data(), &remaining, sink);
    EXPECT_EQ(remaining, 0u);
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_EQ(s, (PacketizerState{0x90, 0x3C, 0, 1}));
    remaining = 1;
    s = MidiPacketizer::Encode(s, 0, second.data(), &remaining, sink);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(ToHex(sink.packets), "09 90 3C 64");
    EXPECT_EQ(s, (PacketizerState{0x90, 0x3C, 0, 0}));
}

TEST(CodecEncode, StateAfterEachInputKeepsWhatTheNextByteNeeds) {
    const struct {
        const char* input;
        PacketizerState state;
    } cases[] = {
        {"", {0, 0, 0, 0}},
        {"F0", {0xF0, 0xF0, 0, 1}},
        {"F0 01", {0xF0, 0xF0, 0x01, 2}},
        {"F0 01 02", {0xF0, 0xF0, 0x01, 0}},  // packet sent; held bytes are stale
        {"F0 01 02 03", {0xF0, 0x03, 0x01, 1}},
        {"F0 F7", {0, 0xF0, 0, 0}},
        {"C0 05", {0xC0, 0, 0, 0}},
        {"90 3C 64", {0x90, 0x3C, 0, 0}},
        {"90 3C 64 3E", {0x90, 0x3E, 0, 1}},
        {"F2 10", {0xF2, 0x10, 0, 1}},
        {"F2 10 20", {0, 0x10, 0, 0}},
        {"90 3C F8", {0x90, 0x3C, 0, 1}},     // real time leaves the state alone
        {"90 3C F5", {0, 0x3C, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeInChunks(Hex(c.input), 0, {}).state, c.state) << c.input;
    }
}

// A mixed stream stopped for room before each of its bytes in turn: exactly the bytes before
// the stop are consumed, and resuming yields the packets of an unhindered run, none lost or
// split. HasRoom is asked once before every byte, also before bytes that put nothing.
TEST(CodecEncode, StopsForRoomBeforeAByteWithoutLosingAnything) {
    const Bytes input = Hex("90 3C 64 3E F8 64 F0 01 02 03 F8 04 F7 F6 C1 05 F4 33 F2 01 02 F0 05 91 10 20 F7 3C");
    RecordingPacketSink reference;
    ULONG all = static_cast<ULONG>(input.size());
    const PacketizerState endState = MidiPacketizer::Encode({}, 3, input.data(), &all, reference);
    EXPECT_EQ(reference.hasRoomCalls, static_cast<long>(input.size()));

    for (size_t stop = 0; stop <= input.size(); ++stop) {
        RecordingPacketSink sink;
        sink.roomAnswers = static_cast<long>(stop);
        ULONG remaining = static_cast<ULONG>(input.size());
        PacketizerState s = MidiPacketizer::Encode({}, 3, input.data(), &remaining, sink);
        ASSERT_EQ(input.size() - remaining, stop);
        const size_t packetsAtStop = sink.packets.size();
        const PacketizerState stoppedState = s;
        // Asking again while there is still no room changes nothing.
        ULONG again = remaining;
        s = MidiPacketizer::Encode(s, 3, input.data() + stop, &again, sink);
        if (remaining != 0) {
            EXPECT_EQ(again, remaining);
            EXPECT_EQ(s, stoppedState);
            EXPECT_EQ(sink.packets.size(), packetsAtStop);
        }
        sink.roomAnswers = -1;
        s = MidiPacketizer::Encode(s, 3, input.data() + stop, &remaining, sink);
        EXPECT_EQ(remaining, 0u);
        EXPECT_EQ(ToHex(sink.packets), ToHex(reference.packets)) << "stopped before byte " << stop;
        EXPECT_EQ(s, endState);
    }
}

// A call's bytes and the state it hands on must give what one byte per call gives: every
// three-byte input over bytes of each kind, from each kind of held state, with room running
// out before each byte in turn, yields the same packets, state, bytes consumed and HasRoom
// questions in one call as fed one byte per call.
TEST(CodecEncode, WholeMessagesInOneCallMatchOneByteAtATime) {
    const uint8_t kinds[] = {0x00, 0x7F, 0x80, 0x9F, 0xBF, 0xC0, 0xDF, 0xE0, 0xEF,
                             0xF0, 0xF1, 0xF2, 0xF4, 0xF6, 0xF7, 0xF8};
    const PacketizerState held[] = {
        {0, 0, 0, 0},          {0x90, 0x3C, 0, 0}, {0x90, 0x3C, 0, 1}, {0xC3, 0x11, 0, 0},
        {0xF0, 0xF0, 0, 1},    {0xF0, 0x01, 0x02, 2}, {0xF0, 0x05, 0x06, 0}, {0xF3, 0, 0, 0},
        {0xF2, 0x09, 0, 1},
    };
    for (const PacketizerState& start : held) {
        for (long room = -1; room <= 3; ++room) {
            for (uint8_t a : kinds) {
                for (uint8_t b : kinds) {
                    for (uint8_t c : kinds) {
                        const uint8_t input[3] = {a, b, c};
                        RecordingPacketSink whole, single;
                        whole.roomAnswers = single.roomAnswers = room;

                        ULONG left = 3;
                        const PacketizerState wholeState = MidiPacketizer::Encode(start, 9, input, &left, whole);
                        PacketizerState singleState = start;
                        ULONG consumed = 0;
                        while (consumed < 3) {
                            ULONG one = 1;
                            singleState = MidiPacketizer::Encode(singleState, 9, input + consumed, &one, single);
                            if (one != 0) break;  // stopped for room
                            ++consumed;
                        }

                        const std::string what = ToHex(Bytes(input, input + 3)) + " from " +
                                                 ToHex(Bytes{start.status, start.data1, start.data2, start.count}) +
                                                 " room " + std::to_string(room);
                        ASSERT_EQ(3 - left, consumed) << what;
                        ASSERT_EQ(ToHex(whole.packets), ToHex(single.packets)) << what;
                        ASSERT_EQ(wholeState, singleState) << what;
                        ASSERT_EQ(whole.hasRoomCalls, single.hasRoomCalls) << what;
                    }
                }
            }
        }
    }
}

TEST(CodecEncode, NoRoomFromTheStartConsumesNothing) {
    const PacketizerState held{0xF0, 0x12, 0x34, 2};
    const Bytes input = Hex("56 F8 F7");
    RecordingPacketSink sink;
    sink.roomAnswers = 0;
    ULONG remaining = 3;
    EXPECT_EQ(MidiPacketizer::Encode(held, 0, input.data(), &remaining, sink), held);
    EXPECT_EQ(remaining, 3u);
    EXPECT_TRUE(sink.packets.empty());
}

TEST(CodecEncode, ZeroBytesAsksNothing) {
    RecordingPacketSink sink;
    ULONG remaining = 0;
    const PacketizerState held{0x90, 0x3C, 0, 1};
    EXPECT_EQ(MidiPacketizer::Encode(held, 0, nullptr, &remaining, sink), held);
    EXPECT_EQ(sink.hasRoomCalls, 0);
}

}  // namespace
}  // namespace codec_test
