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
ToolRun RunTool(const std::vector<std::string>& args, int timeoutSeconds = 60);

// A fresh temporary folder for this test process, and a file in it with `bytes`.
std::string TempFile(const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace simtest
