#include "miniport/filter_descriptors.h"

#include <ks.h>
#include <ksmedia.h>

namespace {

// The format applications stream in: MIDI bytes of a port device, any channel.
KSDATARANGE_MUSIC MidiStreamRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC)},
      {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI)}, {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}},
    {STATICGUIDOF(KSMUSIC_TECHNOLOGY_PORT)},
    0,
    0,
    0xFFFF,
};

// The bridge to the keyboard's MIDI bus.
KSDATARANGE MidiBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC)},
     {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI_BUS)}, {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}},
};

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
