"""M1 block access through the M1 library: the key of each block's sector,
the key type on the wire, the block data, and what a refusal raises."""

from __future__ import annotations

import pytest

import tollrdr
from tollrdr import KeyType

TRANSPORT = bytes.fromhex("FFFFFFFFFFFF")
KEY_A = bytes.fromhex("A0A1A2A3A4A5")
KEY_B = bytes.fromhex("B0B1B2B3B4B5")
DATA = bytes.fromhex("00112233445566778899AABBCCDDEEFF")

# A 4K card: sector 2 locked with its own keys (either reads and writes the
# data blocks), sector 33 (blocks 144-159) with key A only changed.
LOCKED = """\
[card visitor]
type = m1
size = 4k
serial = 12345678
sector-keys.2 = A0A1A2A3A4A5 B0B1B2B3B4B5
access-bits.2 = 7F078869
sector-keys.33 = A0A1A2A3A4A5 FFFFFFFFFFFF
block.8 = 53544146460000000000000000000001
block.150 = 0123456789ABCDEF0123456789ABCDEF
"""


@pytest.fixture
def m1(sim_reader_factory):
    sim = sim_reader_factory(scenario=LOCKED)
    with sim.open("m1") as reader:
        reader.open_card()
        yield sim, reader


def test_a_block_read_with_the_loaded_key_of_its_sector(m1):
    sim, reader = m1
    reader.load_key(2, KEY_A)
    reader.load_key(33, KEY_A)
    assert reader.read_block(8) == bytes.fromhex("53544146460000000000000000000001")
    assert reader.read_block(150) == bytes.fromhex("0123456789ABCDEF0123456789ABCDEF")
    # The record masks the key; the block number and the key type are there.
    assert [r.hex for r in sim.requests(0x91)] == ["9108************00", "9196************00"]


@pytest.mark.parametrize("key_type, byte", [(KeyType.A, "00"), (KeyType.B, "40"), (1, "40")])
def test_the_key_type_travels_as_its_byte(m1, key_type, byte):
    sim, reader = m1
    reader.load_key(2, KEY_A if KeyType(key_type) is KeyType.A else KEY_B, key_type)
    reader.write_block(9, DATA, key_type)
    assert sim.read_block(9) == DATA
    assert sim.requests(0x92)[-1].hex == f"9209************{byte}{DATA.hex().upper()}"


def test_keys_are_kept_per_sector_and_key_type(m1):
    sim, reader = m1
    reader.load_key(2, KEY_B, KeyType.B)
    reader.load_key(2, TRANSPORT, KeyType.A)  # the wrong key A for sector 2
    assert reader.read_block(8, KeyType.B)[:5] == b"STAFF"
    with pytest.raises(tollrdr.ReaderError) as caught:
        reader.read_block(8, KeyType.A)
    assert (caught.value.code, caught.value.last_error) == (-2000, 4)  # key refused


def test_write_then_read_back(m1):
    sim, reader = m1
    reader.load_key(1, TRANSPORT)
    reader.write_block(5, DATA)
    assert reader.read_block(5) == DATA == sim.read_block(5)


def test_block_zero_is_read_only(m1):
    sim, reader = m1
    reader.load_key(0, TRANSPORT)
    with pytest.raises(tollrdr.ReaderError) as caught:
        reader.write_block(0, DATA)
    assert (caught.value.code, caught.value.last_error) == (-2000, 8)
    assert sim.read_block(0) != DATA


def test_retry_answers_are_repeated_by_the_library(m1):
    sim, reader = m1
    reader.load_key(1, TRANSPORT)
    sim.fault("return-code", 0x91, 0x06, 2)
    assert reader.read_block(4) == bytes(16)
    assert len(sim.requests(0x91)) == 3


def test_a_read_answered_retry_every_time_fails_with_the_retry_code(m1):
    sim, reader = m1
    reader.load_key(1, TRANSPORT)
    sim.fault("return-code", 0x91, 0x06, 5)
    with pytest.raises(tollrdr.ReaderError) as caught:
        reader.read_block(4)
    assert (caught.value.code, caught.value.last_error) == (-2000, 6)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda r: r.read_block(256), ValueError, "block must be from 0 to 255"),
        (lambda r: r.read_block(-1), ValueError, "block must be from 0 to 255"),
        (lambda r: r.write_block(4, DATA[:15]), ValueError, "data must be 16 bytes, not 15"),
        (lambda r: r.load_key(40, TRANSPORT), ValueError, "sector must be from 0 to 39"),
        (lambda r: r.load_key(1, TRANSPORT[:5]), ValueError, "key must be 6 bytes, not 5"),
        (lambda r: r.load_key(1, "FFFFFFFFFFFF"), TypeError, "key must be bytes, not str"),
        (lambda r: r.read_block(4, 2), ValueError, "2 is not a valid KeyType"),
    ],
)
def test_arguments_the_interface_cannot_carry_are_refused(m1, call, error, message):
    sim, reader = m1
    seen = len(sim.requests())
    with pytest.raises(error, match=message):
        call(reader)
    assert len(sim.requests()) == seen


def test_a_cpc_reader_has_no_block_calls(sim_reader_factory):
    sim = sim_reader_factory(card="cpc")
    with sim.open("cpc") as reader:
        assert not hasattr(reader, "read_block")
        assert isinstance(reader, tollrdr.CpcReader)
