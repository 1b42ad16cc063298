# SPDX-License-Identifier: MIT
"""The stub (dispmw/_dispmw.pyi) says what the module has."""

import ast
import inspect
from pathlib import Path

import dispmw
import dispmw._dispmw
import stubgen

STUB = Path(dispmw.__file__).with_name("_dispmw.pyi")


def parsed():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def test_the_stub_is_what_the_module_writes():
    assert STUB.read_text(encoding="utf-8") == stubgen.render(dispmw._dispmw), (
        "the stub is stale: run ./run regen")


def test_every_function_of_the_stub_has_the_modules_signature():
    functions = {node.name: node for node in parsed().body if isinstance(node, ast.FunctionDef)}
    module = {n for n in dir(dispmw._dispmw) if not n.startswith("_") and inspect.isroutine(getattr(dispmw, n))}
    assert set(functions) == module
    assert module == {e["name"] for e in dispmw._exports} | {"library_version"}
    for name, node in functions.items():
        stub_params = [a.arg for a in node.args.args]
        assert stub_params == list(inspect.signature(getattr(dispmw, name)).parameters), name


def test_every_named_tuple_of_the_stub_has_the_modules_fields():
    classes = {node.name: node for node in parsed().body if isinstance(node, ast.ClassDef)}
    tuples = {e["tuple"].__name__: e["tuple"] for e in dispmw._exports if e["tuple"] is not None}
    assert set(classes) == set(tuples)
    for name, node in classes.items():
        fields = tuple(s.target.id for s in node.body if isinstance(s, ast.AnnAssign))
        assert fields == tuples[name]._fields, name
