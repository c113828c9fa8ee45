#!/usr/bin/env python3
"""Whole-process start-up of the viewer against a peer viewer: time from process start until the
model is drawn on the screen, and the process's peak resident size.

Run under an X server of its own (tools/with-xvfb bench/.../first_frame_bench.py KORVAINE MODEL).
Each run starts the program with a fresh home (HOME and the XDG folders in a new temporary
folder), so nothing a previous run compiled or cached is there: a first start, as a new user and
every CI test meet it. The runs alternate, viewer then peer, so a drift of the machine's speed
touches both alike.

The screen is read (XGetImage of the root window, a grid of sample points) every few
milliseconds from the start until the program has run for at least --min-run seconds and the
screen has not changed for --settle seconds; the program is then ended. (A start-up status can
stand still for seconds before the model comes, so stillness alone does not end a run.) The model is drawn at the first reading from which every later reading matches the last
one (within a small tolerance: anti-aliasing refinements after the first frame change only edge
pixels). The peak is the process's own maximum resident size as the kernel accounts it when the
process is reaped, so the memory of work that continues after the first frame counts too.

Prints one line per run and, for each program, min and median of the time to the drawn model, of
the peak and of the ratio viewer/peer taken pair by pair."""

import argparse
import ctypes
import os
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)
Z_PIXMAP = 2
GRID_STEP = 8               # screen pixels between sample points
CHANNEL_TOLERANCE = 24      # of 255, per channel
DIFFERING_FRACTION = 0.02   # sample points allowed to differ from the last reading


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("first_frame_bench: no X display (run it under tools/with-xvfb)")
        self.root = self.x11.XDefaultRootWindow(self.display)
        self.width = self.x11.XDisplayWidth(self.display, 0)
        self.height = self.x11.XDisplayHeight(self.display, 0)

    def read(self):
        """The sample grid of the whole screen: a bytes object of 4 bytes per sample point."""
        image = self.x11.XGetImage(self.display, self.root, 0, 0, self.width, self.height,
                                   ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        try:
            info = image.contents
            if info.bits_per_pixel != 32:
                raise SystemExit("first_frame_bench: the screen must have 32-bit pixels")
            data = ctypes.string_at(info.data, info.bytes_per_line * info.height)
            stride = info.bytes_per_line
            step = GRID_STEP * 4
            return b"".join(data[row * stride:(row + 1) * stride:step]
                            for row in range(0, info.height, GRID_STEP))
        finally:
            self.x11.XDestroyImage(image)


def matches(a, b):
    if len(a) != len(b):
        return False
    differing = 0
    limit = DIFFERING_FRACTION * len(a) / 4
    for i in range(0, len(a), 4):
        if (abs(a[i] - b[i]) > CHANNEL_TOLERANCE or abs(a[i + 1] - b[i + 1]) > CHANNEL_TOLERANCE
                or abs(a[i + 2] - b[i + 2]) > CHANNEL_TOLERANCE):
            differing += 1
            if differing > limit:
                return False
    return True


def uniform(a):
    return all(a[i:i + 3] == a[0:3] for i in range(0, len(a), 4))


def run_once(screen, command, settle, min_run, limit):
    """(seconds to the drawn model or None, peak resident MiB, exit description)."""
    with tempfile.TemporaryDirectory(prefix="first-frame-home-") as home:
        environment = dict(os.environ, HOME=home,
                           XDG_CONFIG_HOME=os.path.join(home, ".config"),
                           XDG_CACHE_HOME=os.path.join(home, ".cache"),
                           XDG_STATE_HOME=os.path.join(home, ".local", "state"),
                           XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                           SDL_AUDIODRIVER="dummy", GSETTINGS_BACKEND="memory")
        environment.pop("MESA_SHADER_CACHE_DIR", None)
        blank = screen.read()
        start = time.monotonic()
        process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        readings = []
        last_change = start
        while True:
            reading = screen.read()
            now = time.monotonic()
            if reading is not None:
                if readings and not matches(readings[-1][1], reading):
                    last_change = now
                readings.append((now - start, reading))
            if now - start >= min_run and now - last_change >= settle:
                break
            if now - start > limit or process.poll() is not None:
                break
            time.sleep(0.01)
        ended_early = process.poll() is not None
        if not ended_early:
            os.killpg(process.pid, signal.SIGTERM)
        _, status, usage = os.wait4(process.pid, 0)
        final = readings[-1][1] if readings else None
        drawn = None
        if final is not None and not uniform(final) and not matches(final, blank or b""):
            for at, reading in reversed(readings):
                if not matches(reading, final):
                    break
                drawn = at
        exit_text = "ended by itself (status %d)" % os.waitstatus_to_exitcode(status) \
            if ended_early else "running"
        return drawn, usage.ru_maxrss / 1024.0, exit_text


def summary(name, values, unit):
    values = [v for v in values if v is not None]
    if not values:
        return "%-8s no figures" % name
    return "%-8s min %8.3f %s  median %8.3f %s" % (name, min(values), unit,
                                                   statistics.median(values), unit)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("viewer", help="the korvaine executable")
    parser.add_argument("model", help="the model file both programs open")
    parser.add_argument("--peer", default="f3d", help="the peer command (default: f3d)")
    parser.add_argument("--runs", type=int, default=5, help="alternated pairs (default 5)")
    parser.add_argument("--settle", type=float, default=4.0,
                        help="seconds without a change that end a run (default 4)")
    parser.add_argument("--min-run", type=float, default=12.0,
                        help="seconds a run lasts at least (default 12)")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds a run may take")
    parser.add_argument("--no-peer", action="store_true", help="time the viewer alone")
    arguments = parser.parse_args()
    screen = Screen()
    model = os.path.abspath(arguments.model)
    programs = [("korvaine", [arguments.viewer, model])]
    if not arguments.no_peer:
        programs.append(("peer", shlex.split(arguments.peer) + [model]))
    results = {name: [] for name, _ in programs}
    for run in range(arguments.runs):
        for name, command in programs:
            drawn, peak, exit_text = run_once(screen, command, arguments.settle,
                                                 arguments.min_run, arguments.limit)
            results[name].append((drawn, peak))
            drawn_text = "%.3f s" % drawn if drawn is not None else "never drawn"
            print("run %d %-8s first drawn %-12s peak %7.1f MiB  (%s)" %
                  (run + 1, name, drawn_text, peak, exit_text), flush=True)
    for name, _ in programs:
        print(summary(name, [d for d, _ in results[name]], "s "), "  time to drawn model")
        print(summary(name, [p for _, p in results[name]], "MiB"), "  peak resident")
    if len(programs) == 2:
        pairs = list(zip(results["korvaine"], results["peer"]))
        time_ratios = [a[0] / b[0] for a, b in pairs if a[0] and b[0]]
        peak_ratios = [a[1] / b[1] for a, b in pairs if a[1] and b[1]]
        print(summary("ratio", time_ratios, "x "), "  time, korvaine / peer, pair by pair")
        print(summary("ratio", peak_ratios, "x "), "  peak, korvaine / peer, pair by pair")
    return 0


if __name__ == "__main__":
    sys.exit(main())
