"""get_metrics, print_metrics and reset_metrics."""

import os
import subprocess
import sys

import molvex
import molvex.molvex as native


def run_fresh(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    return out


def test_key_counts_and_fresh_zeros():
    out = run_fresh(
        "import molvex\n"
        "m = molvex.get_metrics()\n"
        "print(sorted(m), [len(m[k]) for k in ('scheduler', 'worker', 'python')])\n"
        "print(all(type(v) is float and v == 0.0 for d in m.values() for v in d.values()))\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["['python', 'scheduler', 'worker'] [25, 22, 15]", "True"]


def test_derived_values_and_hidden_counters():
    molvex.reset_metrics()
    native._metrics_add("scheduler", "transition_total", 4_500_000, 3)
    native._metrics_add("scheduler", "transition_released_waiting", 2000, 2)
    m = molvex.get_metrics()
    s = m["scheduler"]
    assert (s["transition_total_count"], s["transition_total_ms"], s["transition_total_us"]) == (3.0, 4.5, 1500.0)
    assert s["transition_released_waiting_us"] == 1.0 and "transition_released_waiting_ms" not in s
    hidden = {"exec_import_pickle", "exec_deser_func", "exec_deser_args", "exec_resolve_deps", "func_cache"}
    assert not any(h in key for key in m["worker"] for h in hidden)
    molvex.reset_metrics()
    assert all(v == 0.0 for d in molvex.get_metrics().values() for v in d.values())


GOLDEN = """
=== Performance Metrics ===

Scheduler:
  transitions:                3 calls,   1500.0\u03bcs avg,      4.5ms total
    released\u2192waiting:           2 calls,      1.0\u03bcs avg,      0.0ms total
  handle_task_finished:        1 calls,   2500.0\u03bcs avg,      2.5ms total
  tasks_submitted:              7
  tasks_completed:              0
  msgs_received:                0
  batches_received:             0
  msgs_to_workers:              0
  msgs_to_clients:              0

Worker:
      deser_func:                 5 calls,      2.0\u03bcs avg,      0.0ms total
  tasks_executed:               0
  tasks_failed:                 0
  msgs_sent:                    0
  msgs_received:               12

Python Bindings:
  submits:                      0
  func_cache_hits:              0
  func_cache_misses:            1

"""


def test_golden_summary_on_file_descriptor_1():
    out = run_fresh(
        "import io, sys, molvex, molvex.molvex as n\n"
        "molvex.reset_metrics()\n"
        "n._metrics_add('scheduler', 'transition_total', 4_500_000, 3)\n"
        "n._metrics_add('scheduler', 'transition_released_waiting', 2000, 2)\n"
        "n._metrics_add('scheduler', 'handle_task_finished', 2_500_000, 1)\n"
        "n._metrics_add('scheduler', 'tasks_submitted', 7)\n"
        "n._metrics_add('worker', 'exec_deser_func', 10_000, 5)\n"
        "n._metrics_add('worker', 'messages_received', 12)\n"
        "n._get_or_serialize_func(len)\n"
        "sys.stdout = io.StringIO()  # not where the summary goes\n"
        "assert molvex.print_metrics() is None\n"
        "assert sys.stdout.getvalue() == ''\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == GOLDEN


def test_summary_after_reset_has_only_counters():
    out = run_fresh("import molvex\nmolvex.reset_metrics()\nmolvex.print_metrics()\n")
    lines = out.stdout.splitlines()
    assert [line for line in lines if line.endswith(":")] == ["Scheduler:", "Worker:", "Python Bindings:"]
    assert sum(1 for line in lines if line.endswith("       0")) == 13
    assert not any("calls" in line or "wire_" in line for line in lines)


def test_failed_write_raises():
    out = run_fresh(
        "import os, molvex\n"
        "os.close(1)\n"
        "try:\n"
        "    molvex.print_metrics()\n"
        "except OSError as e:\n"
        "    os.write(2, str(e).encode())\n"
    )
    assert out.stderr == "failed printing to stdout: Bad file descriptor (os error 9)"


def test_signatures():
    for name, text in [
        ("get_metrics", "Get all metrics as a dictionary."),
        ("print_metrics", "Print a summary of all metrics."),
        ("reset_metrics", "Reset all metrics to zero."),
    ]:
        fn = getattr(molvex, name)
        assert fn.__text_signature__ == "()"
        assert fn.__doc__ == text
