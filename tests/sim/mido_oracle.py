#!/usr/bin/python3
"""Reads standard MIDI files with mido, a reader that owes nothing to kvmd-sim's, and prints
for each its format, track count, the time of its last End of Track and the messages it sends
in the order it sends them, one a line (seconds from the start, bytes in hex):

    file PATH
    format F tracks T duration SECONDS messages N
    SECONDS HEX      (N lines)

mido does the reading: chunks, variable-length numbers, running status, meta events and their
lengths, the merge of the tracks and the tempo map. It hands SysEx and escape events out as
SysEx messages without the F0/F7 framing, and refuses an escape of real-time or system bytes
(not data bytes); so those two events are read here from the file's own bytes with mido's
number and byte readers, and sent as the format says: F0 and what follows, or an escape's
bytes as they stand.

Usage: mido_oracle.py FILE... > TEXT
"""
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


def describe(path, out):
    midi = mido.MidiFile(path)
    lines = []
    now = 0.0
    for message in midi:
        now += message.time
        if message.is_meta:
            continue
        data = message.bytes()
        if data:
            lines.append("%r %s\n" % (now, bytes(data).hex()))
    # The merged list ends with the last End of Track, so `now` is the tempo map's duration.
    out.write("file %s\nformat %d tracks %d duration %r messages %d\n"
              % (path, midi.type, len(midi.tracks), now, len(lines)))
    out.writelines(lines)


def main():
    for path in sys.argv[1:]:
        describe(path, sys.stdout)


if __name__ == "__main__":
    main()
