#!/usr/bin/env python3
"""Checks `vorni response`: the SVG parses as XML, has axes labels and the ten
band markers, and its curve agrees within 0.1 dB with the product of the ten
peaking sections computed here from the Audio EQ Cookbook formulas."""
import cmath
import math
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

CENTRES = [30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000]
RATE = 44100.0
Q = 0.8
NS = "{http://www.w3.org/2000/svg}"


def peaking_db(f, f0, gain_db):
    a = 10.0 ** (gain_db / 40.0)
    w0 = 2.0 * math.pi * f0 / RATE
    alpha = math.sin(w0) / (2.0 * Q)
    b = [1.0 + alpha * a, -2.0 * math.cos(w0), 1.0 - alpha * a]
    den = [1.0 + alpha / a, -2.0 * math.cos(w0), 1.0 - alpha / a]
    z1 = cmath.exp(-1j * 2.0 * math.pi * f / RATE)
    h = (b[0] + b[1] * z1 + b[2] * z1 * z1) / (den[0] + den[1] * z1 + den[2] * z1 * z1)
    return 20.0 * math.log10(abs(h))


def curve(svg_path):
    root = ET.parse(svg_path).getroot()
    assert root.tag == NS + "svg", root.tag
    left = float(root.get("data-plot-left"))
    top = float(root.get("data-plot-top"))
    width = float(root.get("data-plot-width"))
    height = float(root.get("data-plot-height"))
    fmin, fmax = float(root.get("data-min-hz")), float(root.get("data-max-hz"))
    db_top, db_bottom = float(root.get("data-top-db")), float(root.get("data-bottom-db"))
    texts = "".join(t.text or "" for t in root.iter(NS + "text"))
    for label in ("frequency (Hz)", "gain (dB)", "1k", "10k", "100"):
        assert label in texts, "missing label " + label
    bands = sorted(float(l.get("data-hz")) for l in root.iter(NS + "line") if l.get("class") == "band")
    assert bands == CENTRES, bands
    polyline = [p for p in root.iter(NS + "polyline") if p.get("id") == "response"]
    assert len(polyline) == 1
    points = []
    for pair in polyline[0].get("points").split():
        x, y = (float(v) for v in pair.split(","))
        f = fmin * (fmax / fmin) ** ((x - left) / width)
        db = db_top - (y - top) / height * (db_top - db_bottom)
        points.append((f, db))
    assert len(points) > 200, len(points)
    assert points[0][0] < 21 and points[-1][0] > 19000
    return points


def check(vorni, args, gains, tmp):
    path = os.path.join(tmp, "r.svg")
    subprocess.run([vorni, "response", *args, "--svg", path], check=True, stdout=subprocess.DEVNULL)
    worst = 0.0
    for f, db in curve(path):
        want = sum(peaking_db(f, f0, g) for f0, g in zip(CENTRES, gains) if g != 0.0)
        worst = max(worst, abs(db - want))
    assert worst < 0.1, "%s: curve is %.3f dB off the cookbook response" % (args, worst)
    return curve(path)


def main():
    vorni = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        cases = [
            (["--eq-band", "1000=6"], [0, 0, 0, 0, 0, 6, 0, 0, 0, 0]),
            (["--eq", "4,-3,2,0,0,-6,1,3,-2,5"], [4, -3, 2, 0, 0, -6, 1, 3, -2, 5]),
            (["--eq-band", "30=-12", "--eq-band", "16000=9"], [-12, 0, 0, 0, 0, 0, 0, 0, 0, 9]),
            ([], [0] * 10),
        ]
        for args, gains in cases:
            try:
                points = check(vorni, args, gains, tmp)
                # A single band reads its own gain at its centre.
                if sum(1 for g in gains if g) == 1:
                    band = next(i for i, g in enumerate(gains) if g)
                    f, db = min(points, key=lambda p: abs(math.log(p[0] / CENTRES[band])))
                    assert abs(db - gains[band]) < 0.1, (f, db)
                print("PASS", args)
            except (AssertionError, subprocess.CalledProcessError, ET.ParseError) as e:
                failures += 1
                print("FAIL", args, e)
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
