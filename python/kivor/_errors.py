"""The exceptions of the kivor package, one class per library status.

Every class carries the library's ``status`` (an int, a ``kv_status`` value)
and its fixed English ``text`` (``kv_status_text``). Damage of any kind derives
from CorruptDataError, so one ``except`` catches every unreadable file.
"""

from __future__ import annotations

from typing import Dict, Optional, Type, Union
import os

OK = 0
ERROR_INVALID_ARGUMENT = 1
ERROR_NOT_KIVOR = 2
ERROR_UNSUPPORTED_VERSION = 3
ERROR_CORRUPT = 4
ERROR_CHECKSUM_MISMATCH = 5
ERROR_LIMIT_EXCEEDED = 6
ERROR_OUT_OF_MEMORY = 7
ERROR_IO = 8
ERROR_OUTPUT_TOO_SMALL = 9
ERROR_UNREADABLE_IMAGE = 10


class KivorError(Exception):
    """A failure the library reported.

    Attributes:
        status: the library's status code (``kv_status``), e.g. 4.
        text: the library's text for it, e.g. ``"corrupt data"``.
        detail: what the failure is about (a path), or None.
        reason: why, when the binding found the fault itself, or None.
    """

    status: int
    text: str
    detail: Optional[str]
    reason: Optional[str]

    def __init__(self, status: int, text: str, detail: Optional[str] = None,
                 reason: Optional[str] = None) -> None:
        self.status = status
        self.text = text
        self.detail = detail
        self.reason = reason
        message = f"{detail}: {text}" if detail else text
        super().__init__(f"{message} ({reason})" if reason else message)

    def __reduce__(self):  # type: ignore[no-untyped-def]
        # Errors cross process boundaries in the batch's Dask workers.
        return (type(self), (self.status, self.text, self.detail, self.reason))


class InvalidArgumentError(KivorError, ValueError):
    """An argument out of range (also a ValueError)."""


class CorruptDataError(KivorError):
    """Bytes the decoder rejects: damaged framing, header or records."""


class NotKivorError(CorruptDataError):
    """Shorter than a header, or no KIVOR magic."""


class UnsupportedVersionError(CorruptDataError):
    """A KIVOR file of a format version this library does not read."""


class ChecksumMismatchError(CorruptDataError):
    """Decoded completely, but the samples differ from the encoder's.

    ``image`` holds the whole (damaged) decoded array when the error comes
    from kivor.decode or kivor.read; the output file of kivor.decode_file is
    complete.
    """

    image: object = None


class LimitExceededError(KivorError):
    """The image is larger than the caller's limits allow."""


class OutOfMemoryError(KivorError, MemoryError):
    """The library could not allocate its workspace (also a MemoryError)."""


class InputOutputError(KivorError):
    """A file could not be opened, read, written or closed."""


class UnreadableImageError(KivorError):
    """An image file that is not PNM P5/P6/P7, PNG or BMP of a supported kind."""


class OutputTooSmallError(KivorError):
    """An output buffer too small for the result."""


_CLASSES: Dict[int, Type[KivorError]] = {
    ERROR_INVALID_ARGUMENT: InvalidArgumentError,
    ERROR_NOT_KIVOR: NotKivorError,
    ERROR_UNSUPPORTED_VERSION: UnsupportedVersionError,
    ERROR_CORRUPT: CorruptDataError,
    ERROR_CHECKSUM_MISMATCH: ChecksumMismatchError,
    ERROR_LIMIT_EXCEEDED: LimitExceededError,
    ERROR_OUT_OF_MEMORY: OutOfMemoryError,
    ERROR_IO: InputOutputError,
    ERROR_OUTPUT_TOO_SMALL: OutputTooSmallError,
    ERROR_UNREADABLE_IMAGE: UnreadableImageError,
}


def from_status(status: int, text: str, detail: Union[str, bytes, None] = None) -> KivorError:
    """The exception for a library status; the C binding raises what this returns."""
    if isinstance(detail, bytes):
        detail = os.fsdecode(detail)
    return _CLASSES.get(status, KivorError)(status, text, detail)
