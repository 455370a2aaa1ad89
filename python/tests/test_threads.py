"""The GIL is released while the library codes: a pure-Python thread keeps
running during one long call, and threads coding different images at once
get the same results as one after another."""

import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kivor


def _photo(height=1536, width=2048, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    ramp = x[..., None] + y[..., None] * np.array([1, 2, 3])
    return (ramp % 256 + rng.integers(0, 8, ramp.shape)).astype(np.uint8)


def _python_ran_inside(call):
    """Whether a counting thread made progress in the middle half of call().

    While a C call holds the GIL no Python thread can run at all, so a stamp
    well inside the call proves the GIL was free; scheduling can only make a
    released GIL look held, never the reverse."""
    stamps = []
    started, stop = threading.Event(), threading.Event()

    def count():
        n = 0
        started.set()
        while not stop.is_set():
            n += 1
            if n % 256 == 0:
                stamps.append(time.perf_counter())

    thread = threading.Thread(target=count)
    thread.start()
    started.wait()
    t0 = time.perf_counter()
    call()
    t1 = time.perf_counter()
    stop.set()
    thread.join()
    quarter = (t1 - t0) / 4
    return any(t0 + quarter < s < t1 - quarter for s in stamps)


@pytest.mark.parametrize("what", ["encode", "decode"])
def test_the_gil_is_released_while_coding(what):
    image = _photo()
    if what == "encode":
        call = lambda: kivor.encode(image, level=5)  # noqa: E731
    else:
        data = kivor.encode(image, level=0)
        call = lambda: kivor.decode(data)  # noqa: E731
    # A loaded machine may keep the counting thread off every core for one
    # whole call; it cannot do so five times running.
    assert any(_python_ran_inside(call) for _ in range(5))


def test_the_probe_sees_a_call_that_holds_the_gil():
    # The regular-expression engine keeps the GIL while it backtracks.
    assert not _python_ran_inside(lambda: re.match(r"(a+)+b", "a" * 21))


def test_threads_coding_different_images_at_once_match_one_at_a_time():
    images = [_photo(300, 500, seed) for seed in range(6)]
    expected = [kivor.encode(a, level=2) for a in images]
    with ThreadPoolExecutor(3) as pool:
        coded = list(pool.map(lambda a: kivor.encode(a, level=2), images))
        decoded = list(pool.map(kivor.decode, coded))
    assert coded == expected
    assert all(np.array_equal(a, b) for a, b in zip(images, decoded))


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_a_thread_keeps_its_workspace_until_it_releases_it():
    """The workspace kept for the next image is this thread's resident
    memory until release_memory(); coding afterwards still gives the same
    bytes."""
    image = _photo(512, 2048)
    first = kivor.encode(image, level=2)
    before = _resident_bytes()
    kivor.release_memory()
    after = _resident_bytes()
    assert before - after > 256 << 10
    kivor.release_memory()
    assert kivor.encode(image, level=2) == first
