"""Arrays and bytes through kivor.encode / decode / info / read / write and
the file helpers: byte-exact against the format vectors and the command line,
round trips of every dtype and channel count, strided inputs and outputs."""

import mmap

import numpy as np
import pytest

import kivor
from kivor.batch import read_pnm

from conftest import VECTORS, write_pnm

ENCODE_IMAGES = sorted(p for p in (VECTORS / "encode").iterdir() if p.suffix != ".kivor")
DECODE_FILES = sorted((VECTORS / "decode").glob("*.kivor"))


@pytest.mark.parametrize("image", ENCODE_IMAGES, ids=lambda p: p.stem)
def test_vector_images_encode_to_the_vector_files_at_every_level(image):
    pixels, maxval = read_pnm(image)
    for level in range(6):
        expected = image.with_name(f"{image.stem}.L{level}.kivor").read_bytes()
        got = kivor.encode(pixels, level, maxval=maxval)
        assert got == expected, f"level {level}: first difference at byte " \
            f"{next((i for i, (x, y) in enumerate(zip(got, expected)) if x != y), min(len(got), len(expected)))}"
    assert np.array_equal(kivor.decode(got), pixels)


@pytest.mark.parametrize("file", DECODE_FILES, ids=lambda p: p.stem)
def test_vector_files_decode_to_their_images(file):
    expected, maxval = read_pnm(file.with_suffix(".pnm"))
    data = file.read_bytes()
    got = kivor.decode(data, threads=2)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)
    head = kivor.info(data)
    assert (head.width, head.height, head.maxval) == (expected.shape[1], expected.shape[0], maxval)


RANDOM_CASES = [
    # dtype, shape, encode keywords, expected (bit depth, maxval)
    (np.uint8, (1, 1), {}, (8, 255)),
    (np.uint8, (129, 257), {}, (8, 255)),
    (np.uint8, (40, 33, 1), {}, (8, 255)),
    (np.uint8, (40, 33, 2), {}, (8, 255)),
    (np.uint8, (40, 33, 3), {}, (8, 255)),
    (np.uint8, (131, 300, 4), {}, (8, 255)),
    (np.uint16, (1, 1), {}, (16, 65535)),
    (np.uint16, (70, 129, 2), {}, (16, 65535)),
    (np.uint16, (40, 33, 3), {}, (16, 65535)),
    (np.uint16, (40, 33, 4), {}, (16, 65535)),
    (np.uint16, (130, 70, 3), {"maxval": 1023}, (10, 1023)),
    (np.uint16, (30, 20), {"bits": 12}, (12, 4095)),
    (np.uint8, (30, 20, 3), {"maxval": 100}, (8, 100)),
]


@pytest.mark.parametrize("dtype,shape,keywords,depth", RANDOM_CASES)
def test_random_arrays_round_trip(dtype, shape, keywords, depth):
    rng = np.random.default_rng(sum(shape))
    top = depth[1]
    a = rng.integers(0, top, shape, dtype=dtype, endpoint=True)
    data = kivor.encode(a, level=len(shape), **keywords)
    back = kivor.decode(data)
    want_shape = shape[:2] if len(shape) == 2 or shape[2] == 1 else shape
    assert back.dtype == dtype and back.shape == want_shape
    assert np.array_equal(back.reshape(shape), a)
    channels = 1 if len(shape) == 2 else shape[2]
    assert kivor.info(data) == (shape[1], shape[0], channels, depth[0], depth[1], len(shape))
    assert kivor.encode(a, level=len(shape), threads=4, **keywords) == data


@pytest.mark.parametrize("dtype,channels,maxval", [
    (np.uint8, 1, 255), (np.uint8, 2, 255), (np.uint8, 3, 255), (np.uint8, 4, 200),
    (np.uint16, 3, 1023), (np.uint16, 2, 65535), (np.uint16, 1, 511),
])
def test_bytes_equal_the_command_lines_for_the_same_image(dtype, channels, maxval, tmp_path,
                                                          cli_encode):
    rng = np.random.default_rng(channels * maxval)
    # Smooth content with noise, so the encoder's modes all get a say.
    y, x = np.mgrid[0:150, 0:290]
    base = (x * 3 + y * 2)[..., None] * np.arange(1, channels + 1)
    a = np.clip(base % (maxval + 1) + rng.integers(0, 3, base.shape), 0, maxval).astype(dtype)
    a = a[..., 0] if channels == 1 else a
    image = tmp_path / "image.pnm"
    write_pnm(image, a, maxval)
    for level in (0, 2, 5, 6):
        assert kivor.encode(a, level, maxval=maxval) == cli_encode(image, level), level


def _big(dtype=np.uint8, channels=3):
    rng = np.random.default_rng(7)
    return rng.integers(0, 1 << (8 * np.dtype(dtype).itemsize), (90, 140, channels), dtype=dtype)


@pytest.mark.parametrize("name,view,copies", [
    ("every third row", lambda a: a[::3], False),
    ("sub-rectangle", lambda a: a[10:70, 33:101], False),
    ("one row", lambda a: a[5:6, 3:90], False),
    ("one column", lambda a: a[:, 7:8], False),
    ("gray plane of a 3-D array", lambda a: a[:, :, 1:2][::2], True),
    ("Fortran order", np.asfortranarray, True),
    ("rows upside down", lambda a: a[::-1], True),
    ("columns right to left", lambda a: a[:, ::-1], True),
    ("three channels of four", lambda a: np.concatenate([a, a[..., :1]], axis=2)[..., 1:], True),
])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_strided_arrays_code_like_their_contiguous_copies(name, view, copies, dtype):
    v = view(_big(dtype))
    assert (kivor._pixels(v) is not v) == copies
    data = kivor.encode(v)
    assert data == kivor.encode(np.ascontiguousarray(v))
    assert np.array_equal(kivor.decode(data).reshape(v.shape), v)


def test_decoding_into_a_region_of_a_larger_array_leaves_the_rest():
    image = _big(np.uint16, 4)[:50, :60]
    canvas = np.zeros((80, 100, 4), np.uint16)
    region = canvas[20:70, 30:90]
    assert kivor.decode(kivor.encode(image), out=region) is region
    assert np.array_equal(region, image)
    canvas[20:70, 30:90] = 0
    assert not canvas.any()


def test_decode_refuses_an_out_array_of_another_shape_or_dtype():
    data = kivor.encode(np.zeros((4, 5, 3), np.uint8))
    for out in (np.zeros((4, 5), np.uint8), np.zeros((4, 5, 3), np.uint16),
                np.zeros((5, 4, 3), np.uint8)):
        with pytest.raises(kivor.InvalidArgumentError):
            kivor.decode(data, out=out)
    with pytest.raises(ValueError):  # pixels not contiguous inside rows
        kivor.decode(data, out=np.zeros((4, 10, 3), np.uint8)[:, ::2])


@pytest.mark.parametrize("dtype,top,keywords,depth", [
    (np.uint8, 100, {"bits": "auto"}, (8, 127)),
    (np.uint8, 0, {"bits": "auto"}, (8, 1)),
    (np.uint8, 255, {"bits": "auto"}, (8, 255)),
    (np.uint8, 3, {"bits": 2}, (8, 3)),
    (np.uint16, 100, {"bits": "auto"}, (9, 511)),
    (np.uint16, 1000, {"bits": "auto"}, (10, 1023)),
    (np.uint16, 4096, {"bits": "auto"}, (13, 8191)),
    (np.uint16, 65535, {"bits": "auto"}, (16, 65535)),
    (np.uint16, 1000, {"maxval": 1000}, (10, 1000)),
    (np.uint16, 300, {"maxval": 256}, None),  # a sample above maxval
    (np.uint16, 100, {"maxval": 200}, None),  # 2-byte samples need maxval >= 256
    (np.uint8, 100, {"maxval": 256}, None),
    (np.uint8, 100, {"maxval": 0}, None),
    (np.uint16, 100, {"bits": 8}, None),
    (np.uint8, 100, {"bits": 9}, None),
    (np.uint16, 100, {"bits": "many"}, None),
    (np.uint16, 100, {"bits": 10, "maxval": 1023}, None),
])
def test_maxval_and_bits_give_the_bit_depth(dtype, top, keywords, depth):
    a = np.full((3, 4), top, dtype)
    if depth is None:
        with pytest.raises(kivor.InvalidArgumentError):
            kivor.encode(a, **keywords)
        return
    head = kivor.info(kivor.encode(a, **keywords))
    assert (head.bit_depth, head.maxval) == depth


def test_byte_swapped_samples_are_taken():
    a = _big(np.uint16)
    assert kivor.encode(a.astype(">u2")) == kivor.encode(a)


def test_data_arguments_take_any_buffer(tmp_path):
    a = _big()
    data = kivor.encode(a)
    path = tmp_path / "x.kivor"
    path.write_bytes(b"pad" + data)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        views = [data, bytearray(data), memoryview(data), memoryview(m)[3:],
                 np.frombuffer(data, np.uint8), memoryview(bytearray(data)).toreadonly()]
        for v in views:
            assert kivor.info(v) == kivor.info(data)
            assert np.array_equal(kivor.decode(v), a), type(v)
        del views  # the map closes only without exports


def test_read_write_and_the_file_helpers(tmp_path, program):
    a = _big(np.uint16, 2) >> 4
    path = tmp_path / "a.kivor"
    assert kivor.write(path, a, 4, maxval=4095) == path.stat().st_size
    assert np.array_equal(kivor.read(path), a)
    head, size = kivor.file_info(path)
    assert head == kivor.Info(140, 90, 2, 12, 4095, 4) and size == path.stat().st_size

    # A file round trip through the library's own image reader and writer.
    image = tmp_path / "a.pam"
    assert kivor.decode_file(path, image) == head
    assert np.array_equal(read_pnm(image)[0], a)
    again = tmp_path / "again.kivor"
    assert kivor.encode_file(image, again, level=4) == head
    assert again.read_bytes() == path.read_bytes()
    assert kivor.decode_file(again) == head  # verify only
    assert kivor.library_version() == kivor.__version__
