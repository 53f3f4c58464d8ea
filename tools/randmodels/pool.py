"""The numeric checker's worker processes: numcheck imported once in each."""

import os
import subprocess
import sys
import threading

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NUMCHECK_DIR = os.path.join(SOURCE, "tests", "numeric")
NUMCHECK = os.path.join(NUMCHECK_DIR, "numcheck.py")


def numcheck_in_process(argv):
    """numcheck's main in this worker process, its report captured (the
    checker is imported once per worker: numpy and protobuf load slowly)."""
    import contextlib
    import io
    if NUMCHECK_DIR not in sys.path:
        sys.path.insert(0, NUMCHECK_DIR)
    import numcheck
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), contextlib.redirect_stderr(buf):
        try:
            rc = numcheck.main(argv)
        except SystemExit as e:  # argparse on a usage error
            rc = e.code if isinstance(e.code, int) else 2
    return rc, buf.getvalue().strip()


def numcheck_worker(conn):
    """A worker process: runs numcheck for each argument list it receives."""
    while True:
        try:
            argv = conn.recv()
        except EOFError:
            return
        conn.send(numcheck_in_process(argv))


class Checker:
    """Runs numcheck in one worker process per driver thread, which keeps it
    imported; a worker that overruns the time limit (a reference run that
    does not end) is killed and replaced. Falls back to numcheck as its own
    program when a worker dies."""

    def __init__(self):
        self.local = threading.local()
        self.lock = threading.Lock()
        self.workers = []

    def _worker(self):
        w = getattr(self.local, "worker", None)
        if w is None:
            import multiprocessing
            ctx = multiprocessing.get_context("forkserver")
            mine, theirs = ctx.Pipe()
            proc = ctx.Process(target=numcheck_worker, args=(theirs,), daemon=True)
            proc.start()
            theirs.close()
            w = self.local.worker = (proc, mine)
            with self.lock:
                self.workers.append(w)
        return w

    def _drop(self, w):
        proc, conn = w
        proc.kill()
        proc.join()
        conn.close()
        self.local.worker = None
        with self.lock:
            self.workers.remove(w)

    def run(self, argv, timeout):
        w = self._worker()
        try:
            w[1].send(argv)
            if w[1].poll(timeout):
                return w[1].recv()
            self._drop(w)
            return -9, "numcheck timed out"
        except (EOFError, OSError):
            self._drop(w)
        try:
            p = subprocess.run(["/usr/bin/python3", NUMCHECK] + argv, capture_output=True, text=True,
                               timeout=timeout)
            return p.returncode, (p.stdout + p.stderr).strip()
        except subprocess.TimeoutExpired:
            return -9, "numcheck timed out"

    def close(self):
        with self.lock:
            workers, self.workers = self.workers, []
        for proc, conn in workers:
            conn.close()
            proc.join(5)
            if proc.is_alive():
                proc.kill()
                proc.join()
