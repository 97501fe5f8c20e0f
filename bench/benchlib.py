"""What bench/run and bench/apply share: their exit statuses, what kind of
program they time, and the peak resident memory of one process alone."""
import argparse
import ctypes
import os
import signal
import sys

MISSED = 1  # a target missed, or the command under test failed or misbehaved
SETUP = 2  # a usage or set-up error: nothing was measured


class SetupError(Exception):
    """The benchmark could not be set up or was called wrongly (status 2)."""


class Fault(Exception):
    """The command under test failed or gave a wrong result (status 1)."""


class Parser(argparse.ArgumentParser):
    """argparse, whose errors say that they are usage errors."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(SETUP, f"{self.prog}: usage error: {message} (status {SETUP})\n")


def run_main(prog, main):
    """Runs MAIN, which returns the list of targets missed, and exits with
    the status of the outcome, saying on stderr why it is not 0."""
    try:
        missed = main()
    except SetupError as e:
        sys.stderr.write(f"{prog}: set-up error: {e} (status {SETUP})\n")
        sys.exit(SETUP)
    except Fault as e:
        sys.stderr.write(f"{prog}: the command under test failed: {e} (status {MISSED})\n")
        sys.exit(MISSED)
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGINT)
    if missed:
        sys.stderr.write(f"{prog}: {len(missed)} target(s) missed (status {MISSED}): "
                         + "; ".join(missed) + "\n")
        sys.exit(MISSED)
    print("all targets met")


def load_line():
    """The machine's load beside its processors, with a warning when other
    work is likely to move the figures: timing is only as good as the quiet."""
    load = os.getloadavg()[0]
    cpus = len(os.sched_getaffinity(0))
    busy = " (busy: the figures may be far off; run again when quiet)" if load > cpus / 4 else ""
    return f"{load:.1f} over the last minute on {cpus} processors{busy}"


def executable(path, what):
    """PATH made absolute; a set-up error unless it is an executable file."""
    path = os.path.abspath(path)
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise SetupError(f"{what}: not an executable file: {path}")
    return path


def kind_of(path):
    """What PATH is, as far as its start-up cost goes: a script and its
    interpreter, or an ELF executable linked statically or dynamically
    (the latter start about twice as slowly)."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head.startswith(b"#!"):
            return "script, " + head[2:].split(b"\n")[0].decode(errors="replace").strip()
        if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            return "not a 64-bit little-endian ELF file"
        phoff = int.from_bytes(head[32:40], "little")
        phentsize = int.from_bytes(head[54:56], "little")
        phnum = int.from_bytes(head[56:58], "little")
        f.seek(phoff)
        headers = f.read(phentsize * phnum)
    types = {int.from_bytes(headers[i:i + 4], "little")
             for i in range(0, len(headers), phentsize)}
    pt_dynamic, pt_interp = 2, 3
    if pt_interp in types:
        return "dynamically linked"
    return "statically linked, PIE" if pt_dynamic in types else "statically linked"


_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.restype = ctypes.c_long
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_PTRACE_TRACEME, _PTRACE_CONT, _PTRACE_SETOPTIONS = 0, 7, 0x4200
_PTRACE_O_TRACEEXEC, _PTRACE_O_TRACEEXIT, _PTRACE_O_EXITKILL = 0x10, 0x40, 0x100000
_PTRACE_EVENT_EXEC, _PTRACE_EVENT_EXIT = 4, 6


def _ptrace(request, pid, data):
    if _libc.ptrace(request, pid, None, ctypes.c_void_p(data)) != 0:
        errno = ctypes.get_errno()
        raise SetupError(f"ptrace: {os.strerror(errno)}")


def _high_water_mark(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise SetupError(f"no VmHWM in /proc/{pid}/status")


def _cpu_seconds(pid):
    """The time PID has run on a processor, or None where the kernel keeps no
    such count."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        return None


def peak_rss(argv, env, stdout, stderr):
    """Runs ARGV with its input from /dev/null and its output to the files
    STDOUT and STDERR; returns its wait status, the peak resident set in
    KiB and the processor time in seconds (or None) of that process alone.

    wait4's ru_maxrss will not do: it is the largest of the process and of
    every descendant it waited for (psql, here), and it counts the memory
    of the forked process before the exec. So the child is traced, and its
    VmHWM (and its schedstat) is read when it stops on its way out, its
    memory still mapped;
    each exec starts a fresh count, so a wrapper that execs the program
    gives the program's. Signals are passed on untouched, and its children
    are not traced."""
    nothing = os.open(os.devnull, os.O_RDONLY)
    out = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    err = os.open(stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    pid = os.fork()
    if pid == 0:  # the child, until the exec
        try:
            os.dup2(nothing, 0)
            os.dup2(out, 1)
            os.dup2(err, 2)
            os.setsid()
            if _libc.ptrace(_PTRACE_TRACEME, 0, None, None) == 0:
                os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    for fd in (nothing, out, err):
        os.close(fd)
    peak = cpu = None
    started = False
    try:
        while True:
            _, status = os.waitpid(pid, 0)
            if not os.WIFSTOPPED(status):
                if peak is None:
                    raise SetupError(f"{argv[0]} could not be started under ptrace")
                return status, peak, cpu
            stop, event = os.WSTOPSIG(status), status >> 16
            deliver = 0
            if event == _PTRACE_EVENT_EXIT:
                peak, cpu = _high_water_mark(pid), _cpu_seconds(pid)
            elif stop == signal.SIGTRAP and not started:
                # The stop that the first exec of a traced process makes;
                # a later exec (of a wrapper script) stops with an event.
                started = True
                _ptrace(_PTRACE_SETOPTIONS, pid,
                        _PTRACE_O_TRACEEXEC | _PTRACE_O_TRACEEXIT | _PTRACE_O_EXITKILL)
            elif event == 0:
                deliver = stop  # a signal sent to it, passed on
            _ptrace(_PTRACE_CONT, pid, deliver)
    except BaseException:
        os.killpg(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
