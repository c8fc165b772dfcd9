"""What peers that never register can hold of a real scheduler: descriptors, memory, slots.

Each case runs a scheduler in a subprocess (the limits are settings, read once per process),
attacks its listeners with raw sockets from outside, and then has a real worker and client
run a task on it: the attack must neither keep its resources nor lock the cluster's peers out.
"""

import os
import subprocess
import sys
import textwrap

import pytest

# Shared by every child: raw TCP and WebSocket peers, descriptor and memory figures, and a
# task run by a real worker and client.
PRELUDE = textwrap.dedent(r"""
    import base64, os, resource, selectors, socket, struct, sys, time
    import molvex
    molvex.enable_validation(True)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))

    def host_port(address):
        rest = address.split("://", 1)[-1].split("/", 1)[0]
        host, port = rest.rsplit(":", 1)
        return host, int(port)

    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    def rss_kib():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    def ws_upgrade(address):
        host, port = host_port(address)
        path = "/" + address.split("://", 1)[1].split("/", 1)[1]
        s = socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            assert chunk, "upgrade refused"
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 101"), answer
        return s

    def ws_frame(payload):
        # One masked binary frame, as a client must send it.
        mask, n = os.urandom(4), len(payload)
        if n < 126:
            head = bytes([0x82, 0x80 | n])
        elif n < 65536:
            head = bytes([0x82, 0x80 | 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", n)
        keystream = (mask * (n // 4 + 1))[:n]
        body = (int.from_bytes(payload, "big") ^ int.from_bytes(keystream, "big")).to_bytes(n, "big")
        return head + mask + body

    def wait_all_closed(socks, timeout=120):
        # How many of `socks` the far end has not closed within `timeout`.
        sel = selectors.DefaultSelector()
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        left, end = len(socks), time.monotonic() + timeout
        while left and time.monotonic() < end:
            for key, _ in sel.select(1.0):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    data = b""
                if data == b"":
                    sel.unregister(key.fileobj)
                    left -= 1
        return left

    def run_a_task(address):
        with molvex.Worker(address, nthreads=1), molvex.Client(address) as c:
            assert c.submit(lambda x: x + 1, 41).result(60) == 42
""")


def run_child(body, helpers="", **env):
    code = PRELUDE + helpers + textwrap.dedent(body) + "\nprint('ok', flush=True)\n"
    full_env = dict(os.environ, **{k: str(v) for k, v in env.items()})
    out = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0 and out.stdout.split()[-1:] == ["ok"], out.stdout[-2000:] + out.stderr[-4000:]
    return out


@pytest.mark.parametrize("scheme", ["tcp", "ws"])
def test_idle_unregistered_connections_are_closed_and_their_descriptors_come_back(scheme):
    # Without a deadline these stay open for good; with it, every one is closed.
    run_child(f"""
        with molvex.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0/molvex") as s:
            time.sleep(0.5)
            before = open_fds()
            if "{scheme}" == "tcp":
                socks = [socket.create_connection(host_port(s.address)) for _ in range(2000)]
            else:
                socks = [ws_upgrade(s.ws_listen_address) for _ in range(300)]
            assert wait_all_closed(socks) == 0
            for x in socks:
                x.close()
            end = time.monotonic() + 60
            while open_fds() > before + 2 and time.monotonic() < end:
                time.sleep(0.1)
            assert open_fds() <= before + 2, (open_fds(), before)
            run_a_task(s.address if "{scheme}" == "tcp" else s.ws_listen_address)
    """, MOLVEX_REGISTRATION_TIMEOUT="1s", MOLVEX_MAX_UNREGISTERED_CONNECTIONS=4096)


@pytest.mark.parametrize("scheme", ["tcp", "ws"])
def test_a_huge_declared_body_before_registration_is_refused_at_once(scheme):
    # A message frame that declares 4 GiB - 1 bytes, then 64 MiB of its body: the scheduler
    # must close the connection at the header instead of collecting the body.
    run_child(f"""
        with molvex.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0/molvex") as s:
            time.sleep(0.5)
            if "{scheme}" == "tcp":
                sock = socket.create_connection(host_port(s.address))
                wrap = lambda b: b
            else:
                sock = ws_upgrade(s.ws_listen_address)
                wrap = ws_frame
            header, chunk = wrap(b"\\x00\\xff\\xff\\xff\\xff"), wrap(bytes(1 << 20))
            start = rss_kib()
            sent = 0
            try:
                sock.sendall(header)
                for _ in range(64):
                    sock.sendall(chunk)
                    sent += 1
            except (BrokenPipeError, ConnectionResetError):
                pass
            sock.settimeout(60)
            try:
                while sock.recv(65536):
                    pass
            except ConnectionResetError:
                pass
            sock.close()
            grown = rss_kib() - start
            assert grown < 8 * 1024, (grown, sent)
            run_a_task(s.address if "{scheme}" == "tcp" else s.ws_listen_address)
    """)


@pytest.mark.parametrize("scheme", ["tcp", "ws"])
def test_idle_connections_beyond_the_cap_push_out_the_oldest_and_peers_still_get_in(scheme):
    # The deadline is far off: only the cap can free anything. 200 idle sockets against a
    # cap of 50 leave about the newest 50 open, and a real worker and client still get in.
    # "About": the server takes a WebSocket on once its upgrade is answered, and the next
    # client's upgrade can be answered and taken on before the task that answered the one
    # before resumes, so neighbours near the boundary may change places.
    run_child(f"""
        with molvex.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0/molvex") as s:
            if "{scheme}" == "tcp":
                socks = [socket.create_connection(host_port(s.address)) for _ in range(200)]
            else:
                socks = [ws_upgrade(s.ws_listen_address) for _ in range(200)]
            assert wait_all_closed(socks[:140]) == 0
            run_a_task(s.address if "{scheme}" == "tcp" else s.ws_listen_address)
            for x in socks:
                x.close()
    """, MOLVEX_REGISTRATION_TIMEOUT="600s", MOLVEX_MAX_UNREGISTERED_CONNECTIONS=50)


@pytest.mark.parametrize("scheme", ["tcp", "ws"])
def test_a_burst_of_real_peers_larger_than_the_waiting_cap_all_get_in(scheme):
    # 64 clients connecting at once against a cap of 4 connections in handshake or waiting to
    # register: the ones past the cap wait their turn instead of being cut off mid-way.
    run_child(f"""
        import threading
        with molvex.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0/molvex") as s:
            address = s.address if "{scheme}" == "tcp" else s.ws_listen_address
            clients, errors, lock = [], [], threading.Lock()
            def connect():
                try:
                    c = molvex.Client(address)
                    with lock:
                        clients.append(c)
                except Exception as e:
                    with lock:
                        errors.append(repr(e))
            threads = [threading.Thread(target=connect) for _ in range(64)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            try:
                assert not errors and len(clients) == 64, errors[:3]
                with molvex.Worker(address, nthreads=1):
                    assert clients[-1].submit(lambda x: x + 1, 41).result(60) == 42
            finally:
                for c in clients:
                    c.close()
    """, MOLVEX_MAX_UNREGISTERED_CONNECTIONS=4)


# A client the scheduler closed at registration learns it at its first submit: the
# connection is gone (or, if the close came first, the submit's send failed).
REFUSED = textwrap.dedent(r"""
    def refused(e):
        return isinstance(e, ConnectionError) or (isinstance(e, RuntimeError) and "channel closed" in str(e))
""")


@pytest.mark.parametrize("scheme", ["tcp", "ws"])
def test_registered_connections_beyond_the_cap_are_refused_and_a_closed_one_gives_its_slot_back(scheme):
    # A cap of two registered connections, held open by 100 idle sockets as well: those
    # never reach the registered count (the unregistered cap pushes them out), so a worker
    # and a client still get in; a third peer is refused with a log line, and a client that
    # leaves makes room for the next.
    out = run_child(helpers=REFUSED, body=f"""
        with molvex.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0/molvex") as s:
            address = s.address if "{scheme}" == "tcp" else s.ws_listen_address
            if "{scheme}" == "tcp":
                flood = [socket.create_connection(host_port(address)) for _ in range(100)]
            else:
                flood = [ws_upgrade(address) for _ in range(100)]
            with molvex.Worker(address, nthreads=1):
                with molvex.Client(address) as c:
                    assert c.submit(lambda x: x + 1, 41).result(60) == 42
                    with molvex.Client(address) as extra:
                        try:
                            extra.submit(lambda x: x, 1).result(60)
                        except Exception as e:
                            assert refused(e), e
                        else:
                            raise AssertionError("a third peer got in beyond the cap")
                    assert c.submit(lambda x: x + 2, 40).result(60) == 42
                # The scheduler frees the slot once it has seen the client go.
                end = time.monotonic() + 60
                while True:
                    try:
                        with molvex.Client(address) as c:
                            assert c.submit(lambda x: x + 3, 39).result(60) == 42
                        break
                    except Exception as e:
                        assert refused(e), e
                        assert time.monotonic() < end, "the slot of a closed client never came back"
                        time.sleep(0.2)
            for x in flood:
                x.close()
    """, MOLVEX_MAX_CONNECTIONS=2, MOLVEX_MAX_UNREGISTERED_CONNECTIONS=10, MOLVEX_REGISTRATION_TIMEOUT="600s",
        MOLVEX_LOG="warn")
    refused = [l for l in out.stderr.splitlines() if "Refused client-" in l and "(MOLVEX_MAX_CONNECTIONS)" in l]
    assert refused, out.stderr[-4000:]


DASHBOARD = textwrap.dedent(r"""
    def dashboard_get(port, path="/health"):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while chunk := c.recv(65536):
                answer += chunk
            return answer

    def started(s):
        return int(s.dashboard_address.rsplit(":", 1)[1])
""")


def test_slowloris_dashboard_clients_are_cut_off_at_the_header_deadline():
    run_child(helpers=DASHBOARD, body="""
        with molvex.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0") as s:
            port = started(s)
            slow = socket.create_connection(("127.0.0.1", port))
            slow.sendall(b"GET /health HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n")
            slow.settimeout(1.0)
            closed, end = False, time.monotonic() + 60  # the server of old allowed 120 s
            while not closed and time.monotonic() < end:
                try:
                    slow.sendall(b"X-Slow: 1\\r\\n")
                    closed = slow.recv(1) == b""
                except socket.timeout:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
            assert closed
            assert dashboard_get(port).startswith(b"HTTP/1.1 200")
            run_a_task(s.address)
    """, MOLVEX_HTTP_HEADER_TIMEOUT="300ms")


def test_a_full_dashboard_gives_up_its_oldest_waiting_client_for_a_new_one():
    # 40 clients that never finish a request against a cap of 8 and a far header deadline:
    # a real request is still answered, and an oversized header only costs its sender.
    run_child(helpers=DASHBOARD, body="""
        with molvex.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0") as s:
            port = started(s)
            slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(40)]
            for x in slow:
                x.sendall(b"GET / HTTP/1.1\\r\\n")
            assert wait_all_closed(slow[:32]) == 0
            assert dashboard_get(port).startswith(b"HTTP/1.1 200")

            big = socket.create_connection(("127.0.0.1", port))
            try:
                big.sendall(b"GET / HTTP/1.1\\r\\nX-Big: " + b"a" * (1 << 20) + b"\\r\\n\\r\\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            assert wait_all_closed([big]) == 0
            assert dashboard_get(port).startswith(b"HTTP/1.1 200")
            run_a_task(s.address)
    """, MOLVEX_HTTP_HEADER_TIMEOUT="600s", MOLVEX_DASHBOARD_MAX_CONNECTIONS=8)


def test_bytes_sent_right_behind_the_upgrade_request_reach_the_connection():
    # The frame behind the request declares a body far over the pre-registration limit: the
    # scheduler can only close the connection for it if those bytes were kept (the
    # registration deadline is far off).
    run_child("""
        with molvex.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0/molvex") as s:
            host, port = host_port(s.ws_listen_address)
            sock = socket.create_connection((host, port))
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall((f"GET /molvex HTTP/1.1\\r\\nHost: {host}:{port}\\r\\nUpgrade: websocket\\r\\n"
                          f"Connection: Upgrade\\r\\nSec-WebSocket-Key: {key}\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n"
                          ).encode() + ws_frame(b"\\x00\\xff\\xff\\xff\\xff"))
            assert wait_all_closed([sock]) == 0
            run_a_task(s.ws_listen_address)
    """, MOLVEX_REGISTRATION_TIMEOUT="600s")


def test_listeners_on_all_addresses_without_mutual_tls_say_once_that_peers_are_trusted():
    # Without a dashboard the scheduler starts no cloud probe, and the worker dials loopback:
    # nothing leaves this host.
    out = run_child("""
        with molvex.Scheduler("0.0.0.0:0", dashboard=False, ws_listen_address="ws://0.0.0.0:0/molvex") as s:
            run_a_task("127.0.0.1:" + s.address.rsplit(":", 1)[1])
    """, MOLVEX_LOG="warn")
    lines = [l for l in out.stderr.splitlines() if "without mutual TLS: peers are trusted" in l]
    assert len(lines) == 2, out.stderr[-4000:]
    assert sum("Listening on 0.0.0.0:" in l for l in lines) == 1
    assert sum("Listening on ws://0.0.0.0:" in l for l in lines) == 1
