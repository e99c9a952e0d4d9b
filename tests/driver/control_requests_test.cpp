// Every I/O control code of the control device against output lengths from none to a page and
// inputs shorter than the output: the status, the Information count, and a reply made only of
// what the caller sent, what the driver wrote, and zeros.
#include <functional>
#include <map>
#include <set>

#include "driver_test.h"

namespace kvmdtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Each UTF-16 code unit goes out low byte first, and two zero bytes end the text, so "oem0.inf"
// becomes 8 * 2 + 2 = 18 bytes.
Bytes Utf16z(const std::u16string& text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}
// Neither helper grows the vector, so the range written must already lie inside it. The main test
// keeps to this by calling a writer only once the output length has reached the code's minimum.
void PutWord(Bytes& bytes, size_t offset, uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }
void Put(Bytes& bytes, size_t offset, const Bytes& what) { std::copy(what.begin(), what.end(), bytes.begin() + offset); }

// The bytes a code writes into a reply of `length` bytes (the rest is the caller's input or
// zero), and how long the reply must at least be.
struct Answer {
    // An output shorter than this is expected to fail with STATUS_BUFFER_TOO_SMALL. The INF path
    // needs 4 + 18 = 22 bytes.
    uint32_t minimum;
    // The shortest input accepted. Zero means the request works without input.
    uint32_t minInput;
    // Null marks a code that succeeds at every length and changes nothing, so both minimums are
    // then ignored.
    std::function<void(Bytes&)> write;
};

class ControlRequestTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        Plug(1);  // installed with InfPath "oem0.inf"
        file = Open(1);
        ASSERT_NE(file, nullptr);
    }
    // This runs even when an assertion in SetUp failed, hence the null check. The handle is closed
    // while the simulated machine still exists.
    void TearDown() override {
        if (file != nullptr) kvsim::usermode::Close(file);
        DriverTest::TearDown();
    }
    File* file = nullptr;
};

TEST_F(ControlRequestTest, EveryCodeAgainstEveryLength) {
    SettingsRecord defaults;
    InitDefaultSettings(&defaults);
    const Bytes record(reinterpret_cast<const uint8_t*>(&defaults), reinterpret_cast<const uint8_t*>(&defaults + 1));
    const Bytes infPath = Utf16z(u"oem0.inf");
    const std::u16string controller = kvsim::usb::BusOptions{}.controllerName;
    const Bytes controllerName = Utf16z(controller);

    // The writers capture the locals above by reference, so the table must not outlive them. A
    // writer sets only the bytes the driver fills in: for the INF path and the controller name,
    // bytes 0 to 3 stay as the caller sent them.
    const std::map<uint32_t, Answer> answers = {
        {IOCTL_KVMD_GET_INF_PATH, {4 + uint32_t(infPath.size()), 0, [&](Bytes& b) { Put(b, 4, infPath); }}},
        {IOCTL_KVMD_GET_PORTS_IN_USE, {4, 0, [](Bytes& b) { PutWord(b, 0, 0); }}},
        {IOCTL_KVMD_GET_CONTROLLER_NAME,
         {8 + uint32_t(controllerName.size()), 0,
          [&](Bytes& b) {
              // The length word counts bytes without the terminator, while the minimum size above
              // includes it.
              PutWord(b, 4, uint32_t(controller.size() * 2));
              Put(b, 8, controllerName);
          }}},
        {IOCTL_KVMD_GET_PRESENCE,
         {6, 0,
          [](Bytes& b) {
              PutWord(b, 0, 1);
              b[4] = b[5] = 0;
          }}},
        {IOCTL_KVMD_GET_HIGH_SPEED, {4, 0, [](Bytes& b) { PutWord(b, 0, 0); }}},
        {IOCTL_KVMD_GET_ZERO, {4, 0, [](Bytes& b) { PutWord(b, 0, 0); }}},
        {IOCTL_KVMD_GET_SETTINGS,
         {328, 0,
          [&](Bytes& b) {
              Put(b, 0, record);
              PutWord(b, 324, KVMD_RESULT_READ_DONE);
          }}},
        // The input is the default record: it comes back, with result 0.
        {IOCTL_KVMD_SET_SETTINGS, {328, 324, [](Bytes& b) { PutWord(b, 324, 0); }}},
        {0x222050, {0, 0, nullptr}},  // accepted without effect
        {0x222142, {0, 0, nullptr}},  // accepted without effect, direct output
    };

    for (const auto& [code, answer] : answers) {
        // The set drops duplicates: a minimum of 4 gives 0, 3, 4 and 4096, because 3 is also one
        // byte short.
        std::set<uint32_t> outs = {0, 3, answer.minimum, 4096};
        // With a minimum of 0 the unsigned subtraction would wrap to a huge length.
        if (answer.minimum > 0) outs.insert(answer.minimum - 1);
        for (uint32_t out : outs) {
            // No input, half and full. An output length of 0 leaves only the empty input, and no
            // input is ever longer than the output.
            for (uint32_t in : std::set<uint32_t>{0, out / 2, out}) {
                // The caller's input: the default record for a write, a pattern otherwise.
                Bytes input(in);
                for (uint32_t i = 0; i < in; ++i)
                    input[i] = code == IOCTL_KVMD_SET_SETTINGS && i < record.size() ? record[i] : uint8_t(0xA0 + i);
                const Reply reply = Request(file, code, input, out);
                std::string what = "code " + std::to_string(code) + " out " + std::to_string(out) + " in " +
                                   std::to_string(in);

                NTSTATUS expected = STATUS_SUCCESS;
                if (answer.write) {
                    // Two empty buffers have a status of their own, which must be tested before
                    // the length check that would also match. For the presence code, 0 bytes gives
                    // STATUS_INVALID_HANDLE, 5 gives STATUS_BUFFER_TOO_SMALL and 6 succeeds.
                    if (in == 0 && out == 0) expected = STATUS_INVALID_HANDLE;
                    else if (out < answer.minimum || in < answer.minInput) expected = STATUS_BUFFER_TOO_SMALL;
                }
                ASSERT_EQ(reply.status, expected) << what;
                if (!NT_SUCCESS(expected)) {
                    EXPECT_EQ(reply.out, Bytes(out, 0xEE)) << what << ": nothing copied back";
                    continue;
                }
                // The count is the whole output length even when the answer is shorter, 4096 for a
                // four-byte answer. The tail therefore reaches the caller too, which is why the
                // model below covers every byte.
                EXPECT_EQ(reply.information, out) << what;
                // A direct request's output buffer is the caller's own; it stays untouched.
                if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) {
                    EXPECT_EQ(reply.out, Bytes(out, 0xEE)) << what;
                    continue;
                }
                // The order matters: zeros first, then the input, then the driver's own bytes over
                // both. With 2048 bytes in and 4096 out, a one-word answer replaces bytes 0 to 3,
                // the pattern stays up to 2047 and the rest must be zero.
                Bytes model(out, 0);
                std::copy(input.begin(), input.begin() + std::min(in, out), model.begin());
                if (answer.write) answer.write(model);
                EXPECT_EQ(reply.out, model) << what;
            }
        }
    }
}

TEST_F(ControlRequestTest, UnknownCodesAreInvalidParameters) {
    // Both lengths are 16, so neither the empty-buffer case nor a short buffer can account for the
    // failure. The last code has the direct output method in its low two bits, the others are
    // buffered.
    for (uint32_t code : {0x222048u, 0x222000u, 0x2221F0u, 0x00000000u, 0x22204Eu}) {
        const Reply reply = Request(file, code, Bytes(16, 0x11), 16);
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << std::hex << code;
    }
}

// Uses the plain fixture because every case attaches its own device to port 1 with its own driver
// key values.
TEST_F(DriverTest, InfPathAnswersWhatInstallationStored) {
    using kvsim::registry::NamedValue;
    using kvsim::registry::Value;
    struct Case {
        const char* what;
        std::vector<NamedValue> driverKey;
        NTSTATUS status;
        Bytes data;  // at offset 4
    };
    // The stored bytes come back unchanged: no terminator is added and a binary value is accepted
    // like a string. Data over the limit fails the request instead of being cut short.
    const Case cases[] = {
        {"as installed", kvsim::pnp::InstalledDriverValues("oem12.inf"), STATUS_SUCCESS, Utf16z(u"oem12.inf")},
        {"no values", {}, STATUS_INVALID_HANDLE, {}},
        {"stored without terminator", {{"InfPath", Value{REG_SZ, {'a', 0, 'b', 0}}}}, STATUS_SUCCESS, {'a', 0, 'b', 0}},
        {"binary, odd length", {{"InfPath", Value{REG_BINARY, {1, 2, 3}}}}, STATUS_SUCCESS, {1, 2, 3}},
        {"243 data bytes: the most that fits", {{"InfPath", Value{REG_SZ, Bytes(243, 'a')}}}, STATUS_SUCCESS,
         Bytes(243, 'a')},
        {"244 data bytes", {{"InfPath", Value{REG_SZ, Bytes(244, 'a')}}}, STATUS_INVALID_HANDLE, {}},
    };
    for (const Case& c : cases) {
        kvsim::usb::AttachOptions options;
        options.pnp.driverKeyValues = c.driverKey;
        ASSERT_TRUE(bus->Port(1).Attach(std::make_shared<TarselKeyboard>(), driver, options)) << c.what;
        File* file = Open(1);
        ASSERT_NE(file, nullptr) << c.what;
        const Reply reply = Request(file, IOCTL_KVMD_GET_INF_PATH, Bytes{9, 8, 7, 6}, 4096);
        EXPECT_EQ(reply.status, c.status) << c.what;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(Bytes(reply.out.begin(), reply.out.begin() + 4), (Bytes{9, 8, 7, 6})) << c.what << ": offset 0 as sent";
            EXPECT_EQ(Bytes(reply.out.begin() + 4, reply.out.begin() + 4 + c.data.size()), c.data) << c.what;
            // The answer takes 4 bytes plus the data, so 3 plus the data is one too few: the
            // three-byte binary value needs 7 and is refused at 6.
            EXPECT_EQ(Request(file, IOCTL_KVMD_GET_INF_PATH, {}, uint32_t(3 + c.data.size())).status,
                      STATUS_BUFFER_TOO_SMALL)
                << c.what << ": one byte short";
        }
        // Handle first, then the device, which leaves port 1 free for the next case.
        kvsim::usermode::Close(file);
        bus->Port(1).Detach();
    }
}

TEST_F(ControlRequestTest, ControllerNameFallsBackWhenTheBusRefuses) {
    kvsim::usb::RequestFault fault;
    fault.times = -1;
    bus->Port(1).FailRequest(kvsim::usb::UsbRequest::ControllerName, fault);
    const Reply reply = Request(file, IOCTL_KVMD_GET_CONTROLLER_NAME, {}, 64);
    // Fatal on failure, since the slice below needs a reply of at least 30 bytes.
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    // Ten characters make 20 bytes. With the terminator the text fills offsets 8 to 29, so 30
    // bytes are needed and 29 is one short.
    EXPECT_EQ(reply.Word(4), 20u);
    EXPECT_EQ(Bytes(reply.out.begin() + 8, reply.out.begin() + 30), Utf16z(u"NoHostName"));
    EXPECT_EQ(Request(file, IOCTL_KVMD_GET_CONTROLLER_NAME, {}, 29).status, STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace kvmdtest
