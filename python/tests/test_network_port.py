"""A reader on a serial device server, through the package: it needs nothing
of its own, the library maps the port name to the server's URL. Debian's
ser2net, listening on the loopback address only, in front of the
simulator's pty."""

from __future__ import annotations

import os
import socket
import subprocess
import time
from pathlib import Path
from typing import Iterator

import pytest

import tollrdr

SER2NET = "/usr/sbin/ser2net"

pytestmark = pytest.mark.skipif(
    not os.access(SER2NET, os.X_OK), reason="needs Debian's ser2net"
)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port: int) -> bool:
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(
            f[1] == local and f[3] == "0A"
            for f in (line.split() for line in table)
            if len(f) > 3
        )


@pytest.fixture(params=["rfc2217", "socket"])
def served(request, sim_reader_factory, tmp_path: Path) -> Iterator[tuple[str, object]]:
    """The URL of an M1 reader behind ser2net, and its simulator."""
    sim = sim_reader_factory(card="m1")
    device = sim.device if sim.device.startswith("/") else "/dev/" + sim.device
    port = _free_port()
    tcp = "telnet(rfc2217),tcp(nodelay)" if request.param == "rfc2217" else "tcp(nodelay)"
    config = tmp_path / "ser2net.yaml"
    config.write_text(
        "connection: &lane\n"
        f"  accepter: {tcp},127.0.0.1,{port}\n"
        f"  connector: serialdev,{device},115200n81,local\n"
        "  options:\n"
        "    kickolduser: false\n"
        "    chardelay: false\n"
    )
    log = open(tmp_path / "ser2net.log", "wb")
    server = subprocess.Popen(
        [SER2NET, "-n", "-u", "-P", str(tmp_path / "ser2net.pid"), "-c", str(config)],
        stdout=log,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 10
        while not _listening(port):
            assert server.poll() is None, (tmp_path / "ser2net.log").read_text()
            assert time.monotonic() < deadline, "ser2net does not listen"
            time.sleep(0.005)
        yield f"{request.param}://127.0.0.1:{port}", sim
    finally:
        server.terminate()
        server.wait(timeout=10)
        log.close()


def test_a_reader_behind_a_device_server_works_through_the_package(served, tmp_path):
    url, sim = served
    lane = tmp_path / "lane"
    lane.mkdir()
    (lane / "tolvcomm.ini").write_text(f"[COMMS]\nCOM1={url}:115200\n")
    lib = tollrdr.load("m1", config_dir=lane)
    with lib.open("COM1") as reader:
        assert reader.reader_version()
        reader.open_card()
        reader.load_key(1, b"\xff" * 6)
        data = bytes([0xFF, 0x0D, 0x00, 0xFF] * 4)
        reader.write_block(4, data)
        assert reader.read_block(4) == data
    assert sim.read_block(4) == data
