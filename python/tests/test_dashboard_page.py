"""The dashboard page in headless Chromium against the real dashboard server (over a
simulated cluster: scheduler/tests/dashboard_page), at the root and behind a path prefix.

Skipped, with the reason, only where no browser or no driver could be installed."""

import gzip
import http.server
import json
import socket
import socketserver
import subprocess
import threading

import pytest

from dashboard_browser import BUILD, browser, colour_pixels, page, shot, wait_connected  # noqa: F401 - fixtures

SERVER = BUILD / "scheduler" / "dashboard_page_server"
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


def test_a_press_held_while_the_page_redraws_still_clicks(server, page):
    # The page redraws its buttons with every update; a button pressed before a redraw and
    # released after it must still take the click, as a person's slow click does.
    page.goto(f"http://127.0.0.1:{server.port}/")
    wait_connected(page)
    page.get_by_role("button", name="Progress", exact=True).click()
    # Hovering waits until the button is in view and still, and leaves the mouse over it.
    page.get_by_role("button", name="Erred", exact=True).hover(timeout=15000)
    page.mouse.down()
    page.wait_for_timeout(1500)  # the feed and the progress poll each ask for a redraw meanwhile
    page.mouse.up()
    page.wait_for_selector("button.active:text-is('Erred')", timeout=15000)
    page.wait_for_selector("text=<img src=x onerror=window.__pwned=1>-1", timeout=15000)
    assert page.errors == []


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
    with page.expect_request(lambda r: "/api/spans" in r.url and "start_ns=" in r.url and "end_ns=" in r.url, timeout=15000):
        page.mouse.move(box["x"] + box["width"] * 0.55, y)
        page.mouse.down()
        page.mouse.move(box["x"] + box["width"] * 0.95, y)
        page.mouse.up()
    # Generous bounds: on a loaded machine the browser takes seconds to fetch and draw the window.
    page.wait_for_selector("text=Network history selection:", timeout=30000)
    page.wait_for_selector("text=selected window", timeout=30000)
    # Each tick's transfers take one or two size classes per worker, so a window that a
    # loaded machine made narrow can miss the 4 KiB class; some class under 1 MiB it holds.
    some_small_bin_filled = ("() => [...document.querySelectorAll('.transfer-sizes tr')].some(tr => tr.cells.length > 1"
                             " && tr.cells[0].textContent.endsWith(' KiB') && tr.cells[1].textContent !== '0')")
    page.wait_for_function(some_small_bin_filled, timeout=30000)
    shot(page, "transfers-window")
    page.get_by_role("button", name="Clear selection").click()
    page.wait_for_selector("text=retained history", timeout=15000)
    assert page.errors == []


def test_compression_page_shows_every_panel_for_both_sides(server, page):
    page.goto(f"http://127.0.0.1:{server.port}/")
    wait_connected(page)
    page.get_by_role("button", name="Compression", exact=True).click()
    for title in ("Codec mix", "Where time goes", "Pipeline flow", "Top prefixes", "Codec breakdown", "Per-prefix detail"):
        page.wait_for_selector(f"h2:has-text('{title}')", timeout=15000)
    # The simulated heartbeats send "inc" and "load" data compressed with lz4 and zstd.
    page.wait_for_function("() => [...document.querySelectorAll('td')].some(td => td.textContent === 'inc')", timeout=15000)
    assert cell(page, "section", "zstd", 1) not in ("0", None)
    assert cell(page, "section", "lz4+shuffle", 1) == "0"
    shot(page, "compression-net")
    # "sum" data only ever spilled (no network totals): the disk side lists it, the page keeps working.
    page.get_by_role("button", name="Disk", exact=True).click()
    page.wait_for_function("() => [...document.querySelectorAll('td')].some(td => td.textContent === 'sum')", timeout=15000)
    assert cell(page, "section", "zstd+shuffle", 1) not in ("0", None)
    shot(page, "compression-disk")
    assert page.errors == []


def test_worker_detail_charts_its_history_and_shows_its_spans_and_logs(server, page):
    address = "tcp://127.0.0.1:40002"
    page.goto(f"http://127.0.0.1:{server.port}/")
    wait_connected(page)
    page.get_by_role("button", name="Workers", exact=True).click()
    with page.expect_response(lambda r: "/api/spans" in r.url, timeout=15000) as answer:
        page.get_by_role("cell", name=address, exact=True).click()
    assert answer.value.status == 200
    assert {s["worker"] for s in answer.value.json()["spans"]} == {address}
    page.wait_for_selector(f"text={address} INFO molvex_worker::exec finished", timeout=15000)
    # One history point at most every 0.5 s: after a few, the CPU and network charts draw lines.
    page.wait_for_function(
        "() => document.querySelectorAll('.worker-charts canvas').length === 3", timeout=15000)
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
    with page.expect_request(lambda r: r.url.endswith(f"/api/task/{lines[1]}"), timeout=15000):
        page.mouse.click(box["x"] + at[0], box["y"] + at[1])
    page.wait_for_selector("text=This task was released from history — select a more recent task.", timeout=15000)
    assert [e for e in page.errors if "404" not in e] == []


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
