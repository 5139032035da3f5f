"""cubesaver measured from outside on private Xvfb servers, beside the library's
floor. usage: bench.py BUILD [--quick] [--json FILE]"""
import json
import mmap
import os
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from Xlib import X
from Xlib.display import Display

# the tests' own harness: its servers, the program, the model
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import (BLACK, BLOCK, RED, SERVERS, Program, Server,  # noqa: E402
                      exited, glibc_positions, grab_both, has_red, layout, nudge_pointer,
                      private_logind, program_processes, read_picture, shared_memory_of,
                      stamps_shown, wait_until, x_server)

BUILD = Path(sys.argv[1]).resolve()
PROGRAM, FLOOR = str(BUILD / "cubesaver"), str(BUILD / "bench" / "floor")
COUNTER = str(BUILD / "bench" / "libcount_uploads.so")
FRAME = 640 * 480
# a red square with a black outline, as the floor stamps
SQUARE = np.full((30, 30), BLACK, np.uint8)
SQUARE[1:-1, 1:-1] = RED
ROWS = [  # name, label, whether a ratio says anything
    ("stamps_per_s", "stamps per second, idle", True),
    ("stamps_per_s_loaded", "stamps per second, 2 CPU hogs beside it", True),
    ("drift_stamps", "drift against 120·t over the window (stamps), idle", False),
    ("drift_stamps_loaded", "drift against 120·t over the window (stamps), loaded", False),
    ("presentations_per_s", "presentations per second", True),
    ("exit_latency_ms", "exit latency after a 1-pixel move (ms)", True),
    ("lock_release_ms", "keyboard and pointer free after logind's Session.Lock (ms)", False),
    ("saver_release_ms", "keyboard and pointer free after the screen saver turns on (ms)", False),
    ("grab_retry_ms",
     "another client's grabs, from its first try to a retry that succeeds (ms)", False),
    ("startup_ms", "start-up, spawn to the first cube (ms)", True),
    ("peak_rss_mib", "peak RSS (MiB)", True),
    ("guardian_private_mib", "the guardian's private memory (MiB)", False),
    ("kill_restore_ms", "two monitors back after a SIGKILL, by the guardian (ms)", False),
    ("rss_growth_mib", "RSS growth over the window (MiB)", True),
    ("cpu_s_per_s", "CPU seconds per second", True),
]


def status_mib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def guardian_private_mib(name, pid):
    for other in program_processes(name):
        if other != pid:
            lines = Path(f"/proc/{other}/smaps_rollup").read_text().splitlines()
            return sum(int(line.split()[1]) for line in lines
                       if line.startswith("Private_")) / 1024
    return float("nan")


def hogs(on):
    return [os.spawnlp(os.P_NOWAIT, "sh", "sh", "-c", "while :; do :; done")
            for _ in range(2 if on else 0)]


def run_once(path, args=(), window=0, stamp=None, loaded=False, move=True):
    """one run on a fresh Xvfb; the figures it measured, by name"""
    figures = {}
    with tempfile.TemporaryDirectory() as tmp, \
            x_server(SERVERS["xvfb_640x480x16"], Path(tmp)) as server:
        busy = hogs(loaded)
        counter = Path(tmp) / "uploads"
        counter.write_bytes(bytes(8))
        with open(counter, "r+b") as f:
            uploads = mmap.mmap(f.fileno(), 8)
        spawned = time.monotonic()
        program = Program(server.name, Path(tmp), args, program=path,
                          env={"LD_PRELOAD": COUNTER, "CUBESAVER_UPLOADS": str(counter)})
        # each look at the screen takes about 1.5 ms, and they come 0.5 ms apart
        assert wait_until(lambda: has_red(server.x), 20, 0.0005), f"{path}: nothing drawn"
        figures["startup_ms"] = (time.monotonic() - spawned) * 1000
        pid = program.pid
        if window:
            positions = glibc_positions(int((window + 30) * 240))

            def count():
                shot = read_picture(server.x)
                return (stamps_shown(shot.pixels, positions, stamp) if stamp is not None
                        else 0), shot.when

            (k1, t1), pixels1 = count(), int.from_bytes(uploads[:8], "little")
            cpu1, rss1 = cpu_seconds(pid), status_mib(pid, "VmRSS")
            time.sleep(window)
            k2, t2 = count()
            seconds = t2 - t1
            assert k1 is not None and k2 is not None, f"{path}: the screen matches no stamps"
            if stamp is not None:
                figures["stamps_per_s"] = (k2 - k1) / seconds
                figures["drift_stamps"] = (k2 - k1) - 120 * seconds
            figures["presentations_per_s"] = (
                (int.from_bytes(uploads[:8], "little") - pixels1) / FRAME / seconds)
            figures["cpu_s_per_s"] = (cpu_seconds(pid) - cpu1) / seconds
            figures["peak_rss_mib"] = status_mib(pid, "VmHWM")
            figures["guardian_private_mib"] = guardian_private_mib(server.name, pid)
            figures["rss_growth_mib"] = status_mib(pid, "VmRSS") - rss1
        for hog in busy:
            os.kill(hog, signal.SIGKILL)
            os.waitpid(hog, 0)
        if move:
            # the floor takes its snapshot just after its first draw
            time.sleep(0.3)
            nudge_pointer(server.x, 1, 0)
            moved = time.monotonic()
            # the wait ends the moment the process does, through a pidfd
            assert exited(program.wait(10), 0), f"{path}: no clean exit on a move"
            figures["exit_latency_ms"] = (time.monotonic() - moved) * 1000
        # a kill would leave the floor's shared memory behind, and the tick
        # floor does not always end on a TERM: what it leaves is taken away
        program.signal(signal.SIGTERM)
        program.wait(5)
        program.stop()
        for segment in shared_memory_of(program):
            subprocess.run(["ipcrm", "-m", segment[1]], check=False)
    return figures


def release_ms(first_move):
    """from a locker's first move until its grabs of the keyboard and the
    pointer both succeed, tried without a pause as i3lock tries them"""
    with tempfile.TemporaryDirectory() as tmp, private_logind() as logind, \
            x_server(SERVERS["xvfb_640x480x16"], Path(tmp)) as server:
        program = Program(server.name, Path(tmp))
        assert wait_until(lambda: has_red(server.x), 20)
        locker = Display(server.name)
        time.sleep(0.3)
        first = time.monotonic()
        grabbed = (first_move(server, logind, locker)
                   or wait_until(lambda: grab_both(locker), 5, 0))
        released = time.monotonic()
        program.stop()
        assert grabbed, "the keyboard and pointer stay held after a lock"
        return (released - first) * 1000


def session_lock(server, logind, locker):
    logind.tell("lock")


def saver_on(server, logind, locker):
    server.x.force_screen_saver(X.ScreenSaverActive)
    server.x.sync()


def kill_restore_ms():
    """from a SIGKILL until the guardian has put two monitors back"""
    with tempfile.TemporaryDirectory() as tmp, \
            x_server(Server("xorg", 2048, 768, monitors=2), Path(tmp)) as server:
        before = layout(server.x)
        program = Program(server.name, Path(tmp))
        assert wait_until(lambda: has_red(server.x), 20)
        time.sleep(0.3)
        killed = time.monotonic()
        program.signal(signal.SIGKILL)
        assert wait_until(lambda: layout(server.x) == before, 5, 0), "monitors not back"
        program.stop()
        return (time.monotonic() - killed) * 1000


def main():
    quick = "--quick" in sys.argv
    out = sys.argv[sys.argv.index("--json") + 1] if "--json" in sys.argv else "bench.json"
    window, other, runs, latency_runs = (10, 2, 1, 3) if quick else (60, 60, 3, 10)
    ours, floor = {}, {}

    def keep(side, figures, names, suffix=""):
        for name in names:
            side.setdefault(name + suffix, []).append(figures[name])

    # the program idle and the floor presenting by turns, so that both meet the
    # machine in the same state
    for _ in range(runs):
        keep(ours, run_once(PROGRAM, window=window, stamp=BLOCK),
             ["stamps_per_s", "drift_stamps", "presentations_per_s", "cpu_s_per_s",
              "peak_rss_mib", "rss_growth_mib", "guardian_private_mib"])
        keep(floor, run_once(FLOOR, ["present"], other),
             ["presentations_per_s", "cpu_s_per_s", "peak_rss_mib", "rss_growth_mib"])
    for _ in range(runs):
        keep(ours, run_once(PROGRAM, window=other, stamp=BLOCK, loaded=True),
             ["stamps_per_s", "drift_stamps"], "_loaded")
        # the tick floor never ends by itself
        keep(floor, run_once(FLOOR, ["tick"], other, SQUARE, move=False),
             ["stamps_per_s", "drift_stamps"])
        keep(floor, run_once(FLOOR, ["tick"], other, SQUARE, loaded=True, move=False),
             ["stamps_per_s", "drift_stamps"], "_loaded")
    for _ in range(latency_runs):
        keep(floor, run_once(FLOOR, ["watch"]), ["exit_latency_ms"])
        keep(ours, run_once(PROGRAM), ["exit_latency_ms", "startup_ms"])
        keep(floor, run_once(FLOOR, ["startup"], move=False), ["startup_ms"])
        ours.setdefault("lock_release_ms", []).append(release_ms(session_lock))
        ours.setdefault("saver_release_ms", []).append(release_ms(saver_on))
        ours.setdefault("grab_retry_ms", []).append(
            release_ms(lambda server, logind, locker: grab_both(locker)))
        if os.getuid() == 0:
            ours.setdefault("kill_restore_ms", []).append(kill_restore_ms())
    report(ours, floor, window, other, runs, latency_runs, out)


def summary(values):
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def cell(s):
    return "–" if s is None else f"{s['median']:.5g} ({s['min']:.5g} – {s['max']:.5g})"


def report(ours, floor, window, other, runs, latency_runs, out):
    cpu = next((line.split(":", 1)[1].strip() for line in
                Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "unknown CPU")
    host = f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"
    print(f"Machine: {host}. Window {window} s (others {other} s), {runs} runs each, "
          f"{latency_runs} for latency and start-up; median (min – max).\n")
    print("| figure | cubesaver | floor | ratio |\n|---|---|---|---|")
    figures = {}
    for name, label, has_ratio in ROWS:
        a, b = summary(ours.get(name)), summary(floor.get(name))
        ratio = (f"{a['median'] / b['median']:.2f}" if has_ratio and a and b and b["median"]
                 else "–")
        print(f"| {label} | {cell(a)} | {cell(b)} | {ratio} |")
        figures[name] = {"cubesaver": a, "floor": b}
    Path(out).write_text(json.dumps({"machine": host, "window_s": window, "runs": runs,
                                     "figures": figures}, indent=2) + "\n")
    print(f"\nThe same figures as JSON: {out}")


if __name__ == "__main__":
    main()
