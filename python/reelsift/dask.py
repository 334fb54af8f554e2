"""Scans spread over a Dask cluster: each partition of inputs is one
``reelsift.scan`` on a Dask worker.

The inputs are names, not bytes: every Dask worker must see the same files
under the same names (a shared file system, the same mount point on every
machine) or reach the same URLs.
"""

import json

import dask.bag

import reelsift

__all__ = ["COLUMNS", "scan_bag", "to_dataframe"]


def _scan_partition(names, options):
    return list(reelsift.scan(list(names), **options))


def scan_bag(inputs, *, partition_size=64, **scan_options):
    """A ``dask.bag.Bag`` of the records of ``inputs``.

    ``inputs`` is a path or an iterable of paths and URLs (directories are
    walked on the worker that gets them); it is cut into partitions of
    ``partition_size`` names, and each partition is one ``reelsift.scan``
    with ``scan_options`` (jobs, timeout, max_memory, frames, keyframes,
    first_frame, verify, decode_threads) on
    whichever Dask worker runs it. A hostile input costs its own record,
    never the partition. Options are checked here, before anything runs.
    """
    if isinstance(inputs, (str, bytes)) or hasattr(inputs, "__fspath__"):
        inputs = [inputs]
    names = list(inputs)
    for name in names:
        reelsift._check_name(name)
    if isinstance(partition_size, bool) or not isinstance(partition_size, int) \
            or partition_size < 1:
        raise reelsift.OptionError("partition_size takes a whole number from 1")
    if scan_options.get("catalog") is not None:
        raise NotImplementedError("scan_bag(catalog=...) is not supported yet")
    unknown = set(scan_options) - {"jobs", "timeout", "max_memory", "frames", "keyframes",
                                   "first_frame", "verify", "decode_threads", "catalog"}
    if unknown:
        raise TypeError("scan_bag() got unexpected options: %s" % ", ".join(sorted(unknown)))
    reelsift._check_options(scan_options.get("jobs"), scan_options.get("timeout", 30),
                            scan_options.get("max_memory", 2048))
    reelsift._asks(False, False, False, scan_options.get("verify"),
                   scan_options.get("decode_threads", 1))
    scan_options.pop("catalog", None)
    if not names:
        return dask.bag.from_sequence([], npartitions=1)
    bag = dask.bag.from_sequence(names, partition_size=partition_size)
    return bag.map_partitions(_scan_partition, scan_options)


def _json(value):
    """A list or object as its JSON text (a column of texts); None stays."""
    return None if value is None else json.dumps(value, ensure_ascii=False, sort_keys=True)


def _key(*keys):
    def get(obj):
        for key in keys:
            if not isinstance(obj, dict):
                return None
            obj = obj.get(key)
        return obj
    return get


def _ratio(*keys):
    get = _key(*keys)

    def value(obj):
        r = get(obj)
        return r["num"] / r["den"] if r and r.get("den") else None
    return value


def _json_of(*keys):
    get = _key(*keys)
    return lambda obj: _json(get(obj))


_DISPOSITIONS = ["default", "dub", "original", "comment", "lyrics", "karaoke", "forced",
                 "hearing_impaired", "visual_impaired", "clean_effects", "attached_pic",
                 "timed_thumbnails", "non_diegetic", "captions", "descriptions", "metadata",
                 "dependent", "still_image", "multilayer"]
_RATIONALS = ["frame_rate", "r_frame_rate", "avg_frame_rate", "time_base", "sample_aspect_ratio",
              "display_aspect_ratio"]

# (column, pandas type, value from the record): the file's columns,
# repeated on each of its streams' rows. Lists and objects of varying keys
# (tags, chapters, ...) are their JSON text.
_FILE_COLUMNS = [
    ("path", "string", _key("path")),
    ("path_base64", "string", _key("path_base64")),
    ("size", "Int64", _key("size")),
    ("bytes_read", "Int64", _key("bytes_read")),
    ("change", "string", _key("change")),
    ("moved_from", "string", _key("moved_from")),
    ("format_name", "string", _key("format", "name")),
    ("format_long_name", "string", _key("format", "long_name")),
    ("duration_us", "Int64", _key("format", "duration_us")),
    ("start_time_us", "Int64", _key("format", "start_time_us")),
    ("bit_rate", "Int64", _key("format", "bit_rate")),
    ("probe_score", "Int64", _key("format", "probe_score")),
    ("ts_id", "Int64", _key("format", "ts_id")),
    ("ts_packetsize", "Int64", _key("format", "ts_packetsize")),
    ("missing_streams", "Int64", _key("format", "missing_streams")),
    ("duration_source", "string", _key("format", "duration_source")),
    ("duration_estimated", "boolean", _key("format", "duration_estimated")),
    ("format_tags", "string", _json_of("format", "tags")),
    ("format_tags_base64", "string", _json_of("format", "tags_base64")),
    ("chapters", "string", _json_of("chapters")),
    ("programs", "string", _json_of("programs")),
    ("stream_groups", "string", _json_of("stream_groups")),
    ("diagnostics", "string", _json_of("diagnostics")),
    ("error_stage", "string", _key("error", "stage")),
    ("error_code", "Int64", _key("error", "code")),
    ("error_message", "string", _key("error", "message")),
    ("verify_level", "string", _key("verify", "level")),
    ("verify_verdict", "string", _key("verify", "verdict")),
    ("verify_evidence", "string", _json_of("verify", "evidence")),
    ("verify_size_unknown", "boolean", _key("verify", "size_unknown")),
    ("verify_reason", "string", _key("verify", "reason")),
    *[("verify_" + key, "Int64", _key("verify", key))
      for key in ("file_size", "declared_size", "missing_bytes", "trailing_bytes", "truncated_at_us",
                  "truncated_at_byte", "packets_end_us", "declared_end_us", "corrupt_packets",
                  "first_corrupt_byte", "first_corrupt_us", "cut_packets")],
    ("verify_read_error", "string", _json_of("verify", "read_error")),
    ("verify_payload_xxh3_128", "string", _key("verify", "payload_xxh3_128")),
    ("verify_streams", "string", _json_of("verify", "streams")),
    ("crashed_pass", "string", _key("crashed_pass")),
    ("schema_version", "Int64", _key("schema_version")),
]

# The stream's own columns; a name the file's columns use too gets "stream_".
_STREAM_COLUMNS = [
    ("stream_index", "Int64", _key("index")),
    ("codec_type", "string", _key("type")),
    ("codec_name", "string", _key("codec_name")),
    ("codec_long_name", "string", _key("codec_long_name")),
    ("profile", "string", _key("profile")),
    ("width", "Int64", _key("width")),
    ("height", "Int64", _key("height")),
    ("pixel_format", "string", _key("pixel_format")),
    ("sample_rate", "Int64", _key("sample_rate")),
    ("channels", "Int64", _key("channels")),
    ("channel_layout", "string", _key("channel_layout")),
    ("sample_fmt", "string", _key("sample_fmt")),
    ("stream_bit_rate", "Int64", _key("bit_rate")),
    ("stream_duration_us", "Int64", _key("duration_us")),
    ("stream_start_time_us", "Int64", _key("start_time_us")),
    ("start_pts", "Int64", _key("start_pts")),
    ("duration_ts", "Int64", _key("duration_ts")),
    ("nb_frames", "Int64", _key("nb_frames")),
    ("language", "string", _key("language")),
    ("title", "string", _key("title")),
    ("codec_tag", "Int64", _key("codec_tag")),
    ("codec_tag_string", "string", _key("codec_tag_string")),
    ("bits_per_raw_sample", "Int64", _key("bits_per_raw_sample")),
    ("bits_per_sample", "Int64", _key("bits_per_sample")),
    ("initial_padding", "Int64", _key("initial_padding")),
    ("color_range", "string", _key("color_range")),
    ("color_space", "string", _key("color_space")),
    ("color_transfer", "string", _key("color_transfer")),
    ("color_primaries", "string", _key("color_primaries")),
    ("chroma_location", "string", _key("chroma_location")),
    ("field_order", "string", _key("field_order")),
    ("has_b_frames", "Int64", _key("has_b_frames")),
    ("level", "Int64", _key("level")),
    ("stream_id", "Int64", _key("id")),
    ("extradata_size", "Int64", _key("extradata_size")),
    *[(name + "_fps" if "frame_rate" in name else name, "Float64", _ratio(name))
      for name in _RATIONALS],
    *[(name + part, "Int64", _key(name, part[1:])) for name in _RATIONALS
      for part in ("_num", "_den")],
    *[("disposition_" + flag, "boolean", _key("disposition", flag)) for flag in _DISPOSITIONS],
    ("stream_tags", "string", _json_of("tags")),
    ("stream_tags_base64", "string", _json_of("tags_base64")),
    ("side_data_list", "string", _json_of("side_data_list")),
    ("commercial_name", "string", _key("commercial_name")),
    ("encoder", "string", _key("encoder")),
    ("encoder_settings", "string", _key("encoder_settings")),
    *[(name, "string", _json_of(name))
      for name in ("hdr_formats", "mastering_display", "content_light_level", "hdr10_plus",
                   "dolby_vision")],
    ("frames_source", "string", _key("frames", "source")),
    ("frames_complete", "boolean", _key("frames", "complete")),
    *[("frames_" + key, "Int64", _key("frames", key))
      for key in ("packets", "keyframes", "discarded_packets", "empty_packets", "bytes",
                  "first_pts", "first_pts_us", "last_pts", "last_pts_us", "span_ts", "span_us",
                  "bit_rate", "gop_min", "gop_max")],
    ("frames_variable_durations", "boolean", _key("frames", "variable_durations")),
    ("frames_keyframe_pts", "string", _json_of("frames", "keyframe_pts")),
    ("first_frame_decoded", "boolean", _key("first_frame", "decoded")),
    *[("first_frame_" + key, "string", _key("first_frame", key))
      for key in ("pix_fmt", "color_range", "color_space", "color_primaries", "color_transfer",
                  "chroma_location")],
    *[("first_frame_" + key, "string", _json_of("first_frame", key))
      for key in ("mastering_display", "content_light_level", "hdr10_plus",
                  "dolby_vision_metadata")],
    ("first_frame_dolby_vision_rpu", "boolean", _key("first_frame", "dolby_vision_rpu")),
]

#: Every column of ``to_dataframe`` and its pandas type, in order.
COLUMNS = {name: kind for name, kind, _ in _FILE_COLUMNS + _STREAM_COLUMNS}


def _rows(record):
    file_row = {name: get(record) for name, _, get in _FILE_COLUMNS}
    rows = []
    for stream in record.get("streams") or [None]:
        row = dict(file_row)
        for name, _, get in _STREAM_COLUMNS:
            row[name] = get(stream or {})
        rows.append(row)
    return rows


def _frame(rows):
    import pandas
    frame = pandas.DataFrame(rows, columns=list(COLUMNS))
    return frame.astype(COLUMNS)


def to_dataframe(bag):
    """A ``dask.dataframe.DataFrame`` of a bag of records: one row per
    stream, the file's columns repeated on each; a file without streams (a
    failed one) has one row with no stream. ``COLUMNS`` lists every column
    with its type: the record's keys flattened ("format_name",
    "disposition_default", "frames_packets"; a fraction as "<name>_num" and
    "<name>_den", a frame rate also as "<name>_fps", a float), with
    "stream_" before a stream's key the file has too ("stream_bit_rate").
    Counts are pandas' nullable Int64, flags its boolean, texts its string
    type, so an absent value is <NA>, never 0 or an empty text. Tags, side
    data, chapters, programs, diagnostics, keyframe times and the verify
    object's evidence, read error and streams, whose keys or
    lengths vary, are the JSON text of their value (``json.loads`` gives it
    back)."""
    import dask.dataframe
    meta = _frame([])
    return bag.map_partitions(lambda records: [row for r in records for row in _rows(r)]) \
        .to_dataframe(meta=meta).map_partitions(_frame, meta=meta)
