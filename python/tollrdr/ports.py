"""The serial devices of the machine and what a configuration maps to them,
as ``tollrdr ports`` lists them, without opening any device: the serial
ports (``ttyS*`` with a real UART behind them, ``ttyUSB*``, ``ttyACM*``),
their stable ``/dev/serial/by-id`` names, and the port names of
``tolvcomm.ini``'s ``[COMMS]`` section that lead to each (a mapped device
that does not exist is listed too, with ``exists`` false).
"""

from __future__ import annotations

import configparser
import os
from dataclasses import dataclass, field
from pathlib import Path

_DEV = Path("/dev")
_BY_ID = _DEV / "serial" / "by-id"
_SYS_TTY = Path("/sys/class/tty")


@dataclass(frozen=True)
class SerialPort:
    """One serial device."""

    #: The device, e.g. ``"/dev/ttyUSB0"``.
    device: str
    #: Its ``/dev/serial/by-id`` names (USB adapters have one).
    by_id: tuple[str, ...] = ()
    #: The port names of ``[COMMS]`` that map to it, upper case (``"COM1"``).
    names: tuple[str, ...] = ()
    #: False for a device the configuration names that is not there.
    exists: bool = True
    #: The ``[COMMS]`` values that lead here (``"ttyUSB0:115200"``).
    entries: tuple[str, ...] = field(default=(), compare=False)


def _has_uart(name: str) -> bool:
    # The kernel makes a ttyS node for every possible port, whether or not
    # the hardware exists, and gives those the port type 0.
    try:
        return (_SYS_TTY / name / "type").read_text().strip() not in ("", "0")
    except OSError:
        return False


def serial_devices() -> list[str]:
    """The serial devices of the machine, sorted (``"/dev/ttyS0"``, ...)."""
    out = []
    try:
        names = os.listdir(_DEV)
    except OSError:
        return out
    for name in names:
        if name.startswith(("ttyUSB", "ttyACM")) or (name.startswith("ttyS") and _has_uart(name)):
            out.append(str(_DEV / name))
    return sorted(out)


def _by_id_names() -> dict[str, list[str]]:
    out: dict[str, list[str]] = {}
    try:
        entries = sorted(os.listdir(_BY_ID))
    except OSError:
        return out
    for name in entries:
        target = os.path.realpath(_BY_ID / name)
        out.setdefault(target, []).append(name)
    return out


def _mapping(config_file: Path | None) -> dict[str, list[tuple[str, str]]]:
    """Device path -> [(port name, entry)] of the file's [COMMS] section, by
    the library's rule: the device is what comes before the first colon (the
    first four characters without one), under /dev/."""
    out: dict[str, list[tuple[str, str]]] = {}
    if config_file is None or not config_file.is_file():
        return out
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    try:
        parser.read(config_file, encoding="latin-1")
    except configparser.Error:
        return out
    section = next((s for s in parser.sections() if s.upper() == "COMMS"), None)
    if section is None:
        return out
    for name, value in parser.items(section):
        if value.startswith("X"):
            continue
        device = value.split(":", 1)[0] if ":" in value else value[:4]
        path = os.path.realpath(_DEV / device)
        out.setdefault(path, []).append((name.upper(), f"{name.upper()}={value}"))
    return out


def list_ports(config_file: Path | None = None) -> list[SerialPort]:
    """Every serial device, and every device ``config_file`` maps a port
    name to, in device order."""
    by_id = _by_id_names()
    mapped = _mapping(config_file)
    devices = {os.path.realpath(d): d for d in serial_devices()}
    for path in mapped:
        devices.setdefault(path, path)
    ports = []
    for real in sorted(devices, key=lambda p: devices[p]):
        names = mapped.get(real, [])
        ports.append(
            SerialPort(
                device=devices[real],
                by_id=tuple(by_id.get(real, [])),
                names=tuple(n for n, _ in names),
                exists=os.path.exists(real),
                entries=tuple(e for _, e in names),
            )
        )
    return ports
