// Progress on standard error. For a person at a terminal, a bar redrawn at most ten times a
// second of real time. When standard error is not a terminal (a pipe, a file, a test) nothing
// is drawn, unless the command asks for lines: then a long run writes one plain line every
// five seconds of real time (a run shorter than that writes none).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace kvmdsim {

class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;

    // Where the progress goes; a test replaces the stream, the terminal check and the clock.
    struct Output {
        FILE* stream = stderr;
        bool terminal;             // the stream is a terminal
        bool linesOtherwise = false;  // not a terminal: a line every kLineInterval
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        Output();                  // standard error, as it is
    };
    static constexpr auto kLineInterval = std::chrono::seconds(5);

    // `label` before the bar; `total` is the amount that fills it (virtual seconds, steps ...).
    ProgressBar(std::string label, double total, Output output = {});
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // `done` of the total; `note` is shown after the bar (e.g. "12.3 / 40.0 s").
    void Update(double done, const std::string& note = {});
    // Draws the full bar once more and ends its line; after progress lines, writes a last one.
    void Finish(const std::string& note = {});

private:
    void Draw(double done, const std::string& note);
    void Line(double done, const std::string& note);
    double Part(double done) const;  // of the total, 0 to 1

    std::string label_;
    double total_;
    Output output_;
    bool finished_ = false;
    bool drawn_ = false;
    Clock::time_point lastDraw_{};
    Clock::time_point nextLine_{};
    bool linesWritten_ = false;
};

}  // namespace kvmdsim
