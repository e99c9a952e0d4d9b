// Processes, the handle table, the last error, named mutexes, settings and Sleep.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <ntstatus.h>

#include "kvsim/verifier.h"
#include "user_state.h"

namespace kvsim::user {
namespace {

// Holds the simulated processes, their handles, the named mutexes and the settings in one State,
// and implements the kernel32 calls that read and change it. The current process and the last
// error are kept per thread instead; Process::CurrentId decides which handles a call may use and
// which logon session its object names fall in. A handle entry shares ownership of its object, so
// a mutex lives as long as a handle to it does. Ended processes stay in the table as not running,
// which is how a later wait detects an abandoned mutex.
constexpr DWORD kDefaultProcess = 1000;
// Takes the place of the session number in a name key, so no process should be given this value as
// its logon session.
constexpr ULONG kGlobalNamespace = 0xFFFFFFFF;

struct ProcessRecord {
    ULONG session = 1;
    bool running = true;
};

// Ownership is by process, not by thread: two threads running in the same process count as the
// same owner. recursion is above zero exactly while owner is non-zero.
struct MutexObject : detail::KernelObject {
    ULONG session = 0;
    WString name;           // empty for an unnamed mutex
    DWORD owner = 0;        // owning process, 0 when free
    DWORD recursion = 0;
    bool abandoned = false;
};

thread_local DWORD t_lastError = 0;
// Being thread-local, a ProcessScope on one thread leaves the process of other threads alone.
thread_local DWORD t_process = kDefaultProcess;

// Processes, handles, named mutexes and settings as a machine part. Its reset also clears the
// calling thread's last error and current process.
struct State final : public SingletonPart<State, PartStage::UserMode> {
    std::map<DWORD, ProcessRecord> processes;
    DWORD nextProcess = kDefaultProcess + 4;
    std::map<HANDLE, detail::HandleEntry> handles;
    // Grows by 4 per handle and is not reused before a reset, so a stale handle value cannot match
    // a newer object.
    uintptr_t nextHandle = 0x100;
    // Weak, so the name alone does not keep a mutex alive. Once the last handle is gone lock()
    // gives null and the name counts as free, though the entry remains until it is overwritten or
    // cleared.
    std::map<std::pair<ULONG, WString>, std::weak_ptr<MutexObject>> namedMutexes;
    LANGID language = 0;
    std::string fileRoot;
    uint64_t slept = 0;
    DWORD mutexCreationError = 0;  // CreateMutexW fails with it while non-zero
    State() { Clear(); }
    void Reset() override {
        Clear();
        t_lastError = 0;
        t_process = kDefaultProcess;
    }
    // Process ids and handle values start over here, so a Process object or handle kept across a
    // reset may name nothing, or something new. Handles are dropped without calling OnClose,
    // unlike in CloseProcessHandles.
    void Clear() {
        processes.clear();
        processes[kDefaultProcess] = ProcessRecord{};
        nextProcess = kDefaultProcess + 4;
        handles.clear();
        nextHandle = 0x100;
        namedMutexes.clear();
        const char* lang = std::getenv("LANG");
        language = LanguageFromLocale(lang ? lang : "");
        // The error_code overload leaves the root empty on failure instead of throwing.
        std::error_code ec;
        fileRoot = std::filesystem::current_path(ec).string();
        slept = 0;
        mutexCreationError = 0;
    }
};

State& S() { return State::Get(); }

// Object names: "Global\" names live in the one global namespace, all others (and "Local\")
// in the caller's logon session. Names compare case-sensitively.
std::pair<ULONG, WString> NamespaceKey(LPCWSTR name) {
    // In session 1, "App" and "Local\App" both give {1, "App"}, while "Global\App" gives
    // {0xFFFFFFFF, "App"}. The prefixes themselves are matched case-sensitively too.
    WString n = W(name);
    static const WString global = u"Global\\", local = u"Local\\";
    if (n.rfind(global, 0) == 0) return {kGlobalNamespace, n.substr(global.size())};
    if (n.rfind(local, 0) == 0) n = n.substr(local.size());
    return {S().processes[Process::CurrentId()].session, n};
}

}  // namespace

// ---- Strings ----

WString W(const WCHAR* s) {
    // Null gives an empty string, so callers that must tell the two apart check the pointer
    // themselves.
    WString out;
    if (!s) return out;
    while (*s) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

// Joins a surrogate pair into one code point before encoding: D83D DE00 becomes 0x1F600 and is
// written as F0 9F 98 80. An unpaired surrogate is not rejected but encoded by itself in three
// bytes.
std::string Narrow(const WString& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Expects well-formed UTF-8: the lead byte alone sets the sequence length, and continuation bytes
// are not checked. Code points from 0x10000 up become a pair, so 0x1F600 leaves 0xF600 after the
// subtraction and yields D83D DE00.
WString Widen(const std::string& utf8) {
    WString out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
        else { c = b & 0x07; n = 4; }
        // The bound on i + k keeps a sequence cut off at the end of the string from reading past
        // it.
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// ---- Reset ----

void ResetUserMode() {
    detail::ResetWindows();
    detail::ResetScript();
    detail::ResetFiles();
    S().Reset();  // with the calling thread's last error and current process
    // Comes last, so anything recorded during the earlier steps is dropped as well.
    detail::GetRecords() = detail::Records{};
}

std::vector<std::string> OpenObjects() {
    std::vector<std::string> out = detail::OpenWindowsAndFinds();
    for (auto& [h, e] : S().handles) {
        // Mutex handles are left out whichever process holds them.
        if (e.kind == detail::HandleKind::Mutex) continue;
        out.push_back((e.kind == detail::HandleKind::Device ? "device handle " : "find handle ") +
                      std::to_string(reinterpret_cast<uintptr_t>(h)) + " of process " + std::to_string(e.process));
    }
    return out;
}

// ---- Processes ----

Process::Process(ULONG logonSession) : id_(S().nextProcess), session_(logonSession) {
    // The initializer has already taken nextProcess as this id, so it moves on only now. After a
    // reset the first Process gets 1004, the next 1008.
    S().nextProcess += 4;
    S().processes[id_] = ProcessRecord{logonSession, true};
}

Process::~Process() { End(); }

bool Process::Running() const {
    auto it = S().processes.find(id_);
    return it != S().processes.end() && it->second.running;
}

// Can be called repeatedly; the destructor relies on that after an explicit End. The record is
// kept with running set to false, because WaitForSingleObject looks the owner up there.
void Process::End() {
    auto it = S().processes.find(id_);
    if (it == S().processes.end() || !it->second.running) return;
    it->second.running = false;
    detail::DestroyProcessWindows(id_);
    detail::CloseProcessHandles(id_);
}

DWORD Process::CurrentId() { return t_process; }

// Scopes may nest if they end in reverse order, and each must end on the thread that began it,
// since the saved id is restored to that thread's t_process.
ProcessScope::ProcessScope(Process& process) : previous_(t_process) { t_process = process.Id(); }
ProcessScope::~ProcessScope() { t_process = previous_; }

// ---- Settings ----

void SetUiLanguage(LANGID language) { S().language = language; }
LANGID UiLanguage() { return S().language; }

// Tries the name without its encoding or modifier, then the language alone, then falls back to
// 0x0409. "de_CH.UTF-8" matches "de_CH" and gives 0x0807; "de_LU" has no entry, so "de" gives
// 0x0407; "C" and an empty string end at the fallback.
LANGID LanguageFromLocale(const std::string& locale) {
    struct Entry { const char* name; LANGID id; };
    static const Entry kTable[] = {
        {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en", 0x0409},
        {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de", 0x0407},
        {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr", 0x040C},
        {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"es", 0x0C0A},
        {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"it", 0x0410},
        {"nl_NL", 0x0413}, {"nl_BE", 0x0813}, {"nl", 0x0413},
        {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"pt", 0x0816},
        {"ja_JP", 0x0411}, {"ja", 0x0411},
        {"ru_RU", 0x0419}, {"ru", 0x0419}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh", 0x0804},
        {"ko_KR", 0x0412}, {"ko", 0x0412}, {"sv_SE", 0x041D}, {"sv", 0x041D}, {"pl_PL", 0x0415}, {"pl", 0x0415},
    };
    std::string base = locale.substr(0, locale.find_first_of(".@"));
    for (const Entry& e : kTable)
        if (base == e.name) return e.id;
    std::string language = base.substr(0, base.find('_'));
    for (const Entry& e : kTable)
        if (language == e.name) return e.id;
    return 0x0409;
}

void SetFileRoot(const std::string& folder) { S().fileRoot = folder; }
std::string FileRoot() { return S().fileRoot; }
uint64_t SleptMilliseconds() { return S().slept; }
void FailMutexCreation(DWORD error) { S().mutexCreationError = error; }

}  // namespace kvsim::user

namespace kvsim::user::detail {

// The new handle belongs to the current process, so whoever creates an object for another process
// must be inside its ProcessScope.
HANDLE InsertHandle(HandleKind kind, std::shared_ptr<KernelObject> object) {
    HANDLE h = reinterpret_cast<HANDLE>(S().nextHandle);
    S().nextHandle += 4;
    S().handles[h] = HandleEntry{kind, Process::CurrentId(), std::move(object)};
    return h;
}

// Null means an unknown handle, one of another kind or one of another process; the last error is
// left for the caller to set. The pointer stays valid until that entry is removed.
HandleEntry* LookupHandle(HANDLE handle, HandleKind kind) {
    auto it = S().handles.find(handle);
    if (it == S().handles.end() || it->second.kind != kind || it->second.process != Process::CurrentId())
        return nullptr;
    return &it->second;
}

void CloseProcessHandles(DWORD process) {
    std::vector<HANDLE> mine;
    for (auto& [h, e] : S().handles)
        if (e.process == process) mine.push_back(h);
    // The handles are collected first because removing entries would upset the loop over the map.
    // Each entry is extracted before OnClose runs, so the table no longer shows the handle while
    // the node still keeps the object alive.
    for (HANDLE h : mine) {
        auto node = S().handles.extract(h);
        node.mapped().object->OnClose(process);
    }
}

// Windows' translation of the NTSTATUS values that reach user mode.
DWORD ErrorFromStatus(NTSTATUS status) {
    struct Entry { NTSTATUS status; DWORD error; };
    static const Entry kTable[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_TIMEOUT, WAIT_TIMEOUT},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
        {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_OBJECT_PATH_INVALID, ERROR_BAD_PATHNAME},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME},
        {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
        {STATUS_DEVICE_PROTOCOL_ERROR, ERROR_IO_DEVICE},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
        {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
        {STATUS_KEY_DELETED, ERROR_KEY_DELETED},
        {STATUS_PROCESS_IS_TERMINATING, ERROR_ACCESS_DENIED},
    };
    for (const Entry& e : kTable)
        if (e.status == status) return e.error;
    // The same fallback Windows uses for a status without a translation.
    return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace kvsim::user::detail

using namespace kvsim::user;
using kvsim::user::detail::Fail;

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
DWORD WINAPI GetCurrentProcessId(void) { return Process::CurrentId(); }

// Accepts a handle of any kind, but only from the process that owns it.
BOOL WINAPI CloseHandle(HANDLE hObject) {
    auto it = S().handles.find(hObject);
    if (it == S().handles.end() || it->second.process != Process::CurrentId())
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    auto node = S().handles.extract(it);
    node.mapped().object->OnClose(node.mapped().process);
    return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    if (S().mutexCreationError) return Fail(S().mutexCreationError, (HANDLE) nullptr);
    std::shared_ptr<MutexObject> mutex;
    if (lpName && *lpName) {
        auto key = NamespaceKey(lpName);
        // The length is checked after the prefix is removed, so 259 characters is the longest
        // name.
        if (key.second.size() >= MAX_PATH) return Fail(ERROR_INVALID_NAME, (HANDLE) nullptr);
        // For a new name the lookup adds an empty entry, which is filled in below.
        mutex = S().namedMutexes[key].lock();
        if (mutex) {
            HANDLE h = detail::InsertHandle(detail::HandleKind::Mutex, mutex);
            // Set after the handle is made. bInitialOwner has no effect on this path: the caller
            // gets a handle but not ownership.
            SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
        mutex = std::make_shared<MutexObject>();
        mutex->session = key.first;
        mutex->name = key.second;
        S().namedMutexes[key] = mutex;
    } else {
        mutex = std::make_shared<MutexObject>();
    }
    if (bInitialOwner) {
        mutex->owner = Process::CurrentId();
        mutex->recursion = 1;
    }
    HANDLE h = detail::InsertHandle(detail::HandleKind::Mutex, mutex);
    // Clears any older error, so that a caller testing for ERROR_ALREADY_EXISTS is not misled.
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    if (!lpName || !*lpName) return Fail(ERROR_INVALID_PARAMETER, (HANDLE) nullptr);
    // Uses find, so that a failed open adds no entry for the name.
    auto it = S().namedMutexes.find(NamespaceKey(lpName));
    std::shared_ptr<MutexObject> mutex = it == S().namedMutexes.end() ? nullptr : it->second.lock();
    if (!mutex) return Fail(ERROR_FILE_NOT_FOUND, (HANDLE) nullptr);
    return detail::InsertHandle(detail::HandleKind::Mutex, mutex);
}

// Each successful wait needs its own release: a mutex created with bInitialOwner and then waited
// on once has a count of 2 and becomes free at the second call. Releasing a free mutex fails with
// ERROR_NOT_OWNER.
BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    detail::HandleEntry* e = detail::LookupHandle(hMutex, detail::HandleKind::Mutex);
    if (!e) return Fail(ERROR_INVALID_HANDLE, FALSE);
    auto* m = static_cast<MutexObject*>(e->object.get());
    if (m->owner != Process::CurrentId()) return Fail(ERROR_NOT_OWNER, FALSE);
    if (--m->recursion == 0) m->owner = 0;
    return TRUE;
}

// One thread runs all simulated processes, so a wait on a mutex that another live process
// owns can never end: it times out at once for a finite timeout (after sleeping it) and is
// reported for an infinite one.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    detail::HandleEntry* e = detail::LookupHandle(hHandle, detail::HandleKind::Mutex);
    if (!e) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    auto* m = static_cast<MutexObject*>(e->object.get());
    DWORD me = Process::CurrentId();
    bool ownerGone = m->owner != 0 && !S().processes[m->owner].running;
    if (m->owner == 0 || m->owner == me || ownerGone) {
        DWORD result = ownerGone ? WAIT_ABANDONED : WAIT_OBJECT_0;
        // Drops the count left by an ended owner, so the new owner starts at 1. A repeated wait by
        // the same owner keeps its count and adds to it.
        if (m->owner != me) m->recursion = 0;
        m->owner = me;
        ++m->recursion;
        return result;
    }
    if (dwMilliseconds == INFINITE) {
        kvsim::ReportViolation(kvsim::rule::kUserWaitDeadlock, kvsim::Site::current(),
                               "infinite wait on a mutex owned by another process");
        return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
    // A timeout of 0 passes through here without advancing the time, which makes it a plain poll.
    Sleep(dwMilliseconds);
    return WAIT_TIMEOUT;
}

// Returns at once; only the counter and the virtual clock move.
void WINAPI Sleep(DWORD dwMilliseconds) {
    S().slept += dwMilliseconds;
    detail::AdvanceClockMs(dwMilliseconds);
}

// Moves only through Sleep, starts at 0 after a reset and wraps at 32 bits, after about 49.7 days
// of slept time.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(S().slept); }

LANGID WINAPI GetUserDefaultUILanguage(void) { return S().language; }
// Fixed, so SetUiLanguage changes the user's language only.
LANGID WINAPI GetSystemDefaultUILanguage(void) { return 0x0409; }

}  // extern "C"
