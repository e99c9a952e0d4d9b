/*
 * Runs the tool at KVMD_SIM_PATH in a forked child whose standard output and error go into two
 * pipes, and gathers both streams and the exit status in a ToolRun. One poll loop drains both
 * pipes until each reaches end of file or the deadline passes; only then is the child reaped. The
 * ToolRun methods interpret the collected text afterwards, and TempFile separately writes input
 * files whose paths can be passed as arguments.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace simtest {

nlohmann::json ToolRun::Json() const { return nlohmann::json::parse(out, nullptr, false); }

std::vector<std::string> ToolRun::ErrLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// In the child, before exec.
void LimitMemory(uint64_t bytes) {
    if (kSanitized) {
        std::string megabytes = std::to_string(bytes >> 20);
        for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* old = getenv(name);
            // Appended after the caller's own options, which stay in force; where an option is
            // repeated, the sanitizer runtime takes the later one.
            std::string options = std::string(old != nullptr ? old : "") + ":hard_rss_limit_mb=" + megabytes;
            setenv(name, options.c_str(), 1);
        }
        return;
    }
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& args, int timeoutSeconds, uint64_t memoryLimit) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    std::vector<char*> argv{const_cast<char*>(KVMD_SIM_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        if (memoryLimit != 0) LimitMemory(memoryLimit);
        execv(KVMD_SIM_PATH, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and the caller sees status 127.
        _exit(127);
    }
    // While the parent holds a write end, read never reports end of file, and the loop would run
    // until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    ToolRun run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int open = 2;
    bool killed = false;
    while (open > 0) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, left) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe closed with nothing left to read may report POLLHUP alone; the read then
            // returns 0 and retires it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string TempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Set up once per process, at the first call; the process id keeps test binaries running in
    // parallel apart.
    static const std::filesystem::path folder = [] {
        auto p = std::filesystem::temp_directory_path() / ("kvmd_sim_test_" + std::to_string(getpid()));
        std::filesystem::remove_all(p);
        std::filesystem::create_directories(p);
        return p;
    }();
    std::filesystem::path path = folder / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

}  // namespace simtest
