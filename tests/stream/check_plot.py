#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end checks of fenwo-ac-stream --plot on recordings joined from the
fixtures: the picture parses as XML, renders with rsvg-convert, holds the
expected class rows in order, the right band for each model, escaped names,
and stays within its column and size caps for an hour of audio."""
import argparse
import base64
import os
import shlex
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
ARGS = None


def recording(name):
    with open(os.path.join(ARGS.fixtures, "recordings", name + ".raw"), "rb") as f:
        return f.read()


def model(name):
    return os.path.join(ARGS.fixtures, "models", name + ".tflite")


def stream(args, cwd, class_map=None):
    class_map = class_map or os.path.join(ARGS.fixtures, "yamnet_class_map.csv")
    command = shlex.split(ARGS.launcher) + [ARGS.stream, "--class-map", class_map]
    return subprocess.run(command + args, cwd=cwd, capture_output=True, text=True)


def class_rows(root):
    return [t.text for t in root.iter(SVG + "text") if t.get("class") == "class-name"]


def png_sizes(root):
    """Width and height of every embedded PNG, from its header."""
    sizes = []
    for image in root.iter(SVG + "image"):
        data = base64.b64decode(image.get("href").split(",", 1)[1])
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        sizes.append(struct.unpack(">II", data[16:24]))
    return sizes


def heat_map_right_edge(root):
    """Where the heat map's drawing ends: its image, cut by the viewport
    around it."""
    heat = next(g for g in root.iter(SVG + "g") if g.get("id") == "heatmap")
    view = heat.find(SVG + "svg")
    image = view.find(SVG + "image")
    return float(view.get("x")) + min(float(view.get("width")), float(image.get("width")))


def time_axis_right_edge(root):
    axis = next(g for g in root.iter(SVG + "g") if g.get("id") == "time-axis")
    return float(axis.find(SVG + "line").get("x2"))


class PlotTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.cwd = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, data):
        with open(os.path.join(self.cwd, name), "wb") as f:
            f.write(data)

    def parse(self, name):
        path = os.path.join(self.cwd, name)
        root = ET.parse(path).getroot()
        rendered = subprocess.run([ARGS.rsvg, path, "-o", path + ".png"], capture_output=True)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        with open(path + ".png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        return root

    def test_bark_speech_silence(self):
        self.write("heard.raw", recording("dog_bark") + recording("speech_yes")
                   + recording("digital_silence"))
        self.write("again.raw", recording("dog_bark") + recording("speech_yes"))
        for name, inputs, pictures, band, absent in [
                ("yamnet_v1", ["heard.raw"], ["one.svg"], "spectrogram", "envelope"),
                ("yamnet_v2", ["heard.raw", "again.raw"],
                 ["two-heard.raw.svg", "two-again.raw.svg"], "envelope", "spectrogram")]:
            with self.subTest(model=name):
                run = stream(["--plot", pictures[0] if len(inputs) == 1 else "two.svg",
                              model(name)] + inputs, self.cwd)
                self.assertEqual(run.returncode, 0, run.stderr)
                for picture in pictures:
                    root = self.parse(picture)
                    rows = class_rows(root)
                    self.assertEqual(len(rows), 10)
                    # Rows in the order the classes were first heard.
                    self.assertLess(rows.index("Dog"), rows.index("Speech"))
                    ids = {g.get("id") for g in root.iter(SVG + "g")}
                    self.assertIn(band, ids)
                    self.assertNotIn(absent, ids)
                    title = root.find(SVG + "text").text
                    self.assertIn(name + ".tflite", title)

    def test_the_heat_map_reaches_the_end_of_the_audio(self):
        # One window (0.975 s), windows ending evenly (2.925 s), and a partial
        # last window (1.3 s): each window's column covers its audio, up to
        # the input's end and no further.
        bark = recording("dog_bark")
        for name, audio in [("one.raw", bark), ("three.raw", bark * 3),
                            ("partial.raw", (bark * 2)[:41600])]:
            with self.subTest(input=name):
                self.write(name, audio)
                run = stream(["--plot", name + ".svg", model("yamnet_v2"), name], self.cwd)
                self.assertEqual(run.returncode, 0, run.stderr)
                root = self.parse(name + ".svg")
                self.assertAlmostEqual(heat_map_right_edge(root), time_axis_right_edge(root),
                                       places=1)

    def test_names_are_escaped_and_failures_reported(self):
        with open(os.path.join(ARGS.fixtures, "yamnet_class_map.csv"), "rb") as f:
            class_map = f.read().replace(b"69,/m/0bt9lr,Dog\r\n",
                                         b'69,/m/0bt9lr,"Dog <b> & ""friends"""\r\n')
        self.write("names.csv", class_map)
        self.write("bark.raw", recording("dog_bark"))
        run = stream(["--plot", "bark.svg", model("yamnet_v2"), "bark.raw"], self.cwd,
                     class_map="names.csv")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.cwd, "bark.svg"), encoding="utf-8") as f:
            self.assertIn("Dog &lt;b&gt; &amp; &quot;friends&quot;", f.read())
        self.assertIn('Dog <b> & "friends"', class_rows(self.parse("bark.svg")))

        # An unwritable place: the input's records still come, the picture's
        # failure is named, the exit status says so, nothing is left behind.
        run = stream(["--plot", "missing/bark.svg", model("yamnet_v2"), "bark.raw"], self.cwd)
        self.assertEqual(run.returncode, 1)
        self.assertIn("bark.raw: --plot:", run.stderr)
        self.assertEqual(len(run.stdout.splitlines()), 1)

    @unittest.skipIf(os.environ.get("FENWO_PLOT_SKIP_HOUR"), "an hour is too slow here")
    def test_an_hour_stays_within_the_caps(self):
        pieces = recording("dog_bark") + recording("speech_yes") + recording("rain")
        hour = (pieces * (3600 * 32000 // len(pieces) + 1))[:3600 * 32000]
        self.write("hour.raw", hour)
        del hour
        # Windows a whole window apart: half the work, still 3 692 windows for
        # 2 000 columns.
        run = stream(["--threads", "2", "--hop", "0.975", "--plot", "hour.svg",
                      model("yamnet_v1"), "hour.raw"], self.cwd)
        self.assertEqual(run.returncode, 0, run.stderr)
        size = os.path.getsize(os.path.join(self.cwd, "hour.svg"))
        self.assertLess(size, 2 * 1024 * 1024)
        for width, _ in png_sizes(self.parse("hour.svg")):
            self.assertLessEqual(width, 2000)
        print(f"one hour: {size} bytes", file=sys.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--stream", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--rsvg", default="rsvg-convert")
    parser.add_argument("--launcher", default="")
    ARGS, rest = parser.parse_known_args()
    if not os.path.isdir(ARGS.fixtures):
        print(f"shared fixtures not found in {ARGS.fixtures}: skipped", file=sys.stderr)
        sys.exit(77)  # CTest's SKIP_RETURN_CODE
    unittest.main(argv=[sys.argv[0]] + rest)
