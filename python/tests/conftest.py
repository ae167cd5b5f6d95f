"""Shared fixtures of the package's tests: the built libraries and simulator
(TOLLRDR_LIBRARY and TOLLRDR_SIM, by default the checkout's build/), and an
open reader of each variant on a simulated reader.

The package is tested as installed (tools/dev.sh python installs it into a
fresh virtual environment), so its pytest plugin comes in through its entry
point like anywhere else.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterator

import pytest

import tollrdr
from tollrdr.simulator import SimReader

pytest_plugins = ["pytester"]

SOURCE = Path(__file__).resolve().parents[2]
_BUILD = Path(os.environ.get("BUILD_DIR", SOURCE / "build"))
os.environ.setdefault("TOLLRDR_LIBRARY", str(_BUILD / "src"))
os.environ.setdefault("TOLLRDR_SIM", str(_BUILD / "sim" / "tollrdr-sim"))

#: A card kind of the simulator for each variant.
CARD_OF = {"m1": "m1", "cpc": "cpc"}

#: A scenario of an M1 card with a PSAM in socket 2, for the SAM calls of
#: the M1 variant.
M1_WITH_PSAM = """\
[psam]
socket = 2
startup-key = 000102030405060708090A0B0C0D0E0F
root-key = 101112131415161718191A1B1C1D1E1F

[card visitor]
type = m1
serial = 12345678
block.4 = 0123456789ABCDEF0011223344556677
"""


@pytest.fixture(params=["m1", "cpc"])
def variant(request: pytest.FixtureRequest) -> str:
    return request.param


@pytest.fixture
def sim(variant: str, sim_reader_factory) -> SimReader:
    """A simulated reader with the variant's card (and a PSAM in socket 2)."""
    if variant == "m1":
        return sim_reader_factory(scenario=M1_WITH_PSAM)
    return sim_reader_factory(card="cpc")


@pytest.fixture
def reader(sim: SimReader, variant: str) -> Iterator[tollrdr.Reader]:
    """An open reader of the variant on ``sim``."""
    with sim.open(variant) as r:
        yield r


class Wire:
    """The requests that reached a simulated reader, step by step."""

    def __init__(self, sim: SimReader) -> None:
        self.sim = sim
        self.seen = len(sim.requests())

    def sent(self) -> list[str]:
        """The hex of each request since the last look."""
        new = self.sim.requests()[self.seen :]
        self.seen += len(new)
        return [r.hex for r in new]


@pytest.fixture
def wire(sim: SimReader, reader: tollrdr.Reader) -> Wire:
    """What reaches ``sim`` from the moment ``reader`` is open."""
    return Wire(sim)
