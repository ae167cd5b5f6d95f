"""The lane team's tests of lane.py against a simulated reader (the
sim_reader fixture of tollrdr's pytest plugin)."""

import pytest

import tollrdr
from lane import EXIT_BLOCK, Passage, serve_vehicle

KEY = bytes.fromhex("FFFFFFFFFFFF")
EXIT = bytes.fromhex("20251224103000000000000000000042")

VEHICLE = """
[card vehicle]
type = m1
serial = 12345678
block.4 = 0123456789ABCDEF0011223344556677
"""


@pytest.mark.sim_reader(scenario=VEHICLE)
def test_a_vehicle_is_served(sim_reader):
    with tollrdr.load("m1").open("COM1") as reader:
        passage = serve_vehicle(reader, KEY, EXIT)
    assert passage == Passage("12345678", bytes.fromhex("0123456789ABCDEF0011223344556677"))
    assert sim_reader.read_block(EXIT_BLOCK) == EXIT
    status = sim_reader.status()
    assert (status.leds["green"], status.beeps) == ("on", 1)


@pytest.mark.sim_reader(scenario=VEHICLE)
def test_no_card_shows_red(sim_reader):
    sim_reader.remove_card()
    with tollrdr.load("m1").open("COM1") as reader:
        assert serve_vehicle(reader, KEY, EXIT) is None
    assert sim_reader.status().leds["red"] == "on"


@pytest.mark.sim_reader(scenario=VEHICLE)
def test_a_reader_that_stops_answering_leaves_the_card_closed(sim_reader):
    with tollrdr.load("m1").open("COM1") as reader:
        sim_reader.fault("return-code", 0x92, 0x01)  # the write is refused
        with pytest.raises(tollrdr.ReaderError):
            serve_vehicle(reader, KEY, EXIT)
    assert [r.text for r in sim_reader.requests()][-3:] == ["CloseCard", "ResetRF", "CloseReader"]
