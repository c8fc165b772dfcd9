"""The scheduler's metrics page (the golden page its C++ test compares with) read by a real
exposition-format parser: names, label escaping and values must survive."""

import pathlib

from prometheus_client.parser import text_string_to_metric_families

PAGE = pathlib.Path(__file__).resolve().parents[2] / "scheduler/tests/observability/metrics_page.txt"


def samples():
    out = {}
    for family in text_string_to_metric_families(PAGE.read_text()):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def test_every_family_parses_with_its_type():
    types = {f.name: f.type for f in text_string_to_metric_families(PAGE.read_text())}
    # The parser drops the "_total" suffix of counters from the family name.
    assert types == {
        "dask_scheduler_clients": "gauge",
        "dask_scheduler_workers": "gauge",
        "dask_scheduler_desired_workers": "gauge",
        "dask_scheduler_tasks": "gauge",
        "dask_scheduler_tasks_forgotten": "counter",
        "dask_scheduler_task_groups": "gauge",
        "dask_scheduler_tasks_compute_seconds": "counter",
        "dask_scheduler_tasks_output_bytes": "gauge",
    }


def test_escaped_prefix_name_reads_back_whole():
    got = samples()
    odd = (("task_prefix_name", 'a\\b"c\nd'),)
    assert got[("dask_scheduler_tasks_compute_seconds_total", odd)] == 0.25
    assert got[("dask_scheduler_tasks_output_bytes", odd)] == 0
    assert got[("dask_scheduler_tasks_compute_seconds_total", (("task_prefix_name", "inc"),))] == 3
    assert got[("dask_scheduler_workers", (("state", "partially_saturated"),))] == 2
    assert got[("dask_scheduler_clients", ())] == 1
