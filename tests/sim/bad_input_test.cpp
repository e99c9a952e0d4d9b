// Bad input of every kind stops kvmd-sim with one short line on standard error, nothing on
// standard output and exit status 2, before the machine boots, and in bounded memory: files
// that are not regular files are refused before a byte is read, files past the size limit
// are refused whole, number options take plain decimal within their range and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "run_tool.h"
#include "smf_bytes.h"

namespace simtest {
namespace {

// What a refused run may use: far less than reading /dev/zero until the limit would take.
constexpr uint64_t kMemoryLimit = 1ull << 30;
// An error line that echoes a huge input whole is longer than this.
constexpr size_t kLongestLine = 240;

// Arguments over 40 characters are cut, so a 100000-character value adds 43 characters and a space
// to a failure message instead of flooding it.
std::string Shown(const std::vector<std::string>& args) {
    std::string shown;
    for (const std::string& a : args) shown += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
    return shown;
}

// The run is refused with one short line holding `says`.
void ExpectRefused(const std::vector<std::string>& args, const std::string& says) {
    const std::string shown = Shown(args);
    ToolRun run = RunTool(args, 30, kMemoryLimit);
    // The checks on status and standard output are non-fatal, so one failing run reports both;
    // output is cut to 400 characters because a broken run may print without end.
    EXPECT_EQ(run.status, 2) << shown << "\n" << run.out.substr(0, 400) << run.err.substr(0, 400);
    EXPECT_EQ(run.out, "") << shown;
    // Fatal, but it leaves only this helper: the length and text checks are skipped and the caller
    // goes on with its next case.
    ASSERT_EQ(run.ErrLines().size(), 1u) << shown << "\n" << run.err.substr(0, 400);
    // Counts all of standard error, newline included. The line count above can't catch an echoed
    // megabyte, since that is still one line.
    EXPECT_LE(run.err.size(), kLongestLine) << shown << "\n" << run.err.substr(0, 400);
    EXPECT_NE(run.err.find(says), std::string::npos) << shown << ": " << run.err.substr(0, 400);
}

// A file of `size` bytes, all zero, that takes no disk space.
std::string SparseFile(const std::string& name, uint64_t size) {
    // Creates the empty file first, because resize_file needs an existing one; growing it fills
    // the new range with zeros. On failure this overload throws, which fails the test.
    std::string path = TempFile(name, {});
    std::filesystem::resize_file(path, size);
    return path;
}

std::string Fifo(const std::string& name) {
    std::string path = TempFile(name, {});
    // TempFile is called for its path only: mkfifo fails with EEXIST while a file of that name is
    // there.
    std::filesystem::remove(path);
    // EXPECT, not ASSERT, because a fatal check can't be used in a function that returns a value.
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    return path;
}

TEST(SimBadInputTest, OnlyRegularFilesWithinTheLimitAreRead) {
    const std::string folder = std::filesystem::path(TempFile("x", {})).parent_path().string();
    // Nothing ever opens the writing end, so a plain blocking open for reading would hang here;
    // the tool has to find out the file's type before that.
    const std::string fifo = Fifo("no-writer");
    const uint64_t mb = 1ull << 20;
    // play reads up to 64 MB, monitor's scripts up to 16 MB.
    const std::string bigTune = SparseFile("big.mid", 64 * mb + 1);
    // One byte past the script limit, 16,777,217 bytes, yet well under the tune limit. So `play`
    // does read this file and refuses it for its content, while `monitor` refuses it for its size.
    const std::string bigScript = SparseFile("big.txt", 16 * mb + 1);
    const struct {
        std::string file;
        const char* asTune;
        const char* asScript;
    } cases[] = {
        {"/dev/zero", "/dev/zero: a device, not a MIDI file", "/dev/zero: a device, not a keyboard script"},
        {folder, "a folder, not a MIDI file", "a folder, not a keyboard script"},
        {fifo, "a FIFO, not a MIDI file", "a FIFO, not a keyboard script"},
        {bigTune, "larger than 64 MB, too large for a MIDI file", "larger than 16 MB, too large for a keyboard script"},
        {bigScript, "not a standard MIDI file", "larger than 16 MB, too large for a keyboard script"},
    };
    for (const auto& c : cases) {
        ExpectRefused({"play", c.file, "--json"}, c.asTune);
        ExpectRefused({"monitor", "--script", c.file}, c.asScript);
    }
}

TEST(SimBadInputTest, AScriptAtTheLimitIsReadAndAHugeLineIsNotEchoedWhole) {
    // 16 MB exactly: read, and refused for what it holds (zero bytes are no time).
    const std::string atLimit = SparseFile("limit.txt", 16ull << 20);
    // The doubled backslashes match the escaped text the tool prints, not real zero bytes. The
    // closing quote is left out because the echoed value is far longer than what is shown.
    ExpectRefused({"monitor", "--script", atLimit}, ":1: time \"\\x00\\x00");
    // All digits, so only the length sets it apart from an ordinary number; 1 << 20 is the 1048576
    // that the second check below looks for.
    const std::string mega(1 << 20, '7');
    const struct {
        std::string line;
        const char* says;
    } lines[] = {
        {mega + " 0 90 3C 64\n", ":1: time \"7777777777"},
        {"0 " + mega + " 90 3C 64\n", ":1: cable \"7777777777"},
        {"0 0 90 3C " + mega + "\n", ":1: \"7777777777"},
    };
    for (const auto& l : lines) {
        const std::string path = TempFile("huge-line.txt", std::vector<uint8_t>(l.line.begin(), l.line.end()));
        ExpectRefused({"monitor", "--script", path}, l.says);
        // ExpectRefused looks for one fragment per run, so the same file is run again to check
        // that the full length is reported beside the shortened text.
        ExpectRefused({"monitor", "--script", path}, "(1048576 characters)");
    }
}

TEST(SimBadInputTest, AZeroByteEndsNoNumberInAScript) {
    // The explicit lengths, 14 and 13, count the embedded zero byte and the newline. Without them
    // std::string would stop at the zero and the script would be just "5" or "0 0 90 3".
    const struct {
        std::string line;
        const char* says;
    } lines[] = {
        {std::string("5\0 0 90 3C 64\n", 14), ":1: time \"5\\x00\" is not a number"},
        {std::string("0 0 90 3\0 64\n", 13), ":1: \"3\\x00\" is not a hex byte"},
    };
    for (const auto& l : lines) {
        const std::string path = TempFile("zero.txt", std::vector<uint8_t>(l.line.begin(), l.line.end()));
        ExpectRefused({"monitor", "--script", path}, l.says);
    }
}

TEST(SimBadInputTest, NumberOptionsTakePlainDecimalsInTheirRange) {
    // A valid tune, so a refused `play` can only be due to its option.
    const std::string tune = TempFile("good.mid", OneTrack({0x00, 0x90, 60, 100}));
    const std::string past64 = "18446744073709551616";  // 2^64
    // Each row pairs a command line with a fragment of its error. Values past 64 bits have their
    // own message because wrapping would hide them: 2^64 would become 0, a valid seed, and 2^64 +
    // 1 would become 1. "-0" is refused for its sign, though its value is within 0 to 4.
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"monitor", "--duration", "nan"}, "--duration: \"nan\" is not a number from 0.001 to 3600 seconds"},
        {{"monitor", "--duration", "NaN"}, "\"NaN\" is not a number"},
        {{"monitor", "--duration", "inf"}, "\"inf\" is not a number"},
        {{"monitor", "--duration", "-1"}, "\"-1\" is not a number"},
        {{"monitor", "--duration", "0x10"}, "\"0x10\" is not a number"},
        {{"monitor", "--duration", "1e400"}, "\"1e400\" is not a number"},
        {{"monitor", "--duration", "3600.5"}, "\"3600.5\" is not a number"},
        {{"monitor", "--duration", std::string(100000, '1')}, "(100000 characters) is not a number"},
        {{"monitor", "--seed", "-1"}, "--seed: \"-1\" is not a whole number from 0 to 18446744073709551615"},
        {{"monitor", "--seed", past64}, "--seed: \"18446744073709551616\" is past 64 bits"},
        {{"monitor", "--seed", "99999999999999999999999999"}, "is past 64 bits"},
        {{"monitor", "--seed", "0x10"}, "\"0x10\" is not a whole number"},
        {{"monitor", "--seed", "+5"}, "\"+5\" is not a whole number"},
        {{"monitor", "--seed", ""}, "\"\" is not a whole number"},
        {{"--seed", "-1", "stress"}, "\"-1\" is not a whole number"},
        {{"play", tune, "--units", "-1"}, "--units: \"-1\" is not a whole number from 1 to 4"},
        {{"play", tune, "--units", "0x2"}, "\"0x2\" is not a whole number from 1 to 4"},
        {{"play", tune, "--unit", past64}, "--unit: \"18446744073709551616\" is past 64 bits"},
        {{"settings", "--units", "-0"}, "\"-0\" is not a whole number from 0 to 4"},
        {{"stress", "--steps", "-5"}, "--steps: \"-5\" is not a whole number from 1 to 10000000"},
        {{"stress", "--steps", "1e3"}, "\"1e3\" is not a whole number"},
        {{"stress", "--units", "18446744073709551617"}, "is past 64 bits"},
        {{"stress", "--faults", "all,none"}, "--faults: 'all' stands alone"},
        {{"stress", "--faults", "none,stall"}, "--faults: 'none' stands alone"},
        {{"stress", "--faults", "stall,all"}, "--faults: 'all' stands alone"},
        {{"stress", "--faults", "stall," + std::string(100000, 'x')}, "unknown fault \"xxxxxxxx"},
    };
    for (const auto& [args, says] : cases) ExpectRefused(args, says);
}

TEST(SimBadInputTest, AHugeArgumentIsShortenedInTheLineThatRefusesIt) {
    const std::string huge(100000, 'q');
    const std::vector<std::vector<std::string>> cases = {
        {"monitor", "--captures", huge}, {"settings", "--lang", huge},   {"settings", "--light-load", huge},
        {"play", "x", "--speed", huge},  {"play", "x", "--port", huge},  {"--verifier", huge, "demo"},
        {"play", huge},                  {"monitor", huge},              {"monitor", "--script", huge},
    };
    // The dots must directly follow the q's, which proves the value was cut, and the length limit
    // in ExpectRefused bounds the rest. Rows with the file "x" must fail on the huge option value,
    // as an error about "x" would hold no such run of q's.
    for (const auto& args : cases) ExpectRefused(args, "qqqqqqqqqqqqqqqqqqqqqqq...");
}

TEST(SimBadInputTest, TheLargestSeedIsTakenWhole) {
    ToolRun run = RunTool({"monitor", "--seed", "18446744073709551615", "--count", "--json"});
    // Fatal, because the JSON below is only worth parsing after a successful run.
    ASSERT_EQ(run.status, 0) << run.err;
    // Compared as a 64-bit integer: a seed that passed through a double on the way would come back
    // rounded to 2^64. This is the accepted side of the boundary whose refused side, one higher,
    // is tested above.
    EXPECT_EQ(run.Json()["seed"].get<uint64_t>(), 18446744073709551615ull);
}

}  // namespace
}  // namespace simtest
