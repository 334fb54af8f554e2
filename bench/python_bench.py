"""The Python rows' workloads, each run as one process by bench/python.sh
(which times it with runstat), except "dask", which times itself: a
cluster's start is not what its row measures.

  python_bench.py scan JOBS LIST      reelsift.scan over the list
  python_bench.py ffprobe JOBS LIST   subprocess.run(["ffprobe", ...]) per file
                                      from a thread pool of JOBS, as scripts do
  python_bench.py probe LIST          reelsift.probe one file after another
  python_bench.py probe-threads N LIST
                                      reelsift.probe of the list from a thread
                                      pool of N
  python_bench.py big-record FILE     reelsift.scan of one file whose record
                                      is tens of megabytes
  python_bench.py dask JOBS LIST RUNS TOOL
                                      a LocalCluster of 2 workers x JOBS/2 jobs
                                      against TOOL scan --jobs JOBS, in turn;
                                      prints both medians in seconds
LIST: file names, NUL-separated. Exits non-zero if a record is missing."""

import concurrent.futures
import json
import statistics
import subprocess
import sys
import time

import reelsift


def names(path):
    with open(path, "rb") as f:
        return [n.decode("utf-8", "surrogateescape") for n in f.read().split(b"\0") if n]


def ffprobe(name):
    done = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format",
                           "-show_streams", name], capture_output=True, check=False)
    return json.loads(done.stdout or b"{}")


def main(mode, *args):
    if mode == "scan":
        files = names(args[1])
        count = sum(1 for _ in reelsift.scan(files, jobs=int(args[0])))
    elif mode == "ffprobe":
        files = names(args[1])
        with concurrent.futures.ThreadPoolExecutor(int(args[0])) as pool:
            count = sum(1 for _ in pool.map(ffprobe, files))
    elif mode == "probe":
        files = names(args[0])
        count = sum(1 for name in files if reelsift.probe(name))
    elif mode == "probe-threads":
        files = names(args[1])
        with concurrent.futures.ThreadPoolExecutor(int(args[0])) as pool:
            count = sum(1 for r in pool.map(reelsift.probe, files) if r)
    elif mode == "big-record":
        files = [args[0]]
        count = sum(1 for r in reelsift.scan(files, jobs=1) if "format" in r)
    elif mode == "dask":
        return dask_rows(int(args[0]), names(args[1]), int(args[2]), args[1], args[3])
    else:
        sys.exit("python_bench.py: unknown mode " + mode)
    if count != len(files):
        sys.exit("python_bench.py: %d records for %d files" % (count, len(files)))
    return 0


def dask_rows(jobs, files, runs, list_path, tool):
    from distributed import Client, LocalCluster
    import reelsift.dask

    half = max(1, jobs // 2)
    ours, cli = [], []
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster):
        bag = reelsift.dask.scan_bag(files, partition_size=(len(files) + 1) // 2, jobs=half)
        for i in range(runs + 1):
            start = time.monotonic()
            got = bag.count().compute()
            took = time.monotonic() - start
            if got != len(files):
                sys.exit("python_bench.py: dask gave %d records for %d files" % (got, len(files)))
            start = time.monotonic()
            subprocess.run([tool, "scan", "--jobs", str(jobs), "-0", "--files-from", list_path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            cli_took = time.monotonic() - start
            if i:  # the first of each is a warm-up
                ours.append(took)
                cli.append(cli_took)
    print(statistics.median(ours), statistics.median(cli))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
