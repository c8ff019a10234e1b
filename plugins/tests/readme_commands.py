#!/usr/bin/env python3
"""Runs the README's host command lines as written, on an installed copy.

    readme_commands.py --readme README.md --build-dir BUILD --work DIR

The lines are read from README.md each run, so that an edit there is what
gets tested: the block of host commands in "Plug-ins: LV2 and LADSPA"
(lv2apply, ffmpeg, sox, gst-launch-1.0) and the C example's build line.
The build is installed into a scratch prefix with cmake --install; the one
change made to a line is that prefix in place of /usr/local, where the
README installs. The LV2 hosts find the bundle on their default search path,
which holds /usr/local/lib/lv2; here LV2_PATH names the scratch prefix's
lib/lv2 in its place, and pkg-config gets the scratch prefix's pkgconfig
directory the same way. LADSPA_PATH is unset: a line must say where its
plug-in is. Each line runs under bash in a directory holding in.wav, with a
timeout; its output must be the input's length, finite, and changed by the
engine.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

import numpy as np

RATE = 44100
FRAMES = 2 * RATE
TIMEOUT_S = 120
HOSTS = ("lv2apply ", "ffmpeg ", "sox ", "gst-launch-1.0 ")


def sections(text):
    """README.md as {heading: body} for its ## and ### headings."""
    parts = re.split(r"^(#{2,3} .*)$", text, flags=re.M)
    return {parts[i].lstrip("# ").strip(): parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def sh_lines(body):
    lines = []
    for block in re.findall(r"```sh\n(.*?)```", body, flags=re.S):
        lines += [line.strip() for line in block.splitlines() if line.strip() and not line.startswith("#")]
    return lines


def readme_commands(path):
    with open(path, encoding="utf-8") as f:
        parts = sections(f.read())
    hosts = [line for line in sh_lines(parts["Plug-ins: LV2 and LADSPA"]) if line.startswith(HOSTS)]
    c_build = [line for body in parts.values() for line in sh_lines(body)
               if line.startswith("cc examples/enhance_demo.c")]
    found = {host.strip(): sum(line.startswith(host) for line in hosts) for host in HOSTS}
    if found["ffmpeg"] < 2 or min(found.values()) < 1 or len(c_build) != 1:
        fail(f"README.md: expected lv2apply, two ffmpeg, sox and gst-launch-1.0 lines and one C build line, "
             f"found {found} and {len(c_build)}")
    return hosts, c_build[0]


def fail(message):
    print("FAIL " + message)
    sys.exit(1)


def run(command, cwd, env, shell=False):
    print("$ " + (command if shell else " ".join(command)))
    try:
        done = subprocess.run(["bash", "-c", command] if shell else command, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        fail(f"did not finish within {TIMEOUT_S} s: {command}")
    if done.returncode != 0:
        print(done.stdout[-3000:] + done.stderr[-3000:])
        fail(f"exited with {done.returncode}: {command}")
    return done


def write_input(path):
    """Two seconds of 16-bit stereo: a bass line, a chord and noise."""
    t = np.arange(FRAMES) / RATE
    rng = np.random.default_rng(25)
    left = 0.3 * np.sin(2 * np.pi * 55 * t) + 0.1 * np.sin(2 * np.pi * 330 * t)
    right = 0.3 * np.sin(2 * np.pi * 82 * t) + 0.1 * np.sin(2 * np.pi * 2600 * t)
    stereo = np.stack([left, right], axis=1) + 0.03 * rng.standard_normal((FRAMES, 2))
    data = np.round(np.clip(stereo, -1, 1) * 32767).astype("<i2")
    fmt = struct.pack("<HHIIHH", 1, 2, RATE, RATE * 4, 4, 16)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data.nbytes) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", data.nbytes))
        f.write(data.tobytes())
    return data.astype(np.float64) / 32768.0


def decoded(path, env):
    """Any WAV a host writes, as float (frames, 2), through ffmpeg."""
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-ac", "2", "-ar", str(RATE),
                           "-"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT_S)
    if done.returncode != 0:
        fail(f"ffmpeg cannot read {path}: {done.stderr.decode()[-2000:]}")
    return np.frombuffer(done.stdout, dtype="<f4").reshape(-1, 2).astype(np.float64)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    hosts, c_build = readme_commands(args.readme)

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    prefix, run_dir, home = (os.path.join(work, d) for d in ("prefix", "run", "home"))
    for d in (run_dir, home):
        os.makedirs(d)
    for component in ("runtime", "plugins", "development"):
        run(["cmake", "--install", args.build_dir, "--prefix", prefix, "--component", component], work, None)
    libdir = next(os.path.join(prefix, d) for d in ("lib", "lib64") if os.path.isdir(os.path.join(prefix, d, "lv2")))
    env = {key: value for key, value in os.environ.items() if key not in ("LADSPA_PATH", "LV2_PATH")}
    env.update(HOME=home, LV2_PATH=os.path.join(libdir, "lv2"), PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"),
               GST_REGISTRY=os.path.join(work, "gst-registry.bin"))

    original = write_input(os.path.join(run_dir, "in.wav"))
    for line in hosts:
        out = os.path.join(run_dir, "out.wav")
        if os.path.exists(out):
            os.remove(out)
        run(line.replace("/usr/local", prefix), run_dir, env, shell=True)
        if not os.path.isfile(out):
            fail(f"no out.wav from: {line}")
        result = decoded(out, env)
        if len(result) != FRAMES or not np.all(np.isfinite(result)):
            fail(f"out.wav holds {len(result)} frames (expected {FRAMES}) or a non-finite sample: {line}")
        change = float(np.sqrt(np.mean((result - original) ** 2)))
        print(f"  {len(result)} frames, RMS change {change:.4f}, peak {np.max(np.abs(result)):.4f}")
        if change < 0.01:
            fail(f"the output is the input, not enhanced: {line}")
        print(f"PASS {line.split()[0]}")

    shutil.copytree(os.path.join(args.source_dir, "examples"), os.path.join(run_dir, "examples"))
    done = run(c_build.replace("/usr/local", prefix), run_dir, env, shell=True)
    print(done.stdout)
    found = re.search(r"after: +peak +(-?[0-9.]+|-inf) dBFS", done.stdout)
    if not found:
        fail("the C example printed no output peak")
    if float(found.group(1)) > -1.0:
        fail(f"the C example's output peaks at {found.group(1)} dBFS, above its -1 dBTP ceiling")
    print("PASS the C example's build line")


if __name__ == "__main__":
    main()
