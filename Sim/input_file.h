// Files named on the command line, read whole within a size limit. Only a regular file is
// read: a folder, a FIFO, a device or a socket is refused before a byte is read (a FIFO with
// no writer would wait for ever, /dev/zero never ends), and so is a file past the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvmdsim {

// The largest MIDI file `play` reads, and the largest keyboard script `monitor` reads.
inline constexpr size_t kLargestMidiFile = 64u << 20;
inline constexpr size_t kLargestScript = 16u << 20;

// Reads the regular file at `path`, at most `limit` bytes; `what` names what it should be ("a
// MIDI file"). Empty when read; otherwise one line beginning with the path.
std::string ReadInputFile(const std::string& path, size_t limit, const std::string& what, std::vector<uint8_t>& out);

}  // namespace kvmdsim
