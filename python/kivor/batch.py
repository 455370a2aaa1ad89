"""Codes a folder tree of images on a Dask distributed cluster.

    python3 -m kivor.batch SRC DST [--level N] [--threads T]
                           [--scheduler ADDRESS | --workers N] [--decode] [--quiet]

Encoding takes every .ppm .pgm .pnm .pam .png .bmp under SRC and writes
DST/<same subfolders>/<name>.kivor, byte for byte what ``kivor_avx2 encode`` writes
at the same level. ``--decode`` takes every .kivor and writes PNM: .pgm gray,
.ppm RGB, .pam with alpha.

Each file is one task calling the library's file helpers. A task writes a
temporary name in the output folder and renames it when complete, so an
output name only ever holds a whole file. A rerun skips outputs that exist,
are newer than their source and pass a check (a .kivor decodes cleanly at the
requested level; a decoded image holds exactly the source's samples) and
redoes the rest. Every failure is listed on stderr and makes the exit code 1.

Without --scheduler a LocalCluster of --workers processes (default: one per
processor) runs on 127.0.0.1 without a dashboard and stops when the batch
ends. With --scheduler the tasks go to that scheduler, whose workers must
have this package and see the same paths.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import time
import uuid
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Sequence, TextIO, Tuple

import numpy as np

import kivor

IMAGE_EXTENSIONS = (".ppm", ".pgm", ".pnm", ".pam", ".png", ".bmp")
KIVOR_EXTENSION = ".kivor"
_PNM_EXTENSIONS = {1: ".pgm", 2: ".pam", 3: ".ppm", 4: ".pam"}


class Job(NamedTuple):
    """One file to code: its source, and the output path without extension
    (decoding picks the extension from the channel count)."""

    source: str
    output_stem: str
    relative: str


class Outcome(NamedTuple):
    """What a task did: state is "done", "skipped" or "failed"."""

    relative: str
    state: str
    image_bytes: int = 0
    kivor_bytes: int = 0
    error: str = ""


def find_jobs(src: Path, dst: Path, decode: bool) -> Tuple[List[Job], List[Outcome]]:
    """The files under src to code, in name order, and refusals: sources
    whose output another source already claims (x.png and x.ppm)."""
    wanted = (KIVOR_EXTENSION,) if decode else IMAGE_EXTENSIONS
    jobs: List[Job] = []
    refused: List[Outcome] = []
    claimed: Dict[str, str] = {}
    for folder, subfolders, files in os.walk(src):
        subfolders.sort()
        for name in sorted(files):
            path = Path(folder) / name
            if path.suffix.lower() not in wanted or name.startswith(".kivor-part-"):
                continue
            relative = str(path.relative_to(src))
            stem = str(dst / path.relative_to(src).with_suffix(""))
            if stem in claimed:
                refused.append(Outcome(relative, "failed",
                                       error=f"same output as {claimed[stem]}; rename one"))
                continue
            claimed[stem] = relative
            jobs.append(Job(str(path), stem, relative))
    return jobs, refused


def _is_current(output: str, source: str) -> bool:
    return os.path.exists(output) and os.stat(output).st_mtime >= os.stat(source).st_mtime


def _part_name(output: str) -> str:
    folder, name = os.path.split(output)
    return os.path.join(folder, f".kivor-part-{uuid.uuid4().hex[:12]}-{name}")


def _commit(part: str, output: str) -> None:
    os.replace(part, output)


def read_pnm(path: kivor.PathLike) -> Tuple[np.ndarray, int]:
    """The samples (shaped as kivor.decode returns them) and maxval of a P5,
    P6 or P7 file in the library's layout: no comments, one space or newline
    between header fields."""
    with open(path, "rb") as f:
        data = f.read()
    fields: Dict[str, str] = {}
    if data[:3] == b"P7\n":
        end = data.index(b"ENDHDR\n") + 7
        for line in data[3:end - 7].decode("ascii").splitlines():
            key, _, value = line.partition(" ")
            fields[key] = value
        width, height = int(fields["WIDTH"]), int(fields["HEIGHT"])
        channels, maxval = int(fields["DEPTH"]), int(fields["MAXVAL"])
    elif data[:2] in (b"P5", b"P6"):
        tokens, end = [], 2
        while len(tokens) < 3:
            while data[end:end + 1].isspace():
                end += 1
            start = end
            while not data[end:end + 1].isspace():
                end += 1
            tokens.append(int(data[start:end]))
        end += 1
        width, height, maxval = tokens
        channels = 1 if data[:2] == b"P5" else 3
    else:
        raise ValueError(f"{path}: not a PNM file")
    dtype = np.dtype(">u2") if maxval > 255 else np.dtype(np.uint8)
    count = width * height * channels
    samples = np.frombuffer(data, dtype, count, end).astype(dtype.newbyteorder("="))
    shape = (height, width, channels) if channels > 1 else (height, width)
    return samples.reshape(shape), maxval


def encode_task(job: Job, level: int, threads: int) -> Outcome:
    """Codes one image to job.output_stem + ".kivor" unless a good one exists."""
    output = job.output_stem + KIVOR_EXTENSION
    part = _part_name(output)
    try:
        image_bytes = os.path.getsize(job.source)
        if _is_current(output, job.source):
            try:
                # A level-6 file reads as level 5, so a level-6 run codes again.
                if kivor.file_info(output)[0].level == level:
                    kivor.decode_file(output, None, threads)
                    return Outcome(job.relative, "skipped", image_bytes,
                                   os.path.getsize(output))
            except kivor.KivorError:
                pass  # damaged or stale: coded again below
        os.makedirs(os.path.dirname(output), exist_ok=True)
        kivor.encode_file(job.source, part, level, threads)
        _commit(part, output)
        return Outcome(job.relative, "done", image_bytes, os.path.getsize(output))
    except (kivor.KivorError, OSError) as e:
        return Outcome(job.relative, "failed", error=str(e))
    finally:
        if os.path.exists(part):
            os.unlink(part)


def decode_task(job: Job, threads: int) -> Outcome:
    """Decodes one file to PNM beside job.output_stem unless a good one exists."""
    part = ""
    try:
        head, kivor_bytes = kivor.file_info(job.source)
        output = job.output_stem + _PNM_EXTENSIONS[head.channels]
        part = _part_name(output)
        if _is_current(output, job.source):
            try:
                expected = kivor.read(job.source, threads)
                if np.array_equal(read_pnm(output)[0], expected):
                    return Outcome(job.relative, "skipped", os.path.getsize(output),
                                   kivor_bytes)
            except (ValueError, IndexError, KeyError):
                pass  # a damaged output: decoded again below
        os.makedirs(os.path.dirname(output), exist_ok=True)
        kivor.decode_file(job.source, part, threads)
        _commit(part, output)
        return Outcome(job.relative, "done", os.path.getsize(output), kivor_bytes)
    except (kivor.KivorError, OSError) as e:
        return Outcome(job.relative, "failed", error=str(e))
    finally:
        if part and os.path.exists(part):
            os.unlink(part)


class Progress:
    """A one-line bar on stderr when it is a terminal, else a line per tenth."""

    def __init__(self, total: int, stream: TextIO, quiet: bool) -> None:
        self.total, self.stream, self.quiet = total, stream, quiet
        self.count, self.tenth, self.start = 0, 0, time.monotonic()
        self.tty = stream.isatty()

    def step(self, outcome: Outcome) -> None:
        self.count += 1
        if self.quiet or self.total == 0:
            return
        share = self.count / self.total
        if self.tty:
            bar = "#" * int(share * 30)
            self.stream.write(f"\r[{bar:<30}] {self.count}/{self.total} {outcome.relative[-40:]:<40}")
            if self.count == self.total:
                self.stream.write("\n")
        elif int(share * 10) > self.tenth:
            self.tenth = int(share * 10)
            self.stream.write(f"{self.count}/{self.total} files\n")
        self.stream.flush()


def summary(outcomes: Sequence[Outcome], seconds: float, decode: bool) -> str:
    """The totals line: counts, bytes, ratio and the speed over image bytes."""
    done = [o for o in outcomes if o.state == "done"]
    skipped = sum(o.state == "skipped" for o in outcomes)
    failed = sum(o.state == "failed" for o in outcomes)
    image = sum(o.image_bytes for o in done)
    coded = sum(o.kivor_bytes for o in done)
    bytes_in, bytes_out = (coded, image) if decode else (image, coded)
    ratio = f"{image / coded:.3f}" if coded else "-"
    speed = image / 1e6 / seconds if seconds > 0 else 0.0
    return (f"{len(done)} files done, {skipped} skipped, {failed} failed; "
            f"{bytes_in} bytes in, {bytes_out} bytes out, ratio {ratio}, "
            f"{speed:.1f} MB/s, {seconds:.2f} s")


def run(jobs: Sequence[Job], client: "distributed.Client", decode: bool, level: int,
        threads: int, progress: Progress) -> Tuple[List[Outcome], float]:
    """Runs every job as a task; a task that dies still yields a failed
    outcome. Returns the outcomes and the seconds from first task to last."""
    import distributed

    start = time.monotonic()
    if decode:
        futures = [client.submit(decode_task, j, threads, pure=False) for j in jobs]
    else:
        futures = [client.submit(encode_task, j, level, threads, pure=False) for j in jobs]
    job_of = {f.key: j for f, j in zip(futures, jobs)}
    outcomes: List[Outcome] = []
    for future in distributed.as_completed(futures):
        try:
            outcome = future.result()
        except Exception as e:  # a worker lost or a task error: never dropped
            outcome = Outcome(job_of[future.key].relative, "failed",
                              error=f"{type(e).__name__}: {e}")
        outcomes.append(outcome)
        progress.step(outcome)
    return outcomes, time.monotonic() - start


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    """The command line (see the module's docstring)."""
    p = argparse.ArgumentParser(prog="python3 -m kivor.batch",
                                description="Code a folder tree of images on a Dask cluster.")
    p.add_argument("src", type=Path, help="folder of images (or of .kivor files with --decode)")
    p.add_argument("dst", type=Path, help="output folder, created when missing")
    p.add_argument("--decode", action="store_true", help="decode .kivor files to PNM")
    p.add_argument("--level", type=int, default=2, choices=range(7), metavar="0..6",
                   help="encoding level (default 2)")
    p.add_argument("--threads", type=int, default=1, help="threads per file, 0..64 (default 1)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a running Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)),
                   help="local cluster processes (default: one per processor)")
    p.add_argument("--quiet", action="store_true", help="no progress line")
    a = p.parse_args(argv)
    if not 0 <= a.threads <= 64:
        p.error("--threads must be 0..64")
    if a.workers < 1:
        p.error("--workers must be at least 1")
    if not a.src.is_dir():
        p.error(f"{a.src} is not a folder")
    return a


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the batch; returns 0 when every file is done or skipped, else 1."""
    a = parse_args(argv)
    import distributed

    src, dst = a.src.resolve(), a.dst.resolve()
    jobs, outcomes = find_jobs(src, dst, a.decode)
    progress = Progress(len(jobs), sys.stderr, a.quiet)
    results: List[Outcome] = []
    seconds = 0.0
    if jobs and a.scheduler:
        with distributed.Client(a.scheduler, timeout="30s") as client:
            results, seconds = run(jobs, client, a.decode, a.level, a.threads, progress)
    elif jobs:
        with distributed.LocalCluster(n_workers=a.workers, threads_per_worker=1,
                                      processes=True, host="127.0.0.1", dashboard_address=None,
                                      silence_logs=logging.ERROR) as cluster, \
                distributed.Client(cluster, timeout="30s") as client:
            results, seconds = run(jobs, client, a.decode, a.level, a.threads, progress)
    outcomes += results
    failed = sorted((o for o in outcomes if o.state == "failed"), key=lambda o: o.relative)
    for o in failed:
        print(f"failed: {o.relative}: {o.error}", file=sys.stderr)
    print(summary(outcomes, seconds, a.decode))
    return 1 if failed else 0


if __name__ == "__main__":
    # Through the package's module, so tasks pickle as kivor.batch functions.
    from kivor.batch import main as _main

    sys.exit(_main())
