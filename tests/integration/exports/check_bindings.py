#!/usr/bin/python3
"""Every binding of the libraries against the one manifest of the exports.

src/exports.list names each export, the builds that have it and its number
of 4-byte arguments; include/tollrdr.h gives each its C signature. This
check holds to them: the header's declarations, the C# declarations, the
Python export table, the Delphi unit, the tool's function list, and the reply
bound that the tool, Python, C# and Delphi size their reply buffers with. (The bash completion
names no export: it reads the tool's commands from its help.)

Usage: check_bindings.py SOURCE_DIR. Prints one line per mismatch and exits
1 when there is any.
"""

from __future__ import annotations

import importlib.util
import re
import sys
from pathlib import Path

ALL = frozenset({"m1", "cpc"})
BUILDS = {"all": ALL, "m1": frozenset({"m1"}), "cpc": frozenset({"cpc"}),
          "cpc-win": frozenset({"cpc"})}


class Manifest:
    """src/exports.list: name -> (variants, argument count, Windows only)."""

    def __init__(self, path: Path) -> None:
        self.rows: dict[str, tuple[frozenset[str], int, bool]] = {}
        for line in path.read_text().splitlines():
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            name, builds, argc = line.split()[:3]
            self.rows[name] = (BUILDS[builds], int(argc), builds.endswith("-win"))

    def names(self, windows: bool = True) -> set[str]:
        return {n for n, (_, _, win) in self.rows.items() if windows or not win}


def parameter_count(params: str) -> int:
    params = " ".join(params.split())
    return 0 if params in ("", "void") else params.count(",") + 1


def header_declarations(text: str) -> dict[str, int]:
    """Every function tollrdr.h declares (both platforms): name -> count."""
    found = re.findall(r"TOLLRDR_API\s+int\s+TOLLRDR_CALL\s+(\w+)\(([^)]*)\);", text)
    return {name: parameter_count(params) for name, params in found}


def csharp_declarations(text: str) -> dict[str, tuple[frozenset[str], int]]:
    """The extern methods of the C# binding: name -> (variants, count). A
    declaration inside "#if TOLLRDR_M1" / "#if TOLLRDR_CPC" is of that
    variant only."""
    declared = {}
    variants = ALL
    for block in re.split(r"^(#if TOLLRDR_\w+|#endif)\s*$", text, flags=re.M):
        if block.startswith("#if TOLLRDR_"):
            variants = frozenset({block[len("#if TOLLRDR_"):].lower()}) & ALL or ALL
            continue
        if block == "#endif":
            variants = ALL
            continue
        for name, params in re.findall(r"static extern int (\w+)\(([^)]*)\);", block):
            declared[name] = (variants, parameter_count(params))
    return declared


def delphi_declarations(text: str) -> tuple[dict[str, tuple[frozenset[str], int]], set[str]]:
    """The functions the Delphi unit's interface declares: name ->
    (variants, count), inside "{$IFDEF TOLLRDR_M1}" / "{$IFDEF TOLLRDR_CPC}"
    of that variant only; and the names its implementation binds."""
    interface, implementation = text.split("\nimplementation\n", 1)
    declared = {}
    stack: list[str] = []
    token = re.compile(r"\{\$IFDEF (\w+)\}|\{\$ENDIF\}|"
                       r"\bfunction (\w+)\(([^)]*)\):\s*Integer;\s*stdcall;", re.S)
    for m in token.finditer(interface):
        if m.group(1):
            stack.append(m.group(1))
        elif m.group(0) == "{$ENDIF}":
            stack.pop()
        else:
            variants = frozenset(v[len("TOLLRDR_"):].lower() for v in stack
                                 if v.startswith("TOLLRDR_")) or ALL
            count = sum(len(group.split(":")[0].split(","))
                        for group in m.group(3).split(";") if group.strip())
            declared[m.group(2)] = (variants, count)
    bound = set(re.findall(r"external TollrdrLibrary name '(\w+)'", implementation))
    return declared, bound


def tool_functions(text: str) -> set[str]:
    body = text.split("#define TOLLRDR_TOOL_EXPORTS(X)", 1)[1].split("\n\n", 1)[0]
    return set(re.findall(r"X\((\w+)\)", body))


def python_table(path: Path) -> dict[str, frozenset[str]]:
    found = importlib.util.spec_from_file_location("tollrdr_exports", path)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # dataclasses look their module up
    found.loader.exec_module(module)
    return {e.name: e.variants for e in module.EXPORTS}


def arithmetic(expression: str) -> int:
    if not re.fullmatch(r"[0-9+*() ]+", expression):
        raise ValueError(f"not a number: {expression!r}")
    return eval(expression, {"__builtins__": {}})  # digits, + * and brackets only


def main(source: Path) -> int:
    problems: list[str] = []

    def same(what: str, got, want, source: str = "the manifest") -> None:
        if got == want:
            return
        if isinstance(got, set):
            problems.append(f"{what} {sorted(got - want)} more and {sorted(want - got)} fewer "
                            f"than {source}")
        else:
            problems.append(f"{what}: {got!r}, {source} says {want!r}")

    manifest = Manifest(source / "src" / "exports.list")
    header = (source / "include" / "tollrdr.h").read_text()
    csharp = (source / "bindings" / "csharp" / "Tollrdr.cs").read_text()

    declared = header_declarations(header)
    same("tollrdr.h declares", set(declared), manifest.names())
    for name, (_, argc, _) in manifest.rows.items():
        if name in declared:
            same(f"tollrdr.h: arguments of {name}", declared[name], argc)

    cs = csharp_declarations(csharp)
    same("the C# binding declares", set(cs), manifest.names())
    for name, (variants, argc, _) in manifest.rows.items():
        if name in cs:
            same(f"C#: variants and arguments of {name}", cs[name], (variants, argc))

    delphi_text = (source / "bindings" / "delphi" / "Tollrdr.pas").read_text()
    delphi, bound = delphi_declarations(delphi_text)
    same("the Delphi unit declares", set(delphi), manifest.names())
    same("the Delphi unit binds", bound, manifest.names())
    for name, (variants, argc, _) in manifest.rows.items():
        if name in delphi:
            same(f"Delphi: variants and arguments of {name}", delphi[name], (variants, argc))

    table = python_table(source / "python" / "tollrdr" / "_exports.py")
    same("the Python table has", set(table), manifest.names(windows=False))
    for name, variants in table.items():
        if name in manifest.rows:
            same(f"Python: variants of {name}", variants, manifest.rows[name][0])

    tool = tool_functions((source / "tools" / "tollrdr" / "library.h").read_text())
    same("the tool's function list has", tool, manifest.names(windows=False))

    bound = re.search(r"#define TOLLRDR_REPLY_TEXT_SIZE \((.+)\)", header)
    if bound is None:
        problems.append("tollrdr.h: no TOLLRDR_REPLY_TEXT_SIZE")
    else:
        size = arithmetic(bound.group(1))
        reader = (source / "python" / "tollrdr" / "reader.py").read_text()
        py = re.search(r"^_REPLY_CHARS = ([0-9+* ()]+?)\s*(#|$)", reader, flags=re.M)
        cs_size = re.search(r"ReplyTextSize = ([0-9+* ()]+);", csharp)
        same("Python's reply buffer", py and arithmetic(py.group(1)), size, "tollrdr.h")
        same("the C# reply buffer", cs_size and arithmetic(cs_size.group(1)), size, "tollrdr.h")
        pas = re.search(r"TOLLRDR_REPLY_TEXT_SIZE = ([0-9+* ()]+);", delphi_text)
        same("the Delphi reply buffer", pas and arithmetic(pas.group(1)), size, "tollrdr.h")
        commands = (source / "tools" / "tollrdr" / "commands.cpp").read_text()
        if "2 * 8192" in commands:
            problems.append("tools/tollrdr/commands.cpp: a reply size of its own")

    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
