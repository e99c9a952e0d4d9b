#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvmdsim {
namespace {

constexpr size_t kChunk = 1u << 16;

// Closes the descriptor when it goes.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// What a file of `mode` is, when it is not a regular file.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string Megabytes(size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

std::string ReadInputFile(const std::string& path, size_t limit, const std::string& what, std::vector<uint8_t>& out) {
    out.clear();
    // Without O_NONBLOCK, opening a FIFO waits for its writer; the type is checked right after.
    Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return path + ": " + std::strerror(errno);
    struct stat status {};
    if (fstat(file.fd, &status) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(status.st_mode)) return path + ": " + KindOf(status.st_mode) + ", not " + what;
    const std::string tooLarge = path + ": larger than " + Megabytes(limit) + ", too large for " + what;
    if (status.st_size < 0 || uint64_t(status.st_size) > limit) return tooLarge;
    // The file may grow while it is read: never more than one byte past the limit.
    out.reserve(size_t(status.st_size));
    for (;;) {
        size_t have = out.size();
        size_t want = std::min(kChunk, limit + 1 - have);
        out.resize(have + want);
        ssize_t n = read(file.fd, out.data() + have, want);
        if (n < 0 && errno == EINTR) {
            out.resize(have);
            continue;
        }
        if (n < 0) {
            int error = errno;
            out.clear();
            return path + ": " + std::strerror(error);
        }
        out.resize(have + size_t(n));
        if (n == 0) break;
        if (out.size() > limit) {
            out.clear();
            return tooLarge;
        }
    }
    return {};
}

}  // namespace kvmdsim
