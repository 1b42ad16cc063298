#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the stub of dispmw._dispmw from the module itself.

    PYTHONPATH=build/host/python /usr/bin/python3 python/tests/stubgen.py > python/dispmw/_dispmw.pyi

test_stub.py holds the committed stub to this text and to the module's own
signatures.
"""

import sys


def render(module) -> str:
    exports = module._exports
    out = [
        "# SPDX-License-Identifier: MIT",
        "# The stub of dispmw._dispmw, written by python/tests/stubgen.py from the module;",
        "# python/tests/test_stub.py checks it against the module.",
        "from typing import NamedTuple, Sequence",
        "",
        "from ._types import VideoFca, Window",
        "",
        "__version__: str",
        "",
        "def library_version() -> str: ...",
        "",
    ]
    for e in exports:
        if e["tuple"] is None:
            continue
        out.append(f"class {e['tuple'].__name__}(NamedTuple):")
        for name, annotation in e["outputs"]:
            out.append(f"    {name}: {annotation}")
        out.append("")
    for e in exports:
        outputs = e["outputs"]
        if not outputs:
            returns = "None"
        elif len(outputs) == 1:
            returns = outputs[0][1]
        else:
            returns = e["tuple"].__name__
        params = ", ".join(f"{name}: {annotation}" for name, annotation in e["arguments"])
        out.append(f"def {e['name']}({params}) -> {returns}:")
        out.append(f'    """{e["summary"]} ({e["function"]})"""')
        out.append("")
    return "\n".join(out).rstrip("\n") + "\n"


if __name__ == "__main__":
    import dispmw._dispmw

    sys.stdout.write(render(dispmw._dispmw))
