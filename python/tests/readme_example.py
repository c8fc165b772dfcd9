"""The README's example with a light computation, for runs in fresh interpreters: an
in-process scheduler, two workers of two threads and a client, every one of them closed;
the variant (first argument) changes how the program ends:

close                  the workers closed
close-join             the workers closed, then joined
exit-while-sleeping    then a second cluster, nothing closed, two tasks sleeping at the end
exit-while-computing   the same with two tasks computing in Python at the end
"""

import sys
import time

import molvex

variant = sys.argv[1]


def sleep_long(i):
    time.sleep(600)


def spin_long(i):
    end = time.monotonic() + 600
    while time.monotonic() < end:
        pass

with molvex.Scheduler() as scheduler:
    workers = [molvex.Worker(scheduler, nthreads=2) for _ in range(2)]
    with molvex.Client(scheduler) as client:
        squares = client.map(lambda x: x * x, range(100))
        assert sum(client.gather(squares)) == 328350
    for w in workers:
        w.close()
        if variant == "close-join":
            w.join()
if variant not in ("close", "close-join"):
    # Nothing is closed, and tasks are still running when the script ends.
    scheduler = molvex.Scheduler()
    worker = molvex.Worker(scheduler, nthreads=2)
    client = molvex.Client(scheduler)
    long_task = sleep_long if variant == "exit-while-sleeping" else spin_long
    running = [client.submit(long_task, i) for i in range(2)]
    while worker.executing_count < 2:
        time.sleep(0.01)
print("script ended", flush=True)
