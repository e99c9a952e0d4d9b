// The driver-wide settings store through the control device: MidiInLite as the registry holds
// it, what a write changes and reports, the alternate setting a start selects, and units that
// use the store at the same time.
#include <algorithm>
#include <thread>

#include "driver_test.h"
#include "stored_dword.h"

namespace kvmdtest {
namespace {

using Bytes = std::vector<uint8_t>;

TEST_F(DriverTest, StoredMidiInLiteIsReadAsTheRegistryHoldsIt) {
    struct Case {
        const char* what;
        uint32_t type;  // REG_NONE: no value at all
        Bytes data;
        int32_t midiInLite;
    };
    // The rows follow from a little-endian read of the first four bytes, of which the low 16 bits
    // count. {1, 0, 1, 0} is 0x00010001 and gives 1, {0, 0, 1, 0} is 0x00010000 and gives 0, and
    // the character '1' is 0x31, so 49. The registry type makes no difference. Forty bytes of 1
    // give the default 0 and not 0x0101, so an oversized value is not read in part.
    const Case cases[] = {
        {"no value", REG_NONE, {}, 0},
        {"dword 1", REG_DWORD, {1, 0, 0, 0}, 1},
        {"low 16 bits 1, higher bits set", REG_DWORD, {1, 0, 1, 0}, 1},
        {"low 16 bits 0, higher bits set", REG_DWORD, {0, 0, 1, 0}, 0},
        {"two bytes", REG_DWORD, {1, 0}, 1},
        {"binary type", REG_BINARY, {2, 0, 0, 0}, 2},
        {"longer than four bytes: the first four count", REG_BINARY, {3, 0, 0, 0, 9, 9, 9, 9}, 3},
        {"the string \"1\"", REG_SZ, {'1', 0, 0, 0}, 49},
        {"too long for the query buffer", REG_BINARY, Bytes(40, 1), 0},
    };
    for (const Case& c : cases) {
        kvsim::registry::DeleteKey(kvsim::pnp::ServiceKeyPath(kService) + "\\Parameters");
        if (c.type != REG_NONE) {
            ASSERT_TRUE(kvsim::registry::SetValue(CommonKey(), "MidiInLite", c.type, c.data));
        }
        auto keyboard = Plug(1);
        EXPECT_EQ(Get(1).Record.MidiInLite, c.midiInLite) << c.what;
        EXPECT_EQ(keyboard->AlternateSetting(), std::optional<uint8_t>(c.midiInLite != 0 ? 1 : 0)) << c.what;
        EXPECT_TRUE(kvsim::registry::KeyExists(CommonKey())) << c.what << ": the keys are created when missing";
        // The store is read when a unit starts, so this unit has to go before the next row can
        // plug in a fresh one on the same port.
        bus->Port(1).Detach();
    }
}

TEST_F(DriverTest, WriteAppliesImmediateFieldsAndReportsStartTimeChanges) {
    Plug(1);
    const SettingsRecord loaded = Get(1).Record;
    EXPECT_EQ(Set(1, loaded), 0u) << "unchanged";

    SettingsRecord level = loaded;
    level.ImmediateLevel = 9;
    level.Opaque[7] = 0x5A;
    EXPECT_EQ(Set(1, level), 0u) << "immediate fields take effect at once";
    EXPECT_EQ(Get(1).Record.ImmediateLevel, 9);

    SettingsRecord lite = level;
    lite.MidiInLite = 1;
    EXPECT_EQ(Set(1, lite), 2u);
    EXPECT_EQ(Get(1).Record.MidiInLite, 1);
    EXPECT_EQ(kvsim::test::StoredDword(CommonKey(), "MidiInLite"), std::optional<uint32_t>(1));
    // The stored record already holds 1 here, so a comparison with it would answer 0. The answer 2
    // shows that a write is compared with the value active since the start.
    EXPECT_EQ(Set(1, lite), 2u) << "active until the next start: still 0";

    // 0x30000 is nonzero as a whole, but its low 16 bits are 0. The registry still holds the 1
    // saved above, so the 0 checked below has to come from this write.
    lite.MidiInLite = 0x30000;
    Set(1, lite);
    EXPECT_EQ(kvsim::test::StoredDword(CommonKey(), "MidiInLite"), std::optional<uint32_t>(0))
        << "only the low 16 bits persist";
}

TEST_F(DriverTest, AStartReloadsTheStoreForEveryUnit) {
    Plug(1);
    SettingsRecord record = Get(1).Record;
    record.MidiInLite = 1;
    record.ImmediateLevel = 9;
    Set(1, record);
    auto second = Plug(2);
    EXPECT_EQ(second->AlternateSetting(), std::optional<uint8_t>(1));
    // Read through unit 1 although unit 2 was the one that started: both share one store, so the
    // start of one replaces the record that the other returns.
    const SettingsRecord reloaded = Get(1).Record;
    EXPECT_EQ(reloaded.MidiInLite, 1);
    EXPECT_EQ(reloaded.ImmediateLevel, 5) << "only MidiInLite persists";
    EXPECT_EQ(Set(1, reloaded), 0u) << "the start made MidiInLite the active value";
}

TEST_F(DriverTest, NoRegistryPathLeavesTheDefaults) {
    // A unit while the registry value is present, then without a readable Parameters key path:
    // the store keeps working from its defaults.
    ASSERT_TRUE(kvsim::registry::SetDword(CommonKey(), "MidiInLite", 1));
    // The 1 written above goes with the key. If it were still found, the unit would report
    // MidiInLite 1 and start in alternate setting 1.
    kvsim::registry::DeleteKey(kvsim::pnp::ServiceKeyPath(kService));
    auto keyboard = Plug(1);
    EXPECT_EQ(Get(1).Record.MidiInLite, 0) << "the service key is never created by the driver";
    EXPECT_EQ(keyboard->AlternateSetting(), std::optional<uint8_t>(0));
    EXPECT_FALSE(kvsim::registry::KeyExists(CommonKey()));
}

}  // namespace
}  // namespace kvmdtest

namespace kvmdtest {
namespace {

TEST_F(DriverTest, ConcurrentWritesThroughTwoUnitsNeverMixRecords) {
    Plug(1);
    Plug(2);
    // Each writer fills the opaque area with its own number and says so in ImmediateLevel; any
    // record read back must be one writer's whole record.
    auto writer = [](int number, uint8_t id) {
        File* file = Open(number);
        ASSERT_NE(file, nullptr);
        SettingsBlock block{};
        InitDefaultSettings(&block.Record);
        std::memset(block.Record.Opaque, id, sizeof(block.Record.Opaque));
        block.Record.ImmediateLevel = id;
        for (int i = 0; i < 40; ++i) {
            // i runs to 39, so the last write of each thread carries 1. Whichever thread finishes
            // last, the registry ends at 1.
            block.Record.MidiInLite = i % 2;
            EXPECT_EQ(Request(file, 0x2221EC, BlockBytes(block), sizeof(block)).status, STATUS_SUCCESS);
            const SettingsBlock read = BlockOf(Request(file, 0x2221E8, {}, sizeof(block)));
            // The number comes from the record itself and not from id, because the other writer
            // may have stored its record between this write and this read. The other writer's
            // record is fine as long as its opaque bytes match its level.
            const uint8_t owner = static_cast<uint8_t>(read.Record.ImmediateLevel);
            EXPECT_EQ(std::count(read.Record.Opaque, read.Record.Opaque + sizeof(read.Record.Opaque), owner),
                      static_cast<long>(sizeof(read.Record.Opaque)))
                << "a record mixed from two writes";
        }
        kvsim::usermode::Close(file);
    };
    std::thread first(writer, 1, uint8_t{0x11});
    std::thread second(writer, 2, uint8_t{0x22});
    first.join();
    second.join();
    const uint32_t stored = kvsim::test::StoredDword(CommonKey(), "MidiInLite").value_or(99);
    EXPECT_EQ(stored, 1u) << "both writers' last write stores 1";
}

}  // namespace
}  // namespace kvmdtest
