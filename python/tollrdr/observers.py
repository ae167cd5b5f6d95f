"""Watching the calls a reader makes.

:meth:`Reader.observe` registers a callback that receives a :class:`Call`
after every call on that reader (:meth:`Library.observe`: on every reader of
the library, and the library's own calls), failures included. Keys never
reach an observer: an M1 key, and the key bytes of data written to or read
from a sector trailer, arrive as :class:`Masked`.

:class:`Printer` is a ready-made observer that prints one line per step,
APDUs the way a card tracer shows them::

    > 00A4000002DF01
    < 9000
    = JT_LEDDisplay(red=ON, green=OFF, blue=KEEP)
    ! JT_ReadBlock(block=4, key_type=A): JT_ReadBlock failed: -2000 ...
"""

from __future__ import annotations

import dataclasses
import enum
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, TextIO

from .errors import ReaderError
from .values import Response


class Masked:
    """A value hidden from observers: its text shows ``*`` in place of each
    hex digit of a key."""

    __slots__ = ("_shown",)

    def __init__(self, shown: str) -> None:
        self._shown = shown

    def __repr__(self) -> str:
        return self._shown

    __str__ = __repr__

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Masked) and other._shown == self._shown

    def __hash__(self) -> int:
        return hash(self._shown)


#: A six-byte key as observers see it.
MASKED_KEY = Masked("*" * 12)


@dataclass(frozen=True)
class Call:
    """One finished call.

    Attributes:
        name: the exported function, e.g. ``"JT_CPUCommand"``.
        handle: the reader's handle, or ``None`` for a library call.
        args: the method's arguments by name (keys masked).
        result: what the method returned (``None`` for nothing or on failure).
        error: the exception it raised, or ``None``.
        seconds: how long the call took.
    """

    name: str
    handle: int | None
    args: dict[str, Any]
    result: Any = None
    error: ReaderError | None = None
    seconds: float = 0.0
    #: For APDU calls: the command sent and the SAM socket (``None``: the card).
    apdu: bytes | None = field(default=None, repr=False)
    socket: int | None = field(default=None, repr=False)


Observer = Callable[[Call], None]


def _show(value: Any) -> str:
    """A value as the printer shows it: bytes as hex, enum members by name."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex().upper()
    if isinstance(value, enum.Enum):
        return value.name
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        fields = ", ".join(
            f"{f.name}={_show(getattr(value, f.name))}" for f in dataclasses.fields(value)
        )
        return f"{type(value).__name__}({fields})"
    return repr(value)


class Printer:
    """An observer that prints every call, one line per step: ``> HEX`` for
    an APDU sent and ``< HEX`` for the reply data and status word (with
    ``SAM n`` before the hex for a SAM), ``= name(args) -> result`` for any
    other call and ``! name(args): error`` for a failure.

    Args:
        file: where to print (default: standard output at the time of the
            call).
        apdus_only: print only the APDU lines.
    """

    def __init__(self, file: TextIO | None = None, *, apdus_only: bool = False) -> None:
        self.file = file
        self.apdus_only = apdus_only

    def __call__(self, call: Call) -> None:
        out = self.file if self.file is not None else sys.stdout
        for line in self.lines(call):
            print(line, file=out)

    def lines(self, call: Call) -> list[str]:
        """The lines printed for a call."""
        if call.apdu is not None:
            tag = "" if call.socket is None else f"SAM {call.socket} "
            lines = [f"> {tag}{call.apdu.hex().upper()}"]
            if isinstance(call.result, Response):
                lines.append(f"< {tag}{call.result.hex()}")
            elif call.error is not None:
                lines.append(f"< {tag}! {call.error}")
            return lines
        if self.apdus_only:
            return []
        args = ", ".join(f"{k}={_show(v)}" for k, v in call.args.items())
        head = f"{call.name}({args})"
        if call.error is not None:
            return [f"! {head}: {call.error}"]
        if call.result is None:
            return [f"= {head}"]
        return [f"= {head} -> {_show(call.result)}"]
