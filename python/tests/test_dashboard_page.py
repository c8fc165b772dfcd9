"""The dashboard page in headless Chromium against the real dashboard server (over a
simulated cluster: scheduler/tests/dashboard_page), at the root and behind a path prefix.

Skipped, with the reason, only where no browser or no driver could be installed."""

import gzip
import http.server
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import threading
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MOLVEX_BUILD_DIR", ROOT / "build"))
SERVER = BUILD / "scheduler" / "dashboard_page_server"
SHOTS = BUILD / "screenshots"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

playwright_api = pytest.importorskip(
    "playwright.sync_api", reason="Python playwright is not installed (tools/setup.sh installs it)"
)
if not CHROMIUM:
    pytest.skip("no chromium browser on this machine (tools/setup.sh installs Debian's chromium)", allow_module_level=True)
if not SERVER.exists():
    pytest.skip(f"{SERVER} is not built", allow_module_level=True)


class PageServer:
    """The dashboard server process; `restart` brings it back on the same port."""

    def __init__(self, port=0):
        self.proc = subprocess.Popen([str(SERVER), str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.strip(), "page_server did not start"
        self.port = int(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class PrefixProxy:
    """Serves the dashboard under /dash/ by stripping the prefix, as a reverse proxy would:
    plain requests one per connection, the WebSocket upgrade piped both ways."""

    def __init__(self, target_port, prefix="/dash"):
        self.target_port, self.prefix = target_port, prefix
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(65536)
            if not chunk:
                client.close()
                return
            head += chunk
        first, rest = head.split(b"\r\n", 1)
        method, path, version = first.split(b" ", 2)
        self.seen.append(path.decode())
        if path.startswith(self.prefix.encode()):
            path = path[len(self.prefix):] or b"/"
        if b"upgrade: websocket" not in rest.lower():
            rest = rest.replace(b"Connection: keep-alive", b"Connection: close")
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        upstream.sendall(b" ".join([method, path, version]) + b"\r\n" + rest)

        def pipe(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def server():
    s = PageServer()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def browser():
    with playwright_api.sync_playwright() as p:
        try:
            b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        except Exception as e:  # noqa: BLE001 - any launch failure means no usable browser
            pytest.skip(f"chromium could not be started: {e}")
        yield b
        b.close()


@pytest.fixture()
def page(browser):
    context = browser.new_context(viewport={"width": 1440, "height": 900})
    pg = context.new_page()
    pg.errors = []
    # A failed request also shows in the console; the ones a test expects (a 404 for a forgotten
    # task) are told apart by their status, which is recorded for every query the server fails.
    pg.on("console", lambda m: pg.errors.append(m.text) if m.type == "error" and "Failed to load resource" not in m.text else None)
    pg.on("pageerror", lambda e: pg.errors.append(str(e)))
    pg.on("response", lambda r: pg.errors.append(f"{r.status} {r.url}") if "/api/" in r.url and r.status >= 500 else None)
    yield pg
    context.close()


def shot(pg, name):
    SHOTS.mkdir(parents=True, exist_ok=True)
    pg.screenshot(path=str(SHOTS / f"{name}.png"), full_page=True)


def wait_connected(pg, state="Connected", timeout=15000):
    pg.wait_for_function("s => document.querySelector('.conn').textContent.includes(s)", arg=state, timeout=timeout)


@pytest.mark.parametrize("prefix", ["", "/dash"])
def test_page_connects_draws_workers_and_never_renders_cluster_text_as_markup(server, page, prefix):
    proxy = PrefixProxy(server.port) if prefix else None
    port = proxy.port if proxy else server.port
    sockets = []
    page.on("websocket", lambda ws: sockets.append(ws.url))
    try:
        page.goto(f"http://127.0.0.1:{port}{prefix}/")
        wait_connected(page)
        page.wait_for_selector("text=tcp://127.0.0.1:40001", timeout=15000)
        page.wait_for_function("document.querySelectorAll('.prow').length > 0")
        assert sockets == [f"ws://127.0.0.1:{port}{prefix}/ws"]
        shot(page, f"overview{prefix.replace('/', '-') or '-root'}")

        page.get_by_role("button", name="Progress", exact=True).click()
        page.get_by_role("button", name="Erred", exact=True).click()
        hostile = "<img src=x onerror=window.__pwned=1>-1"
        page.wait_for_selector(f"text={hostile}", timeout=15000)
        assert page.evaluate("window.__pwned") is None
        if proxy:
            assert any(p.startswith("/dash/api/progress") for p in proxy.seen)
            assert any(p.startswith("/dash/api/tasks?limit=20&state=Erred") for p in proxy.seen)
        shot(page, f"progress{prefix.replace('/', '-') or '-root'}")
        for name in ("Graph", "Scheduler", "Transfers", "Compression", "Workers"):
            page.get_by_role("button", name=name, exact=True).click()
            page.wait_for_timeout(1200)
            shot(page, f"{name.lower()}{prefix.replace('/', '-') or '-root'}")
        assert page.errors == []
    finally:
        if proxy:
            proxy.close()


def test_forgotten_task_shows_released_from_history(server, page):
    page.goto(f"http://127.0.0.1:{server.port}/#task=gone-42")
    page.wait_for_selector("text=This task was released from history — select a more recent task.", timeout=15000)
    shot(page, "task-released")
    assert [e for e in page.errors if "404" not in e] == []


def test_theme_survives_reload(server, page):
    page.goto(f"http://127.0.0.1:{server.port}/")
    assert page.evaluate("document.documentElement.dataset.theme") == "light"
    page.get_by_role("button", name="Toggle theme").click()
    page.reload()
    assert page.evaluate("document.documentElement.dataset.theme") == "dark"
    assert page.evaluate("localStorage.getItem('molvex-theme')") == "dark"
    wait_connected(page)
    shot(page, "overview-dark")


def test_page_reconnects_after_the_server_restarts(page):
    first = PageServer()
    port = first.port
    page.goto(f"http://127.0.0.1:{port}/")
    wait_connected(page)
    first.stop()
    wait_connected(page, "Disconnected")
    second = PageServer(port)
    try:
        wait_connected(page, timeout=20000)
        page.wait_for_selector("text=tcp://127.0.0.1:40002", timeout=15000)
    finally:
        second.stop()
    assert [e for e in page.errors if "ERR_CONNECTION_REFUSED" not in e and "WebSocket" not in e] == []


class _CorsHandler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

    def log_message(self, *args):
        pass


def test_gzip_replay_plays_without_a_feed(server, page, tmp_path):
    # Record a few real updates from the feed through the page itself.
    page.goto(f"http://127.0.0.1:{server.port}/")
    wait_connected(page)
    lines = page.evaluate(
        """url => new Promise(done => { const ws = new WebSocket(url), got = [];
             ws.onmessage = e => { got.push(e.data); if (got.length === 8) { ws.close(); done(got); } }; })""",
        f"ws://127.0.0.1:{server.port}/ws",
    )
    assert all(json.loads(l)["workers"] for l in lines)
    (tmp_path / "rec.ndjson.gz").write_bytes(gzip.compress("\n".join(lines).encode()))
    handler = lambda *a, **k: _CorsHandler(*a, directory=str(tmp_path), **k)  # noqa: E731
    with socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler) as files:
        threading.Thread(target=files.serve_forever, daemon=True).start()
        sockets = []
        replay = page.context.new_page()
        replay.on("websocket", lambda ws: sockets.append(ws.url))
        replay.goto(f"http://127.0.0.1:{server.port}/?replay=http://127.0.0.1:{files.server_address[1]}/rec.ndjson.gz")
        wait_connected(replay)
        replay.wait_for_selector("text=tcp://127.0.0.1:40003", timeout=15000)
        shot(replay, "replay")
        assert sockets == []
        files.shutdown()


def colour_pixels(pg, selector, rgb):
    """How many pixels of the canvas at `selector` are drawn in the colour `rgb`: a chart that
    only says it waits for data draws none in its series colours."""
    return pg.evaluate(
        """([sel, rgb]) => { const c = document.querySelector(sel), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
             let n = 0; for (let i = 0; i < d.length; i += 4)
               if (Math.abs(d[i] - rgb[0]) < 10 && Math.abs(d[i + 1] - rgb[1]) < 10 && Math.abs(d[i + 2] - rgb[2]) < 10 && d[i + 3] > 200) n++;
             return n; }""",
        [selector, rgb],
    )


def cell(pg, table_selector, row_label, column):
    """The text of `column` (0-based) in the row whose first cell is `row_label`."""
    return pg.evaluate(
        """([t, label, col]) => { for (const tr of document.querySelectorAll(t + ' tr'))
             if (tr.cells[0] && tr.cells[0].textContent === label) return tr.cells[col].textContent; return null; }""",
        [table_selector, row_label, column],
    )


def test_transfers_page_bins_sizes_draws_the_pipeline_and_selects_a_window(server, page):
    spans = []
    page.on("request", lambda r: spans.append(r.url) if "/api/spans" in r.url else None)
    page.goto(f"http://127.0.0.1:{server.port}/")
    wait_connected(page)
    page.get_by_role("button", name="Transfers", exact=True).click()
    # The simulated workers receive messages from 1 KiB to 256 MiB: the small and the large bins fill.
    page.wait_for_function("() => [...document.querySelectorAll('.transfer-sizes td')].some(td => td.textContent === '256 MiB') "
                           "&& document.querySelectorAll('.pipeline tr').length > 10", timeout=15000)
    small_bin_filled = ("() => { const r = [...document.querySelectorAll('.transfer-sizes tr')].find(tr => tr.cells[0].textContent === '4 KiB');"
                        " return r && r.cells[1].textContent !== '0'; }")
    page.wait_for_function(small_bin_filled, timeout=15000)
    assert cell(page, ".transfer-sizes", "1 GiB", 1) == "0"
    assert cell(page, ".pipeline", "wire+read", 1) not in ("0", None)
    assert cell(page, ".pipeline", "serialize", 1) not in ("0", None)
    page.wait_for_selector("text=transfer backlog", timeout=10000)
    assert spans and all("worker=tcp%3A%2F%2F127.0.0.1%3A4000" in u for u in spans)

    # A window dragged out on the network history drives the span panels: fetched at once,
    # bounded at both ends, instead of the polling for newer spans.
    box = page.locator("canvas.net-history").bounding_box()
    y = box["y"] + box["height"] / 2
    with page.expect_request(lambda r: "/api/spans" in r.url and "start_ns=" in r.url and "end_ns=" in r.url, timeout=5000):
        page.mouse.move(box["x"] + box["width"] * 0.55, y)
        page.mouse.down()
        page.mouse.move(box["x"] + box["width"] * 0.95, y)
        page.mouse.up()
    page.wait_for_selector("text=Network history selection:", timeout=5000)
    page.wait_for_selector("text=selected window", timeout=5000)
    page.wait_for_function(small_bin_filled, timeout=10000)
    shot(page, "transfers-window")
    page.get_by_role("button", name="Clear selection").click()
    page.wait_for_selector("text=retained history", timeout=5000)
    assert page.errors == []


def test_compression_page_shows_every_panel_for_both_sides(server, page):
    page.goto(f"http://127.0.0.1:{server.port}/")
    wait_connected(page)
    page.get_by_role("button", name="Compression", exact=True).click()
    for title in ("Codec mix", "Where time goes", "Pipeline flow", "Top prefixes", "Codec breakdown", "Per-prefix detail"):
        page.wait_for_selector(f"h2:has-text('{title}')", timeout=5000)
    # The simulated heartbeats send "inc" and "load" data compressed with lz4 and zstd.
    page.wait_for_function("() => [...document.querySelectorAll('td')].some(td => td.textContent === 'inc')", timeout=15000)
    assert cell(page, "section", "zstd", 1) not in ("0", None)
    assert cell(page, "section", "lz4+shuffle", 1) == "0"
    shot(page, "compression-net")
    # "sum" data only ever spilled (no network totals): the disk side lists it, the page keeps working.
    page.get_by_role("button", name="Disk", exact=True).click()
    page.wait_for_function("() => [...document.querySelectorAll('td')].some(td => td.textContent === 'sum')", timeout=5000)
    assert cell(page, "section", "zstd+shuffle", 1) not in ("0", None)
    shot(page, "compression-disk")
    assert page.errors == []


def test_worker_detail_charts_its_history_and_shows_its_spans_and_logs(server, page):
    address = "tcp://127.0.0.1:40002"
    page.goto(f"http://127.0.0.1:{server.port}/")
    wait_connected(page)
    page.get_by_role("button", name="Workers", exact=True).click()
    with page.expect_response(lambda r: "/api/spans" in r.url, timeout=5000) as answer:
        page.get_by_role("cell", name=address, exact=True).click()
    assert answer.value.status == 200
    assert {s["worker"] for s in answer.value.json()["spans"]} == {address}
    page.wait_for_selector(f"text={address} INFO molvex_worker::exec finished", timeout=15000)
    # One history point at most every 0.5 s: after a few, the CPU and network charts draw lines.
    page.wait_for_function(
        "() => document.querySelectorAll('.worker-charts canvas').length === 3", timeout=5000)
    page.wait_for_timeout(2500)
    assert colour_pixels(page, ".worker-charts > div:nth-child(1) canvas", (0x3D, 0x6D, 0xF2)) > 150
    assert colour_pixels(page, ".worker-charts > div:nth-child(3) canvas", (0x1F, 0x9D, 0x6B)) > 150
    assert page.evaluate("document.body.textContent.includes('Worker not found')") is False
    page.wait_for_function("() => /[1-9][\\d,]* processing · [1-9][\\d,]* in memory/.test(document.body.textContent)", timeout=10000)
    shot(page, "worker-detail")
    assert page.errors == []


# ---- the Overview's task stream, fed by hand: no feed, no replay (the recording is empty).
def stream_feed():
    """Updates of 250 task events each, 100 ms apart, far more than the page keeps (10,000
    events): "early" work, a pause of 20 s (which starts the stream over), "mid" work on four
    workers and at last 10,000 events of "late" work on three. Some events start long before
    their update, some have no intervals, some failed, and one worker's clock runs 8 s ahead
    once (its event the latest until dropped)."""
    t0, feed, n = 1_800_000_000_000_000_000, [], 0
    for u in range(120):
        now = t0 + u * 100_000_000 + (20_000_000_000 if u >= 40 else 0)
        prefix = "early" if u < 40 else "mid" if u < 80 else "late"
        workers = 3 if u >= 80 else 4
        tasks = []
        for i in range(250):
            start = now - (3_000_000_000 if n % 50 == 0 else 40_000_000) + i * 100_000
            stops = [] if n % 97 == 0 else [
                {"action": "transfer", "start_ns": start, "stop_ns": start + 2_000_000},
                {"action": "compute", "start_ns": start + 2_000_000, "stop_ns": start + 30_000_000}][n % 3 != 0:]
            if u == 45 and i == 0:
                stops = [{"action": "compute", "start_ns": now + 7_000_000_000, "stop_ns": now + 8_000_000_000}]
            tasks.append({"key": f"{prefix}-{n}", "worker": f"tcp://10.9.0.{i % workers + 1}:4000", "thread_id": i // workers % 4,
                          "startstops": stops, "erred": n % 61 == 0})
            n += 1
        spans = [{"name": "decide_worker", "start_ns": now - 1_000_000 - i, "stop_ns": now - 500_000, "count": 4} for i in range(5)]
        feed.append({"status": {"workers": workers, "clients": 1, "tasks": 31337 if u == 119 else 1000, "tasks_processing": 3,
                                "tasks_memory": 0, "tasks_waiting": 0, "memory_total": 0, "workers_memory_total": 0, "cloud": None, "region": None,
                                "error_log_count": 0},
                     "workers": [], "task_stream": tasks, "scheduler_stream": spans, "client_stream": [],
                     "scheduler_timeseries": [], "client_timeseries": [], "prefixes": [], "graph_generation": 1})
    return feed


STREAM_CANVAS = ("[...document.querySelectorAll('section.panel')]"
                 ".find((s) => s.querySelector('h2').firstChild.textContent === 'Tasks').querySelector('canvas')")


def open_unfed(pg, port):
    pg.route(f"http://127.0.0.1:{port}/no-feed.ndjson", lambda route: route.fulfill(status=200, body=""))
    pg.goto(f"http://127.0.0.1:{port}/?replay=/no-feed.ndjson")
    pg.wait_for_selector("section.panel canvas")


@pytest.mark.parametrize("rounds", [0, 3])
def test_task_stream_after_many_updates_draws_what_a_fresh_page_draws_from_the_same_events(server, page, rounds):
    feed = stream_feed()
    open_unfed(page, server.port)
    # Every update is followed by the stream's bookkeeping, as a render would. With rounds, the
    # last 30 updates come again, the same objects, as a replay going round sends them: the
    # page then holds some events twice.
    kept = page.evaluate(
        """async ([feed, rounds]) => { const core = await import('./assets/core.js'), app = await import('./assets/app.js');
             const send = (u) => { core.applyUpdate(u); app.taskStreamRows(); };
             feed.forEach(send);
             for (let r = 0; r < rounds; r++) feed.slice(-30).forEach(send);
             return { tasks: core.S.tasks, sched: core.S.schedEvents }; }""", [feed, rounds])
    keys = [t["key"] for u in feed + feed[-30:] * rounds for t in u["task_stream"]][-10_000:]
    assert [t["key"] for t in kept["tasks"]] == keys and keys[-1] == "late-29999"
    page.wait_for_selector("section.panel h2:has-text('31,337')")
    shape = "import('./assets/app.js').then((app) => { const s = app.taskStreamRows(); return [s.rows.length, s.lanes, s.auto]; })"
    followed = page.evaluate(shape)
    drawn = page.evaluate(f"{STREAM_CANVAS}.toDataURL()")

    fresh = page.context.new_page()
    open_unfed(fresh, server.port)
    fresh.evaluate("""async ([last, kept]) => { const core = await import('./assets/core.js');
                        core.applyUpdate({ ...last, task_stream: kept.tasks, scheduler_stream: kept.sched }); }""",
                   [feed[-1], kept])
    fresh.wait_for_selector("section.panel h2:has-text('31,337')")
    assert fresh.evaluate(shape) == followed
    assert fresh.evaluate(f"{STREAM_CANVAS}.toDataURL()") == drawn
    fresh.close()
    assert len(followed[1]) == 3 * 4 + 1  # three workers' threads and the scheduler

    # What it draws: the newest work in its colour with its failures marked, none of the work
    # dropped since.
    colours = page.evaluate("""async () => { const core = await import('./assets/core.js'), c = document.createElement('canvas').getContext('2d');
        return Object.fromEntries(['early', 'mid', 'late', '#d94452'].map((p) => { c.fillStyle = p[0] === '#' ? p : core.colorOf(p);
          c.fillRect(0, 0, 1, 1); return [p, [...c.getImageData(0, 0, 1, 1).data.slice(0, 3)]]; })); }""")
    page.evaluate(f"window.__stream = {STREAM_CANVAS}; window.__stream.classList.add('stream-under-test')")
    assert colour_pixels(page, "canvas.stream-under-test", colours["late"]) > 500
    assert colour_pixels(page, "canvas.stream-under-test", colours["#d94452"]) > 20
    assert colour_pixels(page, "canvas.stream-under-test", colours["mid"]) == 0
    assert colour_pixels(page, "canvas.stream-under-test", colours["early"]) == 0

    # A box of the newest work names its task when hovered and opens it when clicked.
    at = page.evaluate("""(rgb) => { const c = window.__stream, d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        for (let i = d.length - 4; i >= 0; i -= 4)
          if (Math.abs(d[i] - rgb[0]) < 4 && Math.abs(d[i + 1] - rgb[1]) < 4 && Math.abs(d[i + 2] - rgb[2]) < 4 && d[i + 3] === 255) {
            const p = i / 4; return [(p % c.width) / devicePixelRatio, Math.floor(p / c.width) / devicePixelRatio]; }
        return null; }""", colours["late"])
    box = page.locator("canvas.stream-under-test").bounding_box()
    page.mouse.move(box["x"] + at[0], box["y"] + at[1])
    tip = page.locator(".tooltip").inner_text()
    lines = tip.split("\n")
    assert lines[0] == "late" and lines[1].startswith("late-") and lines[2].startswith("tcp://10.9.0."), tip
    with page.expect_request(lambda r: r.url.endswith(f"/api/task/{lines[1]}"), timeout=5000):
        page.mouse.click(box["x"] + at[0], box["y"] + at[1])
    page.wait_for_selector("text=This task was released from history — select a more recent task.", timeout=15000)
    assert [e for e in page.errors if "404" not in e] == []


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


def test_graph_page_draws_a_million_tasks(server, page):
    # The simulated cluster's graph answer, grown to 1M tasks in chains of 1,000 (its
    # generation and cursor kept, so the page follows it as it would the real one).
    n = 1_000_000
    state = [1, 4, 5, 6] * (n // 4)
    indptr, indices = [0], []
    for i in range(n):
        if i % 1000:
            indices.append(i - 1)
        indptr.append(len(indices))

    def answer(route):
        real = route.fetch().json()
        body = json.dumps({"generation": real["generation"], "cursor": real["cursor"],
                           "keys": [f"chain-{i}" for i in range(n)], "prefix_names": ["chain"], "prefix": [0] * n,
                           "state": state, "dep_indptr": indptr, "dep_indices": indices, "timestamp_ms": 0})
        route.fulfill(status=200, content_type="application/json", body=body)

    page.route("**/api/graph", answer)
    page.goto(f"http://127.0.0.1:{server.port}/")
    wait_connected(page)
    page.get_by_role("button", name="Graph", exact=True).click()
    page.wait_for_selector("text=1,000,000 tasks", timeout=60000)
    page.wait_for_timeout(1000)
    # Memory (green) and Erred (red) dots are on the canvas.
    assert colour_pixels(page, "section.panel canvas", (0x1F, 0x9D, 0x6B)) > 1000
    assert colour_pixels(page, "section.panel canvas", (0xD9, 0x44, 0x52)) > 1000
    shot(page, "graph-1m")
    assert page.errors == []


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
