/*
 * Draws a one-line text bar by rewriting the same terminal line. Update drops calls that follow
 * the last drawing too closely, whereas Finish ignores that limit so that the full bar is shown.
 */
#include "progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kvmdsim {
namespace {

constexpr int kWidth = 30;
constexpr auto kRedraw = std::chrono::milliseconds(100);

}  // namespace

ProgressBar::ProgressBar(std::string label, double total)
    : label_(std::move(label)), total_(total), shown_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() {
    // A command that stopped early leaves the terminal on a fresh line.
    if (shown_ && !finished_) std::fputc('\n', stderr);
}

void ProgressBar::Update(double done, const std::string& note) {
    if (!shown_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < kRedraw) return;
    lastDraw_ = now;
    Draw(done, note);
}

void ProgressBar::Finish(const std::string& note) {
    if (!shown_ || finished_) return;
    Draw(total_, note);
    std::fputc('\n', stderr);
    finished_ = true;
}

void ProgressBar::Draw(double done, const std::string& note) {
    // A total of 0 counts as full, which avoids a division by zero; 45 of 60 gives 0.75, hence 22
    // cells and 75%.
    double part = total_ > 0 ? std::clamp(done / total_, 0.0, 1.0) : 1.0;
    int filled = int(part * kWidth);
    std::string bar(size_t(filled), '#');
    bar.resize(kWidth, '.');
    // The closing escape sequence erases what a longer earlier note left behind.
    std::fprintf(stderr, "\r%s [%s] %3d%% %s\033[K", label_.c_str(), bar.c_str(), int(part * 100), note.c_str());
    std::fflush(stderr);
}

}  // namespace kvmdsim
