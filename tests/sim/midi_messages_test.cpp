// MIDI byte streams cut into messages as a receiver cuts them: the monitor's splitter sees
// streams no tool run produces (running status, real-time bytes inside a SysEx, cut-off
// messages), so it is checked here on its own.
#include <gtest/gtest.h>

#include "midi_messages.h"

namespace {

using kvmdsim::MidiBytes;

TEST(MidiSplitterTest, StreamsComeOutAsWholeMessages) {
    struct Case {
        const char* name;
        MidiBytes stream;
        std::vector<MidiBytes> messages;
        uint64_t dropped;
    };
    const std::vector<Case> cases = {
        {"running status", {0x90, 60, 1, 62, 2, 0xC0, 5, 6}, {{0x90, 60, 1}, {0x90, 62, 2}, {0xC0, 5}, {0xC0, 6}}, 0},
        {"real-time inside a SysEx and a note",
         {0xF0, 1, 0xF8, 2, 0xF7, 0x90, 60, 0xFE, 1},
         {{0xF8}, {0xF0, 1, 2, 0xF7}, {0xFE}, {0x90, 60, 1}},
         0},
        {"system common cancels running status", {0x90, 60, 1, 0xF3, 5, 62, 2}, {{0x90, 60, 1}, {0xF3, 5}}, 2},
        {"SysEx cut off by a status byte", {0xF0, 1, 2, 0x80, 60, 0}, {{0x80, 60, 0}}, 1},
        {"stray F7 and data", {0xF7, 5, 0xF6}, {{0xF6}}, 2},
        {"message cut by the next", {0x90, 60, 0xB0, 7, 100}, {{0xB0, 7, 100}}, 1},
    };
    for (const Case& c : cases) {
        kvmdsim::MidiSplitter splitter;
        EXPECT_EQ(splitter.FeedAll(c.stream), c.messages) << c.name;
        EXPECT_EQ(splitter.Dropped(), c.dropped) << c.name;
        EXPECT_FALSE(splitter.Partial()) << c.name;
        // The compact form holds the same messages.
        const kvmdsim::MessageRun run = kvmdsim::SplitMessages(c.stream);
        ASSERT_EQ(run.size(), c.messages.size()) << c.name;
        for (size_t i = 0; i < run.size(); ++i)
            EXPECT_EQ(MidiBytes(run[i].begin(), run[i].end()), c.messages[i]) << c.name << ", message " << i;
    }
}

TEST(MidiSplitterTest, MissingMessagesAreCountedInOrder) {
    const std::vector<MidiBytes> sent = {{0x90, 1, 1}, {0xF8}, {0x90, 2, 2}, {0x90, 1, 1}};
    EXPECT_EQ(kvmdsim::MessagesMissing(sent, sent), 0u);
    EXPECT_EQ(kvmdsim::MessagesMissing(sent, {{0x90, 1, 1}, {0x90, 2, 2}}), 2u) << "the second note on is not the first";
    EXPECT_EQ(kvmdsim::MessagesMissing(sent, {{0xFE}, {0x90, 1, 1}, {0xF8}, {0x90, 2, 2}, {0x90, 1, 1}}), 0u);
    EXPECT_EQ(kvmdsim::MessagesMissing(sent, {}), 4u);
}

TEST(MidiSplitterTest, MissingMessagesAreCountedInOrderInTheCompactForm) {
    // The same cases as above, as a player counts them on a long recording.
    auto run = [](const MidiBytes& stream) { return kvmdsim::SplitMessages(stream); };
    const kvmdsim::MessageRun sent = run({0x90, 1, 1, 0xF8, 0x90, 2, 2, 0x90, 1, 1});
    EXPECT_EQ(kvmdsim::MessagesMissing(sent, sent), 0u);
    EXPECT_EQ(kvmdsim::MessagesMissing(sent, run({0x90, 1, 1, 0x90, 2, 2})), 2u);
    EXPECT_EQ(kvmdsim::MessagesMissing(sent, run({0xFE, 0x90, 1, 1, 0xF8, 0x90, 2, 2, 0x90, 1, 1})), 0u);
    EXPECT_EQ(kvmdsim::MessagesMissing(sent, kvmdsim::MessageRun{}), 4u);
    // A message equal in its first bytes only is not found.
    EXPECT_EQ(kvmdsim::MessagesMissing(run({0xF0, 1, 2, 0xF7}), run({0xF0, 1, 0xF7})), 1u);
}

}  // namespace
