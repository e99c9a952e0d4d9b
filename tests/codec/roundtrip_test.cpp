// Round trip over seeded random well-formed MIDI streams: decoding the packets that Encode
// puts gives the stream back with running status expanded and each real-time byte moved
// ahead of the bytes of the message it interrupted that were still held.
#include <gtest/gtest.h>

#include <random>

#include "codec_test_support.h"

namespace codec_test {
namespace {

struct Stream {
    Bytes input;
    Bytes expected;
};

class StreamGenerator {
public:
    explicit StreamGenerator(uint32_t seed) : rng_(seed) {}

    Stream Make(int messages) {
        Stream s;
        uint8_t running = 0;
        for (int m = 0; m < messages; ++m) {
            Bytes in, out;
            bool sysex = false;
            switch (Pick(10)) {
            case 0: {  // system exclusive, every length mod 3
                sysex = true;
                in.push_back(0xF0);
                const int n = static_cast<int>(Pick(12));
                for (int i = 0; i < n; ++i) in.push_back(Data());
                in.push_back(0xF7);
                out = in;
                running = 0;
                break;
            }
            case 1: {  // system common
                switch (Pick(4)) {
                case 0: in = {0xF1, Data()}; break;
                case 1: in = {0xF3, Data()}; break;
                case 2: in = {0xF2, Data(), Data()}; break;
                default: in = {0xF6}; break;
                }
                out = in;
                running = 0;
                break;
            }
            default: {  // channel message, three times in four on the running status
                uint8_t status = running;
                if (status == 0 || Pick(4) == 0) status = static_cast<uint8_t>(0x80 + Pick(0x70));
                const int data = (status >= 0xC0 && status <= 0xDF) ? 1 : 2;
                out.push_back(status);
                if (status != running) in.push_back(status);
                for (int i = 0; i < data; ++i) {
                    const uint8_t d = Data();
                    in.push_back(d);
                    out.push_back(d);
                }
                running = status;
                break;
            }
            }
            Interleave(in, out, sysex, s);
        }
        return s;
    }

private:
    uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    uint8_t Data() { return static_cast<uint8_t>(Pick(0x80)); }
    uint8_t RealTime() {
        static const uint8_t kinds[] = {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
        return kinds[Pick(8)];
    }

    // Appends one message with real-time bytes inserted at random input positions. A
    // real-time byte inserted after j input bytes of the message comes out after the bytes
    // already sent by then: none of a channel or common message before its last byte, and
    // the completed packets of three bytes of a system exclusive.
    void Interleave(const Bytes& in, const Bytes& out, bool sysex, Stream& s) {
        std::vector<std::pair<size_t, uint8_t>> inserted;  // output position, byte
        for (size_t j = 0; j <= in.size(); ++j) {
            while (Pick(6) == 0) {
                const uint8_t rt = RealTime();
                s.input.push_back(rt);
                size_t sent = j == in.size() ? out.size() : 0;
                if (sysex && j < in.size()) sent = 3 * (j / 3);
                inserted.emplace_back(sent, rt);
            }
            if (j < in.size()) s.input.push_back(in[j]);
        }
        size_t next = 0;
        for (size_t k = 0; k <= out.size(); ++k) {
            while (next < inserted.size() && inserted[next].first == k) s.expected.push_back(inserted[next++].second);
            if (k < out.size()) s.expected.push_back(out[k]);
        }
    }

    std::mt19937 rng_;
};

TEST(CodecRoundTrip, SeededRandomStreamsDecodeToTheExpandedStream) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        StreamGenerator gen(seed);
        const Stream stream = gen.Make(150);
        std::mt19937 chunks(seed * 7919u);
        RecordingPacketSink sink;
        PacketizerState state{};
        const ULONG cable = seed % 16;
        for (size_t at = 0; at < stream.input.size();) {
            ULONG n = std::min<ULONG>(static_cast<ULONG>(stream.input.size() - at), 1 + chunks() % 9);
            const ULONG given = n;
            state = MidiPacketizer::Encode(state, cable, stream.input.data() + at, &n, sink);
            ASSERT_EQ(n, 0u);
            at += given;
        }
        EXPECT_EQ(state.count, 0) << "seed " << seed;  // every message complete
        for (const UsbMidiPacket& p : sink.packets) {
            ASSERT_EQ(p.Cable(), cable) << "seed " << seed;
            ASSERT_NE(MidiDepacketizer::DecodedLength(p), 0u) << "seed " << seed << " packet " << ToHex({p});
        }
        const Bytes decoded = DecodeAll(sink.packets);
        ASSERT_EQ(ToHex(decoded), ToHex(stream.expected)) << "seed " << seed << "\ninput " << ToHex(stream.input);
    }
}

}  // namespace
}  // namespace codec_test
