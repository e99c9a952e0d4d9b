// The driver's scenario fixture: a fresh machine with KVMD420 loaded and a bus to plug
// keyboards into; TearDown detaches everything and unloads the driver before the leak check.
#pragma once

#include "kvmd_test_machine.h"
#include "machine_test.h"

namespace kvmdtest {

class DriverTest : public kvsim::test::MachineTest, public Kvmd420 {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        Load();
    }
    void TearDown() override {
        Unload();
        MachineTest::TearDown();
    }

    // A settings request (0x2221E8 read, 0x2221EC write) of the 328-byte block on a fresh
    // handle of unit `number`.
    static Reply Settings(int number, uint32_t code, const SettingsBlock& block) {
        File* file = Open(number);
        EXPECT_NE(file, nullptr) << "unit " << number;
        if (file == nullptr) return {STATUS_UNSUCCESSFUL, 0, {}};
        Reply reply = Request(file, code, BlockBytes(block), 328);
        kvsim::usermode::Close(file);
        return reply;
    }
    static SettingsBlock Get(int number) {
        SettingsBlock block{};
        Reply reply = Settings(number, 0x2221E8, block);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 328u);
        return BlockOf(reply);
    }
    // The result word of a write of `record`.
    static uint32_t Set(int number, const SettingsRecord& record) {
        SettingsBlock block{record, 0};
        Reply reply = Settings(number, 0x2221EC, block);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(reply.out.data(), &record, sizeof(record)), 0) << "the record comes back as sent";
        return BlockOf(reply).ResultWord;
    }
    static uint32_t Word(int number, uint32_t code) {
        File* file = Open(number);
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return 0xFFFFFFFF;
        Reply reply = Request(file, code, {}, 4);
        kvsim::usermode::Close(file);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        return reply.Word(0);
    }
};

}  // namespace kvmdtest
