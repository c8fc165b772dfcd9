"""The dashboard page in headless Chromium against real clusters: a scheduler with two workers
in a child process after work that failed, moved values and finished; an in-process cluster
(the README's setting); and a scheduler holding a million tasks. Every page's content is read,
and no console error or failed request is allowed."""

import json
import os
import subprocess
import sys
import threading
import urllib.request

import pytest

from dashboard_browser import browser, colour_pixels, page, shot, wait_connected  # noqa: F401 - fixtures


# ---- against a real cluster: a scheduler with its dashboard, two workers and a client in a
# child process, which ran its work (some of it failing, some of it moved between the workers)
# and then waits for the test.
CLUSTER = r"""
import sys
import molvex
molvex.enable_validation(True)

def inc(x):
    return x + 1

def parse(x):
    raise ValueError(f"bad input {x % 2}")

def load(name):
    return {}[name]

def make(i):
    return bytes([i]) * (1 << 20)

def total(*parts):
    return sum(map(len, parts))

with molvex.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0") as s, \
        molvex.Worker(s.address, nthreads=2) as a, molvex.Worker(s.address, nthreads=2) as b, molvex.Client(s.address) as c:
    assert c.gather(c.map(inc, range(200))) == list(range(1, 201))
    made = [c.submit(make, i, workers=[a.address]) for i in range(4)]  # held, with the sum that moved them to b
    summed = c.submit(total, *made, workers=[b.address])
    assert summed.result(60) == 4 << 20
    failing = c.map(parse, range(20)) + [c.submit(load, "q")]  # held: the failures stay on show
    for f in failing:
        try:
            f.result(60)
        except (ValueError, KeyError):
            pass
        else:
            raise AssertionError("a failing task succeeded")
    print(s.dashboard_address, flush=True)
    sys.stdin.read()
print("closed", flush=True)
"""


@pytest.fixture(scope="module")
def cluster():
    proc = subprocess.Popen([sys.executable, "-c", CLUSTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, MOLVEX_SUMMARY="off"))
    url = proc.stdout.readline().strip()
    if url.startswith("http://127.0.0.1:"):
        yield url
    out, err = proc.communicate(timeout=120)  # closes the child's stdin: it closes the cluster
    assert url.startswith("http://127.0.0.1:") and proc.returncode == 0 and out.split()[-1:] == ["closed"], err[-4000:]


def body_text(pg):
    return pg.evaluate("document.body.innerText")


def test_real_cluster_failures_read_as_text_grouped_by_signature_with_prefix_links(cluster, page):
    page.goto(cluster + "/")
    wait_connected(page)
    page.get_by_role("button", name="21 failed").click()
    page.wait_for_selector("text=21 failed tasks · 3 distinct errors", timeout=15000)
    for group in ("ValueError: bad input 0 · 10", "ValueError: bad input 1 · 10", "KeyError: 'q' · 1"):
        page.wait_for_selector(f"summary:has-text(\"{group}\")", timeout=5000)
    text = body_text(page)
    assert "Traceback (most recent call last)" in text and ", in parse\nValueError: bad input" in text
    assert "builtins" not in text and "\ufffd" not in text and "[object Object]" not in text
    assert "Prefixes: parse (10)" in text
    shot(page, "real-failures")
    # The prefix link opens Progress on that prefix, and its task list asks for it.
    with page.expect_request(lambda r: "/api/tasks?" in r.url and "prefix=parse" in r.url, timeout=5000):
        page.locator("details[open] .link", has_text="parse").first.click()
    page.wait_for_selector("text=Clear prefix selection", timeout=5000)
    assert page.errors == []


def test_a_polled_view_left_while_its_request_is_in_flight_loads_when_opened_again(cluster, page):
    held = []
    page.route("**/api/erred?limit=20", lambda route: held.append(route))
    page.goto(cluster + "/")
    wait_connected(page)
    page.get_by_role("button", name="21 failed").click()
    for _ in range(150):  # the view's first request, held unanswered
        if held:
            break
        page.wait_for_timeout(100)
    assert held, "the failures view asked for nothing"
    page.get_by_role("button", name="Overview", exact=True).click()
    page.unroute("**/api/erred?limit=20")
    for route in held:
        try:
            route.continue_()
        except Exception:  # noqa: BLE001 - the page gave up on this request already
            pass
    page.get_by_role("button", name="21 failed").click()
    page.wait_for_selector("text=21 failed tasks · 3 distinct errors", timeout=15000)
    assert page.errors == []


def test_real_cluster_reads_idle_once_its_work_is_done(cluster, page):
    failed = []
    page.on("requestfailed", lambda r: failed.append(f"{r.failure} {r.url}") if "ERR_ABORTED" not in (r.failure or "") else None)
    page.on("response", lambda r: failed.append(f"{r.status} {r.url}") if "/api/" in r.url and r.status >= 400 else None)
    page.goto(cluster + "/")
    wait_connected(page)
    page.wait_for_selector(".tabs .head:text-is('Idle')", timeout=15000)
    shot(page, "real-overview")
    for name in ("Progress", "Graph", "Scheduler", "Transfers", "Compression", "Workers"):
        page.get_by_role("button", name=name, exact=True).click()
        page.wait_for_timeout(1000)
        shot(page, f"real-{name.lower()}")
        if name == "Progress":  # the held failures' prefixes
            text = body_text(page)
            assert "parse" in text and "load" in text, text[:2000]
        elif name == "Graph":
            graph_shows_the_held_tasks(page)
        elif name == "Scheduler":
            scheduler_breaks_down_the_work(page)
        elif name == "Compression":
            compression_shows_the_moved_values(page)
        elif name == "Workers":
            page.wait_for_function("(n) => document.querySelectorAll('section table tr').length === n + 1", arg=2, timeout=15000)
    assert page.errors == [] and failed == []


def panel_table(pg, title):
    """The rows of the table in the panel titled `title`, as table_rows gives them."""
    return pg.locator(f"section.panel:has(h2:text-is('{title}')) table").evaluate(
        "(t) => [...t.rows].map(tr => [...tr.cells].map(c => c.textContent))")


def graph_shows_the_held_tasks(pg):
    # What the client still holds: 21 failures and the four values with their sum.
    pg.wait_for_selector("text=26 tasks", timeout=15000)
    erred = colour_pixels(pg, "section.panel canvas", (0xD9, 0x44, 0x52))
    memory = colour_pixels(pg, "section.panel canvas", (0x1F, 0x9D, 0x6B))
    assert memory > 0 and 3 < erred / memory < 6, (erred, memory)
    # The sum is the one task a column to the right of the rest: it names itself and its state.
    at = pg.evaluate("""(rgb) => { const c = document.querySelector('section.panel canvas'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let best = null; for (let i = 0; i < d.length; i += 4)
          if (Math.abs(d[i] - rgb[0]) < 10 && Math.abs(d[i + 1] - rgb[1]) < 10 && Math.abs(d[i + 2] - rgb[2]) < 10 && d[i + 3] > 200) {
            const p = i / 4, x = p % c.width; if (!best || x > best[0]) best = [x, Math.floor(p / c.width)]; }
        return best && [best[0] / devicePixelRatio, best[1] / devicePixelRatio]; }""", [0x1F, 0x9D, 0x6B])
    box = pg.locator("section.panel canvas").bounding_box()
    pg.mouse.move(box["x"] + at[0], box["y"] + at[1])
    key, state = pg.locator(".tooltip").inner_text().split("\n")
    assert key.startswith("total-") and state == "Memory", (key, state)


def scheduler_breaks_down_the_work(pg):
    # 226 tasks came in through graph updates (200 + 20 + 1 + 4 + 1); the 205 that succeeded
    # were finished by the scheduler, the 21 failures not. A span recorded while another thread
    # holds the collector is dropped rather than waited for, so a few may be missing, none
    # counted twice.
    pg.wait_for_function("() => [...document.querySelectorAll('section table tr')].some(tr => tr.cells[0].textContent === 'tasks_finished')",
                         timeout=15000)
    tasks = {k: int(v.replace(",", "")) for k, v in column(table_rows(pg, "section table"), "tasks").items()}
    assert 0 < tasks["handle_update_graph"] <= 226 and 185 <= tasks["tasks_finished"] <= 205, tasks
    assert "tasks_finished" in pg.locator("section.panel:has(h2:text-is('Where the loop spends time'))").inner_text()


def compression_shows_the_moved_values(pg):
    # The four 1 MiB values moved to the sum's worker; between workers of one process they are
    # handed over as they are, so no codec ran on them.
    pg.wait_for_function("() => [...document.querySelectorAll('td')].some(td => td.textContent === 'make')", timeout=15000)
    rows = panel_table(pg, "Top prefixes")
    assert [r[:4] for r in rows] == [["Prefix", "Logical", "Compressed", "Ratio"], ["make", "4 MB", "4 MB", "1.00×"]], rows
    codecs = column(panel_table(pg, "Codec breakdown"), "Buffers")
    assert codecs == {c: "0" for c in ("raw", "lz4", "lz4+shuffle", "zstd", "zstd+shuffle")}, codecs
    pg.get_by_role("button", name="Disk", exact=True).click()
    pg.wait_for_selector("text=Nothing spilled.", timeout=5000)
    pg.get_by_role("button", name="Network", exact=True).click()


# ---- an in-process cluster (the README's setting): a scheduler, two workers of two threads and
# a client in one child process. Worker A makes values that worker B needs, so they move from A
# to B; A's spill limit of a few MiB makes it spill, and B has no memory limit, so it registers
# the whole machine. The child starts its work when told, so the page watches the feed all
# through it.
IN_PROCESS_CLUSTER = r"""
import sys
import molvex
molvex.enable_validation(True)
MiB = 1 << 20

def make(i):
    return bytes([i % 251]) * MiB

def pair(x, y):
    return len(x) + len(y)

spill_root = sys.argv[1]
with molvex.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
    a = molvex.Worker(s, nthreads=2, memory_limit=1 << 30, spill_dir=spill_root + "/a")
    b = molvex.Worker(s, nthreads=2)
    try:
        s.wait_for_workers(2, timeout=60)
        print(s.dashboard_address, a.address, b.address, flush=True)
        sys.stdin.readline()
        with molvex.Client(s) as c:
            xs = [c.submit(make, i, workers=[a.address]) for i in range(16)]
            ys = [c.submit(make, 100 + i, workers=[b.address]) for i in range(16)]
            zs = [c.submit(pair, x, y, workers=[b.address]) for x, y in zip(xs, ys)]
            assert c.gather(zs) == [2 * MiB] * 16
            print("done", a.spill_metrics["spill_count"], b.spill_metrics["spill_count"], flush=True)
            sys.stdin.read()  # the futures stay held (and spilled) until the test is over
    finally:
        a.close()
        b.close()
print("closed", flush=True)
"""


@pytest.fixture()
def in_process_cluster(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", IN_PROCESS_CLUSTER, str(tmp_path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, MOLVEX_SUMMARY="off", MOLVEX_SPILL_FRACTION="0.004",
                                     MOLVEX_SPILL_TARGET_FRACTION="0.002"))
    first = proc.stdout.readline().split()
    try:
        if len(first) == 3:
            yield proc, *first
    finally:
        out, err = proc.communicate(timeout=120)  # closes the child's stdin: it closes the cluster
    assert len(first) == 3 and proc.returncode == 0 and out.split()[-1:] == ["closed"], err[-4000:]


def parse_bytes(text):
    number, unit = text.split()
    return float(number) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[unit]


def table_rows(pg, selector):
    """Every row of the table at `selector` as a list of cell texts, headers first."""
    return pg.evaluate("(sel) => [...document.querySelectorAll(sel + ' tr')].map(tr => [...tr.cells].map(c => c.textContent))",
                       selector)


def column(rows, name):
    i = rows[0].index(name)
    return {r[0]: r[i] for r in rows[1:]}


def test_real_in_process_cluster_shows_each_workers_own_transfers_cpu_and_memory(in_process_cluster, page):
    proc, url, worker_a, worker_b = in_process_cluster
    failed = []
    page.on("requestfailed", lambda r: failed.append(f"{r.failure} {r.url}") if "ERR_ABORTED" not in (r.failure or "") else None)
    page.on("response", lambda r: failed.append(f"{r.status} {r.url}") if "/api/" in r.url and r.status >= 400 else None)
    updates = []
    page.on("websocket", lambda ws: ws.on("framereceived", lambda payload: updates.append(json.loads(payload))))
    page.goto(url + "/")
    wait_connected(page)
    proc.stdin.write("go\n")
    proc.stdin.flush()
    done = proc.stdout.readline().split()
    assert done[:1] == ["done"], done
    assert int(done[1]) + int(done[2]) > 0, "nothing was spilled"
    # The feed runs on after the work: its latest figures include the whole run.
    page.wait_for_selector(".tabs .head:text-is('Idle')", timeout=30000)

    # Each worker's CPU is its own threads' time: never above what its threads can do, in
    # any update the page received while the work ran.
    rows = [w for u in updates if isinstance(u, dict) for w in u.get("workers", [])]
    assert {w["address"] for w in rows} == {worker_a, worker_b}
    assert all(w["cpu_percent"] <= 100 * w["nthreads"] for w in rows), max(w["cpu_percent"] / w["nthreads"] for w in rows)

    # The header's memory counts the machine once: B registered all of it, and A, on the same
    # machine, adds nothing to it.
    machine = next(w["memory_total"] for w in rows if w["address"] == worker_b)
    assert machine > 1 << 30
    header = parse_bytes(page.evaluate("[...document.querySelectorAll('header .stat')].find(s => s.textContent.startsWith('Memory')).querySelector('b').textContent"))
    assert abs(header - machine) <= 0.05 * (1 << 30), (header, machine)

    # Transfer sizes and the pipeline of the worker that received: B got A's 16 values
    # (a span lost to a busy collector may be missing, none counted twice).
    page.get_by_role("button", name="Transfers", exact=True).click()
    page.wait_for_function("() => [...document.querySelectorAll('.transfer-sizes tr')].slice(1).some(tr => tr.cells[1].textContent !== '0')",
                           timeout=15000)
    # The 16 MiB that moved are A's "make" values, and the compute line is drawn. Workers
    # report what they moved with their heartbeats, so the row can show part of it first.
    page.wait_for_function("() => [...document.querySelectorAll('.prefixes-moved .barrow')].some(r => r.querySelector('.label').textContent === 'make' && r.querySelector('.val').textContent === '16 MB')",
                           timeout=15000)
    moved = {r[0]: r[1] for r in page.evaluate("[...document.querySelectorAll('.prefixes-moved .barrow')].map(r => [r.querySelector('.label').textContent, r.querySelector('.val').textContent])")}
    assert moved == {"make": "16 MB"}, moved
    for _ in range(30):  # rates need two points 3 s apart
        if colour_pixels(page, ".compute-transfers canvas", (0x1F, 0x9D, 0x6B)) > 20:
            break
        page.wait_for_timeout(500)
    else:
        raise AssertionError("Compute vs transfers drew no compute line")
    assert page.eval_on_selector(".transfer-sizes select", "s => s.value") == worker_b
    keys = sum(int(k.replace(",", "")) for k in column(table_rows(page, ".transfer-sizes"), "Keys").values())
    assert 0 < keys <= 16
    page.wait_for_function("() => [...document.querySelectorAll('.pipeline tr')].some(tr => tr.cells[0].textContent === 'wire+read' && tr.cells[1].textContent !== '0')",
                           timeout=15000)
    stages = column(table_rows(page, ".pipeline table"), "Spans")
    assert stages["wire+read"] != "0" and stages["deserialize"] != "0"
    assert stages["serialize"] == "0" and stages["read"] == "0", "B sent no values to a peer, and in one process no bytes are read from a socket"
    shot(page, "in-process-transfers")
    # A sent those values and received none: its panels show its sends only.
    page.select_option(".transfer-sizes select", worker_a)
    page.wait_for_function("() => [...document.querySelectorAll('.pipeline tr')].some(tr => tr.cells[0].textContent === 'serialize' && tr.cells[1].textContent !== '0')",
                           timeout=15000)
    assert column(table_rows(page, ".pipeline table"), "Spans")["wire+read"] == "0"
    assert set(column(table_rows(page, ".transfer-sizes"), "Messages").values()) == {"0"}

    # Memory: each worker shows its own data, not the process's resident size once per worker.
    page.get_by_role("button", name="Scheduler", exact=True).click()
    page.wait_for_function("() => [...document.querySelectorAll('.card')].some(c => c.querySelector('.k').textContent === 'Memory' && !/^0 B$/.test(c.querySelector('.v').textContent))",
                           timeout=15000)
    process = parse_bytes(page.evaluate("[...document.querySelectorAll('.card')].find(c => c.querySelector('.k').textContent === 'Memory').querySelector('.v').textContent"))
    page.get_by_role("button", name="Workers", exact=True).click()
    page.wait_for_function("(n) => document.querySelectorAll('section table tr').length === n + 1", arg=2, timeout=15000)
    workers = table_rows(page, "section table")
    memory = {k: parse_bytes(v) for k, v in column(workers, "Memory").items()}
    assert set(memory) == {worker_a, worker_b}
    assert sum(memory.values()) < process, (memory, process)
    assert all(int(v.rstrip("%")) <= 100 for v in column(workers, "CPU").values())
    assert any(parse_bytes(v) > 0 for v in column(workers, "Spilled").values())
    shot(page, "in-process-workers")
    assert page.errors == [] and failed == []


# ---- a real scheduler holding a million tasks: 2,000 finished and held, one that takes the
# only worker thread until the test is over, and 1,000 chains of 1,000 whose heads queue
# behind it while the rest wait. Plain records through submit_graph: the cheapest way to a
# million tasks, each a call of `int` with no arguments.
MILLION_TASKS = r"""
import pickle
import struct
import sys
import cloudpickle
import molvex
molvex.enable_validation(True)

def hold(flag):
    import os, time
    while not os.path.exists(flag):
        time.sleep(0.05)

def run_spec(func):
    f = cloudpickle.dumps(func)
    return struct.pack("<I", len(f)) + f + pickle.dumps(())

flag = sys.argv[1]
run = run_spec(int)
with molvex.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0") as s, \
        molvex.Worker(s.address, nthreads=1), molvex.Client(s.address) as c:
    try:
        done = c.submit_graph([(f"done-{i}", run, [], 0) for i in range(2000)], [f"done-{i}" for i in range(2000)])
        assert c.gather(done) == [0] * 2000
        held = c.submit(hold, flag)
        chains = c.submit_graph([(f"chain-{n}-{i}", run, [f"chain-{n}-{i - 1}"] if i else [], 0)
                                 for n in range(1000) for i in range(1000)],
                                [f"chain-{n}-999" for n in range(1000)])
        print(s.dashboard_address, flush=True)
        sys.stdin.read()
        c.close()  # the million go before the held task lets the worker run any of them
    finally:
        open(flag, "w").close()
print("closed", flush=True)
"""
MILLION = 2000 + 1 + 1000 * 1000


def get_json(url, timeout=30):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return json.loads(answer.read())


@pytest.fixture()
def million_task_cluster(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", MILLION_TASKS, str(tmp_path / "release")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, MOLVEX_SUMMARY="off"))
    url = proc.stdout.readline().strip()
    try:
        if url.startswith("http://127.0.0.1:"):
            yield url
    finally:
        out, err = proc.communicate(timeout=180)  # closes the child's stdin: it closes the cluster
    assert url.startswith("http://127.0.0.1:") and proc.returncode == 0 and out.split()[-1:] == ["closed"], err[-4000:]


def test_graph_page_draws_a_real_schedulers_million_tasks_while_the_scheduler_answers(million_task_cluster, page):
    url = million_task_cluster
    # The client's submission returns before the scheduler has taken the whole graph in.
    for _ in range(600):
        if get_json(url + "/api/progress")["tasks_submitted"] == MILLION:
            break
        threading.Event().wait(0.2)
    else:
        raise AssertionError("the scheduler never held the million tasks")
    failed, graph_fetches, transitions = [], [], []
    page.on("requestfailed", lambda r: failed.append(f"{r.failure} {r.url}") if "ERR_ABORTED" not in (r.failure or "") else None)
    page.on("response", lambda r: failed.append(f"{r.status} {r.url}") if "/api/" in r.url and r.status >= 400 else None)
    page.on("request", lambda r: graph_fetches.append(r.url) if r.url.endswith("/api/graph") else
            transitions.append(r.url) if "/api/graph/transitions" in r.url else None)
    page.goto(url + "/")
    wait_connected(page)
    page.get_by_role("button", name="Graph", exact=True).click()
    # While the page loads and lays out the graph, the scheduler answers other queries.
    progress = get_json(url + "/api/progress")
    assert progress["tasks_submitted"] == MILLION and progress["tasks_completed"] == 2000
    page.wait_for_selector(f"text={MILLION:,} tasks", timeout=120000)
    # The page follows the graph by its transitions from here on, not by fetching it again.
    for _ in range(100):
        if len(transitions) >= 5:
            break
        page.wait_for_timeout(100)
    assert len(transitions) >= 5 and graph_fetches == [url + "/api/graph"], graph_fetches
    # Memory (green), Queued (orange) and Waiting (yellow) dots, the waiting ones by far the most.
    memory = colour_pixels(page, "section.panel canvas", (0x1F, 0x9D, 0x6B))
    queued = colour_pixels(page, "section.panel canvas", (0xE8, 0x9A, 0x3C))
    waiting = colour_pixels(page, "section.panel canvas", (0xE0, 0xB3, 0x41))
    assert memory > 200 and queued > 50 and waiting > 10 * (memory + queued), (memory, queued, waiting)
    # Drawn, and the scheduler answers as before: the held task still takes the only thread.
    (worker,) = get_json(url + "/api/progress")["workers"]
    assert worker["in_memory"] == 2000 and worker["processing"] >= 1, worker
    shot(page, "real-graph-1m")
    assert page.errors == [] and failed == []
