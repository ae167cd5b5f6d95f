"""What pyscard and pyserial users reach for first: the serial ports, a
wait for a card, a card monitor with callbacks; and exceptions that never
carry key or block data."""

from __future__ import annotations

import queue

import pytest

import tollrdr
from tollrdr import CardMonitor, CardType, LoadError


def test_wait_card_returns_the_card_and_times_out_on_an_empty_field(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    with sim.open("m1") as reader:
        card = reader.wait_card(timeout=5)
        assert (card.type, card.serial) == (CardType.M1, "12345678")
        reader.close_card()
        sim.remove_card()
        with pytest.raises(TimeoutError, match=r"no card in the field on COM1 within 0.3 s"):
            reader.wait_card(timeout=0.3, interval=0.05)
        # The card comes back: the next wait finds it.
        sim.put_card()
        assert reader.wait_card(timeout=5).serial == "12345678"


def test_the_monitor_calls_back_on_arrival_and_removal(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    events: queue.Queue[tuple[str, str]] = queue.Queue()
    with sim.open("m1") as reader:
        monitor = CardMonitor(
            reader,
            on_arrival=lambda c: events.put(("in", c.serial)),
            on_removal=lambda c: events.put(("out", c.serial)),
            interval=0.05,
        )
        with monitor:
            assert events.get(timeout=10) == ("in", "12345678")
            sim.remove_card()
            assert events.get(timeout=10) == ("out", "12345678")
            sim.put_card()
            assert events.get(timeout=10) == ("in", "12345678")
        # Stopped: the reader is the lane's again.
        assert reader.open_card().serial == "12345678"


def test_ports_lists_the_device_the_configuration_maps(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    lib = sim.library("m1")
    ports = lib.ports()
    mapped = [p for p in ports if "COM1" in p.names]
    assert len(mapped) == 1
    assert mapped[0].exists
    assert mapped[0].device.startswith("/dev/pts/")


def test_a_key_given_as_text_stays_out_of_the_exception(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    with sim.open("m1") as reader:
        reader.open_card()
        with pytest.raises(TypeError) as caught:
            reader.load_key(1, "A0A1A2A3A4A5")
        assert "A0A1A2A3A4A5" not in str(caught.value)
        with pytest.raises(TypeError) as caught:
            reader.write_block(4, "00112233445566778899AABBCCDDEEFF")
        assert "00112233" not in str(caught.value)


def test_a_load_error_names_the_variable_it_came_from(monkeypatch, tmp_path):
    monkeypatch.setenv("TOLLRDR_LIBRARY", str(tmp_path / "nowhere.so"))
    with pytest.raises(LoadError, match=r"\(named by TOLLRDR_LIBRARY\)"):
        tollrdr.load("m1", config_dir=tmp_path)
