// Runs the built kvmd-sim as a user would, as a child process, and collects what it printed
// and its exit status. Also writes the files a test hands it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

struct ToolRun {
    int status = -1;  // exit status; -1 when the process did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
    // Standard output parsed as JSON (a discarded value when it is not one document).
    nlohmann::json Json() const;
    // The lines of standard error.
    std::vector<std::string> ErrLines() const;
};

// kvmd-sim with `args`; the child is killed after `timeoutSeconds` (a hang is a failure).
// With `memoryLimit` (bytes) the child cannot grow past it: its address space is limited
// (RLIMIT_AS), or, in a sanitizer build, whose shadow memory needs a vast address space, the
// sanitizer's hard limit on resident memory aborts it. Either way a run that reads without
// bound dies instead of exiting with its status.
ToolRun RunTool(const std::vector<std::string>& args, int timeoutSeconds = 60, uint64_t memoryLimit = 0);

// A fresh temporary folder for this test process, and a file in it with `bytes`.
std::string TempFile(const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace simtest
