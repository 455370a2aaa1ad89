"""The Pillow plugin: opening .kivor files as Pillow modes and saving Pillow
images as .kivor files, both ways against kivor.read / kivor.encode."""

import numpy as np
import pytest
from PIL import Image

import kivor
import kivor.pillow

MODES = [
    # Pillow mode, dtype, channels, encode keywords
    ("L", np.uint8, 1, {}),
    ("LA", np.uint8, 2, {}),
    ("RGB", np.uint8, 3, {}),
    ("RGBA", np.uint8, 4, {}),
    ("I;16", np.uint16, 1, {}),
    ("I;16", np.uint16, 1, {"maxval": 1023}),
]


def _array(dtype, channels, top=None):
    rng = np.random.default_rng(channels)
    top = top or np.iinfo(dtype).max
    shape = (45, 67) if channels == 1 else (45, 67, channels)
    return rng.integers(0, top, shape, dtype=dtype, endpoint=True)


@pytest.mark.parametrize("mode,dtype,channels,keywords", MODES)
def test_open_gives_the_mode_and_samples(mode, dtype, channels, keywords, tmp_path):
    a = _array(dtype, channels, keywords.get("maxval"))
    path = tmp_path / "x.kivor"
    kivor.write(path, a, 3, **keywords)
    with Image.open(path) as img:
        assert (img.format, img.mode, img.size) == ("KIVOR", mode, (67, 45))
        assert img.info["level"] == 3
        assert img.info["maxval"] == keywords.get("maxval", np.iinfo(dtype).max)
        assert np.array_equal(np.asarray(img), a)


@pytest.mark.parametrize("mode,dtype,channels,keywords", MODES)
def test_save_writes_what_encode_writes(mode, dtype, channels, keywords, tmp_path):
    a = _array(dtype, channels, keywords.get("maxval"))
    img = Image.fromarray(a, mode)
    path = tmp_path / "x.kivor"
    img.save(path, level=5, **keywords)  # the format follows the extension
    assert path.read_bytes() == kivor.encode(a, 5, **keywords)
    assert np.array_equal(kivor.read(path), a)


def test_save_takes_mode_i_within_16_bits_and_refuses_others(tmp_path):
    a = _array(np.uint16, 1)
    img = Image.fromarray(a.astype(np.int32), "I")
    img.save(tmp_path / "i.kivor")
    assert np.array_equal(kivor.read(tmp_path / "i.kivor"), a)
    with pytest.raises(OSError, match="0..65535"):
        Image.fromarray(np.full((4, 4), -1, np.int32), "I").save(tmp_path / "neg.kivor")
    with pytest.raises(OSError, match="convert"):
        Image.new("P", (4, 4)).save(tmp_path / "p.kivor")


@pytest.mark.parametrize("dtype,channels", [(np.uint16, 2), (np.uint16, 3), (np.uint16, 4)])
def test_images_pillow_cannot_hold_point_to_kivor_read(dtype, channels, tmp_path):
    path = tmp_path / "deep.kivor"
    kivor.write(path, _array(dtype, channels))
    with pytest.raises(kivor.pillow.UnsupportedModeError, match=r"kivor\.read"):
        Image.open(path)


def test_damaged_files_raise_kivor_errors_on_load(tmp_path):
    data = bytearray(kivor.encode(_array(np.uint8, 3)))
    data[len(data) // 2] ^= 0xFF
    path = tmp_path / "bad.kivor"
    path.write_bytes(bytes(data))
    with Image.open(path) as img:
        with pytest.raises(kivor.CorruptDataError):
            img.load()


def test_the_format_is_registered():
    assert Image.registered_extensions()[".kivor"] == "KIVOR"
    assert "KIVOR" in Image.SAVE and "KIVOR" in Image.OPEN
