// Resource lookup: the .res pipeline, string tables chosen by the user's language, the
// string block format, icons, and bad input.
#include <cstring>

#include "kvsim/user_test.h"
#include "test_resources.h"
#include "user_state.h"

using namespace kvsim::user;

namespace {

class ResourcesTest : public test::UserModeTest {};

// An empty string comes back both for a missing ID and for a string of length zero, so tests that
// must tell these apart or read the last error call LoadStringW directly.
std::string LoadUtf8(UINT id) {
    WCHAR buf[256];
    int n = LoadStringW(nullptr, id, buf, 256);
    return n > 0 ? Narrow(W(buf)) : std::string();
}

// Rows with the same low ten bits share a table: 0x0407 and 0x0807 both reduce to 0x007, 0x040C
// and 0x0C0C to 0x00C. The sublanguage in the upper bits makes no difference to the strings
// expected here.
TEST_F(ResourcesTest, StringTablesFollowTheUserInterfaceLanguage) {
    struct Case { LANGID ui; const char* title; const char* readme; };
    const Case cases[] = {
        {0x0407, "__MODEL__ Treibereinstellungen", "Readme\\Readme_DE.htm"},
        {0x0807, "__MODEL__ Treibereinstellungen", "Readme\\Readme_DE.htm"},   // German, Switzerland
        {0x0C0A, "__MODEL__ Configuración del controlador", "Readme\\Readme_ES.htm"},
        {0x080A, "__MODEL__ Configuración del controlador", "Readme\\Readme_ES.htm"},
        {0x040C, "__MODEL__ Paramètres du pilote", "Readme\\Readme_FR.htm"},
        {0x0C0C, "__MODEL__ Paramètres du pilote", "Readme\\Readme_FR.htm"},   // French, Canada
        {0x0410, "__MODEL__ Impostazioni del driver", "Readme\\Readme_IT.htm"},
        {0x0413, "__MODEL__ Stuurprogramma-instellingen", "Readme\\Readme_NL.htm"},
        {0x0813, "__MODEL__ Stuurprogramma-instellingen", "Readme\\Readme_NL.htm"},
        {0x0416, "__MODEL__ Configurações do Driver", "Readme\\Readme_PT.htm"},
        {0x0816, "__MODEL__ Configurações do Driver", "Readme\\Readme_PT.htm"},
        {0x0409, "__MODEL__ Driver Settings", "Readme\\Readme_EN.htm"},
        {0x0411, "__MODEL__ Driver の設定", "Readme\\Readme_JP.htm"},
        // Languages without a table of their own fall back to English (United States).
        {0x0809, "__MODEL__ Driver Settings", "Readme\\Readme_EN.htm"},
        {0x0419, "__MODEL__ Driver Settings", "Readme\\Readme_EN.htm"},
        {0x0804, "__MODEL__ Driver Settings", "Readme\\Readme_EN.htm"},
    };
    for (const Case& c : cases) {
        // The language is changed before each group of loads without restarting anything, so a
        // lookup that remembered the previous row's table would fail on the next language.
        SetUiLanguage(c.ui);
        EXPECT_EQ(GetUserDefaultUILanguage(), c.ui);
        EXPECT_EQ(LoadUtf8(IDS_TITLE), c.title) << std::hex << c.ui;
        EXPECT_EQ(LoadUtf8(IDS_README_NAME), c.readme) << std::hex << c.ui;
        // ID 57344 lies in block 57344 / 16 + 1 = 3585, apart from the title and readme name in
        // block 2069. One space is expected in each language, and since LoadUtf8 returns an empty
        // string on failure, the space also proves the string was found.
        EXPECT_EQ(LoadUtf8(IDS_APP_TITLE), " ");
    }
}

// Strings are stored in blocks of sixteen; the language is chosen per block, as on Windows.
TEST_F(ResourcesTest, LanguageIsChosenPerBlockOfSixteenStrings) {
    // 33128 and 33129 are entries 8 and 9 of block 2071 (33128 = 2070 * 16 + 8). Once the German
    // block is chosen, its gap at entry 9 is final: the lookup does not go on to the English block
    // for that one string.
    SetUiLanguage(0x0407);
    // The first character starts as 'x' so that the later check for zero proves the failing call
    // itself emptied the buffer.
    WCHAR buf[32] = {L'x'};
    SetLastError(0);
    EXPECT_EQ(LoadStringW(nullptr, IDS_ONLY_EN, buf, 32), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(LoadUtf8(IDS_SAME_BLOCK), "Gleicher Block");
    SetUiLanguage(0x0C0A);  // Spanish has no block for these IDs: the English one serves
    EXPECT_EQ(LoadUtf8(IDS_ONLY_EN), "English only");
    EXPECT_EQ(LoadUtf8(IDS_SAME_BLOCK), "Same block");
}

// The buffer length counts the terminator, so six characters of room give five of text. The full
// title has 25 characters, the length the second call reports.
TEST_F(ResourcesTest, LoadStringBufferRules) {
    SetUiLanguage(0x0409);
    WCHAR small[6];
    EXPECT_EQ(LoadStringW(nullptr, IDS_TITLE, small, 6), 5);  // truncated, terminated
    EXPECT_EQ(Narrow(W(small)), "__MOD");

    const WCHAR* direct = nullptr;  // length 0: a read-only pointer into the resource
    // With length 0 the buffer argument is taken as the address of a pointer, hence the cast.
    // Strings in a block carry a length and need no terminator, so the text must be bounded by n.
    int n = LoadStringW(nullptr, IDS_TITLE, reinterpret_cast<LPWSTR>(&direct), 0);
    ASSERT_EQ(n, 25);
    EXPECT_EQ(Narrow(WString(reinterpret_cast<const char16_t*>(direct), n)), "__MODEL__ Driver Settings");

    // A null buffer is an error only together with a non-zero length, and it is told apart from a
    // missing string by its own error code.
    EXPECT_EQ(LoadStringW(nullptr, IDS_TITLE, nullptr, 10), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    WCHAR buf[8];
    EXPECT_EQ(LoadStringW(nullptr, 4000, buf, 8), 0);  // no block at all
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST_F(ResourcesTest, FindResourceErrorsAndExactLanguage) {
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(GetModuleHandleW(L"user_tests.exe"), self);
    EXPECT_EQ(GetModuleHandleW(L"other.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // String resources are named by block, not by string ID: 33088 / 16 + 1 = 2069. The handle
    // found here goes through LoadResource and then LockResource to reach the bytes.
    HRSRC block = FindResourceExW(self, RT_STRING, MAKEINTRESOURCEW(IDS_TITLE / 16 + 1), 0x0411);
    ASSERT_NE(block, nullptr);
    EXPECT_GT(SizeofResource(self, block), 0u);
    EXPECT_NE(LockResource(LoadResource(self, block)), nullptr);

    // The first three rows fail at different levels of the lookup: language, name, type. Language
    // 0x0419 fails here although LoadStringW serves it from the English table, because
    // FindResourceExW with an explicit language does not fall back.
    struct Case { LPCWSTR type; LPCWSTR name; WORD lang; DWORD error; };
    const Case cases[] = {
        {RT_STRING, MAKEINTRESOURCEW(IDS_TITLE / 16 + 1), 0x0419, ERROR_RESOURCE_LANG_NOT_FOUND},
        {RT_DIALOG, MAKEINTRESOURCEW(999), 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {RT_BITMAP, MAKEINTRESOURCEW(1), 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {RT_DIALOG, nullptr, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so an error left by the previous row cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(FindResourceExW(self, c.type, c.name, c.lang), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_NE(FindResourceW(self, L"#102", RT_DIALOG), nullptr);  // "#n" names the ordinal n

    // Neither this value nor module 0x77 below came from a lookup. Both must be recognised as
    // unknown and refused without being followed as pointers.
    HRSRC bogus = reinterpret_cast<HRSRC>(0x1234);
    EXPECT_EQ(SizeofResource(self, bogus), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(LoadResource(self, bogus), nullptr);
    EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(0x77), MAKEINTRESOURCEW(1), RT_ICON), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ResourcesTest, MalformedResFilesAreRefused) {
    // A valid leading empty entry, then damage.
    const BYTE lead[32] = {0, 0, 0, 0, 32, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0};
    // Puts the valid entry in front of the damage, so the parser has to accept one record and
    // still refuse the whole file because of the next.
    auto with = [&](std::vector<BYTE> tail) {
        std::vector<BYTE> v(lead, lead + 32);
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // The last case does not use the helper: it cuts the leading entry itself to 20 of its 32
    // bytes, so already the first record is incomplete.
    const std::vector<std::vector<BYTE>> bad = {
        with({1, 2, 3}),                                          // truncated record
        with({8, 0, 0, 0, 32, 0, 0, 0}),                          // header beyond the end
        with({0xFF, 0xFF, 0xFF, 0x7F, 32, 0, 0, 0}),              // huge data size
        with({0, 0, 0, 0, 12, 0, 0, 0, 0xFF, 0xFF, 6, 0}),        // header too small
        {lead, lead + 20},
    };
    for (const auto& v : bad) {
        SetLastError(0);
        EXPECT_EQ(AddResourceModule(v.data(), v.size(), "bad"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT));
    }
    // Only the null result is checked for absent data; no particular error code is required.
    EXPECT_EQ(AddResourceModule(nullptr, 0, "null"), nullptr);
}

// The group holds two images and the 32-pixel one must be chosen. Loading the same ID again must
// return the same handle, so callers share one icon and do not own a copy each.
TEST_F(ResourcesTest, IconsPickTheStandardSize) {
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_TEST));
    ASSERT_NE(icon, nullptr);
    IconInfo info = DescribeIcon(icon);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.bitCount, 32);
    EXPECT_EQ(info.imagesInGroup, 2);
    EXPECT_EQ(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_TEST)), icon);  // shared

    // A null module selects the system's own icons, which DescribeIcon marks as such. An ID the
    // module lacks gives null and an error, and a handle that was never issued is described as not
    // valid.
    EXPECT_TRUE(DescribeIcon(LoadIconW(nullptr, IDI_APPLICATION)).system);
    EXPECT_EQ(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(4242)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_FALSE(DescribeIcon(reinterpret_cast<HICON>(0x99)).valid);
}

// Encoding and modifier do not affect the result: "en_GB.UTF-8@euro" gives 0x0809. The region
// counts for German, where de_CH gives 0x0807, but es_AR gives the general Spanish 0x0C0A. A bare
// "nl" gets a default region, and unknown names such as "xx_YY" end at 0x0409.
TEST_F(ResourcesTest, LanguageFromLocaleNames) {
    struct Case { const char* locale; LANGID id; };
    const Case cases[] = {
        {"de_DE.UTF-8", 0x0407}, {"de_CH.UTF-8", 0x0807}, {"fr_CA", 0x0C0C}, {"ja_JP.UTF-8", 0x0411},
        {"pt_BR.UTF-8", 0x0416}, {"nl", 0x0413}, {"es_AR.UTF-8", 0x0C0A}, {"C", 0x0409}, {"", 0x0409},
        {"en_GB.UTF-8@euro", 0x0809}, {"xx_YY", 0x0409},
    };
    for (const Case& c : cases) EXPECT_EQ(LanguageFromLocale(c.locale), c.id) << c.locale;
}

}  // namespace
