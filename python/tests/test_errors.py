"""How results become exceptions: the mapping as a table, then the same
families raised by real failures of the built libraries."""

from __future__ import annotations

import pytest

import tollrdr
from tollrdr import (
    BadArgumentError,
    CardError,
    CardStatus,
    DeviceError,
    LinkError,
    NoCardError,
    ReaderError,
)
from tollrdr.library import card_error, interface_error, raw_error

# (interface code, last error, class, the library's GBK text)
INTERFACE = [
    (-1, 3, NoCardError, "无卡"),
    (-2, 0, CardError, "打开卡片失败"),
    (-3, 0, CardError, "关闭卡片失败"),
    (-100, 193, DeviceError, "设备无响应"),
    (-1001, None, DeviceError, "设备被占用"),
    (-1002, None, DeviceError, "设备打开失败"),
    (-1000, 5, BadArgumentError, "传入参数错误"),
    (-1003, -1003, BadArgumentError, "红色灯设置错误"),
    (-1004, -1004, BadArgumentError, "绿色灯设置错误"),
    (-1005, -1005, BadArgumentError, "蓝色灯设置错误"),
    (-2000, 252, LinkError, "其他错误"),
    (-2000, 253, LinkError, "其他错误"),
    (-2000, 4, ReaderError, "其他错误"),
    (-2000, -25, ReaderError, "其他错误"),
]


@pytest.fixture(scope="module")
def lib():
    return tollrdr.load("m1")


@pytest.mark.parametrize("code, last_error, cls, text", INTERFACE)
def test_interface_codes_map_to_their_family(lib, code, last_error, cls, text):
    assert lib.status_message(code) == text
    error = interface_error("JT_Something", code, last_error, lib.status_message(code))
    assert type(error) is cls
    assert (error.call, error.code, error.last_error, error.text) == (
        "JT_Something",
        code,
        last_error,
        text,
    )
    message = str(error)
    assert message.startswith(f"JT_Something failed: {code} {text} (")
    if last_error is not None:
        assert f"last error {last_error}" in message
    assert isinstance(error, ReaderError)
    assert isinstance(error, ValueError) == (cls is BadArgumentError)


# (card result, class, sw1, sw2)
CARD = [
    (0x6A82, CardStatus, 0x6A, 0x82),
    (0x6300, CardStatus, 0x63, 0x00),
    (0x0100, CardStatus, 0x01, 0x00),
    (-1000, BadArgumentError, None, None),
    (252, LinkError, None, None),
    (253, LinkError, None, None),
    (1, ReaderError, None, None),
    (255, ReaderError, None, None),
    (-1, ReaderError, None, None),
]


@pytest.mark.parametrize("code, cls, sw1, sw2", CARD)
def test_card_results_keep_their_numbers(code, cls, sw1, sw2):
    error = card_error("SelectDF", code)
    assert type(error) is cls
    assert (error.call, error.code, error.last_error, error.text) == ("SelectDF", code, None, None)
    if cls is CardStatus:
        assert (error.sw, error.sw1, error.sw2) == (code, sw1, sw2)
        assert f"{code:04X}" in str(error)


@pytest.mark.parametrize(
    "code, cls, words",
    [
        (5, BadArgumentError, "more than 15 blocks"),
        (7, ReaderError, "another number of blocks"),
        (252, LinkError, "no response from the reader in time"),
        (-1000, BadArgumentError, "handle not open"),
        (2, ReaderError, "the reader answered 2: a record whose length the reader does not accept"),
    ],
)
def test_raw_results_of_the_file_requests(code, cls, words):
    error = raw_error("ReadCardFile", code)
    assert type(error) is cls
    assert words in str(error)


def test_the_texts_outside_the_set_are_reserved(lib):
    assert lib.status_message(12345) == lib.status_message(1) == "预留"


# ---- Real failures ----


def test_a_silent_reader_raises_a_link_error_with_the_time_out(sim_reader_factory):
    sim = sim_reader_factory(card="m1")
    with sim.open("m1") as reader:
        sim.fault("silent")
        with pytest.raises(LinkError) as caught:
            reader.reset_rf()
        assert (caught.value.code, caught.value.last_error) == (-2000, 252)
        assert "no response from the reader in time" in str(caught.value)
        sim.clear_fault("silent")
        reader.reset_rf()


def test_a_silent_reader_raises_a_link_error_from_a_card_function(sim_reader_factory):
    sim = sim_reader_factory(card="cpc")
    with sim.open("cpc") as reader:
        sim.fault("silent")
        with pytest.raises(LinkError) as caught:
            reader.select_mf()
        assert (caught.value.call, caught.value.code, caught.value.last_error) == (
            "SelectMF",
            252,
            None,
        )
        sim.clear_fault("silent")


def test_a_reader_that_never_answers_the_open(tmp_path):
    (tmp_path / "tolvcomm.ini").write_text("[COMMS]\nCOM1=nonexistent-device:115200\n")
    lib = tollrdr.load("m1", config_dir=tmp_path)
    with pytest.raises(ReaderError) as caught:
        lib.open("COM1")
    error = caught.value
    assert (type(error), error.call, error.code, error.last_error) == (
        ReaderError,
        "JT_OpenReader",
        -2000,
        None,
    )
    assert "the link to the reader on COM1 did not come up" in str(error)


# ---- One table of meanings ----


@pytest.mark.parametrize(
    "sw, words",
    [
        (0x6A82, "the card answered 6A82: file not found"),
        (0x6982, "the card answered 6982: security status not satisfied"),
        (0x6D00, "the card answered 6D00: instruction not supported"),
        (0x6A99, "the card answered 6A99"),
    ],
)
def test_status_words_print_as_hex_with_their_text(sw, words):
    error = card_error("SelectDF", sw)
    assert type(error) is CardStatus
    assert error.reason == words
    assert str(error) == f"SelectDF failed: {sw} ({words})"


def test_a_card_result_of_3_is_no_card():
    error = card_error("read_cpc_ef03", 3)
    assert type(error) is NoCardError
    assert error.reason == "the reader answered 3: no card in the field"


def test_the_meanings_are_the_table_s():
    from tollrdr import _meanings, errors

    kinds = {kind for kind, _, _, _ in _meanings.ROWS}
    assert kinds == {"interface", "link", "reader", "status", "call"}
    assert errors.INTERFACE_CODES[-2000] == "other error"
    assert errors.RAW_CODES == {
        252: "no response from the reader in time",
        253: "link to the reader not connected",
    }


def test_a_reader_code_reads_as_the_call_s_request_makes_it():
    error = interface_error("JT_ReadBlock", -2000, 4, "其他错误")
    assert type(error) is ReaderError
    assert str(error) == (
        "JT_ReadBlock failed: -2000 其他错误 (other error); last error 4 (the reader's return "
        "code: authentication failed: the key does not match the sector's)"
    )
