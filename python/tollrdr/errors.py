"""The exceptions of the package: every failure of a library call raises a
:class:`ReaderError` that says which call failed and why.

The interface codes of the ``JT_`` functions fall into families, each with
its class:

========================  ==================================  =====================
code                      meaning                             raised as
========================  ==================================  =====================
-1                        no card (no SAM for ``sam_reset``)  :class:`NoCardError`
-2, -3                    opening / closing the card failed   :class:`CardError`
-100, -1001, -1002        device: no answer, occupied,        :class:`DeviceError`
                          cannot be opened
-1000, -1003..-1005       bad argument, handle not open,      :class:`BadArgumentError`
                          red/green/blue LED value wrong
-2000, last error 252     no response in time                 :class:`LinkError`
-2000, last error 253     link not connected                  :class:`LinkError`
-2000, last error 3       the card left the field             :class:`NoCardError`
-2000, any other          the reader refused (the raw code    :class:`ReaderError`
                          is the reader's return code)
========================  ==================================  =====================

What every number means in words comes from the one table of meanings the
tool, its trace decoder and the C# binding read too (``tollrdr._meanings``,
generated from the project's tools/meanings/meanings.tsv).

The CPC card functions return card results instead, which keep their
numbers: a card's or SAM's status word raises :class:`CardStatus` (``sw1``,
``sw2``), a reader or link code 1..255 a :class:`ReaderError` or
:class:`LinkError` whose ``code`` is that number, -1000 (handle not open) a
:class:`BadArgumentError`, and -1 (the library refused the call, e.g. for a
missing key file, or the card answered 0000) a :class:`ReaderError`.
"""

from __future__ import annotations

from ._meanings import ROWS as _MEANING_ROWS

#: What each interface code means (the library's own texts, in GBK, are
#: read from the library and carried as :attr:`ReaderError.text`).
INTERFACE_CODES: dict[int, str] = {
    int(code): meaning for kind, code, _, meaning in _MEANING_ROWS if kind == "interface"
}

#: The library's own raw codes, seen as last errors and in card results.
LINK_TIMEOUT = 252
LINK_NOT_CONNECTED = 253
RAW_CODES: dict[int, str] = {
    int(code): meaning for kind, code, _, meaning in _MEANING_ROWS if kind == "link"
}

#: The reader's return code for a card that is not (or no longer) in the field.
READER_NO_CARD = 3


def reader_code_meaning(code: int, request: int | None = None) -> str:
    """What a reader's return code means, in answer to the request code
    ``request`` when known (``""`` when the table has nothing for it)."""
    for kind, number, requests, meaning in _MEANING_ROWS:
        if kind != "reader" or int(number) != code:
            continue
        if requests == "*":
            return meaning
        if request is not None and request in {int(r, 16) for r in requests.split(",")}:
            return meaning
    return ""


def status_word_meaning(sw: int) -> str:
    """What a status word means (``"file not found"`` for 0x6A82; ``""``
    when the table does not know it)."""
    digits = f"{sw & 0xFFFF:04X}"
    for kind, pattern, _, meaning in _MEANING_ROWS:
        if kind == "status" and all(p in ("X", d) for p, d in zip(pattern, digits)):
            return meaning
    return ""


def request_of_call(call: str) -> int | None:
    """The request code an exported function sends (``0x91`` for
    ``"JT_ReadBlock"``), or ``None``."""
    for kind, code, _, name in _MEANING_ROWS:
        if kind == "call" and name == call:
            return int(code, 16)
    return None


def raw_code_meaning(code: int, call: str = "") -> str:
    """A raw code (a last error, or a card result below 256) in words, for
    the request the function ``call`` sends when it is given."""
    if code in RAW_CODES:
        return RAW_CODES[code]
    if 0 < code < 0x100:
        meaning = reader_code_meaning(code, request_of_call(call))
        return "the reader's return code" + (f": {meaning}" if meaning else "")
    return INTERFACE_CODES.get(code, "")


class ReaderError(Exception):
    """A library call failed.

    Attributes:
        call: the exported function that failed, e.g. ``"JT_ReadBlock"``.
        code: what it returned: the interface code of a ``JT_`` function, or
            the card result / raw result of a CPC card or file function.
        last_error: the handle's raw last error read right after the call
            (``JT_GetLastError``: the reader's return code, 252 no response
            in time, 253 link not connected, or the function's own negative
            code); ``None`` where the call keeps none.
        text: the library's text for an interface code (``JT_GetStatusMsg``,
            decoded from GBK); ``None`` for card and raw results.
        reason: a few words in English on what the numbers mean.
    """

    def __init__(
        self,
        call: str,
        code: int,
        *,
        last_error: int | None = None,
        text: str | None = None,
        reason: str = "",
    ) -> None:
        self.call = call
        self.code = code
        self.last_error = last_error
        self.text = text
        self.reason = reason
        super().__init__(self._message())

    def _message(self) -> str:
        parts = [f"{self.call} failed: {self.code}"]
        if self.text:
            parts.append(f" {self.text}")
        if self.reason:
            parts.append(f" ({self.reason})")
        if self.last_error is not None:
            parts.append(f"; last error {self.last_error}")
            meaning = raw_code_meaning(self.last_error, self.call)
            if meaning and self.last_error not in (0, self.code):
                parts.append(f" ({meaning})")
        return "".join(parts)


class CardError(ReaderError):
    """The card could not be opened, closed or used (-2, -3), or it answered
    with a status word (:class:`CardStatus`)."""


class NoCardError(CardError):
    """No card in the reader's field (-1), also one that left the field in
    the middle of a transaction (-2000 with last error 3, or the card result
    3); from ``sam_reset``: no SAM in the socket."""


class DeviceError(ReaderError):
    """The reader device does not respond (-100), is occupied (-1001) or
    cannot be opened (-1002)."""


class BadArgumentError(ReaderError, ValueError):
    """The library refused an argument (-1000, -1003..-1005), or the handle
    is not open (-1000). Also a :class:`ValueError`."""


class ReaderClosedError(BadArgumentError):
    """A method was called on a :class:`~tollrdr.Reader` after ``close()``.
    Nothing was sent: the handle number may already belong to another
    reader."""


class LinkError(ReaderError):
    """The serial link failed: no response in time (252) or link not
    connected (253), as the last error (JT_ functions) or the card result
    (CPC functions) says."""


class CardStatus(CardError):
    """A card or SAM answered a CPC card function with a status word other
    than 9000.

    ``code`` is the card result as the library returned it, SW1 * 256 + SW2
    (e.g. 27266 for 6A82); ``sw`` is the same number, ``sw1`` and ``sw2`` its
    two bytes. (A card result of -1, the library's refusal or a status word
    of 0000, raises a plain :class:`ReaderError` with code -1.)
    """

    def __init__(self, call: str, code: int, *, reason: str = "") -> None:
        self.sw = code
        meaning = status_word_meaning(code)
        super().__init__(
            call,
            code,
            reason=reason or f"the card answered {self.sw:04X}" + (f": {meaning}" if meaning else ""),
        )

    @property
    def meaning(self) -> str:
        """The status word's meaning in words (``""`` when not known)."""
        return status_word_meaning(self.sw)

    @property
    def sw1(self) -> int:
        """The first status byte."""
        return self.sw >> 8

    @property
    def sw2(self) -> int:
        """The second status byte."""
        return self.sw & 0xFF


class LoadError(OSError):
    """The library could not be found or loaded as asked (wrong file, wrong
    variant, missing configuration directory)."""


class SimulatorError(RuntimeError):
    """The reader simulator did not start, or refused a control command."""
