// Device objects, names and symbolic links, references and device stacks.
#include "io_fixture.h"

namespace iotest {
namespace {

// Checks the life of device objects: creation, naming, references, stacking and deletion, plus
// lookup of a thread object by handle. SetUp loads a driver for every test, and Create makes
// devices that belong to it. Tests that create devices delete them again before TearDown unloads
// the driver. Results are read both from the object fields and from the simulator's own counts and
// name lookup.
class ObjectsTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        ASSERT_EQ(kvsim::pnp::LoadDriver("kvobj", LowerDriverEntry, &driver), STATUS_SUCCESS);
    }
    void TearDown() override {
        kvsim::pnp::UnloadDriver(driver);
        IoTest::TearDown();
    }
    // A null name makes an unnamed device. On failure the result is null, and the reason reaches
    // the caller only if a status pointer was passed.
    PDEVICE_OBJECT Create(const wchar_t* name, ULONG extension = 0, NTSTATUS* status = nullptr) {
        UNICODE_STRING n = Name(name);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS s = IoCreateDevice(driver, extension, name ? &n : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (status) *status = s;
        return device;
    }
    PDRIVER_OBJECT driver = nullptr;
};

TEST_F(ObjectsTest, NewDeviceIsZeroedOneDeepInitializingAndFirstInItsDriversList) {
    PDEVICE_OBJECT device = Create(L"\\Device\\KvObj0", 528);
    ASSERT_NE(device, nullptr);
    auto* ext = static_cast<uint8_t*>(device->DeviceExtension);
    EXPECT_EQ(std::count(ext, ext + 528, 0), 528);
    EXPECT_EQ(device->StackSize, 1);
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(device->DriverObject, driver);
    EXPECT_EQ(driver->DeviceObject, device);
    // An extension size of 0 gives a null pointer, not an empty block. This second device is not
    // stored, but it becomes the head of the driver's list, which is how the next line finds it to
    // delete.
    EXPECT_EQ(Create(nullptr)->DeviceExtension, nullptr);
    IoDeleteDevice(driver->DeviceObject);
    IoDeleteDevice(device);
    EXPECT_EQ(driver->DeviceObject, nullptr);
}

TEST_F(ObjectsTest, NamesAndLinksShareOneCaseInsensitiveNamespace) {
    NTSTATUS status;
    PDEVICE_OBJECT device = Create(L"\\Device\\Kvmd4420001", 0, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Differs from the existing name only in case, so it must collide.
    EXPECT_EQ(Create(L"\\DEVICE\\kvmd4420001", 0, &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);

    UNICODE_STRING link = Name(L"\\DosDevices\\Kvmd4420001");
    UNICODE_STRING target = Name(L"\\Device\\Kvmd4420001");
    EXPECT_EQ(IoCreateUnprotectedSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING deviceAsLink = Name(L"\\device\\KVMD4420001");
    // A link may not take a device's name either, which shows that both kinds of object share the
    // namespace.
    EXPECT_EQ(IoCreateSymbolicLink(&deviceAsLink, &target), STATUS_OBJECT_NAME_COLLISION);

    for (const wchar_t* name : {L"\\DosDevices\\Kvmd4420001", L"\\??\\KVMD4420001", L"\\Device\\kvmd4420001"})
        EXPECT_EQ(kvsim::io::ResolveName(name), device);
    EXPECT_EQ(kvsim::io::ResolveName(L"\\DosDevices\\Kvmd4420002"), nullptr);

    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(kvsim::io::ResolveName(L"\\DosDevices\\Kvmd4420001"), nullptr);
    IoDeleteDevice(device);
}

TEST_F(ObjectsTest, DeleteFreesTheNameAtOnceAndTheObjectWithItsLastReference) {
    PDEVICE_OBJECT device = Create(L"\\Device\\KvObj1");
    ObReferenceObject(device);
    // One reference from creation and one from the line above. IoDeleteDevice gives up the first,
    // so the object survives on the second.
    EXPECT_EQ(kvsim::io::ReferenceCount(device), 2);
    IoDeleteDevice(device);

    // The name is free again while the old object lives on.
    EXPECT_EQ(kvsim::io::LiveDeviceObjects(), 1u);
    EXPECT_EQ(kvsim::io::ResolveName(L"\\Device\\KvObj1"), nullptr);
    PDEVICE_OBJECT second = Create(L"\\Device\\KvObj1");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(kvsim::io::ResolveName(L"\\Device\\KvObj1"), second);

    ObDereferenceObject(device);
    // Two objects were live until this dereference freed the old one; the one left is the second
    // device, which holds the reused name.
    EXPECT_EQ(kvsim::io::LiveDeviceObjects(), 1u);
    EXPECT_EQ(driver->DeviceObject, second);
    IoDeleteDevice(second);
    EXPECT_EQ(kvsim::io::LiveDeviceObjects(), 0u);
}

TEST_F(ObjectsTest, AttachingBuildsAStackWhoseTopIsFoundWithAReference) {
    PDEVICE_OBJECT bottom = Create(nullptr);
    PDEVICE_OBJECT middle = Create(nullptr);
    PDEVICE_OBJECT top = Create(nullptr);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
    // The target is bottom, yet the return value is the device actually attached to, here middle.
    // Each attach sets StackSize to one more than the device below, so top ends at 1 + 1 + 1 = 3.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);  // lands on the current top
    EXPECT_EQ(top->StackSize, 3);
    PDEVICE_OBJECT found = IoGetAttachedDeviceReference(bottom);
    EXPECT_EQ(found, top);
    EXPECT_EQ(kvsim::io::ReferenceCount(top), 2);
    // IoGetAttachedDeviceReference added a reference that the caller must give back, or top would
    // outlive its deletion below.
    ObDereferenceObject(found);

    // The argument is the lower device of the pair: this takes top off middle, and the later call
    // with bottom takes middle off. Only then are the three deleted.
    IoDetachDevice(middle);
    EXPECT_EQ(IoGetAttachedDevice(bottom), middle);
    IoDetachDevice(bottom);
    for (PDEVICE_OBJECT d : {top, middle, bottom}) IoDeleteDevice(d);
}

TEST_F(ObjectsTest, ReferenceByHandleGivesAThreadOnlyForItsTypeOrAnyType) {
    HANDLE handle = nullptr;
    // The thread's routine returns at once, but the open handle keeps the thread object available
    // for the lookups.
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    struct Case {
        const char* name;
        POBJECT_TYPE type;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"thread", *PsThreadType, STATUS_SUCCESS},
        {"no type given", nullptr, STATUS_SUCCESS},
        {"file", *IoFileObjectType, STATUS_OBJECT_TYPE_MISMATCH},
        {"device", *IoDeviceObjectType, STATUS_OBJECT_TYPE_MISMATCH},
        {"driver", *IoDriverObjectType, STATUS_OBJECT_TYPE_MISMATCH},
    };
    PVOID thread = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PVOID object = &thread;  // overwritten either way
        EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, c.type, KernelMode, &object, nullptr), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ASSERT_NE(object, nullptr);
        // Two cases succeed and each adds a reference. Dropping the earlier one leaves exactly one
        // for the wait and the final dereference.
        if (thread) ObDereferenceObject(thread);
        thread = object;
    }
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x4321), SYNCHRONIZE, *PsThreadType, KernelMode,
                                        &object, nullptr),
              STATUS_INVALID_HANDLE);
    // A thread object becomes signaled when the thread ends, so this wait returns even if it ended
    // long before.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    // The handle and the pointer reference are released separately; neither call stands in for the
    // other.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

}  // namespace
}  // namespace iotest
