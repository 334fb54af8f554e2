"""Scans spread over a Dask cluster: each partition of inputs is one
``reelsift.scan`` on a Dask worker.

The inputs are names, not bytes: every Dask worker must see the same files
under the same names (a shared file system, the same mount point on every
machine) or reach the same URLs.
"""

import dask.bag

import reelsift

__all__ = ["scan_bag", "to_dataframe"]


def _scan_partition(names, options):
    return list(reelsift.scan(list(names), **options))


def scan_bag(inputs, *, partition_size=64, **scan_options):
    """A ``dask.bag.Bag`` of the records of ``inputs``.

    ``inputs`` is a path or an iterable of paths and URLs (directories are
    walked on the worker that gets them); it is cut into partitions of
    ``partition_size`` names, and each partition is one ``reelsift.scan``
    with ``scan_options`` (jobs, timeout, max_memory, frames, keyframes) on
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
                                   "catalog"}
    if unknown:
        raise TypeError("scan_bag() got unexpected options: %s" % ", ".join(sorted(unknown)))
    reelsift._check_options(scan_options.get("jobs"), scan_options.get("timeout", 30),
                            scan_options.get("max_memory", 2048))
    scan_options.pop("catalog", None)
    if not names:
        return dask.bag.from_sequence([], npartitions=1)
    bag = dask.bag.from_sequence(names, partition_size=partition_size)
    return bag.map_partitions(_scan_partition, scan_options)


# The file's columns, repeated on each of its streams' rows.
_FILE_COLUMNS = ["path", "size", "format_name", "duration_us", "bit_rate", "error_stage",
                 "error_message"]
_STREAM_COLUMNS = ["stream_index", "codec_type", "codec_name", "width", "height", "pixel_format",
                   "sample_rate", "channels", "stream_bit_rate", "stream_duration_us"]
_INT_COLUMNS = ["size", "duration_us", "bit_rate", "stream_index", "width", "height",
                "sample_rate", "channels", "stream_bit_rate", "stream_duration_us"]


def _rows(record):
    fmt = record.get("format", {})
    error = record.get("error", {})
    file_row = {
        "path": record["path"],
        "size": record.get("size"),
        "format_name": fmt.get("name"),
        "duration_us": fmt.get("duration_us"),
        "bit_rate": fmt.get("bit_rate"),
        "error_stage": error.get("stage"),
        "error_message": error.get("message"),
    }
    streams = record.get("streams") or [None]
    rows = []
    for stream in streams:
        row = dict(file_row)
        stream = stream or {}
        row.update({
            "stream_index": stream.get("index"),
            "codec_type": stream.get("type"),
            "codec_name": stream.get("codec_name"),
            "width": stream.get("width"),
            "height": stream.get("height"),
            "pixel_format": stream.get("pixel_format"),
            "sample_rate": stream.get("sample_rate"),
            "channels": stream.get("channels"),
            "stream_bit_rate": stream.get("bit_rate"),
            "stream_duration_us": stream.get("duration_us"),
        })
        rows.append(row)
    return rows


def _frame(rows):
    import pandas
    frame = pandas.DataFrame(rows, columns=_FILE_COLUMNS + _STREAM_COLUMNS)
    for column in _INT_COLUMNS:
        frame[column] = frame[column].astype("Int64")
    for column in set(frame.columns) - set(_INT_COLUMNS):
        frame[column] = frame[column].astype("string")
    return frame


def to_dataframe(bag):
    """A ``dask.dataframe.DataFrame`` of a bag of records: one row per
    stream, the file's columns (path, size, format, error) repeated on each;
    a file without streams (a failed one) has one row with no stream.
    Counts are pandas' nullable Int64, texts its string type, so an absent
    value is <NA>, never 0 or an empty text."""
    import dask.dataframe
    meta = _frame([])
    return bag.map_partitions(lambda records: [row for r in records for row in _rows(r)]) \
        .to_dataframe(meta=meta).map_partitions(_frame, meta=meta)
