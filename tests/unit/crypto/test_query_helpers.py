"""sanitize_search_query and utcnow_naive."""

import os
import time
from datetime import UTC, datetime

import pytest

from korva.providers.native import utils
from korva.providers.native.utils import (
    MAX_SEARCH_QUERY_LENGTH,
    sanitize_search_query,
    utcnow_naive,
)


@pytest.mark.parametrize(
    "query, expected",
    [
        ("", ""),
        (None, ""),
        ("50%_off", "50\\%\\_off"),
        ("\\", "\\\\"),
        ("\\%", "\\\\\\%"),
        ("  spaced  ", "  spaced  "),
        ("MiXeD", "MiXeD"),
    ],
)
def test_escaping(query, expected):
    assert sanitize_search_query(query) == expected


def test_cut_before_escaping():
    assert MAX_SEARCH_QUERY_LENGTH == 200
    exact = "a" * 200
    assert sanitize_search_query(exact) == exact
    long = "b" * 200 + "c" * 50
    assert sanitize_search_query(long) == "b" * 200
    assert sanitize_search_query("%" * 300) == "\\%" * 200
    assert len(sanitize_search_query("%" * 200)) == 400
    assert sanitize_search_query("anything", max_length=0) == ""
    assert sanitize_search_query("abc%", max_length=3) == "abc"


def test_default_length_is_bound_at_definition(monkeypatch):
    monkeypatch.setattr(utils, "MAX_SEARCH_QUERY_LENGTH", 5)
    assert sanitize_search_query("x" * 10) == "x" * 10


def test_utcnow_naive_is_utc_whatever_the_local_zone(monkeypatch):
    monkeypatch.setenv("TZ", "Asia/Kathmandu")
    time.tzset()
    try:
        before = datetime.now(UTC).replace(tzinfo=None)
        now = utcnow_naive()
        after = datetime.now(UTC).replace(tzinfo=None)
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()
    assert now.tzinfo is None
    assert before <= now <= after
    assert os.environ.get("TZ") is None
