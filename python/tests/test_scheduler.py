"""The Scheduler class, the module namespace around it, and whole clusters in one process:
in-process, over loopback TCP and over TLS."""

import inspect
import json
import os
import pickle
import socket
import subprocess
import sys
import textwrap
import threading
import urllib.request

import pytest

import molvex
import molvex.molvex as native


def run_spec(fn, *args):
    func = pickle.dumps(fn)
    return len(func).to_bytes(4, "little") + func + pickle.dumps(args)


def value_of(outcome):
    kind, header, buffers = outcome
    assert kind == "value"
    return pickle.loads(header, buffers=buffers)


def add(a, b):
    return a + b


def dep(key):
    from types import SimpleNamespace
    return SimpleNamespace(__molvex_future_key__=key)


def chain(n):
    tasks = [("t0", run_spec(add, 0, 1), [])]
    for i in range(1, n):
        tasks.append((f"t{i}", run_spec(add, dep(f"t{i - 1}"), 1), [f"t{i - 1}"]))
    return tasks


# ---- the namespace -------------------------------------------------------------------------

PUBLIC = ["DEBUG_MODE", "INNER_MTLS_SNI", "Scheduler", "Worker", "Client", "Future", "CancelledError",
          "get_metrics", "reset_metrics", "print_metrics", "enable_tracing", "disable_tracing", "get_spans",
          "get_trace_report", "record_span", "now_ns", "new_trace_id", "new_span_id", "record_event",
          "enable_validation", "generate_tls_material", "dask_order", "funcname", "_gather_futures_scanned",
          "wait"]


def test_namespace_in_its_fixed_order():
    names = [n for n in vars(native) if not n.startswith("__") and (n in PUBLIC or not n.startswith("_"))]
    present = [n for n in PUBLIC if hasattr(native, n)]
    assert names == present
    for n in ["Scheduler", "Worker", "enable_validation", "generate_tls_material"]:
        assert n in present


def test_classes_and_functions_carry_signatures_and_docs():
    assert str(inspect.signature(molvex.Scheduler)) == (
        "(address=None, dashboard=None, dashboard_address=None, tls_cert=None, tls_key=None, tls_ca_file=None, "
        "ws_listen_address=None, ws_tls_cert=None, ws_tls_key=None, ws_tls_ca_file=None)")
    assert molvex.Scheduler.__doc__ == "A unified scheduler that works with both in-process channels and TCP."
    assert molvex.Scheduler.__name__ == "Scheduler" and molvex.Scheduler.__module__ == "molvex"
    assert molvex.Worker.__name__ == "Worker" and molvex.Worker.__module__ == "molvex"
    assert molvex.Scheduler.wait_for_workers.__text_signature__ == "($self, count, timeout=None)"
    assert molvex.Scheduler.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_val=None, _exc_tb=None)"
    assert molvex.enable_validation.__text_signature__ == "(enabled)"
    assert molvex.enable_validation.__doc__.startswith("Enable or disable scheduler state validation.")
    assert molvex.generate_tls_material.__text_signature__ == "(subject_alt_names)"
    assert molvex.generate_tls_material.__doc__.startswith(
        "Generate a self-signed TLS cert + key (PEM-encoded strings) for the\ngiven subject alternative names.")


@pytest.mark.parametrize("value", [1, 0, None, "yes"])
def test_enable_validation_refuses_anything_but_a_bool(value):
    with pytest.raises(TypeError, match="argument 'enabled'"):
        molvex.enable_validation(value)


def test_enable_validation_returns_none():
    assert molvex.enable_validation(enabled=True) is None


def test_generate_tls_material_names(tmp_path):
    cert, key = molvex.generate_tls_material(["127.0.0.1", "::1", "example.test"])
    assert cert.startswith("-----BEGIN CERTIFICATE-----") and "PRIVATE KEY" in key
    (tmp_path / "c.pem").write_text(cert)
    text = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", str(tmp_path / "c.pem")],
                          check=True, capture_output=True, text=True).stdout
    assert "IP Address:127.0.0.1" in text and "IP Address:0:0:0:0:0:0:0:1" in text and "DNS:example.test" in text
    assert isinstance(molvex.generate_tls_material([])[0], str)
    with pytest.raises(TypeError, match="argument 'subject_alt_names': Can't extract `str` to `Vec`"):
        molvex.generate_tls_material("localhost")
    with pytest.raises(TypeError):
        molvex.generate_tls_material([1])


# ---- in-process ---------------------------------------------------------------------------


def test_in_process_schedulers_are_independent():
    with molvex.Scheduler() as a, molvex.Scheduler() as b:
        assert a.address == b.address == "inproc://0"
        assert a.dashboard_address is None and a.ws_listen_address is None
        assert a.n_workers == 0 and a.n_tasks == 0 and a.total_tasks_seen == 0
        assert a.last_active_seconds is None
        wa = molvex.Worker(a)
        assert wa.address == "inproc://1"
        a.wait_for_workers(1, timeout=30)
        assert a.n_workers == 1 and b.n_workers == 0
    wa.join()


def test_a_whole_cluster_in_one_process():
    s = molvex.Scheduler()
    workers = [molvex.Worker(s, nthreads=2) for _ in range(2)]
    s.wait_for_workers(2, timeout=30)
    out = native._service_compute(s, chain(50), 120.0)
    assert value_of(out["t49"]) == 50
    assert s.total_tasks_seen >= 50
    assert s.last_active_seconds is not None and s.last_active_seconds >= 0
    # An attached worker ends with its scheduler.
    workers[0].close()
    s.close()
    for w in workers:
        w.join()
        w.wait_closed()


# ---- networked ----------------------------------------------------------------------------


def test_a_tcp_cluster_on_loopback():
    with molvex.Scheduler("127.0.0.1:0", dashboard=False) as s:
        host, port = s.address.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        with molvex.Worker(s.address) as w1, molvex.Worker(s.address, nthreads=2) as w2:
            s.wait_for_workers(2, timeout=30)
            out = native._service_compute(s.address, chain(20), 120.0)
            # Every link was computed and fetched. Which worker still holds a key is not
            # asked: the client has gone by now, and its keys are being released.
            assert {k: value_of(v) for k, v in out.items()} == {f"t{i}": i + 1 for i in range(20)}


def test_generated_material_round_trips_through_tls(tmp_path):
    cert, key = molvex.generate_tls_material(["127.0.0.1"])
    cert_file, key_file = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert_file.write_text(cert)
    key_file.write_text(key)
    tls = dict(tls_cert=str(cert_file), tls_key=str(key_file), tls_ca_file=str(cert_file))
    with molvex.Scheduler("tls://127.0.0.1:0", dashboard=False, **tls) as s:
        assert s.address.startswith("tls://127.0.0.1:")
        with molvex.Worker(s.address, listen_address="tls://127.0.0.1:0", **tls) as w:
            assert w.address.startswith("tls://127.0.0.1:")
            s.wait_for_workers(1, timeout=30)
        # A worker that does not trust the scheduler's certificate cannot register.
        other_cert, _ = molvex.generate_tls_material(["127.0.0.1"])
        (tmp_path / "other.pem").write_text(other_cert)
        with pytest.raises(RuntimeError, match=f"^Failed to start worker: connect to {s.address}: "):
            molvex.Worker(s.address, listen_address="tls://127.0.0.1:0", tls_cert=str(cert_file),
                          tls_key=str(key_file), tls_ca_file=str(tmp_path / "other.pem"))


def read_ws_text_frame(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            assert chunk, "connection closed"
            data += chunk
        return data

    first, second = exactly(2)
    assert first & 0x0F == 1  # a text frame, from the server: unmasked
    size = second & 0x7F
    if size == 126:
        size = int.from_bytes(exactly(2), "big")
    elif size == 127:
        size = int.from_bytes(exactly(8), "big")
    return exactly(size).decode()


def test_the_dashboard_answers_queries_and_streams_the_live_feed():
    with molvex.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0") as s:
        url = s.dashboard_address
        assert url.startswith("http://127.0.0.1:") and not url.endswith(":0")
        with molvex.Worker(s.address) as w:
            s.wait_for_workers(1, timeout=30)
            with urllib.request.urlopen(url + "/api/workers", timeout=30) as r:
                assert w.address in r.read().decode()
            with urllib.request.urlopen(url + "/api/versions", timeout=30) as r:
                versions = json.loads(r.read())["versions"]
                assert versions["pytest"] == pytest.__version__
                assert versions["molvex"] == molvex.__version__
            with urllib.request.urlopen(url + "/api/cluster", timeout=30) as r:
                assert json.loads(r.read())["molvex_version"] == molvex.__version__
            port = int(url.rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port), timeout=30) as ws:
                ws.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                head = b""
                while b"\r\n\r\n" not in head:
                    head += ws.recv(1)
                assert head.startswith(b"HTTP/1.1 101")
                update = json.loads(read_ws_text_frame(ws))
                assert isinstance(update, dict) and update


def test_a_taken_dashboard_address_leaves_the_scheduler_serving():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with molvex.Scheduler("127.0.0.1:0", dashboard_address=f"127.0.0.1:{port}") as s:
            assert s.dashboard_address is None
            with molvex.Worker(s.address):
                s.wait_for_workers(1, timeout=30)


def scheduler_value_errors():
    return [
        (dict(tls_cert="c.pem"), "^tls_cert/tls_key/tls_ca_file require a tls:// address$"),
        (dict(address="127.0.0.1:0", tls_cert="c.pem"),
         "^tls_cert/tls_key/tls_ca_file passed with a non-tls:// address$"),
        (dict(dashboard=False, dashboard_address="localhost:8787"),
         "^Invalid dashboard address: invalid socket address syntax$"),
        (dict(ws_tls_key="k.pem"), "^ws_tls_\\* requires ws_listen_address$"),
        (dict(ws_listen_address="http://127.0.0.1:0/x"), r"^ws_listen_address must start with ws:// \(or wss://\)$"),
        (dict(ws_listen_address="WS://127.0.0.1:0/x"), r"^ws_listen_address must start with ws:// \(or wss://\)$"),
    ]


@pytest.mark.parametrize("kwargs,text", scheduler_value_errors())
def test_constructor_value_errors(kwargs, text):
    with pytest.raises(ValueError, match=text):
        molvex.Scheduler(**kwargs)


def test_dashboard_takes_only_a_bool():
    with pytest.raises(TypeError, match="argument 'dashboard'"):
        molvex.Scheduler(dashboard=1)


def test_bind_failures_report_the_start_up_text():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError, match=r'^Io\("'):
            molvex.Scheduler(f"127.0.0.1:{port}", dashboard=False)
        with pytest.raises(RuntimeError, match=rf'^ws_listen_address "ws://127.0.0.1:{port}/ws": Io\("'):
            molvex.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address=f"ws://127.0.0.1:{port}/ws")


def test_a_websocket_listener_reports_its_bound_address():
    with molvex.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0/molvex") as s:
        assert s.ws_listen_address.startswith("ws://127.0.0.1:")
        assert s.ws_listen_address.endswith("/molvex")
        assert not s.ws_listen_address.startswith("ws://127.0.0.1:0/")
        # A worker registers over it, and closes again (its cancelled read of the
        # WebSocket ends at once instead of waiting for the scheduler to send).
        with molvex.Worker(s.ws_listen_address) as w:
            assert w.address.startswith("ws://127.0.0.1:")
            s.wait_for_workers(1, timeout=30)


def test_the_port_rebinds_at_once_after_close():
    s = molvex.Scheduler("127.0.0.1:0", dashboard=False)
    w = molvex.Worker(s.address)
    s.wait_for_workers(1, timeout=30)
    address = s.address
    s.close()
    s.close()
    again = molvex.Scheduler(address, dashboard=False)
    assert again.address == address
    again.close()
    w.close()


def test_destroying_without_close_stops_the_scheduler():
    s = molvex.Scheduler("127.0.0.1:0", dashboard=False)
    address = s.address
    del s
    # The teardown runs on its own; a scheduler on the same address binds once it is done.
    for _ in range(300):
        try:
            again = molvex.Scheduler(address, dashboard=False)
            break
        except RuntimeError:
            threading.Event().wait(0.01)
    else:
        pytest.fail("the abandoned scheduler kept its port")
    again.close()


@pytest.mark.parametrize("timeout,shown", [(0, "0"), (0.0, "0"), (-0.0, "-0"), (0.05, "0.05")])
def test_wait_for_workers_time_out(timeout, shown):
    with molvex.Scheduler() as s:
        s.wait_for_workers(0)
        with pytest.raises(TimeoutError, match=rf"^Only 0 of 2 workers registered within {shown}s$"):
            s.wait_for_workers(2, timeout=timeout)


@pytest.mark.parametrize("timeout", [-1, float("nan"), float("inf")])
def test_wait_for_workers_refuses_bad_time_outs(timeout):
    with molvex.Scheduler() as s:
        with pytest.raises(ValueError, match="^timeout must be a non-negative finite number$"):
            s.wait_for_workers(1, timeout=timeout)


def test_wait_for_workers_on_a_closed_scheduler_fails_instead_of_hanging():
    s = molvex.Scheduler()
    s.close()
    with pytest.raises(RuntimeError, match="^Scheduler is not running$"):
        s.wait_for_workers(1)


def test_close_from_another_thread_while_waiting():
    s = molvex.Scheduler()
    errors = []

    def waiter():
        try:
            s.wait_for_workers(1)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=waiter)
    t.start()
    threading.Event().wait(0.2)
    s.close()
    t.join(30)
    assert not t.is_alive()
    assert errors == ["Scheduler is not running"]


def test_exit_lets_the_exception_through():
    with pytest.raises(KeyError):
        with molvex.Scheduler() as s:
            raise KeyError("x")
    with pytest.raises(RuntimeError):
        s.wait_for_workers(1)


def test_ctrl_c_interrupts_wait_for_workers():
    # Ctrl-C as at a terminal: a job that a non-interactive shell starts in the background (as a
    # CI runner may) inherits SIGINT ignored, and Python then sets up no KeyboardInterrupt.
    code = textwrap.dedent("""
        import signal, molvex
        signal.signal(signal.SIGINT, signal.default_int_handler)
        s = molvex.Scheduler()
        try:
            print("ready", flush=True)
            s.wait_for_workers(1)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        s.close()
    """)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        threading.Event().wait(0.3)
        p.send_signal(2)
        out, _ = p.communicate(timeout=60)
    finally:
        p.kill()
    assert out.split() == ["interrupted"]
    assert p.returncode == 0


def test_without_a_dashboard_captured_logs_do_not_stall_the_scheduler():
    # Every event of the scheduler thread is captured; nothing drains the capture channel
    # without a dashboard, so thousands of records must simply be dropped.
    code = textwrap.dedent("""
        import pickle, molvex, molvex.molvex as native
        molvex.enable_validation(True)
        def one(i):
            return i
        run_bytes = lambda i: (lambda f: len(f).to_bytes(4, "little") + f + pickle.dumps((i,)))(pickle.dumps(one))
        with molvex.Scheduler() as s:
            w = molvex.Worker(s, nthreads=4)
            s.wait_for_workers(1, timeout=30)
            for round in range(5):
                out = native._service_compute(s, [(f"k{round}-{i}", run_bytes(i), []) for i in range(1000)], 300.0)
                assert len(out) == 1000
        w.join()
        print("done", flush=True)
    """)
    env = dict(os.environ, MOLVEX_LOG_CAPTURE_LEVEL="trace")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600)
    assert out.stdout.split() == ["done"], out.stderr[-2000:]


def test_version_snapshot():
    import platform
    fake = {
        "fake_pkg_ok": "1.2",
        "fake_pkg_int": 3,
        "_fake_private": "9",
        "fake_pkg_ok.sub": "8",
    }
    for name, version in fake.items():
        m = type(sys)(name)
        m.__version__ = version
        sys.modules[name] = m
    # A module-level __getattr__ is not asked.
    lazy = type(sys)("fake_pkg_lazy")
    lazy.__getattr__ = lambda name: "7"
    sys.modules["fake_pkg_lazy"] = lazy
    sys.modules["fake_not_a_module"] = "text"
    try:
        versions = native._imported_versions()
    finally:
        for name in [*fake, "fake_pkg_lazy", "fake_not_a_module"]:
            del sys.modules[name]
    assert versions["python"] == ".".join(platform.python_version_tuple()[:2]) + "." + \
        "".join(c for c in platform.python_version_tuple()[2] if c.isdigit())
    assert versions["fake_pkg_ok"] == "1.2"
    for absent in ["fake_pkg_int", "_fake_private", "fake_pkg_ok.sub", "fake_pkg_lazy", "fake_not_a_module", "os"]:
        assert absent not in versions
    assert list(versions) == sorted(versions)
