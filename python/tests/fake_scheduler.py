"""A scripted scheduler stand-in for client tests.

It listens on a loopback port and, in its default mode, runs each submitted task in
this process as soon as it arrives (dependencies first, since they come first), keeps
scattered values, expands submitted expressions with the module's expander, tells
the client that the key is in memory, and answers ClientDesires, state queries and
restarts. Tests switch off any of these answers to script failures, or read every
message the client sent from `log`.
"""

import pickle
import threading
import types

import cloudpickle

from molvex import molvex as native


def _resolve(obj, values):
    if isinstance(obj, types.SimpleNamespace) and hasattr(obj, "__molvex_future_key__"):
        return pickle.loads(values[obj.__molvex_future_key__][1])
    if type(obj) is list:
        return [_resolve(x, values) for x in obj]
    if type(obj) is tuple:
        return tuple(_resolve(x, values) for x in obj)
    if type(obj) is dict:
        return {k: _resolve(v, values) for k, v in obj.items()}
    return obj


def run_task(run_spec, values):
    n = int.from_bytes(run_spec[:4], "little")
    func = pickle.loads(run_spec[4 : 4 + n])
    args = pickle.loads(run_spec[4 + n :])
    try:
        return ("result", pickle.dumps(func(*_resolve(args, values)), protocol=5))
    except Exception as e:  # the task's own failure travels back pickled
        return ("erred", cloudpickle.dumps(e))


class FakeScheduler:
    def __init__(self, execute=True, answer_queries=True, answer_restarts=True):
        self.handle, self.address = native._fake_scheduler_start()
        self.execute = execute
        self.answer_queries = answer_queries
        self.answer_restarts = answer_restarts
        self.values = {}  # key -> ("result" | "erred", bytes)
        self.log = []
        self.n_workers, self.threads, self.memory = 1, 4, 1 << 30
        self._cv = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def send(self, *msgs):
        return native._fake_scheduler_send(self.handle, list(msgs))

    def drop(self):
        native._fake_scheduler_drop(self.handle)

    def stop(self):
        self._stop = True
        self._thread.join(10)
        native._fake_scheduler_stop(self.handle)

    def wait_for(self, pred, timeout=10.0):
        """The first logged message matching pred, waiting up to timeout seconds."""
        with self._cv:
            found = []
            self._cv.wait_for(lambda: found.extend(m for m in self.log if pred(m)) or bool(found), timeout)
            return found[0] if found else None

    def messages(self, kind):
        with self._cv:
            return [m for m in self.log if m[0] == kind]

    def _loop(self):
        while not self._stop:
            msg = native._fake_scheduler_recv(self.handle, 0.05)
            if msg is None:
                continue
            self._handle(msg)
            with self._cv:
                self.log.append(msg)
                self._cv.notify_all()

    def _handle(self, msg):
        kind = msg[0]
        if kind == "UpdateGraph" and self.execute:
            done = []
            for key, run_spec, _deps, _prio, _trace, _workers in msg[1]:
                self.values[key] = run_task(run_spec, self.values)
                done.append(key)
            for key in msg[2]:
                if key in self.values:
                    self.send(("in_memory", key))
        elif kind == "ScatterData" and self.execute:
            for key, header, _nbytes in msg[1]:
                self.values[key] = ("result", header)
                self.send(("in_memory", key))
        elif kind == "SubmitExpression" and self.execute:
            self._expand(msg)
        elif kind == "ClientDesires" and self.execute:
            out = [(self.values[k][0], k, self.values[k][1]) for k in msg[1] if k in self.values]
            if out:
                self.send(*out)
        elif kind == "QueryDumpState" and self.answer_queries:
            self.send(("dump", msg[1], "fake scheduler: %d keys" % len(self.values)))
        elif kind == "QuerySchedulerState" and self.answer_queries:
            rows = [(k, "memory") for k in self.values if not msg[2] or k in msg[2]]
            self.send(("state", msg[1], self.n_workers, self.threads, self.memory, rows if msg[3] else []))
        elif kind == "Restart" and self.answer_restarts:
            self.values.clear()
            self.send(("restart_complete", msg[2]))

    def _expand(self, msg):
        _, payload, _count, _digest, submission_id, _client = msg
        out = native._expand_expression(payload)
        if "specs" not in out:
            self.send(("failed", submission_id, out["message"].encode(), out["recoverable"]))
            return
        for key, run_spec, _deps, _prio, _trace, _span in out["specs"]:
            self.values[key] = run_task(run_spec, self.values)
        self.send(("ingested", submission_id))
        for key in out["output_keys"]:
            self.send(("in_memory", key))
