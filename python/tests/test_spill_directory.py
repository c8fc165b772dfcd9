"""Spill directories of workers in different programs on one host."""

import subprocess
import sys
import textwrap

PROGRAM = textwrap.dedent("""
    import sys, time
    import molvex

    molvex.enable_validation(True)

    def big(i):
        return bytes([i % 256]) * (1 << 20)

    with molvex.Scheduler() as s:
        # In every program the first in-process worker has the same address.
        w = molvex.Worker(s, nthreads=1, memory_limit=3 << 20)
        try:
            s.wait_for_workers(1, timeout=30)  # its spill directory is set up before it registers
            print(w.address, w.spill_directory, flush=True)
            sys.stdin.readline()  # both programs hold their workers from here on
            with molvex.Client(s) as c:
                values = [c.submit(big, i) for i in range(4)]
                molvex.wait(values)
                deadline = time.monotonic() + 30
                while w.spill_metrics["spill_count"] == 0 and time.monotonic() < deadline:
                    time.sleep(0.01)
                assert w.spill_metrics["spill_count"] > 0, "over its memory limit and never spilled"
                assert [v[:1] for v in c.gather(values)] == [bytes([i]) for i in range(4)]
        finally:
            w.close()
""")


def test_in_process_workers_of_two_programs_each_spill_to_a_directory_of_their_own():
    procs = [subprocess.Popen([sys.executable, "-c", PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        seen = [p.stdout.readline().split() for p in procs]
        assert [a for a, _ in seen] == ["inproc://1", "inproc://1"], seen
        dirs = [d for _, d in seen]
        assert "None" not in dirs and dirs[0] != dirs[1], dirs
        for p in procs:
            p.stdin.write("\n")
            p.stdin.flush()
        for p in procs:
            _, err = p.communicate(timeout=120)
            assert p.returncode == 0, err[-3000:]
            assert "Another worker may be using this address" not in err
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
