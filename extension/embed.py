"""Build step: compile every module of src/korva with the target interpreter into one table.

The table is a marshalled dict: dotted name -> (is_package, relative path, code, source).
Source is kept so tracebacks and inspect show real lines.
"""

import importlib.util
import marshal
import os
import sys


def build(src_dir: str, bootstrap: str) -> dict:
    table: dict = {}
    pkg_dir = os.path.join(src_dir, "korva")
    for dirpath, dirnames, filenames in os.walk(pkg_dir):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__" and not d.startswith("."))
        if "__init__.py" not in filenames:
            raise SystemExit(f"{dirpath}: every korva directory must be a regular package")
        for filename in sorted(filenames):
            if not filename.endswith(".py"):
                continue
            path = os.path.join(dirpath, filename)
            rel = os.path.relpath(path, src_dir).replace(os.sep, "/")
            parts = rel[:-3].split("/")
            is_pkg = parts[-1] == "__init__"
            if is_pkg:
                parts = parts[:-1]
            with open(path, "rb") as fh:
                source = fh.read()
            code = compile(source, rel, "exec", dont_inherit=True, optimize=0)
            table[".".join(parts)] = (is_pkg, rel, marshal.dumps(code), source)
    with open(bootstrap, "rb") as fh:
        boot = fh.read()
    boot_code = compile(boot, "<korva bootstrap>", "exec", dont_inherit=True)
    table["__bootstrap__"] = (False, "korva/_bootstrap.py", marshal.dumps(boot_code), boot)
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
