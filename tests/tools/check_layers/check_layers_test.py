#!/usr/bin/env python3
"""Tests of tools/check-layers: a tree with one planted include fails naming the file and the
line, a tree whose includes point down passes, and this repository passes."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
CHECKER = os.path.join(ROOT, "tools", "check-layers")

APP = "apps/korvaine/src/"

# A clean tree: every include points down or sideways.
CLEAN = {
    "libs/base/text.h": '#pragma once\n#include <string>\n',
    "libs/geometry2d/geometry.h": '#pragma once\n#include "libs/base/text.h"\n',
    "formats/xml/xml.h": '#pragma once\n#include "libs/base/text.h"\n',
    "platform/shell/shell.cpp": '#include <SDL2/SDL.h>\n#include "libs/base/text.h"\n',
    APP + "document/document.h": '#pragma once\n#include "formats/xml/xml.h"\n',
    APP + "app/update/update.cpp": '#include <SDL2/SDL_scancode.h>\n#include "' + APP + 'document/document.h"\n',
}

# (file, planted include): each must be reported on the planted line.
UPWARD = [
    ("libs/geometry2d/planted.h", '#include "formats/xml/xml.h"'),
    ("libs/base/planted.cpp", '#include "platform/shell/shell.h"'),
    ("libs/base/planted.h", '#include "native/korvaine_pt/api.h"'),
    ("formats/xml/planted.cpp", '#include "' + APP + 'document/document.h"'),
    ("platform/shell/planted.cpp", '#include "' + APP + 'app/update/update.h"'),
    (APP + "document/planted.cpp", '#include "' + APP + 'app/update/update.h"'),
    (APP + "document/gltf/planted.h", '#  include "' + APP + 'gpu_3d_renderer/scene_upload.h"'),
    (APP + "gpu_3d_renderer/planted.cpp", '#include "' + APP + 'app/update/update.h"'),
    (APP + "instance/planted.cpp", '#include "' + APP + 'app/state/state.h"'),
    ("formats/xml/planted_sdl.cpp", "#include <SDL2/SDL.h>"),
    (APP + "document/planted_sdl.cpp", '#include "SDL.h"'),
]


def plant(root, files):
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(text)


def check(root):
    result = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
    return result.returncode, result.stdout


class CheckLayers(unittest.TestCase):
    def test_a_tree_whose_includes_point_down_passes(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, CLEAN)
            self.assertEqual(check(root), (0, ""))

    def test_an_upward_include_fails_with_its_file_and_line(self):
        for relative, include in UPWARD:
            with self.subTest(file=relative), tempfile.TemporaryDirectory() as root:
                plant(root, CLEAN)
                plant(root, {relative: "#pragma once\n// planted\n" + include + "\n"})
                status, output = check(root)
                self.assertEqual(status, 1, output)
                self.assertIn(f"{relative}:3: ", output)
                self.assertIn(include.strip(), output)

    def test_a_commented_include_is_not_read(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, CLEAN)
            plant(root, {"libs/base/notes.h": '// #include "apps/korvaine/src/app/state/state.h"\n'})
            self.assertEqual(check(root), (0, ""))

    def test_this_repository_passes(self):
        status, output = check(ROOT)
        self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()
