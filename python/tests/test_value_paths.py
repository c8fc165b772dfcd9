"""Values moved by clusters in this process, in-process and over loopback TCP and TLS: every road a value
takes (a task's result to the client, scatter and gather, one worker to another) gives back the
same bits, and what a receiver holds never changes when the sender's object changes afterwards."""

import pickle
import struct
import subprocess
import sys

import numpy as np
import pytest

import molvex
import molvex.molvex as native

# Tasks run on worker threads of this process, so they can reach objects of this module.
HELD = {}


# Large enough that a connection always samples it and sends it raw, from where it lies.
LARGE_NOISE = np.random.default_rng(7).integers(0, 2**63, size=(14 << 20) // 8, dtype="<u8").tobytes()


def values():
    base = np.arange(24, dtype="<i8").reshape(4, 6)
    return {
        "large incompressible array": np.frombuffer(LARGE_NOISE, dtype="<u8").copy(),
        "large compressible bytes": b"molvex" * 50000,
        # Laid out in columns, and with gaps between its elements: each leaves the sender in a
        # form of its own, the second as one long pickle.
        "large transposed array": np.frombuffer(LARGE_NOISE, dtype="<u8").reshape(-1, 512).T,
        "large strided array": np.frombuffer(LARGE_NOISE, dtype="<u8").reshape(-1, 512)[:, ::2],
        "large object array": np.array([f"item {i}" for i in range(300000)], dtype=object),
        "bytes": b"\x00\xffbytes" * 50,
        "bytearray": bytearray(b"\x01\x02" * 300),
        "memoryview": memoryview(b"view" * 100),
        "pickle buffer": pickle.PickleBuffer(bytearray(b"oob" * 100)),
        "float array": np.linspace(-1.0, 1.0, 1000),
        "big-endian array": np.arange(100, dtype=">u4"),
        "transposed array": base.T,
        "sliced array": base[::2, 1::2],
        "negative strides": base[::-1, ::-1],
        "structured array": np.array([(1, 2.5), (3, -0.5)], dtype=[("a", "<i2"), ("b", "<f4")]),
        "object array": np.array([1, "two", None, (3,)], dtype=object),
        "zero-length array": np.zeros((0, 3), dtype="f8"),
        "zero-dimensional array": np.array(7.25),
        "dict of arrays": {"x": np.arange(10, dtype="u1"), "y": np.ones((3, 3), dtype="c16"), "z": "text"},
        "nan payloads": np.frombuffer(b"\x01\x00\xf8\x7f" * 4, dtype="<f4"),
        # Small values that never change leave a worker as the pickle its executor made.
        "small int": 12345,
        "big int": -(2**200),
        "nan float": float("nan"),
        "negative zero": -0.0,
        "complex": 1.5 - 2j,
        "unicode str": "ünïcode ✓",
        "small bytes": b"\x00\x01\xfe",
        "tuple of scalars": (1, "two", 3.0, None, True, (b"four", 5j)),
        "tuple holding a list": (1, [2, 3]),
    }


def same(a, b):
    """Equal in type, shape, dtype and every byte."""
    if isinstance(a, (memoryview, pickle.PickleBuffer)):
        # A memoryview comes back as the bytes it shows, an out-of-band buffer as a buffer
        # over them.
        return bytes(b) == bytes(a)
    if isinstance(a, np.ndarray):
        if not isinstance(b, np.ndarray) or a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype.hasobject:
            return a.tolist() == b.tolist()
        return np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()
    if isinstance(a, dict):
        return type(b) is dict and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float):
        return type(b) is float and struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, tuple):
        return type(b) is tuple and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def make(name):
    return values()[name]


def identity(x):
    return x


def arange(n):
    return np.arange(n, dtype="<i8")


def any_nonzero(x):
    return bool(x.any())


def hold(x):
    # Keeps the dependency object itself, as a task that caches its input would.
    HELD["x"] = x
    return True


def overwrite(x):
    # A task on the holding worker changes its stored array in place.
    x[...] = 0
    return True


def tls_options(folder):
    """One certificate every node presents and trusts."""
    cert, key = molvex.generate_tls_material(["127.0.0.1"])
    (folder / "cert.pem").write_text(cert)
    (folder / "key.pem").write_text(key)
    cert_file, key_file = str(folder / "cert.pem"), str(folder / "key.pem")
    return dict(tls_cert=cert_file, tls_key=key_file, tls_ca_file=cert_file)


class Cluster:
    def __init__(self, transport, folder=None):
        self.transport = transport
        if transport == "inproc":
            self.scheduler = molvex.Scheduler()
            target, worker_options, client_options = self.scheduler, {}, {}
        else:
            tls = tls_options(folder) if transport == "tls" else {}
            scheme = "tls://" if tls else ""
            self.scheduler = molvex.Scheduler(scheme + "127.0.0.1:0", dashboard=False, **tls)
            target, client_options = self.scheduler.address, tls
            # Over TLS the workers also listen for each other over TLS.
            worker_options = dict(listen_address="tls://127.0.0.1:0", **tls) if tls else {}
        self.workers = [molvex.Worker(target, nthreads=1, **worker_options) for _ in range(2)]
        self.client = molvex.Client(target, **client_options)
        self.scheduler.wait_for_workers(2, timeout=30)
        self.a, self.b = (w.address for w in self.workers)

    def close(self):
        self.client.close()
        for w in self.workers:
            w.close()
        self.scheduler.close()
        for w in self.workers:
            w.join()


@pytest.fixture(scope="module", params=["inproc", "tcp", "tls"])
def cluster(request, tmp_path_factory):
    c = Cluster(request.param, tmp_path_factory.mktemp("tls"))
    yield c
    c.close()


@pytest.mark.parametrize("name", list(values()))
def test_every_road_gives_back_the_same_bits(cluster, name):
    c = cluster.client
    want = values()[name]
    made = c.submit(make, name, workers=[cluster.a])
    assert same(want, made.result(timeout=30)), "task result to the client"
    assert same(want, made.result(timeout=30)), "the stored result converted again"
    moved = c.submit(identity, made, workers=[cluster.b])
    assert same(want, moved.result(timeout=30)), "worker to worker, then to the client"
    [scattered] = c.scatter([want], workers=[cluster.b])
    [back] = c.gather([scattered], timeout=30)
    assert same(want, back), "scatter and gather"
    again = c.submit(identity, scattered, workers=[cluster.a])
    assert same(want, again.result(timeout=30)), "scattered value moved to another worker"


def test_a_receiver_never_sees_the_senders_later_changes(cluster):
    c = cluster.client
    source = c.submit(arange, 4096, workers=[cluster.a])
    early = source.result(timeout=30)
    copy = c.submit(hold, source, workers=[cluster.b])
    assert copy.result(timeout=30)
    received = HELD.pop("x")
    assert c.submit(overwrite, source, workers=[cluster.a]).result(timeout=30)
    # The holder's own object did change; nothing handed out before did.
    assert not c.submit(any_nonzero, source, workers=[cluster.a]).result(timeout=30)
    np.testing.assert_array_equal(early, np.arange(4096))
    np.testing.assert_array_equal(received, np.arange(4096))
    # The receiver's copy and the client's stored result are read-only: no one downstream
    # changes them under another reader either.
    assert not received.flags.writeable and not early.flags.writeable

    mine = np.arange(4096, dtype="<i8")
    [f] = c.scatter([mine], workers=[cluster.b])
    molvex.wait([f], timeout=30)
    mine[:] = -1
    np.testing.assert_array_equal(c.gather([f], timeout=30)[0], np.arange(4096))
    np.testing.assert_array_equal(c.submit(identity, f, workers=[cluster.a]).result(timeout=30), np.arange(4096))


def pair():
    return (1, [2])


def append_to_inner(x):
    x[1].append(3)
    return True


def test_a_stored_value_that_can_change_is_sent_as_it_is_now(cluster):
    # A task that changes its input in place changes the stored value: what leaves the worker
    # afterwards is the value as it is then, not a pickle made when it was stored.
    c = cluster.client
    source = c.submit(pair, workers=[cluster.a])
    assert c.submit(append_to_inner, source, workers=[cluster.a]).result(timeout=30)
    assert source.result(timeout=30) == (1, [2, 3])
    assert c.submit(identity, source, workers=[cluster.b]).result(timeout=30) == (1, [2, 3])


def test_decoding_takes_over_owned_buffers_without_sharing_them():
    a = np.arange(1000, dtype="<f8")
    header, _owned, zero_copy, _sizes = native._serialize_value(("object", {"a": a}))
    owned = [bytes(memoryview(owner)) for owner, _address, _length in zero_copy]
    kind, back = native._deserialize_value(header, owned)
    assert kind == "object"
    np.testing.assert_array_equal(back["a"], a)
    assert not back["a"].flags.writeable
    assert not np.shares_memory(back["a"], a)
    # What pickle sees is a read-only view of the taken-over bytes, as it saw bytes copies before.
    blob = pickle.PickleBuffer(bytearray(b"abc" * 10))
    header, _owned, zero_copy, _sizes = native._serialize_value(("object", blob))
    kind, got = native._deserialize_value(header, [bytes(memoryview(zero_copy[0][0]))])
    assert bytes(got) == b"abc" * 10 and memoryview(got).readonly


def noise(seed, n=6 << 20):
    # Incompressible: sent raw, so each receive lands in a buffer of its own size.
    return np.random.default_rng(seed).integers(0, 2**63, size=n // 8, dtype="<u8")


def test_received_bytes_still_in_use_are_never_handed_out_again(cluster):
    c = cluster.client
    reused_before = native._buffer_cache_figures()[2]
    kept = c.submit(noise, 1, workers=[cluster.a]).result(timeout=30)
    # Only a view of this result survives: its bytes are still in use though the array is gone.
    viewed = c.submit(noise, 2, workers=[cluster.a]).result(timeout=30)
    view = memoryview(viewed).cast("B")[8:]
    del viewed
    # A worker keeps the array it received from another, then the value itself is released.
    moved = c.submit(noise, 3, workers=[cluster.a])
    assert c.submit(hold, moved, workers=[cluster.b]).result(timeout=30)
    held = HELD.pop("x")
    del moved
    # Same-sized values come and go along every road, each freed before the next arrives.
    for seed in range(10, 16):
        f = c.submit(noise, seed, workers=[cluster.a])
        assert (f.result(timeout=30) == noise(seed)).all()
        assert c.submit(lambda x, s=seed: bool((x == noise(s)).all()), f, workers=[cluster.b]).result(timeout=30)
        del f
    np.testing.assert_array_equal(kept, noise(1))
    assert bytes(view) == noise(2).tobytes()[8:]
    np.testing.assert_array_equal(held, noise(3))
    if cluster.transport != "inproc":
        # Freed buffers were taken up again meanwhile: the values above did share pages.
        assert native._buffer_cache_figures()[2] > reused_before


CLIENT_ALONE = r"""
import sys, time
import numpy as np
import molvex
import molvex.molvex as native

def noise(n):
    return np.random.default_rng(5).integers(0, 2**63, size=n // 8, dtype="<u8")

client = molvex.Client(sys.argv[1])
try:
    got = client.submit(noise, 6 << 20).result(timeout=30)
    assert got.nbytes == 6 << 20
    del got
    regions = native._buffer_cache_figures()[0]
    assert regions >= 1, f"the received buffer was not cached ({regions} regions)"
    # The client's loop gives back regions unused for a while; poll at most 200 times.
    for _ in range(200):
        if not native._buffer_cache_figures()[0]:
            break
        time.sleep(0.1)
    assert native._buffer_cache_figures()[0] == 0, "the client kept its cached buffers"
finally:
    client.close()
print("released")
"""


def test_a_client_process_gives_back_cached_buffers_once_they_wait_unused():
    # A process holding only a client has no worker to trim its memory: the large buffer a
    # result arrived in must not stay resident for the life of the process.
    cluster = Cluster("tcp")
    try:
        done = subprocess.run([sys.executable, "-c", CLIENT_ALONE, cluster.scheduler.address],
                              capture_output=True, text=True, timeout=120)
    finally:
        cluster.close()
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "released"
