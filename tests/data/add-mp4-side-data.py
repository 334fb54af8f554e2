#!/usr/bin/env python3
"""Adds stream side data to an MP4 that FFmpeg wrote, in place.

Usage: add-mp4-side-data.py FILE.mp4

Debian's ffmpeg 5.1 cannot write a display matrix or HDR metadata into a
container, so make-fixtures.sh writes the plain file and this adds, to the
first track (the video, an avc1 sample entry): a 90-degree rotation in the
track header's matrix, and mdcv (mastering display), clli (content light
level) and st3d (stereo 3D, side by side) boxes in the sample entry. The
moov box must come after the media data (no +faststart): growing it then
moves no sample, so no chunk offset changes.
"""

import struct
import sys

from mp4_boxes import find

path = sys.argv[1]
data = bytearray(open(path, 'rb').read())

moov = find(data, 0, len(data), b'moov')
trak = find(data, moov[0] + 8, moov[0] + moov[1], b'trak')  # the video track comes first
tkhd = find(data, trak[0] + 8, trak[0] + trak[1], b'tkhd')
# 90 degrees: [0 1 0; -1 0 0; 0 0 1] in 16.16 (2.30 for the last column).
data[tkhd[0] + 48:tkhd[0] + 84] = struct.pack('>9i', 0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000)
path_to_entry = [b'mdia', b'minf', b'stbl', b'stsd']
chain = [moov, trak]
cur = trak
for kind in path_to_entry:
    cur = find(data, cur[0] + 8, cur[0] + cur[1], kind)
    chain.append(cur)
stsd = cur
entry = find(data, stsd[0] + 16, stsd[0] + stsd[1], b'avc1')
chain.append(entry)
# SMPTE ST 2086 primaries (G, B, R order) in 1/50000, white point, luminance in 1/10000 cd/m2.
mdcv = struct.pack('>I4s', 32, b'mdcv') + struct.pack('>8H', 13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450) + struct.pack('>II', 10000000, 50)
clli = struct.pack('>I4s', 12, b'clli') + struct.pack('>HH', 1000, 400)
st3d = struct.pack('>I4s', 13, b'st3d') + b'\0\0\0\0' + b'\x02'  # side by side
extra = mdcv + clli + st3d
at = entry[0] + entry[1]
data[at:at] = extra
for start, size, kind in chain:
    struct.pack_into('>I', data, start, size + len(extra))
open(path, 'wb').write(data)
