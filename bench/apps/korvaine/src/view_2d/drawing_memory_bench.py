#!/usr/bin/env python3
"""Peak memory and time of the 2D preparation against peer programs, on drawings this script
generates itself: SVGs of paths, rectangles and circles with fills and strokes, rendered by
korvaine-render2d and by rsvg-convert at the same size; and a large DXF of lines, polylines, arcs,
circles and text on several layers, loaded and prepared for one view by korvaine-render2d (the
loader's, the refinement's and the per-view preparation's work, then one drawn frame) against
LibreCAD holding the same file open.

Run under an X server of its own (tools/with-xvfb bench/.../drawing_memory_bench.py RENDER2D):
LibreCAD needs one. The runs alternate, ours then the peer's, so a drift of the machine's speed
touches both alike. The peak of a program that ends by itself is its maximum resident size as the
kernel accounts it when the process is reaped. LibreCAD does not end by itself: its resident size
is read from /proc every 0.25 s until it has not grown for --settle seconds (the file is loaded
and drawn), and the peak is its VmHWM then; its time is the time until that last growth.

Prints one line per run and, per drawing, min and median of time and peak of each program and
of the ratios ours/peer taken pair by pair. With --previous, an earlier korvaine-render2d runs in
the same rounds (ours, the earlier one, the peer), and its ratios to the peer and ours to it are
printed too."""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SVG_SIZE = (1100, 760)


def write_svg(path, shapes, seed=7):
    """`shapes` shapes in a 1100 × 760 area: a third each of paths (curves and lines, some
    closed and filled), rectangles and circles, with fills, strokes and opacities."""
    rng = random.Random(seed)
    w, h = SVG_SIZE
    with open(path, "w") as out:
        out.write('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
                  'viewBox="0 0 %d %d">\n' % (w, h, w, h))
        for i in range(shapes):
            x, y = rng.uniform(0, w), rng.uniform(0, h)
            fill = "#%06x" % rng.randrange(1 << 24)
            stroke = "#%06x" % rng.randrange(1 << 24)
            width = (0.5, 1, 2, 3)[i % 4]
            paint = 'fill="%s" stroke="%s" stroke-width="%g"' % (
                fill if i % 5 else "none", stroke, width)
            if i % 7 == 0:
                paint += ' fill-opacity="0.6"'
            kind = i % 3
            if kind == 0:
                points = [(x + rng.uniform(-30, 30), y + rng.uniform(-30, 30)) for _ in range(6)]
                d = "M%.2f %.2f C%.2f %.2f %.2f %.2f %.2f %.2f L%.2f %.2f Q%.2f %.2f %.2f %.2f" % (
                    x, y, *points[0], *points[1], *points[2], *points[3], *points[4], *points[5])
                if i % 2:
                    d += " Z"
                out.write('<path d="%s" %s/>\n' % (d, paint))
            elif kind == 1:
                out.write('<rect x="%.2f" y="%.2f" width="%.2f" height="%.2f" rx="%g" %s/>\n' % (
                    x, y, rng.uniform(2, 40), rng.uniform(2, 40), (0, 3)[i % 2], paint))
            else:
                out.write('<circle cx="%.2f" cy="%.2f" r="%.2f" %s/>\n' % (
                    x, y, rng.uniform(1, 25), paint))
        out.write("</svg>\n")


def write_dxf(path, target_bytes, seed=11):
    """Lines, closed and open polylines (some with bulges), circles, arcs and a little text on
    eight layers in a 10000 × 10000 area, until the file has `target_bytes`; returns the entity count."""
    rng = random.Random(seed)
    layers = ["0"] + ["Layer-%d" % k for k in range(1, 8)]
    size = 10000.0
    chunks = []
    chunks.append("  0\nSECTION\n  2\nHEADER\n  9\n$ACADVER\n  1\nAC1015\n  9\n$INSUNITS\n 70\n4\n"
                  "  0\nENDSEC\n")
    chunks.append("  0\nSECTION\n  2\nTABLES\n  0\nTABLE\n  2\nLAYER\n 70\n%d\n" % len(layers))
    for k, name in enumerate(layers):
        chunks.append("  0\nLAYER\n  2\n%s\n 70\n0\n 62\n%d\n  6\nCONTINUOUS\n" % (name, 1 + k))
    chunks.append("  0\nENDTAB\n  0\nENDSEC\n  0\nSECTION\n  2\nENTITIES\n")
    written = sum(len(c) for c in chunks)
    count = 0
    with open(path, "w") as out:
        out.write("".join(chunks))
        batch = []
        while written < target_bytes:
            kind = 4 if count % 40 == 39 else count % 4  # one in 40 is text
            layer = layers[count % len(layers)]
            x, y = rng.uniform(0, size), rng.uniform(0, size)
            head = "  0\n%s\n  5\n%X\n330\n1F\n100\nAcDbEntity\n  8\n%s\n" % (
                ("LINE", "LWPOLYLINE", "CIRCLE", "ARC", "TEXT")[kind], count + 256, layer)
            if count % 6 == 0:
                head += " 62\n%d\n" % (1 + count % 255)
            if kind == 0:
                body = "100\nAcDbLine\n 10\n%.4f\n 20\n%.4f\n 30\n0.0\n 11\n%.4f\n 21\n%.4f\n 31\n0.0\n" % (
                    x, y, x + rng.uniform(-200, 200), y + rng.uniform(-200, 200))
            elif kind == 1:
                vertices = 3 + count % 6
                body = "100\nAcDbPolyline\n 90\n%d\n 70\n%d\n" % (vertices, count % 2)
                for v in range(vertices):
                    body += " 10\n%.4f\n 20\n%.4f\n" % (x + rng.uniform(-150, 150),
                                                       y + rng.uniform(-150, 150))
                    if v == 1 and count % 3 == 0:
                        body += " 42\n0.5\n"
            elif kind == 2:
                body = "100\nAcDbCircle\n 10\n%.4f\n 20\n%.4f\n 30\n0.0\n 40\n%.4f\n" % (x, y, rng.uniform(1, 120))
            elif kind == 3:
                body = "100\nAcDbCircle\n 10\n%.4f\n 20\n%.4f\n 30\n0.0\n 40\n%.4f\n100\nAcDbArc\n 50\n%.2f\n 51\n%.2f\n" % (
                    x, y, rng.uniform(1, 120), rng.uniform(0, 360), rng.uniform(0, 360))
            else:
                body = "100\nAcDbText\n 10\n%.4f\n 20\n%.4f\n 30\n0.0\n 40\n%.2f\n  1\nRoom %d\n" % (
                    x, y, rng.uniform(5, 40), count)
            entity = head + body
            batch.append(entity)
            written += len(entity)
            count += 1
            if len(batch) >= 10000:
                out.write("".join(batch))
                batch = []
        out.write("".join(batch))
        out.write("  0\nENDSEC\n  0\nEOF\n")
    return count


def run_to_end(command):
    """(seconds, peak resident MiB, exit status) of a program that ends by itself."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    error = process.stderr.read().decode(errors="replace").strip()
    process.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        print("  %s exited with %d: %s" % (command[0], code, error[-300:]), flush=True)
    return seconds, usage.ru_maxrss / 1024.0, code


def proc_status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def run_until_idle(command, settle, limit):
    """(seconds until the last growth, VmHWM MiB, VmRSS MiB) of a program that stays open, once
    its resident size has not grown for `settle` seconds."""
    with tempfile.TemporaryDirectory(prefix="drawing-memory-home-") as home:
        config = os.path.join(home, ".config")
        # A first start asks for the units and language in a dialog before it opens the file.
        os.makedirs(os.path.join(config, "LibreCAD"))
        with open(os.path.join(config, "LibreCAD", "LibreCAD.conf"), "w") as settings:
            settings.write("[Startup]\nFirstLoad=0\n")
        environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config)
        start = time.monotonic()
        process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        largest, last_growth = 0, start
        hwm = rss = None
        while process.poll() is None:
            now = time.monotonic()
            rss_kib = proc_status_kib(process.pid, "VmRSS")
            hwm_kib = proc_status_kib(process.pid, "VmHWM")
            if rss_kib is not None:
                rss, hwm = rss_kib, hwm_kib
                if rss_kib > largest + 1024:  # growth of more than 1 MiB
                    largest, last_growth = rss_kib, now
            if now - last_growth >= settle or now - start > limit:
                break
            time.sleep(0.25)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        if hwm is None:
            return None, None, None
        return last_growth - start, hwm / 1024.0, rss / 1024.0


def summary(name, values, unit):
    values = [v for v in values if v is not None]
    if not values:
        return "  %-22s no figures" % name
    return "  %-22s min %9.2f %s  median %9.2f %s" % (name, min(values), unit,
                                                      statistics.median(values), unit)


def compare(title, sides, runs):
    """Runs the alternated rounds and prints the figures; `sides` lists (name, callable giving
    (seconds, peak MiB)), ours first and the peer last; every side but the peer is compared with
    the peer, and ours with each other side, round by round."""
    print(title, flush=True)
    figures = {name: [] for name, _ in sides}
    for run in range(runs):
        for name, measure in sides:
            seconds, peak = measure()
            figures[name].append((seconds, peak))
            print("  run %d %-8s %s  peak %8.1f MiB" % (
                run + 1, name, "%7.2f s" % seconds if seconds is not None else "   no time",
                peak or 0), flush=True)
    for name in figures:
        print(summary(name + " time", [s for s, _ in figures[name]], "s  "))
        print(summary(name + " peak", [p for _, p in figures[name]], "MiB"))
    names = [name for name, _ in sides]
    ours, peer = names[0], names[-1]
    pairings = [(name, peer) for name in names[:-1]] + [(ours, name) for name in names[1:-1]]
    for a_name, b_name in pairings:
        pairs = list(zip(figures[a_name], figures[b_name]))
        label = "ratio" if (a_name, b_name) == (ours, peer) else "%s/%s" % (a_name, b_name)
        print(summary(label + " time", [a[0] / b[0] for a, b in pairs if a[0] and b[0]], "x  "))
        print(summary(label + " peak", [a[1] / b[1] for a, b in pairs if a[1] and b[1]], "x  "),
                      flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("render2d", help="the korvaine-render2d executable")
    parser.add_argument("--runs", type=int, default=3, help="alternated pairs (default 3)")
    parser.add_argument("--svg-shapes", default="20000,200000",
                        help="shape counts of the generated SVGs (default 20000,200000)")
    parser.add_argument("--dxf-mb", type=float, default=100,
                        help="size of the generated DXF in MB (default 100; 0 skips it)")
    parser.add_argument("--settle", type=float, default=8.0,
                        help="seconds without growth that end a LibreCAD run (default 8)")
    parser.add_argument("--limit", type=float, default=600.0, help="seconds a run may take")
    parser.add_argument("--keep", help="a folder to write the drawings into and keep them")
    parser.add_argument("--previous",
                        help="a korvaine-render2d of an earlier version, run in the same rounds")
    arguments = parser.parse_args()
    render2d = os.path.abspath(arguments.render2d)
    versions = [("korvaine", render2d)]
    if arguments.previous:
        versions.append(("previous", os.path.abspath(arguments.previous)))

    def ours(drawing, png):
        return [(name, lambda program=program: run_to_end(
                    [program, drawing, png, "--size", "%dx%d" % SVG_SIZE])[:2])
                for name, program in versions]
    folder = arguments.keep or tempfile.mkdtemp(prefix="drawing-memory-")
    os.makedirs(folder, exist_ok=True)
    width, height = SVG_SIZE
    try:
        for shapes in [int(s) for s in arguments.svg_shapes.split(",") if s]:
            svg = os.path.join(folder, "shapes-%d.svg" % shapes)
            if not os.path.exists(svg):
                write_svg(svg, shapes)
            png = os.path.join(folder, "out.png")
            compare("SVG of %d shapes (%.1f MB) at %d x %d: korvaine-render2d vs rsvg-convert" % (
                        shapes, os.path.getsize(svg) / 1e6, width, height),
                    ours(svg, png) + [("peer", lambda: run_to_end(
                        ["rsvg-convert", "-w", str(width), "-h", str(height), "-o", png, svg])[:2])],
                    arguments.runs)
        if arguments.dxf_mb > 0:
            dxf = os.path.join(folder, "drawing-%gMB.dxf" % arguments.dxf_mb)
            if not os.path.exists(dxf):
                count = write_dxf(dxf, int(arguments.dxf_mb * 1e6))
                print("generated %s: %d entities" % (os.path.basename(dxf), count))
            librecad = shutil.which("librecad")
            if not librecad:
                raise SystemExit("drawing_memory_bench: librecad is not installed")
            png = os.path.join(folder, "out.png")

            def peer():
                seconds, hwm, _ = run_until_idle([librecad, dxf], arguments.settle,
                                                 arguments.limit)
                return seconds, hwm
            compare("DXF of %.1f MB: korvaine-render2d (load, prepare, one frame) vs LibreCAD "
                    "open and idle" % (os.path.getsize(dxf) / 1e6),
                    ours(dxf, png) + [("peer", peer)], arguments.runs)
    finally:
        if not arguments.keep:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
