"""Serves korva's Python modules from the table embedded in the extension module.

Runs once, from the module's init entry. Keep imports here to what the interpreter has
already loaded: this is on the path of every ``import korva``.
"""

import _imp
import marshal
import os
import sys
from importlib.machinery import ModuleSpec

_ROOT = "korva"
_PREFIX = _ROOT + "."
_DEV_ENV = "KORVA_DEV_SRC"
# Deep imports below the deprecated package belong to its own redirecting finder.
_COMPAT_PREFIX = "korva.providers.postgresql."
_COMPAT_OWN = frozenset({"korva.providers.postgresql.mixins"})


class SourceEntry(tuple):
    """One module of the embedded table, a named tuple of four fields:

    - ``is_package``: whether the module is a package (its file is ``__init__.py``);
    - ``path``: its path relative to the source root, "korva/..../name.py";
    - ``code``: its marshalled code object, or None in developer mode (compiled on import);
    - ``source``: its source bytes, or in developer mode the path of its file.

    Written out rather than made by collections.namedtuple, which the bootstrap would have to
    import. marshal stores plain tuples: the build writes ``tuple(entry)`` and ``install``
    wraps each one again.
    """

    __slots__ = ()
    _fields = ("is_package", "path", "code", "source")

    def __new__(cls, is_package, path, code, source):
        return tuple.__new__(cls, (is_package, path, code, source))

    is_package = property(lambda self: self[0])
    path = property(lambda self: self[1])
    code = property(lambda self: self[2])
    source = property(lambda self: self[3])


def walk_sources(src_dir):
    """Yield (dotted name, is_package, relative path, file path) for every module under
    ``src_dir/korva``, in a stable order. Every directory must be a regular package."""
    pkg_dir = os.path.join(src_dir, _ROOT)
    for dirpath, dirnames, filenames in os.walk(pkg_dir):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__" and not d.startswith("."))
        if "__init__.py" not in filenames:
            raise ImportError(f"{dirpath}: every korva directory must be a regular package")
        for filename in sorted(filenames):
            if not filename.endswith(".py"):
                continue
            path = os.path.join(dirpath, filename)
            rel = os.path.relpath(path, src_dir).replace(os.sep, "/")
            parts = rel[:-3].split("/")
            is_pkg = parts[-1] == "__init__"
            if is_pkg:
                parts = parts[:-1]
            yield ".".join(parts), is_pkg, rel, path


def _scan_sources(src_dir):
    """Build a table from a source tree (developer mode: edits show without a rebuild)."""
    return {
        name: SourceEntry(is_pkg, rel, None, path)
        for name, is_pkg, rel, path in walk_sources(src_dir)
    }


class _PackageDir:
    """Path-entry finder for one embedded package directory (pkgutil.iter_modules uses it)."""

    def __init__(self, importer, package):
        self._importer = importer
        self._package = package

    def iter_modules(self, prefix=""):
        yield from self._importer._children(self._package, prefix)

    def find_spec(self, fullname, target=None):
        parent = fullname.rpartition(".")[0]
        if parent != self._package:
            return None
        return self._importer.find_spec(fullname)

    def invalidate_caches(self):
        pass


class EmbeddedImporter:
    """Meta-path finder and loader for every korva.* module."""

    def __init__(self, table, base_dir, dev_src=None):
        self._table = table
        self._base = base_dir
        self._dev = dev_src is not None
        self._dirs = {}
        for name, entry in table.items():
            if entry.is_package:
                self._dirs[os.path.dirname(self._origin(name, entry))] = name
        self._root_spec_fixed = False

    # -- locations -----------------------------------------------------------------
    def _origin(self, name, entry):
        if self._dev:
            return entry.source
        return os.path.join(self._base, entry.path)

    def _entry(self, fullname):
        entry = self._table.get(fullname)
        if entry is None:
            raise ImportError(f"No embedded module named {fullname!r}", name=fullname)
        return entry

    def _children(self, package, prefix):
        depth = package.count(".") + 1
        seen = set()
        for name, entry in sorted(self._table.items()):
            if name.startswith(package + ".") and name.count(".") == depth:
                leaf = name.rpartition(".")[2]
                if leaf not in seen:
                    seen.add(leaf)
                    yield prefix + leaf, entry.is_package

    # -- finder --------------------------------------------------------------------
    def find_spec(self, fullname, path=None, target=None):
        if not fullname.startswith(_PREFIX):
            return None
        if fullname.startswith(_COMPAT_PREFIX) and fullname not in _COMPAT_OWN:
            return None
        if not self._root_spec_fixed:
            self._fix_root_spec()
        entry = self._table.get(fullname)
        if entry is None:
            return None
        origin = self._origin(fullname, entry)
        spec = ModuleSpec(fullname, self, origin=origin, is_package=entry.is_package)
        spec.has_location = True
        if entry.is_package:
            spec.submodule_search_locations = [os.path.dirname(origin)]
        return spec

    def _fix_root_spec(self):
        # The interpreter gives the root the extension loader's spec after init; point it at
        # this loader so inspect and linecache find the root's source too.
        root = sys.modules.get(_ROOT)
        if root is None:
            return
        spec = getattr(root, "__spec__", None)
        if spec is not None and spec.loader is self:
            self._root_spec_fixed = True
            return
        if spec is None or spec.name != _ROOT:
            return
        new = ModuleSpec(_ROOT, self, origin=spec.origin, is_package=True)
        new.has_location = True
        new.submodule_search_locations = list(root.__path__)
        root.__spec__ = new
        root.__loader__ = self
        self._root_spec_fixed = True

    def invalidate_caches(self):
        pass

    # -- loader --------------------------------------------------------------------
    def create_module(self, spec):
        return None

    def exec_module(self, module):
        code = self.get_code(module.__spec__.name)
        exec(code, module.__dict__)

    def is_package(self, fullname):
        return bool(self._entry(fullname).is_package)

    def get_filename(self, fullname):
        return self._origin(fullname, self._entry(fullname))

    def get_code(self, fullname):
        entry = self._entry(fullname)
        origin = self._origin(fullname, entry)
        if entry.code is None:
            with open(entry.source, "rb") as fh:
                source = fh.read()
            return compile(source, origin, "exec", dont_inherit=True)
        code = marshal.loads(entry.code)
        _imp._fix_co_filename(code, origin)
        return code

    def get_source(self, fullname):
        entry = self._entry(fullname)
        if entry.code is None:
            with open(entry.source, "rb") as fh:
                data = fh.read()
        else:
            data = entry.source
        return data.decode("utf-8")

    def get_resource_reader(self, fullname):
        return None

    # -- path hook -----------------------------------------------------------------
    def path_hook(self, path):
        package = self._dirs.get(path)
        if package is None:
            raise ImportError("not an embedded korva package directory")
        return _PackageDir(self, package)


def install(module, table, so_path):
    """Turn the extension module into the package root and run the root's own body."""
    magic = table.pop("__magic__", None)
    table.pop("__bootstrap__", None)
    dev_src = os.environ.get(_DEV_ENV) or None
    if dev_src is not None:
        dev_src = os.path.abspath(dev_src)
        table = _scan_sources(dev_src)
    else:
        from importlib.util import MAGIC_NUMBER

        if magic != MAGIC_NUMBER:
            raise ImportError("korva was built for a different Python version; reinstall it")
        table = {name: SourceEntry(*entry) for name, entry in table.items()}

    base_dir = os.path.dirname(os.path.abspath(so_path)) if so_path else os.getcwd()
    importer = EmbeddedImporter(table, base_dir, dev_src)
    root_entry = table[_ROOT]
    root_origin = importer._origin(_ROOT, root_entry)

    module.__file__ = so_path or root_origin
    module.__path__ = [os.path.dirname(root_origin)]
    module.__package__ = _ROOT
    module.__loader__ = importer

    sys.meta_path.insert(0, importer)
    sys.path_hooks.insert(0, importer.path_hook)
    for directory in importer._dirs:
        sys.path_importer_cache.pop(directory, None)

    previous = sys.modules.get(_ROOT)
    sys.modules[_ROOT] = module
    try:
        exec(importer.get_code(_ROOT), module.__dict__)
    except BaseException:
        if previous is None:
            sys.modules.pop(_ROOT, None)
        else:
            sys.modules[_ROOT] = previous
        raise
