#!/usr/bin/env python3
"""Empties the sample tables of an MP4's first track (the video), in place.

Usage: empty-video-track.py FILE.mp4

The track stays in the header with no sample in its index, as in a file
whose tables were lost: the demuxer still lists the stream, but has nothing
to seek it to.
"""

import struct
import sys

from mp4_boxes import boxes, find

path = sys.argv[1]
data = bytearray(open(path, 'rb').read())


moov = find(data, 0, len(data), b'moov')
cur = find(data, moov[0] + 8, moov[0] + moov[1], b'trak')  # the video track comes first
for kind in (b'mdia', b'minf', b'stbl'):
    cur = find(data, cur[0] + 8, cur[0] + cur[1], kind)
stbl = cur
for at, size, kind in boxes(data, stbl[0] + 8, stbl[0] + stbl[1]):
    # The entry count follows the version and flags; stsz has its default
    # sample size before it.
    if kind in (b'stts', b'stss', b'ctts', b'stsc', b'stco', b'co64'):
        struct.pack_into('>I', data, at + 12, 0)
    elif kind == b'stsz':
        struct.pack_into('>II', data, at + 12, 0, 0)
open(path, 'wb').write(data)
