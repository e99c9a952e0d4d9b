#!/usr/bin/python3
"""Reads standard MIDI files with mido, a reader that owes nothing to kvmd-sim's, and prints
for each as one JSON object: its format, track count, the messages it sends in the order it
sends them (seconds from the start, bytes in hex) and the time of its last End of Track.

mido does the reading: chunks, variable-length numbers, running status, meta events and their
lengths, the merge of the tracks and the tempo map. It hands SysEx and escape events out as
SysEx messages without the F0/F7 framing, and refuses an escape of real-time or system bytes
(not data bytes); so those two events are read here from the file's own bytes with mido's
number and byte readers, and sent as the format says: F0 and what follows, or an escape's
bytes as they stand.

Usage: mido_oracle.py FILE... > JSON
"""
import json
import sys

try:
    import mido
    from mido.midifiles import midifiles
except ImportError as error:
    sys.exit("mido_oracle.py: mido is missing (scripts/setup tests installs python3-mido): %s" % error)


class SysExEvent:
    """An F0 or F7 event as the file holds it, in mido's track lists."""

    type = "sysex_event"
    is_meta = False

    def __init__(self, status, data, time):
        self.status = status
        self.data = data
        self.time = time

    def copy(self, **changes):
        return SysExEvent(self.status, self.data, changes.get("time", self.time))

    def bytes(self):
        return ([0xF0] if self.status == 0xF0 else []) + list(self.data)


def read_sysex_event(infile, delta, clip=False):
    # mido has just read the status byte; running status never leads to here in a valid file.
    infile.seek(-1, 1)
    status = midifiles.read_byte(infile)
    if status not in (0xF0, 0xF7):
        raise IOError("data byte 0x%02x after a SysEx event" % status)
    length = midifiles.read_variable_int(infile)
    return SysExEvent(status, midifiles.read_bytes(infile, length), delta)


midifiles.read_sysex = read_sysex_event


def describe(path):
    midi = mido.MidiFile(path)
    messages = []
    now = 0.0
    for message in midi:
        now += message.time
        if message.is_meta:
            continue
        data = message.bytes()
        if data:
            messages.append([now, bytes(data).hex()])
    return {
        "format": midi.type,
        "tracks": len(midi.tracks),
        "ppqn": midi.ticks_per_beat,
        "messages": messages,
        "duration_s": now,  # the merged list ends with the last End of Track
    }


def main():
    out = {}
    for path in sys.argv[1:]:
        out[path] = describe(path)
    json.dump(out, sys.stdout, separators=(",", ":"))


if __name__ == "__main__":
    main()
