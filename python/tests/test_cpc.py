"""The CPC library's own calls against a simulated pass card and PSAM: the
reader's file requests, the selections, the pass-card files, the
authentication, and the card results they raise."""

from __future__ import annotations

import pytest

import tollrdr

IDENTITY = bytes(range(30))

# A pass card with a known identity, files and keys; a PSAM in socket 2.
PASS_CARD = f"""\
[psam]
socket = 2
startup-key = 000102030405060708090A0B0C0D0E0F
root-key = 101112131415161718191A1B1C1D1E1F

[card pass]
type = cpc
serial = C1C2C3C4
class = 1
root-key = 101112131415161718191A1B1C1D1E1F
identity = {IDENTITY.hex()}
file.SF2 = 0A0B
file.EF01 = {bytes(range(64)).hex()}
file.EF03 = {bytes(range(100, 164)).hex()}

[card other]
type = cpc
serial = D1D2D3D4
class = 1
root-key = 55555555555555555555555555555555
"""


@pytest.fixture
def cpc(sim_reader_factory):
    sim = sim_reader_factory(scenario=PASS_CARD)
    with sim.open("cpc") as reader:
        reader.open_card()
        yield sim, reader


def apdus(sim, seen: int) -> list[str]:
    """The APDUs of the card requests (0xA5) after the first ``seen``
    requests, and the selections (0x56)."""
    out = []
    for r in sim.requests()[seen:]:
        if r.code == 0xA5:
            out.append(r.hex[8:])
        elif r.code == 0x56:
            out.append(r.hex[4:])
    return out


def test_read_cpc_mf_returns_the_identity_and_short_file_2(cpc):
    sim, reader = cpc
    identity = reader.read_cpc_mf()
    assert identity == tollrdr.PassCardIdentity(
        issuer_id=IDENTITY[0:8],
        application_number=IDENTITY[8:16],
        byte16=0x10,
        bytes17=IDENTITY[17:21],
        bytes21=IDENTITY[21:25],
        short_file_2=bytes.fromhex("0A0B"),
    )
    assert [r.hex for r in sim.requests(0xA5)] == ["A500000500B081001E", "A500000500B0820002"]


def test_selections(cpc):
    sim, reader = cpc
    seen = len(sim.requests())
    reader.select_mf()
    reader.select_df()
    assert apdus(sim, seen) == ["00A40000023F00", "00A4000002DF01"]


# (read, write, the file's name in the simulator, which is also its file id)
FILES = [
    ("read_cpc_exfile", "write_cpc_exfile", "EF01"),
    ("read_cpc_tracefile", "write_cpc_tracefile", "EF02"),
    ("read_cpc_ef03", "write_cpc_ef03", "EF03"),
    ("read_cpc_feeinfo", "write_cpc_feeinfo", "EF04"),
]


@pytest.mark.parametrize("read, write, name", FILES, ids=[f[2] for f in FILES])
def test_each_file_is_written_and_read_back(cpc, read, write, name):
    sim, reader = cpc
    reader.select_df()
    data = bytes(range(200, 240))
    getattr(reader, write)(8, data)
    assert sim.read_file(name, 8, len(data)) == data
    seen = len(sim.requests())
    assert getattr(reader, read)(8, len(data)) == data
    assert apdus(sim, seen) == [f"00A4000002{name}", "00B0000828"]


def test_a_read_goes_in_chunks_of_128_bytes(cpc):
    sim, reader = cpc
    reader.select_df()
    seen = len(sim.requests())
    assert reader.read_cpc_tracefile(0, 300) == sim.read_file("EF02", 0, 300)
    assert apdus(sim, seen) == ["00A4000002EF02", "00B0000080", "00B0008080", "00B001002C"]


def test_set_cpc_clear_zeroes_the_trace_and_fee_files(cpc):
    sim, reader = cpc
    reader.select_df()
    reader.write_cpc_tracefile(0, b"\xAA" * 16)
    reader.write_cpc_feeinfo(500, b"\xBB" * 12)
    reader.set_cpc_clear()
    assert sim.read_file("EF02") == bytes(512) == sim.read_file("EF04")


def test_cpc_switchrs_writes_byte_1_of_short_file_2(cpc):
    sim, reader = cpc
    reader.cpc_switchrs(0x5A)
    assert sim.read_file("SF2") == bytes.fromhex("0A5A")
    assert sim.requests(0xA5)[-1].hex == "A500000600D68201015A"


def test_a_file_the_current_directory_lacks_raises_its_status_word(cpc):
    sim, reader = cpc
    reader.select_mf()  # the elementary files are in DF01
    with pytest.raises(tollrdr.CardStatus) as caught:
        reader.read_cpc_ef03(0, 4)
    error = caught.value
    assert (error.code, error.sw, error.sw1, error.sw2) == (0x6A82, 0x6A82, 0x6A, 0x82)
    assert (error.call, error.last_error, error.text) == ("read_cpc_ef03", None, None)
    assert "6A82" in str(error)


def test_a_read_beyond_the_end_of_a_file_raises_end_of_file(cpc):
    sim, reader = cpc
    reader.select_df()
    with pytest.raises(tollrdr.CardStatus) as caught:
        reader.read_cpc_exfile(60, 8)  # EF01 holds 64 bytes
    assert caught.value.sw == 0x6282


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.write_cpc_tracefile(0, bytes(129)), "data must be 1 to 128 bytes, not 129"),
        (lambda r: r.write_cpc_feeinfo(512, b"x"), "offset must be from 0 to 511, not 512"),
        (lambda r: r.write_cpc_exfile(0, bytes(256)), "data must be 1 to 255 bytes, not 256"),
        (lambda r: r.write_cpc_ef03(0, b""), "data must be 1 to 255 bytes, not 0"),
        (lambda r: r.read_cpc_exfile(0x8000, 1), "offset must be from 0 to 32767"),
        (lambda r: r.read_cpc_exfile(0x7FFF, 2), "length must be from 0 to 1, not 2"),
        (lambda r: r.cpc_switchrs(0x101), "value must be from 0 to 255"),
        (lambda r: r.read_file(0x10000, 0, 1), "file_id must be from 0 to 65535"),
        (lambda r: r.read_file(0xEF01, 0, 16), "blocks must be from 1 to 15, not 16"),
        (lambda r: r.write_file(0xEF01, 0, bytes(17)), "1 to 15 whole blocks of 16 bytes"),
        (lambda r: r.write_card_file(0xEF01, 256, bytes(16)), "position must be from 0 to 255"),
    ],
)
def test_arguments_the_interface_cannot_carry_are_refused(cpc, call, message):
    sim, reader = cpc
    seen = len(sim.requests())
    with pytest.raises(ValueError, match=message):
        call(reader)
    assert len(sim.requests()) == seen


# ---- The reader's file requests ----


def test_read_file_and_write_file_move_whole_blocks(cpc):
    sim, reader = cpc
    assert reader.read_file(0xEF01, 1, 2) == bytes(range(16, 48))
    reader.write_file(0xEF01, 0, bytes(range(32, 48)))
    assert sim.read_file("EF01", 0, 16) == bytes(range(32, 48))
    # The identifier travels low byte first.
    assert [r.hex for r in sim.requests() if r.code in (0x13, 0x14)] == [
        "1301" + "01EF" + "02",
        "1400" + "01EF" + "01" + bytes(range(32, 48)).hex().upper(),
    ]


def test_read_card_file_and_write_card_file_use_raw_results(cpc):
    sim, reader = cpc
    assert reader.write_card_file(0xEF03, 0, bytes(32)) == 2
    assert reader.read_card_file(0xEF03, 0, 2) == bytes(32)
    with pytest.raises(tollrdr.ReaderError) as caught:
        reader.read_card_file(0x1234, 0, 1)  # a file the card lacks: reader code 1
    assert (type(caught.value), caught.value.code, caught.value.last_error) == (
        tollrdr.ReaderError,
        1,
        None,
    )


def test_read_file_failure_is_an_interface_code_with_the_reader_s_last_error(cpc):
    sim, reader = cpc
    with pytest.raises(tollrdr.ReaderError) as caught:
        reader.read_file(0xEF01, 10, 1)  # beyond the file: reader code 2
    assert (caught.value.code, caught.value.last_error, caught.value.text) == (-2000, 2, "其他错误")


# ---- Authentication ----


def test_psam_start_up_and_both_authentications_pass(cpc):
    sim, reader = cpc
    reader.read_cpc_mf()
    reader.psam_start_up()
    reader.select_df()
    reader.card_extend_auth()
    reader.card_extend_auth2()
    # Both end with EXTERNAL AUTHENTICATE of key 01 to the card.
    assert [r.hex[8:18] for r in sim.requests(0xA5)][-1] == "0082000108"


def test_a_card_of_another_root_key_refuses_the_software_authentication(cpc):
    sim, reader = cpc
    reader.close_card()
    sim.put_card("other")
    reader.open_card()
    reader.read_cpc_mf()
    reader.select_df()
    with pytest.raises(tollrdr.CardStatus) as caught:
        reader.card_extend_auth2()
    assert (caught.value.code, caught.value.sw1, caught.value.sw2) == (0x6300, 0x63, 0x00)


def test_without_a_key_file_the_authentication_is_refused_before_sending(sim_reader_factory):
    sim = sim_reader_factory(scenario=PASS_CARD, write_keys=False)
    with sim.open("cpc") as reader:
        seen = len(sim.requests())
        with pytest.raises(tollrdr.ReaderError, match="cpckeys.ini") as caught:
            reader.psam_start_up()
        assert (type(caught.value), caught.value.code) == (tollrdr.ReaderError, -1)
        assert len(sim.requests()) == seen
