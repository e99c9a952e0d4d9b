// The miniport as the port driver sees it: its filter descriptions, its interfaces, stream
// requests for directions a subdevice lacks, and an Init that fails at each step.
#include <ksmedia.h>

#include "midi_test.h"
#include "miniport/filter_descriptors.h"
#include "miniport/miniport_midi.h"

namespace kvmdtest {
namespace {

// Tag by which the Init test both fails and counts the allocations of service groups.
constexpr ULONG kServiceGroupTag = kvsim::pool::Tag("PcSg");

struct PinRow {
    KSPIN_DATAFLOW flow;
    bool stream;  // stream pin (else bridge pin)
};
// Expected shape of one filter. The position in pins is the pin's number, which the connections
// refer to.
struct FilterRow {
    const char* name;
    const PCFILTER_DESCRIPTOR* filter;
    std::vector<PinRow> pins;
    std::vector<std::pair<ULONG, ULONG>> connections;  // from pin, to pin
};

TEST(FilterDescriptorTest, TheThreeDescriptionsAsTabled) {
    // Data flow is seen from the filter: a render stream pin takes data in and its bridge pin
    // passes it out. InOut puts the render pair at pins 0 and 1 and the capture pair at 2 and 3,
    // so its capture connection runs from bridge pin 3 to stream pin 2.
    const FilterRow rows[] = {
        {"Out", &FilterDescriptorOut, {{KSPIN_DATAFLOW_IN, true}, {KSPIN_DATAFLOW_OUT, false}}, {{0, 1}}},
        {"In", &FilterDescriptorIn, {{KSPIN_DATAFLOW_OUT, true}, {KSPIN_DATAFLOW_IN, false}}, {{1, 0}}},
        {"InOut",
         &FilterDescriptorInOut,
         {{KSPIN_DATAFLOW_IN, true}, {KSPIN_DATAFLOW_OUT, false}, {KSPIN_DATAFLOW_OUT, true}, {KSPIN_DATAFLOW_IN, false}},
         {{0, 1}, {3, 2}}},
    };
    for (const FilterRow& row : rows) {
        SCOPED_TRACE(row.name);
        const PCFILTER_DESCRIPTOR& f = *row.filter;
        EXPECT_EQ(f.Version, 0u);
        EXPECT_EQ(f.AutomationTable, nullptr);
        EXPECT_EQ(f.PinSize, sizeof(PCPIN_DESCRIPTOR));
        EXPECT_EQ(f.NodeSize, sizeof(PCNODE_DESCRIPTOR));
        EXPECT_EQ(f.NodeCount, 0u);
        EXPECT_EQ(f.CategoryCount, 0u);
        // Fatal on a mismatch, because the loop below indexes the filter's pins by the table's
        // count.
        ASSERT_EQ(f.PinCount, row.pins.size());
        for (size_t i = 0; i < row.pins.size(); ++i) {
            const PCPIN_DESCRIPTOR& pin = f.Pins[i];
            const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
            EXPECT_EQ(ks.DataFlow, row.pins[i].flow) << "pin " << i;
            // Stream pins carry the largest ULONG as their instance limit; bridge pins allow no
            // instance, as they only mark the connection to the device.
            EXPECT_EQ(pin.MaxGlobalInstanceCount, row.pins[i].stream ? 0xFFFFFFFFu : 0u);
            EXPECT_EQ(pin.MaxFilterInstanceCount, row.pins[i].stream ? 0xFFFFFFFFu : 0u);
            EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
            EXPECT_EQ(pin.AutomationTable, nullptr);
            EXPECT_EQ(ks.Communication, row.pins[i].stream ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_NONE);
            EXPECT_EQ(ks.InterfacesCount + ks.MediumsCount, 0u);
            EXPECT_TRUE(IsEqualGUID(*ks.Category, KSCATEGORY_AUDIO));
            EXPECT_EQ(ks.Name, nullptr);
            EXPECT_EQ(ks.ConstrainedDataRangesCount, 0u);
            ASSERT_EQ(ks.DataRangesCount, 1u);
            const KSDATARANGE& range = *ks.DataRanges[0];
            EXPECT_TRUE(IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_MUSIC));
            EXPECT_TRUE(IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
            // The OR is zero only when all three fields are zero.
            EXPECT_EQ(range.Flags | range.SampleSize | range.Reserved, 0u);
            if (row.pins[i].stream) {
                // A stream pin's range is the longer music structure: the 64-byte KSDATARANGE, a
                // 16-byte GUID and three ULONGs make 92 bytes, padded to 96 for alignment. A
                // bridge pin has only the plain 64 bytes, so this cast is valid for stream pins
                // alone.
                const auto& music = reinterpret_cast<const KSDATARANGE_MUSIC&>(range);
                EXPECT_EQ(range.FormatSize, 96u);
                EXPECT_TRUE(IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI));
                EXPECT_TRUE(IsEqualGUID(music.Technology, KSMUSIC_TECHNOLOGY_PORT));
                EXPECT_EQ(music.Channels + music.Notes, 0u);
                // One bit for each of the sixteen MIDI channels.
                EXPECT_EQ(music.ChannelMask, 0xFFFFu);
            } else {
                EXPECT_EQ(range.FormatSize, 64u);
                EXPECT_TRUE(IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI_BUS));
            }
        }
        ASSERT_EQ(f.ConnectionCount, row.connections.size());
        for (size_t i = 0; i < row.connections.size(); ++i) {
            // PCFILTER_NODE at both ends means that the connection joins two pins of the filter
            // directly, which fits the node count of zero.
            EXPECT_EQ(f.Connections[i].FromNode, PCFILTER_NODE);
            EXPECT_EQ(f.Connections[i].ToNode, PCFILTER_NODE);
            EXPECT_EQ(f.Connections[i].FromNodePin, row.connections[i].first);
            EXPECT_EQ(f.Connections[i].ToNodePin, row.connections[i].second);
        }
    }
}

// A miniport made and bound as start-device makes one, outside any port.
class MiniportTest : public MidiTest {
protected:
    // Binds the miniport to the fixture's own record, which is still empty; tests fill its ports
    // in afterwards and the miniport sees the change. The plugged unit supplies real port records
    // and an adapter to borrow.
    void SetUp() override {
        MidiTest::SetUp();
        Plug(1);
        unit = Unit();
        ASSERT_EQ(MiniportMidiOps.CreateMiniport(&unknown, CLSID_PortMidi, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
        MiniportMidiOps.BindMiniport(unknown, &record);
        // The downcast goes through IMiniportMidi, the interface that the IUnknown pointer belongs
        // to, and takes no reference.
        miniport = static_cast<MiniportMidi*>(static_cast<IMiniportMidi*>(unknown));
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_SUCCESS);
        ASSERT_EQ(port->QueryInterface(IID_IPortMidi, reinterpret_cast<PVOID*>(&portMidi)), STATUS_SUCCESS);
        // The reference from QueryInterface keeps the port alive, so portMidi now holds the only
        // one the fixture owns.
        port->Release();
    }
    // Each last Release must return 0, so a test that leaks a reference to the miniport or the
    // port fails here. The null checks cover a SetUp that stopped early.
    void TearDown() override {
        if (unknown != nullptr) {
            EXPECT_EQ(unknown->Release(), 0u);
        }
        if (portMidi != nullptr) {
            EXPECT_EQ(portMidi->Release(), 0u);
        }
        MidiTest::TearDown();
    }
    // Release returns the count left after undoing the AddRef, which is the count before the call.
    ULONG PortReferences() {
        portMidi->AddRef();
        return portMidi->Release();
    }

    UnitProbe unit;
    // The miniport keeps using this record after BindMiniport, so it has to outlive the miniport.
    MidiSubdevice record{};
    PUNKNOWN unknown = nullptr;
    // Uncounted alias of unknown; never release it separately.
    MiniportMidi* miniport = nullptr;
    PPORTMIDI portMidi = nullptr;
};

TEST_F(MiniportTest, DescriptionFollowsTheRecordsPorts) {
    PPCFILTER_DESCRIPTOR description = nullptr;
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(description, nullptr);
    // The ports change under the same bound miniport, from output to both to input only, so the
    // description must be chosen anew on each call.
    record.OutPort = unit.OutPortRecord(0);
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, &FilterDescriptorOut);
    record.InPort = unit.InPortRecord();
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, &FilterDescriptorInOut);
    record.OutPort = nullptr;
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, &FilterDescriptorIn);
    EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
}

TEST_F(MiniportTest, AnswersItsOwnInterfacesOnly) {
    for (const GUID* iid : {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportMidi}) {
        PVOID object = nullptr;
        EXPECT_EQ(unknown->QueryInterface(*iid, &object), STATUS_SUCCESS);
        EXPECT_EQ(object, static_cast<IMiniportMidi*>(miniport));
        // A successful query hands out a reference, which has to go before TearDown expects the
        // count to reach zero.
        static_cast<PUNKNOWN>(object)->Release();
    }
    // Starts from a non-null value to show that a refused query clears the caller's pointer.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_IMiniportMidiStream, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
}

TEST_F(MiniportTest, StreamOfADirectionTheSubdeviceLacksIsInvalid) {
    record.OutPort = unit.OutPortRecord(0);
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(miniport->Init(unit.AdapterUnknown(), nullptr, portMidi, &group), STATUS_SUCCESS);
    // Both outputs start non-null, so the checks below prove that the refused capture request
    // cleared them.
    PMINIPORTMIDISTREAM stream = reinterpret_cast<PMINIPORTMIDISTREAM>(1);
    PSERVICEGROUP streamGroup = reinterpret_cast<PSERVICEGROUP>(1);
    EXPECT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPoolNx, 0, TRUE, nullptr, &streamGroup),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(streamGroup, nullptr);
    // The same call with FALSE for capture succeeds, so the refusal came from the direction and
    // not from the other arguments.
    ASSERT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPoolNx, 0, FALSE, nullptr, &streamGroup), STATUS_SUCCESS);
    EXPECT_EQ(streamGroup, nullptr) << "a render stream gets no service group";
    ULONG count = 0;
    // A render stream refuses to be read.
    EXPECT_EQ(stream->Read(nullptr, 0, &count), STATUS_UNSUCCESSFUL);
    stream->Release();
    group->Release();
}

TEST_F(MiniportTest, FailedInitReleasesEveryReferenceItHandedOut) {
    const ULONG portReferences = PortReferences();
    // The plugged unit already holds groups with this tag, so the test compares with a baseline
    // instead of zero.
    const size_t groups = kvsim::pool::OutstandingWithTag(kServiceGroupTag);  // the unit's own
    // The service group cannot be made.
    kvsim::pool::FailTag(kServiceGroupTag);
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(1);
    EXPECT_EQ(miniport->Init(unit.AdapterUnknown(), nullptr, portMidi, &group), STATUS_INSUFFICIENT_RESOURCES);
    // The fault has to be lifted here, since the next step allocates a service group itself.
    kvsim::pool::ClearFaults();
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(PortReferences(), portReferences);

    // The adapter does not answer the private interface: the group made and handed out goes.
    PSERVICEGROUP foreign = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&foreign, nullptr), STATUS_SUCCESS);  // any object without it
    EXPECT_EQ(miniport->Init(foreign, nullptr, portMidi, &group), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(group, nullptr);
    // Released before the final count, as this group carries the same tag and would otherwise show
    // up as a leftover.
    foreign->Release();
    EXPECT_EQ(miniport->Init(nullptr, nullptr, portMidi, &group), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(group, nullptr);
    // What the port registered it releases with itself; nothing else of a group is left.
    portMidi->RegisterServiceGroup(nullptr);
    EXPECT_EQ(kvsim::pool::OutstandingWithTag(kServiceGroupTag), groups);
    EXPECT_EQ(PortReferences(), portReferences);
    // After the failed Inits the miniport must not keep pointers to objects whose references it
    // has already given back.
    EXPECT_EQ(miniport->port, nullptr);
    EXPECT_EQ(miniport->serviceGroup, nullptr);
    EXPECT_EQ(miniport->adapter, nullptr);
}

}  // namespace
}  // namespace kvmdtest
