// The registry: an in-memory hive of keys and typed values, the Zw routines on key handles,
// the test API of kvsim/registry_hive.h and the hive file.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "io_internal.h"
#include "io_text.h"
#include "kvsim/machine_part.h"
#include "kvsim/registry_hive.h"
#include "registry_internal.h"

namespace kvsim::io_detail {
namespace {

struct RegValue {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// Ownership runs downwards: a parent holds its subkeys by shared_ptr, and an open KeyHandle holds
// a further reference, so a key removed from the tree lives on until its last handle closes.
struct RegKey {
    std::u16string name;
    // Non-owning link back to the parent, used for Path and for unlinking from the siblings. It is
    // null for the root key, which is how both delete routines recognise a key that must stay.
    RegKey* parent = nullptr;
    // Set when the key leaves the tree. KeyOf tests it because an open handle can still reach the
    // object after that.
    bool deleted = false;
    // A volatile key is left out of the hive file by WriteKey, together with everything below it.
    bool isVolatile = false;
    std::vector<std::shared_ptr<RegKey>> subkeys;
    // Kept in insertion order, which is also the index order ZwEnumerateValueKey exposes.
    std::vector<RegValue> values;

    RegKey* Subkey(std::u16string_view n) const {
        for (const auto& k : subkeys)
            if (EqualNoCase(k->name, n)) return k.get();
        return nullptr;
    }
    // Returns the owning pointer for callers that keep the key, such as a new handle; Subkey is
    // enough for a short look under the lock.
    std::shared_ptr<RegKey> SubkeyShared(std::u16string_view n) const {
        for (const auto& k : subkeys)
            if (EqualNoCase(k->name, n)) return k;
        return nullptr;
    }
    // The pointer goes into the values vector, so adding or erasing a value may invalidate it.
    // Names match without regard to case, and the unnamed value is found with an empty name.
    RegValue* Value(std::u16string_view n) {
        for (auto& v : values)
            if (EqualNoCase(v.name, n)) return &v;
        return nullptr;
    }
    // Builds the absolute path by recursing to the root, for example \REGISTRY\MACHINE\SOFTWARE.
    // Locate accepts the result again, which lets the hive file store keys by this path.
    std::u16string Path() const {
        if (parent == nullptr) return u"\\" + name;
        return parent->Path() + u"\\" + name;
    }
};

// An open key: the object behind a registry handle in the kernel's handle table.
struct KeyHandle {
    HANDLE handle = nullptr;
    // Shares ownership, so the key object stays valid for this handle even after the key is
    // deleted.
    std::shared_ptr<RegKey> key;
    // The rights as MapAccess left them, with no generic bits, so KeyOf can compare them bit by
    // bit.
    ACCESS_MASK access = 0;
    // The driver that was current when the handle was opened; RegistryHandlesOf selects by it.
    PDRIVER_OBJECT owner = nullptr;
    std::string site;
};

void CloseKeyHandle(void* object);
// Identifies registry handles in the kernel's handle table and supplies their close routine.
// OpenKeyOf passes the same object, so lookup and creation must keep using this one constant.
constexpr HandleKind kKeyHandle{"registry key", CloseKeyHandle};

// Marks the whole subtree, because KeyOf looks only at the flag of the key itself: a handle to a
// grandchild would otherwise keep working after its ancestor was removed.
void MarkDeleted(RegKey& key) {
    key.deleted = true;
    for (auto& k : key.subkeys) MarkDeleted(*k);
}

std::vector<std::u16string_view> Split(std::u16string_view path);
// The default for `create` stands on this declaration only; C++ does not allow the definition
// further down to repeat it.
std::shared_ptr<RegKey> Walk(std::shared_ptr<RegKey> at, const std::vector<std::u16string_view>& parts, size_t count,
                             bool create = false);

class Registry final : public SingletonPart<Registry> {
public:

    void Reset() override {
        std::lock_guard lock(mutex);
        open.clear();  // the kernel's reset empties its handle table
        root = FreshHive();
    }

    // Reports each handle still open at the time of the call, in opening order.
    void CheckLeaks(std::vector<std::string>& leaks) override {
        std::lock_guard lock(mutex);
        for (const KeyHandle& kh : open) leaks.push_back(Describe(kh));
    }

    static std::string Describe(const KeyHandle& kh) {
        return "registry handle " + Hex(reinterpret_cast<uintptr_t>(kh.handle), 16) + " on " + ToUtf8(kh.key->Path()) +
               " opened at " + kh.site;
    }

    // Builds a hive holding only the predefined keys. Walk creates missing components and reuses
    // present ones, so the paths that share MACHINE\SYSTEM\CurrentControlSet end up under one such
    // key. The paths start below the root, without the REGISTRY component.
    static std::shared_ptr<RegKey> FreshHive() {
        auto hive = std::make_shared<RegKey>();
        hive->name = u"REGISTRY";
        for (const char16_t* path : {u"MACHINE\\SYSTEM\\CurrentControlSet\\Services",
                                     u"MACHINE\\SYSTEM\\CurrentControlSet\\Enum",
                                     u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class", u"MACHINE\\SOFTWARE",
                                     u"USER"}) {
            const auto parts = Split(path);
            Walk(hive, parts, parts.size(), true);
        }
        return hive;
    }

    // Appends without looking for a key of the same name, so callers must search first. The new
    // key is owned by the parent's list, and the returned raw pointer is only a view of it.
    static RegKey* AddSubkey(RegKey& parent, std::u16string_view name, bool isVolatile) {
        auto key = std::make_shared<RegKey>();
        key->name = std::u16string(name);
        key->parent = &parent;
        key->isVolatile = isVolatile;
        parent.subkeys.push_back(key);
        return key.get();
    }

    // Guards the root, the whole tree below it and the list of open handles. It is not recursive:
    // a function that holds it must not call one that locks it, such as CloseKeyHandle or the
    // public test functions.
    std::mutex mutex;
    // Initialised here so that the predefined keys exist even before the first Reset.
    std::shared_ptr<RegKey> root = FreshHive();
    // Has to be a container whose elements never move: the address of each KeyHandle is handed to
    // the kernel's handle table as the object behind the handle.
    std::list<KeyHandle> open;  // in opening order
};

// Receives the address that NewHandle registered and drops the list entry with that address. This
// releases the handle's reference to the key, which frees a deleted key once no other reference is
// left. It takes the registry mutex itself, so it must be reached without that mutex held.
void CloseKeyHandle(void* object) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    reg.open.remove_if([object](const KeyHandle& kh) { return &kh == object; });
}

// The open key behind `handle`, under the registry's mutex; nullptr when it is no registry handle.
KeyHandle* OpenKeyOf(HANDLE handle) { return static_cast<KeyHandle*>(KernelHandleObject(handle, kKeyHandle)); }

// Splits a path into its components; empty components are skipped.
std::vector<std::u16string_view> Split(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    while (!path.empty()) {
        size_t cut = path.find(u'\\');
        std::u16string_view part = path.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        // Without a further separator this was the last piece; going on would compute npos + 1,
        // which wraps to 0 and would repeat the same piece forever.
        if (cut == std::u16string_view::npos) break;
        path = path.substr(cut + 1);
    }
    return parts;
}

// Where a path starts and what it names below that start. Absolute paths must begin with
// \Registry; relative ones start at the key of the root handle.
struct Located {
    // `start` and `parts` are meaningful only when this is a success code; on failure `start`
    // stays null.
    NTSTATUS status = STATUS_SUCCESS;
    std::shared_ptr<RegKey> start;
    std::vector<std::u16string_view> parts;
};

// Resolves only the starting point and does not look for the named key; Walk does that. With no
// root handle, \Registry\Machine\System gives the hive root and the parts Machine and System. The
// parts point into `name`, so that string must stay alive until the walk is done. Call it under
// the registry mutex.
Located Locate(Registry& reg, HANDLE rootHandle, std::u16string_view name) {
    Located out;
    if (rootHandle != nullptr) {
        KeyHandle* root = OpenKeyOf(rootHandle);
        if (root == nullptr) {
            out.status = STATUS_INVALID_HANDLE;
            return out;
        }
        // A name given together with a root handle must be relative. An empty one is allowed: it
        // yields no parts and so names the root handle's own key.
        if (!name.empty() && name.front() == u'\\') {
            out.status = STATUS_OBJECT_PATH_SYNTAX_BAD;
            return out;
        }
        out.start = root->key;
        out.parts = Split(name);
        return out;
    }
    if (name.empty() || name.front() != u'\\') {
        out.status = STATUS_OBJECT_PATH_SYNTAX_BAD;
        return out;
    }
    out.parts = Split(name);
    if (out.parts.empty() || !EqualNoCase(out.parts.front(), u"REGISTRY")) {
        out.status = STATUS_OBJECT_PATH_NOT_FOUND;
        return out;
    }
    // The REGISTRY component stands for the root key itself, so it must not be searched for among
    // the root's subkeys.
    out.parts.erase(out.parts.begin());
    out.start = reg.root;
    return out;
}

// The key `count` parts below `at`; a missing key ends the walk with nullptr, or with `create` is
// made (not volatile).
std::shared_ptr<RegKey> Walk(std::shared_ptr<RegKey> at, const std::vector<std::u16string_view>& parts, size_t count,
                             bool create) {
    // The test of `at` ends the loop as soon as a component is missing, before it would be
    // dereferenced. With a count of 0 the starting key itself is returned.
    for (size_t i = 0; i < count && at; ++i) {
        auto next = at->SubkeyShared(parts[i]);
        if (!next && create) {
            // Keys made on the way stay in the tree. AddSubkey returns a raw pointer, so the
            // lookup is repeated to get the owning one.
            Registry::AddSubkey(*at, parts[i], false);
            next = at->SubkeyShared(parts[i]);
        }
        at = next;
    }
    return at;
}

// Turns generic rights into key rights and then clears the generic bits. GENERIC_READ, for
// example, becomes KEY_READ, which includes KEY_QUERY_VALUE but not KEY_SET_VALUE, so
// ZwSetValueKey through such a handle ends in STATUS_ACCESS_DENIED. Rights asked for directly pass
// through unchanged.
ACCESS_MASK MapAccess(ACCESS_MASK access) {
    if (access & MAXIMUM_ALLOWED) access |= KEY_ALL_ACCESS;
    if (access & GENERIC_ALL) access |= KEY_ALL_ACCESS;
    if (access & GENERIC_READ) access |= KEY_READ;
    if (access & GENERIC_WRITE) access |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) access |= KEY_EXECUTE;
    return access & ~(MAXIMUM_ALLOWED | GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

// Must run under the registry mutex. The entry goes into the list first, because the handle table
// needs its final address; only then is the handle value known and stored back, where Describe
// reads it for leak reports.
HANDLE NewHandle(Registry& reg, std::shared_ptr<RegKey> key, ACCESS_MASK access, const Site& site) {
    KeyHandle& kh = reg.open.emplace_back(
        KeyHandle{nullptr, std::move(key), MapAccess(access), CurrentDriver(), Verifier::FormatSite(site)});
    kh.handle = OpenKernelHandle(kKeyHandle, &kh);
    return kh.handle;
}

// Under reg.mutex, which keeps the open key alive while the caller uses it: the handle's key
// when the handle is known, has `need` access and the key still exists.
NTSTATUS KeyOf(Registry& reg, HANDLE handle, ACCESS_MASK need, RegKey** key) {
    KeyHandle* kh = OpenKeyOf(handle);
    if (kh == nullptr) return STATUS_INVALID_HANDLE;
    // All needed bits must be present, not just one of them. This comes before the deleted test,
    // so a handle without the right gets STATUS_ACCESS_DENIED even when its key is gone.
    if ((kh->access & need) != need) return STATUS_ACCESS_DENIED;
    if (kh->key->deleted) return STATUS_KEY_DELETED;
    *key = kh->key.get();
    return STATUS_SUCCESS;
}

// `to` must be a power of two, since the mask relies on it. For 30 and 4: 30 + 3 = 33, and
// clearing the low two bits gives 32.
ULONG AlignUp(ULONG value, ULONG to) { return (value + to - 1) & ~(to - 1); }

// Copies bytes instead of storing through a ULONG pointer, so the caller's buffer need not be
// aligned.
void Put32(void* buffer, size_t offset, ULONG value) {
    std::memcpy(static_cast<uint8_t*>(buffer) + offset, &value, sizeof(value));
}

// Fills one value information class. The fixed part is written whenever it fits; the rest
// only when everything fits.
NTSTATUS FormatValue(const RegValue& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                     PULONG resultLength) {
    const ULONG nameBytes = static_cast<ULONG>(v.name.size() * sizeof(WCHAR));
    const ULONG dataBytes = static_cast<ULONG>(v.data.size());
    ULONG fixed = 0, needed = 0, dataOffset = 0;
    switch (cls) {
        case KeyValueBasicInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
            needed = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
            // The data follows the name at the next ULONG boundary. With a fixed part of 20 bytes
            // and the name Start (10 bytes), the name ends at 30, the data starts at 32, and a
            // 4-byte value needs 36 bytes in all.
            dataOffset = AlignUp(fixed + nameBytes, sizeof(ULONG));
            needed = dataOffset + dataBytes;
            break;
        case KeyValuePartialInformation:
            fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
            needed = fixed + dataBytes;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    *resultLength = needed;
    // The needed length is already stored at this point, so a caller may probe with length 0 and a
    // null buffer, then allocate and ask again. That is why the null test comes after this one.
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    Put32(buffer, 0, 0);  // TitleIndex
    Put32(buffer, 4, v.type);
    // Between the fixed size and the needed size the caller still gets type and lengths, with
    // STATUS_BUFFER_OVERFLOW. For a 4-byte value in the partial class, which needs 16 bytes, that
    // is a length of 12 to 15.
    const bool all = length >= needed;
    switch (cls) {
        case KeyValueBasicInformation:
            Put32(buffer, 8, nameBytes);
            if (all) std::memcpy(static_cast<uint8_t*>(buffer) + fixed, v.name.data(), nameBytes);
            break;
        case KeyValueFullInformation:
            Put32(buffer, 8, dataOffset);
            Put32(buffer, 12, dataBytes);
            Put32(buffer, 16, nameBytes);
            if (all) {
                std::memcpy(static_cast<uint8_t*>(buffer) + fixed, v.name.data(), nameBytes);
                // An empty vector may return a null data pointer, which must not reach memcpy even
                // with a size of 0.
                if (dataBytes) std::memcpy(static_cast<uint8_t*>(buffer) + dataOffset, v.data.data(), dataBytes);
            }
            break;
        // Only the partial class gets here; the first switch has already returned for unknown
        // classes.
        default:
            Put32(buffer, 8, dataBytes);
            if (all && dataBytes) std::memcpy(static_cast<uint8_t*>(buffer) + fixed, v.data.data(), dataBytes);
            break;
    }
    return all ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// The checks every Zw routine starts with.
void ZwEntry(const char* routine, const Site& site) { IrqlAbove(PASSIVE_LEVEL, routine, site); }

// The start of both value queries: the IRQL check, a length to report the value's size in, and
// the key opened for KEY_QUERY_VALUE; `answer` runs on it under the registry lock.
template <class Answer>
NTSTATUS QueryValue(const char* routine, const Site& site, HANDLE keyHandle, PULONG resultLength, Answer answer) {
    ZwEntry(routine, site);
    // Tested before anything else is looked up, because FormatValue writes through this pointer
    // without a test of its own.
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    RegKey* key = nullptr;
    NTSTATUS status = KeyOf(reg, keyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    return answer(*key);
}

// Shared body of ZwOpenKey and ZwCreateKey. `disposition` may be null and is written only on
// success. The handle is cleared as soon as its pointer is known to be valid, so later failures
// leave it null.
NTSTATUS OpenOrCreate(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, bool create,
                      ULONG options, PULONG disposition, const Site& site) {
    if (keyHandle == nullptr || attributes == nullptr) return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    Located at = Locate(reg, attributes->RootDirectory, View(attributes->ObjectName));
    if (!NT_SUCCESS(at.status)) return at.status;
    // Only the start can be a deleted key, reached through an old root handle. Keys found by
    // walking are still linked in the tree.
    if (at.start->deleted) return STATUS_KEY_DELETED;
    const size_t count = at.parts.size();
    // An empty part list names the start itself, which exists already, so even a create request
    // only opens it. This also keeps count - 1 below from wrapping.
    if (!create || count == 0) {
        auto key = Walk(at.start, at.parts, count);
        if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
        *keyHandle = NewHandle(reg, key, access, site);
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    }
    // Only the last component is ever created. Creating \Registry\Machine\A\B while A is missing
    // fails with STATUS_OBJECT_NAME_NOT_FOUND, unlike OpenKeyByPath and the test API, which create
    // the whole chain.
    auto parent = Walk(at.start, at.parts, count - 1);
    if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
    // An existing key is opened as it is; the create options do not change whether it is volatile.
    if (auto existing = parent->SubkeyShared(at.parts.back())) {
        *keyHandle = NewHandle(reg, existing, access, site);
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    }
    Registry::AddSubkey(*parent, at.parts.back(), (options & REG_OPTION_VOLATILE) != 0);
    *keyHandle = NewHandle(reg, parent->SubkeyShared(at.parts.back()), access, site);
    if (disposition) *disposition = REG_CREATED_NEW_KEY;
    return STATUS_SUCCESS;
}

// ---- Test API helpers (under the registry mutex) ----

std::shared_ptr<RegKey> FindPath(Registry& reg, std::string_view path, bool create) {
    std::u16string wide = FromUtf8(path);
    Located at = Locate(reg, nullptr, wide);
    if (!NT_SUCCESS(at.status)) return nullptr;
    return Walk(at.start, at.parts, at.parts.size(), create);
}

// ---- Hive file ----

std::string Escape(std::string_view s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char matters: bytes from 0x80 up would be negative in a signed char
    // and give wrong digit indexes.
    for (unsigned char c : s) {
        // Blanks and control characters must go because Load splits lines at whitespace, and the
        // percent sign because it starts an escape. "A B%" becomes "A%20B%25".
        if (c <= 0x20 || c >= 0x7F || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool Unescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two characters must follow the percent sign: "%41" passes with i = 0 and size 3, while
        // "%4" is rejected.
        if (i + 2 >= s.size()) return false;
        unsigned value = 0;
        if (std::sscanf(std::string(s.substr(i + 1, 2)).c_str(), "%2x", &value) != 1) return false;
        out += static_cast<char>(value);
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
    }
    return true;
}

// Writes a key, then its values, then its subkeys. The order matters to Load, which assigns each V
// line to the K line most recently read. Needs the registry mutex.
void WriteKey(std::ostream& out, const RegKey& key) {
    out << "K " << Escape(ToUtf8(key.Path())) << "\n";
    for (const auto& v : key.values) {
        // The equals sign keeps the name a non-empty field even for the unnamed value. A DWORD of
        // 3 named Start on a little-endian host is written as "V 4 =Start 03000000".
        out << "V " << v.type << " =" << Escape(ToUtf8(v.name)) << " ";
        // A dash stands for empty data, so that the third field is present and Load's extraction
        // succeeds.
        if (v.data.empty()) out << "-";
        for (uint8_t b : v.data) out << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 15];
        out << "\n";
    }
    for (const auto& k : key.subkeys)
        if (!k->isVolatile) WriteKey(out, *k);
}

}  // namespace

// ---- Internal API for the PnP manager ----

NTSTATUS OpenKeyByPath(std::u16string_view path, ACCESS_MASK access, bool create, HANDLE* handle, const Site& site) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    *handle = nullptr;
    Located at = Locate(reg, nullptr, path);
    if (!NT_SUCCESS(at.status)) return at.status;
    std::shared_ptr<RegKey> key = Walk(at.start, at.parts, at.parts.size(), create);
    if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
    *handle = NewHandle(reg, key, access, site);
    return STATUS_SUCCESS;
}

std::vector<std::string> RegistryHandlesOf(PDRIVER_OBJECT driver) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    std::vector<std::string> out;
    for (const KeyHandle& kh : reg.open)
        if (kh.owner == driver) out.push_back(Registry::Describe(kh));
    return out;
}

}  // namespace kvsim::io_detail

using namespace kvsim::io_detail;
namespace rule = kvsim::rule;

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, kvsim::Site kvSite) {
    ZwEntry("ZwOpenKey", kvSite);
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, false, 0, nullptr, kvSite);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition,
                     kvsim::Site kvSite) {
    ZwEntry("ZwCreateKey", kvSite);
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, true, CreateOptions, Disposition, kvSite);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle, kvsim::Site kvSite) {
    ZwEntry("ZwDeleteKey", kvSite);
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    RegKey* key = nullptr;
    NTSTATUS status = KeyOf(reg, KeyHandle, DELETE, &key);
    if (!NT_SUCCESS(status)) return status;
    // Only a key without subkeys can be deleted here; the test API's DeleteKey removes whole
    // subtrees.
    if (!key->subkeys.empty()) return STATUS_CANNOT_DELETE;
    if (key->parent == nullptr) return STATUS_ACCESS_DENIED;
    auto& siblings = key->parent->subkeys;
    // Other handles to the key stay open and must still be closed, but from now on KeyOf answers
    // them with STATUS_KEY_DELETED. The caller's handle also holds a reference, so `key` stays
    // valid while the list entry is erased.
    key->deleted = true;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [&](const auto& k) { return k.get() == key; }),
                   siblings.end());
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength, kvsim::Site kvSite) {
    return QueryValue("ZwQueryValueKey", kvSite, KeyHandle, ResultLength, [&](RegKey& key) {
        RegValue* value = key.Value(View(ValueName));
        if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        return FormatValue(*value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
    });
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize, kvsim::Site kvSite) {
    ZwEntry("ZwSetValueKey", kvSite);
    // Null data is accepted with a size of 0 and stores an empty value.
    if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    RegKey* key = nullptr;
    NTSTATUS status = KeyOf(reg, KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    auto name = View(ValueName);
    RegValue* value = key->Value(name);
    // A new value goes to the end. An existing one is overwritten in place, so it keeps its index
    // and the spelling of its name from when it was first set, even if this call uses other case.
    if (value == nullptr) {
        key->values.push_back(RegValue{std::u16string(name), Type, {}});
        value = &key->values.back();
    }
    value->type = Type;
    auto* bytes = static_cast<const uint8_t*>(Data);
    value->data.assign(bytes, bytes + DataSize);
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, kvsim::Site kvSite) {
    ZwEntry("ZwDeleteValueKey", kvSite);
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    RegKey* key = nullptr;
    NTSTATUS status = KeyOf(reg, KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    auto name = View(ValueName);
    auto& values = key->values;
    auto it = std::find_if(values.begin(), values.end(), [&](const RegValue& v) { return EqualNoCase(v.name, name); });
    if (it == values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Later values move down by one index. After deleting index 0, the value that was at 1 is
    // returned by ZwEnumerateValueKey for index 0.
    values.erase(it);
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength, kvsim::Site kvSite) {
    ZwEntry("ZwEnumerateKey", kvSite);
    if (ResultLength == nullptr || KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    RegKey* key = nullptr;
    NTSTATUS status = KeyOf(reg, KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(status)) return status;
    // The order is worked out anew on each call, by upcased name. Adding or deleting subkeys
    // between two calls can therefore shift what an index refers to.
    std::vector<const RegKey*> sorted;
    for (const auto& k : key->subkeys) sorted.push_back(k.get());
    std::sort(sorted.begin(), sorted.end(), [](const RegKey* a, const RegKey* b) { return Upcase(a->name) < Upcase(b->name); });
    if (Index >= sorted.size()) return STATUS_NO_MORE_ENTRIES;
    const auto& name = sorted[Index]->name;
    const ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    *ResultLength = fixed + nameBytes;
    if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    if (KeyInformation == nullptr) return STATUS_INVALID_PARAMETER;
    auto* info = static_cast<KEY_BASIC_INFORMATION*>(KeyInformation);
    info->LastWriteTime.QuadPart = 0;
    info->TitleIndex = 0;
    info->NameLength = nameBytes;
    // The name length and the other fixed fields are filled in by now; only the name is withheld
    // when it does not fit. The name is not null-terminated, so readers must go by NameLength.
    if (Length < fixed + nameBytes) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(reinterpret_cast<uint8_t*>(info) + fixed, name.data(), nameBytes);
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength, kvsim::Site kvSite) {
    // Uses the stored order, not a sorted one as ZwEnumerateKey does.
    return QueryValue("ZwEnumerateValueKey", kvSite, KeyHandle, ResultLength, [&](RegKey& key) {
        if (Index >= key.values.size()) return STATUS_NO_MORE_ENTRIES;
        return FormatValue(key.values[Index], KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
    });
}

// Takes no registry lock, because CloseKeyHandle acquires the mutex itself. A handle that cannot
// be closed is reported as a rule violation as well as by the status.
NTSTATUS ZwClose(HANDLE Handle, kvsim::Site kvSite) {
    ZwEntry("ZwClose", kvSite);
    if (kvsim::CloseKernelHandle(Handle)) return STATUS_SUCCESS;
    kvsim::ReportViolation(
        rule::kInvalidHandle, kvSite,
        ("ZwClose of " + Hex(reinterpret_cast<uintptr_t>(Handle), 16) + ", which is no open handle"));
    return STATUS_INVALID_HANDLE;
}

// ---- Test API ----

namespace kvsim::registry {

// Creates all missing components and also returns true when the key exists already. False means
// the path does not begin with \Registry.
bool CreateKey(std::string_view path) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    return FindPath(reg, path, true) != nullptr;
}

bool KeyExists(std::string_view path) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    return FindPath(reg, path, false) != nullptr;
}

// Removes the key with everything below it; the root cannot be removed.
bool DeleteKey(std::string_view path) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    auto key = FindPath(reg, path, false);
    if (!key || key->parent == nullptr) return false;
    // Done before unlinking so that open handles anywhere in the subtree see their keys as
    // deleted. The local `key` keeps the object alive while its entry is erased.
    MarkDeleted(*key);
    auto& siblings = key->parent->subkeys;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), key), siblings.end());
    return true;
}

// Creates the key path if needed, then replaces or appends the value by the same rules as
// ZwSetValueKey, but without a handle or access rights.
bool SetValue(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    auto key = FindPath(reg, path, true);
    if (!key) return false;
    std::u16string wide = FromUtf8(name);
    RegValue* value = key->Value(wide);
    if (value == nullptr) {
        key->values.push_back(RegValue{wide, type, {}});
        value = &key->values.back();
    }
    value->type = type;
    value->data = std::move(data);
    return true;
}

// The key is created first, so an empty list still leaves a key behind. The lock is taken
// separately for each step, so the update as a whole is not atomic.
bool SetValues(std::string_view path, const std::vector<NamedValue>& values) {
    if (!CreateKey(path)) return false;
    for (const auto& v : values)
        if (!SetValue(path, v.name, v.value.type, v.value.data)) return false;
    return true;
}

// Stores the number in the host's byte order, which GetDword reads back the same way.
Value DwordValue(uint32_t value) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    return Value{REG_DWORD, std::move(data)};
}

Value StringValue(std::string_view utf8, uint32_t type) {
    std::u16string wide = FromUtf8(utf8);
    // One extra zeroed unit provides the terminator: "AB" takes (2 + 1) * 2 = 6 bytes.
    std::vector<uint8_t> data((wide.size() + 1) * 2, 0);
    std::memcpy(data.data(), wide.data(), wide.size() * 2);
    return Value{type, std::move(data)};
}

bool SetDword(std::string_view path, std::string_view name, uint32_t value) {
    Value v = DwordValue(value);
    return SetValue(path, name, v.type, std::move(v.data));
}

bool SetString(std::string_view path, std::string_view name, std::string_view utf8, uint32_t type) {
    Value v = StringValue(utf8, type);
    return SetValue(path, name, v.type, std::move(v.data));
}

std::optional<Value> GetValue(std::string_view path, std::string_view name) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    auto key = FindPath(reg, path, false);
    if (!key) return std::nullopt;
    RegValue* value = key->Value(FromUtf8(name));
    if (value == nullptr) return std::nullopt;
    // Returns a copy made under the lock, so later changes to the registry do not affect it.
    return Value{value->type, value->data};
}

std::optional<uint32_t> GetDword(std::string_view path, std::string_view name) {
    auto value = GetValue(path, name);
    // A value of another type, or one whose data is not exactly four bytes, counts as absent
    // instead of being converted.
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(uint32_t)) return std::nullopt;
    uint32_t out = 0;
    std::memcpy(&out, value->data.data(), sizeof(out));
    return out;
}

std::optional<std::string> GetString(std::string_view path, std::string_view name) {
    auto value = GetValue(path, name);
    if (!value) return std::nullopt;
    // The type is not checked. An odd last byte is ignored: five bytes give two units. All
    // trailing zeros are then removed, so strings stored with or without a terminator read the
    // same.
    std::u16string wide(value->data.size() / 2, u'\0');
    std::memcpy(wide.data(), value->data.data(), wide.size() * 2);
    while (!wide.empty() && wide.back() == 0) wide.pop_back();
    return ToUtf8(wide);
}

bool DeleteValue(std::string_view path, std::string_view name) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    auto key = FindPath(reg, path, false);
    if (!key) return false;
    std::u16string wide = FromUtf8(name);
    auto& values = key->values;
    auto it = std::find_if(values.begin(), values.end(), [&](const RegValue& v) { return EqualNoCase(v.name, wide); });
    if (it == values.end()) return false;
    values.erase(it);
    return true;
}

// Names come in the order the keys were added, unlike ZwEnumerateKey, which sorts. A missing key
// gives an empty list, just as a key without subkeys does; KeyExists tells them apart.
std::vector<std::string> SubkeyNames(std::string_view path) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    std::vector<std::string> out;
    if (auto key = FindPath(reg, path, false))
        for (const auto& k : key->subkeys) out.push_back(ToUtf8(k->name));
    return out;
}

std::vector<std::string> ValueNames(std::string_view path) {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    std::vector<std::string> out;
    if (auto key = FindPath(reg, path, false))
        for (const auto& v : key->values) out.push_back(ToUtf8(v.name));
    return out;
}

bool Save(const std::string& file) {
    Registry& reg = Registry::Get();
    std::ostringstream text;
    text << "KVREG 1\n";
    {
        // The text is built in memory under the lock and written afterwards, so file access does
        // not hold up other registry users.
        std::lock_guard lock(reg.mutex);
        WriteKey(text, *reg.root);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text.str();
    // Flushing before the test makes errors in writing buffered text show up in the result.
    return static_cast<bool>(out.flush());
}

bool Load(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    // Lines are split at the newline alone in binary mode, so a file with carriage returns fails
    // this comparison.
    if (!std::getline(in, line) || line != "KVREG 1") return false;
    // The file is read into a separate hive that replaces the current one only at the very end.
    // Any parse error therefore leaves the registry as it was. The predefined keys are not added:
    // the result holds just what the file lists.
    auto hive = std::make_shared<RegKey>();
    hive->name = u"REGISTRY";
    RegKey* current = nullptr;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "K") {
            std::string escaped, path;
            if (!(fields >> escaped) || !Unescape(escaped, path)) return false;
            const std::u16string wide = FromUtf8(path);
            auto parts = Split(wide);
            if (parts.empty() || !EqualNoCase(parts.front(), u"REGISTRY")) return false;
            current = hive.get();
            // Starts at 1 because parts[0] is REGISTRY, the hive root itself. Missing parents are
            // created, so a file need not list them.
            for (size_t i = 1; i < parts.size(); ++i) {
                RegKey* next = current->Subkey(parts[i]);
                current = next ? next : Registry::AddSubkey(*current, parts[i], false);
            }
        } else if (kind == "V") {
            uint32_t type = 0;
            std::string escaped, name, hex;
            // A value line is valid only after a key line. The leading equals sign is required and
            // then cut off before unescaping, which leaves an empty string for the unnamed value.
            if (current == nullptr || !(fields >> type >> escaped >> hex) || escaped.empty() || escaped[0] != '=' ||
                !Unescape(escaped.substr(1), name))
                return false;
            std::vector<uint8_t> data;
            if (hex != "-") {
                // Each byte takes two digits, so an odd count means a damaged line.
                if (hex.size() % 2) return false;
                for (size_t i = 0; i < hex.size(); i += 2) {
                    unsigned b = 0;
                    if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &b) != 1) return false;
                    data.push_back(static_cast<uint8_t>(b));
                }
            }
            current->values.push_back(RegValue{FromUtf8(name), type, std::move(data)});
        } else {
            return false;
        }
    }
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    // Open handles refer to keys of the old hive and would be cut off from the new one, so loading
    // is refused until they are all closed.
    if (!reg.open.empty()) return false;
    reg.root = hive;
    return true;
}

size_t OpenHandleCount() {
    Registry& reg = Registry::Get();
    std::lock_guard lock(reg.mutex);
    return reg.open.size();
}

}  // namespace kvsim::registry
