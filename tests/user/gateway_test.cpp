// Device files and the registry through the simulated kernel: CreateFileW on a device name,
// buffered device control with the driver's status as the Win32 error, handles closed by
// their process, HKEY_CLASSES_ROOT reads, and Sleep on the virtual clock.
#include "echo_driver.h"
#include "kvsim/machine.h"
#include "kvsim/registry_hive.h"
#include "kvsim/user.h"
#include "machine_test.h"

using namespace kvsim::user;

namespace {

// The driver is loaded after the base fixture is up and unloaded before it goes down. The tests
// compare the open and close counts with absolute numbers such as 1, so they rely on counts that
// start from zero for each test.
class GatewayTest : public kvsim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        echo::Load();
    }
    void TearDown() override {
        echo::Unload();
        MachineTest::TearDown();
    }
};

TEST_F(GatewayTest, MissingDeviceIsFileNotFound) {
    // The last name is the real link KvEcho001 with its final digit changed and one more added;
    // like the others, it must match no link.
    for (const WCHAR* name : {L"\\\\.\\Kvmd4420001", L"\\\\.\\KvEcho000", L"\\\\.\\KvEcho0010"}) {
        // Cleared each round, so an error left by the previous name can't satisfy the check.
        SetLastError(0);
        EXPECT_EQ(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_EQ(CreateFileW(L"C:\\file.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(GatewayTest, BufferedDeviceControlRoundTrip) {
    HANDLE h = CreateFileW(L"\\\\.\\KvEcho001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(echo::Creates(), 1);

    BYTE buf[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    // A value no call here returns, so a call that forgets to write the count is caught.
    DWORD returned = 99;
    // The same array is input and output; 5 bytes go in, 8 may come out, and only 5 are reported.
    ASSERT_TRUE(DeviceIoControl(h, echo::kReverse, buf, 5, buf, sizeof(buf), &returned, nullptr));
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 5), (std::vector<BYTE>{5, 4, 3, 2, 1}));

    // The rows take three ways through the driver's answer function: the length check (5 bytes in,
    // 2 out), the default branch, and the partial copy of 3 bytes. In each, DeviceIoControl
    // returns FALSE, yet only the last reports a nonzero count.
    struct Case { DWORD code; DWORD outLength; DWORD error; DWORD returned; };
    const Case cases[] = {
        {echo::kReverse, 2, ERROR_INSUFFICIENT_BUFFER, 0},
        {echo::kFail, 8, ERROR_INVALID_PARAMETER, 0},
        {echo::kEight, 3, ERROR_MORE_DATA, 3},  // a warning status: the data that fit is returned
    };
    for (const Case& c : cases) {
        returned = 99;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, c.code, buf, 5, buf, c.outLength, &returned, nullptr)) << c.code;
        EXPECT_EQ(GetLastError(), c.error) << c.code;
        EXPECT_EQ(returned, c.returned) << c.code;
    }
    // A null output with a nonzero length fails as a bad address, while a missing count pointer
    // without an OVERLAPPED is a bad parameter.
    EXPECT_FALSE(DeviceIoControl(h, echo::kEight, nullptr, 0, nullptr, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(DeviceIoControl(h, echo::kEight, nullptr, 0, buf, 8, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(echo::Closes(), 1);
    // The closed handle must be dead for control calls and for a second close.
    EXPECT_FALSE(DeviceIoControl(h, echo::kEight, nullptr, 0, buf, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(h));
}

TEST_F(GatewayTest, EndingTheProcessClosesItsDeviceHandles) {
    {
        // Locals are destroyed in reverse order, so the scope is left before the process object
        // goes. The test drops the handle without closing it, so the one close counted afterwards
        // comes from the end of the process.
        Process program;
        ProcessScope in(program);
        ASSERT_NE(CreateFileW(L"\\\\.\\KvEcho001", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(echo::Closes(), 1);
}

TEST_F(GatewayTest, ClassesRootValues) {
    const std::string key = "\\Registry\\Machine\\Software\\Classes\\CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\KVID0420";
    ASSERT_TRUE(kvsim::registry::SetString(key, "", "C:\\Program Files\\Pkg"));
    ASSERT_TRUE(kvsim::registry::SetString(key, "version", "1.0.4.0"));
    ASSERT_TRUE(kvsim::registry::SetDword(key, "number", 7));

    HKEY k = nullptr;
    // The key was stored with "4c8c" and is opened with "4C8C", so this also checks that key names
    // ignore case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{1C8A6AA7-9A48-4C8C-A990-EEA1B42D1D93}\\KVID0420", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(k, L"version", nullptr, &type, nullptr, &size), ERROR_SUCCESS);  // size query
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // Sizes are in bytes and include the terminator: 7 characters plus 1, times 2, is 16.
    EXPECT_EQ(size, 16u);
    WCHAR text[8];
    // The size is read and written: 4 bytes are too few, the call puts 16 there, and the next read
    // relies on that value.
    size = 4;
    EXPECT_EQ(RegQueryValueExW(k, L"version", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 16u);
    ASSERT_EQ(RegQueryValueExW(k, L"version", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(Narrow(W(text)), "1.0.4.0");
    DWORD number = 0;
    size = sizeof(number);
    EXPECT_EQ(RegQueryValueExW(k, L"number", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(number, 7u);
    WCHAR folder[64];
    size = sizeof(folder);
    // A null value name reads the key's default value.
    EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(folder), &size), ERROR_SUCCESS);
    EXPECT_EQ(Narrow(W(folder)), "C:\\Program Files\\Pkg");
    EXPECT_EQ(RegQueryValueExW(k, L"copyright", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExW(k, L"version", &reserved, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);

    // Deleting the key leaves the open handle closable, but reads through it report the deletion.
    // Only after the close does the handle itself become invalid.
    kvsim::registry::DeleteKey(key);
    EXPECT_EQ(RegQueryValueExW(k, L"version", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(k, L"version", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{missing}", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // k still held the closed handle's value, so null here shows that the failed open cleared it.
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(GatewayTest, SleepAdvancesTheVirtualClock) {
    LONGLONG before = kvsim::Machine::Now();
    Sleep(100);
    // The clock counts units of 100 ns, 10000 to the millisecond, so 100 ms is 1,000,000.
    EXPECT_GE(kvsim::Machine::Now() - before, 100 * 10000);
}

TEST_F(GatewayTest, WsprintfUsesTheWideFormatter) {
    WCHAR name[64];
    // The count leaves out the terminator: 4 for the prefix, 8 for the name, 2 zeros and 1 digit
    // make 15.
    EXPECT_EQ(wsprintfW(name, L"\\\\.\\%s00%d", L"Kvmd4420", 3), 15);
    EXPECT_EQ(Narrow(W(name)), "\\\\.\\Kvmd4420003");
}

}  // namespace
