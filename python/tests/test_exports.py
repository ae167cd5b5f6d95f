"""The package's table of exported functions against the C header, the
export list and the built libraries."""

from __future__ import annotations

import inspect
import re

import pytest

import tollrdr
from tollrdr import _exports

from conftest import SOURCE


def header_prototypes() -> dict[str, str]:
    """Every function tollrdr.h declares for Linux builds: name -> its
    parameters, whitespace made single."""
    text = (SOURCE / "include" / "tollrdr.h").read_text()
    text = text.split("#if defined(_WIN32)\n/* Windows CPC build")[0]
    found = re.findall(r"TOLLRDR_API int TOLLRDR_CALL (\w+)\(([^)]*)\);", text)
    return {name: " ".join(params.split()) for name, params in found}


def export_list() -> dict[str, tuple[str, int]]:
    """src/exports.list without the Windows-only rows: name -> (builds,
    number of arguments)."""
    rows = {}
    for line in (SOURCE / "src" / "exports.list").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            # name, builds, argument count, and the version that first
            # exported it (not needed here)
            name, builds, count = line.split()[:3]
            if builds != "cpc-win":
                rows[name] = (builds, int(count))
    return rows


def test_every_row_is_declared_by_the_header_exactly():
    declared = header_prototypes()
    assert {e.name: e.parameters for e in _exports.EXPORTS} == declared


def test_rows_match_the_export_list():
    variants = {"all": {"m1", "cpc"}, "m1": {"m1"}, "cpc": {"cpc"}}
    assert {e.name: (e.variants, len(e.argtypes)) for e in _exports.EXPORTS} == {
        name: (variants[builds], count) for name, (builds, count) in export_list().items()
    }


def test_each_library_has_the_functions_of_its_variant(variant):
    lib = tollrdr.load(variant)
    for export in _exports.EXPORTS:
        assert hasattr(lib._cdll, export.name) == (variant in export.variants), export.name


def documented_calls(cls: type) -> tuple[set[str], str]:
    """The public methods of a reader class and of Library, and their
    docstrings run together."""
    members = [m for n, m in inspect.getmembers(cls, inspect.isfunction) if not n.startswith("_")]
    members += [tollrdr.Library.version, tollrdr.Library.status_message, tollrdr.Library.open]
    return {m.__name__ for m in members}, " ".join(inspect.getdoc(m) or "" for m in members)


@pytest.mark.parametrize("cls", [tollrdr.M1Reader, tollrdr.CpcReader])
def test_every_exported_call_of_a_variant_has_a_method(cls):
    """Each export is a method of its own name, or one whose docstring
    names it (``JT_ReadBlock`` is ``read_block``)."""
    variant = "m1" if cls is tollrdr.M1Reader else "cpc"
    names, docs = documented_calls(cls)
    missing = [
        e.name for e in _exports.exports_of(variant) if e.name not in names and e.name not in docs
    ]
    assert missing == []
