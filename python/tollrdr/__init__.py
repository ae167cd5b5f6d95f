"""tollrdr: the toll-lane card reader library for Python.

Pure Python over the shared libraries (``libtollrdr_m1.so.4``,
``libtollrdr_cpc.so.4``) through ctypes::

    import tollrdr

    lib = tollrdr.load("m1", config_dir="/etc/lane")   # reads tolvcomm.ini there
    with lib.open("COM1") as reader:
        card = reader.open_card()
        reader.load_key(1, bytes.fromhex("FFFFFFFFFFFF"))
        block = reader.read_block(4)

:func:`load` gives a :class:`Library`; :meth:`Library.open` a
:class:`Reader` (:class:`M1Reader` or :class:`CpcReader`) with a method for
every call of its variant. Failures raise :class:`ReaderError` and its
subclasses. :mod:`tollrdr.observers` watches the calls;
:mod:`tollrdr.simulator` runs the reader simulator, and
:mod:`tollrdr.testing` is the pytest plugin that puts one under a test.
"""

from .errors import (
    BadArgumentError,
    CardError,
    CardStatus,
    DeviceError,
    LinkError,
    LoadError,
    NoCardError,
    ReaderClosedError,
    ReaderError,
    SimulatorError,
)
from .library import CONFIG_DIR_VARIABLE, LIBRARY_VARIABLE, SONAMES, Library, load
from .monitor import CardMonitor
from .ports import SerialPort
from .reader import CpcReader, M1Reader, Reader
from .values import (
    Card,
    CardType,
    KeyType,
    LedState,
    PassCardIdentity,
    ReaderVersion,
    Response,
    Variant,
)

__version__ = "4.0.0.4"

__all__ = [
    "BadArgumentError",
    "CONFIG_DIR_VARIABLE",
    "Card",
    "CardError",
    "CardMonitor",
    "CardStatus",
    "CardType",
    "CpcReader",
    "DeviceError",
    "KeyType",
    "LIBRARY_VARIABLE",
    "LedState",
    "Library",
    "LinkError",
    "LoadError",
    "M1Reader",
    "NoCardError",
    "PassCardIdentity",
    "Reader",
    "SerialPort",
    "ReaderClosedError",
    "ReaderError",
    "ReaderVersion",
    "Response",
    "SONAMES",
    "SimulatorError",
    "Variant",
    "load",
]
