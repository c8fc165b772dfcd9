"""Bounded waits shared by the client tests."""

import threading
import time


def run_in_thread(fn):
    """Runs fn on a thread; returns a callable giving (result, exception) once it ended."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()

    def join(timeout=10):
        t.join(timeout)
        assert not t.is_alive(), "the waiting call never ended"
        return out.get("value"), out.get("error")

    return join


def until(pred, timeout=10.0):
    """Polls pred until it holds; bounds the wait only."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()
