#!/usr/bin/env python3
"""Writes a 32-channel MOD (tag "32CH") in which every channel plays a note with an effect
on every row: the heaviest load for the card (32 voices at 19293 Hz, resampled to 44100)
and for the player. usage: wide_mod.py OUT.mod"""
import math
import struct
import sys

CHANNELS = 32
PATTERNS = 8
LENGTH = 2048  # bytes of the one looping sample
PERIODS = [856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
           428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226]


def main():
    wave = bytes(int(60 * math.sin(2 * math.pi * i * 4 / LENGTH) +
                     30 * math.sin(2 * math.pi * i * 12 / LENGTH)) & 0xFF for i in range(LENGTH))
    header = b"thirty-two".ljust(20, b"\0")
    header += b"wave".ljust(22, b"\0") + struct.pack(">HBBHH", LENGTH // 2, 0, 48, 0, LENGTH // 2)
    for _ in range(30):
        header += bytes(22) + struct.pack(">HBBHH", 0, 0, 0, 0, 1)
    header += bytes([PATTERNS, 127]) + bytes(range(PATTERNS)) + bytes(128 - PATTERNS) + b"32CH"
    patterns = bytearray()
    for p in range(PATTERNS):
        for row in range(64):
            for c in range(CHANNELS):
                period = PERIODS[(row + c * 3 + p) % len(PERIODS)]
                effect, parameter = (0xA, 0x01) if c % 2 else (0x4, 0x34)
                patterns += bytes([period >> 8, period & 0xFF, 0x10 | effect, parameter])
    with open(sys.argv[1], "wb") as out:
        out.write(header + patterns + wave)


if __name__ == "__main__":
    main()
