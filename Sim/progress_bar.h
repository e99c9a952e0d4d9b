// A progress bar on the terminal, in real time, for a person watching a long step. It draws on
// standard error and only when that is a terminal, so output piped or in JSON stays clean.
#pragma once

#include <chrono>
#include <string>

namespace kvmdsim {

class ProgressBar {
public:
    ProgressBar(std::string label, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Shows `done` of `total`; redraws at most every 50 ms of real time.
    void Show(double done, double total);
    // Completes the bar and ends its line.
    void Done();

private:
    void Draw(double fraction);
    std::string label_;
    bool enabled_;
    bool open_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace kvmdsim
