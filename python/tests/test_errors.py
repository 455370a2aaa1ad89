"""Every error class from bad arguments and damaged bytes, and damaged files
of every kind that must raise, never crash."""

import numpy as np
import pytest

import kivor
from kivor import _kivor

from conftest import VECTORS


def _image():
    rng = np.random.default_rng(3)
    return rng.integers(0, 256, (64, 64, 3), dtype=np.uint8)


@pytest.mark.parametrize("call,error", [
    (lambda: kivor.encode(np.zeros((4, 4), np.float32)), TypeError),
    (lambda: kivor.encode(np.zeros((4, 4), np.int16)), TypeError),
    (lambda: kivor.encode([[1, 2], [3, 4]]), TypeError),  # int64 samples
    (lambda: kivor.encode(np.zeros((4, 4), np.uint32)), TypeError),
    (lambda: kivor.encode(np.zeros((4, 4), np.uint8), level="2"), TypeError),
    (lambda: kivor.encode(np.zeros((4, 4), np.uint8), threads=1.0), TypeError),
    (lambda: kivor.encode(np.zeros((4, 4), np.uint8), maxval=True), TypeError),
    (lambda: kivor.decode("not bytes"), TypeError),
    (lambda: kivor.info(12), TypeError),
    (lambda: kivor.decode(memoryview(bytes(64))[::2]), BufferError),
    (lambda: kivor.encode(np.zeros(16, np.uint8)), kivor.InvalidArgumentError),
    (lambda: kivor.encode(np.zeros((2, 2, 2, 2), np.uint8)), kivor.InvalidArgumentError),
    (lambda: kivor.encode(np.zeros((4, 4, 5), np.uint8)), kivor.InvalidArgumentError),
    (lambda: kivor.encode(np.zeros((4, 4, 0), np.uint8)), kivor.InvalidArgumentError),
    (lambda: kivor.encode(np.zeros((0, 4), np.uint8)), kivor.InvalidArgumentError),
    (lambda: kivor.encode(np.zeros((4, 4), np.uint8), level=7), kivor.InvalidArgumentError),
    (lambda: kivor.encode(np.zeros((4, 4), np.uint8), level=-1), kivor.InvalidArgumentError),
    (lambda: kivor.encode(np.zeros((4, 4), np.uint8), threads=65), kivor.InvalidArgumentError),
    (lambda: kivor.decode(kivor.encode(_image()), threads=-1), kivor.InvalidArgumentError),
    (lambda: kivor.decode(kivor.encode(_image()), max_pixels=-1), kivor.InvalidArgumentError),
    (lambda: kivor.decode_file("x.kivor", png_level=10), kivor.InvalidArgumentError),
])
def test_bad_arguments_raise_before_any_work(call, error):
    with pytest.raises(error):
        call()


def test_invalid_argument_errors_are_value_errors():
    assert issubclass(kivor.InvalidArgumentError, ValueError)
    with pytest.raises(ValueError):
        kivor.encode(np.zeros((4, 4), np.uint8), level=9)


def _edit(offset, value):
    def edit(data):
        b = bytearray(data)
        b[offset] = value if value >= 0 else b[offset] ^ 0x40
        return bytes(b)
    return edit


DAMAGE = [
    # what, edit of a valid 64x64 RGB file, error class, status
    ("empty", lambda d: b"", kivor.NotKivorError, 2),
    ("short header", lambda d: d[:20], kivor.NotKivorError, 2),
    ("no magic", _edit(0, ord("k")), kivor.NotKivorError, 2),
    ("another format version", _edit(5, 99), kivor.UnsupportedVersionError, 3),
    ("five channels", _edit(14, 5), kivor.CorruptDataError, 4),
    ("bit depth 17", _edit(15, 17), kivor.CorruptDataError, 4),
    ("cut in the records", lambda d: d[:len(d) // 2], kivor.CorruptDataError, 4),
    ("checksum changed", _edit(-1, -1), kivor.ChecksumMismatchError, 5),
]


@pytest.mark.parametrize("what,damage,error,status", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_bytes_raise_their_class_with_status_and_text(what, damage, error, status):
    data = damage(kivor.encode(_image()))
    with pytest.raises(error) as caught:
        kivor.decode(data)
    assert type(caught.value) is error
    assert caught.value.status == status
    assert caught.value.text == _kivor.status_text(status)
    assert caught.value.text in str(caught.value)
    assert isinstance(caught.value, kivor.KivorError)


def test_a_checksum_mismatch_carries_the_whole_damaged_image():
    a = _image()
    data = bytearray(kivor.encode(a, level=0))
    data[len(data) // 2] ^= 1
    with pytest.raises(kivor.ChecksumMismatchError) as caught:
        kivor.decode(bytes(data))
    image = caught.value.image
    assert image.shape == a.shape and 0 < np.count_nonzero(image != a) < a.size // 4
    assert isinstance(caught.value, kivor.CorruptDataError)


def test_limits_raise_limit_exceeded():
    data = kivor.encode(_image())
    for limits in ({"max_pixels": 64 * 64 - 1}, {"max_memory": 1000}):
        with pytest.raises(kivor.LimitExceededError) as caught:
            kivor.decode(data, **limits)
        assert caught.value.status == 6
    assert kivor.decode(data, max_pixels=64 * 64, max_memory=None).shape == (64, 64, 3)


def test_file_helper_errors_name_the_file(tmp_path):
    junk = tmp_path / "junk.ppm"
    junk.write_bytes(b"P9 not an image")
    with pytest.raises(kivor.UnreadableImageError) as caught:
        kivor.encode_file(junk, tmp_path / "out.kivor")
    assert str(junk) in str(caught.value) and caught.value.status == 10
    assert not (tmp_path / "out.kivor").exists()
    for call in (lambda: kivor.decode_file(tmp_path / "missing.kivor"),
                 lambda: kivor.file_info(tmp_path / "missing.kivor")):
        with pytest.raises(kivor.InputOutputError) as caught:
            call()
        assert caught.value.status == 8
    good = tmp_path / "good.kivor"
    kivor.write(good, _image())
    with pytest.raises(kivor.InputOutputError):
        kivor.decode_file(good, tmp_path / "no" / "such" / "folder.ppm")
    with pytest.raises(FileNotFoundError):
        kivor.read(tmp_path / "missing.kivor")


def test_errors_survive_pickling():
    import pickle
    e = kivor.CorruptDataError(4, "corrupt data", "x.kivor")
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is kivor.CorruptDataError and str(back) == str(e) == "x.kivor: corrupt data"


def _damaged_versions(data, rng):
    """Truncations at many points, flipped bytes and random tails."""
    n = len(data)
    for cut in sorted({*range(0, 40), *rng.integers(40, n, 24).tolist(), n - 1}):
        yield data[:cut]
    for _ in range(40):
        b = bytearray(data)
        for pos in rng.integers(0, n, rng.integers(1, 4)):
            b[pos] ^= 1 << int(rng.integers(0, 8))
        yield bytes(b)
    for keep in (32, 40, n // 2):
        yield data[:keep] + rng.integers(0, 256, n - keep, dtype=np.uint8).tobytes()
    yield rng.integers(0, 256, n, dtype=np.uint8).tobytes()


@pytest.mark.parametrize("file", sorted((VECTORS / "decode").glob("*.kivor")),
                         ids=lambda p: p.stem)
def test_damaged_vector_files_raise_kivor_errors_and_never_crash(file):
    rng = np.random.default_rng(len(file.name))
    data = file.read_bytes()
    for i, damaged in enumerate(_damaged_versions(data, rng)):
        try:
            kivor.info(damaged)
            image = kivor.decode(damaged, threads=i % 3)
        except kivor.KivorError:
            continue
        # A flip may land on bits the decoder never reads; then every sample
        # must still be right.
        assert np.array_equal(image, kivor.decode(data)), f"damaged version {i}"
