"""Shared fixtures: the repository's test files, the command-line program,
and a PNM writer for handing arrays to it."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
VECTORS = REPO / "tests" / "fixtures" / "vectors"


def write_pnm(path: Path, a: np.ndarray, maxval: int) -> None:
    """P5 / P6 / P7 with big-endian samples above maxval 255, as PNM wants."""
    height, width = a.shape[:2]
    channels = a.shape[2] if a.ndim == 3 else 1
    if channels in (1, 3):
        head = f"P{5 if channels == 1 else 6}\n{width} {height}\n{maxval}\n"
    else:
        kind = "GRAYSCALE_ALPHA" if channels == 2 else "RGB_ALPHA"
        head = (f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {channels}\nMAXVAL {maxval}\n"
                f"TUPLTYPE {kind}\nENDHDR\n")
    samples = a.astype(">u2" if maxval > 255 else np.uint8)
    path.write_bytes(head.encode() + samples.tobytes())


@pytest.fixture(scope="session")
def program() -> Path:
    """kivor_avx2: $KIVOR_PROGRAM, else the build folders' program."""
    given = os.environ.get("KIVOR_PROGRAM")
    if given:
        if not os.access(given, os.X_OK):
            pytest.fail(f"KIVOR_PROGRAM={given} is not an executable")
        return Path(given)
    for folder in (os.environ.get("KIVOR_BUILD_DIR"), REPO / "build-py", REPO / "build"):
        if folder and (Path(folder) / "kivor_avx2").is_file():
            return Path(folder) / "kivor_avx2"
    pytest.skip("no kivor_avx2: set KIVOR_PROGRAM")


@pytest.fixture(scope="session")
def cli_encode(program, tmp_path_factory):
    """Encodes an image file with the program; returns the .kivor bytes."""
    folder = tmp_path_factory.mktemp("cli")

    def run(image: Path, level: int) -> bytes:
        out = folder / (image.name + ".kivor")
        subprocess.run([str(program), "c", str(image), str(out), f"-{level}", "-q"], check=True)
        return out.read_bytes()

    return run


