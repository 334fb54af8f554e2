"""Walks the boxes of an MP4 file held in memory, for the fixture scripts
beside it."""

import struct


def boxes(data, start, end):
    """(offset, size, type) of each box from start to end."""
    i = start
    while i + 8 <= end:
        size, kind = struct.unpack('>I4s', data[i:i + 8])
        yield i, size, kind
        i += size


def find(data, start, end, *kinds):
    """The first box of one of the types between start and end, or None."""
    return next((b for b in boxes(data, start, end) if b[2] in kinds), None)
