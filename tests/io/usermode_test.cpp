// The user-mode gateway: opening by link name, METHOD_BUFFERED copy rules (also for
// IoBuildDeviceIoControlRequest), cleanup and close.
#include <cstring>

#include "io_fixture.h"
#include "kvsim/pool.h"
#include "kvsim/usermode_io.h"

namespace iotest {
namespace {

namespace um = kvsim::usermode;

// Gives each test a named lower device and a symbolic link to it, so that the gateway can find the
// device by link name.
class UserModeTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        lower = CreateLowerDevice(&driver, L"\\Device\\Kvmd4420001");
        UNICODE_STRING link = Name(L"\\DosDevices\\Kvmd4420001");
        UNICODE_STRING target = Name(L"\\Device\\Kvmd4420001");
        ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&link, &target), STATUS_SUCCESS);
    }
    // Undoes SetUp in reverse order: the link, then the device and its driver, then the base
    // fixture.
    void TearDown() override {
        UNICODE_STRING link = Name(L"\\DosDevices\\Kvmd4420001");
        IoDeleteSymbolicLink(&link);
        DeleteLowerDevice(driver, lower);
        IoTest::TearDown();
    }
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
};

TEST_F(UserModeTest, OpenResolvesTheLinkSendsCreateWithAFileObjectAndCloseSendsCleanupThenClose) {
    um::File* file = nullptr;
    // An unknown link fails during the name lookup, so no create request reaches the driver, as
    // the empty request list confirms.
    EXPECT_EQ(um::Open(L"\\DosDevices\\Kvmd4420009", &file), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LowerRequests().size(), 0u);

    ASSERT_EQ(um::Open(L"\\??\\kvmd4420001\\pin0", &file), STATUS_SUCCESS);
    auto* object = static_cast<PFILE_OBJECT>(um::FileObject(file));
    EXPECT_EQ(object->DeviceObject, lower);
    // Length counts bytes, not characters: 5 characters of 2 bytes each.
    EXPECT_EQ(object->FileName.Length, 10u);  // "\pin0"
    // One reference is the device's own and one is the open file's; after Close the count is back
    // to 1.
    EXPECT_EQ(kvsim::io::ReferenceCount(lower), 2);  // the file holds the device
    EXPECT_EQ(um::Close(file), STATUS_SUCCESS);
    auto seen = LowerRequests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].major, IRP_MJ_CREATE);
    EXPECT_EQ(seen[1].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(seen[2].major, IRP_MJ_CLOSE);
    EXPECT_EQ(kvsim::io::ReferenceCount(lower), 1);

    // When the driver refuses the create, Open returns the driver's status, sets file to null and
    // leaves no reference on the device.
    Lower().status = STATUS_DELETE_PENDING;
    EXPECT_EQ(um::Open(L"\\DosDevices\\Kvmd4420001", &file), STATUS_DELETE_PENDING);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(kvsim::io::ReferenceCount(lower), 1);
}

// Windows never fails closing a handle for want of memory: with every IRP allocation failing,
// cleanup and close still reach the driver and the file lets go of the device.
TEST_F(UserModeTest, CloseReachesTheDriverEvenWhenPoolAllocationsFail) {
    um::File* file = nullptr;
    ASSERT_EQ(um::Open(L"\\DosDevices\\Kvmd4420001", &file), STATUS_SUCCESS);
    // Set only after Open, because a create request needs an IRP as well.
    kvsim::pool::FailTag(kvsim::pool::Tag("Irp "));
    uintptr_t information = 0;
    EXPECT_EQ(um::DeviceIoControl(file, 0x222000, nullptr, 0, nullptr, 0, &information), STATUS_INSUFFICIENT_RESOURCES)
        << "other requests fail as they would";
    EXPECT_EQ(um::Close(file), STATUS_SUCCESS);
    kvsim::pool::ClearFaults();
    auto seen = LowerRequests();
    // Create, cleanup and close make three. The failed device control never reached the driver, or
    // there would be four.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(seen[2].major, IRP_MJ_CLOSE);
    EXPECT_EQ(kvsim::io::ReferenceCount(lower), 1);
}

struct CopyCase {
    const char* name;
    uint32_t inLength, outLength;
    ULONG fill;                // bytes of 0xAB the driver writes into the system buffer
    ULONG_PTR information;     // what it reports
    NTSTATUS status;
    uint32_t copied;           // bytes that come back
};

// The caller's output buffer starts as 0x11 bytes; `copied` of them are replaced by what the
// system buffer holds: the driver's 0xAB bytes, then the input it left, then poison.
const CopyCase kCopyCases[] = {
    {"information within the output", 4, 16, 16, 4, STATUS_SUCCESS, 4},
    {"information beyond the output", 4, 8, 16, 16, STATUS_SUCCESS, 8},
    {"input longer than output", 32, 8, 8, 8, STATUS_SUCCESS, 8},
    {"warning status still copies", 4, 8, 8, 8, STATUS_BUFFER_OVERFLOW, 8},
    {"error status copies nothing", 4, 8, 8, 8, STATUS_INVALID_PARAMETER, 0},
    {"no output buffer", 4, 0, 4, 4, STATUS_SUCCESS, 0},
    {"information beyond the bytes written", 6, 12, 2, 10, STATUS_SUCCESS, 10},
    {"nothing written, all reported", 0, 8, 0, 8, STATUS_SUCCESS, 8},
};

std::vector<uint8_t> ExpectedOutput(const CopyCase& c) {
    // The 8 extra bytes past the output length must keep 0x11, which would reveal a copy that runs
    // too far.
    std::vector<uint8_t> out(c.outLength + 8, 0x11);
    for (uint32_t i = 0; i < c.copied; ++i)
        out[i] = i < c.fill ? 0xAB : i < c.inLength ? static_cast<uint8_t>(i + 1) : um::kSystemBufferPoison;
    return out;
}

enum class Path { Gateway, BuiltRequest };

// Runs the same table through the gateway and through an IRP built by hand, so both paths must
// follow the same copy rules.
class CopyRulesTest : public UserModeTest, public testing::WithParamInterface<Path> {};

TEST_P(CopyRulesTest, MethodBufferedUsesOnePoisonedSystemBufferAndCopiesBackAtMostTheOutputLength) {
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x87A, METHOD_BUFFERED, FILE_ANY_ACCESS);
    um::File* file = nullptr;
    // Only the gateway needs an open file. On the other path file stays null, which the final
    // check before Close relies on.
    if (GetParam() == Path::Gateway) {
        ASSERT_EQ(um::Open(L"\\DosDevices\\Kvmd4420001", &file), STATUS_SUCCESS);
    }
    for (const auto& c : kCopyCases) {
        SCOPED_TRACE(c.name);
        Lower() = {LowerMode::CompleteInline, c.status, c.information, c.fill};
        std::vector<uint8_t> in(c.inLength);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
        std::vector<uint8_t> out(c.outLength + 8, 0x11);
        NTSTATUS status;
        ULONG_PTR information = 0;
        // The list keeps growing across cases, and the gateway's create request is in it too, so
        // each case compares against its own starting count.
        const size_t before = LowerRequests().size();
        if (GetParam() == Path::Gateway) {
            uintptr_t info = 0;
            status = um::DeviceIoControl(file, code, in.data(), c.inLength, out.data(), c.outLength, &info);
            information = info;
            // The gateway limits the reported count to the output length: 16 reported for 8 bytes
            // gives 8. It does so even for the error case, where nothing is copied.
            EXPECT_EQ(information, std::min<ULONG_PTR>(c.information, c.outLength));
        } else {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            PIRP irp = IoBuildDeviceIoControlRequest(code, lower, in.data(), c.inLength, out.data(), c.outLength, FALSE,
                                                     &event, &iosb);
            // The driver completes inline here, so the status block is filled when the call
            // returns and the event needs no wait.
            IoCallDriver(lower, irp);
            status = iosb.Status;
            // The status block carries the driver's number unlimited, for example 16, although
            // only 8 bytes are copied back.
            EXPECT_EQ(iosb.Information, c.information);
        }
        EXPECT_EQ(status, c.status);
        const auto seen = LowerRequests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().inLength, c.inLength);
        EXPECT_EQ(seen.back().outLength, c.outLength);
        // Holds even when the driver overwrites the buffer, because LowerDispatch records the
        // input before filling.
        EXPECT_EQ(seen.back().systemBufferStart, in);  // the input is in the system buffer
        EXPECT_EQ(out, ExpectedOutput(c));
    }
    if (file) um::Close(file);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, CopyRulesTest, testing::Values(Path::Gateway, Path::BuiltRequest));

TEST_F(UserModeTest, RequestCompletedLaterOnAnotherThreadStillReturnsItsResult) {
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x87A, METHOD_BUFFERED, FILE_ANY_ACCESS);
    um::File* file = nullptr;
    ASSERT_EQ(um::Open(L"\\DosDevices\\Kvmd4420001", &file), STATUS_SUCCESS);
    // The driver returns STATUS_PENDING and a DPC completes the request later, so the gateway
    // itself has to wait for the final result.
    Lower() = {LowerMode::PendThenDpc, STATUS_SUCCESS, 4, 4};
    uint8_t out[8] = {};
    uintptr_t info = 0;
    EXPECT_EQ(um::DeviceIoControl(file, code, nullptr, 0, out, sizeof(out), &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 4u);
    EXPECT_EQ(out[3], 0xAB);
    // Only the 4 reported bytes are copied back, so the fifth keeps its initial 0.
    EXPECT_EQ(out[4], 0);
    // Cleanup and close pass through the same dispatch routine, so the mode is put back before
    // closing.
    Lower().mode = LowerMode::CompleteInline;
    um::Close(file);
}

}  // namespace
}  // namespace iotest
