"""The values the reader methods take and return."""

from __future__ import annotations

import enum
from dataclasses import dataclass


class Variant(str, enum.Enum):
    """The library variant: ``M1`` (MIFARE Classic blocks) or ``CPC``
    (pass-card files and authentication)."""

    M1 = "m1"
    CPC = "cpc"


class LedState(enum.IntEnum):
    """What :meth:`Reader.led_display` does with one LED."""

    ON = 1
    OFF = 2
    FLASH = 3
    #: Leaves the LED as it is.
    KEEP = 5


class KeyType(enum.IntEnum):
    """Which sector key of an M1 card a block access uses."""

    A = 0
    B = 1


class CardType(enum.IntEnum):
    """What :meth:`Reader.open_card` found in the field."""

    #: CPC variant: a processor card with neither of the two card files.
    UNTYPED_CPU = 0
    #: M1 variant: a MIFARE Classic card.
    M1 = 1
    #: CPC variant: a pass card.
    CPC = 2
    #: A processor card of the first kind.
    CPU_FIRST = 3
    #: A processor card of the second kind.
    CPU_SECOND = 4
    #: M1 variant: an M1 card the reader answered with 199.
    M1_OTHER = 6


@dataclass(frozen=True)
class Card:
    """The card :meth:`Reader.open_card` opened."""

    #: The card type (a plain int only for a number the table lacks).
    type: CardType | int
    #: The serial number as the library writes it: 8 upper-case hex digits.
    serial: str
    #: The card place the library reports (always 1).
    place: int = 1


@dataclass(frozen=True)
class Response:
    """A card's or SAM's answer to one APDU: the reply data and the status
    word."""

    data: bytes
    sw1: int
    sw2: int

    @property
    def sw(self) -> int:
        """The status word, ``sw1 * 256 + sw2``."""
        return self.sw1 << 8 | self.sw2

    @property
    def ok(self) -> bool:
        """True for the status word 9000."""
        return self.sw == 0x9000

    def hex(self) -> str:
        """Reply data and status word as upper-case hex, as the library gives
        them: ``"6F10...9000"``."""
        return (self.data + bytes((self.sw1, self.sw2))).hex().upper()


@dataclass(frozen=True)
class ReaderVersion:
    """The reader's identification and the interface version."""

    #: ``"KMT_<device>_V<version>"``, built from the reader's software version.
    hardware_id: str
    #: The version of the reader interface, ``"KMTAPI_V2.0"``.
    interface_version: str


@dataclass(frozen=True)
class PassCardIdentity:
    """What :meth:`CpcReader.read_cpc_mf` reads: the pass card's identity
    file (its first 25 bytes) and short file 2."""

    issuer_id: bytes  # identity bytes 0-7
    application_number: bytes  # bytes 8-15
    byte16: int  # byte 16
    bytes17: bytes  # bytes 17-20
    bytes21: bytes  # bytes 21-24
    short_file_2: bytes  # both bytes of short file 2
