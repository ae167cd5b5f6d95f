"""The pytest plugin of tollrdr: a simulated reader under any test.

Installed with the package, pytest loads it by itself (entry point
``pytest11``). The ``sim_reader`` fixture starts ``tollrdr-sim``, writes the
reader's ``tolvcomm.ini`` into the test's temporary directory, points
``TOLLRDR_CONFIG_DIR`` at it for the test (so a lane program's own
``tollrdr.load()`` reaches the simulated reader on ``COM1``), and yields a
:class:`~tollrdr.simulator.SimReader` to drive it. At the end of the test,
whatever happened, the readers still open on it are closed and the simulator
is stopped::

    import pytest
    import tollrdr

    @pytest.mark.sim_reader(card="m1")
    def test_reads_the_visitor_block(sim_reader):
        with tollrdr.load("m1").open("COM1") as reader:
            reader.open_card()
            reader.load_key(1, bytes.fromhex("FFFFFFFFFFFF"))
            assert reader.read_block(4) == sim_reader.read_block(4)

The marker ``sim_reader`` takes the options of
:meth:`SimReader.start <tollrdr.simulator.SimReader.start>`: ``card``,
``scenario`` (a path, or the scenario's text), ``seed``, ``write_keys``,
``port``, ``baud``, ``extra_args``. Indirect parametrisation passes them as a
dict (``@pytest.mark.parametrize("sim_reader", [{"card": "cpc"}],
indirect=True)``). ``sim_reader_factory`` starts more than one reader.

The simulator program is ``--tollrdr-sim PATH`` or the ini option
``tollrdr_sim``, else ``TOLLRDR_SIM``, else ``tollrdr-sim`` on ``PATH``; the
library is found as :func:`tollrdr.load` finds it (``TOLLRDR_LIBRARY``
names a build tree).
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

from .library import CONFIG_DIR_VARIABLE
from .simulator import SimReader

__all__ = ["SimReader", "sim_reader", "sim_reader_factory"]


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tollrdr", "tollrdr simulated reader")
    group.addoption(
        "--tollrdr-sim",
        dest="tollrdr_sim",
        metavar="PATH",
        default=None,
        help="the tollrdr-sim program (default: TOLLRDR_SIM, or tollrdr-sim on PATH)",
    )
    parser.addini("tollrdr_sim", "the tollrdr-sim program", default="")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "sim_reader(card=None, scenario=None, seed=None, write_keys=None, port='COM1', "
        "baud=115200, extra_args=()): how the sim_reader fixture starts the simulated reader",
    )


StartReader = Callable[..., SimReader]


@pytest.fixture
def sim_reader_factory(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[StartReader]:
    """A function that starts a simulated reader, ``start(**options)`` with
    the options of :meth:`SimReader.start` (``directory`` defaults to a new
    folder of the test's temporary directory). Every reader it started is
    stopped at the end of the test, the readers still open on it closed
    first."""
    program = request.config.getoption("tollrdr_sim") or request.config.getini("tollrdr_sim")
    started: list[SimReader] = []

    def start(**options: Any) -> SimReader:
        directory = options.pop("directory", None) or tmp_path / f"reader{len(started) + 1}"
        options.setdefault("program", program or None)
        sim = SimReader.start(directory, **options)
        started.append(sim)
        return sim

    try:
        yield start
    finally:
        failures: list[BaseException] = []
        for sim in reversed(started):
            steps: tuple[Callable[[], None], ...] = (sim.close_readers, sim.stop)
            for step in steps:
                try:
                    step()
                except Exception as e:  # every simulator is stopped all the same
                    failures.append(e)
        if failures:
            raise failures[0]


@pytest.fixture
def sim_reader(
    request: pytest.FixtureRequest,
    sim_reader_factory: StartReader,
    monkeypatch: pytest.MonkeyPatch,
) -> SimReader:
    """A simulated reader for the test, as the ``sim_reader`` marker (or an
    indirect parameter) describes it; ``TOLLRDR_CONFIG_DIR`` names its
    configuration directory during the test."""
    options: dict[str, Any] = {}
    marker = request.node.get_closest_marker("sim_reader")
    if marker is not None:
        if marker.args:
            raise pytest.UsageError("the sim_reader marker takes keyword arguments only")
        options.update(marker.kwargs)
    options.update(getattr(request, "param", None) or {})
    sim = sim_reader_factory(**options)
    monkeypatch.setenv(CONFIG_DIR_VARIABLE, str(sim.config_dir))
    return sim
