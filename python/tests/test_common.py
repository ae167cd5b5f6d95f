"""The calls both variants share, through each built library against a
simulated reader: results and the exact requests that reached the reader."""

from __future__ import annotations

import pytest

import tollrdr
from tollrdr import CardType, LedState


def test_reader_version_names_the_simulated_reader(reader, wire):
    assert reader.reader_version() == tollrdr.ReaderVersion("KMT_SIMR_V1.0.0", "KMTAPI_V2.0")
    assert wire.sent() == ["02"]


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda r: r.reset_rf(), ["61"]),
        (lambda r: r.select_rw_unit(2), ["6202"]),
        (lambda r: r.set_scan_rw_units(0b101), ["6305"]),
        (lambda r: r.audio_control(2, 7), ["050801", "050801"]),
        (lambda r: r.audio_control(0), []),
        (lambda r: r.set_init_pps("9600"), []),
        (lambda r: r.set_init_timeout("100"), []),
        (lambda r: r.status(), []),
        (lambda r: r.last_error(), []),
    ],
    ids=[
        "reset_rf",
        "select_rw_unit",
        "set_scan_rw_units",
        "audio_control",
        "no_beep",
        "set_init_pps",
        "set_init_timeout",
        "status",
        "last_error",
    ],
)
def test_device_calls_send_their_requests(reader, wire, call, sent):
    assert call(reader) in (None, 0)
    assert wire.sent() == sent


@pytest.mark.parametrize(
    "leds, sent, shown",
    [
        (
            (LedState.ON, LedState.OFF, LedState.FLASH),
            ["050405", "040301"],
            ("on", "off", "flashing"),
        ),
        ((LedState.FLASH,) * 3, ["050705"], ("flashing",) * 3),
        ((LedState.OFF,) * 3, ["040700"], ("off",) * 3),
        ((LedState.KEEP, 6, 7), [], ("off",) * 3),
    ],
    ids=["on_off_flash", "all_flash", "all_off", "all_kept"],
)
def test_led_display_drives_the_leds(reader, wire, sim, leds, sent, shown):
    reader.led_display(*leds)
    assert wire.sent() == sent
    assert tuple(sim.status().leds.values()) == shown


@pytest.mark.parametrize(
    "leds, code",
    [((0, 1, 1), -1003), ((1, 4, 1), -1004), ((1, 1, 8), -1005), ((0, 0, 0), -1005)],
)
def test_an_invalid_led_value_is_refused_before_anything_is_sent(reader, wire, leds, code):
    with pytest.raises(tollrdr.BadArgumentError) as caught:
        reader.led_display(*leds)
    assert (caught.value.code, caught.value.last_error) == (code, code)
    assert wire.sent() == []


def test_open_card_types_the_card_and_close_card_resets_the_field(reader, wire, variant):
    card = reader.open_card()
    if variant == "m1":
        assert card == tollrdr.Card(CardType.M1, "12345678", 1)
        assert wire.sent() == ["90"]
    else:
        # The extended open answers the serial as a number: its text is the
        # wire bytes in reverse.
        assert card == tollrdr.Card(CardType.CPC, "C4C3C2C1", 1)
        assert wire.sent() == ["28"]
    reader.close_card()
    assert wire.sent() == ["18", "61"]


# Processor cards whose files type them: the card kind of the simulator's
# scenario, and the type each variant gives it.
CPU_CARDS = [
    ("3F00 DF01", {"m1": CardType.CPU_FIRST, "cpc": CardType.CPU_SECOND}),
    ("3F00 DF01 EF06", {"m1": CardType.CPU_SECOND, "cpc": CardType.CPU_SECOND}),
    ("3F00 1001", {"m1": CardType.CPU_FIRST, "cpc": CardType.CPU_FIRST}),
    ("3F00", {"m1": CardType.CPU_FIRST, "cpc": CardType.UNTYPED_CPU}),
]


@pytest.mark.parametrize("files, types", CPU_CARDS, ids=[f for f, _ in CPU_CARDS])
def test_open_card_types_a_processor_card_by_its_files(sim_reader_factory, variant, files, types):
    sim = sim_reader_factory(
        scenario=f"[card office]\ntype = cpu\nserial = 0A0B0C0D\nfiles = {files}\n"
    )
    with sim.open(variant) as reader:
        card = reader.open_card()
    assert card.type is types[variant]
    assert len(card.serial) == 8


def test_open_card_without_a_card_raises_no_card(reader, sim, wire):
    sim.remove_card()
    with pytest.raises(tollrdr.NoCardError) as caught:
        reader.open_card()
    assert (caught.value.code, caught.value.last_error) == (-1, 3)
    assert caught.value.call == "JT_OpenCard"


@pytest.mark.parametrize("variant", ["m1", "cpc"])
def test_cpu_command_sends_the_apdu_and_returns_data_and_status(sim_reader_factory, variant):
    sim = sim_reader_factory(scenario="[card office]\ntype = cpu\nfiles = 3F00 DF01\n")
    with sim.open(variant) as reader:
        reader.open_card()
        seen = len(sim.requests())
        found = reader.cpu_command(bytes.fromhex("00A40000023F00"))
        missing = reader.cpu_command(bytes.fromhex("00A4000002EF09"))
        unknown = reader.cpu_command(bytes.fromhex("0084000008"))
    assert [r.hex for r in sim.requests()[seen : seen + 3]] == [
        "A500000700A40000023F00",
        "A500000700A4000002EF09",
        "A50000050084000008",
    ]
    assert (found.data, found.sw, found.ok) == (b"", 0x9000, True)
    assert (missing.sw1, missing.sw2, missing.ok) == (0x6A, 0x82, False)
    assert unknown.hex() == "6D00"


def test_sam_calls_reach_the_psam_of_the_socket(reader, wire):
    reader.sam_reset(2)
    challenge = reader.sam_command(2, bytes.fromhex("0084000008"))
    assert wire.sent() == ["A701", "A60100050084000008"]
    assert challenge.ok and len(challenge.data) == 8


@pytest.mark.parametrize(
    "fault, error, code, last_error, reason",
    [
        ("C0", tollrdr.NoCardError, -1, 192, "no SAM in socket 2"),
        ("C1", tollrdr.DeviceError, -100, 193, "no answer from the SAM in socket 2"),
        ("05", tollrdr.ReaderError, -2000, 5, "other error"),
    ],
    ids=["no_sam", "sam_silent", "other"],
)
def test_sam_reset_failures(reader, sim, fault, error, code, last_error, reason):
    sim.fault("return-code", 0xA7, int(fault, 16))
    with pytest.raises(error) as caught:
        reader.sam_reset(2)
    assert type(caught.value) is error
    assert (caught.value.code, caught.value.last_error) == (code, last_error)
    assert caught.value.reason == reason
    assert f"({reason})" in str(caught.value)
    # The socket is reset again once the SAM answers.
    reader.sam_reset(2)


def test_a_card_that_leaves_the_field_mid_transaction_raises_no_card(reader, sim):
    reader.open_card()
    sim.fault("return-code", 0xA5, 0x03)
    with pytest.raises(tollrdr.NoCardError) as caught:
        reader.cpu_command(bytes.fromhex("0084000008"))
    assert (caught.value.code, caught.value.last_error) == (-2000, 3)
    assert "last error 3 (the reader's return code: no card in the field)" in str(caught.value)


def test_reader_failure_keeps_the_reader_s_code_and_a_later_success_leaves_it(reader, sim):
    sim.fault("return-code", 0x61, 0x2A)
    with pytest.raises(tollrdr.ReaderError) as caught:
        reader.reset_rf()
    assert (caught.value.code, caught.value.last_error) == (-2000, 0x2A)
    assert caught.value.text == "其他错误"
    reader.reset_rf()
    assert reader.last_error() == 0x2A


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.select_rw_unit(256), "unit must be from 0 to 255"),
        (lambda r: r.set_scan_rw_units(-1), "units must be from 0 to 255"),
        (lambda r: r.led_display(300), "red must be from 0 to 255"),
        (lambda r: r.audio_control(256), "times must be from 0 to 255"),
        (lambda r: r.sam_reset(0), "socket must be from 1 to 255"),
        (lambda r: r.cpu_command(b""), "apdu must be 1 to 2048 bytes"),
        (lambda r: r.cpu_command(bytes(2049)), "apdu must be 1 to 2048 bytes"),
        (lambda r: r.sam_command(2, bytes(2049)), "apdu must be 1 to 2048 bytes"),
        (lambda r: r.set_init_pps("96\x0000"), "pps must be ASCII text without NUL"),
    ],
)
def test_arguments_the_interface_cannot_carry_are_refused_before_sending(
    reader, wire, call, message
):
    with pytest.raises(ValueError, match=message):
        call(reader)
    assert wire.sent() == []


def test_text_where_bytes_are_expected_says_how_to_make_them(reader, wire):
    # How, but never the text itself: it may be a key or a card's data.
    with pytest.raises(TypeError, match=r"bytes\.fromhex\(text\) makes them") as caught:
        reader.cpu_command("00A4")
    assert "00A4" not in str(caught.value)
    assert wire.sent() == []
