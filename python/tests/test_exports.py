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
            name, builds, count = line.split()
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


@pytest.mark.parametrize("cls", [tollrdr.M1Reader, tollrdr.CpcReader])
def test_every_exported_call_of_a_variant_has_a_documented_method(cls):
    variant = "m1" if cls is tollrdr.M1Reader else "cpc"
    documented = " ".join(
        inspect.getdoc(member) or ""
        for _, member in inspect.getmembers(cls, inspect.isfunction)
        if not _.startswith("_")
    ) + " " + (inspect.getdoc(tollrdr.Library.version) or "") + (
        inspect.getdoc(tollrdr.Library.status_message) or ""
    ) + (inspect.getdoc(tollrdr.Library.open) or "")
    missing = [
        e.name
        for e in _exports.exports_of(variant)
        if e.name not in documented and e.name not in _FILE_FUNCTIONS
    ]
    assert missing == []


# The pass-card file functions share one docstring pattern: each method is
# named after its function.
_FILE_FUNCTIONS = {
    f"{op}_cpc_{f}" for op in ("read", "write") for f in ("exfile", "tracefile", "ef03", "feeinfo")
}


def test_the_file_functions_are_methods_of_the_cpc_reader():
    assert all(callable(getattr(tollrdr.CpcReader, name, None)) for name in _FILE_FUNCTIONS)
