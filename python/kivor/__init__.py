"""KIVOR lossless image coding for numpy arrays, bytes and files.

Arrays are uint8 (8-bit samples) or uint16 (9- to 16-bit samples) of shape
(H, W) for gray or (H, W, C) with C = 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA::

    import numpy as np, kivor
    data = kivor.encode(np.zeros((480, 640, 3), np.uint8), level=5)
    image = kivor.decode(data)        # the same array back
    kivor.info(data).bit_depth        # 8

Coding releases the GIL, so Python threads coding different images run in
parallel; ``threads=`` also spreads one image over several cores (the bytes do
not change). Failures raise KivorError subclasses carrying the library's
status and text; a bad dtype raises TypeError and a bad shape or value
InvalidArgumentError (a ValueError), before any work. Do not change an array
or buffer from another thread while a call codes it.

``import kivor.pillow`` adds the format to Pillow; ``python3 -m kivor.batch``
codes folder trees on a Dask cluster.
"""

from __future__ import annotations

import mmap
import os
from typing import NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from kivor._errors import (
    ERROR_INVALID_ARGUMENT,
    ERROR_LIMIT_EXCEEDED,
    ChecksumMismatchError,
    CorruptDataError,
    InputOutputError,
    InvalidArgumentError,
    KivorError,
    LimitExceededError,
    NotKivorError,
    OutOfMemoryError,
    OutputTooSmallError,
    UnreadableImageError,
    UnsupportedVersionError,
)
from kivor import _kivor

__all__ = [
    "encode", "decode", "info", "read", "write", "encode_file", "decode_file", "file_info",
    "library_version", "release_memory", "Info", "KivorError", "InvalidArgumentError", "CorruptDataError",
    "NotKivorError", "UnsupportedVersionError", "ChecksumMismatchError", "LimitExceededError",
    "OutOfMemoryError", "InputOutputError", "UnreadableImageError", "OutputTooSmallError",
    "DEFAULT_MAX_PIXELS", "DEFAULT_MAX_MEMORY", "FORMAT_VERSION",
]

#: The linked library's version; the package is built from the same sources.
__version__: str = _kivor.version()

#: Decoding limits for untrusted files: 2**28 pixels and 2 GiB of library memory.
DEFAULT_MAX_PIXELS: int = _kivor.DEFAULT_MAX_PIXELS
DEFAULT_MAX_MEMORY: int = _kivor.DEFAULT_MAX_MEMORY
#: The container format version of the files this library writes.
FORMAT_VERSION: int = _kivor.FORMAT_VERSION

_MAX_DIMENSION = 1 << 24
_NO_LIMIT = (1 << 64) - 1

BytesLike = Union[bytes, bytearray, memoryview, mmap.mmap]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Info(NamedTuple):
    """The header of a .kivor file."""

    width: int
    height: int
    channels: int  #: 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
    bit_depth: int  #: 8 .. 16; above 8 the samples decode as uint16
    maxval: int  #: the largest sample value the image declares
    level: int  #: the level the file is coded at, 0 .. 5 (level 6 files show 5)


def _info_of(fields: Tuple[int, ...]) -> Info:
    return Info(*fields[:6])


def library_version() -> str:
    """The version of libkivor the package is linked with ("MAJOR.MINOR.PATCH")."""
    return _kivor.version()


def _invalid(reason: str) -> InvalidArgumentError:
    return InvalidArgumentError(ERROR_INVALID_ARGUMENT, _kivor.status_text(ERROR_INVALID_ARGUMENT),
                                None, reason)


def _integer(value: object, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= int(value) <= high:
        raise _invalid(f"{name} must be {low}..{high}, not {value}")
    return int(value)


def _limit(value: Optional[int], name: str) -> int:
    return _NO_LIMIT if value is None else _integer(value, name, 0, _NO_LIMIT)


def _pixels(array: npt.ArrayLike) -> np.ndarray:
    """The array as the library takes it: native unsigned samples, 2 or 3
    dimensions, pixels contiguous in each row (copied only if they are not)."""
    a = np.asarray(array)
    if a.dtype.kind != "u" or a.dtype.itemsize not in (1, 2):
        raise TypeError(f"samples must be uint8 or uint16, not {a.dtype}")
    if not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    if a.ndim not in (2, 3) or (a.ndim == 3 and not 1 <= a.shape[2] <= 4):
        raise _invalid(f"shape must be (H, W) or (H, W, C) with C 1..4, not {a.shape}")
    height, width = a.shape[:2]
    if not (1 <= height <= _MAX_DIMENSION and 1 <= width <= _MAX_DIMENSION):
        raise _invalid(f"width and height must be 1..{_MAX_DIMENSION}, not {width}x{height}")
    item = a.dtype.itemsize
    channels = a.shape[2] if a.ndim == 3 else 1
    row = width * channels * item
    inner = (a.ndim == 2 or channels == 1 or a.strides[2] == item) and (
        width == 1 or a.strides[1] == channels * item)
    if not inner or (height > 1 and a.strides[0] < row):
        a = np.ascontiguousarray(a)
    return a


def _sample_range(a: np.ndarray, maxval: Optional[int], bits: Union[int, str, None]) -> int:
    """The maxval to code with (the bit depth follows from it)."""
    wide = a.dtype.itemsize == 2
    low_bits, full = (9, 65535) if wide else (1, 255)
    if maxval is not None and bits is not None:
        raise _invalid("give maxval or bits, not both")
    if bits == "auto":
        largest = int(a.max())
        return (1 << max(largest.bit_length(), low_bits)) - 1
    if bits is not None:
        if isinstance(bits, str):
            raise _invalid(f"bits must be an int or 'auto', not {bits!r}")
        return (1 << _integer(bits, "bits", low_bits, 16 if wide else 8)) - 1
    if maxval is None:
        return full
    # 2-byte samples need a maxval of 256 or more: only such files read back
    # as PNM with the same sample size.
    maxval = _integer(maxval, "maxval", 256 if wide else 1, full)
    if maxval < full and int(a.max()) > maxval:
        raise _invalid(f"a sample exceeds maxval {maxval}")
    return maxval


def encode(array: npt.ArrayLike, level: int = 2, threads: int = 1, *,
           maxval: Optional[int] = None, bits: Union[int, str, None] = None) -> bytes:
    """Codes an image into the bytes of a .kivor file.

    Args:
        array: uint8 or uint16 samples of shape (H, W) or (H, W, C), C 1..4.
            Any strides: rows may lie apart (a slice of a larger array is
            coded in place); only pixels that are not contiguous inside their
            rows make a copy.
        level: 0 (fastest) .. 5 (smallest), or 6: smaller still and slower,
            in level 5's format (``info`` then shows 5).
        threads: 1..64 threads for this image, 0 for every processor; the
            bytes are the same for any count.
        maxval: the largest sample value the image declares. uint8: 1..255
            (default 255). uint16: 256..65535 (default 65535), e.g. 1023 for
            10-bit data; the bit depth is the bit length of maxval.
        bits: instead of maxval, ``maxval = 2**bits - 1`` (uint8: 1..8, uint16:
            9..16), or "auto" for the smallest such maxval that holds the
            data's largest sample.

    Returns:
        The file's bytes, the same as the command line writes for the same
        image and level.

    Raises:
        TypeError: samples not uint8/uint16.
        InvalidArgumentError: shape, level, threads, maxval or samples out of range.
        OutOfMemoryError: the library could not get its workspace.
    """
    level = _integer(level, "level", 0, 6)
    threads = _integer(threads, "threads", 0, 64)
    a = _pixels(array)
    top = _sample_range(a, maxval, bits)
    bit_depth = 8 if a.dtype.itemsize == 1 else top.bit_length()
    return _kivor.encode(a, bit_depth, top, level, threads)


def info(data: BytesLike) -> Info:
    """The header of a .kivor file from its first bytes (32 are enough).

    Raises:
        NotKivorError, UnsupportedVersionError, CorruptDataError: the header
            is not one of a readable .kivor file.
    """
    return _info_of(_kivor.read_info(data))


def decode(data: BytesLike, threads: int = 1, *, out: Optional[np.ndarray] = None,
           max_pixels: Optional[int] = DEFAULT_MAX_PIXELS,
           max_memory: Optional[int] = DEFAULT_MAX_MEMORY) -> np.ndarray:
    """Decodes the bytes of a .kivor file into an array.

    Args:
        data: the whole file: bytes, bytearray, memoryview, mmap or any
            contiguous buffer.
        threads: 1..64, 0 for every processor.
        out: an array to decode into instead of a new one: the image's shape
            and dtype, pixels contiguous in each row, rows anywhere (a region
            of a larger array, say).
        max_pixels: refuse images of more pixels (None: no limit).
        max_memory: refuse images whose decoding needs more bytes of the
            library's own memory (None: no limit).

    Returns:
        uint8 (8-bit) or uint16 samples, shape (H, W) for gray, else (H, W, C).

    Raises:
        NotKivorError, UnsupportedVersionError, CorruptDataError: unreadable bytes.
        ChecksumMismatchError: decoded, but the samples are damaged; its
            ``image`` holds the damaged array.
        LimitExceededError: the image exceeds max_pixels or max_memory.
    """
    threads = _integer(threads, "threads", 0, 64)
    pixels_limit = _limit(max_pixels, "max_pixels")
    memory_limit = _limit(max_memory, "max_memory")
    head = info(data)
    # Checked before the output is allocated, which the library's own check
    # would come too late for.
    if head.width * head.height > pixels_limit:
        raise LimitExceededError(ERROR_LIMIT_EXCEEDED, _kivor.status_text(ERROR_LIMIT_EXCEEDED),
                                 None, f"{head.width}x{head.height} pixels, limit {pixels_limit}")
    shape: Tuple[int, ...] = (head.height, head.width)
    if head.channels > 1:
        shape += (head.channels,)
    dtype = np.uint8 if head.bit_depth == 8 else np.uint16
    if out is None:
        out = np.empty(shape, dtype)
    elif not isinstance(out, np.ndarray) or out.dtype != dtype or out.shape not in (
            shape, (head.height, head.width, head.channels)):
        raise _invalid(f"out must be a {np.dtype(dtype)} array of shape {shape}")
    try:
        _kivor.decode_into(data, out, threads, pixels_limit, memory_limit)
    except ChecksumMismatchError as e:
        e.image = out
        raise
    return out


def read(path: PathLike, threads: int = 1, *,
         max_pixels: Optional[int] = DEFAULT_MAX_PIXELS,
         max_memory: Optional[int] = DEFAULT_MAX_MEMORY) -> np.ndarray:
    """Reads a .kivor file into an array (see decode); OSError if it cannot be read."""
    with open(path, "rb") as f:
        data = f.read()
    return decode(data, threads, max_pixels=max_pixels, max_memory=max_memory)


def write(path: PathLike, array: npt.ArrayLike, level: int = 2, threads: int = 1, *,
          maxval: Optional[int] = None, bits: Union[int, str, None] = None) -> int:
    """Writes an array as a .kivor file (see encode) and returns its size in bytes."""
    data = encode(array, level, threads, maxval=maxval, bits=bits)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def encode_file(image_path: PathLike, kivor_path: PathLike, level: int = 2,
                threads: int = 1) -> Info:
    """Codes a PNM (P5, P6, P7), PNG or BMP file into a .kivor file.

    The library writes the output whole or not at all, replacing a file of
    that name. Returns the image's facts (level as coded).

    Raises:
        UnreadableImageError: the image cannot be read.
        InputOutputError: a file cannot be opened or written.
    """
    level = _integer(level, "level", 0, 6)
    threads = _integer(threads, "threads", 0, 64)
    return _info_of(_kivor.encode_file(image_path, kivor_path, level, threads))


def decode_file(kivor_path: PathLike, image_path: Optional[PathLike] = None, threads: int = 1,
                *, png_level: int = 0, max_pixels: Optional[int] = DEFAULT_MAX_PIXELS,
                max_memory: Optional[int] = DEFAULT_MAX_MEMORY) -> Info:
    """Decodes a .kivor file into an image file, or only verifies it.

    The output is PNG for a name ending in .png, BMP for .bmp, else PNM (P5
    gray, P6 RGB, P7 with alpha). With image_path None the file is decoded
    and checked without writing anything. Returns the file's header.

    Raises:
        the errors of decode, and InputOutputError when a file cannot be
        opened or written. After ChecksumMismatchError the image file is
        complete.
    """
    threads = _integer(threads, "threads", 0, 64)
    png_level = _integer(png_level, "png_level", 0, 9)
    return _info_of(_kivor.decode_file(kivor_path, image_path, threads,
                                       _limit(max_pixels, "max_pixels"),
                                       _limit(max_memory, "max_memory"), png_level))


def release_memory() -> None:
    """Frees the workspaces this thread keeps for its next image.

    A thread keeps the workspace of its last single-threaded encode and
    decode for its next image of the same shape, so many small images set up
    none after the first; that is up to a few tens of MiB per thread until the
    thread ends or calls this.
    """
    _kivor.release_memory()


def file_info(path: PathLike) -> Tuple[Info, int]:
    """The header of a .kivor file and the file's size in bytes."""
    fields, size = _kivor.read_file_info(path)
    return _info_of(fields), size
