"""A fresh worker whose executor threads all unpickle, at once, arguments that name a
package none of them has imported yet."""

import os
import subprocess
import sys
import textwrap

import molvex

# Imported one thread at a time, in any order, this package loads: its __init__ pulls in
# `core` and `helpers`, and each takes only what the other defined before importing it.
# Imported by several threads at once, their module locks meet in a cycle and one thread
# is handed a partially initialised module.
PACKAGE = {
    "__init__.py": """
        import time
        time.sleep(0.3)
        from cyclicpkg.core import core_func
        from cyclicpkg.helpers import helper_func
    """,
    "core.py": """
        import time
        time.sleep(0.3)
        from cyclicpkg.helpers import helper
        def core_func(x):
            return helper(x) + 1
    """,
    "helpers.py": """
        def helper(x):
            return x * 2
        import time
        time.sleep(0.3)
        from cyclicpkg import core
        def helper_func(x):
            return core.core_func(x)
    """,
}

WORKER = """
import sys
import molvex
w = molvex.Worker(sys.argv[1], nthreads=8)
print("ready", flush=True)
w.join()
"""


def test_eight_tasks_first_import_a_cyclic_package_at_once(tmp_path, monkeypatch):
    root = tmp_path / "cyclicpkg"
    root.mkdir()
    for name, text in PACKAGE.items():
        (root / name).write_text(textwrap.dedent(text))
    monkeypatch.syspath_prepend(str(tmp_path))
    import cyclicpkg

    env_path = ":".join([str(tmp_path), *sys.path])
    with molvex.Scheduler("127.0.0.1:0", dashboard=False) as s:
        p = subprocess.Popen([sys.executable, "-c", WORKER, s.address], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": env_path})
        try:
            assert p.stdout.readline().strip() == "ready"
            s.wait_for_workers(1, timeout=30)
            with molvex.Client(s) as c:
                # The lambda goes by value; its argument names the package, which the
                # worker first meets unpickling the arguments.
                fns = [cyclicpkg.core_func, cyclicpkg.helper_func] * 4
                futures = [c.submit(lambda f, x: f(x), fn, i) for i, fn in enumerate(fns)]
                assert c.gather(futures, timeout=60) == [2 * i + 1 for i in range(8)]
        finally:
            s.close()
            try:
                _, err = p.communicate(timeout=60)
            finally:
                p.kill()
        assert p.returncode == 0, err
        assert "partially initialized" not in err
