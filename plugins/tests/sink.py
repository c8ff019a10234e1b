#!/usr/bin/env python3
"""`vorni sink` against a headless PipeWire and WirePlumber of its own.

    sink.py --vorni VORNI --lib LIBVORNI --ceiling-lib LIBVORNI_CEILING --build-dir BUILD --readme README.md --work DIR

First without any PipeWire: install and remove leave a configuration
directory byte for byte as it was, a drop-in vorni did not write is left
alone, and the commands that need PipeWire say that none runs. Then, in a
private D-Bus session (dbus-run-session), runtime directory and HOME, with a
null sink as the card and no systemd to restart PipeWire, from a scratch
install first on PATH: `vorni sink install && vorni sink set bass-boost=0.8
&& vorni sink status` as typed makes one sink at once, run by vorni's own
process; a generated file plays through it while `vorni sink set
sparkle=0.9` runs, and the captured stream must equal the library's output
with the change at one quantum boundary, bit for bit. A PipeWire restart
ends vorni's process and leaves one sink, loaded by PipeWire; default and
the ceiling change as status shows; a stopped PipeWire makes status give up
at its time limit; remove leaves the configuration as before and a
restarted PipeWire has no sink; a sink vorni's process runs goes at once
with remove; last, the README's sink commands run as written, from install
to remove. Exits 77 (a skip) only when PipeWire's programs are not
installed.
"""

import argparse
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hosts  # noqa: E402  (the shared PipeWire harness and WAV helpers)
from hosts import Daemons, fail, first_sound, read_wav, wait_for, write_wav  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from sink_glitches import Profile  # noqa: E402  (pw-profiler's cycles, as the glitch benchmark reads them)

QUANTUM_FRAMES = 256
SECONDS = 4.0
CHANGE_AFTER_S = 1.8
ATTEMPTS = 3  # captures of the one-liner's sink, each from a fresh PipeWire
PROGRAMS = ["pipewire", "wireplumber", "pw-dump", "pw-cli", "pw-play", "pw-record", "pw-metadata", "wpctl",
            "pw-profiler", "dbus-run-session"]
SKIP = 77


def vorni(args, cmd, env, expect=0):
    """Runs `vorni sink CMD...`; its exit status must be expect."""
    full = [args.vorni, "sink"] + cmd
    print("$ vorni sink " + " ".join(cmd))
    try:
        done = subprocess.run(full, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        fail("vorni sink " + " ".join(cmd) + " did not finish within 90 s")
    print(done.stdout + done.stderr, end="")
    if done.returncode != expect:
        fail(f"vorni sink {' '.join(cmd)} exited with {done.returncode}, expected {expect}")
    return done.stdout + done.stderr


def snapshot(root):
    """Every path under root with its bytes' digest: the configuration as it is."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        tree[os.path.relpath(dirpath, root) + "/"] = None
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as f:
                tree[os.path.relpath(os.path.join(dirpath, name), root)] = hashlib.sha256(f.read()).hexdigest()
    return tree


def expect_same(before, after, what):
    if before != after:
        added = sorted(set(after) - set(before))
        gone = sorted(set(before) - set(after))
        changed = sorted(k for k in before if k in after and before[k] != after[k])
        fail(f"{what}: configuration changed (added {added}, removed {gone}, changed {changed})")
    print(f"PASS {what}: configuration as before ({len(before)} entries)")


def private_env(work, name):
    home = os.path.join(work, name, "home")
    runtime = os.path.join(work, name, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    os.chmod(runtime, 0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIPEWIRE_", "XDG_", "DBUS_SESSION"))}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_STATE_HOME=os.path.join(home, ".local", "state"))
    if "DBUS_SESSION_BUS_ADDRESS" in os.environ and name == "live":
        env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    return env, home


def case_offline(args):
    """The configuration round trip and the messages, no PipeWire running."""
    env, home = private_env(args.work, "offline")
    config = os.path.join(home, ".config", "pipewire")
    # Cases: no configuration at all; a drop-in directory holding another
    # file and an empty directory of the user's.
    before = snapshot(home)
    vorni(args, ["install", "--no-restart"], env)
    installed = os.path.join(config, "pipewire.conf.d", "vorni-sink.conf")
    if not os.path.isfile(installed) or "libpipewire-module-filter-chain" not in open(installed).read():
        fail(f"install wrote no drop-in at {installed}")
    vorni(args, ["install", "--no-restart"], env)  # again: replaces its own file
    vorni(args, ["remove", "--no-restart"], env)
    expect_same(before, snapshot(home), "install, install again, remove into an empty HOME")

    # From an installed copy: the drop-in comes from the same prefix's
    # share/vorni/pipewire, found from where the program is.
    prefix = os.path.join(args.work, "offline", "prefix")
    for component in ("runtime", "plugins"):
        hosts.run(["cmake", "--install", args.build_dir, "--prefix", prefix, "--component", component], timeout=120)
    shipped = os.path.join(prefix, "share", "vorni", "pipewire", "vorni-sink.conf")
    with open(shipped, "a") as f:
        f.write("# this prefix's copy\n")  # so that no other copy passes
    before = snapshot(home)
    copy = argparse.Namespace(**dict(vars(args), vorni=os.path.join(prefix, "bin", "vorni")))
    vorni(copy, ["install", "--no-restart"], env)
    with open(installed) as f, open(shipped) as g:
        text, wanted = f.read(), g.read()
    if not text.endswith(wanted) or not text.startswith("# Installed by `vorni sink install`"):
        fail("the installed program did not install its prefix's drop-in")
    vorni(copy, ["remove", "--no-restart"], env)
    expect_same(before, snapshot(home), "install and remove by an installed copy, from its own prefix")

    os.makedirs(os.path.join(config, "pipewire.conf.d"))
    os.makedirs(os.path.join(config, "empty-of-mine"))
    with open(os.path.join(config, "pipewire.conf.d", "10-mine.conf"), "w") as f:
        f.write("context.properties = { }\n")
    before = snapshot(home)
    vorni(args, ["install", "--no-restart"], env)
    vorni(args, ["remove", "--no-restart"], env)
    expect_same(before, snapshot(home), "install, remove beside the user's own drop-in")

    # A file of that name vorni did not write: neither replaced nor removed.
    with open(installed, "w") as f:
        f.write("# the user's own\n")
    before = snapshot(home)
    out = vorni(args, ["install", "--no-restart"], env, expect=1)
    if "was not installed by" not in out and "not installed by" not in out:
        fail("install over a foreign drop-in did not say why it refused")
    vorni(args, ["remove", "--no-restart"], env, expect=1)
    expect_same(before, snapshot(home), "install and remove over a drop-in vorni did not write")

    for cmd in (["status"], ["set", "bass-boost=0.5"], ["default"]):
        out = vorni(args, cmd, env, expect=1)
        if "no PipeWire server answers" not in out:
            fail(f"vorni sink {cmd[0]} without PipeWire did not say that none runs")
    print("PASS without PipeWire: each command says that none runs")
    for cmd in (["set", "bass-boost=2"], ["set", "loudness=1"], ["set", "--eq-band", "70=3"], ["set"]):
        vorni(args, cmd, env, expect=2)
    print("PASS bad values refused before PipeWire is asked")


def engine_with_change(lib, stereo, before, after, change_frame):
    """The libraries over stereo, as the plug-in chains them: a fresh engine
    at the settings before, the settings after from change_frame on (one
    VORNI_Process call each side), then the output ceiling at the plug-in's
    default over the whole (one call)."""
    c = lib.lib
    handle = c.VORNI_Init(None)
    if not handle:
        fail("VORNI_Init failed")
    try:
        out = np.ascontiguousarray(stereo, dtype="<f4").copy()
        for settings, lo, hi in ((before, 0, change_frame), (after, change_frame, len(out))):
            for name, setter in zip(hosts.CONTROLS, ["BassBoost", "Sparkle", "Width", "Room", "Limiter"]):
                if name in settings:
                    getattr(c, "VORNI_Set" + setter)(handle, settings[name])
            if hi > lo:
                part = out[lo:hi]
                c.VORNI_Process(handle, part.ctypes.data, part.nbytes, hosts.RATE, 2, 1, 32)
    finally:
        c.VORNI_Destroy(handle)
    ceiling = lib.ceiling.VORNI_CeilingCreate(hosts.RATE, 2, hosts.CEILING_DBTP)
    if not ceiling:
        fail("VORNI_CeilingCreate failed")
    lib.ceiling.VORNI_CeilingProcess(ceiling, out.ctypes.data, len(out))
    lib.ceiling.VORNI_CeilingDestroy(ceiling)
    return out


def readme_lines(path):
    """The commands of the README's sink block, as written."""
    with open(path) as f:
        text = f.read()
    section = text[text.index("### A system-wide vorni output with PipeWire"):]
    block = section[section.index("```sh\n") + 6:]
    block = block[:block.index("```")]
    return [line for line in block.splitlines() if line.strip()]


def shell(line, env):
    print("$ " + line)
    try:
        done = subprocess.run(["sh", "-c", line], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=90)
    except subprocess.TimeoutExpired:
        fail(f"'{line}' did not finish within 90 s")
    print(done.stdout + done.stderr, end="")
    if done.returncode != 0:
        fail(f"'{line}' exited with {done.returncode}")
    return done.stdout


def pw_metadata_default(env):
    done = subprocess.run(["pw-metadata", "-n", "default", "0", "default.audio.sink"], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    return done.stdout


ONE_LINER = "vorni sink install && vorni sink set bass-boost=0.8 && vorni sink status"


def vorni_nodes(env):
    return [node for name, node in hosts.pw_node_list(env) if name == "vorni"]


def alive(pid):
    """Whether pid runs: neither gone nor a zombie its new parent has yet to reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


HOSTS_SEEN = []  # vorni's processes the test's installs started, ended with the test


def host_pid(out):
    """The pid status names for the session's own process, as it says it."""
    match = re.search(r"run by:         vorni, for this session \(pid (\d+)\)", out)
    if not match:
        fail("status does not say that vorni's own process runs the sink")
    HOSTS_SEEN.append(int(match.group(1)))
    return HOSTS_SEEN[-1]


def end_hosts():
    """SIGTERM to any of them still running 10 s after PipeWire ended."""
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in HOSTS_SEEN) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in HOSTS_SEEN:
        if alive(pid):
            print(f"ending vorni's process {pid}, still running")
            os.kill(pid, signal.SIGTERM)


def one_liner_and_capture(args, env, daemons, played, capture, config):
    """The one-liner, checked, then a file played through the sink while
    `vorni sink set sparkle=0.9` runs; returns the host's pid, the capture
    and how many cycles PipeWire's profiler saw a node miss meanwhile."""
    out = shell(ONE_LINER, env)
    node = one_sink(env, "after the one-liner")
    for line in ("the \"vorni\" output runs now", "controls:       bass-boost 0.8,", f'sink:           "vorni", node {node}',
                 "drop-in:        " + config, "ceiling:        -1 dBTP"):
        if line not in out:
            fail(f"the one-liner's output lacks '{line}'")
    host = host_pid(out)
    print(f"PASS the one-liner: one sink (node {node}), run by vorni's process {host}, bass boost 0.8")
    recorder = daemons.start("pw-record", ["pw-record", "--target", "vorni-test-sink", "-P",
                                           "{ stream.capture.sink = true }", "--format", "f32", "--rate",
                                           str(hosts.RATE), "--channels", "2", capture], env)
    wait_for("the capture stream", lambda: "vorni-test-sink:monitor_FL" in hosts.pw_links(env), 20)
    work = os.path.dirname(capture)
    profile = os.path.join(work, "profiler.log")
    # It leaves its plot scripts in the directory it runs in.
    profiler = daemons.start("pw-profiler", ["pw-profiler", "-o", profile], env, cwd=work)
    time.sleep(0.5)
    print(f"$ pw-play --target vorni ... {played} &")
    player = subprocess.Popen(["pw-play", "--target", "vorni", "--format", "f32", "--rate", str(hosts.RATE),
                               "--channels", "2", played], env=env, stdin=subprocess.DEVNULL)
    time.sleep(CHANGE_AFTER_S)
    out = vorni(args, ["set", "sparkle=0.9"], env)
    if "bass-boost 0.8, sparkle 0.9," not in out:
        fail("set did not report the new sparkle beside the bass boost")
    try:
        if player.wait(timeout=60) != 0:
            fail("pw-play failed")
    except subprocess.TimeoutExpired:
        player.kill()
        fail("pw-play did not finish within 60 s")
    time.sleep(1.0)
    recorder.send_signal(signal.SIGINT)
    recorder.wait(timeout=20)
    profiler.send_signal(signal.SIGINT)
    profiler.wait(timeout=20)
    cycles = Profile()
    with open(profile) as f:
        for line in f:
            cycles.line(line)
    missed = len(cycles.late) + sum(sum(counts.values()) for counts in cycles.errors.values())
    print(f"the profiler saw {cycles.cycles} cycles, {missed} of them late or with a node unfinished")
    return host, read_wav(capture), missed


def one_sink(env, what):
    wait_for("the vorni sink", lambda: vorni_nodes(env), 30)
    time.sleep(1.0)  # time for a second one to show
    found = vorni_nodes(env)
    if len(found) != 1:
        fail(f"{what}: {len(found)} vorni sinks, nodes {found}")
    return found[0]


def case_live(args):
    env, home = private_env(args.work, "live")
    work = os.path.join(args.work, "live")
    # A fresh install: the program, the plug-in and the drop-in from a
    # scratch prefix, the program first on PATH.
    prefix = os.path.join(work, "prefix")
    for component in ("runtime", "plugins"):
        hosts.run(["cmake", "--install", args.build_dir, "--prefix", prefix, "--component", component], timeout=120)
    libdir = next(os.path.join(prefix, d) for d in ("lib", "lib64") if os.path.isdir(os.path.join(prefix, d, "lv2")))
    env["LV2_PATH"] = os.path.join(libdir, "lv2")
    env["PIPEWIRE_DEBUG"] = "2"
    env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + env.get("PATH", "")
    args = argparse.Namespace(**dict(vars(args), vorni=os.path.join(prefix, "bin", "vorni")))
    runtime = env["XDG_RUNTIME_DIR"]
    config = os.path.join(home, ".config", "pipewire")
    os.makedirs(config)
    # The user's own server configuration: headless, a null sink as the card.
    with open(os.path.join(config, "pipewire.conf"), "w") as f:
        f.write((hosts.PIPEWIRE_SERVER_CONF % {"rate": hosts.RATE, "quantum": QUANTUM_FRAMES}).replace(
            "    { name = libpipewire-module-protocol-native }",
            "    { name = libpipewire-module-protocol-native }\n    { name = libpipewire-module-profiler }", 1))
    before = snapshot(home + "/.config")
    lib = hosts.Library(args.lib, args.ceiling_lib)
    hosts.SECONDS = SECONDS
    stereo = hosts.make_input()
    played = os.path.join(work, "in.wav")
    write_wav(played, stereo)
    capture = os.path.join(work, "capture.wav")

    daemons = Daemons(work)

    def start_pipewire():
        pipewire = daemons.start("pipewire", ["pipewire"], env)
        wireplumber = daemons.start("wireplumber", ["wireplumber"], env)
        wait_for("the null sink", lambda: "vorni-test-sink" in hosts.pw_nodes(env), 30)
        return pipewire, wireplumber

    def stop(processes):
        daemons.stop(processes)
        wait_for("PipeWire's end", lambda: not os.path.exists(os.path.join(runtime, "pipewire-0")) or
                 not hosts.pw_nodes(env), 20)

    try:
        # The one-liner as a user types it, against a PipeWire that no
        # systemd runs: the sink must be there at once. The player, the
        # sink and the null sink run in real time, and on a loaded machine
        # a cycle is now and then missed: PipeWire's profiler counts some;
        # others it does not see, where the player was late and the sink got
        # a cycle of silence in the stream (seen: one such cycle put in at a
        # cycle boundary explained the capture exactly). A capture that
        # differs is therefore tried again from a fresh PipeWire, up to
        # ATTEMPTS times; the sink's processing is deterministic, so a fault
        # in it fails every attempt.
        running = start_pipewire()
        for attempt in range(1, ATTEMPTS + 1):
            host, captured, missed = one_liner_and_capture(args, env, daemons, played, capture, config)
            try:
                check_change(lib, stereo, captured, {"bass_boost": 0.8}, {"sparkle": 0.9})
                break
            except SystemExit:
                if attempt == ATTEMPTS:
                    raise
            print(f"the capture differs ({missed} cycles missed as the profiler saw them): again from a fresh "
                  f"PipeWire ({attempt} of {ATTEMPTS})")
            vorni(args, ["remove"], env)
            stop(running)
            running = start_pipewire()

        # PipeWire restarts: the session's process ends with it, and the
        # server loads the drop-in itself, once.
        stop(running)
        wait_for("the end of vorni's process", lambda: not alive(host), 20)
        if os.path.exists(os.path.join(runtime, "vorni-sink")):
            fail(f"vorni's process left {os.listdir(os.path.join(runtime, 'vorni-sink'))} in the runtime directory")
        running = start_pipewire()
        one_sink(env, "after PipeWire restarted")
        if "run by:         PipeWire, from the drop-in" not in vorni(args, ["status"], env):
            fail("after a restart, status does not say that PipeWire runs the sink from the drop-in")
        print("PASS a restart: vorni's process ended with the server, which loads the one sink itself")
        vorni(args, ["default"], env)
        said = pw_metadata_default(env)
        if '"vorni"' not in said:
            fail(f"after `vorni sink default`, pw-metadata says {said.strip()!r}")
        if "default output: yes" not in vorni(args, ["status"], env):
            fail("status does not show vorni as the default output")
        print("PASS default: PipeWire's default output is vorni")
        for value, shown in (("off", "ceiling:        off (-1 dBTP when on)"), ("-3.5", "ceiling:        -3.5 dBTP")):
            vorni(args, ["set", "ceiling=" + value], env)
            if shown not in vorni(args, ["status"], env):
                fail(f"after `vorni sink set ceiling={value}`, status does not show '{shown}'")
        params = subprocess.run(["pw-cli", "enum-params", str(hosts.pw_nodes(env)["vorni"]), "Props"], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20).stdout
        if '"vorni:ceiling"' not in params or "Float -3.500000" not in params:
            fail("pw-cli does not show the ceiling at -3.5 dBTP")
        print("PASS set ceiling: off and a new ceiling, as status and pw-cli show")
        # A server that takes the connection and never answers: each call
        # must end at its time limit, with a message.
        running[0].send_signal(signal.SIGSTOP)
        try:
            began = time.monotonic()
            out = vorni(args, ["status"], env, expect=1)
            took = time.monotonic() - began
        finally:
            running[0].send_signal(signal.SIGCONT)
        if "got no answer from PipeWire within 10 s" not in out or took > 30:
            fail(f"status against a stopped PipeWire: {took:.1f} s, said {out!r}")
        print(f"PASS a PipeWire that does not answer: status gave up after {took:.1f} s and said so")
        # The server's own sink stays until it restarts, and remove says so.
        if "restart it yourself" not in vorni(args, ["remove"], env):
            fail("remove of a sink PipeWire loaded itself did not say how to restart it")
        expect_same(before, snapshot(home + "/.config"), "remove after PipeWire loaded the drop-in")
        stop(running)
        running = start_pipewire()
        out = vorni(args, ["status"], env, expect=1)
        if "sink:           not loaded" not in out or "vorni sink install" not in out:
            fail("status after remove does not say the sink is gone and how to turn it on")
        print("PASS remove: a restarted PipeWire has no vorni sink")

        # Installed twice, then removed while vorni's process runs it: one
        # sink, then none at once, and nothing left behind.
        shell(ONE_LINER, env)
        out = vorni(args, ["install"], env)
        if "already there" not in out:
            fail("a second install did not say the sink is already there")
        host = host_pid(vorni(args, ["status"], env))
        one_sink(env, "after a second install")
        vorni(args, ["remove"], env)
        if vorni_nodes(env) or alive(host) or os.path.exists(os.path.join(runtime, "vorni-sink")):
            fail(f"after remove: sinks {vorni_nodes(env)}, vorni's process {'runs' if alive(host) else 'ended'}, "
                 f"runtime files {os.path.exists(os.path.join(runtime, 'vorni-sink'))}")
        expect_same(before, snapshot(home + "/.config"), "remove while vorni's own process ran the sink")
        print("PASS remove while vorni's process runs the sink: it is gone at once")

        # The README's lines as written, from a configuration without the
        # sink, nothing done in between.
        lines = readme_lines(args.readme)
        for line in lines:
            shell(line, env)
        if not lines[0].startswith("vorni sink install") or not lines[-1].startswith("vorni sink remove"):
            fail("the README's block does not run from install to remove")
        if vorni_nodes(env):
            fail("the README's block leaves a vorni sink behind")
        expect_same(before, snapshot(home + "/.config"), f"the README's {len(lines)} lines")
        stop(running)
    except SystemExit:
        daemons.stop_all()
        end_hosts()
        daemons.dump_logs()
        raise
    daemons.stop_all()
    end_hosts()


def check_change(lib, stereo, captured, before, after):
    # As hosts.py's check: the plug-in's first output frame is where the
    # capture's sound starts, less the library's first sound on silence.
    # Until the stream arrives the capture is the library's answer to
    # silence; the stream's first frame is then found exactly (below). The
    # plug-in runs one quantum per cycle from its first frame, so a change
    # taken between cycles falls on a multiple of the quantum counted from
    # there: the capture must equal the library with the change at one such
    # frame, to the last byte.
    quantum = QUANTUM_FRAMES
    silence = np.zeros((len(captured) + 4096 + len(stereo), 2), np.float32)
    silence_out = engine_with_change(lib, silence, before, before, len(silence))
    start = first_sound(captured)
    if first_sound(silence_out) is None or start is None:
        fail("no sound captured")
    start -= first_sound(silence_out)
    if start < 0:
        fail("the capture began after the plug-in had started")
    heard = captured[start:]
    departs = np.nonzero(np.any(heard.view(np.uint32) != silence_out[:len(heard)].view(np.uint32), axis=1))[0]
    if not departs.size:
        fail("the stream never reached the sink")
    # The limiter looks ahead, so the output departs from silence a little
    # before the stream's first frame is due: that frame is where silence
    # and then the stream's first 6000 frames give the capture exactly.
    preroll = None
    for candidate in range(int(departs[0]), max(-1, int(departs[0]) - 1024), -1):
        fed = np.concatenate([np.zeros((candidate, 2), np.float32), stereo[:6000]])
        if np.array_equal(heard[:len(fed)].view(np.uint32), engine_with_change(lib, fed, before, before, len(fed)).view(np.uint32)):
            preroll = candidate
            break
    if preroll is None:
        fail(f"no start of the stream near frame {int(departs[0])} makes the capture the library's output")
    print(f"{len(captured)} frames captured; the plug-in's output starts at {start}, the stream reaches it "
          f"{preroll} frames later")
    fed = np.concatenate([np.zeros((preroll, 2), np.float32), stereo])
    heard = captured[start:start + len(fed)]
    unchanged = engine_with_change(lib, fed, before, before, len(fed))
    differs = np.nonzero(np.any(heard.view(np.uint32) != unchanged[:len(heard)].view(np.uint32), axis=1))[0]
    if not differs.size:
        fail("the capture never departs from the unchanged settings: the change did not reach the sink")
    first = int(differs[0])
    print(f"the capture equals the unchanged settings' output over its first {first} frames")
    if first <= preroll:
        fail("the capture departs from the library before the change was made")
    wanted = len(fed) - 2 * quantum  # pw-play may leave off the last two cycles
    for boundary in range(first // quantum * quantum, max(0, first - 8 * quantum), -quantum):
        expected = engine_with_change(lib, fed, before, after, boundary)
        same = np.nonzero(np.any(heard.view(np.uint32) != expected[:len(heard)].view(np.uint32), axis=1))[0]
        same = int(same[0]) if same.size else len(heard)
        if same >= wanted:
            print(f"PASS the capture equals the library, {before} then {after} from frame {boundary} "
                  f"(cycle {boundary // quantum} of {quantum} frames, {(boundary - preroll) / hosts.RATE:.3f} s into "
                  f"the stream), bytes identical over {same} frames")
            return
        print(f"with the change at frame {boundary}: identical over {same} frames")
    fail("no quantum boundary makes the capture equal the library's output")


def defaults(lib):
    """The engine's defaults, read from a fresh engine through its getters."""
    c = lib.lib
    handle = c.VORNI_Init(None)
    values = {}
    for name, getter in zip(hosts.CONTROLS, ["BassBoost", "Sparkle", "Width", "Room", "Limiter"]):
        function = getattr(c, "VORNI_Get" + getter)
        function.restype = hosts.ctypes.c_float
        function.argtypes = [hosts.ctypes.c_void_p]
        values[name] = function(handle)
    for band, name in enumerate(hosts.BANDS):
        c.VORNI_GetEQGain.restype = hosts.ctypes.c_float
        c.VORNI_GetEQGain.argtypes = [hosts.ctypes.c_void_p, hosts.ctypes.c_uint32]
        values[name] = c.VORNI_GetEQGain(handle, band)
    c.VORNI_Destroy(handle)
    return values


def main():
    parser = hosts.arguments(__doc__)
    parser.add_argument("--vorni", required=True, help="the vorni program")
    parser.add_argument("--build-dir", required=True, help="the build tree, installed into a scratch prefix")
    parser.add_argument("--readme", required=True, help="README.md, whose sink commands run as written")
    parser.add_argument("--in-session", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    missing = [p for p in PROGRAMS if not shutil.which(p)]
    if missing:
        print("SKIP: PipeWire's programs are not installed (" + " ".join(missing) +
              "; tools/install-deps.sh installs them)")
        sys.exit(SKIP)
    args.work = os.path.abspath(args.work)
    if not args.in_session:
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
        case_offline(args)
        # The live half in a D-Bus session of its own, which ends with it.
        cmd = ["dbus-run-session", "--", sys.executable] + sys.argv + ["--in-session"]
        print("$ dbus-run-session -- sink.py --in-session")
        try:
            sys.exit(subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=400).returncode)
        except subprocess.TimeoutExpired:
            fail("the live half did not finish within 400 s")
    case_live(args)


if __name__ == "__main__":
    main()
