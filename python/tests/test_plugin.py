"""The pytest plugin's fixtures, run by pytest itself (pytester): the
simulated reader a test gets, how a test describes it, and that it is
stopped and cleaned up whatever the test did."""

from __future__ import annotations

import json
import os

import pytest


@pytest.fixture
def run(pytester, request):
    """Runs pytest on the given test files in this process; the plugin comes
    in as it does for any project (its entry point), or with -p when the
    package runs from a source tree."""
    own = request.config.pluginmanager.get_plugin("tollrdr") is None
    extra = ["-p", "tollrdr.testing"] if own else []

    def run_files(*args: str, **files: str):
        pytester.makepyfile(**files)
        return pytester.runpytest_inprocess(*extra, "-p", "no:cacheprovider", *args)

    return run_files


LANE_TESTS = '''
import os
import pytest
import tollrdr

@pytest.mark.sim_reader(card="m1")
def test_marker_card(sim_reader):
    assert os.environ["TOLLRDR_CONFIG_DIR"] == str(sim_reader.config_dir)
    with tollrdr.load("m1").open("COM1") as reader:
        assert reader.open_card().type is tollrdr.CardType.M1
        reader.load_key(1, bytes.fromhex("FFFFFFFFFFFF"))
        reader.write_block(4, bytes(range(16)))
    assert sim_reader.read_block(4) == bytes(range(16))
    assert [r.text for r in sim_reader.requests()][-3:] == ["CloseCard", "ResetRF", "CloseReader"]

@pytest.mark.sim_reader(scenario="""
[card pass]
type = cpc
serial = C1C2C3C4
root-key = 101112131415161718191A1B1C1D1E1F
file.EF01 = 000102030405060708090A0B0C0D0E0F
[psam]
socket = 2
startup-key = 000102030405060708090A0B0C0D0E0F
root-key = 101112131415161718191A1B1C1D1E1F
""")
def test_marker_inline_scenario(sim_reader):
    assert (sim_reader.config_dir / "cpckeys.ini").exists()
    with tollrdr.load("cpc").open() as reader:
        reader.open_card()
        reader.psam_start_up()
        reader.select_df()
        assert reader.read_cpc_exfile(0, 4) == bytes(range(4))
    assert sim_reader.read_file("EF01", 0, 4) == bytes(range(4))

@pytest.mark.parametrize("sim_reader", [{"card": "cpc"}, {"card": "m1-1k"}], indirect=True)
def test_indirect(sim_reader):
    assert sim_reader.cards() == ["card"]

def test_scenario_file(sim_reader_factory, tmp_path):
    path = tmp_path / "lane.ini"
    path.write_text("[card a]\\ntype = m1\\n[card b]\\ntype = cpu\\n")
    sim = sim_reader_factory(scenario=path)
    sim.put_card("b")
    assert sim.status().field == "b"

def test_two_readers(sim_reader_factory):
    one, two = sim_reader_factory(card="m1"), sim_reader_factory(card="cpc")
    with one.open("m1") as r1, two.open("cpc") as r2:
        assert r1.open_card().type is tollrdr.CardType.M1
        assert r2.open_card().type is tollrdr.CardType.CPC

def test_faults(sim_reader):
    with sim_reader.open("m1") as reader:
        sim_reader.fault("return-code", 0x61, 0x07)
        with pytest.raises(tollrdr.ReaderError) as caught:
            reader.reset_rf()
        assert caught.value.last_error == 7
'''


def test_lane_tests_get_the_reader_they_describe(run):
    before = os.environ.get("TOLLRDR_CONFIG_DIR")
    result = run("-q", test_inner_lane=LANE_TESTS)
    result.assert_outcomes(passed=7)
    assert os.environ.get("TOLLRDR_CONFIG_DIR") == before


FAILING_TESTS = """
import json
import pytest
import tollrdr

def note(sim_reader, name):
    with open(f"{name}.json", "w") as f:
        json.dump({"pid": sim_reader.pid, "dir": str(sim_reader.config_dir),
                   "record": str(sim_reader.record_path)}, f)

@pytest.mark.sim_reader(card="m1")
def test_fails(sim_reader):
    note(sim_reader, "fails")
    assert False, "the lane failed"

@pytest.mark.sim_reader(card="cpc")
def test_leaves_a_reader_open(sim_reader):
    note(sim_reader, "open")
    reader = tollrdr.load("cpc").open()
    reader.open_card()
    raise RuntimeError("the lane program crashed")
"""


def test_the_simulator_is_stopped_and_its_files_removed_whatever_the_test_did(run, pytester):
    result = run("-q", test_inner_failing=FAILING_TESTS)
    result.assert_outcomes(failed=2)
    for name in ("fails", "open"):
        seen = json.loads((pytester.path / f"{name}.json").read_text())
        with pytest.raises(ProcessLookupError):
            os.kill(seen["pid"], 0)
        assert not (pytester.path / seen["dir"] / "tolvcomm.ini").exists()
    # The reader the test left open was closed (card, then reader) before
    # the simulator stopped.
    record = json.loads((pytester.path / "open.json").read_text())["record"]
    requests = [line.split(" | ")[1] for line in open(record).read().splitlines() if " -> " in line]
    assert requests[-3:] == ["CloseCard", "ResetRF", "CloseReader"]


def test_a_scenario_the_simulator_refuses_fails_the_setup_with_its_reason(run):
    result = run(
        "-q",
        test_inner_bad="""
import pytest

@pytest.mark.sim_reader(scenario="[card x]\\ntype = floppy\\n")
def test_never_runs(sim_reader):
    pass
""",
    )
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(
        ["*SimulatorError: the simulator ended with status 1*scenario.ini:2: type: m1, cpc or cpu"]
    )


def test_the_simulator_program_can_be_named(run):
    result = run(
        "-q",
        "--tollrdr-sim",
        "/no/such/tollrdr-sim",
        test_inner_named="def test_uses_it(sim_reader):\n    pass\n",
    )
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*the simulator program /no/such/tollrdr-sim is not there*"])
