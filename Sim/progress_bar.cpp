/*
 * Shows progress as a redrawn bar on a terminal, as occasional plain lines if asked for, or not at
 * all. Update limits its output by the clock in Output, and Finish ends the display, after which
 * both calls do nothing.
 */
#include "progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kvmdsim {
namespace {

constexpr int kWidth = 30;
constexpr auto kRedraw = std::chrono::milliseconds(100);

}  // namespace

ProgressBar::Output::Output() : terminal(isatty(STDERR_FILENO) == 1) {}

ProgressBar::ProgressBar(std::string label, double total, Output output)
    : label_(std::move(label)), total_(total), output_(std::move(output)) {
    // The first line is due a full interval after construction, so a short run prints none.
    if (!output_.terminal && output_.linesOtherwise) nextLine_ = output_.now() + kLineInterval;
}

ProgressBar::~ProgressBar() {
    // A command that stopped early leaves the terminal on a fresh line.
    if (output_.terminal && !finished_) std::fputc('\n', output_.stream);
}

void ProgressBar::Update(double done, const std::string& note) {
    if (finished_) return;
    if (output_.terminal) {
        auto now = output_.now();
        // drawn_ lets the first update through at once.
        if (drawn_ && now - lastDraw_ < kRedraw) return;
        drawn_ = true;
        lastDraw_ = now;
        Draw(done, note);
    } else if (output_.linesOtherwise) {
        auto now = output_.now();
        if (now < nextLine_) return;
        // Counted from now, so a late update causes no burst: lines due at 5 s and written at 7 s
        // are next due at 12 s.
        nextLine_ = now + kLineInterval;
        Line(done, note);
    }
}

void ProgressBar::Finish(const std::string& note) {
    if (finished_) return;
    finished_ = true;
    if (output_.terminal) {
        Draw(total_, note);
        std::fputc('\n', output_.stream);
    } else if (linesWritten_) {
        Line(total_, note);
    }
}

// A total of zero counts as complete, which avoids dividing by it.
double ProgressBar::Part(double done) const { return total_ > 0 ? std::clamp(done / total_, 0.0, 1.0) : 1.0; }

void ProgressBar::Draw(double done, const std::string& note) {
    int filled = int(Part(done) * kWidth);
    std::string bar(size_t(filled), '#');
    bar.resize(kWidth, '.');
    // The carriage return overwrites the old bar, and the escape sequence erases what a longer
    // note left behind.
    std::fprintf(output_.stream, "\r%s [%s] %3d%% %s\033[K", label_.c_str(), bar.c_str(), int(Part(done) * 100),
                 note.c_str());
    std::fflush(output_.stream);
}

void ProgressBar::Line(double done, const std::string& note) {
    std::fprintf(output_.stream, "%s: %d%% %s\n", label_.c_str(), int(Part(done) * 100), note.c_str());
    std::fflush(output_.stream);
    linesWritten_ = true;
}

}  // namespace kvmdsim
