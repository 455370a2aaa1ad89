"""python3 -m kivor.batch on a small tree through a two-worker local cluster:
outputs byte-identical to the command line's, failures listed, reruns that
skip finished files and redo damaged ones, and decoding back."""

import logging
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from distributed import LocalCluster
from PIL import Image

import kivor
import kivor.batch
from kivor.batch import read_pnm

from conftest import VECTORS

PNMS = ["smooth-c1-d16-130x70.pgm", "noise-c2-d8-3x300.pam", "sub/smooth-c4-d8-129x65.pam",
        "sub/smooth-c3-d9-40x300.ppm", "sub/deeper/grad-c3-d8-257x129.ppm"]


@pytest.fixture(scope="module")
def scheduler():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        yield cluster.scheduler_address


def _samples(path: Path) -> np.ndarray:
    if path.suffix in (".png", ".bmp"):
        with Image.open(path) as img:
            return np.asarray(img)
    return read_pnm(path)[0]


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    for name in PNMS:
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes((VECTORS / "encode" / Path(name).name).read_bytes())
    rng = np.random.default_rng(5)
    Image.fromarray(rng.integers(0, 256, (50, 70, 3), dtype=np.uint8)).save(src / "sub/photo.png")
    Image.fromarray(rng.integers(0, 256, (33, 20), dtype=np.uint8)).save(src / "scan.bmp")
    (src / "notes.txt").write_text("not an image")
    return src


def _batch(capsys, *args):
    code = kivor.batch.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


def _kivor_files(folder: Path):
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def _cli_tree(program, src, dst, level):
    subprocess.run([str(program), "encode", f"-{level}", "-r", "-q", "-o", f"{dst}/", str(src)],
                   check=False)
    return _kivor_files(dst)


def test_a_local_cluster_codes_the_tree_like_the_command_line(tree, tmp_path, program):
    (tree / "sub" / "broken.ppm").write_bytes(b"P6\n4 4\n255\n")
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, "-m", "kivor.batch", str(tree), str(out), "--workers",
                          "2", "--level", "3"], capture_output=True, text=True, cwd=tmp_path,
                         timeout=120)
    assert run.returncode == 1, run.stderr
    assert "failed: sub/broken.ppm:" in run.stderr
    assert run.stdout.startswith("7 files done, 0 skipped, 1 failed;"), run.stdout
    assert "ratio" in run.stdout and "MB/s" in run.stdout
    files = _kivor_files(out)
    assert len(files) == 7 and files == _cli_tree(program, tree, tmp_path / "cli", 3)


def test_reruns_skip_finished_files_and_redo_damaged_ones(tree, tmp_path, program, scheduler,
                                                          capsys):
    out = tmp_path / "out"
    code, summary, _ = _batch(capsys, tree, out, "--scheduler", scheduler)
    assert (code, summary.split(";")[0]) == (0, "7 files done, 0 skipped, 0 failed")
    expected = _cli_tree(program, tree, tmp_path / "cli", 2)
    assert _kivor_files(out) == expected

    code, summary, _ = _batch(capsys, tree, out, "--scheduler", scheduler)
    assert (code, summary.split(";")[0]) == (0, "0 files done, 7 skipped, 0 failed")

    flipped = out / "sub" / "photo.kivor"
    data = bytearray(flipped.read_bytes())
    data[len(data) // 2] ^= 0x01
    flipped.write_bytes(bytes(data))
    cut = out / "noise-c2-d8-3x300.kivor"
    cut.write_bytes(cut.read_bytes()[:-5])
    (out / "scan.kivor").unlink()
    code, summary, _ = _batch(capsys, tree, out, "--scheduler", scheduler)
    assert (code, summary.split(";")[0]) == (0, "3 files done, 4 skipped, 0 failed")
    assert _kivor_files(out) == expected

    code, summary, _ = _batch(capsys, tree, out, "--scheduler", scheduler, "--level", "0")
    assert summary.startswith("7 files done")  # made at another level
    assert not list(out.rglob(".kivor-part-*"))


def test_decoding_restores_every_sample_and_lists_failures(tree, tmp_path, scheduler, capsys):
    coded, back = tmp_path / "coded", tmp_path / "back"
    assert _batch(capsys, tree, coded, "--scheduler", scheduler)[0] == 0
    code, summary, _ = _batch(capsys, coded, back, "--decode", "--scheduler", scheduler)
    assert (code, summary.split(";")[0]) == (0, "7 files done, 0 skipped, 0 failed")
    decoded = {p.relative_to(back).with_suffix(""): p for p in back.rglob("*") if p.is_file()}
    for source in tree.rglob("*"):
        if source.suffix in (".pgm", ".ppm", ".pam", ".png", ".bmp"):
            got = decoded[source.relative_to(tree).with_suffix("")]
            assert np.array_equal(_samples(got), _samples(source)), source

    image = back / "sub" / "smooth-c4-d8-129x65.pam"
    data = bytearray(image.read_bytes())
    data[-10] ^= 0x80
    image.write_bytes(bytes(data))
    damaged = coded / "scan.kivor"
    damaged.write_bytes(damaged.read_bytes()[:40])
    code, summary, err = _batch(capsys, coded, back, "--decode", "--scheduler", scheduler)
    assert code == 1 and "failed: scan.kivor:" in err and "corrupt data" in err
    assert summary.split(";")[0] == "1 files done, 5 skipped, 1 failed"
    assert np.array_equal(read_pnm(image)[0], _samples(tree / "sub" / "smooth-c4-d8-129x65.pam"))


def test_outputs_two_sources_claim_are_refused(tmp_path, scheduler, capsys):
    src = tmp_path / "src"
    src.mkdir()
    image = np.zeros((8, 8), np.uint8)
    Image.fromarray(image).save(src / "x.png")
    Image.fromarray(image).save(src / "x.bmp")
    code, summary, err = _batch(capsys, src, tmp_path / "out", "--scheduler", scheduler)
    assert code == 1 and "failed: x.png: same output as x.bmp" in err
    assert summary.startswith("1 files done, 0 skipped, 1 failed")
