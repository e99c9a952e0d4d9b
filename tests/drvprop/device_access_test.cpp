// Traffic with the driver: the four control-device names, the probe, the read from the first
// unit that answers, the write to every unit with the answers combined, the retry after
// 100 ms, and units that fail, reply short, answer unknown result words or vanish.
#include "DeviceAccess.h"

#include <cstring>

#include "drvprop_test.h"

namespace drvprop_test {
namespace {

class DeviceAccessTest : public DrvPropTest {
protected:
    static DeviceNameTable Table() {
        DeviceNameTable table;
        FillDeviceNameTable(table);
        return table;
    }
    static units::Record Sent(const units::Request& r) { return r.record; }
    // The pointers refer to entries of the request log itself, so they hold just until the log
    // next grows or is cleared. Call this after the program has run.
    static std::vector<const units::Request*> Writes() {
        std::vector<const units::Request*> out;
        for (const units::Request& r : units::Requests())
            if (r.code == units::kSet) out.push_back(&r);
        return out;
    }
};

TEST_F(DeviceAccessTest, NamesAreControlDevicesOneToFour) {
    DeviceNameTable table = Table();
    EXPECT_EQ(Narrow(W(table.Names[0])), "\\\\.\\Kvmd4420001");
    EXPECT_EQ(Narrow(W(table.Names[3])), "\\\\.\\Kvmd4420004");
    // Devices 0 and 5 exist but are never looked for.
    for (int n : {0, 5, 2}) units::Attach(n);
    // Of devices 0, 5 and 2 the table names just 2, hence a result of 1. The sum of opens below
    // would be nonzero if either outsider had been tried.
    EXPECT_EQ(ProbeUnits(table), 1);
    EXPECT_EQ(units::Opens(0) + units::Opens(5), 0);
    EXPECT_TRUE(OpenObjects().empty()) << "the probe closes what it opens";
}

TEST_F(DeviceAccessTest, ReadGoesToTheFirstUnitThatAnswersAndTheWriteToEveryUnit) {
    // Unit 1 makes the read move on to unit 2, where it stops, so unit 3 sees no read. The write
    // has no such stop: unit 1's failure does not keep it from units 2 and 3.
    units::Attach(1, {.fail = true});  // opens, but every request fails
    // Units 2 and 3 start with 1 and are sent unit 2's record, which holds 1 as well. Nothing
    // differs from their start, so both answer 0 and no message box appears.
    units::Attach(2, {}, 1);
    units::Attach(3, {}, 1);
    Queue(Inspect([](Screen& s) { EXPECT_TRUE(s.Checked(IDC_CHK_LIGHT_LOAD)) << "unit 2's setting"; },
                  PressEnter()));
    RunProgram();
    EXPECT_EQ(units::UnitsOf(units::kGet), (std::vector<int>{1, 2}));
    EXPECT_EQ(units::UnitsOf(units::kSet), (std::vector<int>{1, 2, 3}));
    for (const units::Request& r : units::Requests()) {
        EXPECT_EQ(r.inLength, 328u);
        EXPECT_EQ(r.outLength, 328u);
    }
    // Every unit receives unit 2's record, untouched.
    for (const units::Request* w : Writes()) {
        EXPECT_EQ(Sent(*w), units::StoredRecord(2)) << "unit " << w->unit;
        EXPECT_EQ(w->resultWord, 0u);
    }
    EXPECT_EQ(units::StoredRecord(3), units::StoredRecord(2));
    EXPECT_TRUE(MessageBoxes().empty()) << "both units answered 0";
}

struct CombineCase {
    std::vector<uint32_t> answers;  // one unit per answer, on devices 1, 2 ...
    ULONG combined;
};

TEST_F(DeviceAccessTest, WriteCombinesTheAnswers) {
    // An answer of 2 or 3 from one unit gives 2 whatever the others say; otherwise a 1 gives 1,
    // and the rest gives 0. The order of the units does not matter. Answers count as whole
    // numbers, not by their bits: 7 has bits 0 and 1 set and still leaves {1, 7} at 1.
    const CombineCase cases[] = {
        {{1, 2}, 2}, {{2, 1}, 2}, {{1, 0}, 1}, {{0, 1}, 1}, {{3}, 2}, {{0}, 0}, {{0, 0, 0, 0}, 0},
        {{7, 0xFFFFFFFF}, 0},  // result words the program does not know change nothing
        {{1, 7}, 1},           {{3, 1}, 2},
    };
    DeviceNameTable table = Table();
    SettingsRecord record;
    InitDefaultSettings(&record);
    for (const CombineCase& c : cases) {
        for (int n = 1; n <= static_cast<int>(c.answers.size()); ++n) units::Attach(n, {.writeResults = {c.answers[n - 1]}});
        // 99 is not a result any row expects, so a 0 must have been written by WriteSettings. In
        // the run without a unit below, the same start value shows that the output is left alone.
        ULONG combined = 99;
        EXPECT_TRUE(WriteSettings(table, record, &combined));
        EXPECT_EQ(combined, c.combined) << testing::PrintToString(c.answers);
        for (int n = 1; n <= static_cast<int>(c.answers.size()); ++n) units::Detach(n);
    }
    ULONG combined = 99;
    EXPECT_FALSE(WriteSettings(table, record, &combined)) << "no unit";
    EXPECT_EQ(combined, 99u);
    EXPECT_TRUE(OpenObjects().empty());
}

TEST_F(DeviceAccessTest, BadRepliesCountAsNoAnswer) {
    DeviceNameTable table = Table();
    SettingsRecord record;
    InitDefaultSettings(&record);
    const SettingsRecord initial = record;
    struct Case {
        const char* what;
        units::Behaviour behaviour;
    };
    // A full reply is 328 bytes, the 324-byte record and a 4-byte result word. A 324-byte reply
    // thus brings the whole record and is still refused.
    const Case cases[] = {
        {"short reply", {.replyLength = 300}},
        {"reply without the result word", {.replyLength = 324}},
        {"read answered with 0", {.readResult = 0}},
        {"failing unit", {.fail = true}},
    };
    for (const Case& c : cases) {
        // The unit's record differs from the defaults in its opaque pattern and in the 1 at
        // MidiInLite, so a rejected reply that was copied anyway would show in the memcmp.
        units::Attach(1, c.behaviour, 1);
        EXPECT_EQ(ProbeUnits(table), 1) << c.what;
        EXPECT_FALSE(ReadSettings(table, record)) << c.what;
        EXPECT_EQ(std::memcmp(&record, &initial, sizeof(record)), 0) << c.what << ": the kept record changed";
        units::Detach(1);
    }
    // A short write reply does not count as an answer either.
    units::Attach(1, {.replyLength = 300});
    ULONG combined = 0;
    EXPECT_FALSE(WriteSettings(table, record, &combined));
}

TEST_F(DeviceAccessTest, ReadWithResultWordZeroShowsTheNoDeviceDialog) {
    for (units::Behaviour b : {units::Behaviour{.readResult = 0}, units::Behaviour{.replyLength = 16}}) {
        units::Attach(1, b);
        bool noDevice = false;
        Queue(Inspect([&](Screen& s) { noDevice = IsNoDeviceDialog(s); }, PressEnter()));
        RunProgram();
        EXPECT_TRUE(noDevice);
        EXPECT_TRUE(units::UnitsOf(units::kSet).empty());
        units::Detach(1);
    }
}

TEST_F(DeviceAccessTest, UnitThatVanishesBeforeOkEndsInTheNoDeviceDialog) {
    struct Case {
        const char* what;
        bool detachWhileShown;  // else the unit's name goes right after the read
    };
    for (const Case c : {Case{"unplugged", true}, Case{"vanished after the read", false}}) {
        // The read is the first request, so a limit of 1 removes the name right after it; -1 sets
        // no limit and leaves the removal to the inspection below.
        units::Attach(1, {.vanishAfter = c.detachWhileShown ? -1 : 1});
        std::vector<std::string> seen;
        Queue(Inspect(
            [&](Screen& s) {
                seen.push_back(Narrow(s.Title()));
                if (c.detachWhileShown) units::Detach(1);
            },
            Click(IDC_CHK_LIGHT_LOAD)));
        Queue(PressEnter());
        Queue(Inspect([&](Screen& s) { seen.push_back(IsNoDeviceDialog(s) ? "no device" : "?"); }, PressEnter()));
        RunProgram();
        EXPECT_EQ(seen, (std::vector<std::string>{kEnglishTitle, "no device"})) << c.what;
        EXPECT_TRUE(units::UnitsOf(units::kSet).empty()) << c.what;
        EXPECT_TRUE(MessageBoxes().empty()) << c.what;
        units::Detach(1);
    }
}

struct RetryCase {
    const char* what;
    std::vector<uint32_t> answers;
    int writes;
    std::vector<UINT> messages;
};

class RetryTest : public DeviceAccessTest, public testing::WithParamInterface<RetryCase> {};

// Just a first answer of 1 leads to a second write, and there is no third: for {1, 1} the second 1
// brings the IDS_CONF_WAVE message. A 2 on the retry shows nothing, while a 2 on the first write
// shows IDS_CONF_MIDI_CABLE.
TEST_P(RetryTest, BusyDeviceIsWrittenAgainAfter100Milliseconds) {
    const RetryCase& c = GetParam();
    units::Attach(1, {.writeResults = c.answers});
    Queue(PressEnter());
    RunProgram();
    std::vector<const units::Request*> writes = Writes();
    ASSERT_EQ(static_cast<int>(writes.size()), c.writes);
    if (c.writes == 2) {
        // Log times are in 100-ns units, so 100 ms is 100 * 10000 = 1,000,000.
        EXPECT_GE(writes[1]->time - writes[0]->time, 100 * 10000) << "100 ms of virtual time";
        EXPECT_EQ(Sent(*writes[1]), Sent(*writes[0]));
        EXPECT_EQ(SleptMilliseconds(), 100u);
    }
    std::vector<UINT> shown;
    for (const MessageBoxRecord& m : MessageBoxes()) {
        WCHAR expected[1024];
        // Turns each shown text back into its string id. The length check keeps a failed load from
        // comparing an unfilled buffer.
        for (UINT id : {IDS_CONF_WAVE, IDS_CONF_MIDI_CABLE})
            if (LoadStringW(nullptr, id, expected, 1024) > 0 && m.text == W(expected)) shown.push_back(id);
        EXPECT_EQ(Narrow(m.caption), " ");
        EXPECT_EQ(m.type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
        EXPECT_NE(m.owner, nullptr);
    }
    EXPECT_EQ(shown, c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryTest,
    testing::Values(RetryCase{"BusyTwice", {1, 1}, 2, {IDS_CONF_WAVE}},
                    RetryCase{"BusyThenReconnect", {1, 2}, 2, {}},
                    RetryCase{"BusyThenDone", {1, 0}, 2, {}},
                    RetryCase{"Reconnect", {2}, 1, {IDS_CONF_MIDI_CABLE}},
                    RetryCase{"ReconnectBit0Too", {3}, 1, {IDS_CONF_MIDI_CABLE}},
                    RetryCase{"Done", {0}, 1, {}}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.what); });

TEST_F(DeviceAccessTest, UnitThatVanishesBeforeTheRetryEndsInTheNoDeviceDialog) {
    units::Attach(1, {.writeResults = {1}, .vanishAfter = 2});  // the read, then the first write
    bool noDevice = false;
    Queue(PressEnter());
    Queue(Inspect([&](Screen& s) { noDevice = IsNoDeviceDialog(s); }, PressEscape()));
    RunProgram();
    EXPECT_TRUE(noDevice);
    // One logged write means the retry reached no unit; the busy answer is then not reported by a
    // message box.
    EXPECT_EQ(units::UnitsOf(units::kSet), (std::vector<int>{1}));
    EXPECT_TRUE(MessageBoxes().empty());
}

}  // namespace
}  // namespace drvprop_test
