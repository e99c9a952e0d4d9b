// Registry: keys and values through the Zw routines, the value information classes with their
// buffer statuses, and the hive file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "io_fixture.h"
#include "kvsim/machine.h"
#include "kvsim/registry_hive.h"

namespace iotest {
namespace {

namespace reg = kvsim::registry;

// Narrow path for the reg:: calls, which take absolute key paths as std::string; the Zw calls in
// these tests spell the same key out as a wide literal.
const char kService[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KVMD420";

class RegistryTest : public IoTest {
protected:
    // Returns the status of ZwCreateKey or ZwOpenKey unchanged, so a test can check failures too.
    // With `root` set, `path` is relative to that key and has no leading backslash. `disposition`
    // is used only when `create` is true. A successful call leaves a handle that the test has to
    // close.
    NTSTATUS Open(const wchar_t* path, HANDLE* h, bool create = false, ULONG* disposition = nullptr, HANDLE root = nullptr) {
        // OBJECT_ATTRIBUTES keeps only a pointer to the name, so `name` has to live until the Zw
        // call returns.
        UNICODE_STRING name = Name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return create ? ZwCreateKey(h, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition)
                      : ZwOpenKey(h, KEY_ALL_ACCESS, &oa);
    }
};

TEST_F(RegistryTest, CreateOpensExistingKeysCaseInsensitivelyAndNeedsTheParent) {
    HANDLE service = nullptr, parameters = nullptr, again = nullptr, missing = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KVMD420", &service, true, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    // Relative to the service key, as the driver opens "Parameters".
    ASSERT_EQ(Open(L"Parameters", &parameters, true, &disposition, service), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    // Same key as `parameters`, spelled in other case and from the root: the create call finds it
    // and reports it as opened instead of making a second key.
    ASSERT_EQ(Open(L"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\kvmd420\\PARAMETERS", &again, true,
                   &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    // Create makes only the last part of a path. Common does not exist under Parameters, so
    // Common\Deeper fails, and the open after it shows that the failed create did not leave Common
    // behind.
    EXPECT_EQ(Open(L"Common\\Deeper", &missing, true, nullptr, parameters), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(L"Common", &missing, false, nullptr, parameters), STATUS_OBJECT_NAME_NOT_FOUND);
    // Without a root handle the path has to start with a backslash.
    EXPECT_EQ(Open(L"Registry\\Machine", &missing), STATUS_OBJECT_PATH_SYNTAX_BAD);
    // The count is of handles, not keys: `parameters` and `again` refer to one key but count as
    // two, and the failed opens add nothing.
    EXPECT_EQ(reg::OpenHandleCount(), 3u);
    for (HANDLE h : {service, parameters, again}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(reg::OpenHandleCount(), 0u);
    // The key outlives its last handle.
    EXPECT_TRUE(reg::KeyExists(std::string(kService) + "\\parameters"));
}

// A number read back from the hive is a REG_DWORD of four bytes or nothing: a check that reads
// the driver's setting this way fails for two bytes, eight bytes or binary data.
TEST_F(RegistryTest, OnlyAFourByteRegDwordReadsAsANumber) {
    const struct {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> data;
        std::optional<uint32_t> number;
    } cases[] = {
        {"REG_DWORD of 4 bytes", 4, {1, 0, 0, 0}, 1u},
        {"REG_DWORD of 2 bytes", 4, {1, 0}, std::nullopt},
        {"REG_DWORD of 8 bytes", 4, {1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"REG_BINARY of 4 bytes", 3, {1, 0, 0, 0}, std::nullopt},
        {"REG_SZ", 1, {'1', 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetValue accepts data whose length does not fit the type, so it is GetDword that turns
        // such values away. Each round overwrites the same value, replacing both type and data.
        ASSERT_TRUE(reg::SetValue("\\Registry\\Machine\\Software", "Value", c.type, c.data));
        EXPECT_EQ(reg::GetDword("\\Registry\\Machine\\Software", "Value"), c.number);
    }
    // A missing value gives the same result as a malformed one, so a caller cannot tell the two
    // apart by GetDword.
    EXPECT_EQ(reg::GetDword("\\Registry\\Machine\\Software", "Missing"), std::nullopt);
}

TEST_F(RegistryTest, SetQueryAndDeleteValues) {
    HANDLE key = nullptr;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\Software", &key), STATUS_SUCCESS);
    UNICODE_STRING name = Name(L"MidiInLite");
    ULONG one = 1;
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
    // Reads what the Zw routine wrote through the hive's own interface and in other case: both
    // work on one store, and value names ignore case.
    EXPECT_EQ(reg::GetDword("\\Registry\\Machine\\Software", "midiinlite"), 1u);

    UCHAR buffer[64];
    ULONG length = 0;
    UNICODE_STRING upper = Name(L"MIDIINLITE");
    ASSERT_EQ(ZwQueryValueKey(key, &upper, KeyValuePartialInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(partial->Type, (ULONG)REG_DWORD);
    EXPECT_EQ(partial->DataLength, 4u);
    // 12 bytes of TitleIndex, Type and DataLength plus 4 of data: the length the result needs, not
    // the 64 bytes offered.
    EXPECT_EQ(length, 16u);

    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

struct QueryCase {
    const char* name;
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG buffer;
    NTSTATUS status;
};

// "MidiInLite" (20 name bytes) holding 4 data bytes: basic needs 12 + 20, full needs 40 + 4
// (data after the name, at a 4-byte aligned offset), partial needs 12 + 4.
TEST_F(RegistryTest, EachInformationClassReportsTooSmallOverflowOrSuccessWithTheNeededLength) {
    // SetDword creates the service key when it is missing, which is why the plain open below
    // succeeds on a fresh machine.
    reg::SetDword(kService, "MidiInLite", 0x00010001);
    HANDLE key = nullptr;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KVMD420", &key), STATUS_SUCCESS);
    // `fixed` is the size of the fields ahead of the variable part, below which nothing is
    // written; `needed` is the size of the whole result. Full information has five ULONG fields,
    // hence 20, while the other two classes have three, hence 12.
    const struct {
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG fixed, needed;
    } classes[] = {{KeyValueBasicInformation, 12, 32}, {KeyValueFullInformation, 20, 44}, {KeyValuePartialInformation, 12, 16}};
    UNICODE_STRING name = Name(L"MidiInLite");
    for (const auto& c : classes) {
        SCOPED_TRACE(c.cls);
        // The sizes stand on both sides of each limit. For partial information, 0 and 11 are too
        // small, 12 and 15 overflow, and 16 and 64 succeed.
        for (ULONG size : {0u, c.fixed - 1, c.fixed, c.needed - 1, c.needed, 64u}) {
            SCOPED_TRACE(size);
            UCHAR buffer[64];
            // A known pattern makes it visible whether a refused call wrote into the buffer.
            std::memset(buffer, 0xEE, sizeof(buffer));
            ULONG length = 0;
            NTSTATUS status = ZwQueryValueKey(key, &name, c.cls, buffer, size, &length);
            NTSTATUS expected = size < c.fixed ? STATUS_BUFFER_TOO_SMALL
                                               : size < c.needed ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
            EXPECT_EQ(status, expected);
            // The needed length is reported on failure as well, so a caller can query with no
            // buffer, allocate that much and ask again.
            EXPECT_EQ(length, c.needed);
            if (size >= c.fixed) {
                // Type is the second ULONG in all three structures, so one index serves every
                // class. It is filled in on overflow too.
                EXPECT_EQ(reinterpret_cast<ULONG*>(buffer)[1], (ULONG)REG_DWORD);  // Type filled
            } else {
                EXPECT_EQ(buffer[0], 0xEE);  // untouched
            }
        }
    }
    UCHAR full[64];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, full, sizeof(full), &length), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(full);
    EXPECT_EQ(info->DataOffset, 40u);
    EXPECT_EQ(info->NameLength, 20u);
    ULONG data = 0;
    // Copied out bytewise, since the data lies at an offset inside a plain byte array.
    std::memcpy(&data, full + info->DataOffset, 4);
    EXPECT_EQ(data, 0x00010001u);
    ZwClose(key);
}

TEST_F(RegistryTest, HandlesAreCheckedAndClosedOnce) {
    HANDLE key = nullptr;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\Software", &key), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);
    UNICODE_STRING name = Name(L"X");
    ULONG length = 0;
    // Using a closed handle in a query just returns the status; the verifier report is expected
    // only for the second close below.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &length), STATUS_INVALID_HANDLE);
    kvsim::Verifier::Get().Expect("INVALID_HANDLE");
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, KeyAndThreadHandlesShareOneTableYetEachRoutineTakesOnlyItsKind) {
    HANDLE key = nullptr;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\Software", &key), STATUS_SUCCESS);
    HANDLE thread = nullptr;
    // The thread's routine returns at once, but its handle stays valid until ZwClose.
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    EXPECT_NE(key, thread);
    UNICODE_STRING name = Name(L"X");
    ULONG length = 0;
    EXPECT_EQ(ZwQueryValueKey(thread, &name, KeyValuePartialInformation, nullptr, 0, &length), STATUS_INVALID_HANDLE);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(key, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    // OpenHandleCount covers key handles only: it is 1 with both handles open, stays 1 when the
    // thread's is closed and drops to 0 with the key's.
    EXPECT_EQ(reg::OpenHandleCount(), 1u);
    // ZwClose takes either kind, and each once.
    EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);
    EXPECT_EQ(reg::OpenHandleCount(), 1u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(reg::OpenHandleCount(), 0u);
    // Two reports for the two repeated closes that follow; the wrong-kind calls above are not
    // among them.
    kvsim::Verifier::Get().Expect("INVALID_HANDLE", 2);
    EXPECT_EQ(ZwClose(thread), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, ReadOnlyHandleCannotSetValues) {
    HANDLE key = nullptr;
    UNICODE_STRING path = Name(L"\\Registry\\Machine\\Software");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // Calls ZwOpenKey directly because Open asks for KEY_ALL_ACCESS. KEY_READ does not include the
    // right to set values.
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
    UNICODE_STRING name = Name(L"X");
    ULONG v = 0;
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &v, 4), STATUS_ACCESS_DENIED);
    ZwClose(key);
}

TEST_F(RegistryTest, SavedHiveLoadsBackIntoAFreshMachine) {
    const std::string file = (std::filesystem::temp_directory_path() / "kv_io_hive_test.txt").string();
    // Parameters and Common do not exist yet: SetDword creates the whole chain of keys, unlike
    // ZwCreateKey, which needs the parent.
    reg::SetDword(std::string(kService) + "\\Parameters\\Common", "MidiInLite", 1);
    // The values are picked to strain a text file: a space in the key name, a non-ASCII letter and
    // a percent sign, then binary data with a zero byte and 0xFF, then a value with no data at
    // all.
    reg::SetString("\\Registry\\Machine\\Software\\Tarsel Keyboard", "version", "1.0.4.0 \u00e9%");
    reg::SetValue("\\Registry\\Machine\\Software\\Tarsel Keyboard", "", REG_BINARY, {0, 1, 2, 0xFF});
    reg::SetValue("\\Registry\\Machine\\Software\\Tarsel Keyboard", "Empty", REG_MULTI_SZ, {});
    ASSERT_TRUE(reg::Save(file));

    // The restart empties the hive, as the KeyExists check confirms, so whatever is read after
    // Load came from the file.
    kvsim::Machine::Shutdown();
    kvsim::Machine::Boot();
    EXPECT_FALSE(reg::KeyExists(std::string(kService) + "\\Parameters"));
    ASSERT_TRUE(reg::Load(file));
    EXPECT_EQ(reg::GetDword(std::string(kService) + "\\Parameters\\Common", "MidiInLite"), 1u);
    EXPECT_EQ(reg::GetString("\\Registry\\Machine\\Software\\Tarsel Keyboard", "version"), "1.0.4.0 \u00e9%");
    auto binary = reg::GetValue("\\Registry\\Machine\\Software\\Tarsel Keyboard", "");
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->type, (uint32_t)REG_BINARY);
    EXPECT_EQ(binary->data, (std::vector<uint8_t>{0, 1, 2, 0xFF}));
    auto empty = reg::GetValue("\\Registry\\Machine\\Software\\Tarsel Keyboard", "empty");
    // A value with no data has to come back as present and empty, which is not the same as
    // missing.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());

    // A malformed file leaves the hive as it was.
    std::FILE* f = std::fopen(file.c_str(), "w");
    // This overwrites the good file, so the number still read after the refused load can only come
    // from the hive in memory.
    std::fputs("KVREG 1\nV 4 =orphan 01000000\n", f);
    std::fclose(f);
    EXPECT_FALSE(reg::Load(file));
    EXPECT_EQ(reg::GetDword(std::string(kService) + "\\Parameters\\Common", "MidiInLite"), 1u);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace iotest
