#!/usr/bin/env python3
"""Tests of tools/generate-notices.

fake_tree: on copyright files written here (two machine-readable ones, one free-form) and a
package table in place of dpkg-query, the document equals expected_notices.txt byte for byte
(KORVAINE_UPDATE_REFERENCES=1 rewrites it; review the difference before committing).
tiny_build: a two-file Ninja build; the packages of a header and a library it starts using
appear in the next document without any edit.
viewer_build: the viewer's own document lists the packages of its direct shared libraries
(readelf -d), of the system archives on its link line and of the header-only JSON library,
with the versions dpkg-query gives.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
GENERATOR = os.path.join(ROOT, "tools", "generate-notices")
BUILD_DIR = os.environ.get("KORVAINE_BUILD_DIR", "")


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def index_of(document):
    """{package: (version, expression)} from the document's index lines."""
    header = document.split("-" * 79 + "\n", 1)[0]
    entries = {}
    for line in header.split("\n"):
        if line.startswith("- "):
            name_version, expression = line[2:].split(": ", 1)
            name, version = name_version.split(" ", 1)
            entries[name] = (version, expression)
    return entries


def dpkg_version(package):
    return run(["dpkg-query", "-W", "-f=${Version}", package])


def owner(path):
    real = os.path.realpath(path)
    for candidate in (real, re.sub(r"^/usr/lib/", "/lib/", real), re.sub(r"^/lib/", "/usr/lib/", real)):
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(":", 1)[0].split(",")[0].strip()
    raise AssertionError(f"no package owns {path}")


class FakeTree(unittest.TestCase):
    def test_writes_the_expected_document(self):
        with tempfile.TemporaryDirectory() as tmp:
            docs = os.path.join(tmp, "doc")
            files = {
                "libalpha1": "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                             "Upstream-Name: alpha\nSource: https://alpha.example/src\n\n"
                             "Files: *\nCopyright: 2020 Alpha Authors\nLicense: MIT\n\n"
                             "Files: debian/*\nCopyright: 2021 A Packager\nLicense: GPL-2+ or MIT\n\n"
                             "License: MIT\n Permission is hereby granted, free of charge.\n .\n"
                             " The above copyright notice shall be included.\n\n"
                             "License: GPL-2+\n This program is free software.\n",
                "libbeta-dev": "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                               "Source: https://beta.example\n\n"
                               "Files: *\nCopyright: 2019 Beta\nLicense: Zlib\n"
                               " This software is provided 'as-is'.\n",
                "fonts-gamma": "This package was made by Gamma.\r\n\r\nIt may be copied freely.\r\n",
            }
            for package, text in files.items():
                os.makedirs(os.path.join(docs, package))
                with open(os.path.join(docs, package, "copyright"), "w", encoding="utf-8", newline="") as f:
                    f.write(text)
            info = os.path.join(tmp, "info.json")
            with open(info, "w", encoding="utf-8") as f:
                f.write('{"libalpha1": {"version": "1.2-3", "homepage": "", "source": "alpha", "roles": ["shared"]},'
                        ' "libbeta-dev": {"version": "1:0.9", "homepage": "https://beta.example/home",'
                        ' "source": "beta", "roles": ["header", "static"]},'
                        ' "fonts-gamma": {"version": "7", "homepage": "", "source": "gamma", "roles": ["font"]}}')
            out = os.path.join(tmp, "notices.txt")
            run([sys.executable, GENERATOR, "--output", out, "--doc-root", docs, "--package-info", info,
                 "--packages", "libbeta-dev", "fonts-gamma", "libalpha1"])
            with open(out, "rb") as f:
                actual = f.read()
        expected_path = os.path.join(HERE, "expected_notices.txt")
        if os.environ.get("KORVAINE_UPDATE_REFERENCES") == "1":
            with open(expected_path, "wb") as f:
                f.write(actual)
        with open(expected_path, "rb") as f:
            self.assertEqual(actual.decode("utf-8"), f.read().decode("utf-8"))


class TinyBuild(unittest.TestCase):
    def write(self, path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def build_and_generate(self, folder, includes, libraries):
        self.write(os.path.join(folder, "main.c"),
                   "".join(f"#include <{h}>\n" for h in includes) + "int main(void) { return 0; }\n")
        self.write(os.path.join(folder, "build.ninja"),
                   "rule cc\n  command = cc -MD -MF $out.d -c $in -o $out\n  deps = gcc\n  depfile = $out.d\n"
                   f"rule link\n  command = cc $in -o $out {' '.join('-l' + l for l in libraries)}\n"
                   "build main.o: cc main.c\nbuild app: link main.o\n")
        run(["ninja", "-C", folder])
        out = os.path.join(folder, "notices.txt")
        run([sys.executable, GENERATOR, "--output", out, "--ninja", "ninja", "--build-dir", folder,
             "--source-dir", folder, "--target", "app", "--cache", os.path.join(folder, "dpkg.json")])
        with open(out, encoding="utf-8") as f:
            return index_of(f.read())

    def test_a_new_header_and_library_appear_without_an_edit(self):
        with tempfile.TemporaryDirectory() as folder:
            before = self.build_and_generate(folder, ["zlib.h"], ["z"])
            self.assertIn("zlib1g-dev", before)
            self.assertIn("zlib1g", before)
            self.assertNotIn("libpng-dev", before)
            after = self.build_and_generate(folder, ["zlib.h", "png.h"], ["z", "png"])
            self.assertIn("libpng-dev", after)
            self.assertIn(owner("/usr/lib/x86_64-linux-gnu/libpng16.so"), after)
            self.assertEqual(after["libpng-dev"][0], dpkg_version("libpng-dev"))


@unittest.skipUnless(BUILD_DIR, "KORVAINE_BUILD_DIR names the viewer's build")
class ViewerBuild(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(BUILD_DIR, "apps/korvaine/src/third_party_notices.txt"), encoding="utf-8") as f:
            self.index = index_of(f.read())
        self.viewer = os.path.join(BUILD_DIR, "apps/korvaine/src/korvaine")

    def expect_listed(self, package):
        self.assertIn(package, self.index)
        self.assertEqual(self.index[package][0], dpkg_version(package), package)

    def test_lists_the_packages_of_the_direct_shared_libraries(self):
        dynamic = run(["readelf", "-d", self.viewer])
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        self.assertTrue(needed)
        folders = ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib"]
        for soname in needed:
            # The sanitizer runtimes are linked only into instrumented test builds, never into
            # the program that is shipped, whose notices these are.
            if re.match(r"lib(asan|ubsan|lsan|tsan)\.so", soname):
                continue
            path = next((os.path.join(d, soname) for d in folders if os.path.exists(os.path.join(d, soname))), None)
            self.assertIsNotNone(path, soname)
            self.expect_listed(owner(path))

    def test_lists_the_linked_archives_and_header_only_libraries(self):
        for package in ("libimgui-dev", "glslang-dev", "nlohmann-json3-dev", "libembree3-3", "fonts-dejavu-core"):
            self.expect_listed(package)


if __name__ == "__main__":
    unittest.main(verbosity=2)
