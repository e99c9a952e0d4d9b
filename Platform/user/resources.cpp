// Resource modules: the .res files that windres compiles and the build embeds, parsed into
// entries with type, name and language; FindResourceW with the choice of language by the
// user's interface language; strings and icons.
//
// Language choice for a lookup without a language (FindResourceW, LoadStringW, LoadIconW,
// dialog templates), first match wins:
//   1. the user's interface language exactly (e.g. 0x0807 German, Switzerland);
//   2. its primary language with SUBLANG_NEUTRAL (0x0007);
//   3. any other sublanguage of its primary language (lowest identifier first);
//   4. English (United States), 0x0409;
//   5. language-neutral (0x0000, then 0x0400 and 0x0800);
//   6. the first entry of that type and name in the file.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "user_state.h"

namespace kvsim::user {
namespace {

using detail::Fail;
using detail::Module;
using detail::ResourceEntry;

// Keeps one process-wide store of resource modules and icons and answers the Win32 resource
// routines from it. AddResourceModule copies a .res image and parses it into entries that point
// into that copy; the address of an entry then serves as its HRSRC. FindResourceW matches type and
// name, chooses a language and returns that address, which LoadResource and SizeofResource turn
// back into an entry. LoadStringW and LoadIconW run the same lookup and then decode the block it
// found.
struct Registry {
    std::map<HMODULE, std::unique_ptr<Module>> modules;
    HMODULE main = nullptr;
    uintptr_t next = 0x140000000;
    std::map<HICON, IconInfo> icons;
    std::map<std::pair<const ResourceEntry*, int>, HICON> iconByGroup;
    uintptr_t nextIcon = 0x30000;
};

Registry& R() {
    static Registry registry;
    return registry;
}

// Folds only a to z, by subtracting 0x20 (0x61 becomes 0x41); other letters in resource names must
// match exactly.
WCHAR Upper(WCHAR c) { return (c >= L'a' && c <= L'z') ? static_cast<WCHAR>(c - 0x20) : c; }

WString UpperCase(WString s) {
    for (auto& c : s) c = static_cast<char16_t>(Upper(static_cast<WCHAR>(c)));
    return s;
}

// Reads a name or type field (0xFFFF + ordinal, or a terminated string) of a .res header.
bool ReadNameOrId(const BYTE* p, size_t avail, size_t& used, WORD& id, WString& name) {
    if (avail < 2) return false;
    WORD first;
    std::memcpy(&first, p, 2);
    // 0xFFFF marks an ordinal: two marker bytes and two of id. `name` is left alone, so it stays
    // empty in a new entry, and Matches tells ordinals from names by that.
    if (first == 0xFFFF) {
        if (avail < 4) return false;
        std::memcpy(&id, p + 2, 2);
        used = 4;
        return true;
    }
    name.clear();
    for (size_t off = 0; off + 2 <= avail; off += 2) {
        WORD c;
        std::memcpy(&c, p + off, 2);
        if (c == 0) {
            used = off + 2;
            name = UpperCase(name);
            return true;
        }
        name.push_back(static_cast<char16_t>(c));
    }
    return false;
}

// Entry data is not copied but points into m.bytes, which must not be changed or reallocated
// afterwards. A false result can leave `m` partly filled, so the caller has to drop it.
bool ParseRes(Module& m) {
    const BYTE* base = m.bytes.data();
    size_t size = m.bytes.size();
    size_t off = 0;
    while (off < size) {
        if (size - off < 8) return false;
        DWORD dataSize, headerSize;
        std::memcpy(&dataSize, base + off, 4);
        std::memcpy(&headerSize, base + off + 4, 4);
        // The order matters: headerSize is checked against what is left before it is subtracted
        // for the dataSize test, so the unsigned subtraction cannot wrap.
        if (headerSize < 24 || headerSize > size - off || dataSize > size - off - headerSize) return false;
        auto e = std::make_unique<ResourceEntry>();
        size_t pos = 8, used = 0;
        if (!ReadNameOrId(base + off + pos, headerSize - pos, used, e->typeId, e->typeName)) return false;
        pos += used;
        if (!ReadNameOrId(base + off + pos, headerSize - pos, used, e->nameId, e->nameName)) return false;
        // Type and name vary in length, so the fixed fields start at the next multiple of 4. Two
        // ordinals end at 8 + 4 + 4 = 16; an ordinal and the name "AB" end at 18, moved up to 20.
        pos = (pos + used + 3) & ~size_t(3);
        if (pos + 16 > headerSize) return false;
        std::memcpy(&e->language, base + off + pos + 6, 2);
        e->data = base + off + headerSize;
        e->size = dataSize;
        // A 32-bit .res file opens with an empty entry of type 0 that only marks the format.
        // Without this test a file with no resources would seem to have one.
        bool emptyLead = dataSize == 0 && e->typeName.empty() && e->typeId == 0;
        if (!emptyLead) m.entries.push_back(std::move(e));
        // Data is padded to a multiple of 4, so 5 bytes take up 8. If the last entry lacks its
        // padding, `off` passes `size` and the loop ends.
        off += headerSize + ((dataSize + 3) & ~DWORD(3));
    }
    return true;
}

// The key is an ordinal packed into the pointer, a string such as "#123" for ordinal 123, or a
// name. The ordinal forms require an empty `name`, because a named entry keeps id 0 and would
// otherwise match ordinal 0.
bool Matches(LPCWSTR key, WORD id, const WString& name) {
    if (IS_INTRESOURCE(key)) return name.empty() && id == static_cast<WORD>(reinterpret_cast<uintptr_t>(key));
    if (key[0] == L'#') {
        unsigned value = 0;
        for (LPCWSTR p = key + 1; *p; ++p) {
            if (*p < L'0' || *p > L'9') return false;
            value = value * 10 + (*p - L'0');
        }
        return name.empty() && id == value;
    }
    return !name.empty() && UpperCase(W(key)) == name;
}

const ResourceEntry* Choose(const std::vector<const ResourceEntry*>& c, LANGID want) {
    auto with = [&](LANGID lang) -> const ResourceEntry* {
        for (auto* e : c)
            if (e->language == lang) return e;
        return nullptr;
    };
    if (auto* e = with(want)) return e;
    if (auto* e = with(MAKELANGID(PRIMARYLANGID(want), SUBLANG_NEUTRAL))) return e;
    const ResourceEntry* samePrimary = nullptr;
    for (auto* e : c)
        if (PRIMARYLANGID(e->language) == PRIMARYLANGID(want) && (!samePrimary || e->language < samePrimary->language))
            samePrimary = e;
    // A neutral request must not stop here: for 0x0000, an entry in 0x0400 shares its primary
    // language 0 and would win over English, which comes first in the list below.
    if (samePrimary && PRIMARYLANGID(want) != LANG_NEUTRAL) return samePrimary;
    for (LANGID fallback : {LANGID(0x0409), LANGID(0x0000), LANGID(0x0400), LANGID(0x0800)})
        if (auto* e = with(fallback)) return e;
    return c.front();
}

// Finds a resource; `language` < 0 picks by the user's interface language.
HRSRC Find(HMODULE module, LPCWSTR name, LPCWSTR type, int language) {
    if (!name || !type) return Fail(ERROR_INVALID_PARAMETER, (HRSRC) nullptr);
    Module* m = detail::FindModule(module);
    if (!m) return Fail(ERROR_INVALID_HANDLE, (HRSRC) nullptr);
    if (m->entries.empty()) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, (HRSRC) nullptr);
    bool typeSeen = false;
    std::vector<const ResourceEntry*> candidates;
    for (auto& e : m->entries) {
        if (!Matches(type, e->typeId, e->typeName)) continue;
        typeSeen = true;
        if (Matches(name, e->nameId, e->nameName)) candidates.push_back(e.get());
    }
    if (!typeSeen) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, (HRSRC) nullptr);
    if (candidates.empty()) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, (HRSRC) nullptr);
    if (language >= 0) {
        for (auto* e : candidates)
            if (e->language == language) return (HRSRC)(e);
        return Fail(ERROR_RESOURCE_LANG_NOT_FOUND, (HRSRC) nullptr);
    }
    return (HRSRC)(Choose(candidates, UiLanguage()));
}

// Looks the address up among the loaded entries before using it, so a handle that belongs to no
// current entry gives null instead of being dereferenced.
const ResourceEntry* Entry(HRSRC h) {
    if (!h) return nullptr;
    for (auto& [handle, m] : R().modules)
        for (auto& e : m->entries)
            if (reinterpret_cast<HRSRC>(e.get()) == h) return e.get();
    return nullptr;
}

#pragma pack(push, 2)
// One image of an icon group, stored after the 6-byte group header. Natural alignment would pad
// the struct to 16 bytes, and entries after the first would be read from the wrong offset.
struct GroupIconEntry {
    BYTE width, height, colorCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    WORD id;
};
#pragma pack(pop)
static_assert(sizeof(GroupIconEntry) == 14, "GRPICONDIRENTRY");

}  // namespace

HMODULE AddResourceModule(const void* data, size_t size, const char* name, bool main) {
    auto m = std::make_unique<Module>();
    m->name = name ? name : "";
    m->bytes.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
    if (!data || !ParseRes(*m)) return Fail(ERROR_BAD_FORMAT, (HMODULE) nullptr);
    // Handles are made-up addresses 0x100000 apart and are not reused after a removal. The maps
    // change only after a successful parse, so a bad image leaves them as they were.
    m->handle = reinterpret_cast<HMODULE>(R().next);
    R().next += 0x100000;
    HMODULE h = m->handle;
    R().modules[h] = std::move(m);
    if (main) R().main = h;
    return h;
}

// Frees the module's bytes and entries, so HRSRC values and data pointers taken from it must not
// be used afterwards.
void RemoveResourceModule(HMODULE module) {
    if (R().main == module) R().main = nullptr;
    R().modules.erase(module);
}

IconInfo DescribeIcon(HICON icon) {
    auto it = R().icons.find(icon);
    return it == R().icons.end() ? IconInfo{} : it->second;
}

}  // namespace kvsim::user

namespace kvsim::user::detail {

// A null handle means the main module. If there is none, one named "main" is registered on demand;
// GetModuleHandleW(nullptr) depends on this, as it uses the result without a null check.
Module* FindModule(HMODULE handle) {
    if (!handle) {
        if (!R().main) {
            static const BYTE kEmpty[32] = {0, 0, 0, 0, 32, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0};
            AddResourceModule(kEmpty, sizeof(kEmpty), "main", true);
        }
        handle = R().main;
    }
    auto it = R().modules.find(handle);
    return it == R().modules.end() ? nullptr : it->second.get();
}

}  // namespace kvsim::user::detail

using namespace kvsim::user;
using kvsim::user::detail::Fail;

extern "C" {

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return detail::FindModule(nullptr)->handle;
    std::string want = Narrow(W(lpModuleName));
    for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A module stored as "app" answers to "app", "app.exe" and "app.dll". The map is in handle
    // order, so among equal names the one registered first wins.
    for (auto& [h, m] : R().modules) {
        std::string n = m->name;
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == want || n + ".exe" == want || n + ".dll" == want) return h;
    }
    return Fail(ERROR_MOD_NOT_FOUND, (HMODULE) nullptr);
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    return Find(hModule, lpName, lpType, -1);
}

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    // Language 0 asks for the user's language with its fallbacks; another value must match
    // exactly. Type and name come in the opposite order to FindResourceW.
    return Find(hModule, lpName, lpType, wLanguage == 0 ? -1 : wLanguage);
}

// Returns the address of the bytes inside the module's own copy. Nothing is allocated, and writing
// through the pointer would change the resource itself.
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    const detail::ResourceEntry* e = Entry(hResInfo);
    if (!e) return Fail(ERROR_INVALID_HANDLE, (HGLOBAL) nullptr);
    return const_cast<BYTE*>(e->data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    const detail::ResourceEntry* e = Entry(hResInfo);
    if (!e) return Fail(ERROR_INVALID_HANDLE, DWORD(0));
    return e->size;
}

BOOL WINAPI FreeResource(HGLOBAL hResData) { return FALSE; }

// Strings are stored in blocks of 16, as a length word followed by that many characters without a
// terminator. Id 100 is in block 100 / 16 + 1 = 7 at index 100 & 15 = 4, so four strings are
// stepped over first.
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer) return Fail(ERROR_INVALID_PARAMETER, 0);
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    HRSRC block = FindResourceW(hInstance, MAKEINTRESOURCEW((uID >> 4) + 1), RT_STRING);
    if (!block) return 0;
    const detail::ResourceEntry* e = Entry(block);
    const BYTE* p = e->data;
    const BYTE* end = e->data + e->size;
    for (UINT i = 0; i <= (uID & 15); ++i) {
        if (end - p < 2) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, 0);
        WORD len;
        std::memcpy(&len, p, 2);
        p += 2;
        if (static_cast<size_t>(end - p) < len * 2u) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, 0);
        if (i == (uID & 15)) {
            if (len == 0) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, 0);
            if (cchBufferMax == 0) {
                // The caller receives a read-only pointer into the resource.
                LPCWSTR text = reinterpret_cast<LPCWSTR>(p);
                std::memcpy(lpBuffer, &text, sizeof(text));
                return len;
            }
            // One place is kept for the terminator: a buffer of 10 receives 9 characters of a
            // 12-character string.
            int n = std::min<int>(len, cchBufferMax - 1);
            std::memcpy(lpBuffer, p, n * 2u);
            lpBuffer[n] = 0;
            return n;
        }
        p += len * 2u;
    }
    return 0;
}

// Picks the image of the standard icon size (SM_CXICON) with the deepest colour, or the
// nearest size when the group has none of that size.
HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    if (!lpIconName) return Fail(ERROR_INVALID_PARAMETER, (HICON) nullptr);
    if (!hInstance) {
        uintptr_t id = reinterpret_cast<uintptr_t>(lpIconName);
        if (!IS_INTRESOURCE(lpIconName) || id < 32512 || id > 32518)
            return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, (HICON) nullptr);
        // The handle follows from the id (32512 gives 0x17F00), so loading the same icon again
        // gives the same handle. The range lies below 0x30000, where handles of module icons
        // begin.
        HICON h = reinterpret_cast<HICON>(0x10000 + id);
        R().icons[h] = IconInfo{true, true, 32, 32, 32, static_cast<WORD>(id), 1};
        return h;
    }
    HRSRC group = FindResourceW(hInstance, lpIconName, RT_GROUP_ICON);
    if (!group) return nullptr;
    const detail::ResourceEntry* e = Entry(group);
    if (e->size < 6) return Fail(ERROR_INVALID_DATA, (HICON) nullptr);
    WORD header[3];
    std::memcpy(header, e->data, 6);
    if (header[0] != 0 || header[1] != 1 || header[2] == 0 || e->size < 6 + header[2] * sizeof(GroupIconEntry))
        return Fail(ERROR_INVALID_DATA, (HICON) nullptr);
    const int want = GetSystemMetrics(SM_CXICON);
    int best = -1, bestScore = 0;
    GroupIconEntry chosen{};
    for (int i = 0; i < header[2]; ++i) {
        GroupIconEntry g;
        std::memcpy(&g, e->data + 6 + i * sizeof(g), sizeof(g));
        int width = g.width ? g.width : 256;
        // A pixel of size difference costs 1000, more than the usual colour depths add. With 32
        // wanted, 32 pixels at 8 bits score 8, at 32 bits 32, and 48 pixels at 32 bits -15968.
        int score = -std::abs(width - want) * 1000 + g.bitCount;
        if (best < 0 || score > bestScore) {
            best = i;
            bestScore = score;
            chosen = g;
        }
    }
    // Loading the same group again gives the same handle. Each language has its own entry, so a
    // change of interface language can lead to another icon.
    auto key = std::make_pair(e, best);
    auto known = R().iconByGroup.find(key);
    if (known != R().iconByGroup.end()) return known->second;
    if (!FindResourceW(hInstance, MAKEINTRESOURCEW(chosen.id), RT_ICON))
        return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, (HICON) nullptr);
    HICON h = reinterpret_cast<HICON>(R().nextIcon);
    R().nextIcon += 4;
    int side = chosen.width ? chosen.width : 256;
    R().icons[h] = IconInfo{true, false, side, chosen.height ? chosen.height : 256, chosen.bitCount, chosen.id,
                            header[2], hInstance};
    R().iconByGroup[key] = h;
    return h;
}

}  // extern "C"
