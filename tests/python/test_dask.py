"""reelsift.dask on a LocalCluster of two worker processes: the union of
the partitions is one scan of the tool, a hostile input costs its record."""

import pytest

import reelsift
from conftest import DATA, SAMPLE, cli_records, media_fixtures

distributed = pytest.importorskip("distributed")
rdask = pytest.importorskip("reelsift.dask")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    with cluster, distributed.Client(cluster) as c:
        yield c


def test_partitions_union_is_one_scan(tool, client, oom_input):
    inputs = [str(p) for p in media_fixtures()] + [str(oom_input), str(DATA), "/no/such/file"]
    bag = rdask.scan_bag(inputs, partition_size=5, jobs=2, max_memory=128)
    assert bag.npartitions >= 4
    records = bag.compute()
    want = cli_records(tool, inputs, "--max-memory", "128")
    # The directory's files are scanned by themselves too: the same record twice.
    got = {}
    for r in records:
        got.setdefault(r["path"], r)
    assert got == want
    assert len(records) == len(inputs) - 1 + len(cli_records(tool, [str(DATA)]))
    assert got[str(oom_input)]["error"]["stage"] == "memory"
    # Both workers took part.
    assert len(client.scheduler_info()["workers"]) == 2

    frame = rdask.to_dataframe(bag).compute()
    rows = sum(max(1, len(r.get("streams", []))) for r in records)
    assert len(frame) == rows
    assert str(frame["width"].dtype) == "Int64"
    assert str(frame["path"].dtype) == "string"
    sample = frame[frame["path"] == str(SAMPLE)]
    assert list(sample["codec_type"]) == ["video", "audio"]
    assert list(sample["size"]) == [SAMPLE.stat().st_size] * 2
    failed = frame[frame["path"] == str(oom_input)]
    assert list(failed["error_stage"]) == ["memory"] and failed["stream_index"].isna().all()


def test_options_are_checked_where_the_bag_is_made():
    with pytest.raises(reelsift.OptionError):
        rdask.scan_bag([str(SAMPLE)], jobs=0)
    with pytest.raises(reelsift.OptionError):
        rdask.scan_bag([str(SAMPLE)], partition_size=0)
    with pytest.raises(TypeError):
        rdask.scan_bag([str(SAMPLE)], colour="red")
    with pytest.raises(reelsift.OptionError, match="verify"):
        rdask.scan_bag([str(SAMPLE)], verify="full")
    with pytest.raises(NotImplementedError):
        rdask.scan_bag([str(SAMPLE)], catalog="x.db")


def test_the_dataframe_carries_every_key_of_the_records(tmp_path):
    """Every key a record of the fixtures holds has its typed column; none
    is dropped. Run in this process (no cluster)."""
    import dask.bag
    import json

    undecodable = tmp_path / "caf\udce9.mp4"
    undecodable.write_bytes(SAMPLE.read_bytes())
    records = [reelsift.probe(str(p), keyframes=True, first_frame=True) for p in media_fixtures()]
    records += [reelsift.probe(str(undecodable)), reelsift.probe("/no/such/file"),
                reelsift.probe(b"garbage")]
    verified = [reelsift.probe(str(p), verify="decode")
                for p in (SAMPLE, DATA / "truncated.mp4", DATA / "audio_stereo.mp3")]
    records += verified + [reelsift.probe("/no/such/file", verify="structure")]
    frame = rdask.to_dataframe(dask.bag.from_sequence(records, npartitions=3)) \
        .compute(scheduler="sync")
    assert dict(frame.dtypes.astype(str)) == rdask.COLUMNS
    assert len(frame) == sum(max(1, len(r.get("streams", []))) for r in records)
    columns = " ".join(frame.columns)
    for record in records:
        keys = set(record) | set(record.get("format", {})) | set(record.get("error", {})) \
            | set("verify_" + key for key in record.get("verify", {}))
        for stream in record.get("streams", []):
            keys |= set(stream) | set(stream.get("disposition", {})) | set(stream.get("frames", {}))
            keys |= {"first_frame_" + k for k in stream.get("first_frame", {})}
        for key in keys - {"format", "streams", "error", "disposition", "frames", "verify"}:
            assert key in columns, key

    sample = frame[frame["path"] == str(SAMPLE)]
    video = sample[sample["codec_type"] == "video"].iloc[0]
    want = next(s for s in reelsift.probe(str(SAMPLE), keyframes=True)["streams"]
                if s["type"] == "video")
    assert video["avg_frame_rate_fps"] == want["avg_frame_rate"]["num"] / \
        want["avg_frame_rate"]["den"]
    assert video["time_base_den"] == want["time_base"]["den"]
    assert video["disposition_default"] == want["disposition"]["default"]
    assert video["frames_packets"] == want["frames"]["packets"]
    assert json.loads(video["frames_keyframe_pts"]) == want["frames"]["keyframe_pts"]
    assert json.loads(video["format_tags"]) == reelsift.probe(str(SAMPLE))["format"]["tags"]
    odd = frame[frame["path_base64"].notna()]
    assert len(odd) == 2 and odd["format_name"].notna().all()
    failed = frame[frame["path"] == "<bytes>"]
    assert failed["error_stage"].tolist() == ["open"] and failed["error_code"].notna().all()
    assert failed["disposition_default"].isna().all() and failed["stream_index"].isna().all()
    verify_rows = frame[frame["verify_level"].notna()]
    cut = verify_rows[verify_rows["path"] == str(DATA / "truncated.mp4")]
    assert cut["verify_verdict"].tolist() == ["truncated"]
    assert json.loads(cut["verify_evidence"].iloc[0]) == verified[1]["verify"]["evidence"]
    whole = verify_rows[verify_rows["path"] == str(SAMPLE)]
    assert whole["verify_level"].tolist() == ["decode"] * 2
    assert whole["verify_file_size"].tolist() == [SAMPLE.stat().st_size] * 2
    assert json.loads(whole["verify_streams"].iloc[0]) == verified[0]["verify"]["streams"]
    assert frame[frame["path"] == "<bytes>"]["verify_verdict"].isna().all()
