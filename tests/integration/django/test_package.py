"""The package root, its application, and listing it in INSTALLED_APPS from the built module."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap

from support.waiting import HANG_SECONDS

import korva
import korva.django as package


def test_exports():
    namespace: dict = {}
    exec("from korva.django import *", namespace)
    names = set(namespace) - {"__builtins__"}
    assert names == set(package.__all__)
    assert len(package.__all__) == 52 == len(set(package.__all__))
    assert package.__version__ == "0.1.0"
    assert package.default_app_config == "korva.django.apps.KORVAConfig"
    assert not hasattr(package, "KORVAExceptionMiddleware")
    assert not hasattr(package, "convert_to_drf_exception")
    assert korva.django is package


def test_app_config():
    from django.apps import apps

    config = apps.get_app_config("korva_django")
    assert (config.name, config.verbose_name) == ("korva.django", "Korva Django Integration")
    config.ready()  # touches neither settings nor a gateway


def test_installed_app_from_the_built_module(tmp_path):
    """A project that lists the app, run from the built module alone (no source tree)."""
    build_dir = os.path.dirname(importlib.util.find_spec("korva").origin)
    script = textwrap.dedent(
        """
        import django
        from django.conf import settings

        settings.configure(
            INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth", "korva.django"],
            DATABASES={},
        )
        django.setup()
        from django.apps import apps

        import korva.django as package
        from korva.django import KORVABackend

        config = apps.get_app_config("korva_django")
        assert type(config).__name__ == "KORVAConfig", type(config)
        assert config.path and package.__file__ and package.__path__
        assert "KORVA_DEV_SRC" not in __import__("os").environ
        assert KORVABackend.__module__ == "korva.django.backends"
        # The identity links' migration is found inside the module too (no directory on disk).
        import os

        import korva.django.migrations as migrations
        from django.db.migrations.loader import MigrationLoader

        found = MigrationLoader(None, ignore_no_migrations=True).disk_migrations
        assert ("korva_django", "0001_initial") in found, sorted(found)
        assert not os.path.exists(migrations.__file__), migrations.__file__
        print("ok", config.path)
        """
    )
    env = {
        k: v for k, v in os.environ.items() if k not in {"KORVA_DEV_SRC", "DJANGO_SETTINGS_MODULE"}
    }
    env["PYTHONPATH"] = build_dir
    done = subprocess.run(
        [sys.executable, "-c", script],
        env=env,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=HANG_SECONDS,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok ")
