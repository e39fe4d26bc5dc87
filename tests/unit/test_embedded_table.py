"""The build's embedded table and the developer-mode scan describe the same modules with the same
entry, and the installed importer serves named entries."""

import importlib.util
import marshal
import sys
from pathlib import Path

import korva

ROOT = Path(__file__).resolve().parents[2]


def _load(name: str, path: Path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_build_table_and_developer_scan_agree(monkeypatch):
    monkeypatch.syspath_prepend(str(ROOT / "extension"))
    bootstrap = _load("bootstrap", ROOT / "extension" / "bootstrap.py")
    monkeypatch.setitem(sys.modules, "bootstrap", bootstrap)
    embed = _load("korva_embed", ROOT / "extension" / "embed.py")
    built = embed.build(str(ROOT / "src"), str(ROOT / "extension" / "bootstrap.py"))
    # What marshal writes and the bootstrap reads back: plain tuples, wrapped on install.
    built = marshal.loads(marshal.dumps(built))
    assert built.pop("__magic__") == importlib.util.MAGIC_NUMBER
    assert built.pop("__bootstrap__")[1] == "korva/_bootstrap.py"
    scanned = bootstrap._scan_sources(str(ROOT / "src"))
    assert built.keys() == scanned.keys()
    for name, raw in built.items():
        entry = bootstrap.SourceEntry(*raw)
        dev = scanned[name]
        assert (entry.is_package, entry.path) == (dev.is_package, dev.path), name
        assert entry.source == Path(dev.source).read_bytes()
        assert dev.code is None and entry.code is not None
    assert scanned["korva"].is_package and scanned["korva"].path == "korva/__init__.py"


def test_installed_importer_serves_named_entries():
    entry = korva.__loader__._table["korva.core"]
    assert entry.is_package is True
    assert entry.path == "korva/core/__init__.py"
    assert entry._fields == ("is_package", "path", "code", "source")
