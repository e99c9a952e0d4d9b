// A progress bar on standard error for a person at a terminal: redrawn at most ten times a
// second of real time, and not drawn at all when standard error is not a terminal (a pipe, a
// file, a test).
#pragma once

#include <chrono>
#include <string>

namespace kvmdsim {

class ProgressBar {
public:
    // `label` before the bar; `total` is the amount that fills it (virtual seconds, steps ...).
    ProgressBar(std::string label, double total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // `done` of the total; `note` is shown after the bar (e.g. "12.3 / 40.0 s").
    void Update(double done, const std::string& note = {});
    // Draws the full bar once more and ends its line.
    void Finish(const std::string& note = {});

private:
    void Draw(double done, const std::string& note);

    std::string label_;
    double total_;
    bool shown_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace kvmdsim
