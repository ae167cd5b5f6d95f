"""Loading the libraries: which file, which configuration, one Library per
configuration in one process."""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

import tollrdr
from tollrdr import LoadError

from conftest import SOURCE


def test_the_same_configuration_gives_the_same_library(sim_reader):
    first = tollrdr.load("m1", config_dir=sim_reader.config_dir)
    assert tollrdr.load("m1", config_dir=str(sim_reader.config_dir)) is first
    # TOLLRDR_CONFIG_DIR (set by the fixture) names the same directory.
    assert tollrdr.load("m1") is first
    assert first.config_dir == sim_reader.config_dir
    assert tollrdr.load("cpc", config_dir=sim_reader.config_dir) is not first


def test_each_configuration_has_its_own_library_readers_and_handles(sim_reader_factory):
    one, two = sim_reader_factory(card="m1"), sim_reader_factory(card="m1")
    lib_one, lib_two = one.library("m1"), two.library("m1")
    assert lib_one is not lib_two
    assert lib_one.private_copy or lib_two.private_copy
    with lib_one.open() as r1, lib_two.open() as r2:
        # Two registries: each issues its first handle.
        assert r1.handle == r2.handle == 1
        r1.audio_control(1)
        r2.reset_rf()
        assert [r.hex for r in one.requests()[-1:]] == ["050801"]
        assert [r.hex for r in two.requests()[-1:]] == ["61"]
    assert lib_one.open_readers() == [] == lib_two.open_readers()


def test_a_load_leaves_the_environment_as_it_was(sim_reader, monkeypatch):
    monkeypatch.setenv("TOLLRDR_CONFIG_DIR", "/somewhere/else")
    lib = tollrdr.load("cpc", config_dir=sim_reader.config_dir)
    assert os.environ["TOLLRDR_CONFIG_DIR"] == "/somewhere/else"
    with lib.open() as reader:
        assert reader.reader_version().interface_version == "KMTAPI_V2.0"
    monkeypatch.delenv("TOLLRDR_CONFIG_DIR")
    tollrdr.load("cpc", config_dir=sim_reader.config_dir)
    assert "TOLLRDR_CONFIG_DIR" not in os.environ


def test_the_version_of_the_library(variant):
    assert tollrdr.load(variant).version() == "DLL_KMT_V4.0.0.4"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"variant": "m2"}, "'m2' is not a valid Variant"),
        ({"config_dir": "/no/such/dir"}, "configuration directory /no/such/dir does not exist"),
        ({"config_dir": "/etc/hostname"}, "is not a directory"),
        ({"library": "/no/such/libtollrdr_m1.so.4"}, "no library file /no/such/libtollrdr_m1.so.4"),
        ({"library": "/tmp"}, "no libtollrdr_m1.so.4 in /tmp"),
    ],
)
def test_what_cannot_be_loaded_says_why(kwargs, message):
    with pytest.raises((LoadError, ValueError), match=re.escape(message)):
        tollrdr.load(**kwargs)


def test_a_library_of_the_other_variant_is_refused():
    m1_file = Path(os.environ["TOLLRDR_LIBRARY"]) / "libtollrdr_m1.so.4"
    with pytest.raises(LoadError, match="is not the cpc library"):
        tollrdr.load("cpc", library=m1_file)


def test_the_library_argument_wins_over_the_variable(monkeypatch):
    build = os.environ["TOLLRDR_LIBRARY"]
    monkeypatch.setenv("TOLLRDR_LIBRARY", "/no/such/dir")
    with pytest.raises(LoadError, match="no library file /no/such/dir"):
        tollrdr.load("m1")
    assert tollrdr.load("m1", library=build).path.startswith(str(Path(build).resolve()))


def test_the_package_version_is_the_project_version():
    project = re.search(
        r"project\(tollrdr VERSION ([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text()
    )
    assert project and tollrdr.__version__ == project[1]
