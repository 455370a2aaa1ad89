"""Pillow support: ``import kivor.pillow`` registers the KIVOR format.

Then ``PIL.Image.open("x.kivor")`` gives mode L, LA, RGB or RGBA for 8-bit
files and I;16 for 9- to 16-bit gray (samples as stored, not scaled), and
``img.save("x.kivor", level=5)`` writes one from modes L, LA, RGB, RGBA, I;16
(and I, when every sample fits in 16 bits). Save options: ``level``,
``threads``, ``maxval`` and ``bits`` as for kivor.encode. Opened images carry
``info["bit_depth"]``, ``info["maxval"]`` and ``info["level"]``.

Pillow has no modes for 9- to 16-bit colour or gray+alpha: opening such a
file raises UnsupportedModeError; kivor.read gives them as numpy arrays.
"""

from __future__ import annotations

from typing import IO, Dict, Tuple, Union

import numpy as np
from PIL import Image, ImageFile

import kivor

__all__ = ["UnsupportedModeError", "KivorImageFile", "DECODE_THREADS"]

FORMAT = "KIVOR"
#: Threads each Pillow decode uses (0: every processor).
DECODE_THREADS = 1

_MODES: Dict[Tuple[int, bool], str] = {
    (1, False): "L", (2, False): "LA", (3, False): "RGB", (4, False): "RGBA", (1, True): "I;16",
}
_SAVE_MODES = {"L", "LA", "RGB", "RGBA", "I;16", "I;16L", "I;16B", "I"}


class UnsupportedModeError(ValueError):
    """A KIVOR image that Pillow has no mode for (16-bit colour or gray+alpha)."""


def _accept(prefix: bytes) -> bool:
    return prefix[:5] == b"KIVOR"


class KivorImageFile(ImageFile.ImageFile):
    """A .kivor file opened by Pillow; decoded whole on load."""

    format = FORMAT
    format_description = "KIVOR lossless image"

    def _open(self) -> None:
        head = kivor.info(self.fp.read(32))
        mode = _MODES.get((head.channels, head.bit_depth > 8))
        if mode is None:
            kind = {2: "gray+alpha", 3: "RGB", 4: "RGBA"}[head.channels]
            name = getattr(self.fp, "name", "image")
            raise UnsupportedModeError(
                f"{name}: {head.bit_depth}-bit {kind} has no Pillow mode; "
                "read it with kivor.read(path), which returns a numpy array")
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow 10.1 and later
        else:
            self.mode = mode
        self._size = (head.width, head.height)
        self.info.update(bit_depth=head.bit_depth, maxval=head.maxval, level=head.level)
        self.tile = [("kivor", (0, 0) + self.size, 0, None)]


class _KivorDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        self.fd.seek(0)
        pixels = kivor.decode(self.fd.read(), DECODE_THREADS)
        self.set_as_raw(pixels.tobytes(), self.mode)
        return -1, 0


def _save(im: Image.Image, fp: IO[bytes], filename: Union[str, bytes]) -> None:
    if im.mode not in _SAVE_MODES:
        raise OSError(f"cannot write mode {im.mode} as KIVOR; convert to L, LA, RGB or RGBA")
    pixels = np.asarray(im)
    if im.mode == "I":
        if pixels.size and (pixels.min() < 0 or pixels.max() > 65535):
            raise OSError("cannot write mode I samples outside 0..65535 as KIVOR")
        pixels = pixels.astype(np.uint16)
    o = im.encoderinfo
    fp.write(kivor.encode(pixels, o.get("level", 2), o.get("threads", 1),
                          maxval=o.get("maxval"), bits=o.get("bits")))


Image.register_open(FORMAT, KivorImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".kivor")
Image.register_mime(FORMAT, "image/x-kivor")
Image.register_decoder("kivor", _KivorDecoder)
