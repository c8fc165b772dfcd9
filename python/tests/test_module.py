import importlib
import sys
import tomllib
from pathlib import Path

import molvex


def test_constants():
    assert molvex.DEBUG_MODE is False
    assert molvex.INNER_MTLS_SNI == "molvex-ws-mtls"


def test_cancelled_error_type():
    err = molvex.CancelledError
    assert err.__mro__ == (err, Exception, BaseException, object)
    assert err.__module__ == "molvex"
    assert err.__name__ == "CancelledError"
    assert err.__doc__ is None


def test_native_module_is_cached_across_reimport():
    native = sys.modules["molvex.molvex"]
    del sys.modules["molvex.molvex"]
    again = importlib.import_module("molvex.molvex")
    assert again is native


def test_namespace_order_starts_with_constants():
    names = [n for n in vars(sys.modules["molvex.molvex"]) if not n.startswith("__")]
    assert names[:2] == ["DEBUG_MODE", "INNER_MTLS_SNI"]


def test_version_is_the_one_in_pyproject():
    with open(Path(__file__).resolve().parents[2] / "pyproject.toml", "rb") as f:
        assert molvex.__version__ == tomllib.load(f)["project"]["version"]
