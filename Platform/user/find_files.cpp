// FindFirstFileW over real folders: a Windows path "X:\a\b" names <root>/X/a/b, where the
// root is a setting. Each component matches case-insensitively, as Windows' file system
// does; the last component may hold the wildcards * and ?.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "user_state.h"

namespace fs = std::filesystem;

namespace kvsim::user {
namespace {

// A snapshot of the matches taken by FindFirstFileW. Files created later do not appear, and one
// deleted later is still listed, with size 0. `next` indexes the entry FindNextFileW will return.
struct FindObject : detail::KernelObject {
    std::vector<std::pair<std::string, fs::path>> entries;  // name, full path
    size_t next = 0;
};

std::string Lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // can hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Compares exactly, so callers lower both strings first. A star first tries to match nothing, then
// takes one character and tries again: for "a*.txt" and "ab.txt" it takes the "b" and then matches
// ".txt". A question mark needs exactly one character.
bool WildMatch(const char* p, const char* s) {
    if (!*p) return !*s;
    if (*p == '*') return WildMatch(p + 1, s) || (*s && WildMatch(p, s + 1));
    if (!*s) return false;
    return (*p == '?' || *p == *s) && WildMatch(p + 1, s + 1);
}

// The entry of `dir` whose name equals `name` ignoring case (an exact match first).
bool FindChild(const fs::path& dir, const std::string& name, fs::path& out) {
    // `out` may be the same object as `dir`, as in FindFirstFileW's walk; it is written only just
    // before returning. With the error code, a folder that cannot be opened counts as having no
    // match.
    std::error_code ec;
    if (fs::exists(dir / name, ec)) {
        out = dir / name;
        return true;
    }
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (Lower(e.path().filename().string()) == Lower(name)) {
            out = e.path();
            return true;
        }
    }
    return false;
}

void Fill(const fs::path& path, const std::string& name, WIN32_FIND_DATAW* data) {
    // The zeroing also supplies the terminator for cFileName and leaves the fields not set here,
    // such as the times, at zero.
    std::memset(data, 0, sizeof(*data));
    std::error_code ec;
    bool dir = fs::is_directory(path, ec);
    data->dwFileAttributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!dir) {
        uint64_t size = fs::file_size(path, ec);
        // On failure file_size returns the largest value, which would otherwise be reported as an
        // enormous file.
        if (ec) size = 0;
        data->nFileSizeLow = static_cast<DWORD>(size);
        // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives high 1 and low
        // 0x40000000.
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    }
    WString w = Widen(name);
    // At most 259 characters are copied, so the last element stays zero.
    size_t n = std::min<size_t>(w.size(), MAX_PATH - 1);
    std::memcpy(data->cFileName, w.data(), n * sizeof(WCHAR));
}

}  // namespace
}  // namespace kvsim::user

namespace kvsim::user::detail {
void ResetFiles() {}
}  // namespace kvsim::user::detail

using namespace kvsim::user;
using kvsim::user::detail::Fail;

extern "C" {

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (!lpFileName || !lpFindFileData) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::string path = Narrow(W(lpFileName));
    std::replace(path.begin(), path.end(), '/', '\\');
    // A path without a drive letter is looked up on C, from its root, whether or not it starts
    // with a backslash.
    std::string drive = "C";
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
        path = path.substr(2);
    } else if (path.rfind("\\\\", 0) == 0) {
        return Fail(ERROR_BAD_PATHNAME, INVALID_HANDLE_VALUE);
    }
    std::vector<std::string> parts;
    // The `<=` keeps an empty last part after a trailing backslash: "\a\" splits into "", "a" and
    // "". Even an empty path yields one part, so back() below has an element.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::string pattern = parts.back();
    parts.pop_back();
    if (pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    fs::path dir;
    if (!FindChild(fs::path(FileRoot()), drive, dir)) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    fs::path driveRoot = dir;
    for (const std::string& part : parts) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the drive's root, ".." stays where it is.
            if (dir != driveRoot) dir = dir.parent_path();
            continue;
        }
        std::error_code ec;
        if (!FindChild(dir, part, dir) || !fs::is_directory(dir, ec))
            return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    auto find = std::make_shared<FindObject>();
    // Without wildcards there is at most one entry; a name found by ignoring case is reported in
    // its stored spelling.
    if (pattern.find_first_of("*?") == std::string::npos) {
        fs::path hit;
        if (FindChild(dir, pattern, hit)) find->entries.emplace_back(hit.filename().string(), hit);
    } else {
        // On Windows "*.*" also matches names without a dot, which WildMatch would reject, so it
        // becomes "*".
        std::string p = Lower(pattern == "*.*" ? std::string("*") : pattern);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            std::string name = e.path().filename().string();
            if (WildMatch(p.c_str(), Lower(name).c_str())) find->entries.emplace_back(name, e.path());
        }
        // Directory iteration has no fixed order, so sorting makes results repeatable. The order
        // is by byte: "B.txt" comes before "a.txt".
        std::sort(find->entries.begin(), find->entries.end());
    }
    if (find->entries.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    Fill(find->entries[0].second, find->entries[0].first, lpFindFileData);
    // Entry 0 has just been handed out, so FindNextFileW starts at 1.
    find->next = 1;
    return detail::InsertHandle(detail::HandleKind::Find, find);
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    detail::HandleEntry* e = detail::LookupHandle(hFindFile, detail::HandleKind::Find);
    if (!e) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpFindFileData) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // The cast relies on the lookup above having asked for a Find handle, the kind FindFirstFileW
    // gives its FindObject.
    auto* find = static_cast<FindObject*>(e->object.get());
    // Once the entries run out, each further call fails the same way and leaves the caller's
    // buffer alone.
    if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES, FALSE);
    Fill(find->entries[find->next].second, find->entries[find->next].first, lpFindFileData);
    ++find->next;
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    // The kind is checked first, so a handle to some other object is refused instead of being
    // closed.
    if (!detail::LookupHandle(hFindFile, detail::HandleKind::Find)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return CloseHandle(hFindFile);
}

}  // extern "C"
