"""A reader's life: the with block closes the card and the reader, also on
an exception; a closed reader sends nothing more."""

from __future__ import annotations

import time

import pytest

import tollrdr


class LaneFault(Exception):
    pass


@pytest.mark.parametrize("card_opened", [True, False], ids=["card_open", "no_card"])
def test_leaving_the_block_on_an_exception_closes_card_and_reader(
    sim_reader_factory, variant, card_opened
):
    sim = sim_reader_factory(card=variant)
    lib = sim.library(variant)
    with pytest.raises(LaneFault):
        with lib.open(sim.port) as reader:
            if card_opened:
                reader.open_card()
            seen = len(sim.requests())
            raise LaneFault("the lane program failed")
    # Closing the card resets the field (the default configuration), then
    # the reader is closed.
    assert [r.hex for r in sim.requests()[seen:]] == (["18", "61", "08"] if card_opened else ["08"])
    assert reader.closed and reader.handle is None
    assert lib.open_readers() == []


def test_a_card_closed_by_the_lane_is_not_closed_again(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    with sim.open("m1") as reader:
        reader.open_card()
        reader.close_card()
        seen = len(sim.requests())
    assert [r.hex for r in sim.requests()[seen:]] == ["08"]


def test_a_failed_close_during_an_exception_is_noted_on_it(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    with pytest.raises(LaneFault) as caught:
        with sim.open("m1") as reader:
            sim.fault("return-code", 0x08, 0x01)
            raise LaneFault("the lane program failed")
    assert reader.closed
    assert any(
        "while closing the reader: JT_CloseReader failed: -2000" in n
        for n in caught.value.__notes__
    )


def test_a_failed_close_raises_and_the_reader_is_closed_all_the_same(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    reader = sim.open("m1")
    sim.fault("return-code", 0x08, 0x01)
    with pytest.raises(tollrdr.ReaderError) as caught:
        reader.close()
    assert (caught.value.call, caught.value.code, caught.value.last_error) == (
        "JT_CloseReader",
        -2000,
        None,
    )
    assert reader.closed
    reader.close()  # nothing more happens


def test_a_closed_reader_refuses_every_call_and_sends_nothing(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    lib = sim.library("m1")
    old = lib.open(sim.port)
    old.close()
    # The library issues the closed number again: the old object must not
    # reach the new reader.
    new = lib.open(sim.port)
    assert new.handle == 1
    seen = len(sim.requests())
    with pytest.raises(tollrdr.ReaderClosedError) as caught:
        old.reset_rf()
    assert (caught.value.call, caught.value.code) == ("JT_ResetRF", -1000)
    assert isinstance(caught.value, tollrdr.BadArgumentError)
    assert len(sim.requests()) == seen
    new.close()


def test_repr(sim_reader_factory):
    sim = sim_reader_factory(card="cpc")
    reader = sim.open("cpc")
    assert repr(reader) == "<tollrdr.CpcReader cpc COM1 handle 1>"
    reader.close()
    assert repr(reader) == "<tollrdr.CpcReader cpc COM1 closed>"


def test_closing_a_silent_reader_reports_the_first_failure_in_one_link_loss_time(
    sim_reader_factory, variant
):
    """The reader falls silent after the card was opened: close() ends in
    about one link-loss time (4.2 s), not that plus a wait for a link that
    is not coming back, and raises the card close's failure with its reason
    (no answer in time, or the link lost), not the reader close's."""
    sim = sim_reader_factory(card=variant)
    reader = sim.open(variant)
    reader.open_card()
    sim.fault("silent")
    start = time.monotonic()
    with pytest.raises(tollrdr.ReaderError) as caught:
        reader.close()
    took = time.monotonic() - start
    assert reader.closed
    assert caught.value.call == "JT_CloseCard"
    assert caught.value.last_error in (252, 253)
    assert str(caught.value.last_error) in str(caught.value)
    assert took < 6.0, f"close took {took:.1f} s"


def test_a_dropped_answer_costs_one_call(sim_reader_factory):
    """fault("drop") makes the reader take a request and never answer it:
    that call fails, the next ones of the same kind work at once."""
    sim = sim_reader_factory(card="m1")
    with sim.open("m1") as reader:
        sim.fault("drop", 0x61)
        with pytest.raises(tollrdr.ReaderError) as caught:
            reader.reset_rf()
        assert caught.value.last_error == 252
        seen = len(sim.requests())
        for _ in range(3):
            start = time.monotonic()
            reader.reset_rf()
            assert time.monotonic() - start < 1.0
        # One barrier request (the reader information) before the first.
        assert [r.hex for r in sim.requests()[seen:]] == ["02", "61", "61", "61"]
