#include "progress_bar.h"

#include <unistd.h>

#include <cstdio>

namespace kvmdsim {

ProgressBar::ProgressBar(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled && isatty(STDERR_FILENO)) {}

ProgressBar::~ProgressBar() { Done(); }

void ProgressBar::Show(double done, double total) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (open_ && now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    Draw(total > 0 ? done / total : 1.0);
}

void ProgressBar::Done() {
    if (!enabled_ || !open_) return;
    Draw(1.0);
    std::fputc('\n', stderr);
    open_ = false;
    enabled_ = false;
}

void ProgressBar::Draw(double fraction) {
    constexpr int kWidth = 40;
    fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    int filled = int(fraction * kWidth + 0.5);
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled, "########################################",
                 kWidth - filled, "", int(fraction * 100 + 0.5));
    std::fflush(stderr);
    open_ = true;
}

}  // namespace kvmdsim
