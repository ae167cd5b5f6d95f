"""The reader simulator ``tollrdr-sim`` as a Python object: start it, drive
it through its control socket, read what it recorded, stop it.

::

    with SimReader.start(Path("lane"), card="m1") as sim:
        lib = tollrdr.load("m1", config_dir=sim.config_dir)
        with lib.open(sim.port) as reader:
            reader.open_card()
        sim.remove_card()
        print(sim.requests())

The simulator runs as a child process on a pseudo-terminal and writes
``tolvcomm.ini`` (and, for a reader with a PSAM, ``cpckeys.ini``) into the
directory given, so that a library loaded with that ``config_dir`` reaches
it on the port ``COM1``. Every wait has a deadline: the "ready" line, each
control answer, the end of the process. The child also ends by itself when
this process goes away (it stops at the end of its standard input).

The program is found through ``program=``, else ``TOLLRDR_SIM``, else
``tollrdr-sim`` on ``PATH``.
"""

from __future__ import annotations

import os
import re
import selectors
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Sequence

from .errors import ReaderError, SimulatorError

if TYPE_CHECKING:
    from .library import Library
    from .reader import Reader

#: The environment variable naming the simulator program.
SIM_VARIABLE = "TOLLRDR_SIM"

#: How long the simulator may take to start, answer a command or stop.
START_TIMEOUT = 10.0
COMMAND_TIMEOUT = 5.0
STOP_TIMEOUT = 5.0


def find_program(program: str | os.PathLike[str] | None = None) -> str:
    """The simulator program: ``program``, else ``TOLLRDR_SIM``, else
    ``tollrdr-sim`` on ``PATH``."""
    given = os.fspath(program) if program is not None else os.environ.get(SIM_VARIABLE, "")
    if given:
        if not os.access(given, os.X_OK):
            raise SimulatorError(f"the simulator program {given} is not there or not executable")
        return given
    found = shutil.which("tollrdr-sim")
    if found is None:
        raise SimulatorError(
            f"tollrdr-sim is not on PATH: install it, or name it with {SIM_VARIABLE} "
            "(e.g. build/sim/tollrdr-sim)"
        )
    return found


@dataclass(frozen=True)
class Record:
    """One line of the simulator's session record.

    Attributes:
        seconds: time since the simulator started.
        direction: ``"request"`` (lane to reader) or ``"response"``.
        hex: the record's bytes as upper-case hex without spaces; the
            simulator writes ``**`` for each byte of an M1 key.
        text: the simulator's reading of it, e.g. ``"ReadBlock block=4 ..."``.
    """

    seconds: float
    direction: str
    hex: str
    text: str

    @property
    def code(self) -> int:
        """The first byte: the request code."""
        return int(self.hex[:2], 16)

    @property
    def data(self) -> bytes:
        """The record's bytes. Raises ValueError for a record with masked
        key bytes (use :attr:`hex`)."""
        if "*" in self.hex:
            raise ValueError(f"the key bytes of this record are masked: {self.hex}")
        return bytes.fromhex(self.hex)


@dataclass(frozen=True)
class SimStatus:
    """What the simulated reader's ``status`` command reports."""

    link_up: bool
    reader_open: bool
    #: The name of the card in the field, or ``"none"``.
    field: str
    #: ``"on"``, ``"off"`` or ``"flashing"`` by colour.
    leds: dict[str, str]
    beeps: int


_STATUS = re.compile(
    r"link (?P<link>\w+), reader (?P<reader>\w+), field (?P<field>\S*), "
    r"leds red (?P<red>\w+) green (?P<green>\w+) blue (?P<blue>\w+), beeps (?P<beeps>\d+)"
)
_RECORD = re.compile(r"^(?P<t>[0-9.]+) (?P<arrow>->|<-) (?P<hex>[0-9A-F* ]+?) \| (?P<text>.*)$")


class SimReader:
    """A running ``tollrdr-sim``: a simulated reader with its world of cards
    and SAMs, driven through its control socket.

    Made by :meth:`start`; stopped by :meth:`stop` or at the end of a
    ``with`` block. Methods may be called from several threads.

    Attributes:
        config_dir: the directory holding the ``tolvcomm.ini`` it wrote.
        port: the port name that file maps to its pty (``"COM1"``).
        device: the pty the simulator serves, e.g. ``"/dev/pts/7"``.
        record_path: the session record (every request and response).
        stderr_path: what the program wrote to standard error.
    """

    def __init__(
        self,
        process: subprocess.Popen[bytes],
        *,
        config_dir: Path,
        port: str,
        device: str,
        control: socket.socket,
        control_dir: str,
        record_path: Path,
        stderr_path: Path,
    ) -> None:
        self.config_dir = config_dir
        self.port = port
        self.device = device
        self.record_path = record_path
        self.stderr_path = stderr_path
        self._process = process
        self._control = control
        self._control_dir = control_dir
        self._pending = b""
        self._lock = threading.Lock()

    @classmethod
    def start(
        cls,
        directory: str | os.PathLike[str],
        *,
        card: str | None = None,
        scenario: str | os.PathLike[str] | None = None,
        seed: int | None = None,
        write_keys: bool | None = None,
        port: str = "COM1",
        baud: int = 115200,
        program: str | os.PathLike[str] | None = None,
        extra_args: Sequence[str] = (),
        timeout: float = START_TIMEOUT,
    ) -> SimReader:
        """Starts a simulator and waits until it is ready.

        Args:
            directory: where ``tolvcomm.ini`` (and ``cpckeys.ini``), the
                session record and the program's error output go; created
                if missing.
            card: a ready-made card in the field: ``none``, ``cpu``, ``m1``,
                ``m1-1k`` or ``cpc`` (a pass card and a PSAM in socket 2).
            scenario: a scenario instead: a path (``os.PathLike``, or a
                ``str`` of one line) or the scenario's text itself (a ``str``
                of several lines).
            seed: makes the simulated challenges and random choices repeat.
            write_keys: write the PSAM's keys into ``cpckeys.ini``; default:
                when the reader has a PSAM (``card="cpc"``, or a scenario
                with a ``[psam]`` section).
            port, baud: the port name and line speed of ``tolvcomm.ini``.
            program: the ``tollrdr-sim`` program (see :func:`find_program`).
            extra_args: more options for the program.
            timeout: seconds to wait for the "ready" line.

        Raises:
            SimulatorError: the program is missing, refused its arguments or
                did not get ready in time (with what it wrote to standard
                error).
        """
        if card is not None and scenario is not None:
            raise ValueError("give card or scenario, not both")
        program = find_program(program)
        config_dir = Path(directory).absolute()
        config_dir.mkdir(parents=True, exist_ok=True)
        args = [program, "--ini-dir", str(config_dir), "--port", port, "--baud", str(baud)]
        scenario_text = ""
        if scenario is not None:
            path, scenario_text = _scenario_file(scenario, config_dir)
            args += ["--scenario", str(path)]
        elif card is not None:
            args += ["--card", card]
        if write_keys is None:
            write_keys = (
                card == "cpc" or re.search(r"^\s*\[psam", scenario_text, re.M | re.I) is not None
            )
        if write_keys:
            args.append("--write-keys")
        if seed is not None:
            args += ["--seed", str(seed)]
        record_path = config_dir / "session.rec"
        stderr_path = config_dir / "sim.stderr"
        # A socket path is at most 107 bytes: the socket lives in a short
        # private directory of its own.
        control_dir = tempfile.mkdtemp(prefix="tollrdr-sim-")
        control_path = os.path.join(control_dir, "ctl")
        args += ["--control", control_path, "--record", str(record_path), "--exit-on-eof"]
        args += list(extra_args)
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(
                args,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=stderr,
                start_new_session=True,
            )
        try:
            device = _wait_ready(process, stderr_path, time.monotonic() + timeout)
            control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            control.settimeout(max(0.1, timeout))
            control.connect(control_path)
        except BaseException:
            _end(process)
            shutil.rmtree(control_dir, ignore_errors=True)
            raise
        return cls(
            process,
            config_dir=config_dir,
            port=port,
            device=device,
            control=control,
            control_dir=control_dir,
            record_path=record_path,
            stderr_path=stderr_path,
        )

    def __enter__(self) -> SimReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<tollrdr.SimReader {self.port} {self.device} {state}>"

    @property
    def pid(self) -> int:
        """The simulator's process id."""
        return self._process.pid

    @property
    def running(self) -> bool:
        """True while the simulator's process runs."""
        return self._process.poll() is None

    # ---- The lane side ----

    def library(
        self, variant: str = "m1", library: str | os.PathLike[str] | None = None
    ) -> Library:
        """The library of a variant configured for this reader
        (:func:`tollrdr.load` with ``config_dir=self.config_dir``)."""
        from .library import load

        return load(variant, config_dir=self.config_dir, library=library)

    def open(self, variant: str = "m1") -> Reader:
        """Opens this reader through the library of a variant: a
        :class:`~tollrdr.Reader` to use in a ``with`` block."""
        return self.library(variant).open(self.port)

    def close_readers(self) -> None:
        """Closes every reader still open on a library configured for this
        simulator, while it still answers."""
        from .library import loaded

        for lib in loaded():
            if lib.config_dir == self.config_dir:
                for reader in lib.open_readers():
                    try:
                        reader.close()
                    except ReaderError:
                        pass  # closed all the same

    # ---- Control ----

    def command(self, line: str, timeout: float = COMMAND_TIMEOUT) -> str:
        """Sends one control command and returns its answer after ``ok``.

        Raises:
            SimulatorError: the simulator answered ``error ...`` (the text
                says why), went away or did not answer in time.
        """
        if "\n" in line:
            raise ValueError("one command per call")
        with self._lock:
            self._control.settimeout(timeout)
            try:
                self._control.sendall(line.encode() + b"\n")
                while b"\n" not in self._pending:
                    chunk = self._control.recv(4096)
                    if not chunk:
                        raise SimulatorError(
                            f"the simulator went away during {line!r}"
                            f"{_said(self.stderr_path, '; it said: ')}"
                        )
                    self._pending += chunk
            except TimeoutError as e:
                raise SimulatorError(f"the simulator did not answer {line!r} in {timeout} s") from e
            except OSError as e:
                raise SimulatorError(f"the control socket failed during {line!r}: {e}") from e
            answer, self._pending = self._pending.split(b"\n", 1)
        text = answer.decode(errors="replace")
        if text.startswith("ok"):
            return text[3:]
        raise SimulatorError(f"{line}: {text}")

    def put_card(self, name: str = "card") -> None:
        """Puts a card of the session into the field (a scenario's card by
        its name; the card of ``card=`` is ``"card"``)."""
        self.command(f"insert {name}")

    def remove_card(self) -> None:
        """Takes the card out of the field (it keeps what was written)."""
        self.command("remove")

    def cards(self) -> list[str]:
        """The cards of the session."""
        return [n.rstrip("*") for n in self.command("cards").split() if not n.startswith("(")]

    def fault(self, kind: str, *values: int) -> None:
        """Sets a fault of the simulated reader:

        - ``fault("silent")``: answers nothing until ``clear_fault("silent")``;
        - ``fault("delay", ms)``: answers ``ms`` milliseconds late;
        - ``fault("reset")``: resets the link once;
        - ``fault("return-code", request, code[, times])``: answers the next
          ``times`` (1) requests ``request`` with return code ``code``;
        - ``fault("drop", request[, times])``: takes the next ``times`` (1)
          requests ``request`` and never answers them.
        """
        if kind == "silent" and not values:
            self.command("silent on")
        elif kind == "delay" and len(values) == 1:
            self.command(f"delay {values[0]}")
        elif kind == "reset" and not values:
            self.command("reset")
        elif kind == "return-code" and len(values) in (2, 3):
            times = values[2] if len(values) == 3 else 1
            self.command(f"rc {values[0]:02X} {values[1]:02X} {times}")
        elif kind == "drop" and len(values) in (1, 2):
            times = values[1] if len(values) == 2 else 1
            self.command(f"drop {values[0]:02X} {times}")
        else:
            raise ValueError(f"unknown fault {kind!r} with {values!r}")

    def clear_fault(self, kind: str) -> None:
        """Ends a ``"silent"`` or ``"delay"`` fault."""
        if kind == "silent":
            self.command("silent off")
        elif kind == "delay":
            self.command("delay 0")
        else:
            raise ValueError(f"{kind!r} is not a lasting fault")

    def status(self) -> SimStatus:
        """The simulated reader's link, field, LEDs and beeps."""
        text = self.command("status")
        m = _STATUS.fullmatch(text)
        if m is None:
            raise SimulatorError(f"status: cannot read {text!r}")
        return SimStatus(
            link_up=m["link"] == "up",
            reader_open=m["reader"] == "open",
            field=m["field"],
            leds={c: m[c] for c in ("red", "green", "blue")},
            beeps=int(m["beeps"]),
        )

    def read_block(self, block: int) -> bytes:
        """Block ``block`` of the M1 card in the field, as the card stores it
        (keys included)."""
        answer = self.command(f"block {int(block)}")
        return bytes.fromhex(answer.rsplit(" ", 1)[1])

    def read_file(self, name: str, offset: int | None = None, length: int | None = None) -> bytes:
        """A file of the pass card in the field, whole or ``length`` bytes
        from ``offset``: ``"EF01"`` ... ``"EF04"``, ``"SF1"`` (the identity
        file) or ``"SF2"``."""
        if offset is None and length is None:
            line = f"file {name}"
        elif offset is not None and length is not None:
            line = f"file {name} {int(offset)} {int(length)}"
        else:
            raise ValueError("give offset and length together")
        return bytes.fromhex(self.command(line).rsplit(" ", 1)[1])

    # ---- The session record ----

    def records(self) -> list[Record]:
        """Every request and response so far, in order. A library call has
        returned only after its requests and responses were recorded."""
        out = []
        for line in self.record_path.read_text(errors="replace").splitlines():
            m = _RECORD.match(line)
            if m is not None:
                direction = "request" if m["arrow"] == "->" else "response"
                out.append(Record(float(m["t"]), direction, m["hex"].replace(" ", ""), m["text"]))
        return out

    def requests(self, code: int | None = None) -> list[Record]:
        """The requests the reader received (only those with the request
        code ``code``, when given)."""
        return [
            r
            for r in self.records()
            if r.direction == "request" and (code is None or r.code == code)
        ]

    def responses(self) -> list[Record]:
        """The responses the reader sent."""
        return [r for r in self.records() if r.direction == "response"]

    # ---- Stopping ----

    def stop(self, timeout: float = STOP_TIMEOUT) -> None:
        """Stops the simulator (it removes the files it wrote) and waits for
        it; kills it when it does not end in ``timeout`` seconds. Stopping a
        stopped simulator does nothing."""
        try:
            self._control.close()
        finally:
            _end(self._process, timeout)
            shutil.rmtree(self._control_dir, ignore_errors=True)


def _scenario_file(scenario: str | os.PathLike[str], directory: Path) -> tuple[Path, str]:
    """The scenario as a file, and its text."""
    if isinstance(scenario, str) and "\n" in scenario:
        path = directory / "scenario.ini"
        path.write_text(scenario)
        return path, scenario
    path = Path(scenario).absolute()
    try:
        return path, path.read_text()
    except OSError as e:
        raise SimulatorError(f"cannot read the scenario {path}: {e}") from e


def _wait_ready(process: subprocess.Popen[bytes], stderr_path: Path, deadline: float) -> str:
    """Reads the first line of the simulator's output: ``ready PTY control
    SOCKET``; returns the pty."""
    assert process.stdout is not None
    line = b""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                raise SimulatorError(f"the simulator was not ready in time{_said(stderr_path)}")
            chunk = os.read(process.stdout.fileno(), 256)
            if not chunk:
                code = process.wait(STOP_TIMEOUT)
                raise SimulatorError(f"the simulator ended with status {code}{_said(stderr_path)}")
            line += chunk
    words = line.decode(errors="replace").split()
    if len(words) < 2 or words[0] != "ready":
        raise SimulatorError(f"the simulator said {line!r} instead of ready{_said(stderr_path)}")
    return words[1]


def _said(stderr_path: Path, lead: str = ": ") -> str:
    """What the simulator wrote to standard error, after ``lead``; nothing
    when it wrote nothing or the file cannot be read."""
    try:
        text = stderr_path.read_text(errors="replace").strip()
    except OSError:
        return ""
    return f"{lead}{text}" if text else ""


def _end(process: subprocess.Popen[bytes], timeout: float = STOP_TIMEOUT) -> None:
    """Ends the simulator: SIGTERM (it cleans up), then SIGKILL after the
    deadline."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)
    for stream in (process.stdin, process.stdout):
        if stream is not None:
            stream.close()
