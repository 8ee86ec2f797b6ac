"""Batch transcoding: the same outputs serially and on a cluster, through worker deaths,
corrupt inputs and reruns."""

import io
import os
import signal
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile

import larkcodec
from larkcodec import batch
from conftest import run_lark

SETTINGS = batch.Settings(bitrate=11800, dtx=True, loss=0.1, seed=42)


@pytest.fixture(scope="module")
def tree(tmp_path_factory, speech) -> Path:
    """50 small audio files in nested folders (8 kHz 16-bit WAV, 16 kHz stereo float WAV,
    FLAC at 11.025 kHz), a corrupt WAV, and a file that is no audio."""
    root = tmp_path_factory.mktemp("src")
    rng = np.random.default_rng(5)
    for i in range(50):
        start = int(rng.integers(0, len(speech) - 4000))
        clip = speech[start:start + 2000 + 37 * i]
        folder = root / f"set{i % 3}" / f"speaker{i % 4}"
        folder.mkdir(parents=True, exist_ok=True)
        if i % 3 == 0:
            soundfile.write(folder / f"u{i}.wav", clip, 8000, subtype="PCM_16")
        elif i % 3 == 1:
            wide = np.repeat(clip / 32768.0, 2)
            soundfile.write(folder / f"u{i}.wav", np.stack([wide, -wide], axis=1), 16000, subtype="FLOAT")
        else:
            soundfile.write(folder / f"u{i}.flac", clip, 11025)
    (root / "set0" / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEfmt " + bytes(40))
    (root / "README.txt").write_text("not audio")
    return root


def outputs(dst: Path) -> dict:
    """Every file under DST (hidden ones too) but the note of the settings."""
    return {p.relative_to(dst).as_posix(): p.read_bytes() for p in sorted(dst.rglob("*"))
            if p.is_file() and p.name != batch.SETTINGS_FILE}


@pytest.fixture(scope="module")
def serial(tree, tmp_path_factory):
    dst = tmp_path_factory.mktemp("serial")
    summary = batch.transcode_tree(str(tree), str(dst), SETTINGS, serial=True)
    return dst, summary


def check_complete(summary: batch.Summary, dst: Path, expected: dict) -> None:
    assert summary.count("done") == 50
    assert [(o.rel, "Error opening" in o.reason) for o in summary.failed] == [("set0/broken.wav", True)]
    assert outputs(dst) == expected  # no half-written or temporary file left either


def test_serial_run_writes_every_file_as_lark_roundtrip_would(serial, tree, lark_tool, tmp_path):
    dst, summary = serial
    files = outputs(dst)
    umask = os.umask(0)
    os.umask(umask)
    assert {p.stat().st_mode & 0o777 for p in dst.rglob("*.wav")} == {0o666 & ~umask}
    assert len(files) == 50 and "set0/speaker0/u0.wav" in files and "set2/speaker2/u2.wav" in files
    data, rate = soundfile.read(dst / "set1/speaker1/u1.wav", dtype="float32", always_2d=True)
    source, _ = soundfile.read(tree / "set1/speaker1/u1.wav", always_2d=True)
    assert rate == 16000 and data.shape == source.shape
    # An 8 kHz 16-bit file is exactly `lark roundtrip` with the file's own seed.
    pcm, _ = soundfile.read(tree / "set0/speaker0/u0.wav", dtype="int16")
    out, _ = soundfile.read(dst / "set0/speaker0/u0.wav", dtype="int16")
    seed = batch.file_seed(SETTINGS.seed, "set0/speaker0/u0.wav")
    tool = run_lark(lark_tool, ["--rate", "11.8", "--dtx", "--loss", "10", "--seed", str(seed)], pcm, tmp_path)
    assert np.array_equal(out, tool)


def test_file_seeds_are_stable_across_runs_and_machines():
    # Changing these changes every output made before: never without need.
    assert batch.file_seed(0, "a/b.wav") == 0x3FB00303BA24A3C4
    assert batch.file_seed(0, "a/b.wav") != batch.file_seed(1, "a/b.wav") != batch.file_seed(1, "a/c.wav")


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with batch.local_cluster(2) as c, distributed.Client(c) as client:
        yield client


def test_cluster_run_equals_serial_run(cluster, tree, serial, tmp_path):
    summary = batch.transcode_tree(str(tree), str(tmp_path), SETTINGS, client=cluster)
    check_complete(summary, tmp_path, outputs(serial[0]))


def test_command_line_runs_on_an_existing_cluster(cluster, tree, serial, tmp_path):
    err = io.StringIO()
    status = batch.main([str(tree), str(tmp_path), "--bitrate", "11800", "--dtx", "--loss", "10", "--seed", "42",
                         "--scheduler", cluster.scheduler.address], stderr=err)
    assert status == 2 and "50 done" in err.getvalue()
    assert outputs(tmp_path) == outputs(serial[0])


def test_a_worker_killed_mid_run_loses_no_file(cluster, tree, serial, tmp_path):
    pids = list(cluster.run(os.getpid).values())
    assert len(pids) == 2
    seen = []

    def report(outcome):
        seen.append(outcome)
        if len(seen) == 5:
            os.kill(pids[0], signal.SIGKILL)

    summary = batch.transcode_tree(str(tree), str(tmp_path), SETTINGS, client=cluster, report=report)
    check_complete(summary, tmp_path, outputs(serial[0]))
    assert len(seen) == 51
    cluster.wait_for_workers(2, timeout=60)  # the nanny has restarted the one killed


def test_lark_output_holds_the_frames_roundtrip_decodes(tree, tmp_path):
    settings = batch.Settings(bitrate=8000, dtx=True, loss=0.1, seed=42, output="lark")
    summary = batch.transcode_tree(str(tree), str(tmp_path), settings, serial=True)
    assert summary.count("done") == 50 and len(list(tmp_path.rglob("*.lark"))) == 50
    for rel in ("set0/speaker0/u0.wav", "set1/speaker1/u1.wav", "set2/speaker2/u2.flac"):
        audio, rate = soundfile.read(tree / rel, dtype="float32", always_2d=True)
        pcm = larkcodec.narrowband(audio, rate)
        frames = larkcodec.read_lark((tmp_path / rel).with_suffix(".lark").read_bytes())
        assert len(frames) == -(-len(pcm) // 80)
        expected = larkcodec.roundtrip(pcm, dtx=True, loss=0.1, seed=batch.file_seed(42, rel))
        assert np.array_equal(larkcodec.decode(frames)[:len(pcm)], expected)


def test_lark_output_equals_lark_encode_and_decodes_alike(tree, tmp_path, lark_tool):
    settings = batch.Settings(bitrate=11800, dtx=True, output="lark")
    batch.transcode_tree(str(tree), str(tmp_path / "dst"), settings, serial=True)
    for rel in ("set0/speaker0/u0.wav", "set1/speaker1/u1.wav", "set2/speaker2/u2.flac"):
        made = (tmp_path / "dst" / rel).with_suffix(".lark")
        subprocess.run([str(lark_tool), "encode", "-q", "--rate", "11.8", "--dtx", str(tree / rel),
                        str(tmp_path / "tool.lark")], check=True)
        assert made.read_bytes() == (tmp_path / "tool.lark").read_bytes()
    # With losses marked in the file, the tool decodes what the package decodes.
    lossy = tmp_path / "lossy"
    batch.transcode_tree(str(tree), str(lossy), batch.Settings(loss=0.2, output="lark"), serial=True)
    made = lossy / "set1/speaker1/u1.lark"
    subprocess.run([str(lark_tool), "decode", "-q", "--raw", str(made), str(tmp_path / "tool.raw")], check=True)
    tool = np.fromfile(tmp_path / "tool.raw", dtype="<i2")
    assert np.array_equal(larkcodec.decode(larkcodec.read_lark(made.read_bytes())), tool)


def test_rerun_skips_finished_files_and_retries_the_rest(tree, serial, tmp_path):
    dst, _ = serial
    expected = outputs(dst)
    for rel, data in expected.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_bytes(data)
    (tmp_path / "set1/speaker1/u1.wav").unlink()
    (tmp_path / "set1/speaker1/.u1.wav.x1y2z3w4.part").write_bytes(b"left by a killed run")
    summary = batch.transcode_tree(str(tree), str(tmp_path), SETTINGS, serial=True)
    assert (summary.count("done"), summary.count("skipped"), summary.count("failed")) == (1, 49, 1)
    assert outputs(tmp_path) == expected


def test_a_failed_write_leaves_no_file_under_its_name(tree, tmp_path, monkeypatch):
    def write_half(path, data, rate, **kw):
        Path(path).write_bytes(b"RIFF half")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(soundfile, "write", write_half)
    summary = batch.transcode_tree(str(tree), str(tmp_path), SETTINGS, serial=True)
    assert summary.count("failed") == 51 and "No space left" in summary.failed[-1].reason
    assert not outputs(tmp_path)


def test_a_folder_made_with_other_settings_is_refused(tmp_path, speech):
    src = tmp_path / "src"
    src.mkdir()
    soundfile.write(src / "a.wav", speech[:800], 8000, subtype="PCM_16")
    dst = tmp_path / "dst"
    assert batch.transcode_tree(str(src), str(dst), SETTINGS, serial=True).count("done") == 1
    assert batch.transcode_tree(str(src), str(dst), SETTINGS, serial=True).count("skipped") == 1
    err = io.StringIO()
    assert batch.main([str(src), str(dst), "--serial", "--bitrate", "11800", "--dtx", "--seed", "42"], stderr=err) == 1
    assert "made with other settings (loss=0.1): choose another DST" in err.getvalue()
    (dst / batch.SETTINGS_FILE).write_text("{")
    with pytest.raises(ValueError, match="unreadable"):
        batch.transcode_tree(str(src), str(dst), SETTINGS, serial=True)


def test_output_names_that_clash_are_reported(tmp_path, speech):
    src = tmp_path / "src"
    src.mkdir()
    soundfile.write(src / "a.flac", speech[:800], 8000)
    soundfile.write(src / "a.wav", speech[:800], 8000, subtype="PCM_16")
    summary = batch.transcode_tree(str(src), str(tmp_path / "dst"), serial=True)
    assert summary.count("done") == 1
    assert [o.rel for o in summary.failed] == ["a.wav"] and "also made from a.flac" in summary.failed[0].reason


def test_command_line_summary_and_status(tree, serial, tmp_path):
    err = io.StringIO()
    status = batch.main([str(tree), str(tmp_path), "--bitrate", "11800", "--dtx", "--loss", "10%",
                         "--seed", "42", "--serial"], stderr=err)
    assert status == 2
    assert "50 done, 0 skipped (already there), 1 failed" in err.getvalue()
    assert "failed: set0/broken.wav: Error opening" in err.getvalue()
    assert outputs(tmp_path) == outputs(serial[0])


def test_an_interrupted_run_says_how_to_go_on(tree, tmp_path, monkeypatch):
    real, calls = batch.transcode, []

    def transcode(job, settings):
        calls.append(job)
        if len(calls) == 4:
            raise KeyboardInterrupt
        return real(job, settings)

    monkeypatch.setattr(batch, "transcode", transcode)
    err = io.StringIO()
    assert batch.main([str(tree), str(tmp_path), "--serial"], stderr=err) == 130
    assert "interrupted after 3 files; the same command again goes on" in err.getvalue()
    assert len(outputs(tmp_path)) == 2  # the first of the three is the broken file


@pytest.mark.parametrize("args,message", [
    (["--loss", "150"], "not a percentage from 0 to 100"),
    (["--loss=-0.1%"], "not a percentage from 0 to 100"),
    (["--loss", "five"], "bad loss"),
    (["--bitrate", "9600"], "invalid choice"),
    (["--seed", "-3"], "bad seed"),
    (["--workers", "0"], "bad worker count"),
    (["--burst", "0.5"], "bad burst"),
    (["--serial", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with"),
])
def test_command_line_usage_errors(tree, tmp_path, capsys, args, message):
    with pytest.raises(SystemExit) as ended:
        batch.main([str(tree), str(tmp_path / "dst"), *args])
    assert ended.value.code == 1 and message in capsys.readouterr().err
    assert not (tmp_path / "dst").exists()


def test_folders_are_checked(tree, tmp_path):
    err = io.StringIO()
    assert batch.main([str(tmp_path / "missing"), str(tmp_path / "dst")], stderr=err) == 1
    assert "is not a folder" in err.getvalue()
    assert batch.main([str(tree), str(tree)], stderr=err) == 1
    assert "different folders" in err.getvalue()
