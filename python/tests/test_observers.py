"""Observers: every call with its arguments and result, keys masked, and the
Printer's lines."""

from __future__ import annotations

import io

import pytest

import tollrdr
from tollrdr import LedState
from tollrdr.observers import MASKED_KEY, Call, Printer

from conftest import M1_WITH_PSAM


@pytest.fixture
def m1(sim_reader_factory):
    office = "\n[card office]\ntype = cpu\nserial = 0A0B0C0D\nfiles = 3F00 DF01\n"
    sim = sim_reader_factory(scenario=M1_WITH_PSAM + office)
    with sim.open("m1") as reader:
        yield sim, reader


def test_an_observer_gets_every_call_with_its_arguments_and_result(m1):
    sim, reader = m1
    calls: list[Call] = []
    reader.observe(calls.append)
    card = reader.open_card()
    reader.load_key(1, bytes.fromhex("FFFFFFFFFFFF"))
    block = reader.read_block(4, tollrdr.KeyType.A)
    with pytest.raises(tollrdr.BadArgumentError) as caught:
        reader.led_display(0)
    assert [(c.name, c.handle, c.args, c.result, c.error) for c in calls] == [
        ("JT_OpenCard", reader.handle, {}, card, None),
        (
            "JT_LoadKey",
            reader.handle,
            {"sector": 1, "key": MASKED_KEY, "key_type": tollrdr.KeyType.A},
            None,
            None,
        ),
        ("JT_ReadBlock", reader.handle, {"block": 4, "key_type": tollrdr.KeyType.A}, block, None),
        (
            "JT_LEDDisplay",
            reader.handle,
            {"red": 0, "green": LedState.KEEP, "blue": LedState.KEEP},
            None,
            caught.value,
        ),
    ]
    assert all(c.seconds >= 0 for c in calls)


def test_no_key_reaches_an_observer_or_its_printout(m1):
    sim, reader = m1
    key = bytes.fromhex("A1B2C3D4E5F6")
    trailer = key + bytes.fromhex("FF078069") + bytes.fromhex("0A0B0C0D0E0F")
    out = io.StringIO()
    calls: list[Call] = []
    reader.observe(calls.append)
    reader.observe(Printer(out))
    reader.open_card()
    reader.load_key(1, bytes.fromhex("FFFFFFFFFFFF"))
    reader.load_key(1, key, tollrdr.KeyType.B)
    reader.write_block(7, trailer)  # sector 1's trailer
    reader.load_key(1, key)
    assert reader.read_block(7)[10:] == trailer[10:]  # key B is readable here
    shown = out.getvalue() + repr(calls)
    for secret in (key, trailer[10:]):
        assert secret.hex().upper() not in shown.upper()
    assert "FF078069" in shown  # the access bits are no secret
    assert str(calls[1].args["key"]) == "************"


def test_the_printer_prints_apdus_as_a_card_tracer_does(m1):
    sim, reader = m1
    out = io.StringIO()
    reader.observe(Printer(out))
    reader.led_display(LedState.ON, LedState.OFF)
    sim.put_card("office")
    reader.open_card()
    reader.cpu_command(bytes.fromhex("00A4000002DF01"))
    reader.cpu_command(bytes.fromhex("00A4000002EF09"))
    challenge = reader.sam_command(2, bytes.fromhex("0084000008"))
    with pytest.raises(tollrdr.BadArgumentError):
        reader.led_display(0)
    assert out.getvalue().splitlines() == [
        "= JT_LEDDisplay(red=ON, green=OFF, blue=KEEP)",
        "= JT_OpenCard() -> Card(type=CPU_FIRST, serial='0A0B0C0D', place=1)",
        "> 00A4000002DF01",
        "< 9000",
        "> 00A4000002EF09",
        "< 6A82",
        "> SAM 2 0084000008",
        f"< SAM 2 {challenge.data.hex().upper()}9000",
        "! JT_LEDDisplay(red=0, green=KEEP, blue=KEEP): JT_LEDDisplay failed: -1003 "
        "红色灯设置错误 (red LED setting wrong); last error -1003",
    ]


def test_a_failed_apdu_exchange_is_printed_as_such(m1):
    sim, reader = m1
    out = io.StringIO()
    reader.observe(Printer(out, apdus_only=True))
    reader.led_display(LedState.ON)
    sim.fault("return-code", 0xA5, 0x03)
    with pytest.raises(tollrdr.ReaderError):
        reader.cpu_command(bytes.fromhex("0084000008"))
    assert out.getvalue().splitlines() == [
        "> 0084000008",
        "< ! JT_CPUCommand failed: -2000 其他错误 (other error); last error 3 (the reader's "
        "return code: no card in the field)",
    ]


def test_a_library_observer_sees_the_open_and_every_reader(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    lib = sim.library("m1")
    names: list[tuple[str, int | None]] = []
    observer = lib.observe(lambda call: names.append((call.name, call.handle)))
    try:
        lib.version()
        with lib.open(sim.port) as reader:
            reader.reset_rf()
            handle = reader.handle
    finally:
        lib.unobserve(observer)
    lib.version()
    assert names == [
        ("JT_GetVersion", None),
        ("JT_OpenReader", None),
        ("JT_ResetRF", handle),
        ("JT_CloseReader", handle),
    ]


def test_unobserve_stops_the_calls(m1):
    sim, reader = m1
    calls: list[Call] = []
    reader.observe(calls.append)
    reader.reset_rf()
    reader.unobserve(calls.append)
    reader.reset_rf()
    assert [c.name for c in calls] == ["JT_ResetRF"]
