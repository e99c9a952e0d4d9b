// Progress on standard error, driven by a clock the test moves: a bar at a terminal, redrawn
// at most every 100 ms; elsewhere nothing, or, when the command asks, a line every 5 s of real
// time and a last one at the end, and none at all for a run shorter than that.
#include "progress_bar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kvmdsim {
namespace {

using namespace std::chrono_literals;

struct FakeOutput {
    FILE* file = std::tmpfile();
    ProgressBar::Clock::time_point now{};
    ~FakeOutput() { std::fclose(file); }

    ProgressBar::Output Make(bool terminal, bool lines) {
        ProgressBar::Output o;
        o.stream = file;
        o.terminal = terminal;
        o.linesOtherwise = lines;
        o.now = [this] { return now; };
        return o;
    }
    std::string Written() {
        std::fflush(file);
        std::string text;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) text += char(c);
        return text;
    }
};

// Updates the bar every `step` of real time for `length`; the amount done in seconds is the
// real time taken.
void Progress(ProgressBar& bar, FakeOutput& out, std::chrono::milliseconds step, std::chrono::milliseconds length) {
    for (auto t = 0ms; t <= length; t += step) {
        out.now = ProgressBar::Clock::time_point{} + t;
        char note[32];
        std::snprintf(note, sizeof(note), "%.1f / 10.0 s", double(t.count()) / 1000);
        bar.Update(double(t.count()) / 1000, note);
    }
}

TEST(ProgressBarTest, NotAtATerminalALongRunWritesALineEveryFiveSecondsAndAtTheEnd) {
    FakeOutput out;
    {
        ProgressBar bar("play", 10.0, out.Make(false, true));
        Progress(bar, out, 250ms, 12750ms);
        bar.Finish("12.8 / 10.0 s");
    }
    EXPECT_EQ(out.Written(), "play: 50% 5.0 / 10.0 s\nplay: 100% 10.0 / 10.0 s\nplay: 100% 12.8 / 10.0 s\n");
}

TEST(ProgressBarTest, NotAtATerminalAShortRunOrACommandThatAsksForNoLinesWritesNothing) {
    for (bool lines : {true, false}) {
        FakeOutput out;
        {
            ProgressBar bar("play", 10.0, out.Make(false, lines));
            Progress(bar, out, 250ms, lines ? 4750ms : 60000ms);
            bar.Finish("done");
        }
        EXPECT_EQ(out.Written(), "") << "lines asked: " << lines;
    }
}

TEST(ProgressBarTest, AtATerminalTheBarIsRedrawnAtMostEveryHundredMilliseconds) {
    FakeOutput out;
    {
        ProgressBar bar("tune", 10.0, out.Make(true, true));
        Progress(bar, out, 40ms, 200ms);  // updates at 0, 40, 80, 120, 160, 200 ms
        bar.Finish("end");
    }
    const std::string written = out.Written();
    size_t draws = 0;
    for (char c : written) draws += c == '\r';
    EXPECT_EQ(draws, 2u + 1u) << "drawn at 0 and 120 ms (not 40 or 80 ms after), and at the end:\n" << written;
    EXPECT_NE(written.find("\rtune [##############################] 100% end\033[K\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("tune: "), std::string::npos) << "no plain lines at a terminal";
}

}  // namespace
}  // namespace kvmdsim
