"""Finding and loading the shared libraries, and the :class:`Library`.

A library reads its configuration files when it is loaded, and the dynamic
loader loads one file once per process. So :func:`load` loads the file
itself for the first configuration a process asks for, and for every other
configuration a private copy of it (from memory, never written to disk):
each :class:`Library` then has its own configuration, readers and state, and
two of them never share a handle. Loading again with the same variant, file
and configuration returns the same :class:`Library`.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import threading
import time
from pathlib import Path
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any, Callable

from . import _exports
from .errors import (
    LINK_NOT_CONNECTED,
    LINK_TIMEOUT,
    RAW_CODES,
    READER_NO_CARD,
    BadArgumentError,
    CardError,
    CardStatus,
    DeviceError,
    INTERFACE_CODES,
    LinkError,
    LoadError,
    NoCardError,
    ReaderError,
    reader_code_meaning,
    request_of_call,
)
from .observers import Call, Observer
from .ports import SerialPort, list_ports
from .values import Variant

if TYPE_CHECKING:
    from .reader import Reader

#: The environment variable the libraries read their configuration
#: directory from (Linux builds), and the one naming the library to load.
CONFIG_DIR_VARIABLE = "TOLLRDR_CONFIG_DIR"
LIBRARY_VARIABLE = "TOLLRDR_LIBRARY"

SONAMES: dict[Variant, str] = {
    Variant.M1: "libtollrdr_m1.so.4",
    Variant.CPC: "libtollrdr_cpc.so.4",
}

# A function only each variant exports: tells a loaded file's variant.
_VARIANT_MARK: dict[Variant, str] = {Variant.M1: "JT_ReadBlock", Variant.CPC: "read_cpc_mf"}

_STATUS_TEXT_BYTES = 64
_VERSION_BYTES = 100


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


_process = ctypes.CDLL(None)
_process.dladdr.argtypes = (ctypes.c_void_p, ctypes.POINTER(_DlInfo))
_process.dladdr.restype = ctypes.c_int

# Loads, the environment change around them and the table of loaded
# libraries are one step at a time.
_load_lock = threading.Lock()
_loaded: dict[tuple[tuple[int, int], str, str], "Library"] = {}


def load(
    variant: str | Variant = Variant.M1,
    config_dir: str | os.PathLike[str] | None = None,
    library: str | os.PathLike[str] | None = None,
) -> Library:
    """Loads the library of a variant, configured from a directory.

    Args:
        variant: ``"m1"`` or ``"cpc"``.
        config_dir: the directory holding ``tolvcomm.ini``, ``cardtune.ini``
            and ``cpckeys.ini``; the library reads these files from there
            only. ``None``: the library's own rule (the directory
            ``TOLLRDR_CONFIG_DIR`` names, or else the working directory,
            then ``/etc/tolv/``).
        library: the library file, or a directory holding it (a build
            tree's ``build/src``); default: ``TOLLRDR_LIBRARY`` when set, or
            else the installed library by its soname
            (``libtollrdr_m1.so.4`` / ``libtollrdr_cpc.so.4``).

    Returns:
        The :class:`Library`: the same object for the same variant, file and
        configuration. The files are read when the library is loaded, so a
        second load of the same directory does not read them again.

    Raises:
        ValueError: an unknown variant.
        LoadError: no such file or directory, a file of another variant, or
            a library the dynamic loader cannot load.
    """
    wanted = Variant(variant)
    spec = _library_spec(wanted, library)
    directory, effective, key = _configuration(config_dir)
    with _load_lock:
        already = _loaded_cdll(spec)
        if already is not None:
            path = _file_of(already)
            found = _loaded.get((_file_id(path), wanted.value, key))
            if found is not None:
                return found
            # Loaded before for another configuration, or by someone else:
            # this configuration gets a copy of its own.
            _check_variant(already, wanted, path)
            cdll, copy_fd = _load_copy(path, directory)
        else:
            cdll, copy_fd = _load_file(spec, directory), None
            path = _file_of(cdll)
            _check_variant(cdll, wanted, path)
        lib = Library(
            wanted, cdll, path=path, config_dir=effective, private_copy=copy_fd is not None
        )
        _loaded[(_file_id(path), wanted.value, key)] = lib
        return lib


def loaded() -> list[Library]:
    """Every :class:`Library` that :func:`load` has loaded in this process."""
    with _load_lock:
        return list(_loaded.values())


def _library_spec(variant: Variant, library: str | os.PathLike[str] | None) -> str:
    given = os.fspath(library) if library is not None else os.environ.get(LIBRARY_VARIABLE, "")
    if not given:
        return SONAMES[variant]
    # Where the name came from, so that a wrong one can be found.
    origin = "" if library is not None else f" (named by {LIBRARY_VARIABLE})"
    path = Path(given)
    if path.is_dir():
        path = path / SONAMES[variant]
        if not path.exists():
            raise LoadError(f"no {SONAMES[variant]} in {given}{origin}")
    elif not path.exists():
        raise LoadError(f"no library file {given}{origin}")
    return str(path.resolve())


def _configuration(
    config_dir: str | os.PathLike[str] | None,
) -> tuple[Path | None, Path | None, str]:
    """The directory to hand the library through the environment (None:
    leave the environment as it is), the directory it will read, and the key
    telling configurations apart."""
    if config_dir is not None:
        directory = Path(config_dir).absolute()
        if not directory.is_dir():
            what = "is not a directory" if directory.exists() else "does not exist"
            raise LoadError(f"configuration directory {directory} {what}")
        return directory, directory, f"dir:{directory}"
    named = os.environ.get(CONFIG_DIR_VARIABLE, "")
    if named:
        # The library takes a relative name from the working directory too.
        directory = Path(named).absolute()
        return None, directory, f"dir:{directory}"
    return None, None, f"search:{os.getcwd()}"


def _file_id(path: str) -> tuple[int, int]:
    st = os.stat(path)
    return st.st_dev, st.st_ino


def _loaded_cdll(name: str) -> ctypes.CDLL | None:
    """The library already loaded in this process under that name or path
    (or from the same file), or None."""
    try:
        return ctypes.CDLL(name, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError:
        return None


def _file_of(cdll: ctypes.CDLL) -> str:
    info = _DlInfo()
    address = ctypes.cast(cdll.JT_GetVersion, ctypes.c_void_p).value
    if not _process.dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        raise LoadError(f"cannot tell which file {cdll._name} is")
    return os.fsdecode(info.dli_fname)


def _load_file(spec: str, directory: Path | None) -> ctypes.CDLL:
    with _environment(directory):
        try:
            return ctypes.CDLL(spec, mode=os.RTLD_NOW | os.RTLD_LOCAL)
        except OSError as e:
            hint = (
                ""
                if os.path.sep in spec
                else f" (set {LIBRARY_VARIABLE} to the library's file or directory,"
                " e.g. a build tree's build/src)"
            )
            raise LoadError(f"cannot load {spec}: {e}{hint}") from e


def _load_copy(path: str, directory: Path | None) -> tuple[ctypes.CDLL, int]:
    # The copy lives in memory. Its descriptor stays open for as long as the
    # process runs: the loader knows a library by its path name too, so the
    # name /proc/self/fd/N must never come back for another copy.
    fd = os.memfd_create(os.path.basename(path), os.MFD_CLOEXEC)
    try:
        with open(path, "rb") as source, open(fd, "wb", closefd=False) as copy:
            shutil.copyfileobj(source, copy)
        with _environment(directory):
            return ctypes.CDLL(f"/proc/self/fd/{fd}", mode=os.RTLD_NOW | os.RTLD_LOCAL), fd
    except OSError as e:
        os.close(fd)
        raise LoadError(f"cannot load a private copy of {path}: {e}") from e


class _environment:
    """Sets TOLLRDR_CONFIG_DIR for the one load (the library reads it while
    it loads), then puts the environment back."""

    def __init__(self, directory: Path | None) -> None:
        self.directory = directory
        self.saved: str | None = None

    def __enter__(self) -> None:
        if self.directory is not None:
            self.saved = os.environ.get(CONFIG_DIR_VARIABLE)
            os.environ[CONFIG_DIR_VARIABLE] = str(self.directory)

    def __exit__(self, *exc: object) -> None:
        if self.directory is None:
            return
        if self.saved is None:
            del os.environ[CONFIG_DIR_VARIABLE]
        else:
            os.environ[CONFIG_DIR_VARIABLE] = self.saved


def _check_variant(cdll: ctypes.CDLL, wanted: Variant, path: str) -> None:
    for variant, mark in _VARIANT_MARK.items():
        if hasattr(cdll, mark) != (variant is wanted):
            raise LoadError(f"{path} is not the {wanted.value} library")


def _prototypes(cdll: ctypes.CDLL, variant: Variant) -> SimpleNamespace:
    functions = SimpleNamespace()
    for export in _exports.exports_of(variant.value):
        function = getattr(cdll, export.name)
        function.argtypes = export.argtypes
        function.restype = ctypes.c_int
        setattr(functions, export.name, function)
    return functions


# ---- Results to exceptions ----


def interface_error(call: str, code: int, last_error: int | None, text: str | None) -> ReaderError:
    """The exception for a failed ``JT_`` function's interface code."""
    reason = INTERFACE_CODES.get(code, "")
    cls: type[ReaderError]
    if code == -1 or (code == -2000 and last_error == READER_NO_CARD):
        cls = NoCardError
    elif code in (-2, -3):
        cls = CardError
    elif code in (-100, -1001, -1002):
        cls = DeviceError
    elif code in (-1000, -1003, -1004, -1005):
        cls = BadArgumentError
    elif last_error in (LINK_TIMEOUT, LINK_NOT_CONNECTED):
        cls = LinkError
    else:
        cls = ReaderError
    return cls(call, code, last_error=last_error, text=text, reason=reason)


def card_error(call: str, code: int, hint: str = "") -> ReaderError:
    """The exception for a failed CPC card function's card result."""
    if code >= 0x100:
        return CardStatus(call, code)
    if code == -1:
        # The library's own refusal and a status word of 0000 share the -1.
        return ReaderError(
            call, code, reason=hint or "the library refused the call, or the card answered 0000"
        )
    if code == -1000:
        return BadArgumentError(call, code, reason=INTERFACE_CODES[-1000])
    if code in RAW_CODES:
        return LinkError(call, code, reason=RAW_CODES[code])
    meaning = reader_code_meaning(code, request_of_call(call))
    reason = f"the reader answered {code}" + (f": {meaning}" if meaning else "")
    if code == READER_NO_CARD:
        return NoCardError(call, code, reason=reason)
    return ReaderError(call, code, reason=reason)


_RAW_REASONS = {
    5: "more than 15 blocks",
    7: "the reader returned another number of blocks",
    8: "a file identifier whose high byte is 0",
}


def raw_error(call: str, code: int) -> ReaderError:
    """The exception for a failed ``ReadCardFile`` / ``WriteCardFile``."""
    if code == 5:
        return BadArgumentError(call, code, reason=_RAW_REASONS[5])
    if code in _RAW_REASONS:
        return ReaderError(call, code, reason=_RAW_REASONS[code])
    return card_error(call, code)


class Library:
    """One loaded library of a variant, with its configuration.

    Made by :func:`load`. Calls that need no reader are methods here;
    :meth:`open` gives a :class:`~tollrdr.Reader` for a port.

    Attributes:
        variant: :class:`~tollrdr.Variant`.
        path: the library file (for a private copy: the file it was copied
            from).
        config_dir: the directory its configuration was read from (given to
            :func:`load` or named by ``TOLLRDR_CONFIG_DIR``), or ``None``
            when it searched the working directory and ``/etc/tolv/``.
        private_copy: True when this is a private copy (another
            configuration of the same file was loaded first).
    """

    def __init__(
        self,
        variant: Variant,
        cdll: ctypes.CDLL,
        *,
        path: str,
        config_dir: Path | None,
        private_copy: bool,
    ) -> None:
        self.variant = variant
        self.path = path
        self.config_dir = config_dir
        self.private_copy = private_copy
        self._cdll = cdll
        self._fn = _prototypes(cdll, variant)
        self._observers: list[Observer] = []
        self._open_readers: set[Reader] = set()

    def __repr__(self) -> str:
        copy = ", private copy" if self.private_copy else ""
        config = f", config {self.config_dir}" if self.config_dir else ""
        return f"<tollrdr.Library {self.variant.value} {self.path}{config}{copy}>"

    # ---- Calls without a reader ----

    def version(self) -> str:
        """The library's version text, ``"DLL_KMT_V4.0.0.4"`` (JT_GetVersion)."""
        return self._step("JT_GetVersion", {}, lambda: self._text(self._fn.JT_GetVersion))

    def status_message(self, code: int) -> str:
        """The library's text of an interface code, decoded from GBK
        (JT_GetStatusMsg); ``"预留"`` (reserved) for a code outside the set."""
        return self._step("JT_GetStatusMsg", {"code": code}, lambda: self._status_text(code))

    def open(self, port: str = "COM1") -> Reader:
        """Opens the reader on a port name of ``tolvcomm.ini`` (JT_OpenReader)
        and runs its opening sequence.

        Returns:
            An :class:`~tollrdr.M1Reader` or :class:`~tollrdr.CpcReader`, to
            be closed with ``close()`` or used in a ``with`` block.

        Raises:
            DeviceError: the port is occupied (-1001).
            ReaderError: the link did not come up or the reader refused to
                open (-2000).
        """
        from .reader import CpcReader, M1Reader

        if not isinstance(port, str) or not port or "\0" in port or not port.isascii():
            raise ValueError(f"port must be a port name such as 'COM1', not {port!r}")

        def run() -> Reader:
            handle = self._fn.JT_OpenReader(0, ctypes.create_string_buffer(port.encode()))
            if handle <= 0:
                raise self._open_error(port, handle)
            cls = M1Reader if self.variant is Variant.M1 else CpcReader
            reader = cls(self, port, handle)
            self._open_readers.add(reader)
            return reader

        return self._step("JT_OpenReader", {"port": port}, run)

    def ports(self) -> list[SerialPort]:
        """The serial devices of the machine and what this library's
        configuration (``tolvcomm.ini``) maps to them, as ``tollrdr ports``
        lists them; opens no device."""
        config = None
        if self.config_dir is not None:
            config = self.config_dir / "tolvcomm.ini"
        else:
            for candidate in (Path.cwd() / "tolvcomm.ini", Path("/etc/tolv/tolvcomm.ini")):
                if candidate.is_file():
                    config = candidate
                    break
        return list_ports(config)

    def open_readers(self) -> list[Reader]:
        """The readers this library opened that are not closed yet."""
        return list(self._open_readers)

    def observe(self, observer: Observer) -> Observer:
        """Calls ``observer(call)`` after every call of this library and of
        every reader it opens; returns the observer."""
        self._observers.append(observer)
        return observer

    def unobserve(self, observer: Observer) -> None:
        """Stops calling an observer."""
        self._observers.remove(observer)

    # ---- Shared by the readers ----

    def _status_text(self, code: int) -> str:
        return self._text(lambda buf, n: self._fn.JT_GetStatusMsg(code, buf, n), _STATUS_TEXT_BYTES)

    @staticmethod
    def _text(function: Callable[[Any, int], int], size: int = _VERSION_BYTES) -> str:
        buf = ctypes.create_string_buffer(size)
        function(buf, size)
        return buf.value.decode("gbk", errors="replace")

    def _interface_error(self, call: str, code: int, handle: int | None) -> ReaderError:
        last = self._fn.JT_GetLastError(handle) if handle is not None else None
        return interface_error(call, code, last, self._status_text(code))

    def _open_error(self, port: str, code: int) -> ReaderError:
        error = self._interface_error("JT_OpenReader", code, None)
        if code == -2000:
            error.reason = (
                f"the link to the reader on {port} did not come up, or the reader refused to open"
            )
            if self.config_dir is not None and not (self.config_dir / "tolvcomm.ini").exists():
                error.reason += f"; there is no tolvcomm.ini in {self.config_dir}"
            error.args = (error._message(),)
        return error

    def _emit(self, call: Call) -> None:
        for observer in list(self._observers):
            observer(call)

    def _step(self, name: str, args: dict[str, Any], run: Callable[[], Any]) -> Any:
        start = time.monotonic()
        try:
            result = run()
        except ReaderError as e:
            self._emit(Call(name, None, args, error=e, seconds=time.monotonic() - start))
            raise
        self._emit(Call(name, None, args, result=result, seconds=time.monotonic() - start))
        return result
