"""How a failed task reaches the client: results that cannot be pickled, and the worker's
traceback carried by the raised exception, on in-process and TCP clusters."""

import os
import threading
import time

import pytest

import molvex


@pytest.fixture(params=["inproc", "tcp"])
def two_workers(request):
    s = molvex.Scheduler() if request.param == "inproc" else molvex.Scheduler("127.0.0.1:0", dashboard=False)
    target = s if request.param == "inproc" else s.address
    workers = [molvex.Worker(target, nthreads=2) for _ in range(2)]
    try:
        s.wait_for_workers(2, timeout=30)
        yield s, workers
    finally:
        for w in workers:
            w.close()
        s.close()
        for w in workers:
            w.join()


def a_lock():
    return threading.Lock()


def a_generator():
    return (i for i in range(3))


def a_lock_inside_a_dict():
    return {"fine": [1, 2], "not": threading.Lock()}


def a_lock_deep_in_lists():
    return [1, [2, [3, [4, threading.Lock()]]]]


def a_lambda():
    # Plain pickle refuses it; the fallback serialiser takes it.
    return lambda x: x + 1


def length(x):
    return len(x)


UNPICKLABLE = [
    (a_lock, "cannot pickle '_thread.lock' object"),
    (a_generator, "cannot pickle 'generator' object"),
    (a_lock_inside_a_dict, "cannot pickle '_thread.lock' object"),
    (a_lock_deep_in_lists, "cannot pickle '_thread.lock' object"),
]


@pytest.mark.parametrize("make, text", UNPICKLABLE, ids=lambda v: getattr(v, "__name__", "text"))
def test_an_unpicklable_result_fails_the_task_and_its_dependent_elsewhere(two_workers, make, text):
    s, (w1, w2) = two_workers
    with molvex.Client(s) as c:
        a = c.submit(make, workers=[w1.address])
        b = c.submit(length, a, workers=[w2.address])
        for f in (a, b):
            with pytest.raises(TypeError, match=text) as raised:
                f.result(timeout=30)
            assert any("task's result" in n for n in raised.value.__notes__)
        # Nothing is left retrying: the idle cluster uses almost no CPU.
        time.sleep(0.2)
        before = time.process_time()
        time.sleep(1.0)
        assert time.process_time() - before < 0.3
        # The cluster goes on working.
        assert c.submit(length, "abc", workers=[w2.address]).result(timeout=30) == 3


def test_a_result_only_the_fallback_serialiser_takes_still_arrives(two_workers):
    s, (w1, w2) = two_workers
    with molvex.Client(s) as c:
        fn = c.submit(a_lambda, workers=[w1.address])
        assert fn.result(timeout=30)(1) == 2
        assert c.submit(lambda f: f(41), fn, workers=[w2.address]).result(timeout=30) == 42


def innermost_failure(x):
    raise ValueError(f"bad input {x}")


def failing_task(x):
    return innermost_failure(x)


def test_the_raised_exception_names_the_remote_frames(two_workers):
    s, (w1, _) = two_workers
    with molvex.Client(s) as c:
        with pytest.raises(ValueError, match="bad input 7") as raised:
            c.submit(failing_task, 7, workers=[w1.address]).result(timeout=30)
        notes = "\n".join(raised.value.__notes__)
        assert notes.startswith("Traceback on the worker")
        for name in ("failing_task", "innermost_failure", os.path.basename(__file__)):
            assert name in notes
        # The message itself is unchanged.
        assert str(raised.value) == "bad input 7"
