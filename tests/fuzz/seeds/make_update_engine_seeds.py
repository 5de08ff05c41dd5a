#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_update_engine: whole successful updates, so that
mutations start from the data phase and the restart. The byte layout is the one
FuzzUpdateEngine.cpp and PlayedInstrument.cpp read.

The seeds update with the small container: checking the stand-in for the embedded image
takes the fuzzer some milliseconds, and a corpus full of its mutants would run ten times
slower for no new paths. update(STAND_IN, RECORD_49152, True, 43, 2) is its whole update."""
import os
import sys

SMALL, STAND_IN = 0x00, 0x7F          # first byte: which container
ANSWER, CONNECT, REBOOT, UPDATE = 0, 6, 8, 9  # steps
AS_TOLD = 0x00                        # an answer byte: result 0, nothing changed
NO_DISPLAY = 0x20                     # protocol list without the display
BLOCKS_1MIB = 0x01                    # memory table: erase blocks of 1 MiB
RECORD_49152, RECORD_4118 = 0x00, 0x04  # record byte: the model's record with that buffer


def update(image, record, display, data_blocks, erase_blocks):
    b = [image, CONNECT, record]
    b += [ANSWER, AS_TOLD] * 2             # OS and boot version
    b += [UPDATE, ANSWER, AS_TOLD]         # mode: still the OS, so it reboots
    b += [REBOOT, record]                  # back in update mode
    b += [ANSWER, AS_TOLD]                 # mode: update
    b += [ANSWER, AS_TOLD if display else NO_DISPLAY]
    if display:
        b += [ANSWER, AS_TOLD] * 2         # display query and begin
    b += [ANSWER, BLOCKS_1MIB]             # memory
    b += [ANSWER, AS_TOLD] * erase_blocks
    b += [ANSWER, AS_TOLD]                 # transfer begin
    b += [ANSWER, AS_TOLD] * data_blocks
    b += [ANSWER, AS_TOLD]                 # transfer end
    if display:
        b += [ANSWER, AS_TOLD]             # display end
    b += [REBOOT, record]                  # back with the new OS
    return bytes(b)


seeds = {
    "small-no-display": update(SMALL, RECORD_49152, False, 1, 1),
    "small-display-4118": update(SMALL, RECORD_4118, True, 3, 1),
}
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "update_engine")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
