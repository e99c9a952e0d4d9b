// kernel32 and friends: handles and last errors, named mutexes per logon session, Sleep,
// file search on a mapped folder, string routines, and the shell and common-control calls.
#include <commctrl.h>

#include <filesystem>
#include <fstream>

#include <ntstatus.h>

#include "kvsim/user_test.h"
#include "user_state.h"

using namespace kvsim::user;
namespace fs = std::filesystem;

namespace {

class Kernel32Test : public test::UserModeTest {};

TEST_F(Kernel32Test, NamedMutexIsSeenWithinItsLogonSessionOnly) {
    const WCHAR* name = L"com.example.Kvsp4420.exe";
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    auto first = std::make_unique<Process>(1);
    // Kept outside the scope so that the second process can try this handle value below.
    HANDLE held;
    {
        ProcessScope in(*first);
        held = CreateMutexW(nullptr, FALSE, name);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    // The argument is the logon session: second shares session 1 with the first process, while
    // otherUser is in session 2.
    Process second(1), otherUser(2);
    {
        ProcessScope in(second);
        HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"com.example.KVSP4420.EXE"), nullptr);  // case-sensitive
        EXPECT_FALSE(CloseHandle(held));  // another process's handle
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_TRUE(CloseHandle(h));
        // Creating a name that exists still returns a handle; only the last error tells it from a
        // new mutex. Both handles of this process are closed again, which leaves the first process
        // holding the last one.
        HANDLE again = CreateMutexW(nullptr, TRUE, name);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_TRUE(CloseHandle(again));
    }
    {
        ProcessScope in(otherUser);
        EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        // The Global prefix makes the name visible across sessions, unlike the plain name that was
        // just not found.
        HANDLE global = CreateMutexW(nullptr, FALSE, L"Global\\shared");
        ProcessScope back(second);
        HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\shared");
        EXPECT_NE(seen, nullptr);
        EXPECT_TRUE(CloseHandle(seen));
        // Handles belong to the process that opened them, so the test switches back to otherUser
        // before closing the one it created.
        ProcessScope again(otherUser);
        EXPECT_TRUE(CloseHandle(global));
    }
    // The mutex goes away when the process that holds the last handle ends.
    first->End();
    // Looked up from the same session as the first process, so a miss means the mutex is gone and
    // not merely hidden by the session.
    ProcessScope in(second);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
}

TEST_F(Kernel32Test, MutexOwnershipAndAbandonment) {
    // Created already owned, so the wait below makes the count 2: two releases succeed and the
    // third finds no ownership left.
    HANDLE m = CreateMutexW(nullptr, TRUE, L"owned");
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive acquisition
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    auto owner = std::make_unique<Process>(1);
    {
        ProcessScope in(*owner);
        HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"owned");
        // The mutex is free after the two releases, so even an infinite wait returns at once. The
        // process keeps both the handle and the ownership when the scope ends.
        EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(m, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    owner->End();
    // The handle m keeps the mutex alive after its owner ends. An abandoned wait still grants
    // ownership, which is why the release that follows succeeds.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(CloseHandle(m));
}

TEST_F(Kernel32Test, BadHandles) {
    HANDLE bogus = reinterpret_cast<HANDLE>(0x4444);
    WIN32_FIND_DATAW data;
    // Each entry compares with its own call's failure value, since WaitForSingleObject reports
    // WAIT_FAILED and not FALSE. The loop can then treat them alike and check the one shared
    // error.
    const std::vector<std::function<bool()>> calls = {
        [&] { return CloseHandle(bogus) == FALSE; },
        [&] { return CloseHandle(INVALID_HANDLE_VALUE) == FALSE; },
        [&] { return ReleaseMutex(bogus) == FALSE; },
        [&] { return WaitForSingleObject(bogus, 0) == WAIT_FAILED; },
        [&] { return FindNextFileW(bogus, &data) == FALSE; },
        [&] { return FindClose(bogus) == FALSE; },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SetLastError(0);
        EXPECT_TRUE(calls[i]()) << i;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << i;
    }
    // A mutex handle is not a find handle.
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    // The refused FindClose must leave the mutex handle open: the first CloseHandle still succeeds
    // and only the second fails.
    EXPECT_FALSE(FindClose(m));
    EXPECT_TRUE(CloseHandle(m));
    EXPECT_FALSE(CloseHandle(m));
}

TEST_F(Kernel32Test, SleepCountsVirtualTime) {
    DWORD before = GetTickCount();
    Sleep(100);
    // The clock is virtual, so the difference can be compared exactly, with no allowance for
    // scheduling.
    EXPECT_EQ(GetTickCount() - before, 100u);
    EXPECT_EQ(SleptMilliseconds(), 100u);
}

// Builds a real folder tree in which the subfolder C stands for the drive C:, so searches run
// against known names and sizes.
class FindFilesTest : public Kernel32Test {
protected:
    void SetUp() override {
        Kernel32Test::SetUp();
        // The process id keeps test runs that overlap apart, and the removal clears a tree left
        // behind under the same name.
        root = fs::temp_directory_path() / ("kvsim_user_find_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "C" / "Program Files" / "Pkg" / "Readme");
        // The stream is a temporary, closed at the end of the statement, so the 5 bytes are on
        // disk before a search reads the size.
        std::ofstream(root / "C" / "Program Files" / "Pkg" / "Readme" / "Readme_EN.htm") << "hello";
        std::ofstream(root / "C" / "Program Files" / "Pkg" / "Readme" / "Readme_DE.htm") << "hallo!";
        SetFileRoot(root.string());
    }
    void TearDown() override {
        fs::remove_all(root);
        Kernel32Test::TearDown();
    }
    fs::path root;
};

TEST_F(FindFilesTest, WindowsPathsMapToTheRootFolder) {
    WIN32_FIND_DATAW data;
    // The path's case differs from the disk's in every folder and in the file name. The match must
    // ignore that and return the name as stored.
    HANDLE h = FindFirstFileW(L"C:\\program files\\PKG\\readme\\README_en.HTM", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Narrow(W(data.cFileName)), "Readme_EN.htm");
    EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));

    // A lower-case drive letter and forward slashes are accepted too. Without a wildcard, the
    // search finds the folder itself and not its contents.
    h = FindFirstFileW(L"c:/Program Files/Pkg/Readme", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);

    h = FindFirstFileW(L"C:\\Program Files\\Pkg\\Readme\\*.htm", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Readme_DE.htm was created second but comes first, so the results are expected in name order
    // and not in order of creation.
    EXPECT_EQ(Narrow(W(data.cFileName)), "Readme_DE.htm");
    ASSERT_TRUE(FindNextFileW(h, &data));
    EXPECT_EQ(Narrow(W(data.cFileName)), "Readme_EN.htm");
    FindClose(h);

    // A missing last part gives file not found; a parent that is missing, or is a file as in
    // Readme_EN.htm\\x, gives path not found. D: has no folder under the root, so it counts as a
    // missing parent. A path ending in a backslash reports file not found, and a server path is a
    // bad name.
    struct Case { const WCHAR* path; DWORD error; };
    const Case cases[] = {
        {L"C:\\Program Files\\Pkg\\Readme\\Readme_FR.htm", ERROR_FILE_NOT_FOUND},
        {L"C:\\Program Files\\Nope\\Readme\\Readme_EN.htm", ERROR_PATH_NOT_FOUND},
        {L"C:\\Program Files\\Pkg\\Readme\\Readme_EN.htm\\x", ERROR_PATH_NOT_FOUND},
        {L"D:\\anything", ERROR_PATH_NOT_FOUND},
        {L"C:\\Program Files\\Pkg\\Readme\\", ERROR_FILE_NOT_FOUND},
        {L"\\\\server\\share\\x", ERROR_BAD_PATHNAME},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(FindFirstFileW(c.path, &data), INVALID_HANDLE_VALUE) << Narrow(W(c.path));
        EXPECT_EQ(GetLastError(), c.error) << Narrow(W(c.path));
    }
    EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Kernel32Test, StringRoutines) {
    WCHAR buf[8];
    EXPECT_EQ(lstrlenW(L"abc"), 3);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    // The length of 5 includes the terminator, so 4 characters are copied.
    EXPECT_EQ(lstrcpynW(buf, L"abcdefghij", 5), buf);
    EXPECT_EQ(Narrow(W(buf)), "abcd");
    EXPECT_EQ(lstrcpynW(nullptr, L"x", 3), nullptr);
    EXPECT_EQ(lstrcmpiW(L"Tarsel", L"tARSEL"), 0);
    // Case folding must reach beyond ASCII.
    EXPECT_EQ(lstrcmpiW(L"Äb", L"äB"), 0);
    EXPECT_LT(lstrcmpiW(L"abc", L"abd"), 0);
    EXPECT_GT(lstrcmpW(L"b", L"a"), 0);
    // Unlike lstrcmpiW, this comparison must tell the two cases apart.
    EXPECT_NE(lstrcmpW(L"A", L"a"), 0);
    lstrcpyW(buf, L"ab");
    lstrcatW(buf, L"cd");
    EXPECT_EQ(Narrow(W(buf)), "abcd");
}

TEST_F(Kernel32Test, StatusTranslation) {
    struct Case { NTSTATUS status; DWORD error; };
    // Several statuses may share one error, as the two that give file not found do.
    // ERROR_MR_MID_NOT_FOUND in the last row is the answer for a status without a mapping.
    const Case cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {static_cast<NTSTATUS>(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
    };
    // Prints a failing status in hex, the form in which these codes are usually looked up.
    for (const Case& c : cases) EXPECT_EQ(detail::ErrorFromStatus(c.status), c.error) << std::hex << c.status;
}

TEST_F(Kernel32Test, ShellAndCommonControlsAreRecorded) {
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_WIN95_CLASSES};
    EXPECT_TRUE(InitCommonControlsEx(&icc));
    INITCOMMONCONTROLSEX wrong{4, ICC_WIN95_CLASSES};
    EXPECT_FALSE(InitCommonControlsEx(&wrong));
    // The call rejected for its wrong size is recorded as well, hence 2 entries.
    ASSERT_EQ(CommonControlsInits().size(), 2u);
    // The structure is two DWORDs, so the size recorded for the valid call is 8.
    EXPECT_EQ(CommonControlsInits()[0], (std::pair<DWORD, DWORD>{8, 0xFF}));

    HINSTANCE r = ShellExecuteW(nullptr, L"open", L"C:\\Pkg\\Readme\\Readme_EN.htm", L"", L"", SW_SHOW);
    // ShellExecuteW returns a number dressed as an instance handle; values above 32 mean success.
    EXPECT_GT(reinterpret_cast<INT_PTR>(r), 32);
    ASSERT_EQ(ShellExecutes().size(), 1u);
    const ShellExecuteRecord& rec = ShellExecutes()[0];
    EXPECT_EQ(Narrow(rec.operation), "open");
    EXPECT_EQ(Narrow(rec.file), "C:\\Pkg\\Readme\\Readme_EN.htm");
    EXPECT_EQ(rec.show, SW_SHOW);
    // The call passed a string and not a null pointer, and the record has to keep that difference.
    EXPECT_FALSE(rec.parametersNull);
    EXPECT_EQ(rec.owner, nullptr);
}

}  // namespace
