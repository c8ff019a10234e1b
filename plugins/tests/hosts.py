#!/usr/bin/env python3
"""Runs vorni's plug-ins in real hosts and compares their output with the
library's own processing of the same float samples.

    hosts.py --lib LIBVORNI --ceiling-lib LIBVORNI_CEILING --lv2-path DIR --ladspa FILE --work DIR CASE

Each CASE is one host (run `hosts.py --help` for the list). The reference is
the shared libraries called through ctypes, as any host of vorni.h and
vorni_ceiling.h would: a fresh engine, the test's controls, the whole file in
one VORNI_Process call of interleaved 32-bit floats, then the output ceiling
at the plug-ins' default, -1 dBTP, in one call. The engine's output does not depend on how a
stream is split into buffers, so a host that hands the plug-in the same
floats gets the same bytes. Every external process runs under a timeout; a
host that hangs fails the case.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import truepeak  # noqa: E402  (tests/truepeak.py: the true-peak meters)

RATE = 48000
SECONDS = 2.0
TIMEOUT_S = 120
QUANTUM_FRAMES = 1024
LV2_URI = "urn:vorni:plugin:stereo"
CEILING_DBTP = -1.0  # the plug-ins' default
PIPEWIRE_CEILING_DBTP = -3.0  # set at run time through the sink's properties
ENGINE_LATENCY_FRAMES = 200  # VORNI_LATENCY_FRAMES, the chain running
LADSPA_LABEL = "vorni_stereo"

# Port symbols in port order (plugins/Ports.h), and the values the hosts set:
# every control away from its default, so that a control a host fails to
# pass changes the output.
CONTROLS = ["bass_boost", "sparkle", "width", "room", "limiter"]
BANDS = ["eq_30", "eq_60", "eq_120", "eq_250", "eq_500", "eq_1k", "eq_2k", "eq_4k", "eq_8k", "eq_16k"]
SETTINGS = {
    "bass_boost": 0.8, "sparkle": 0.6, "width": 0.9, "room": 0.55, "limiter": 0.7,
    "eq_30": -3.0, "eq_60": 4.0, "eq_120": 1.5, "eq_250": 0.0, "eq_500": -1.0,
    "eq_1k": 0.5, "eq_2k": 2.0, "eq_4k": -2.5, "eq_8k": 3.0, "eq_16k": -4.0,
}


class Library:
    """The engine and the output ceiling through their public C functions."""

    def __init__(self, path, ceiling_path):
        self.ceiling = ctypes.CDLL(ceiling_path)
        self.ceiling.VORNI_CeilingCreate.restype = ctypes.c_void_p
        self.ceiling.VORNI_CeilingCreate.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_float]
        self.ceiling.VORNI_CeilingDestroy.argtypes = [ctypes.c_void_p]
        self.ceiling.VORNI_CeilingProcess.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32]
        self.ceiling.VORNI_CeilingLatencyFrames.argtypes = [ctypes.c_void_p]
        self.ceiling.VORNI_CeilingLatencyFrames.restype = ctypes.c_uint32
        self.lib = ctypes.CDLL(path)
        self.lib.VORNI_Init.restype = ctypes.c_void_p
        self.lib.VORNI_Init.argtypes = [ctypes.c_void_p]
        self.lib.VORNI_Destroy.argtypes = [ctypes.c_void_p]
        self.lib.VORNI_Process.argtypes = [ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_uint32] * 5
        for name in ["BassBoost", "Sparkle", "Width", "Room", "Limiter"]:
            getattr(self.lib, "VORNI_Set" + name).argtypes = [ctypes.c_void_p, ctypes.c_float]
        self.lib.VORNI_SetEQGain.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_float]

    def process(self, stereo, settings, ceiling_dbtp=None):
        """stereo: float32 array (frames, 2); returns the enhanced copy, held
        under ceiling_dbtp (the plug-ins' default if None)."""
        handle = self.lib.VORNI_Init(None)
        if not handle:
            raise RuntimeError("VORNI_Init failed")
        try:
            setters = ["BassBoost", "Sparkle", "Width", "Room", "Limiter"]
            for name, setter in zip(CONTROLS, setters):
                getattr(self.lib, "VORNI_Set" + setter)(handle, settings[name])
            for band, name in enumerate(BANDS):
                self.lib.VORNI_SetEQGain(handle, band, settings[name])
            data = np.ascontiguousarray(stereo, dtype="<f4").copy()
            self.lib.VORNI_Process(handle, data.ctypes.data, data.nbytes, RATE, 2, 1, 32)
        finally:
            self.lib.VORNI_Destroy(handle)
        ceiling = self.ceiling.VORNI_CeilingCreate(RATE, 2, CEILING_DBTP if ceiling_dbtp is None else ceiling_dbtp)
        if not ceiling:
            raise RuntimeError("VORNI_CeilingCreate failed")
        self.ceiling.VORNI_CeilingProcess(ceiling, data.ctypes.data, len(data))
        self.ceiling.VORNI_CeilingDestroy(ceiling)
        return data

    def latency(self):
        """The plug-ins' reported latency at the test's controls: the engine's
        look-ahead and the ceiling's."""
        ceiling = self.ceiling.VORNI_CeilingCreate(RATE, 2, CEILING_DBTP)
        frames = self.ceiling.VORNI_CeilingLatencyFrames(ceiling)
        self.ceiling.VORNI_CeilingDestroy(ceiling)
        return ENGINE_LATENCY_FRAMES + frames


def make_input():
    """Two seconds of tones, noise and loud bursts (which the limiter acts
    on), on the 24-bit grid so that a host carrying samples as 32-bit
    integers reads them exactly. Seed printed for a rerun."""
    seed = 1207
    print(f"input: {SECONDS} s stereo at {RATE} Hz, seed {seed}")
    rng = np.random.default_rng(seed)
    t = np.arange(int(RATE * SECONDS)) / RATE
    left = 0.3 * np.sin(2 * np.pi * 55 * t) + 0.2 * np.sin(2 * np.pi * 3100 * t)
    right = 0.3 * np.sin(2 * np.pi * 82 * t + 0.5) + 0.15 * np.sin(2 * np.pi * 7400 * t)
    noise = rng.standard_normal((t.size, 2)) * 0.05
    burst = ((t % 0.5) < 0.1)[:, None] * 2.5
    stereo = (np.stack([left, right], axis=1) + noise) * (1.0 + burst)
    stereo = np.clip(stereo, -0.99, 0.99)
    return (np.round(stereo * 2**23) / 2**23).astype(np.float32)


def write_wav(path, stereo):
    data = np.ascontiguousarray(stereo, dtype="<f4").tobytes()
    fmt = struct.pack("<HHIIHHH", 3, 2, RATE, RATE * 8, 8, 32, 0)  # with cbSize, as non-PCM formats have
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path, expected_rate=RATE):
    """A 32-bit float WAV (plain or extensible) as (frames, channels)."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(blob):
        cid, size = blob[pos:pos + 4], struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        body = blob[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = body
        elif cid == b"data":
            # A streaming writer may leave the size unset.
            data = blob[pos + 8:] if size in (0, 0xFFFFFFFF) or pos + 8 + size > len(blob) else body
            break
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE:
        tag = struct.unpack("<H", fmt[24:26])[0]
    if tag != 3 or bits != 32:
        raise ValueError(f"{path}: format {tag}/{bits} bits, expected 32-bit float")
    if rate != expected_rate:
        raise ValueError(f"{path}: {rate} Hz, expected {expected_rate}")
    samples = np.frombuffer(data[: len(data) // (4 * channels) * 4 * channels], dtype="<f4")
    return samples.reshape(-1, channels)


def ulp_distance(a, b):
    """Largest distance in float32 units in the last place, over all samples."""
    def ordered(x):
        i = np.ascontiguousarray(x, dtype=np.float32).view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return int(np.max(np.abs(ordered(a) - ordered(b)))) if a.size else 0


def compare(host, expected, what, allowed_ulps=0, shift=0, min_frames=None):
    """host[i] against expected[i + shift]; prints the figure the closing
    notes quote; exits non-zero if it exceeds allowed_ulps."""
    frames = min(len(host), len(expected) - shift)
    needed = min_frames if min_frames is not None else len(expected) - shift
    if host.ndim != 2 or host.shape[1] != 2:
        fail(f"{what}: expected stereo output, got shape {host.shape}")
    if frames < needed:
        fail(f"{what}: {len(host)} frames out, expected at least {needed}")
    a, b = host[:frames], expected[shift:shift + frames]
    if np.array_equal(a.view(np.uint32), b.view(np.uint32)):
        print(f"PASS {what}: {frames} frames, bytes identical")
        return
    ulps = ulp_distance(a, b)
    where = int(np.argmax(np.max(np.abs(a - b), axis=1)))
    print(f"{what}: {frames} frames, largest difference {ulps} ULP, "
          f"first at frame {where}: host {a[where]} library {b[where]}")
    if ulps > allowed_ulps:
        fail(f"{what}: more than the {allowed_ulps} ULP the host's conversions allow")
    print(f"PASS {what}: within {allowed_ulps} ULP")


def fail(message):
    print("FAIL " + message)
    sys.exit(1)


def run(cmd, env=None, timeout=TIMEOUT_S):
    print("$ " + " ".join(cmd))
    try:
        done = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        fail(f"{cmd[0]} did not finish within {timeout} s")
    except FileNotFoundError:
        fail(f"{cmd[0]} is not installed (tools/install-deps.sh installs every host)")
    if done.returncode != 0:
        print(done.stdout[-4000:])
        print(done.stderr[-4000:])
        fail(f"{cmd[0]} exited with {done.returncode}")
    return done


class Case:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.lib = Library(args.lib, args.ceiling_lib)
        self.input = make_input()
        self.in_wav = os.path.join(self.work, "in.wav")
        self.out_wav = os.path.join(self.work, "out.wav")
        write_wav(self.in_wav, self.input)
        self.expected = self.lib.process(self.input, SETTINGS)
        args.lv2_path = os.path.abspath(args.lv2_path)
        args.ladspa = os.path.abspath(args.ladspa)
        self.env = dict(os.environ, LV2_PATH=args.lv2_path, LADSPA_PATH=os.path.dirname(args.ladspa))

    def ladspa_values(self):
        return [SETTINGS[name] for name in CONTROLS + BANDS]


def lv2apply(c, env):
    cmd = ["lv2apply", "-i", c.in_wav, "-o", c.out_wav]
    for name in CONTROLS + BANDS:
        cmd += ["-c", name, repr(SETTINGS[name])]
    run(cmd + [LV2_URI], env=env)
    return read_wav(c.out_wav)


def case_lv2apply(c):
    # lv2apply hands over one file's floats unchanged; it does not shift the
    # output by the reported latency, and neither does the library call.
    compare(lv2apply(c, c.env), c.expected, "lv2apply")


def case_ffmpeg_lv2(c):
    controls = "|".join(f"{name}={SETTINGS[name]!r}" for name in CONTROLS + BANDS)
    # Quoted for the filter graph, the colons escaped for the option parser.
    uri = LV2_URI.replace(":", "\\:")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", c.in_wav,
         "-af", f"lv2=plugin='{uri}':controls='{controls}'", "-c:a", "pcm_f32le", c.out_wav], env=c.env)
    compare(read_wav(c.out_wav), c.expected, "ffmpeg lv2 filter")


def case_ffmpeg_ladspa(c):
    # latency=1 makes ffmpeg drop the reported latency from the start and
    # flush it at the end: its output is the libraries', that many frames
    # later, over a stream padded with that much silence.
    latency = c.lib.latency()
    controls = "|".join(f"c{i}={v!r}" for i, v in enumerate(c.ladspa_values()))
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", c.in_wav,
         "-af", f"ladspa=file={c.args.ladspa}:plugin={LADSPA_LABEL}:controls={controls}:latency=1",
         "-c:a", "pcm_f32le", c.out_wav], env=c.env)
    padded = np.concatenate([c.input, np.zeros((latency, 2), np.float32)])
    expected = c.lib.process(padded, SETTINGS)
    compare(read_wav(c.out_wav), expected, "ffmpeg ladspa filter (latency=1)", shift=latency,
            min_frames=len(c.input) - latency)


def case_sox_ladspa(c):
    # sox carries samples as 32-bit integers: the input, on the 24-bit grid,
    # reaches the plug-in exactly; the plug-in's output is clipped to [-1, 1]
    # (the engine's float output is not) and rounded to a step of 2^-31, and
    # sox's float writer rounds that integer to a multiple of 128, a step of
    # 2^-24. The test checks the writer's half-step and one whole integer
    # step, 2^-25 + 2^-31, against the clipped library output (on the
    # ceiling's output, whose small samples are many, sox was seen 0.75 of
    # an integer step beyond the writer's half-step), and reports the
    # largest difference in ULPs.
    values = [repr(v) for v in c.ladspa_values()] + ["0"]  # the latency output port too
    run(["sox", "-V1", c.in_wav, "-e", "floating-point", "-b", "32", c.out_wav,
         "ladspa", c.args.ladspa, LADSPA_LABEL] + values, env=c.env)
    host = read_wav(c.out_wav)
    frames = min(len(host), len(c.expected))
    if frames < len(c.expected):
        fail(f"sox: {len(host)} frames out, expected {len(c.expected)}")
    expected = np.clip(c.expected[:frames], -1.0, 1.0)
    clipped = int(np.count_nonzero(expected != c.expected[:frames]))
    worst = float(np.max(np.abs(host[:frames].astype(np.float64) - expected.astype(np.float64))))
    ulps = ulp_distance(host[:frames], expected)
    bound = 2.0**-25 + 2.0**-31
    print(f"sox ladspa effect: {frames} frames ({clipped} samples clipped), largest absolute difference "
          f"{worst:.3g} (bound {bound:.3g}), {ulps} ULP")
    if worst > bound:
        fail("sox ladspa effect: beyond sox's integer and float-writer rounding")
    print("PASS sox ladspa effect: within sox's rounding")


def gst(c, element_and_properties, what):
    env = dict(c.env, GST_REGISTRY=os.path.join(c.work, "registry.bin"))
    caps = "audio/x-raw,format=F32LE,layout=interleaved"
    run(["gst-launch-1.0", "-q", "filesrc", f"location={c.in_wav}", "!", "wavparse", "!", "audioconvert", "!", caps,
         "!"] + element_and_properties + ["!", "audioconvert", "!", caps, "!", "wavenc", "!", "filesink",
                                           f"location={c.out_wav}"], env=env)
    compare(read_wav(c.out_wav), c.expected, what)


def case_gst_lv2(c):
    # GStreamer names the element after the URI, colons made dashes.
    element = LV2_URI.replace(":", "-")
    # Properties named after the port symbols. GStreamer 1.22 starts a
    # toggle port at false whatever its lv2:default, which would bypass.
    props = [f"{name.replace('_', '-')}={SETTINGS[name]!r}" for name in CONTROLS + BANDS] + ["enabled=true"]
    gst(c, [element] + props, "GStreamer lv2 element")


def case_gst_ladspa(c):
    element = "ladspa-vorni-so-" + LADSPA_LABEL.replace("_", "-")
    # Properties named after the port names.
    names = ["bass-boost", "sparkle", "width", "room", "limiter", "eq-30-hz", "eq-60-hz", "eq-120-hz", "eq-250-hz",
             "eq-500-hz", "eq-1-khz", "eq-2-khz", "eq-4-khz", "eq-8-khz", "eq-16-khz"]
    props = [f"{prop}={SETTINGS[name]!r}" for prop, name in zip(names, CONTROLS + BANDS)]
    gst(c, [element] + props, "GStreamer ladspa element")


def case_validate(c):
    bundle = os.path.join(c.args.lv2_path, "vorni.lv2")
    files = sorted(os.path.join(bundle, f) for f in os.listdir(bundle) if f.endswith(".ttl"))
    done = run(["lv2_validate"] + files)
    report = (done.stdout + done.stderr).strip().splitlines()
    print("\n".join(line for line in report if not line.startswith("Skipping")))
    if not any(line.startswith("Found 0 errors") for line in report):
        fail("lv2_validate reported errors")
    print("PASS lv2_validate")


def case_installed(c):
    # cmake --install into a scratch prefix: the installed binaries must find
    # the installed libvorni through their RPATH, with no build tree in it.
    prefix = os.path.join(c.work, "prefix")
    for component in ("runtime", "plugins"):
        run(["cmake", "--install", c.args.build_dir, "--prefix", prefix, "--component", component])
    libdir = next(os.path.join(prefix, d) for d in ("lib", "lib64") if os.path.isdir(os.path.join(prefix, d, "lv2")))
    for binary in (os.path.join(libdir, "lv2", "vorni.lv2", "vorni.so"), os.path.join(libdir, "ladspa", "vorni.so")):
        found = run(["ldd", binary]).stdout
        for name in ("libvorni.so", "libvorni_ceiling.so"):
            line = next((l for l in found.splitlines() if name in l), "")
            print(line.strip())
            if not line or os.path.realpath(libdir) not in os.path.realpath(line.split("=>")[1].split()[0]):
                fail(f"{binary} does not load the installed {name}")
    if not os.path.isfile(os.path.join(prefix, "share", "vorni", "pipewire", "vorni-sink.conf")):
        fail("the PipeWire drop-in is not installed")
    installed = lv2apply(c, dict(c.env, LV2_PATH=os.path.join(libdir, "lv2")))
    compare(installed, c.expected, "lv2apply on the installed bundle")


class Daemons:
    """Detached daemons, each stopped by its own PID."""

    def __init__(self, work):
        self.work = work
        self.started = []

    def start(self, name, cmd, env, cwd=None):
        log = open(os.path.join(self.work, name + ".log"), "w")
        print("$ " + " ".join(cmd) + " &")
        process = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True, cwd=cwd)
        self.started.append((name, process))
        return process

    def stop_all(self):
        self.stop([process for _, process in self.started])

    @staticmethod
    def stop(processes):
        """SIGTERM, the last started first; SIGKILL after 10 s."""
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)

    def dump_logs(self):
        for name, _ in self.started:
            with open(os.path.join(self.work, name + ".log")) as f:
                print(f"--- {name} log (tail)\n" + f.read()[-3000:])


PIPEWIRE_SERVER_CONF = """
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = %(rate)d
    default.clock.allowed-rates = [ %(rate)d ]
    default.clock.quantum = %(quantum)d
    default.clock.min-quantum = %(quantum)d
    default.clock.max-quantum = %(quantum)d
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver
                 node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Freewheel-Driver
                 priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
    { factory = adapter
        args = { factory.name = support.null-audio-sink node.name = vorni-test-sink
                 media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = %(rate)d
                 priority.session = 5000 priority.driver = 5000
                 monitor.channel-volumes = true } }
]
"""


def wait_for(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.25)
    fail(f"{what} did not appear within {seconds} s")


def pw_node_list(env):
    """(node.name, id) of every node pw-dump lists, duplicates kept."""
    try:
        done = subprocess.run(["pw-dump"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=20)
        objects = json.loads(done.stdout or "[]")
    except (subprocess.TimeoutExpired, json.JSONDecodeError):
        return []
    nodes = []
    for o in objects:
        if o.get("type") == "PipeWire:Interface:Node":
            props = (o.get("info") or {}).get("props") or {}
            if "node.name" in props:
                nodes.append((props["node.name"], o["id"]))
    return nodes


def pw_nodes(env):
    return dict(pw_node_list(env))


def pw_links(env):
    done = subprocess.run(["pw-link", "-l"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=20)
    return done.stdout


def case_pipewire(c):
    # The drop-in cmake --install puts under share/vorni/pipewire, loaded by
    # a headless server beside a null sink; WirePlumber links the graph.
    runtime = os.path.join(c.work, "runtime")
    os.makedirs(runtime, mode=0o700)
    os.chmod(runtime, 0o700)
    config = os.path.join(c.work, "pipewire")
    os.makedirs(os.path.join(config, "vorni-test.conf.d"))
    with open(os.path.join(config, "vorni-test.conf"), "w") as f:
        f.write(PIPEWIRE_SERVER_CONF % {"rate": RATE, "quantum": QUANTUM_FRAMES})
    shutil.copy(c.args.pipewire_conf, os.path.join(config, "vorni-test.conf.d", "vorni-sink.conf"))
    home = os.path.join(c.work, "home")
    os.makedirs(home)
    env = dict(c.env, XDG_RUNTIME_DIR=runtime, PIPEWIRE_RUNTIME_DIR=runtime, HOME=home,
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_STATE_HOME=os.path.join(home, ".state"),
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(runtime, "bus"), PIPEWIRE_DEBUG="2")
    env.pop("PIPEWIRE_REMOTE", None)
    capture = os.path.join(c.work, "capture.wav")
    daemons = Daemons(c.work)
    try:
        daemons.start("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + os.path.join(runtime, "bus")], env)
        wait_for("the session bus", lambda: os.path.exists(os.path.join(runtime, "bus")), 20)
        daemons.start("pipewire", ["pipewire", "-c", "vorni-test.conf"], dict(env, PIPEWIRE_CONFIG_DIR=config))
        wait_for("the PipeWire socket", lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 20)
        daemons.start("wireplumber", ["wireplumber"], env)
        nodes = wait_for("the vorni sink", lambda: (lambda n: n if "vorni" in n and "vorni-test-sink" in n else None)(
            pw_nodes(env)), 30)
        # Controls and the ceiling at run time, as the README shows.
        params = " ".join(f'"vorni:{name}" {SETTINGS[name]!r}' for name in CONTROLS + BANDS)
        params += f' "vorni:ceiling" {PIPEWIRE_CEILING_DBTP!r}'
        run(["pw-cli", "set-param", "vorni", "Props", "{ params = [ " + params + " ] }"], env=env,
            timeout=20)
        recorder = daemons.start("pw-record", ["pw-record", "--target", "vorni-test-sink", "-P",
                                               "{ stream.capture.sink = true }", "--format", "f32", "--rate",
                                               str(RATE), "--channels", "2", capture], env)
        wait_for("the capture stream", lambda: "pw-record" in " ".join(pw_nodes(env)) or
                 "vorni-test-sink:monitor_FL" in pw_links(env), 20)
        time.sleep(0.5)
        run(["pw-play", "--target", "vorni", "--format", "f32", "--rate", str(RATE), "--channels", "2", c.in_wav],
            env=env, timeout=60)
        time.sleep(1.0)
        print(pw_links(env))
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=20)
    except SystemExit:
        daemons.stop_all()
        daemons.dump_logs()
        raise
    daemons.stop_all()
    c.expected = c.lib.process(c.input, SETTINGS, PIPEWIRE_CEILING_DBTP)
    check_capture(c, read_wav(capture), QUANTUM_FRAMES)


def first_sound(stereo):
    frames = np.nonzero(np.any(stereo != 0, axis=1))[0]
    return int(frames[0]) if frames.size else None


def check_capture(c, captured, quantum_frames):
    # The filter-chain starts the plug-in with the graph, on silence, a few
    # cycles before the stream reaches it, and the capture starts at an
    # arbitrary point. The engine's answer to silence is not silence (its
    # anti-denormal offset comes through), so the plug-in's first output
    # frame is where the capture's sound starts, less the library's own
    # first sound on silence; the stream's start is found by
    # cross-correlation with the library's output. The reference is then
    # the library's processing of that much silence followed by the stream,
    # and the capture must equal it bit for bit.
    n = len(c.input)
    silence_answer = first_sound(c.lib.process(np.zeros((4096, 2), np.float32), SETTINGS, PIPEWIRE_CEILING_DBTP))
    heard = first_sound(captured)
    if silence_answer is None or heard is None:
        fail("PipeWire: no sound captured")
    start = heard - silence_answer
    if start < 0:
        fail("PipeWire: the capture began after the plug-in had started")
    reference = c.expected[:, 0].astype(np.float64)
    signal_ = captured[:, 0].astype(np.float64)
    if len(signal_) < len(reference):
        fail(f"PipeWire: captured {len(signal_)} frames, fewer than the {len(reference)} played")
    size = 1 << int(np.ceil(np.log2(len(signal_) + len(reference))))
    correlation = np.fft.irfft(np.fft.rfft(signal_, size) * np.conj(np.fft.rfft(reference, size)), size)
    lag = int(np.argmax(correlation[: len(signal_) - len(reference) + 1]))
    preroll = lag - start
    print(f"PipeWire: {len(captured)} frames captured; the plug-in's output starts at frame {start}, "
          f"the stream at {lag}, after {preroll} frames of silence")
    if preroll < 0:
        fail("PipeWire: the stream starts before the plug-in's output")
    expected = c.lib.process(np.concatenate([np.zeros((preroll, 2), np.float32), c.input]), SETTINGS,
                             PIPEWIRE_CEILING_DBTP)
    heard = captured[start:start + len(expected)]
    differing = np.nonzero(np.any(heard.view(np.uint32) != expected[:len(heard)].view(np.uint32), axis=1))[0]
    same = int(differing[0]) if differing.size else len(heard)
    stream_frames = same - preroll
    # pw-play leaves off the last partial cycles of a file (seen: 1792 of
    # 96000 frames at a 1024-frame quantum): the stream's last two quanta
    # need not arrive.
    print(f"PipeWire: bytes identical over {same} frames: the {preroll} of silence and {stream_frames} of the "
          f"{n} stream frames")
    if stream_frames < n - 2 * quantum_frames:
        ulps = ulp_distance(heard[same:same + 1], expected[same:same + 1])
        fail(f"PipeWire: the capture departs from the library's output at stream frame {stream_frames} "
             f"({ulps} ULP there)")
    print("PASS PipeWire filter-chain: bytes identical")


def peak_materials(c):
    """The demo clip the tool writes and a loud generated master, each as it
    is and with one 1e20 and one -FLT_MAX sample, as float WAVs."""
    demo_dir = os.path.join(c.work, "demo")
    run([c.args.tool, "demo", "--out", demo_dir, "-q"])
    decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", os.path.join(demo_dir, "demo-original.wav"),
                              "-f", "f32le", "-ac", "2", "-"], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=TIMEOUT_S).stdout
    demo = np.frombuffer(decoded, dtype="<f4").reshape(-1, 2)
    materials = [("demo", demo, 44100), ("loud master", truepeak.loud_master(12.0, RATE, seed=22), RATE)]
    for name, audio, rate in list(materials):
        hard = audio.copy()
        hard[len(hard) // 3, 0] = 1e20
        hard[2 * len(hard) // 3, 1] = -np.finfo(np.float32).max
        materials.append((name + " with 1e20 and FLT_MAX", hard, rate))
    return materials


def case_peaks(c):
    # What a listener gets from sox with the LADSPA plug-in and ffmpeg with
    # the LV2 plug-in at their defaults: the true peak at or below the
    # ceiling's -1 dBTP by ffmpeg's meter and by the tests' own reader.
    faults = []
    for name, audio, rate in peak_materials(c):
        source = os.path.join(c.work, "material.wav")
        truepeak.write_float_wav(source, audio, rate)
        uri = LV2_URI.replace(":", "\\:")
        defaults = ["0.5", "0.3", "0.75", "0.4", "0.2"] + ["0"] * 10 + ["0"]  # and the latency output
        hosts = [
            ("sox ladspa", ["sox", "-V1", source, "-e", "floating-point", "-b", "32", c.out_wav, "ladspa",
                            c.args.ladspa, LADSPA_LABEL] + defaults),
            ("ffmpeg lv2", ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-af", f"lv2=plugin='{uri}'",
                            "-c:a", "pcm_f32le", c.out_wav]),
        ]
        for host, cmd in hosts:
            run(cmd, env=c.env)
            out = read_wav(c.out_wav, rate)
            by_ffmpeg = truepeak.ffmpeg_true_peak_dbtp(c.out_wav)
            by_reader = truepeak.oversampled_peak_dbtp(out)
            finite = bool(np.all(np.isfinite(out)))
            print(f"{host}, {name}: ffmpeg {by_ffmpeg:.2f} dBTP, 32x reader {by_reader:.3f} dBTP"
                  + ("" if finite else ", NOT FINITE"))
            if by_ffmpeg > -1.0 or by_reader > -1.0 or not finite:
                faults.append(f"{host} on {name}")
            if by_reader < -6.0:
                faults.append(f"{host} on {name}: {by_reader:.1f} dBTP, not the enhanced signal")
    if faults:
        fail("above the -1 dBTP ceiling: " + "; ".join(faults))
    print("PASS every output at or below -1 dBTP")


CASES = {
    "peaks": case_peaks,
    "validate": case_validate,
    "lv2apply": case_lv2apply,
    "ffmpeg-lv2": case_ffmpeg_lv2,
    "ffmpeg-ladspa": case_ffmpeg_ladspa,
    "sox-ladspa": case_sox_ladspa,
    "gst-lv2": case_gst_lv2,
    "gst-ladspa": case_gst_ladspa,
    "pipewire": case_pipewire,
    "installed": case_installed,
}


def arguments(doc):
    """The options of every host test: the two libraries the output is
    checked against and a scratch directory; each test adds its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--lib", required=True, help="libvorni.so")
    parser.add_argument("--ceiling-lib", required=True, help="libvorni_ceiling.so")
    parser.add_argument("--work", required=True, help="scratch directory (emptied)")
    return parser


def main():
    parser = arguments(__doc__)
    parser.add_argument("--lv2-path", required=True, help="directory holding vorni.lv2")
    parser.add_argument("--ladspa", required=True, help="the LADSPA vorni.so")
    parser.add_argument("--pipewire-conf", help="the filter-chain drop-in")
    parser.add_argument("--build-dir", help="the build tree, for the installed case")
    parser.add_argument("--tool", help="the vorni tool, for the demo clip of the peaks case")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    CASES[args.case](Case(args))


if __name__ == "__main__":
    main()
