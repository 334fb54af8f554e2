"""Media inspection over FFmpeg: one record per input, as ``reelsift scan``.

``probe`` describes one input (a regular file, bytes or a file object in
this process, anything else in a worker); ``scan`` describes many in
worker processes of their own, so that an input that crashes, hangs or
exhausts memory costs only its own record. Every record is the dict of the
JSON line ``reelsift scan`` prints for the same input (its contract is the
JSON Schema in docs/scan-record.schema.json; ``reelsift.Record`` types it).
``reelsift.dask`` spreads a scan over a Dask cluster.
"""

import json
import os
import select
import warnings

from reelsift import _reelsift
from reelsift._location import VERSION as __version__
from reelsift._location import WORKER as _WORKER

__all__ = ["Error", "OptionError", "ScanError", "SCHEMA_VERSION", "probe", "scan"]

#: The version of the record contract every record carries as "schema_version".
SCHEMA_VERSION = _reelsift.SCHEMA_VERSION

# As the command line's scan options allow.
_MAX_JOBS = _reelsift.MAX_JOBS
_MAX_TIMEOUT = _reelsift.MAX_TIMEOUT
_MAX_MEMORY = _reelsift.MAX_MEMORY_MIB
_MAX_DECODE_THREADS = _reelsift.MAX_DECODE_THREADS

# A probe's worker may allocate as much as scan's by default.
_PROBE_MAX_MEMORY = 2048

# The verify levels, each including the ones before, as the engine numbers them.
_VERIFY_LEVELS = {None: 0, "structure": 1, "payload": 2, "decode": 3}


class Error(Exception):
    """A call of reelsift failed as a whole (a bad option, a failed scan).

    ``message`` is the text; ``code`` is FFmpeg's status (negative) where
    FFmpeg reported the failure, else None. One input's failure is never an
    exception: it is that input's record, with an "error" member.
    """

    def __init__(self, message, code=None):
        super().__init__(message)
        self.message = message
        self.code = code


class OptionError(Error, ValueError):
    """An option out of its range or of the wrong type."""


class ScanError(Error):
    """The scan itself failed (its workers could not start, for example);
    the records yielded before stay valid."""


def _is_path(obj):
    return isinstance(obj, (str, os.PathLike))


def probe(source, *, frames=False, keyframes=False, first_frame=False, timeout=30, name=None,
          verify=None, decode_threads=1):
    """Describe one input and return its record.

    ``source`` is a path or URL (``str`` or ``os.PathLike``), the bytes of a
    media file (``bytes``, ``bytearray``, ``memoryview`` or any contiguous
    buffer, read in place, no temporary file), or a binary file object with
    ``read`` (or ``readinto``) and, to be seekable, ``seek``, read from its
    current position. With ``frames=True`` every stream also gets its exact
    frame facts, at the cost of reading the whole input; ``keyframes=True``
    implies it and adds each video stream's keyframe times ("keyframe_pts",
    from a pass over every packet). ``first_frame=True`` decodes at most
    one frame of each video stream and adds its colour properties and side
    data ("first_frame": mastering display, content light level, HDR10+,
    Dolby Vision metadata where FFmpeg's decoder exports them, as ffprobe's
    first frame shows them). ``verify`` ("structure", "payload" or
    "decode"; None, the default, for none) adds the input's integrity
    verdict ("verify"), as ``reelsift scan --verify=LEVEL``: "structure"
    weighs the container's own evidence from a pass over every packet,
    "payload" adds a hash of each stream's packets, "decode" runs every
    audio and video packet through its decoder, with ``decode_threads``
    threads each (1 to 255, as ``--decode-threads``). An input not described within
    ``timeout`` seconds (as ``scan``'s, default 30) gets the "timeout" error
    record ``scan`` gives, on any thread. A regular file, bytes and file
    objects are described in this process (a file object's own ``read``
    that blocks is the caller's to bound: the deadline is asked between its
    calls); a path that is not a regular file (a FIFO, with or without a
    writer, a device) and a URL are described by a worker process as
    ``scan`` describes them, since a read there can wait in the kernel
    where nothing in this process could end it.

    For a path or URL the dict equals ``json.loads`` of the line
    ``reelsift scan`` prints for it. A buffer's record has the path
    "<bytes>" and a file object's its ``name`` (else "<file>"); their size
    is the bytes there are to read. ``name`` (a file name such as
    "clip.jpg", for bytes and file objects only) is the name FFmpeg sees
    when it guesses the format, as it sees a path's, and the record's path.
    An input FFmpeg cannot open or describe gives a record with "error",
    not an exception; so does an OSError of a file object's own ``read`` or
    ``seek``, as a file's failed read does.

    Runs without the interpreter's lock; probes on several threads run in
    parallel. Ctrl-C (KeyboardInterrupt, or whatever a signal's handler
    raises) ends a probe on the main thread within a fraction of a second.
    A regular file, bytes or file object that crashes FFmpeg takes this
    process with it: use ``scan`` for inputs you do not trust.

    Raises IsADirectoryError for a directory, ValueError for a path with a
    NUL byte, OptionError for a timeout, verify level or decode_threads
    out of range, TypeError for
    anything else, and what a file object's methods raise other than
    OSError.
    """
    _, timeout_ms, _ = _check_options(1, timeout, 1)
    asks = _asks(frames, keyframes, first_frame, verify, decode_threads)
    if name is not None:
        if not isinstance(name, (str, bytes, os.PathLike)):
            raise TypeError("name takes a file name, not %s" % type(name).__name__)
        name = os.fsencode(name)
        if b"\0" in name:
            raise ValueError("embedded null byte in the name")
    if _is_path(source):
        if name is not None:
            raise TypeError("name= is for bytes and file objects; a path names itself")
        path = os.fsencode(source)
        if b"\0" in path:
            raise ValueError("embedded null byte")
        if os.path.isdir(path):
            raise IsADirectoryError(21, "Is a directory", os.fsdecode(path))
        line = _reelsift.probe_path(path, asks, timeout_ms)
        if line is None:
            return _probe_in_worker(path, asks, timeout_ms)
        return json.loads(line)
    if hasattr(source, "read"):
        if name is None:
            own = getattr(source, "name", None)
            name = os.fsencode(own).replace(b"\0", b"") if isinstance(own, (str, bytes)) else b""
        return json.loads(_reelsift.probe_file(source, name or b"<file>", name, asks,
                                               timeout_ms))
    try:
        memoryview(source)
    except TypeError:
        raise TypeError(
            "probe() takes a path, a URL, bytes or a binary file object, not %s"
            % type(source).__name__) from None
    return json.loads(_reelsift.probe_buffer(source, name or b"<bytes>", name or b"", asks,
                                             timeout_ms))


def _check_options(jobs, timeout, max_memory):
    if jobs is None:
        jobs = len(os.sched_getaffinity(0)) or 1
    if isinstance(jobs, bool) or not isinstance(jobs, int) or not 1 <= jobs <= _MAX_JOBS:
        raise OptionError("jobs takes a whole number from 1 to %d" % _MAX_JOBS)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) \
            or not 0 < timeout <= _MAX_TIMEOUT:
        raise OptionError("timeout takes seconds, more than 0 and at most %d" % _MAX_TIMEOUT)
    if isinstance(max_memory, bool) or not isinstance(max_memory, int) \
            or not 1 <= max_memory <= _MAX_MEMORY:
        raise OptionError("max_memory takes MiB, a whole number from 1 to %d" % _MAX_MEMORY)
    return jobs, max(1, round(timeout * 1000)), max_memory


def _asks(frames, keyframes, first_frame, verify, decode_threads):
    """What each input is asked for, checked as the tool's scan options are."""
    if not isinstance(verify, (str, type(None))) or verify not in _VERIFY_LEVELS:
        raise OptionError("verify takes the level structure, payload or decode (or None), "
                          "not %r" % (verify,))
    if isinstance(decode_threads, bool) or not isinstance(decode_threads, int) \
            or not 1 <= decode_threads <= _MAX_DECODE_THREADS:
        raise OptionError("decode_threads takes a whole number from 1 to %d"
                          % _MAX_DECODE_THREADS)
    keyframes = bool(keyframes)
    return _reelsift.ProbeAsks(bool(frames) or keyframes, keyframes, bool(first_frame),
                               _VERIFY_LEVELS[verify], decode_threads)


def _check_name(item):
    """``item`` as a path or URL's bytes; ValueError when no file can have it."""
    name = os.fsencode(item)
    if b"\0" in name:
        raise ValueError("embedded null byte in %r" % (item,))
    return name


def _names(inputs):
    """The inputs as NUL-terminated names."""
    if _is_path(inputs) or isinstance(inputs, bytes):
        inputs = (inputs,)
    for item in inputs:
        yield _check_name(item) + b"\0"


def _check_catalog(catalog):
    """The catalog's path as bytes, or None."""
    if catalog is None:
        return None
    if not (_is_path(catalog) or isinstance(catalog, bytes)):
        raise OptionError("catalog takes a path, not %s" % type(catalog).__name__)
    return _check_name(catalog)


def _roots(inputs):
    """The directories a scan is given up front, as the tool's arguments:
    the catalog forgets what is gone under them. A lazy iterable gives
    none, as the tool's file list."""
    if _is_path(inputs) or isinstance(inputs, bytes):
        inputs = (inputs,)
    elif not isinstance(inputs, (list, tuple)):
        return []
    return [os.fsencode(item) for item in inputs if _is_path(item) or isinstance(item, bytes)]


def scan(inputs, *, jobs=None, timeout=30, max_memory=2048, frames=False, keyframes=False,
         first_frame=False, catalog=None, verify=None, decode_threads=1):
    """Describe paths, directories and URLs in worker processes; yield records.

    ``inputs`` is one path, or an iterable of them (``str``, ``bytes`` or
    ``os.PathLike``), consumed lazily as workers have room; a directory is
    walked as ``reelsift scan`` walks it. Records come as inputs finish, so
    not in the order given. ``jobs`` workers (default: the CPUs this process
    may use) each describe one input at a time, within ``timeout`` seconds
    and ``max_memory`` MiB beyond the worker's own size; an input over
    either, or one that crashes its worker, gets an error record ("timeout",
    "memory", "crash") and the scan goes on. ``frames=True`` adds every
    stream's exact frame facts, ``keyframes=True`` those and each video
    stream's keyframe times, ``first_frame=True`` each video stream's first
    frame decoded (as ``probe``'s). ``verify`` and ``decode_threads`` add
    every input's integrity verdict, as ``probe``'s and ``reelsift scan
    --verify=LEVEL --decode-threads N``.

    The workers fit the host's open-files limit (``RLIMIT_NOFILE``, which is
    left as it is): each costs three descriptors, and where the limit leaves
    no room for ``jobs`` of them, fewer run, with a ``RuntimeWarning`` once
    the scan has ended; every input still gets its one record.

    Safe from a process with threads: the workers are a program of their
    own (no fork of this process), started and watched by a thread of the
    scan's, which holds no lock of the interpreter's. Stopping the iteration
    (``break``, ``close()``, KeyboardInterrupt) ends the scan and its
    workers before it returns.

    ``catalog`` names a catalog file (SQLite, created when missing), as
    ``reelsift scan --catalog``: an input whose file is as the catalog last
    saw it, described with the same options, gets its kept record without a
    worker or its file being opened; the others are described and kept. The
    records are those of a scan without it. Under each directory given as
    the single path or in a list or tuple, paths the scan no longer meets
    are dropped from the catalog. A scan holds its catalog alone until its
    iteration ends.

    Raises OptionError for an option out of range (a verify level other
    than structure, payload, decode or None among them); ScanError when the scan
    itself fails: its workers cannot start, or, when the iteration starts,
    the catalog cannot be opened (not a catalog, corrupt, another layout
    version, not writable, in use by another scan; the file is left as it
    was); and whatever iterating ``inputs`` raises.
    """
    jobs, timeout_ms, max_memory = _check_options(jobs, timeout, max_memory)
    catalog = _check_catalog(catalog)
    roots = _roots(inputs) if catalog is not None else []
    asks = _asks(frames, keyframes, first_frame, verify, decode_threads)
    return _scan(_names(inputs), jobs, timeout_ms, max_memory, asks, catalog, roots)


def _probe_in_worker(path, asks, timeout_ms):
    """The record of one input that is not a regular file, from a scan of
    it alone: its worker is killed at the timeout wherever it waits, and
    Ctrl-C ends the wait as it ends a scan's."""
    records = _scan(iter([path + b"\0"]), 1, timeout_ms, _PROBE_MAX_MEMORY, asks, None, [])
    try:
        return next(records)
    except StopIteration:
        raise ScanError("the scan of %r gave no record" % os.fsdecode(path)) from None
    finally:
        records.close()


def _start(jobs, timeout_ms, max_memory, asks, catalog, roots):
    try:
        return _reelsift.start_scan(_WORKER, jobs, timeout_ms, max_memory, asks, catalog, roots)
    except _reelsift.CatalogError as e:
        raise ScanError("Failed to open the catalog %s: %s" % (os.fsdecode(catalog), e)) \
            from None


def _check_owner(owner):
    # A forked child's copy of a scan: the records are the parent's.
    if os.getpid() != owner:
        raise ScanError("a scan cannot be iterated in a process forked from the one that "
                        "started it")


def _scan(names, jobs, timeout_ms, max_memory, asks, catalog, roots):
    run = _start(jobs, timeout_ms, max_memory, asks, catalog, roots)
    owner = os.getpid()
    try:
        pending = b""
        feeding = True
        # The bytes after the last whole line; a new read is searched for
        # line ends on its own, so a record of any size is read in linear time.
        buffer = bytearray()
        records_fd = run.records_fd
        poller = select.poll()
        poller.register(records_fd, select.POLLIN)
        while True:
            _check_owner(owner)
            # Names go in as far as the pipe takes them now.
            while feeding:
                if not pending:
                    pending = next(names, None)
                    if pending is None:
                        pending = b""
                        feeding = False
                        run.close_names()
                        break
                try:
                    written = os.write(run.names_fd, pending)
                except BlockingIOError:
                    break
                except BrokenPipeError:
                    feeding = False
                    break
                pending = pending[written:]
            if feeding:
                poller.register(run.names_fd, select.POLLOUT)
            events = dict(poller.poll())
            if feeding:
                poller.unregister(run.names_fd)
            if records_fd not in events:
                continue
            data = os.read(records_fd, 1 << 20)
            if not data:
                break
            searched = len(buffer)
            buffer += data
            start = 0
            while True:
                end = buffer.find(b"\n", searched)
                if end < 0:
                    break
                _check_owner(owner)
                # json takes the bytes as they are: no copy of the line first.
                yield json.loads(buffer[start:end])
                start = searched = end + 1
            del buffer[:start]
        summary = run.join()
        if summary["failure"]:
            raise ScanError(summary["failure"])
        if summary["notice"]:
            # The host's open-files limit left room for fewer workers.
            warnings.warn("reelsift.scan: " + summary["notice"], RuntimeWarning, stacklevel=2)
    finally:
        run.stop()
        run.join()
