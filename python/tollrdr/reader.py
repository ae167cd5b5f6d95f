"""The reader: one open handle of a library, with a method for every
exported call that works on a reader.

Method names follow the exported functions: the ``JT_`` prefix dropped and
the rest in snake case (``JT_ReadBlock`` is :meth:`M1Reader.read_block`,
``JT_CPUCommand`` :meth:`Reader.cpu_command`, ``psamStartUp``
:meth:`CpcReader.psam_start_up`). Bytes go in and come out as ``bytes``
(APDUs, keys, block and file data); the hex texts of the C interface are
made and read here.
"""

from __future__ import annotations

import ctypes
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, TypeVar

from .errors import DeviceError, NoCardError, ReaderClosedError, ReaderError
from .library import card_error, raw_error
from .observers import MASKED_KEY, Call, Masked, Observer
from .values import Card, CardType, KeyType, LedState, PassCardIdentity, ReaderVersion, Response

if TYPE_CHECKING:
    from .library import Library

T = TypeVar("T")

_TEXT_BYTES = 100  # JT_ReaderVersion's texts are formatted into 100 bytes
_SERIAL_BYTES = 16  # 8 hex digits and a NUL, with room to spare
_MAX_APDU = 2048  # the interface's command buffer
_REPLY_CHARS = 2 * 8192 + 1  # TOLLRDR_REPLY_TEXT_SIZE of tollrdr.h (a test holds them equal)
_BLOCK_BYTES = 16
_MAX_FILE_BLOCKS = 15  # the reader's file requests move at most 15 blocks
_MAX_OFFSET = 0x8000  # READ/UPDATE BINARY address 15 bits of offset
_MAX_UPDATE = 255  # UPDATE BINARY carries a one-byte length
_GUARDED_FILE_BYTES = 512  # the trace and fee files
_GUARDED_WRITE = 128


def _int(name: str, value: Any, low: int, high: int) -> int:
    """Checks that an argument is an int the interface carries exactly."""
    if not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return int(value)


def _bytes(name: str, value: Any, *, sizes: range | None = None) -> bytes:
    """Checks that an argument is bytes (of a length in ``sizes``)."""
    if isinstance(value, str):
        # Never the value itself: it may be a key or a card's data.
        raise TypeError(f"{name} must be bytes, not str (bytes.fromhex(text) makes them)")
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    data = bytes(value)
    if sizes is not None and len(data) not in sizes:
        want = f"{sizes.start}" if len(sizes) == 1 else f"{sizes.start} to {sizes.stop - 1}"
        raise ValueError(f"{name} must be {want} bytes, not {len(data)}")
    return data


def _text(name: str, value: Any) -> bytes:
    """Checks that an argument is a text the interface carries (ASCII, no
    NUL)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if "\0" in value or not value.isascii():
        raise ValueError(f"{name} must be ASCII text without NUL")
    return value.encode("ascii")


def _ubytes(data: bytes) -> ctypes.Array[ctypes.c_ubyte]:
    buf = (ctypes.c_ubyte * max(len(data), 1))()
    ctypes.memmove(buf, data, len(data))
    return buf


def _out(size: int) -> ctypes.Array[ctypes.c_ubyte]:
    return (ctypes.c_ubyte * max(size, 1))()


class Reader:
    """An open reader: one handle of a :class:`~tollrdr.Library`.

    Made by :meth:`Library.open`, which gives an :class:`M1Reader` or a
    :class:`CpcReader` with the calls of its variant; this class has the
    calls both variants share. Use it in a ``with`` block, or call
    :meth:`close`::

        lib = tollrdr.load("m1", config_dir="/etc/lane")
        with lib.open("COM1") as reader:
            card = reader.open_card()
            ...

    Leaving the block closes the card (when one was opened and not closed)
    and the reader, also when an exception leaves it.

    Errors: every failure raises a :class:`~tollrdr.ReaderError` (its
    subclasses :class:`~tollrdr.NoCardError`, :class:`~tollrdr.DeviceError`,
    :class:`~tollrdr.BadArgumentError`, :class:`~tollrdr.LinkError`, and for
    the CPC card functions :class:`~tollrdr.CardStatus`) carrying the call's
    name, its code, the handle's raw last error and the library's text. An
    argument the interface cannot carry exactly (a block number above 255,
    an APDU longer than 2048 bytes, ...) raises ``ValueError`` or
    ``TypeError`` before anything is sent.

    Threads: one reader may be shared by several threads. Each method is one
    step: its requests reach the reader without another thread's requests
    between them, and the raw last error in its exception is its own. Calls
    of different readers run at the same time. :meth:`close` waits for a
    call in progress on another thread to end (every request has a deadline
    of 3 s), so that a closed handle's number, which the library issues
    again, is never used by a late call.

    Observers: :meth:`observe` registers a callback that receives a
    :class:`~tollrdr.observers.Call` after every call, keys masked
    (:class:`~tollrdr.observers.Printer` prints them).

    Attributes:
        library: the :class:`~tollrdr.Library` that opened it.
        port: the port name it was opened on.
    """

    def __init__(self, library: Library, port: str, handle: int) -> None:
        """Made by :meth:`Library.open`, for a handle it opened."""
        self.library = library
        self.port = port
        self._fn = library._fn
        self._handle: int | None = handle
        self._lock = threading.RLock()
        self._observers: list[Observer] = []
        self._card_open = False

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<tollrdr.{type(self).__name__} {self.library.variant.value} {self.port} {state}>"

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, exc_type: Any, exc: BaseException | None, tb: Any) -> None:
        """Closes the card and the reader (:meth:`close`). When an exception
        is leaving the block, a failure of the close is added to it as a
        note rather than raised in its place."""
        if exc is None:
            self.close()
            return
        try:
            self.close()
        except ReaderError as close_error:
            exc.add_note(f"while closing the reader: {close_error}")

    @property
    def handle(self) -> int | None:
        """The library's handle, ``None`` once closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._handle is None

    def observe(self, observer: Observer) -> Observer:
        """Calls ``observer(call)`` after every call on this reader; returns
        the observer. An exception it raises reaches the caller of the call
        (which has completed)."""
        self._observers.append(observer)
        return observer

    def unobserve(self, observer: Observer) -> None:
        """Stops calling an observer."""
        self._observers.remove(observer)

    # ---- The call step ----

    def _step(
        self,
        name: str,
        args: dict[str, Any],
        run: Callable[[int], T],
        *,
        apdu: bytes | None = None,
        socket: int | None = None,
        show: Callable[[T], Any] | None = None,
    ) -> T:
        """Runs one call under the reader's lock and tells the observers
        (what they see of the result: ``show(result)``)."""
        with self._lock:
            handle = self._handle
            if handle is None:
                raise ReaderClosedError(name, -1000, reason=f"the reader on {self.port} is closed")
            start = time.monotonic()
            try:
                result = run(handle)
            except ReaderError as e:
                self._emit(
                    Call(name, handle, args, None, e, time.monotonic() - start, apdu, socket)
                )
                raise
            shown = show(result) if show is not None else result
            self._emit(
                Call(name, handle, args, shown, None, time.monotonic() - start, apdu, socket)
            )
            return result

    def _emit(self, call: Call) -> None:
        for observer in list(self._observers):
            observer(call)
        self.library._emit(call)

    def _check(self, name: str, code: int, handle: int | None) -> None:
        """Raises for a ``JT_`` function's non-zero interface code."""
        if code != 0:
            raise self.library._interface_error(name, code, handle)

    def _card(self, name: str, code: int, hint: str = "") -> None:
        """Raises for a CPC card function's non-zero card result."""
        if code != 0:
            raise card_error(name, code, hint)

    @staticmethod
    def _ignore(code: int) -> None:
        """For the calls whose result says nothing (always 0)."""

    def _simple(self, name: str, call: Callable[[int], int], **args: Any) -> None:
        self._step(name, args, lambda h: self._check(name, call(h), h))

    # ---- Session and device ----

    def close(self) -> None:
        """Closes the card, when one was opened and not closed, and the
        reader (JT_CloseCard, JT_CloseReader). The handle is given back in
        every case; closing a closed reader does nothing.

        Raises:
            ReaderError: the first failure: closing the card (its last error
                says why, e.g. 252 no answer in time, 253 the link is lost),
                else the reader's close (the reader is closed all the same).
        """
        with self._lock:
            if self._handle is None:
                return
            card_failure: ReaderError | None = None
            if self._card_open:
                try:
                    self.close_card()
                except ReaderError as e:
                    card_failure = e

            def run(handle: int) -> None:
                code = self._fn.JT_CloseReader(handle)
                self._handle = None
                self._card_open = False
                self.library._open_readers.discard(self)
                if code != 0:  # the handle is gone: there is no last error to read
                    raise self.library._interface_error("JT_CloseReader", code, None)

            try:
                self._step("JT_CloseReader", {}, run)
            except ReaderError as close_failure:
                if card_failure is None:
                    raise
                raise card_failure from close_failure
            if card_failure is not None:
                raise card_failure

    def reader_version(self) -> ReaderVersion:
        """The reader's identification and the interface version
        (JT_ReaderVersion)."""

        def run(handle: int) -> ReaderVersion:
            hardware = ctypes.create_string_buffer(_TEXT_BYTES)
            interface = ctypes.create_string_buffer(_TEXT_BYTES)
            code = self._fn.JT_ReaderVersion(handle, hardware, _TEXT_BYTES, interface, _TEXT_BYTES)
            self._check("JT_ReaderVersion", code, handle)
            return ReaderVersion(
                hardware.value.decode("gbk", errors="replace"),
                interface.value.decode("gbk", errors="replace"),
            )

        return self._step("JT_ReaderVersion", {}, run)

    def status(self) -> int:
        """The handle's status as the library reports it: 0 (JT_GetStatus;
        nothing is sent)."""

        def run(handle: int) -> int:
            status = ctypes.c_int(0)
            self._fn.JT_GetStatus(handle, ctypes.byref(status))
            return status.value

        return self._step("JT_GetStatus", {}, run)

    def last_error(self) -> int:
        """The raw code of the handle's most recent failure, 0 if none
        (JT_GetLastError). Exceptions carry it already."""
        return self._step("JT_GetLastError", {}, lambda h: int(self._fn.JT_GetLastError(h)))

    def reset_rf(self) -> None:
        """Switches the RF field off and on (JT_ResetRF)."""
        self._simple("JT_ResetRF", lambda h: self._fn.JT_ResetRF(h))

    def select_rw_unit(self, unit: int) -> None:
        """Chooses the read/write unit (antenna) that serves; 0 lets the
        reader serve the scanned group (JT_SelectRWUnit)."""
        unit = _int("unit", unit, 0, 255)
        self._simple("JT_SelectRWUnit", lambda h: self._fn.JT_SelectRWUnit(h, unit), unit=unit)

    def set_scan_rw_units(self, units: int) -> None:
        """Sets the units the reader scans, a bit mask: bit n-1 for unit n
        (JT_SetScanRWUnits)."""
        units = _int("units", units, 0, 255)
        self._simple(
            "JT_SetScanRWUnits", lambda h: self._fn.JT_SetScanRWUnits(h, units), units=units
        )

    def led_display(
        self,
        red: LedState | int = LedState.KEEP,
        green: LedState | int = LedState.KEEP,
        blue: LedState | int = LedState.KEEP,
    ) -> None:
        """Drives the three LEDs (JT_LEDDisplay): each
        :class:`~tollrdr.LedState` ``ON``, ``OFF``, ``FLASH`` or ``KEEP``.

        Raises:
            BadArgumentError: a value whose two low bits are 0 (-1003 red,
                -1004 green, -1005 blue); nothing is sent.
        """
        r, g, b = (_int(n, v, 0, 255) for n, v in (("red", red), ("green", green), ("blue", blue)))
        self._simple(
            "JT_LEDDisplay",
            lambda h: self._fn.JT_LEDDisplay(h, r, g, b),
            red=_led(r),
            green=_led(g),
            blue=_led(b),
        )

    def audio_control(self, times: int = 1, voice: int = 0) -> None:
        """Beeps ``times`` times, 200 ms apart (JT_AudioControl); ``voice``
        is passed on and only logged by the library."""
        times = _int("times", times, 0, 255)
        voice = _int("voice", voice, 0, 255)
        self._simple(
            "JT_AudioControl",
            lambda h: self._fn.JT_AudioControl(h, times, voice),
            times=times,
            voice=voice,
        )

    def set_init_pps(self, pps: str = "") -> None:
        """Accepted and ignored by the library (JT_SetInitPPS)."""
        text = ctypes.create_string_buffer(_text("pps", pps))
        self._step(
            "JT_SetInitPPS", {"pps": pps}, lambda h: self._ignore(self._fn.JT_SetInitPPS(h, text))
        )

    def set_init_timeout(self, timeout: str = "") -> None:
        """Accepted and ignored by the library (JT_SetInitTimeOut)."""
        text = ctypes.create_string_buffer(_text("timeout", timeout))
        self._step(
            "JT_SetInitTimeOut",
            {"timeout": timeout},
            lambda h: self._ignore(self._fn.JT_SetInitTimeOut(h, text)),
        )

    # ---- Card and SAM ----

    def open_card(self) -> Card:
        """Detects and opens the card in the field (JT_OpenCard).

        Returns:
            The :class:`~tollrdr.Card`: its :class:`~tollrdr.CardType` and
            serial number (8 hex digits).

        Raises:
            NoCardError: no card in the field (-1; last error 3).
            ReaderError: any other failure (-2000), e.g. a LinkError.
        """

        def run(handle: int) -> Card:
            place = ctypes.c_int(0)
            serial = ctypes.create_string_buffer(_SERIAL_BYTES)
            code = self._fn.JT_OpenCard(handle, ctypes.byref(place), serial)
            if code < 0:
                raise self.library._interface_error("JT_OpenCard", code, handle)
            self._card_open = True
            return Card(_card_type(code), serial.value.decode("ascii"), place.value)

        return self._step("JT_OpenCard", {}, run)

    def wait_card(self, timeout: float = 10.0, interval: float = 0.1) -> Card:
        """Waits for a card in the field, as ``tollrdr wait-card`` does:
        polls :meth:`open_card` every ``interval`` seconds and returns the
        opened card.

        Raises:
            TimeoutError: no card came within ``timeout`` seconds.
            ReaderError: the reader failed otherwise (e.g. a LinkError).
        """
        if timeout < 0 or interval <= 0:
            raise ValueError("timeout must be 0 or more and interval more than 0 seconds")
        deadline = time.monotonic() + timeout
        pause = threading.Event()  # never set: a wait that cannot oversleep the deadline
        while True:
            try:
                return self.open_card()
            except NoCardError:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no card in the field on {self.port} within {timeout:g} s")
                pause.wait(min(interval, left))

    def close_card(self) -> None:
        """Closes the card, and resets the RF field when the configuration
        says so (JT_CloseCard)."""

        def run(handle: int) -> None:
            self._card_open = False
            self._check("JT_CloseCard", self._fn.JT_CloseCard(handle), handle)

        self._step("JT_CloseCard", {}, run)

    def cpu_command(self, apdu: bytes) -> Response:
        """Sends one APDU to the processor card in the field (JT_CPUCommand).

        Returns:
            The card's :class:`~tollrdr.Response`: reply data and status word
            (a status other than 9000 is the card's answer, not a failure:
            see ``Response.ok``).

        Raises:
            ReaderError: the exchange failed (-2000; LinkError when the link
                did).
        """
        command = _bytes("apdu", apdu, sizes=range(1, _MAX_APDU + 1))
        return self._step(
            "JT_CPUCommand",
            {"apdu": command},
            lambda h: self._exchange("JT_CPUCommand", h, command, None),
            apdu=command,
        )

    def sam_reset(self, socket: int, protocol: int = 0) -> None:
        """Resets the SAM in a socket, counted from 1 as the configuration's
        ``SAM_MAPPING`` counts them (JT_SamReset); ``protocol`` is passed on
        and only logged.

        Raises:
            NoCardError: no SAM in the socket (-1; last error 192).
            DeviceError: the SAM does not answer (-100; last error 193).
        """
        socket = _int("socket", socket, 1, 255)
        protocol = _int("protocol", protocol, -(2**31), 2**31 - 1)
        try:
            self._simple(
                "JT_SamReset",
                lambda h: self._fn.JT_SamReset(h, socket, protocol),
                socket=socket,
                protocol=protocol,
            )
        except (NoCardError, DeviceError) as error:
            # The interface code's own words are about cards and devices.
            what = "no SAM in" if isinstance(error, NoCardError) else "no answer from the SAM in"
            error.reason = f"{what} socket {socket}"
            error.args = (error._message(),)
            raise

    def sam_command(self, socket: int, apdu: bytes) -> Response:
        """Sends one APDU to the SAM in a socket (JT_SamCommand); as
        :meth:`cpu_command`."""
        socket = _int("socket", socket, 1, 255)
        command = _bytes("apdu", apdu, sizes=range(1, _MAX_APDU + 1))
        return self._step(
            "JT_SamCommand",
            {"socket": socket, "apdu": command},
            lambda h: self._exchange("JT_SamCommand", h, command, socket),
            apdu=command,
            socket=socket,
        )

    def _exchange(self, name: str, handle: int, command: bytes, socket: int | None) -> Response:
        text = command.hex().upper().encode()
        buf = ctypes.create_string_buffer(text)
        reply = _out(_REPLY_CHARS)
        length = ctypes.c_int(0)
        if socket is None:
            code = self._fn.JT_CPUCommand(handle, buf, len(text), reply, ctypes.byref(length))
        else:
            code = self._fn.JT_SamCommand(
                handle, socket, buf, len(text), reply, ctypes.byref(length)
            )
        self._check(name, code, handle)
        answer = bytes.fromhex(bytes(reply[: length.value]).decode("ascii"))
        return Response(answer[:-2], answer[-2], answer[-1])


class M1Reader(Reader):
    """A reader of the M1 variant: the common calls of :class:`Reader` and
    MIFARE Classic block access.

    Keys are loaded once per opened reader with :meth:`load_key` (they stay
    with the handle until it closes) and used by :meth:`read_block` and
    :meth:`write_block` for the block's sector: blocks 0-127 are in sectors
    0-31 (4 blocks each), blocks 128-255 in sectors 32-39 (16 each).
    """

    def load_key(self, sector: int, key: bytes, key_type: KeyType | int = KeyType.A) -> None:
        """Stores a sector's key A or key B for this reader (JT_LoadKey).

        Args:
            sector: 0 to 39.
            key: six bytes.
            key_type: :class:`~tollrdr.KeyType` ``A`` or ``B``.
        """
        sector = _int("sector", sector, 0, 39)
        secret = _bytes("key", key, sizes=range(6, 7))
        kt = KeyType(key_type)
        self._simple(
            "JT_LoadKey",
            lambda h: self._fn.JT_LoadKey(
                h, int(kt), sector, ctypes.create_string_buffer(secret.hex().upper().encode())
            ),
            sector=sector,
            key=MASKED_KEY,
            key_type=kt,
        )

    def read_block(self, block: int, key_type: KeyType | int = KeyType.A) -> bytes:
        """Reads one 16-byte block with the loaded key of its sector
        (JT_ReadBlock). The library repeats the request while the reader
        answers "retry" (``M1READBLKRETRY`` times in all)."""
        block = _int("block", block, 0, 255)
        kt = KeyType(key_type)

        def run(handle: int) -> bytes:
            text = ctypes.create_string_buffer(2 * _BLOCK_BYTES + 1)
            self._check("JT_ReadBlock", self._fn.JT_ReadBlock(handle, int(kt), block, text), handle)
            return bytes.fromhex(text.value.decode("ascii"))

        return self._step(
            "JT_ReadBlock",
            {"block": block, "key_type": kt},
            run,
            show=lambda data: _masked_block(block, data),
        )

    def write_block(self, block: int, data: bytes, key_type: KeyType | int = KeyType.A) -> None:
        """Writes one 16-byte block with the loaded key of its sector
        (JT_WriteBlock)."""
        block = _int("block", block, 0, 255)
        content = _bytes("data", data, sizes=range(16, 17))
        kt = KeyType(key_type)
        text = content.hex().upper().encode()
        self._simple(
            "JT_WriteBlock",
            lambda h: self._fn.JT_WriteBlock(h, int(kt), block, ctypes.create_string_buffer(text)),
            block=block,
            data=_masked_block(block, content),
            key_type=kt,
        )


class CpcReader(Reader):
    """A reader of the CPC variant: the common calls of :class:`Reader`,
    the reader's file requests, and the pass card's files and
    authentication.

    The pass-card functions return card results: a status word other than
    9000 raises :class:`~tollrdr.CardStatus` with ``sw1`` and ``sw2``. They
    work in the directory current on the card: make it current with
    :meth:`select_mf` or :meth:`select_df`.

    The pass card's identity that :meth:`read_cpc_mf` reads is kept by the
    library for :meth:`card_extend_auth` and :meth:`card_extend_auth2`; it is
    one per library, shared by all its readers.
    """

    # ---- The reader's file requests ----

    def read_file(self, file_id: int, position: int, blocks: int, *, value: int = 0) -> bytes:
        """Reads ``blocks`` 16-byte blocks (1 to 15) of a file through the
        reader's file request (JT_ReadFile); ``value`` is only logged."""
        file_id, position, blocks = self._file_args(file_id, position, blocks)

        def run(handle: int) -> bytes:
            data = _out(blocks * _BLOCK_BYTES)
            code = self._fn.JT_ReadFile(handle, file_id, value, position, blocks, data)
            self._check("JT_ReadFile", code, handle)
            return bytes(data[: blocks * _BLOCK_BYTES])

        return self._step(
            "JT_ReadFile", {"file_id": file_id, "position": position, "blocks": blocks}, run
        )

    def write_file(self, file_id: int, position: int, data: bytes, *, value: int = 0) -> None:
        """Writes whole 16-byte blocks (1 to 15) to a file through the
        reader's file request (JT_WriteFile)."""
        content = self._blocks("data", data)
        file_id, position, blocks = self._file_args(file_id, position, len(content) // _BLOCK_BYTES)
        self._simple(
            "JT_WriteFile",
            lambda h: self._fn.JT_WriteFile(h, file_id, value, position, blocks, _ubytes(content)),
            file_id=file_id,
            position=position,
            data=content,
        )

    def read_card_file(self, file_id: int, position: int, blocks: int) -> bytes:
        """As :meth:`read_file` with the library's raw results
        (ReadCardFile): keeps no last error."""
        file_id, position, blocks = self._file_args(file_id, position, blocks)

        def run(handle: int) -> bytes:
            count = ctypes.c_ubyte(0)
            data = _out(blocks * _BLOCK_BYTES)
            code = self._fn.ReadCardFile(
                handle, 0, _maid(file_id), position, blocks, ctypes.byref(count), data
            )
            if code != 0:
                raise raw_error("ReadCardFile", code)
            return bytes(data[: count.value * _BLOCK_BYTES])

        return self._step(
            "ReadCardFile", {"file_id": file_id, "position": position, "blocks": blocks}, run
        )

    def write_card_file(self, file_id: int, position: int, data: bytes) -> int:
        """As :meth:`write_file` with raw results (WriteCardFile); returns
        the number of blocks the reader reports written."""
        content = self._blocks("data", data)
        file_id, position, blocks = self._file_args(file_id, position, len(content) // _BLOCK_BYTES)

        def run(handle: int) -> int:
            count = ctypes.c_ubyte(0)
            code = self._fn.WriteCardFile(
                handle, 0, _maid(file_id), position, _ubytes(content), blocks, ctypes.byref(count)
            )
            if code != 0:
                raise raw_error("WriteCardFile", code)
            return count.value

        return self._step(
            "WriteCardFile", {"file_id": file_id, "position": position, "data": content}, run
        )

    @staticmethod
    def _file_args(file_id: int, position: int, blocks: int) -> tuple[int, int, int]:
        return (
            _int("file_id", file_id, 0, 0xFFFF),
            _int("position", position, 0, 255),
            _int("blocks", blocks, 1, _MAX_FILE_BLOCKS),
        )

    @staticmethod
    def _blocks(name: str, data: bytes) -> bytes:
        content = _bytes(name, data)
        if not content or len(content) % _BLOCK_BYTES or len(content) > 15 * _BLOCK_BYTES:
            raise ValueError(
                f"{name} must be 1 to 15 whole blocks of 16 bytes, not {len(content)} bytes"
            )
        return content

    # ---- Selections ----

    def select_mf(self) -> None:
        """Makes the master file 3F00 current on the card (SelectMF)."""
        self._card_step("SelectMF", lambda h: self._fn.SelectMF(h))

    def select_df(self) -> None:
        """Makes the application directory DF01 current on the card
        (SelectDF)."""
        self._card_step("SelectDF", lambda h: self._fn.SelectDF(h))

    def _card_step(
        self, name: str, call: Callable[[int], int], hint: str = "", **args: Any
    ) -> None:
        self._step(name, args, lambda h: self._card(name, call(h), hint))

    # ---- The pass card ----

    def read_cpc_mf(self) -> PassCardIdentity:
        """Reads the pass card's identity file and short file 2
        (read_cpc_mf), and keeps the issuer identifier and application
        number for the authentication."""

        def run(handle: int) -> PassCardIdentity:
            parts = [_out(n) for n in (8, 8, 1, 4, 4, 1, 1)]
            self._card("read_cpc_mf", self._fn.read_cpc_mf(handle, *parts))
            issuer, app, b16, b17, b21, sf0, sf1 = (bytes(p) for p in parts)
            return PassCardIdentity(issuer, app, b16[0], b17, b21, sf0 + sf1)

        return self._step("read_cpc_mf", {}, run)

    def cpc_switchrs(self, value: int) -> None:
        """Writes one byte to byte 1 of short file 2 (cpc_switchrs)."""
        value = _int("value", value, 0, 255)
        self._card_step("cpc_switchrs", lambda h: self._fn.cpc_switchrs(h, value), value=value)

    def read_cpc_exfile(self, offset: int, length: int) -> bytes:
        """Reads ``length`` bytes of the ex-file EF01 from ``offset``."""
        return self._read_cpc("read_cpc_exfile", offset, length)

    def write_cpc_exfile(self, offset: int, data: bytes) -> None:
        """Writes up to 255 bytes to the ex-file EF01 at ``offset``."""
        self._write_cpc("write_cpc_exfile", offset, data)

    def read_cpc_tracefile(self, offset: int, length: int) -> bytes:
        """Reads ``length`` bytes of the trace file EF02 from ``offset``."""
        return self._read_cpc("read_cpc_tracefile", offset, length)

    def write_cpc_tracefile(self, offset: int, data: bytes) -> None:
        """Writes up to 128 bytes to the trace file EF02 at an offset below
        512."""
        self._write_cpc("write_cpc_tracefile", offset, data, guarded=True)

    def read_cpc_ef03(self, offset: int, length: int) -> bytes:
        """Reads ``length`` bytes of EF03 from ``offset``."""
        return self._read_cpc("read_cpc_ef03", offset, length)

    def write_cpc_ef03(self, offset: int, data: bytes) -> None:
        """Writes up to 255 bytes to EF03 at ``offset``."""
        self._write_cpc("write_cpc_ef03", offset, data)

    def read_cpc_feeinfo(self, offset: int, length: int) -> bytes:
        """Reads ``length`` bytes of the fee-information file EF04 from
        ``offset``."""
        return self._read_cpc("read_cpc_feeinfo", offset, length)

    def write_cpc_feeinfo(self, offset: int, data: bytes) -> None:
        """Writes up to 128 bytes to the fee-information file EF04 at an
        offset below 512."""
        self._write_cpc("write_cpc_feeinfo", offset, data, guarded=True)

    def _read_cpc(self, name: str, offset: int, length: int) -> bytes:
        offset = _int("offset", offset, 0, _MAX_OFFSET - 1)
        length = _int("length", length, 0, _MAX_OFFSET - offset)
        function = getattr(self._fn, name)

        def run(handle: int) -> bytes:
            buf = _out(length)
            self._card(name, function(handle, offset, buf, length))
            return bytes(buf[:length])

        return self._step(name, {"offset": offset, "length": length}, run)

    def _write_cpc(self, name: str, offset: int, data: bytes, *, guarded: bool = False) -> None:
        # The trace and fee files take at most 128 bytes a write below offset
        # 512; the library answers a bigger write with -1, which also means
        # a status word of 0000, so the limit is told here instead.
        last = _GUARDED_FILE_BYTES if guarded else _MAX_OFFSET
        offset = _int("offset", offset, 0, last - 1)
        most = min(_GUARDED_WRITE if guarded else _MAX_UPDATE, _MAX_OFFSET - offset)
        content = _bytes("data", data, sizes=range(1, most + 1))
        function = getattr(self._fn, name)
        self._card_step(
            name,
            lambda h: function(h, offset, _ubytes(content), len(content)),
            offset=offset,
            data=content,
        )

    def set_cpc_clear(self) -> None:
        """Clears the trace file EF02 and the fee-information file EF04 with
        zero bytes (set_cpc_clear)."""
        self._card_step("set_cpc_clear", lambda h: self._fn.set_cpc_clear(h))

    def psam_start_up(self) -> None:
        """Authenticates to the PSAM with the start-up key of
        ``cpckeys.ini`` and selects its DF01 (psamStartUp)."""
        self._card_step("psamStartUp", lambda h: self._fn.psamStartUp(h), _KEY_HINT)

    def card_extend_auth(self) -> None:
        """Runs the pass card's external authentication with the PSAM
        deriving the key (card_extend_auth); needs :meth:`read_cpc_mf`
        first, and :meth:`psam_start_up`."""
        self._card_step("card_extend_auth", lambda h: self._fn.card_extend_auth(h))

    def card_extend_auth2(self) -> None:
        """Runs the pass card's external authentication with the key derived
        in the library from the root key of ``cpckeys.ini``
        (card_extend_auth2); needs :meth:`read_cpc_mf` first."""
        self._card_step("card_extend_auth2", lambda h: self._fn.card_extend_auth2(h), _KEY_HINT)


_KEY_HINT = (
    "the library refused: cpckeys.ini missing, refused or without the key "
    "(the trace says which), or the card answered 0000"
)


def _led(value: int) -> LedState | int:
    try:
        return LedState(value)
    except ValueError:
        return value


def _card_type(code: int) -> CardType | int:
    try:
        return CardType(code)
    except ValueError:
        return code


def _maid(file_id: int) -> ctypes.Array[ctypes.c_ubyte]:
    """A file identifier as the file requests carry it: low byte first."""
    return _ubytes(bytes((file_id & 0xFF, file_id >> 8)))


def _is_trailer(block: int) -> bool:
    return block % 4 == 3 if block < 128 else block % 16 == 15


def _masked_block(block: int, data: bytes) -> bytes | Masked:
    """Block data as observers see it: a sector trailer's key A (bytes 0-5)
    and key B (bytes 10-15) masked."""
    if not _is_trailer(block):
        return data
    text = data.hex().upper()
    return Masked("*" * 12 + text[12:20] + "*" * 12)
