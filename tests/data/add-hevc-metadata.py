#!/usr/bin/env python3
"""Inserts public-format HDR metadata into HEVC streams that libx265 wrote.

Usage:
  add-hevc-metadata.py hdr10plus IN.hevc OUT.hevc
      An ITU-T T.35 SEI (payload type 4) with SMPTE ST 2094-40 (HDR10+)
      metadata, application version 1, one window, a tone mapping curve
      (profile B), before the first slice of every picture.
  add-hevc-metadata.py dovi-rpu IN.hevc OUT.hevc
      A NAL unit of type 62 (where Dolby Vision carries its RPU; the
      payload here is filler, not a real RPU) after every picture's slice.
  add-hevc-metadata.py dvcc FILE.mp4 PROFILE LEVEL COMPAT
      A Dolby Vision configuration record box (dvcC up to profile 7, dvvC
      above) in the first track's hvc1/hev1 sample entry, in place. The
      moov box must come after the media data, so no chunk offset moves.

Debian's ffmpeg 5.1 writes none of these.
"""

import struct
import sys

from mp4_boxes import find


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> (count - 1 - i)) & 1 for i in range(count)]

    def bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int(''.join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def escape(rbsp):
    """Emulation prevention: a 3 after two zeros before any byte up to 3."""
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def hdr10plus_t35():
    b = Bits()
    b.put(1, 8)      # application_version
    b.put(1, 2)      # num_windows
    b.put(400, 27)   # targeted_system_display_maximum_luminance
    b.put(0, 1)      # targeted_system_display_actual_peak_luminance_flag
    for v in (90000, 80000, 70000):
        b.put(v, 17)  # maxscl
    b.put(5000, 17)  # average_maxrgb
    b.put(3, 4)      # num_distribution_maxrgb_percentiles
    for pct, val in ((1, 100), (50, 2000), (99, 40000)):
        b.put(pct, 7)
        b.put(val, 17)
    b.put(0, 10)     # fraction_bright_pixels
    b.put(0, 1)      # mastering_display_actual_peak_luminance_flag
    b.put(1, 1)      # tone_mapping_flag
    b.put(1000, 12)  # knee_point_x
    b.put(1000, 12)  # knee_point_y
    b.put(3, 4)      # num_bezier_curve_anchors
    for a in (200, 500, 800):
        b.put(a, 10)
    b.put(0, 1)      # color_saturation_mapping_flag
    return bytes([0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04]) + b.bytes()


def sei_nal(payload_type, payload):
    body = bytearray()
    for value in (payload_type, len(payload)):
        while value >= 255:
            body.append(255)
            value -= 255
        body.append(value)
    body += payload + b'\x80'
    return b'\x00\x00\x00\x01' + bytes([39 << 1, 1]) + escape(bytes(body))


def nal_units(data):
    """(start of the start code, start of the unit) of every NAL unit."""
    out, i = [], 0
    while True:
        i = data.find(b'\x00\x00\x01', i)
        if i < 0:
            return out
        start = i - 1 if i > 0 and data[i - 1] == 0 else i
        out.append((start, i + 3))
        i += 3


def first_slices(data):
    """Start code offsets and ends of the VCL units that begin a picture."""
    units = nal_units(data)
    out = []
    for n, (start, unit) in enumerate(units):
        kind = (data[unit] >> 1) & 0x3F
        if kind < 32 and data[unit + 2] & 0x80:
            end = units[n + 1][0] if n + 1 < len(units) else len(data)
            out.append((start, end))
    return out


def insert(data, where, blob):
    out, last = bytearray(), 0
    for at in where:
        out += data[last:at] + blob
        last = at
    return bytes(out + data[last:])


def dvcc(path, profile, level, compat):
    data = bytearray(open(path, 'rb').read())

    moov = find(data, 0, len(data), b'moov')
    cur = find(data, moov[0] + 8, moov[0] + moov[1], b'trak')
    chain = [moov, cur]
    for kind in (b'mdia', b'minf', b'stbl', b'stsd'):
        cur = find(data, cur[0] + 8, cur[0] + cur[1], kind)
        chain.append(cur)
    entry = find(data, cur[0] + 16, cur[0] + cur[1], b'hvc1', b'hev1')
    chain.append(entry)
    record = struct.pack('>BBH', 1, 0, (profile << 9) | (level << 3) | 0b101)  # rpu, bl
    record += bytes([compat << 4]) + bytes(19)
    box = struct.pack('>I4s', 8 + len(record), b'dvcC' if profile <= 7 else b'dvvC') + record
    at = entry[0] + entry[1]
    data[at:at] = box
    for start, size, _ in chain:
        struct.pack_into('>I', data, start, size + len(box))
    open(path, 'wb').write(data)


def main():
    mode = sys.argv[1]
    if mode == 'dvcc':
        dvcc(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    data = open(sys.argv[2], 'rb').read()
    slices = first_slices(data)
    if mode == 'hdr10plus':
        out = insert(data, [s for s, _ in slices], sei_nal(4, hdr10plus_t35()))
    elif mode == 'dovi-rpu':
        rpu = b'\x00\x00\x00\x01' + bytes([62 << 1, 1]) + b'\x19\x08\x09\x80'
        out = insert(data, [e for _, e in slices], rpu)
    else:
        sys.exit('add-hevc-metadata.py: unknown mode ' + mode)
    open(sys.argv[3], 'wb').write(out)


main()
