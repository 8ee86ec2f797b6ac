"""Batch transcoding: every audio file under a folder through the codec.

    python3 -m larkcodec.batch SRC DST [--bitrate 8000|11800] [--dtx] [--loss P]
        [--burst N] [--seed S] [--output wav|lark] [--workers N | --scheduler tcp://HOST:PORT | --serial]

``--loss P`` is in percent, as for the ``lark`` tool.

Each audio file under SRC (WAV, FLAC, Ogg, AIFF, ... at any rate and channel
count, read through libsndfile) is passed through :func:`larkcodec.roundtrip`
and written to the same relative path under DST as a 16-bit WAV file of the
source's rate, channel count and length; with ``--output lark`` the coded
stream (mixed down to mono at 8 kHz) is written as a .lark file instead, its
lost frames marked as lost. Files run on a local Dask cluster by
default, on an existing one with ``--scheduler``, or in this process with
``--serial``; the outputs are the same whichever way they ran:

- each file's loss pattern is seeded from ``--seed`` and the file's relative
  path (a stable hash), never from the order or the place it ran;
- an output appears under its final name only when complete (it is written to
  a hidden temporary file in the same folder, then renamed);
- a rerun skips the files whose output exists, so an interrupted run resumes;
  DST notes the settings (in .larkcodec-batch.json) and a run with others is
  refused, so that one folder never mixes conditions;
- a file that fails is reported with its reason and the others go on.

Exit status: 0 when every file was done or skipped, 1 for a usage error, 2 when
any file failed.
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import math
import os
import re
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, List, Optional, Sequence, TextIO

import numpy as np

# The suffixes taken as audio files (compared in lower case).
AUDIO_SUFFIXES = frozenset({
    ".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc",
    ".au", ".snd", ".caf", ".w64", ".rf64",
})
TEMP_SUFFIX = ".part"
# In DST: the settings its outputs were made with, so that a rerun cannot mix conditions.
SETTINGS_FILE = ".larkcodec-batch.json"
# The temporary name of an output while it is written: .NAME.XXXXXXXX.part
_TEMPORARY = re.compile(r"^\.(?P<name>.+)\.[A-Za-z0-9_]{8}\.part$")
# The process's umask (read once: setting it is the only way to read it), so that
# outputs get the permissions of any other new file rather than mkstemp's 0600.
_UMASK = os.umask(0o022)
os.umask(_UMASK)


@dataclass(frozen=True)
class Settings:
    """The channel every file goes through, and the output form."""

    bitrate: int = 8000
    dtx: bool = False
    loss: float = 0.0
    seed: int = 0
    output: str = "wav"
    burst: float = 1.0  # mean length of a loss burst in frames; 1: independent losses


@dataclass(frozen=True)
class Job:
    """One file: its path relative to SRC (with '/'), where it is read and written."""

    rel: str
    src: str
    dst: str
    seed: int
    seconds: float  # duration from the header, 0 when unreadable


@dataclass
class Outcome:
    rel: str
    status: str  # "done", "skipped" or "failed"
    seconds: float = 0.0
    reason: str = ""


@dataclass
class Summary:
    outcomes: List[Outcome] = field(default_factory=list)
    wall_seconds: float = 0.0

    def count(self, status: str) -> int:
        return sum(1 for o in self.outcomes if o.status == status)

    @property
    def failed(self) -> List[Outcome]:
        return [o for o in self.outcomes if o.status == "failed"]

    @property
    def audio_seconds(self) -> float:
        return sum(o.seconds for o in self.outcomes if o.status == "done")


def file_seed(seed: int, rel: str) -> int:
    """The loss seed of one file: a stable 64-bit hash of the seed and its relative path."""
    digest = hashlib.blake2b(f"{seed}\0{rel}".encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little")


def output_rel(rel: str, settings: Settings) -> str:
    return str(Path(rel).with_suffix("." + settings.output))


def _duration(path: str) -> float:
    import soundfile

    try:
        return float(soundfile.info(path).duration)
    except Exception:  # unreadable: the transcoding reports why
        return 0.0


def find_jobs(src: str, dst: str, settings: Settings) -> tuple[List[Job], List[Outcome]]:
    """The files to transcode, and the outcomes already known (skipped, name clashes).

    Files and folders are visited in sorted order; DST is left out when it lies
    inside SRC; hidden files (names starting with '.') are not audio files.
    """
    src_path, dst_path = Path(src).resolve(), Path(dst).resolve()
    jobs: List[Job] = []
    known: List[Outcome] = []
    made_from: dict[str, str] = {}
    for root, dirs, files in os.walk(src_path):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and Path(root, d).resolve() != dst_path)
        for name in sorted(files):
            if name.startswith(".") or Path(name).suffix.lower() not in AUDIO_SUFFIXES:
                continue
            path = Path(root, name)
            rel = path.relative_to(src_path).as_posix()
            out_rel = output_rel(rel, settings)
            if out_rel in made_from:
                known.append(Outcome(rel, "failed", reason=f"its output {out_rel} is also made from {made_from[out_rel]}"))
                continue
            made_from[out_rel] = rel
            out = dst_path / out_rel
            if out.exists():
                known.append(Outcome(rel, "skipped"))
                continue
            jobs.append(Job(rel, str(path), str(out), file_seed(settings.seed, rel), _duration(str(path))))
    return jobs, known


def record_settings(dst: str, settings: Settings) -> None:
    """Notes the settings in DST, or refuses DST when its outputs were made with others."""
    from . import library_version

    path = Path(dst, SETTINGS_FILE)
    wanted = dataclasses.asdict(settings)
    if path.exists():
        try:
            found = json.loads(path.read_text())["settings"]
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise ValueError(f"{path} is unreadable ({_reason(e)}); remove it if DST holds nothing else") from None
        if found != wanted:
            theirs = ", ".join(f"{k}={found.get(k)!r}" for k in wanted if found.get(k) != wanted[k])
            raise ValueError(f"{dst} holds outputs made with other settings ({theirs}): choose another DST")
        return
    text = json.dumps({"settings": wanted, "library_version": library_version}, indent=2) + "\n"
    _write_atomically(str(path), lambda tmp: Path(tmp).write_text(text))


def _write_atomically(path: str, write: Callable[[str], None]) -> None:
    """Writes through `write(temporary_path)` and renames the complete file into place."""
    folder, name = os.path.split(path)
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=TEMP_SUFFIX, dir=folder)
    try:
        os.fchmod(fd, 0o666 & ~_UMASK)
    finally:
        os.close(fd)
    try:
        write(tmp)
        with open(tmp, "rb+") as f:
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def remove_stale_temporaries(dst: str, rels: Iterable[str], settings: Settings) -> None:
    """Removes what killed attempts left of the outputs of `rels` that now exist.

    A task whose worker died leaves its hidden temporary file; the attempt that
    finished renamed its own. Each folder is scanned once.
    """
    folders: dict[Path, set] = {}
    for rel in rels:
        out = Path(dst, output_rel(rel, settings))
        folders.setdefault(out.parent, set()).add(out.name)
    for folder, names in folders.items():
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            m = _TEMPORARY.match(entry.name)
            if m and m.group("name") in names and (folder / m.group("name")).exists():
                try:
                    os.unlink(entry.path)
                except OSError:
                    pass


def transcode(job: Job, settings: Settings) -> Outcome:
    """Transcodes one file; never raises for a bad file, it is a failed outcome then."""
    import soundfile

    from . import roundtrip

    try:
        if settings.output == "lark":
            audio, rate = soundfile.read(job.src, dtype="float32", always_2d=True)
            data = _lark_file(audio, rate, settings, job.seed)
            _write_atomically(job.dst, lambda tmp: Path(tmp).write_bytes(data))
        else:
            info = soundfile.info(job.src)
            dtype = "int16" if info.subtype == "PCM_16" else "float32"
            audio, rate = soundfile.read(job.src, dtype=dtype, always_2d=True)
            coded = roundtrip(np.ascontiguousarray(audio), sample_rate=int(rate), bitrate=settings.bitrate,
                              dtx=settings.dtx, loss=settings.loss, seed=job.seed, burst=settings.burst)
            _write_atomically(job.dst, lambda tmp: soundfile.write(tmp, coded, rate, subtype="PCM_16", format="WAV"))
        return Outcome(job.rel, "done", audio.shape[0] / rate)
    except Exception as e:  # reported with its reason; the other files go on
        return Outcome(job.rel, "failed", job.seconds, _reason(e))


def _lark_file(audio: np.ndarray, rate: int, settings: Settings, seed: int) -> bytes:
    """The .lark file of `audio`: mixed down, at 8 kHz, coded, lost frames marked as lost."""
    from . import encode, loss_mask, narrowband, write_lark

    frames = encode(narrowband(np.ascontiguousarray(audio), int(rate)), bitrate=settings.bitrate, dtx=settings.dtx)
    lost = loss_mask(len(frames), settings.loss, seed, burst=settings.burst)
    return write_lark([None if drop else f for f, drop in zip(frames, lost)], dtx=settings.dtx)


def _reason(e: BaseException) -> str:
    text = str(e).strip() or type(e).__name__
    return text.replace("\n", " ")


# ---- Running ----------------------------------------------------------------------

Report = Callable[[Outcome], None]


def run_serial(jobs: Sequence[Job], settings: Settings, report: Report) -> None:
    for job in jobs:
        report(transcode(job, settings))


def run_on_cluster(jobs: Sequence[Job], settings: Settings, client, report: Report) -> None:
    """Runs the jobs on a Dask cluster; a task lost with its worker is run again elsewhere."""
    from distributed import as_completed

    futures = client.map(transcode, list(jobs), settings=settings, pure=False,
                         key=[f"larkcodec-{i}-{job.rel}" for i, job in enumerate(jobs)])
    job_of = {f.key: job for f, job in zip(futures, jobs)}
    for future in as_completed(futures):
        try:
            outcome = future.result()
        except Exception as e:  # e.g. the task killed every worker it ran on
            job = job_of[future.key]
            outcome = Outcome(job.rel, "failed", job.seconds, f"{type(e).__name__}: {_reason(e)}")
        report(outcome)
        future.release()


def local_cluster(workers: int):
    """A Dask cluster of `workers` single-threaded processes on 127.0.0.1."""
    import logging

    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, silence_logs=logging.ERROR)


def transcode_tree(src: str, dst: str, settings: Settings = Settings(), *, client=None,
                   workers: Optional[int] = None, serial: bool = False,
                   report: Optional[Report] = None,
                   on_plan: Optional[Callable[[int, float], None]] = None) -> Summary:
    """Transcodes every audio file under `src` into `dst`.

    Runs on `client` (a distributed.Client) when given, in this process when
    `serial`, else on a local cluster of `workers` processes (default: one per
    core). `on_plan` is called with the number of files and the seconds of
    audio to transcode once they are known, `report` with each file's outcome
    as it arrives.
    """
    check_settings(settings)
    check_folders(src, dst)
    record_settings(dst, settings)
    start = time.monotonic()
    jobs, known = find_jobs(src, dst, settings)
    summary = Summary(list(known))
    if on_plan is not None:
        on_plan(len(jobs) + len(known), sum(j.seconds for j in jobs))

    def collect(outcome: Outcome) -> None:
        summary.outcomes.append(outcome)
        if report is not None:
            report(outcome)

    for outcome in known:
        if report is not None:
            report(outcome)
    if jobs and serial:
        run_serial(jobs, settings, collect)
    elif jobs and client is not None:
        run_on_cluster(jobs, settings, client, collect)
    elif jobs:
        from distributed import Client

        with local_cluster(workers or os.cpu_count() or 1) as cluster, Client(cluster) as own:
            run_on_cluster(jobs, settings, own, collect)
    remove_stale_temporaries(dst, (o.rel for o in summary.outcomes if o.status != "failed"), settings)
    summary.wall_seconds = time.monotonic() - start
    return summary


def check_settings(s: Settings) -> None:
    """ValueError for settings the codec would refuse, before any file is read."""
    from . import Encoder, loss_mask

    Encoder(bitrate=s.bitrate, dtx=s.dtx)
    loss_mask(0, s.loss, s.seed, burst=s.burst)
    if s.output not in ("wav", "lark"):
        raise ValueError(f"output must be 'wav' or 'lark', not {s.output!r}")


def check_folders(src: str, dst: str) -> None:
    if not os.path.isdir(src):
        raise ValueError(f"{src} is not a folder")
    if Path(src).resolve() == Path(dst).resolve():
        raise ValueError("SRC and DST must be different folders")
    if os.path.exists(dst) and not os.path.isdir(dst):
        raise ValueError(f"{dst} exists and is not a folder")


# ---- Command line -----------------------------------------------------------------

class Progress:
    """One updating line on a terminal: files, hours of audio, speed, time left."""

    def __init__(self, stream: TextIO, enabled: bool):
        self.total_files, self.total_seconds = 0, 0.0
        self.stream, self.enabled = stream, enabled
        self.files, self.seconds = 0, 0.0
        self.start = time.monotonic()
        self.shown = 0.0

    def plan(self, files: int, seconds: float) -> None:
        self.total_files, self.total_seconds = files, seconds
        self.start = time.monotonic()

    def add(self, outcome: Outcome) -> None:
        self.files += 1
        self.seconds += outcome.seconds
        if outcome.status == "failed":
            self.note(f"failed: {outcome.rel}: {outcome.reason}")
        now = time.monotonic()
        if now - self.shown >= 0.2 or self.files == self.total_files:
            self.shown = now
            self.draw(now)

    def note(self, line: str) -> None:
        self.stream.write(("\r\x1b[K" if self.enabled else "") + f"larkcodec.batch: {line}\n")
        self.stream.flush()

    def draw(self, now: float) -> None:
        if not self.enabled:
            return
        done = self.seconds / self.total_seconds if self.total_seconds > 0 else self.files / max(self.total_files, 1)
        width = 24
        filled = min(width, int(done * width))
        elapsed = max(now - self.start, 1e-9)
        speed = self.seconds / elapsed
        left = (self.total_seconds - self.seconds) / speed if speed > 0 else math.inf
        eta = time.strftime("%H:%M:%S", time.gmtime(left)) if math.isfinite(left) else "--:--:--"
        self.stream.write(f"\r\x1b[K[{'#' * filled}{'.' * (width - filled)}] {self.files}/{self.total_files} files"
                          f"  {self.seconds / 3600:.2f}/{self.total_seconds / 3600:.2f} h"
                          f"  {speed:.0f}x real time  left {eta}")
        self.stream.flush()

    def close(self) -> None:
        if self.enabled and self.files:
            self.stream.write("\n")
            self.stream.flush()


def summary_lines(s: Summary) -> List[str]:
    hours = s.audio_seconds / 3600
    speed = s.audio_seconds / s.wall_seconds if s.wall_seconds > 0 else 0.0
    lines = [f"{s.count('done')} done, {s.count('skipped')} skipped (already there), {s.count('failed')} failed;"
             f" {hours:.3f} h of audio in {s.wall_seconds:.1f} s ({speed:.0f}x real time)"]
    lines += [f"  failed: {o.rel}: {o.reason}" for o in s.failed]
    return lines


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # usage errors end with status 1
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")


def parse_loss(text: str) -> float:
    """A loss rate in percent (0..100), optionally followed by '%', as the lark tool takes it."""
    try:
        percent = float(text[:-1] if text.endswith("%") else text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad loss {text!r} (a percentage, 0 to 100)") from None
    if not (0.0 <= percent <= 100.0):
        raise argparse.ArgumentTypeError(f"loss {text!r} is not a percentage from 0 to 100")
    return percent / 100.0


def parse_burst(text: str) -> float:
    try:
        burst = float(text)
    except ValueError:
        burst = 0.0
    if not (1.0 <= burst <= 1e6):
        raise argparse.ArgumentTypeError(f"bad burst {text!r} (a mean length of at least 1 frame)")
    return burst


def parse_seed(text: str) -> int:
    if not text.isdigit() or int(text) >= 2**64:
        raise argparse.ArgumentTypeError(f"bad seed {text!r} (an integer from 0 to 2**64 - 1)")
    return int(text)


def parse_workers(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"bad worker count {text!r} (a positive integer)")
    return int(text)


def make_parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python3 -m larkcodec.batch",
                description="Passes every audio file under SRC through the Lark codec into DST, keeping the tree.")
    p.add_argument("src", metavar="SRC", help="folder of audio files (WAV, FLAC, Ogg, AIFF, ...)")
    p.add_argument("dst", metavar="DST", help="output folder (created; finished files are skipped on a rerun)")
    p.add_argument("--bitrate", type=int, choices=(8000, 11800), default=8000, help="bit rate in bit/s (default 8000)")
    p.add_argument("--dtx", action="store_true", help="discontinuous transmission")
    p.add_argument("--loss", type=parse_loss, default=0.0, metavar="P",
                   help="lose P %% of the frames at random, 0 to 100 (default 0)")
    p.add_argument("--burst", type=parse_burst, default=1.0, metavar="N",
                   help="lose frames in bursts of N frames on average, the share staying P (default 1: independently)")
    p.add_argument("--seed", type=parse_seed, default=0, metavar="S",
                   help="seed of the loss patterns; each file's is derived from it and its path (default 0)")
    p.add_argument("--output", choices=("wav", "lark"), default="wav",
                   help="wav: the decoded audio at the source's rate and channels; lark: the coded "
                        "8 kHz mono stream as a .lark file, lost frames marked (default wav)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=parse_workers, metavar="N",
                       help="processes of the local cluster (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster at ADDRESS (tcp://host:port)")
    where.add_argument("--serial", action="store_true", help="run in this process, one file after another")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line and no summary, only failures")
    return p


def main(argv: Optional[Sequence[str]] = None, stderr: TextIO = sys.stderr) -> int:
    args = make_parser().parse_args(argv)
    settings = Settings(args.bitrate, args.dtx, args.loss, args.seed, args.output, args.burst)
    try:
        check_settings(settings)
        check_folders(args.src, args.dst)
    except ValueError as e:
        stderr.write(f"larkcodec.batch: {e}\n")
        return 1
    progress = Progress(stderr, enabled=not args.quiet and stderr.isatty())
    client = None
    try:
        if args.scheduler:
            from distributed import Client

            client = Client(args.scheduler, timeout="30s")
        summary = transcode_tree(args.src, args.dst, settings, client=client, workers=args.workers,
                                 serial=args.serial, report=progress.add, on_plan=progress.plan)
    except ValueError as e:  # DST made with other settings
        stderr.write(f"larkcodec.batch: {e}\n")
        return 1
    except (OSError, TimeoutError) as e:
        progress.close()
        stderr.write(f"larkcodec.batch: {_reason(e)}\n")
        return 2
    except KeyboardInterrupt:
        progress.close()
        stderr.write(f"larkcodec.batch: interrupted after {progress.files} files; "
                     "the same command again goes on with the rest\n")
        return 130
    finally:
        if client is not None:
            client.close()
    progress.close()
    if not args.quiet:
        for line in summary_lines(summary):
            stderr.write(f"larkcodec.batch: {line}\n")
    return 2 if summary.failed else 0


if __name__ == "__main__":
    sys.exit(main())
