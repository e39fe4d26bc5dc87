"""Build step: compile every module of src/korva with the target interpreter into one table.

The table is a marshalled dict: dotted name -> a SourceEntry (is_package, path, code, source)
stored as a plain tuple. Source is kept so tracebacks and inspect show real lines.
"""

import importlib.util
import marshal
import os
import sys

# The bootstrap beside this file defines the table entry and the walk of the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bootstrap import SourceEntry, walk_sources  # noqa: E402


def build(src_dir: str, bootstrap: str) -> dict:
    table: dict = {}
    for name, is_pkg, rel, path in walk_sources(src_dir):
        with open(path, "rb") as fh:
            source = fh.read()
        code = compile(source, rel, "exec", dont_inherit=True, optimize=0)
        # marshal stores plain tuples only.
        table[name] = tuple(SourceEntry(is_pkg, rel, marshal.dumps(code), source))
    with open(bootstrap, "rb") as fh:
        boot = fh.read()
    boot_code = compile(boot, "<korva bootstrap>", "exec", dont_inherit=True)
    table["__bootstrap__"] = tuple(
        SourceEntry(False, "korva/_bootstrap.py", marshal.dumps(boot_code), boot)
    )
    table["__magic__"] = importlib.util.MAGIC_NUMBER
    return table


def main() -> None:
    src_dir, bootstrap, out = sys.argv[1:4]
    data = marshal.dumps(build(src_dir, bootstrap))
    tmp = out + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
