// The tune kvmd-sim plays when it is given no file: a short standard MIDI file that the
// build makes with make_tune.
#pragma once

#include <cstdint>
#include <vector>

namespace kvmdsim {

const std::vector<uint8_t>& BundledTune();

}  // namespace kvmdsim
