"""The ``lumera`` command in a child that stops itself (SIGSTOP) at events of its own.

Tests that interrupt or kill the command do it while the child is stopped at
a known point, so that what they see does not depend on how fast the machine
is.  ``stopping_command(stops, *args)`` is the argument list of such a child:
``stops`` names the events it stops at, once each:

* ``"line"``: the first line of an image written (``... -> ...``) is out;
* ``"interrupt"``: the command's Ctrl-C handler has taken its first interrupt
  (the child prints ``interrupt taken`` first).
"""

import os
import signal
import sys

_CODE = r"""
import os, runpy, signal, sys
stops = set(sys.argv.pop(1).split(","))

def stop(event):
    if event in stops:
        stops.discard(event)
        os.kill(os.getpid(), signal.SIGSTOP)

class Out:
    def __init__(self, inner):
        self.inner, self.written = inner, False
    def write(self, text):
        self.written = self.written or " -> " in text
        return self.inner.write(text)
    def flush(self):
        self.inner.flush()
        if self.written:
            stop("line")
    def __getattr__(self, name):
        return getattr(self.inner, name)

sys.stdout = Out(sys.stdout)
install = signal.signal

def installing(number, handler):
    if number == signal.SIGINT and callable(handler):
        taken = handler
        def handler(signum, frame):
            try:
                taken(signum, frame)
            finally:
                if "interrupt" in stops:
                    # One write, on a line of its own even amid a line of the command's.
                    os.write(1, b"\ninterrupt taken\n")
                    stop("interrupt")
    return install(number, handler)

signal.signal = installing
runpy.run_module("lumera", run_name="__main__", alter_sys=True)
"""


def stopping_command(stops, *args):
    """``python -m lumera *args`` that stops at the events named in ``stops``."""
    return [sys.executable, "-c", _CODE, ",".join(stops), *args]


def wait_stopped(child):
    """Wait until ``child`` (a Popen) has stopped itself."""
    _, status = os.waitpid(child.pid, os.WUNTRACED)
    assert os.WIFSTOPPED(status), f"the child ended instead of stopping ({status})"


def signal_and_continue(child, number):
    """Send the stopped ``child`` signal ``number``; it takes it as it continues."""
    child.send_signal(number)
    child.send_signal(signal.SIGCONT)
