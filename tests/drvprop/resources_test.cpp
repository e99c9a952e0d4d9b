// KVSP420's compiled resources: the two dialog templates control by control, the eight string
// tables with every ID they must hold, the icon's images, the version block and the manifest.
#include <cstring>
#include <set>

#include "dialog_template.h"
#include "drvprop_test.h"

namespace drvprop_test {
namespace {

using kvsim::user::detail::DialogItem;
using kvsim::user::detail::DialogTemplate;

// Compares the resources compiled into the running module with literal expectations, so a
// deliberate change to a template, string table, icon or version has to be repeated here. Resource
// returns a pointer to the raw bytes and their size; it leaves the size untouched when nothing is
// found, so callers test the pointer first. The dialog tests pass those bytes through Template and
// compare the parsed result in ExpectItems, while the other tests walk the binary layouts
// themselves. No unit is attached and the program is not run.
const BYTE* Resource(LPCWSTR type, LPCWSTR name, WORD language, DWORD* size) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC r = FindResourceExW(module, type, name, language);
    if (!r) return nullptr;
    *size = SizeofResource(module, r);
    return static_cast<const BYTE*>(LockResource(LoadResource(module, r)));
}

// A missing or unreadable template records a failure but still returns, so the caller's checks go
// on with whatever was parsed.
DialogTemplate Template(WORD id) {
    DWORD size = 0;
    const BYTE* data = Resource(RT_DIALOG, MAKEINTRESOURCEW(id), 0, &size);
    DialogTemplate t;
    EXPECT_TRUE(data && kvsim::user::detail::ParseDialogTemplate(data, size, t)) << id;
    return t;
}

struct Item {
    int id;
    WORD classAtom;  // 0x80 button, 0x82 static
    DWORD styleBits;  // checked under the mask below
    short x, y, cx, cy;
    const char* text;
};

// Kind and the style bits that make it: button type, static alignment, tab stop, group, visible.
constexpr DWORD kStyleMask = 0x0F | WS_TABSTOP | WS_GROUP | WS_VISIBLE | WS_DISABLED;

void ExpectItems(const DialogTemplate& t, const std::vector<Item>& items) {
    // Equal sizes make the indexing below valid. The ASSERT leaves only this helper, not the test
    // that called it.
    ASSERT_EQ(t.items.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const DialogItem& got = t.items[i];
        const Item& want = items[i];
        EXPECT_EQ(static_cast<int>(static_cast<WORD>(got.id)), want.id) << "item " << i;
        // A class given by name ("Button") is the same class as its atom.
        const WORD atom = got.classAtom             ? got.classAtom
                          : lstrcmpiW(P(got.className), L"Button") == 0 ? WORD(0x80)
                          : lstrcmpiW(P(got.className), L"Static") == 0 ? WORD(0x82)
                                                              : WORD(0);
        // A class that is neither button nor static becomes 0, which matches no expected row.
        EXPECT_EQ(atom, want.classAtom) << want.id;
        // Style bits outside the mask are not compared. WS_DISABLED is inside it although no row
        // sets it, so a control that starts disabled fails here.
        EXPECT_EQ(got.style & kStyleMask, want.styleBits) << want.id;
        EXPECT_EQ(std::vector<short>({got.x, got.y, got.cx, got.cy}),
                  std::vector<short>({want.x, want.y, want.cx, want.cy}))
            << want.id;
        EXPECT_EQ(Narrow(got.title), want.text) << want.id;
    }
}

TEST(ResourcesTest, SettingsDialogTemplate) {
    DialogTemplate t = Template(IDD_DRVPROP_DIALOG);
    EXPECT_EQ(std::vector<short>({t.cx, t.cy}), std::vector<short>({196, 110}));
    // The whole style is compared, so an added WS_SYSMENU, which would bring a close box, fails
    // too.
    EXPECT_EQ(t.style, static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION));
    EXPECT_EQ(t.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    EXPECT_EQ(Narrow(t.title), "");
    EXPECT_EQ(Narrow(t.typeface), "MS Shell Dlg");
    EXPECT_EQ(t.pointSize, 8);
    const DWORD v = WS_VISIBLE;
    // Rows stand in template order, which also sets the tab order: check box, OK, Cancel, README.
    // The version text here is the raw placeholder, not what a running dialog shows.
    ExpectItems(t, {
                       {IDC_GRP_MIDI_IN_SETTING, 0x80, v | BS_GROUPBOX, 24, 6, 150, 30, "MIDI IN Setting"},
                       {IDC_CHK_LIGHT_LOAD, 0x80, v | BS_AUTOCHECKBOX | WS_TABSTOP, 36, 18, 126, 10, "Light Load"},
                       {IDC_STC_VERSION, 0x82, v | SS_CENTER | WS_GROUP, 12, 60, 174, 8, "__MODEL__ Driver Ver.x.x.x"},
                       {IDC_STC_COPYRIGHT, 0x82, v | SS_CENTER | WS_GROUP, 12, 72, 174, 8,
                        "Copyright (C) 2025 The KVMD420 authors"},
                       {IDOK, 0x80, v | BS_DEFPUSHBUTTON | WS_TABSTOP, 24, 90, 60, 14, "OK"},
                       {IDCANCEL, 0x80, v | BS_PUSHBUTTON | WS_TABSTOP, 114, 90, 60, 14, "Cancel"},
                       {IDC_BTN_README, 0x80, v | BS_PUSHBUTTON | WS_TABSTOP, 54, 42, 90, 14, "Show \"README\""},
                   });
}

TEST(ResourcesTest, NoDeviceDialogTemplate) {
    DialogTemplate t = Template(IDD_NODEV_DIALOG);
    EXPECT_EQ(std::vector<short>({t.cx, t.cy}), std::vector<short>({196, 57}));
    // Unlike the settings dialog, this template has no WS_VISIBLE.
    EXPECT_EQ(t.style, static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION));
    EXPECT_EQ(Narrow(t.title), "__MODEL__ Driver Settings");
    EXPECT_EQ(Narrow(t.typeface), "MS Shell Dlg");
    EXPECT_EQ(t.pointSize, 8);
    const DWORD v = WS_VISIBLE;
    ExpectItems(t, {
                       {IDOK, 0x80, v | BS_DEFPUSHBUTTON | WS_TABSTOP, 126, 36, 54, 14, "OK"},
                       {IDC_STC_NODEV, 0x82, v | SS_LEFT | WS_GROUP, 12, 6, 174, 24,
                        "To make settings, connect the device and then execute once again."},
                       {IDC_BTN_README, 0x80, v | BS_PUSHBUTTON | WS_TABSTOP, 18, 36, 90, 14, "Show \"README\""},
                   });
}

// The entries of one string table, by ID (empty entries left out).
std::map<UINT, std::string> StringTable(WORD language) {
    std::map<UINT, std::string> out;
    // A block holds 16 strings, and block b starts at ID (b - 1) * 16. The loop therefore covers
    // IDs 32752 (block 0x800) to 65535 (the last entry of block 0x1000).
    for (UINT block = 0x800; block <= 0x1000; ++block) {
        DWORD size = 0;
        const BYTE* p = Resource(RT_STRING, MAKEINTRESOURCEW(block), language, &size);
        if (!p) continue;
        const BYTE* end = p + size;
        // An entry is a 16-bit length followed by that many UTF-16 units, without a terminator. An
        // ID with no string still takes up a zero length, so the index has to advance over it.
        for (UINT i = 0; i < 16 && end - p >= 2; ++i) {
            WORD length;
            std::memcpy(&length, p, 2);
            p += 2;
            kvsim::user::WString text(length, u'\0');
            // The length counts 16-bit units, not bytes, hence the factor of 2.
            std::memcpy(text.data(), p, length * 2u);
            p += length * 2u;
            // For example, entry 0 of block 2069 is 2068 * 16 = 33088, the first ID of the test
            // below.
            if (length) out[(block - 1) * 16 + i] = Narrow(text);
        }
    }
    return out;
}

TEST(ResourcesTest, EightStringTablesHoldEveryId) {
    // With the ranges below this makes 1 + 8 + 18 + 6 + 6 = 39 IDs.
    std::set<UINT> ids = {57344};
    for (UINT id = 33088; id <= 33095; ++id) ids.insert(id);
    for (UINT id = 33100; id <= 33117; ++id) ids.insert(id);
    for (UINT id = 33120; id <= 33125; ++id) ids.insert(id);
    for (UINT id : {33127u, 33128u, 33130u, 33131u, 33132u, 33133u}) ids.insert(id);
    const WORD languages[] = {0x0007, 0x000A, 0x000C, 0x0010, 0x0013, 0x0016, 0x0409, 0x0411};
    std::string notice;
    for (WORD language : languages) {
        std::map<UINT, std::string> table = StringTable(language);
        std::set<UINT> want = ids;
        // The US English and Japanese tables hold one ID more than the others, 40 in total.
        if (language == 0x0409 || language == 0x0411) want.insert(33129);
        // Collected before the lookups below, because operator[] would add a missing ID to the
        // table and hide the gap. Comparing sets reports missing and surplus IDs alike.
        std::set<UINT> have;
        for (const auto& [id, text] : table) have.insert(id);
        EXPECT_EQ(have, want) << "language " << std::hex << language;
        EXPECT_EQ(table[57344], " ");
        // The first language supplies the notice that the later tables are compared with.
        if (notice.empty()) notice = table[IDS_PROP_COPYR];
        EXPECT_EQ(table[IDS_PROP_COPYR], notice) << "the same notice in every table";
    }
    // No other language carries a table of its own.
    for (WORD language : {WORD(0x0407), WORD(0x0809), WORD(0x0419)})
        EXPECT_TRUE(StringTable(language).empty()) << std::hex << language;
}

TEST(ResourcesTest, IconHasItsSevenImages) {
    DWORD size = 0;
    const BYTE* group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(IDR_MAINFRAME), 0, &size);
    ASSERT_NE(group, nullptr);
    WORD count;
    std::memcpy(&count, group + 4, 2);
    // A 6-byte header with the count at offset 4 is followed by 14 bytes per image, so seven
    // images take 6 + 98 = 104 bytes.
    ASSERT_EQ(size, 6u + 14u * count);
    std::multiset<std::pair<int, int>> images;  // (pixels, bits per pixel)
    for (WORD i = 0; i < count; ++i) {
        const BYTE* e = group + 6 + 14 * i;
        WORD bits;
        std::memcpy(&bits, e + 6, 2);
        // The width is stored in one byte, where 0 stands for 256. The multiset ignores the order
        // of the images but still notices a duplicate.
        images.insert({e[0] ? e[0] : 256, bits});
    }
    EXPECT_EQ(images, (std::multiset<std::pair<int, int>>{
                          {16, 8}, {32, 8}, {48, 8}, {16, 32}, {32, 32}, {48, 32}, {256, 32}}));
}

TEST(ResourcesTest, VersionBlockAndManifest) {
    DWORD size = 0;
    const BYTE* version = Resource(MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), 0, &size);
    ASSERT_NE(version, nullptr) << "a language-neutral version block";
    const DWORD signature = 0xFEEF04BD;
    const BYTE* fixed = nullptr;
    // The fixed part of a version block is 4-byte aligned, so steps of 4 find its signature.
    // Requiring 16 bytes from there keeps the reads at offsets 8 and 12 inside the block.
    for (DWORD i = 0; i + 16 <= size && !fixed; i += 4)
        if (std::memcmp(version + i, &signature, 4) == 0) fixed = version + i;
    ASSERT_NE(fixed, nullptr);
    DWORD ms, ls;
    std::memcpy(&ms, fixed + 8, 4);
    std::memcpy(&ls, fixed + 12, 4);
    // Each half packs two 16-bit numbers, so the two values together read 1.0.4.0.
    EXPECT_EQ(ms, 0x00010000u);  // 1.0
    EXPECT_EQ(ls, 0x00040000u);  // 4.0

    const BYTE* manifest = Resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1), 0, &size);
    ASSERT_NE(manifest, nullptr);
    // Resource data has no terminating null, so the string is built from the size.
    std::string text(reinterpret_cast<const char*>(manifest), size);
    for (const char* needle : {"level=\"asInvoker\"", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                               ">true</dpiAware>"})
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
}

}  // namespace
}  // namespace drvprop_test
