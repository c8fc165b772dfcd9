"""The Worker class: argument checks, start failures, a worker running real Python tasks
against a scheduler service of this process, its getters, and its ways of ending."""

import os
import pickle
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import molvex
import molvex.molvex as native


@pytest.fixture(autouse=True)
def validation():
    molvex.enable_validation(True)
    yield


@pytest.fixture
def service():
    ident, address = native._start_service_scheduler("127.0.0.1:0")
    yield address
    native._stop_service_scheduler(ident)


def run_spec(fn, *args):
    func = pickle.dumps(fn)
    return len(func).to_bytes(4, "little") + func + pickle.dumps(args)


def value_of(outcome):
    kind, header, buffers = outcome
    assert kind == "value"
    return pickle.loads(header, buffers=buffers)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def pems(tmp_path_factory):
    d = tmp_path_factory.mktemp("pems")
    key, cert = d / "key.pem", d / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True)
    return {"cert": str(cert), "key": str(key)}


# ---- arguments -------------------------------------------------------------------------

TYPE_ERRORS = [
    (dict(scheduler=12), "scheduler must be a Scheduler object or a string address"),
    (dict(scheduler="127.0.0.1:1", nthreads=None), "argument 'nthreads'"),
    (dict(scheduler="127.0.0.1:1", listen_address=None), "argument 'listen_address'"),
    (dict(scheduler="127.0.0.1:1", connect_timeout=None), "argument 'connect_timeout'"),
    (dict(scheduler="127.0.0.1:1", tls_cert=3), "argument 'tls_cert'"),
]


@pytest.mark.parametrize("kwargs,text", TYPE_ERRORS)
def test_arguments_of_the_wrong_type(kwargs, text):
    with pytest.raises(TypeError, match=text):
        molvex.Worker(**kwargs)


def test_negative_integers_overflow():
    with pytest.raises(OverflowError):
        molvex.Worker("127.0.0.1:1", nthreads=-1)


def value_errors(pems):
    return [
        (dict(scheduler="127.0.0.1:1", nthreads=0), "nthreads must be at least 1"),
        (dict(scheduler="127.0.0.1:1", connect_timeout=-1), "connect_timeout must be a finite"),
        (dict(scheduler="127.0.0.1:1", connect_timeout=float("nan")), "connect_timeout must be a finite"),
        (dict(scheduler="127.0.0.1:1", connect_timeout=float("inf")), "connect_timeout must be a finite"),
        (dict(scheduler="tls://127.0.0.1:1"),
         r"scheduler \(tls://\) and listen_address \(tcp\) must use the same scheme"),
        (dict(scheduler="127.0.0.1:1", listen_address="tls://127.0.0.1:0"),
         r"scheduler \(tcp\) and listen_address \(tls://\) must use the same scheme"),
        (dict(scheduler="127.0.0.1:1", tls_ca_file=pems["cert"]),
         "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"),
        (dict(scheduler="ws://127.0.0.1:1/x", tls_server_name_override="name"),
         "tls_server_name_override requires a tls:// address"),
        (dict(scheduler="127.0.0.1:1", tls_server_name_override="name"),
         "tls_server_name_override requires a tls:// address"),
        (dict(scheduler="tls://127.0.0.1:1", listen_address="tls://127.0.0.1:0"),
         r"tls:// address requires at least one of tls_cert\+tls_key \(server role\) or tls_ca_file \(client role\)"),
        (dict(scheduler="tls://127.0.0.1:1", listen_address="tls://127.0.0.1:0", tls_key=pems["key"]),
         "^TlsTransport: io error: TlsConfig.cert and .key must be set together$"),
        (dict(scheduler="tls://127.0.0.1:1", listen_address="tls://127.0.0.1:0", tls_cert="/nonexistent/c.pem"),
         '^TLS config: io error: open "/nonexistent/c.pem"'),
        (dict(scheduler="ws://:80/x"), "^ws address: io error: "),
        (dict(scheduler="ws://127.0.0.1:1/x", tls_cert=pems["cert"]),
         "^ws mTLS: io error: inner TLS cert and key must be set together$"),
        (dict(scheduler="ws://127.0.0.1:1/x", tls_ca_file="/nonexistent/ca.pem"), "^inner TLS: io error: open "),
    ]


def test_value_errors(pems):
    for kwargs, text in value_errors(pems):
        with pytest.raises(ValueError, match=text):
            molvex.Worker(**kwargs)


def test_a_listener_demanding_client_certificates_needs_roots(pems, tmp_path):
    # A CA file without certificates loads as an empty root set.
    empty = tmp_path / "empty.pem"
    empty.write_text("")
    with pytest.raises(ValueError, match="^TlsTransport: io error: client verifier: "):
        molvex.Worker("tls://127.0.0.1:1", listen_address="tls://127.0.0.1:0", tls_cert=pems["cert"],
                      tls_key=pems["key"], tls_ca_file=str(empty))


def test_signature_and_docs():
    import inspect
    assert str(inspect.signature(molvex.Worker)) == (
        "(scheduler, nthreads=1, listen_address='127.0.0.1:0', memory_limit=None, tls_cert=None, tls_key=None, "
        "tls_ca_file=None, connect_timeout=5.0, spill_dir=None, tls_server_name_override=None)")
    assert molvex.Worker.__doc__.startswith("A unified worker that executes tasks assigned by a scheduler.")
    assert molvex.Worker.wait_closed.__doc__.startswith("Wait for the worker to be closed")


# ---- start failures ------------------------------------------------------------------------


def test_a_listen_port_in_use_fails_the_start(service):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError, match=rf"^Failed to start worker: listen on 127\.0\.0\.1:{port}: .*in use"):
            molvex.Worker(service, listen_address=f"127.0.0.1:{port}")


def test_nothing_listening_fails_the_start():
    port = free_port()
    with pytest.raises(RuntimeError, match=rf"^Failed to start worker: connect to 127\.0\.0\.1:{port}: .*refused"):
        molvex.Worker(f"127.0.0.1:{port}")


def test_a_scheduler_that_never_answers_times_out():
    # A WebSocket dial to a socket that accepts but never answers the upgrade hangs until
    # the connect time-out ends it.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        port = silent.getsockname()[1]
        text = rf"^Failed to start worker: connect to ws://127\.0\.0\.1:{port}/x timed out after 0\.2s$"
        with pytest.raises(RuntimeError, match=text):
            molvex.Worker(f"ws://127.0.0.1:{port}/x", connect_timeout=0.2)


# ---- a running worker ------------------------------------------------------------------------


def add(a, b):
    return a + b


def boom():
    raise KeyError("missing")


def test_runs_python_tasks_with_dependencies_and_errors(service):
    from types import SimpleNamespace

    def dep(key):
        return SimpleNamespace(__molvex_future_key__=key)

    with molvex.Worker(service, nthreads=2) as w:
        out = native._service_compute(service, [
            ("x", run_spec(add, 1, 2), []),
            ("y", run_spec(add, dep("x"), 10), ["x"]),
            ("bad", run_spec(boom), []),
        ], 60.0)
        assert value_of(out["x"]) == 3
        assert value_of(out["y"]) == 13
        assert out["bad"][0] == "erred"


def slow(event_path):
    import os
    import time
    open(event_path, "w").close()
    deadline = time.monotonic() + 30
    while os.path.exists(event_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    return 1


def test_getters_answer_while_tasks_run(service, tmp_path):
    flag = tmp_path / "running"
    with molvex.Worker(service, nthreads=1) as w:
        result = {}
        t = threading.Thread(target=lambda: result.update(
            native._service_compute(service, [("slow", run_spec(slow, str(flag)), [])], 60.0)))
        t.start()
        try:
            for _ in range(3000):
                if flag.exists():
                    break
                time.sleep(0.01)
            assert flag.exists()
            # The task holds its executor; the state is still readable.
            assert w.executing_count == 1
            assert w.ready_count == 0
            assert w.data_keys == []
            assert w.paused is False
        finally:
            flag.unlink(missing_ok=True)
            t.join()
        assert value_of(result["slow"]) == 1


def test_fresh_worker_getters(service):
    with molvex.Worker(service) as w:
        host, port = w.address.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        assert w.memory_limit is None and w.spill_directory is None
        assert w.memory_used == 0 and w.pause_count == 0 and w.waiting_on_disk_count == 0
        assert w.spilled_keys == []
        assert w.spill_metrics == dict.fromkeys(
            ["spill_count", "spill_bytes", "serialize_ns", "compress_ns", "write_ns", "fsync_ns", "unspill_count",
             "unspill_bytes", "read_ns", "decompress_ns", "deserialize_ns"], 0)
        assert list(w.transfer_metrics) == ["recv_count", "recv_bytes", "recv_ns", "deserialize_ns"]


def test_the_advertised_port_is_held(service):
    with molvex.Worker(service) as w:
        port = int(w.address.rsplit(":", 1)[1])
        with socket.socket() as s:
            with pytest.raises(OSError):
                s.bind(("127.0.0.1", port))


def test_memory_limit_zero_is_no_limit(service):
    with molvex.Worker(service, memory_limit=0) as w:
        assert w.memory_limit is None
        assert w.spill_directory is None


def test_spill_directory_exists_at_return_and_is_removed_at_close(service, tmp_path):
    w = molvex.Worker(service, memory_limit=1 << 30, spill_dir=str(tmp_path))
    assert w.memory_limit == 1 << 30
    spill = w.spill_directory
    assert spill is not None and os.path.isdir(spill)
    assert os.path.exists(spill + ".lock")
    w.close()
    assert not os.path.exists(spill)
    assert not os.path.exists(spill + ".lock")


# ---- ending --------------------------------------------------------------------------------


def test_close_twice_and_after_join(service):
    w = molvex.Worker(service)
    w.close()
    w.close()
    w.join()
    w.wait_closed()


def test_wait_closed_returns_after_close_from_another_thread(service):
    w = molvex.Worker(service)
    closer = threading.Timer(0.2, w.close)
    closer.start()
    w.wait_closed()
    closer.join()


def test_exit_closes_and_lets_the_exception_through(service):
    with pytest.raises(ZeroDivisionError):
        with molvex.Worker(service) as w:
            1 / 0
    # Closed: the port it held is free again.
    port = int(w.address.rsplit(":", 1)[1])
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))


def test_exit_refuses_a_non_type(service):
    with molvex.Worker(service) as w:
        with pytest.raises(TypeError, match="_exc_type"):
            w.__exit__(1, None, None)


def test_dropping_an_unclosed_worker_stops_it(service):
    w = molvex.Worker(service)
    port = int(w.address.rsplit(":", 1)[1])
    del w
    for _ in range(500):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return
            except OSError:
                time.sleep(0.01)
    pytest.fail("the dropped worker kept its port")


def test_ctrl_c_interrupts_wait_closed(service):
    # Ctrl-C as at a terminal: a job that a non-interactive shell starts in the background (as a
    # CI runner may) inherits SIGINT ignored, and Python then sets up no KeyboardInterrupt.
    code = textwrap.dedent(f"""
        import signal, molvex
        signal.signal(signal.SIGINT, signal.default_int_handler)
        w = molvex.Worker({service!r})
        try:
            print("ready", flush=True)
            w.wait_closed()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            w.close()
            w.wait_closed()
            print("closed", flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=60)
    finally:
        p.kill()
    assert out.split() == ["interrupted", "closed"]
    assert p.returncode == 0


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_a_hundred_start_close_cycles_leave_no_thread_or_descriptor(service):
    # Process-wide pools start on first use: one cycle first.
    molvex.Worker(service).close()
    time.sleep(0.2)
    before = counts()
    for _ in range(100):
        w = molvex.Worker(service)
        w.close()
    for _ in range(200):
        if counts() == before:
            break
        time.sleep(0.05)
    assert counts() == before


def settled_counts(until=None):
    # A joined thread can stay listed for a moment after its join returns (the kernel wakes
    # the joiner before it has reaped the thread), so a count is read once it stops changing,
    # or once it has come to what is expected.
    last = counts()
    for _ in range(200):
        time.sleep(0.05)
        now = counts()
        if now == until or (until is None and now == last):
            return now
        last = now
    return last


def test_failed_starts_leave_no_thread_or_descriptor():
    port = free_port()
    with pytest.raises(RuntimeError):
        molvex.Worker(f"127.0.0.1:{port}")
    before = settled_counts()
    for _ in range(20):
        with pytest.raises(RuntimeError):
            molvex.Worker(f"127.0.0.1:{port}")
    assert settled_counts(until=before) == before
