#!/usr/bin/env python3
"""Writes the seeds of fuzz_headers into fuzz/header-corpus/: the codec
configuration and the first packet of each stream of the header fixtures,
as ffprobe hands them out (extradata and packet data in hex), cut to the
parsers' interest. Usage: fuzz/make-header-corpus.py (needs ffprobe)."""

import json
import pathlib
import subprocess

root = pathlib.Path(__file__).resolve().parent.parent
out = root / 'fuzz' / 'header-corpus'
out.mkdir(exist_ok=True)

def hexdump_bytes(text):
    data = bytearray()
    for line in text.splitlines():
        if ':' not in line:
            continue
        # "00000000: 0102 0304 ...  ascii": the hex groups between the colon and the text.
        groups = line.split(':', 1)[1][:41].split()
        for g in groups:
            data += bytes.fromhex(g)
    return bytes(data)

for name in ['hdr10_hevc.mp4', 'hdr10_hevc.ts', 'hdr10plus_hevc.mkv', 'dovi_hevc.mp4',
             'dolby_dts.mkv', 'h264_aac.mp4']:
    path = root / 'tests' / 'data' / name
    info = json.loads(subprocess.check_output(
        ['ffprobe', '-v', 'error', '-show_streams', '-show_data', '-of', 'json', str(path)]))
    for s in info['streams']:
        config = hexdump_bytes(s.get('extradata', ''))
        if config:
            (out / f'{path.name}.{s["index"]}.config').write_bytes(config)
        pkts = json.loads(subprocess.check_output(
            ['ffprobe', '-v', 'error', '-select_streams', str(s['index']), '-read_intervals', '%+#1',
             '-show_packets', '-show_data', '-of', 'json', str(path)]))
        for p in pkts.get('packets', [])[:1]:
            (out / f'{path.name}.{s["index"]}.packet').write_bytes(hexdump_bytes(p['data'])[:16384])
