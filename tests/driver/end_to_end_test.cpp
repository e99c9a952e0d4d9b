// KVSP420's own code (start-up, the headless dialog manager and a scripted user) against the
// real driver in the same machine: the light-load setting chosen in the program selects the
// keyboard's alternate setting when it is plugged in again.
#include "drvprop_test.h"
#include "kvmd_world.h"
#include "stored_dword.h"

namespace drvprop_test {
namespace {

constexpr char kReconnect[] = "To have settings changes take effect, disconnect the device, then connect again.";

namespace world = kvmd::world;

class EndToEndTest : public DrvPropTest {
protected:
    void SetUp() override {
        DrvPropTest::SetUp();
        ASSERT_TRUE(world::Load());
    }
    void TearDown() override {
        world::Unload();
        DrvPropTest::TearDown();
    }

    static std::vector<std::string> MessageTexts() {
        std::vector<std::string> out;
        for (const MessageBoxRecord& m : MessageBoxes()) out.push_back(Narrow(m.text));
        return out;
    }
    // Runs the program, flips the box, presses OK; what the box showed before the click.
    bool ToggleLightLoadAndConfirm() {
        Seen seen;
        Queue(See(seen, Click(IDC_CHK_LIGHT_LOAD)));
        Queue(Click(IDOK));
        RunProgram();
        return seen.checked;
    }
};

TEST_F(EndToEndTest, LightLoadChosenInTheProgramSelectsTheAlternateSettingAtTheNextStart) {
    ASSERT_TRUE(world::Plug(1, false));
    ASSERT_TRUE(world::Plug(3, true));
    ASSERT_TRUE(world::ControlDeviceExists(1) && world::ControlDeviceExists(2));
    EXPECT_EQ(world::HighSpeedAnswer(1), 0u);
    EXPECT_EQ(world::HighSpeedAnswer(2), 1u);

    EXPECT_FALSE(ToggleLightLoadAndConfirm()) << "the driver's default: off";
    EXPECT_EQ(world::SettingsWritesSeen(1), 1u);
    EXPECT_EQ(world::SettingsWritesSeen(2), 1u);
    EXPECT_EQ(kvsim::test::StoredDword(world::CommonKey(), "MidiInLite"), std::optional<uint32_t>(1));
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kReconnect});
    EXPECT_EQ(world::AlternateSetting(1), 0) << "not before the next start";

    world::Detach(1);
    ASSERT_TRUE(world::Plug(1, false));
    EXPECT_EQ(world::AlternateSetting(1), 1);

    ResetUserMode();
    SetUiLanguage(0x0409);
    EXPECT_TRUE(ToggleLightLoadAndConfirm()) << "the program shows the stored setting";
    EXPECT_EQ(kvsim::test::StoredDword(world::CommonKey(), "MidiInLite"), std::optional<uint32_t>(0));
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kReconnect});
    world::Detach(1);
    ASSERT_TRUE(world::Plug(1, false));
    EXPECT_EQ(world::AlternateSetting(1), 0);
}

}  // namespace
}  // namespace drvprop_test
