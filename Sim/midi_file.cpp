/*
 * Moves MIDI tunes between disk and memory. Loading reads the whole file, passes it through a
 * framing check that yields the buffer libsmf parses, then walks the merged events into one list
 * timed in 100-ns units. Bytes wrapped in marked FF 7F meta events are unwrapped on the way, and
 * other metadata is left out. Saving goes the other way and puts the tempo in the first track
 * before any timed message. Both directions capture libsmf's log, and both report failure as a
 * line of text, with an empty string for success.
 */
#include "midi_file.h"

#include <glib.h>
// glib first: smf.h includes it inside an extern "C" block, where C++ templates cannot live.
#include <smf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "smf_framing.h"

namespace kvmdsim {
namespace {

// 67,108,864 bytes. A file of exactly this size still passes, and the check comes before the read
// buffer is allocated.
constexpr size_t kLargestFile = 64u << 20;

// Deleting the smf_t also frees the tracks and events attached to it, so an early return needs no
// other cleanup.
struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};
using SmfPtr = std::unique_ptr<smf_t, SmfDeleter>;

// Collects what libsmf logs while it works instead of letting it reach the terminal; a critical
// message means libsmf found the file malformed.
class SmfLogCapture {
public:
    SmfLogCapture() { id_ = g_log_set_handler("libsmf", G_LOG_LEVEL_MASK, &SmfLogCapture::Handle, this); }
    ~SmfLogCapture() { g_log_remove_handler("libsmf", id_); }
    // GLib holds a pointer to this object, and the destructor removes the handler by its id. A
    // copy would remove the same id a second time.
    SmfLogCapture(const SmfLogCapture&) = delete;
    SmfLogCapture& operator=(const SmfLogCapture&) = delete;
    const std::string& FirstCritical() const { return critical_; }

private:
    static void Handle(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
        auto* capture = static_cast<SmfLogCapture*>(self);
        // Keeps only the first serious message; later ones do not overwrite it.
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) && capture->critical_.empty())
            capture->critical_ = message;
    }
    guint id_ = 0;
    std::string critical_;
};

// Seconds to 100-ns units, rounded to the nearest: 0.5 s becomes 5,000,000.
int64_t Ticks(double seconds) { return std::llround(seconds * 1e7); }

bool IsEscape(const smf_event_t* e) {
    const size_t marker = sizeof(kEscapeMarker);
    if (e->midi_buffer_length < 3 || e->midi_buffer[0] != 0xFF || e->midi_buffer[1] != 0x7F) return false;
    // FF 7F <length> <marker> <bytes>; the length is a variable-length number.
    int at = 2;
    while (at < e->midi_buffer_length && (e->midi_buffer[at] & 0x80)) ++at;
    ++at;
    return size_t(e->midi_buffer_length - at) >= marker &&
           std::memcmp(e->midi_buffer + at, kEscapeMarker, marker) == 0;
}

// Call only on an event that IsEscape accepted, since nothing is checked again here. With a
// one-byte length, the payload starts at index 3 plus the marker size.
std::vector<uint8_t> EscapedBytes(const smf_event_t* e) {
    int at = 2;
    while (e->midi_buffer[at] & 0x80) ++at;
    at += 1 + int(sizeof(kEscapeMarker));
    return {e->midi_buffer + at, e->midi_buffer + e->midi_buffer_length};
}

}  // namespace

size_t Tune::Bytes() const {
    size_t n = 0;
    for (const TimedMessage& m : messages) n += m.bytes.size();
    return n;
}

std::vector<uint8_t> Tune::Stream() const {
    std::vector<uint8_t> out;
    out.reserve(Bytes());
    for (const TimedMessage& m : messages) out.insert(out.end(), m.bytes.begin(), m.bytes.end());
    return out;
}

std::string LoadTune(const std::string& path, Tune& out) {
    std::error_code ignored;
    // On some systems a folder opens like a file and fails only when read, so it is caught first
    // for a clear message. The error code overload does not throw; if the query itself fails,
    // opening the file reports the problem.
    if (std::filesystem::is_directory(path, ignored)) return path + ": a folder, not a MIDI file";
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": " + std::strerror(errno);
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) return path + ": cannot read the file";
    if (size_t(size) > kLargestFile) return path + ": larger than 64 MB, too large for a MIDI file";
    in.seekg(0);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return path + ": cannot read the file";
    std::string error = LoadTuneFromBytes(bytes, out);
    return error.empty() ? error : path + ": " + error;
}

std::string LoadTuneFromBytes(const std::vector<uint8_t>& file, Tune& out) {
    SmfFraming framing;
    if (std::string e = CheckSmfFraming(file, framing); !e.empty()) return e;

    // Declared before the smf_t so that it is destroyed after it and still catches what libsmf
    // logs during smf_delete.
    SmfLogCapture log;
    SmfPtr smf(smf_load_from_memory(framing.loadable.data(), int(framing.loadable.size())));
    if (!smf || !log.FirstCritical().empty())
        return "libsmf cannot read it: " + (log.FirstCritical().empty() ? "unknown error" : log.FirstCritical());

    // The caller's tune is untouched by the failures above. A tune refused below for its length
    // leaves the format and track count set, with no messages and a zero duration.
    out = Tune{};
    out.format = smf->format;
    out.tracks = smf->number_of_tracks;
    int64_t duration = Ticks(smf_get_length_seconds(smf.get()));
    if (duration > kLongestTune)
        return "plays for " + std::to_string(duration / 10000000) + " s, longer than the one-hour limit";
    out.duration = duration;
    // smf_get_next_event merges the tracks by time (ties in track order).
    while (smf_event_t* e = smf_get_next_event(smf.get())) {
        // Tested before the metadata check, because an escape is itself an FF event and would
        // otherwise be skipped with the rest of the metadata.
        if (IsEscape(e)) {
            out.messages.push_back({Ticks(e->time_seconds), EscapedBytes(e)});
        } else if (!smf_event_is_metadata(e)) {
            out.messages.push_back({Ticks(e->time_seconds), {e->midi_buffer, e->midi_buffer + e->midi_buffer_length}});
        }
    }
    return {};
}

std::string SaveTune(const std::string& path, const std::vector<std::vector<TimedMessage>>& tracks, int ppqn,
                     int microsPerQuarter) {
    SmfLogCapture log;
    SmfPtr smf(smf_new());
    if (!smf || smf_set_ppqn(smf.get(), ppqn) != 0 || smf_set_format(smf.get(), tracks.size() > 1 ? 1 : 0) != 0)
        return "libsmf cannot make a file";
    for (size_t t = 0; t < tracks.size(); ++t) {
        smf_track_t* track = smf_track_new();
        smf_add_track(smf.get(), track);
        if (t == 0) {
            // The tempo is a 24-bit big-endian number: 500,000 microseconds gives 07 A1 20. It
            // goes in at pulse 0 before any message, because libsmf uses the tempo to turn the
            // seconds below into pulses.
            uint8_t tempo[] = {0xFF, 0x51, 0x03, uint8_t(microsPerQuarter >> 16), uint8_t(microsPerQuarter >> 8),
                               uint8_t(microsPerQuarter)};
            smf_track_add_event_pulses(track, smf_event_new_from_pointer(tempo, sizeof(tempo)), 0);
        }
        for (const TimedMessage& m : tracks[t]) {
            smf_event_t* e = smf_event_new_from_pointer(const_cast<uint8_t*>(m.bytes.data()), int(m.bytes.size()));
            if (e == nullptr) return "libsmf refuses a message of the tune";
            // Times end up on whole pulses. At 480 pulses per quarter and 500,000 microseconds per
            // quarter, a time of 2,500,000 is 0.25 s, or pulse 240.
            smf_track_add_event_seconds(track, e, double(m.time) / 1e7);
        }
    }
    if (smf_save(smf.get(), path.c_str()) != 0)
        return path + ": cannot write it" + (log.FirstCritical().empty() ? "" : ": " + log.FirstCritical());
    return {};
}

}  // namespace kvmdsim
