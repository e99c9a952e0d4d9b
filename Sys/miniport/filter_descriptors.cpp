#include "miniport/filter_descriptors.h"

#include <ks.h>
#include <ksmedia.h>

namespace {

// A GUID from the comma list STATICGUIDOF gives, as constant data.
constexpr GUID StaticGuid(ULONG Data1, USHORT Data2, USHORT Data3, UCHAR B0, UCHAR B1, UCHAR B2, UCHAR B3, UCHAR B4,
                          UCHAR B5, UCHAR B6, UCHAR B7) {
    return GUID{Data1, Data2, Data3, {B0, B1, B2, B3, B4, B5, B6, B7}};
}

constexpr KSDATARANGE MusicRange(ULONG FormatSize, const GUID& SubFormat) {
    KSDATARANGE range{};
    range.FormatSize = FormatSize;
    range.MajorFormat = StaticGuid(STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC));
    range.SubFormat = SubFormat;
    range.Specifier = StaticGuid(STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE));
    return range;
}

constexpr KSDATARANGE_MUSIC MidiStreamMusicRange() {
    KSDATARANGE_MUSIC range{};
    range.DataRange = MusicRange(sizeof(KSDATARANGE_MUSIC), StaticGuid(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI)));
    range.Technology = StaticGuid(STATICGUIDOF(KSMUSIC_TECHNOLOGY_PORT));
    range.ChannelMask = 0xFFFF;
    return range;
}

// The format applications stream in: MIDI bytes of a port device, any channel. (Not const:
// the pin descriptions point at their ranges through non-const pointers.)
constinit KSDATARANGE_MUSIC MidiStreamRange = MidiStreamMusicRange();
// The bridge to the keyboard's MIDI bus.
constinit KSDATARANGE MidiBridgeRange =
    MusicRange(sizeof(KSDATARANGE), StaticGuid(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI_BUS)));

const PKSDATARANGE MidiStreamRanges[] = {&MidiStreamRange.DataRange};
const PKSDATARANGE MidiBridgeRanges[] = {&MidiBridgeRange};

constexpr PCPIN_DESCRIPTOR StreamPin(KSPIN_DATAFLOW DataFlow) {
    return {0xFFFFFFFF, 0xFFFFFFFF, 0, nullptr,
            {0, nullptr, 0, nullptr, 1, MidiStreamRanges, DataFlow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
             nullptr, {0}}};
}
constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW DataFlow) {
    return {0, 0, 0, nullptr,
            {0, nullptr, 0, nullptr, 1, MidiBridgeRanges, DataFlow, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
             nullptr, {0}}};
}

// Render: data enters at stream pin 0 and leaves by bridge pin 1.
const PCPIN_DESCRIPTOR OutPins[] = {StreamPin(KSPIN_DATAFLOW_IN), BridgePin(KSPIN_DATAFLOW_OUT)};
const PCCONNECTION_DESCRIPTOR OutConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
// Capture: data enters at bridge pin 1 and leaves by stream pin 0.
const PCPIN_DESCRIPTOR InPins[] = {StreamPin(KSPIN_DATAFLOW_OUT), BridgePin(KSPIN_DATAFLOW_IN)};
const PCCONNECTION_DESCRIPTOR InConnections[] = {{PCFILTER_NODE, 1, PCFILTER_NODE, 0}};
// Both: the render pair as pins 0 and 1, the capture pair as pins 2 (stream) and 3 (bridge).
const PCPIN_DESCRIPTOR InOutPins[] = {StreamPin(KSPIN_DATAFLOW_IN), BridgePin(KSPIN_DATAFLOW_OUT),
                                      StreamPin(KSPIN_DATAFLOW_OUT), BridgePin(KSPIN_DATAFLOW_IN)};
const PCCONNECTION_DESCRIPTOR InOutConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                    {PCFILTER_NODE, 3, PCFILTER_NODE, 2}};

template <ULONG PinCount, ULONG ConnectionCount>
constexpr PCFILTER_DESCRIPTOR Filter(const PCPIN_DESCRIPTOR (&Pins)[PinCount],
                                     const PCCONNECTION_DESCRIPTOR (&Connections)[ConnectionCount]) {
    return {0, nullptr, sizeof(PCPIN_DESCRIPTOR), PinCount, Pins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr,
            ConnectionCount, Connections, 0, nullptr};
}

}  // namespace

const PCFILTER_DESCRIPTOR FilterDescriptorOut = Filter(OutPins, OutConnections);
const PCFILTER_DESCRIPTOR FilterDescriptorIn = Filter(InPins, InConnections);
const PCFILTER_DESCRIPTOR FilterDescriptorInOut = Filter(InOutPins, InOutConnections);
