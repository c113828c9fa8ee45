#!/usr/bin/env python3
"""Denoising quality of glTF models as the viewer path-traces them: each model goes through the
importer, the material atlases and the viewer's 3D frame (ground, environment lighting, frame
delivery) in korvaine-render-probe's display mode 4, and its linear HDR capture is compared
with the settled view of the same model. The core library's own benchmark
(bench/native/korvaine_pt/denoise_quality_bench.cpp) measures synthetic scenes made in memory;
this one measures what a file goes through.

The two models are written here: "textured", a 2.8 x 2.8 floor and a sphere of radius 0.6
mapped with a 128 x 128 checker of 16-texel cells whose texels vary by up to 12 per cent
(roughness 0.6; the floor's edges lie in the view, against the viewer's ground), and "glossy",
a grey floor with a gold metal sphere (roughness 0.25), a red dielectric one (0.2) and a pale
metal one (0.35).

Figures, each an RMSE of premultiplied linear RGB (colour times coverage, as the view shows it
over its background) against the reference:
- raw N: no denoiser, N samples (one per delivered frame of a still view);
- spatial N: the guided spatial filter over N samples, as a ratio of raw N (goal: at most 0.5 at
  4 samples, below 1 at every count);
- orbit: the temporal denoiser after 16 frames of a 2-degree-per-frame orbit, as a ratio of raw 4
  (goal: at most 0.35). The last delivered image of a moving view is the one the previous frame
  asked for, so the reference is taken at that frame's yaw;
- still 16: the temporal denoiser after 16 frames of a still view, as a ratio of raw 4;
- turn: the temporal denoiser 4 frames after the view turns by 46 degrees, which resets its
  history (8 frames of the view turned away before it), as a ratio of raw 4 (goal: at most
  0.35). The view looks down at the probe's pitch of 25 degrees, so that takes 51.1 degrees of
  yaw (45 and less are reprojected). The frame that turns still shows the image asked for before
  it, so the fourth image of the new view is delivered one frame later; and the same after 30
  degrees of yaw, which the history is reprojected across (light that moves with the view, a
  floor's sheen, then changes at once);
- the orbit's mean brightness against its reference's (a history that lags behind light moving
  with the view darkens or brightens the whole view), and the textured model's orbit again
  under two more lightings: warm_cool, whose studio lights' highlights on the floors move as
  the view turns, and the HDR environment historic_cloister_passage, whose bright opening
  gives the floors a sheen that does.
The reference is 256 samples of the still view (the viewer settles a still view at 256 samples
or, when they took less than a second, a few more), so it holds noise of its own: with S samples
a ratio to raw 4 cannot fall below about sqrt(4 / S) (0.125 at 256). Each figure is printed as measured and, in
brackets, with that share taken out (sqrt(ratio^2 - 4 / S)). Seeds follow the frame counter,
but which frame a background render is delivered in depends on timing, so figures move by about
0.002 between runs. The glossy model's figures rest on its few highlight pixels (they hold
nearly all of its squared error), so other random numbers move them much more: drawing a few
more per pixel moved its orbit figure between 0.25 and 0.35.

Run from the repository after building the default preset, with Debian's python3-numpy:
  /usr/bin/python3 bench/apps/korvaine/src/gpu_3d_renderer/path_tracing/denoise_gltf_bench.py [--size 128x128]
"""

import argparse
import base64
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), *[".."] * 6))
PROBE = os.path.join(ROOT, "build", "default", "tools", "korvaine_render_probe", "korvaine-render-probe")
ORBIT_START, ORBIT_STEP, ORBIT_FRAMES = 5.0, 2.0, 16
YAW = ORBIT_START + ORBIT_STEP * (ORBIT_FRAMES - 1)  # where the orbit ends, and the still views' yaw
REFERENCE_SAMPLES = 256
TURN_DEGREES, TURN_BEFORE, TURN_AFTER = 46.0, 8, 4
PITCH = 25.0  # the render probe's
# The yaw that turns the view direction by TURN_DEGREES at PITCH.
TURN_YAW = math.degrees(math.acos((math.cos(math.radians(TURN_DEGREES)) - math.sin(math.radians(PITCH)) ** 2) /
                                  math.cos(math.radians(PITCH)) ** 2))


def png_rgba(pixels):
    height, width, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def sphere(radius, centre, rings=32, segments=64):
    positions, normals, uvs, indices = [], [], [], []
    for r in range(rings + 1):
        theta = math.pi * r / rings
        for k in range(segments + 1):
            phi = 2 * math.pi * k / segments
            n = (math.sin(theta) * math.cos(phi), math.cos(theta), math.sin(theta) * math.sin(phi))
            normals.append(n)
            positions.append(tuple(c + radius * v for c, v in zip(centre, n)))
            uvs.append((k / segments, r / rings))
    for r in range(rings):
        for k in range(segments):
            a = r * (segments + 1) + k
            b = a + segments + 1
            indices += [a, a + 1, b, a + 1, b + 1, b]
    return positions, normals, uvs, indices


def floor(half, y):
    positions = [(-half, y, -half), (half, y, -half), (half, y, half), (-half, y, half)]
    return positions, [(0, 1, 0)] * 4, [(0, 0), (1, 0), (1, 1), (0, 1)], [0, 2, 1, 0, 3, 2]


def write_gltf(path, meshes, materials, texture=None):
    """One node per mesh, mesh i with material i, everything embedded as data URIs."""
    blob, views, accessors, gltf_meshes = bytearray(), [], [], []

    def view(data, target):
        while len(blob) % 4:
            blob.append(0)
        views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data), "target": target})
        blob.extend(data)
        return len(views) - 1

    for i, (positions, normals, uvs, indices) in enumerate(meshes):
        first = len(accessors)
        p = np.array(positions, np.float32)
        accessors += [
            {"bufferView": view(p.tobytes(), 34962), "componentType": 5126, "count": len(p), "type": "VEC3",
             "min": p.min(0).tolist(), "max": p.max(0).tolist()},
            {"bufferView": view(np.array(normals, np.float32).tobytes(), 34962), "componentType": 5126,
             "count": len(p), "type": "VEC3"},
            {"bufferView": view(np.array(uvs, np.float32).tobytes(), 34962), "componentType": 5126,
             "count": len(p), "type": "VEC2"},
            {"bufferView": view(np.array(indices, np.uint32).tobytes(), 34963), "componentType": 5125,
             "count": len(indices), "type": "SCALAR"},
        ]
        gltf_meshes.append({"primitives": [{"attributes": {"POSITION": first, "NORMAL": first + 1,
                                                           "TEXCOORD_0": first + 2},
                                            "indices": first + 3, "material": i}]})
    document = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": list(range(len(meshes)))}],
                "nodes": [{"mesh": i} for i in range(len(meshes))], "meshes": gltf_meshes,
                "materials": materials, "accessors": accessors, "bufferViews": views,
                "buffers": [{"byteLength": len(blob), "uri": "data:application/octet-stream;base64," +
                             base64.b64encode(bytes(blob)).decode()}]}
    if texture is not None:
        document["images"] = [{"uri": "data:image/png;base64," + base64.b64encode(png_rgba(texture)).decode()}]
        document["textures"] = [{"source": 0}]
    with open(path, "w") as f:
        json.dump(document, f)


def write_models(folder):
    grain = np.random.default_rng(7).random((128, 128))
    cells = ((np.arange(128)[None, :] // 16 + np.arange(128)[:, None] // 16) % 2 == 0)[..., None]
    colour = np.where(cells, [180.0, 80.0, 50.0], [235.0, 220.0, 190.0]) * (0.88 + 0.24 * grain)[..., None]
    texture = np.concatenate([np.minimum(colour, 255), np.full((128, 128, 1), 255.0)], -1).astype(np.uint8)
    checker = {"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}, "metallicFactor": 0, "roughnessFactor": 0.6}}
    write_gltf(os.path.join(folder, "textured.gltf"), [floor(1.4, -0.4), sphere(0.6, (0.6, 0.2, 0))],
               [checker, checker], texture)

    def material(rgb, metallic, roughness):
        return {"pbrMetallicRoughness": {"baseColorFactor": rgb + [1], "metallicFactor": metallic,
                                         "roughnessFactor": roughness}}

    write_gltf(os.path.join(folder, "glossy.gltf"),
               [floor(2, -0.5), sphere(0.45, (-1, -0.05, 0)), sphere(0.45, (0, -0.05, 0)), sphere(0.45, (1, -0.05, 0))],
               [material([0.6, 0.6, 0.6], 0, 0.5), material([1.0, 0.77, 0.34], 1, 0.25),
                material([0.8, 0.1, 0.08], 0, 0.2), material([0.9, 0.9, 0.95], 1, 0.35)])


def read_exr(path):
    """Scan-line OpenEXR of 32-bit float channels, uncompressed, ZIPS or ZIP: name -> 2D array."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x76\x2f\x31\x01":
        raise ValueError(path + " is not OpenEXR")
    at, attributes = 8, {}
    while data[at] != 0:
        end = data.index(b"\0", at)
        name = data[at:end].decode()
        at = data.index(b"\0", end + 1) + 1
        size = struct.unpack_from("<i", data, at)[0]
        attributes[name] = data[at + 4:at + 4 + size]
        at += 4 + size
    at += 1
    channels, names = attributes["channels"], []
    q = 0
    while channels[q] != 0:
        end = channels.index(b"\0", q)
        names.append(channels[q:end].decode())
        if struct.unpack_from("<i", channels, end + 1)[0] != 2:
            raise ValueError(path + ": only 32-bit float channels are read")
        q = end + 17
    x0, y0, x1, y1 = struct.unpack("<4i", attributes["dataWindow"])
    width, height = x1 - x0 + 1, y1 - y0 + 1
    compression = attributes["compression"][0]
    lines = {0: 1, 2: 1, 3: 16}[compression]
    offsets = struct.unpack_from("<%dQ" % ((height + lines - 1) // lines), data, at)
    image = np.zeros((height, width, len(names)), np.float32)
    for offset in offsets:
        y, size = struct.unpack_from("<ii", data, offset)
        chunk = data[offset + 8:offset + 8 + size]
        count = min(lines, y1 + 1 - y)
        if compression != 0 and size < count * width * len(names) * 4:
            # Undo the predictor (each byte is the previous one plus it, minus 128), then the
            # split of the bytes into even and odd halves.
            t = np.frombuffer(zlib.decompress(chunk), np.uint8).astype(np.int64)
            t[1:] -= 128
            t = (np.cumsum(t) & 0xFF).astype(np.uint8)
            half = (len(t) + 1) // 2
            raw = np.empty(len(t), np.uint8)
            raw[0::2], raw[1::2] = t[:half], t[half:]
        else:
            raw = np.frombuffer(chunk, np.uint8)
        rows = np.frombuffer(raw.tobytes(), "<f4").reshape(count, len(names), width)
        image[y - y0:y - y0 + count] = rows.transpose(0, 2, 1)
    return {name: image[:, :, i] for i, name in enumerate(names)}


class Probe:
    def __init__(self, binary, size, folder):
        self.binary, self.size, self.folder, self.runs = binary, size, folder, 0

    def render(self, model, denoise, frames=None, yaw=YAW, orbit=None, preset=None, turn=None):
        """Premultiplied linear RGB of the last shown view."""
        self.runs += 1
        capture = os.path.join(self.folder, "capture%d.exr" % self.runs)
        command = [self.binary, "render", model, os.path.join(self.folder, "shown.png"), "--mode", "4",
                   "--size", self.size, "--yaw", str(yaw), "--capture", capture]
        if frames is not None:
            command += ["--frames", str(frames)]
        if orbit is not None:
            command += ["--orbit", str(orbit)]
        if preset is not None:
            command += ["--preset", preset]
        if turn is not None:
            command += ["--turn", "%d:%.3f" % turn]
        environment = dict(os.environ, KORVAINE_METAL_DENOISE=denoise)
        run = subprocess.run(command, env=environment, capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(command), run.stderr.strip()))
        image = read_exr(capture)
        alpha = np.clip(image["A"], 0, 1).astype(np.float64)
        rgb = np.stack([image["R"], image["G"], image["B"]], -1).astype(np.float64) * alpha[..., None]
        return rgb


def rmse(a, b):
    return float(np.sqrt(((a - b) ** 2).mean()))


def brightness(a, reference):
    """The mean of a against the reference's, in per cent."""
    return "%+.1f %%" % (100.0 * (a.mean() / reference.mean() - 1.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--probe", default=PROBE, help="the korvaine-render-probe binary")
    parser.add_argument("--size", default="128x128", help="view size, WxH")
    arguments = parser.parse_args()
    if not os.access(arguments.probe, os.X_OK):
        sys.exit("No render probe at %s: build the default preset first" % arguments.probe)
    with tempfile.TemporaryDirectory() as folder:
        write_models(folder)
        probe = Probe(arguments.probe, arguments.size, folder)
        for name in ("textured", "glossy"):
            model = os.path.join(folder, name + ".gltf")
            reference = probe.render(model, "off", REFERENCE_SAMPLES)
            floor_share = 4.0 / REFERENCE_SAMPLES

            def ratio(value):
                clean = math.sqrt(max(value * value - floor_share, 0.0))
                return "%.3f (%.3f)" % (value, clean)

            raw, spatial = {}, {}
            for n in (1, 4, 16, 64):
                raw[n] = rmse(probe.render(model, "off", n), reference)
                spatial[n] = rmse(probe.render(model, "spatial", n), reference) / raw[n]
            # The reference of the orbit: the yaw the last delivered image was asked for.
            orbit_reference = probe.render(model, "off", REFERENCE_SAMPLES, YAW - ORBIT_STEP)
            orbit = probe.render(model, "temporal", ORBIT_FRAMES, ORBIT_START, ORBIT_STEP)
            still = probe.render(model, "temporal", 16)
            turned = probe.render(model, "temporal", TURN_BEFORE + 1 + TURN_AFTER, turn=(TURN_BEFORE, TURN_YAW))
            reprojected = probe.render(model, "temporal", TURN_BEFORE + 1 + TURN_AFTER, turn=(TURN_BEFORE, 30.0))
            print("%s: raw RMSE at 1, 4, 16, 64 samples %s" % (name, " / ".join("%.5f" % raw[n] for n in raw)))
            print("  spatial / raw at 1, 4, 16, 64 samples: %s" % " / ".join("%.3f" % spatial[n] for n in spatial))
            print("  spatial / raw at 4 samples: %s" % ratio(spatial[4]))
            print("  temporal orbit, 16 frames / raw 4: %s" % ratio(rmse(orbit, orbit_reference) / raw[4]))
            print("  temporal still, 16 frames / raw 4: %s" % ratio(rmse(still, reference) / raw[4]))
            print("  temporal, %d frames after a %g-degree turn / raw 4: %s, its mean brightness: %s" %
                  (TURN_AFTER, TURN_DEGREES, ratio(rmse(turned, reference) / raw[4]), brightness(turned, reference)))
            print("  temporal, %d frames after 30 degrees of yaw / raw 4: %s, its mean brightness: %s" %
                  (TURN_AFTER, ratio(rmse(reprojected, reference) / raw[4]), brightness(reprojected, reference)))
            print("  temporal orbit's mean brightness against its reference: %s" % brightness(orbit, orbit_reference))
            for preset in ("warm_cool", "historic_cloister_passage") if name == "textured" else ():
                hdr_raw = rmse(probe.render(model, "off", 4, preset=preset),
                               probe.render(model, "off", REFERENCE_SAMPLES, preset=preset))
                hdr_reference = probe.render(model, "off", REFERENCE_SAMPLES, YAW - ORBIT_STEP, preset=preset)
                hdr_orbit = probe.render(model, "temporal", ORBIT_FRAMES, ORBIT_START, ORBIT_STEP, preset=preset)
                print("  under %s: temporal orbit / raw 4: %s, its mean brightness against its reference: %s" %
                      (preset, ratio(rmse(hdr_orbit, hdr_reference) / hdr_raw), brightness(hdr_orbit, hdr_reference)))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
