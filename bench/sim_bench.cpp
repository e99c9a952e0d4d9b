// kvmd-sim's speed, measured on the binary this build made: each case writes its input, runs
// `kvmd-sim` as a person would and reports how many times faster than real time the virtual
// time passed, and the peak resident memory of the run (the whole process) per message played.
//   play/dense     a 10-minute format-0 file: 16 channels, 300 notes a second, controllers,
//                  pitch bends and channel pressure, a few long system exclusives (665,010
//                  messages), through MidiOut1-1 of a high-speed unit
//   play/idle      a one-minute file with no message: the unit attached, the pin open and
//                  running, nothing sent
//   monitor/idle   a minute of `monitor` on a script with no message: the unit attached, a
//                  capture application waiting on MidiIn1-1
// Usage: sim_bench [--only NAME] [-- extra kvmd-sim options]; it prints one line per case.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One tick is one millisecond: 1000 ticks a quarter note at 1,000,000 microseconds a quarter.
constexpr int kTicksPerQuarter = 1000;
constexpr int kMicrosPerQuarter = 1000000;

void Vlq(Bytes& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = uint8_t(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(uint8_t(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

void Be(Bytes& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

// A format-0 file at one tick a millisecond holding `events` (time in ms, bytes as they go on
// the cable; a system exclusive is written as F0 <length> <bytes after F0>), ending at `endMs`.
struct Event {
    uint32_t ms;
    Bytes bytes;
};
Bytes FormatZero(const std::vector<Event>& events, uint32_t endMs) {
    Bytes track;
    Vlq(track, 0);
    track.insert(track.end(), {0xFF, 0x51, 0x03});
    Be(track, kMicrosPerQuarter, 3);
    uint32_t last = 0;
    for (const Event& e : events) {
        Vlq(track, e.ms - last);
        last = e.ms;
        if (e.bytes[0] == 0xF0) {
            track.push_back(0xF0);
            Vlq(track, uint32_t(e.bytes.size() - 1));
            track.insert(track.end(), e.bytes.begin() + 1, e.bytes.end());
        } else {
            track.insert(track.end(), e.bytes.begin(), e.bytes.end());
        }
    }
    Vlq(track, endMs - last);
    track.insert(track.end(), {0xFF, 0x2F, 0x00});
    Bytes file{'M', 'T', 'h', 'd'};
    Be(file, 6, 4);
    Be(file, 0, 2);
    Be(file, 1, 2);
    Be(file, kTicksPerQuarter, 2);
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    Be(file, uint32_t(track.size()), 4);
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

// Every 10 ms: three notes start and the three started 50 ms before end, three controllers and
// two pitch bends on rotating channels; every 120 ms a channel pressure; every minute a
// 256-byte system exclusive.
std::vector<Event> DenseEvents(uint32_t seconds) {
    std::vector<Event> events;
    const uint32_t steps = seconds * 100;
    uint32_t n = 0;
    for (uint32_t step = 0; step < steps; ++step) {
        const uint32_t ms = step * 10;
        if (ms % 60000 == 5000) {
            Bytes sysex{0xF0, 0x7D};
            for (int i = 0; i < 253; ++i) sysex.push_back(uint8_t((i * 7 + step) & 0x7F));
            sysex.push_back(0xF7);
            events.push_back({ms, sysex});
        }
        for (uint32_t k = 0; k < 3; ++k, ++n) {
            const uint8_t ch = uint8_t(n % 16), key = uint8_t(36 + (n * 5) % 60);
            if (step >= 5) {
                const uint32_t m = n - 15;
                events.push_back({ms, {uint8_t(0x80 | (m % 16)), uint8_t(36 + (m * 5) % 60), 0x40}});
            }
            events.push_back({ms, {uint8_t(0x90 | ch), key, uint8_t(64 + n % 63)}});
            events.push_back({ms, {uint8_t(0xB0 | ((ch + 3) % 16)), uint8_t(1 + k), uint8_t(n % 128)}});
        }
        for (uint32_t k = 0; k < 2; ++k)
            events.push_back({ms, {uint8_t(0xE0 | ((step + k * 8) % 16)), uint8_t(step % 128), uint8_t((step / 128) % 128)}});
        if (ms % 120 == 0) events.push_back({ms, {uint8_t(0xD0 | (step % 16)), uint8_t(step % 128)}});
    }
    // The notes still sounding end with the file.
    for (uint32_t m = n - 15; m < n; ++m)
        events.push_back({steps * 10, {uint8_t(0x80 | (m % 16)), uint8_t(36 + (m * 5) % 60), 0x40}});
    return events;
}

struct Run {
    bool ok = false;
    double wallSeconds = 0;
    long peakKiB = 0;
    std::string output;
};

// Runs kvmd-sim with `args`, its standard output to a file, and measures it.
Run RunSim(const std::vector<std::string>& args, const fs::path& outFile) {
    std::vector<std::string> all{KV_SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Run run;
    const auto start = std::chrono::steady_clock::now();
    // fork, not posix_spawn: a child that shares this process's memory until its exec (as
    // posix_spawn's does) has this process's peak counted as its own. A forked child starts
    // from this process's present size, which stays small (the inputs are made elsewhere).
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) < 0) _exit(127);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream in(outFile);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

bool Write(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

void Report(const char* name, const Run& run, double virtualSeconds, size_t messages) {
    if (!run.ok) {
        std::printf("%-14s FAILED\n%s\n", name, run.output.c_str());
        return;
    }
    std::printf("%-14s %8.3f s wall  %9.1f x real time  peak %7.1f MB", name, run.wallSeconds,
                virtualSeconds / run.wallSeconds, double(run.peakKiB) / 1024.0);
    if (messages > 0) std::printf("  %6.1f bytes/message (%zu messages)", double(run.peakKiB) * 1024.0 / double(messages), messages);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    std::vector<std::string> extra;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--") == 0) {
            extra.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fprintf(stderr, "usage: sim_bench [--only NAME] [-- kvmd-sim options]\n");
            return 2;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("sim_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    std::printf("kvmd-sim: %s\n", KV_SIM_PATH);
    if (only.empty() || only == "play/dense") {
        // The file is made by a child of its own, so that this process, whose size each run's
        // child starts from, never holds it.
        size_t messages = 0;
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return 1;
        const pid_t maker = fork();
        if (maker == 0) {
            const std::vector<Event> events = DenseEvents(600);
            const size_t count = events.size();
            const bool written = Write(dir / "dense.mid", FormatZero(events, 600000));
            _exit(written && write(pipeFds[1], &count, sizeof(count)) == sizeof(count) ? 0 : 1);
        }
        close(pipeFds[1]);
        int made = 0;
        if (maker < 0 || read(pipeFds[0], &messages, sizeof(messages)) != sizeof(messages) ||
            waitpid(maker, &made, 0) != maker || made != 0) {
            std::fprintf(stderr, "sim_bench: cannot make the dense file\n");
            return 1;
        }
        close(pipeFds[0]);
        Run run = RunSim(with({"play", (dir / "dense.mid").string(), "--json"}), dir / "dense.json");
        if (run.ok && run.output.find("\"equal\": true") == std::string::npos &&
            run.output.find("\"equal\":true") == std::string::npos)
            run.ok = false;
        Report("play/dense", run, 600.0, messages);
    }
    if (only.empty() || only == "play/idle") {
        Write(dir / "idle.mid", FormatZero({}, 60000));
        Report("play/idle", RunSim(with({"play", (dir / "idle.mid").string(), "--json"}), dir / "idle.json"), 60.0, 0);
    }
    if (only.empty() || only == "monitor/idle") {
        std::ofstream(dir / "empty.txt") << "# nothing\n";
        Report("monitor/idle",
               RunSim(with({"monitor", "--script", (dir / "empty.txt").string(), "--duration", "60", "--json"}),
                      dir / "monitor.json"),
               60.0, 0);
    }
    fs::remove_all(dir);
    return 0;
}
