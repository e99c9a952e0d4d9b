// kvmd-sim's MIDI file reader checked against mido, an independent reader (Debian's
// python3-mido), over a corpus made for the cases where readers go wrong (smf_corpus.h) and
// a dense file: the same messages, bytes and times, the same stream, the same tempo-map
// duration. The plain second reader that `play` compares recordings with must give mido's
// stream too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <span>
#include <utility>

#include "midi_file.h"
#include "run_tool.h"
#include "smf_corpus.h"

namespace simtest {
namespace {

// Times agree to a microsecond: mido adds up seconds in floating point, we count 100 ns.
constexpr double kTimeTolerance = 1e-6;

std::string Hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// What mido makes of one file.
struct MidoView {
    int format = -1;
    int tracks = -1;
    double duration = -1;
    std::vector<std::pair<double, std::string>> messages;  // seconds, bytes in hex
};

// mido's view of each of `files`, by path. Fails the test when mido cannot run.
std::map<std::string, MidoView> AskMido(const std::vector<std::string>& files) {
    std::string output = TempFile("mido.txt", {});
    std::string command = std::string(KV_MIDO_PYTHON) + " " + KV_MIDO_ORACLE;
    for (const std::string& f : files) command += " '" + f + "'";
    command += " > '" + output + "'";
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    std::map<std::string, MidoView> views;
    std::ifstream in(output);
    std::string word, path;
    size_t count = 0;
    while (in >> word >> path) {  // "file PATH", then "format F tracks T duration D messages N"
        MidoView& view = views[path];
        in >> word >> view.format >> word >> view.tracks >> word >> view.duration >> word >> count;
        view.messages.resize(count);
        for (auto& [seconds, hex] : view.messages) in >> seconds >> hex;
        if (!in) ADD_FAILURE() << "mido's answer for " << path << " is cut short";
    }
    return views;
}

// Compares our reader and the plain reader with mido's view of one file.
void ExpectSameAsMido(const std::string& name, const Bytes& file, const MidoView& mido) {
    SCOPED_TRACE(name);
    ASSERT_GE(mido.format, 0) << "mido gave nothing";
    kvmdsim::Tune tune;
    ASSERT_EQ(kvmdsim::LoadTuneFromBytes(file, tune), "");
    EXPECT_EQ(tune.format, mido.format);
    EXPECT_EQ(tune.tracks, mido.tracks);
    ASSERT_EQ(tune.messages.size(), mido.messages.size());
    std::string midoStream;
    for (size_t i = 0; i < mido.messages.size(); ++i) {
        const auto& [seconds, bytes] = mido.messages[i];
        midoStream += bytes;
        ASSERT_EQ(Hex(tune.BytesOf(i)), bytes) << "message " << i;
        ASSERT_NEAR(double(tune.messages[i].time) / 1e7, seconds, kTimeTolerance) << "message " << i;
    }
    EXPECT_NEAR(double(tune.duration) / 1e7, mido.duration, kTimeTolerance);
    EXPECT_EQ(Hex(tune.Stream()), midoStream);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(kvmdsim::PlainSmfStream(file, plain));
    EXPECT_EQ(Hex(plain), midoStream) << "the plain reader";
}

TEST(MidiOracleTest, ReaderAgreesWithMidoOnEveryCorpusFile) {
    const std::vector<CorpusFile> corpus = SmfCorpus();
    std::vector<std::string> paths;
    for (size_t i = 0; i < corpus.size(); ++i)
        paths.push_back(TempFile("corpus" + std::to_string(i) + ".mid", corpus[i].file));
    std::map<std::string, MidoView> mido = AskMido(paths);
    for (size_t i = 0; i < corpus.size(); ++i) ExpectSameAsMido(corpus[i].name, corpus[i].file, mido[paths[i]]);
}

TEST(MidiOracleTest, ReaderAgreesWithMidoOnATenMinuteDenseFile) {
    const Bytes dense = DenseFile(600);
    const std::string path = TempFile("dense.mid", dense);
    std::map<std::string, MidoView> mido = AskMido({path});
    EXPECT_GT(mido[path].messages.size(), 600000u) << "dense enough";
    ExpectSameAsMido("dense file", dense, mido[path]);
}

}  // namespace
}  // namespace simtest
