"""A Django account belongs to at most one korva identity, and korva knows which: users of two
organizations who share an e-mail address get accounts of their own, an e-mail claims only an
unlinked, unprivileged account and only once, and every account the backends hand out answers
has_perm from korva, also when restored from the session or the synchronisation cache."""

from __future__ import annotations

import json
import subprocess
import sys

from django.contrib.auth import get_user_model
from support.waiting import HANG_SECONDS

from korva.django.models import IdentityLink

from .identity_scenario import EXPECTED, observe
from .worker import TESTS, process_env


def test_on_a_user_model_with_a_link_field(world):
    assert observe(world) == EXPECTED
    # The link field holds the identity as before; korva's own link agrees with it.
    for member in get_user_model().objects.exclude(korva_id=None):
        assert IdentityLink.objects.get(user=member).korva_user_id == member.korva_id


def test_on_the_stock_user_model(pg_url):
    from support.native import private_database

    with private_database(pg_url) as url:
        django_db = url.replace("postgresql+asyncpg://", "postgresql://", 1)
        done = subprocess.run(
            [sys.executable, "-m", "integration.django.identity_scenario"],
            cwd=TESTS,
            env=process_env(KORVA_TEST_DJANGO_DB=django_db, DJANGO_SETTINGS_MODULE=""),
            capture_output=True,
            text=True,
            timeout=HANG_SECONDS,
        )
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == EXPECTED
