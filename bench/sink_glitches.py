#!/usr/bin/env python3
"""Glitches and busy time of the "vorni" PipeWire sink at small quanta under
load, beside a filter-chain of Debian's LV2 plug-ins doing a similar job.

    sink_glitches.py --vorni build/ci/cli/vorni --lv2-path build/ci/plugins/lv2 \\
        --minutes 10 --work /tmp/sink-bench [--json out.json]

For each chain and each quantum (32, 64, 128 frames at 48 kHz) it starts a
PipeWire and WirePlumber of its own (private runtime directory and HOME, a
D-Bus session of its own, a timer-driven null sink as the card, real-time
scheduling as the machine allows), all pinned to CPU 0, plays a
music-like stream through the chain and records every graph cycle with
pw-profiler for --minutes, while stress-ng keeps every other core busy.

Per node it reports the busy time (the profiler's duration, from waking to
finishing its cycle) against the quantum's period, and as errors every
cycle in which the node had not finished when the next began (the status
pw-top counts in its ERR column), split by that status: a node still awake
was late by its own work; one not yet triggered or woken waited on others
or on the scheduler. Per run: the cycles whose whole graph finished after
the period had passed, and how many of those the sink's work can explain
(they would have ended in time had it taken no time). The vorni chain is installed with
`vorni sink install`, the other from a drop-in written here.

Needs: pipewire, wireplumber, pw-play, pw-profiler, dbus-run-session,
stress-ng (Debian: stress-ng), lsp-plugins-lv2 and calf-plugins.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plugins", "tests"))
import hosts  # noqa: E402  (the headless server configuration and WAV writer)

RATE = 48000
FINISHED = 3  # the profiler's status of a node that completed its cycle
LSP = "http://lsp-plug.in/plugins/lv2/"
CALF = "http://calf.sourceforge.net/plugins/"

# The same job as the engine's chain, from the plug-ins a listener would
# pick: a ten-band parametric equaliser, a four-band compressor, an
# exciter, a reverb, a limiter.
EQ_CONTROLS = " ".join(
    f'"ft_{i}" = 1 "f_{i}" = {hz} "g_{i}" = {gain}'
    for i, (hz, gain) in enumerate(zip([30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000],
                                       [1.41, 1.58, 1.19, 1.0, 0.89, 1.06, 1.26, 0.75, 1.41, 0.63])))


def filter_chain(description, node, graph):
    """A filter-chain drop-in: graph (its nodes, links, inputs and outputs)
    as the stereo sink node, playing on to the default output."""
    return """context.modules = [
  { name = libpipewire-module-filter-chain
    args = {
      node.description = "%(description)s"
      media.name = "%(description)s"
      filter.graph = {
%(graph)s
      }
      audio.channels = 2
      audio.position = [ FL FR ]
      capture.props = { node.name = "%(node)s" media.class = Audio/Sink }
      playback.props = { node.name = "%(node)s.output" node.passive = true }
    }
  }
]
""" % {"description": description, "node": node, "graph": graph.rstrip("\n")}


PLUGIN_CHAIN = filter_chain("plug-in chain", "plugin-chain", """\
        nodes = [
          { type = lv2 name = eq plugin = "%(lsp)spara_equalizer_x16_stereo" control = { %(eq)s } }
          { type = lv2 name = comp plugin = "%(lsp)smb_compressor_stereo"
            control = { "cbe_1" = 1 "cbe_2" = 1 "cbe_3" = 1 } }
          { type = lv2 name = exciter plugin = "%(calf)sExciter" control = { } }
          { type = lv2 name = reverb plugin = "%(calf)sReverb" control = { } }
          { type = lv2 name = limiter plugin = "%(lsp)slimiter_stereo" control = { } }
        ]
        links = [
          { output = "eq:out_l" input = "comp:in_l" }       { output = "eq:out_r" input = "comp:in_r" }
          { output = "comp:out_l" input = "exciter:in_l" }  { output = "comp:out_r" input = "exciter:in_r" }
          { output = "exciter:out_l" input = "reverb:in_l" } { output = "exciter:out_r" input = "reverb:in_r" }
          { output = "reverb:out_l" input = "limiter:in_l" } { output = "reverb:out_r" input = "limiter:in_r" }
        ]
        inputs = [ "eq:in_l" "eq:in_r" ]
        outputs = [ "limiter:out_l" "limiter:out_r" ]
""" % {"lsp": LSP, "calf": CALF, "eq": EQ_CONTROLS})

# A control: the same filter-chain plumbing around PipeWire's own copy
# nodes, which do no work. Whatever late cycles it "explains" come from the
# machine (stalls, late wake-ups), not from any processing: the baseline
# the other chains' counts are read against.
COPY_CHAIN = filter_chain("copy chain", "copy-chain", """\
        nodes = [
          { type = builtin name = left label = copy }
          { type = builtin name = right label = copy }
        ]
        inputs = [ "left:In" "right:In" ]
        outputs = [ "left:Out" "right:Out" ]
""")

CHAINS = {"vorni": "vorni", "lsp": "plugin-chain", "copy": "copy-chain"}  # chain: its sink's node.name


def server_conf(quantum):
    """The tests' headless server with real-time scheduling and the profiler."""
    conf = hosts.PIPEWIRE_SERVER_CONF % {"rate": RATE, "quantum": quantum}
    return conf.replace(
        "    { name = libpipewire-module-protocol-native }",
        "    { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 rt.time.soft = -1 "
        "rt.time.hard = -1 } flags = [ ifexists nofail ] }\n"
        "    { name = libpipewire-module-protocol-native }\n"
        "    { name = libpipewire-module-profiler }", 1)


def write_stream(path, seconds):
    """A music-like stream: the tests' tones, noise and bursts, four
    seconds of it repeated with a different noise each time."""
    hosts.SECONDS = 4.0
    block = hosts.make_input()
    repeats = int(np.ceil(seconds / 4.0))
    rng = np.random.default_rng(7)
    frames = np.concatenate([block * np.float32(0.9 + 0.1 * rng.random()) for _ in range(repeats)])
    hosts.write_wav(path, frames.astype(np.float32))


class Profile:
    """Reads pw-profiler's per-cycle lines as they come: per line the
    driver's period, end date, delay and estimated period (µs), then per
    follower its id, signal, awake and finish times, scheduling latency,
    duration and status (0 not triggered, 1 triggered, 2 awake, 3 finished)."""

    def __init__(self):
        self.cycles = 0
        self.late = []  # (period, end, {node id: (status, duration)}) of each late cycle
        self.durations = {}  # node id: [µs per cycle]
        self.errors = {}  # node id: {status: cycles}

    def line(self, text):
        fields = text.split("\t")
        try:
            period, end = int(fields[0]), int(fields[1])
        except (ValueError, IndexError):
            return
        self.cycles += 1
        nodes = {}
        for k in range(4, len(fields) - 7, 8):
            try:
                node, duration, status = int(fields[k]), int(fields[k + 5]), int(fields[k + 6])
            except ValueError:
                break
            nodes[node] = (status, duration)
            self.durations.setdefault(node, []).append(duration)
            if status != FINISHED:
                counts = self.errors.setdefault(node, {})
                counts[status] = counts.get(status, 0) + 1
        if end > period:
            self.late.append((period, end, nodes))


def run_one(args, chain, quantum, stream):
    work = os.path.join(args.work, f"{chain}-{quantum}")
    shutil.rmtree(work, ignore_errors=True)
    home, runtime = os.path.join(work, "home"), os.path.join(work, "runtime")
    config = os.path.join(home, ".config", "pipewire")
    os.makedirs(os.path.join(config, "pipewire.conf.d"))
    os.makedirs(runtime, mode=0o700)
    with open(os.path.join(config, "pipewire.conf"), "w") as f:
        f.write(server_conf(quantum))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIPEWIRE_", "XDG_"))}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_STATE_HOME=os.path.join(home, ".local", "state"), LV2_PATH=os.path.abspath(args.lv2_path) +
               ":/usr/lib/lv2", PIPEWIRE_DEBUG="2")
    if chain == "vorni":
        subprocess.run([args.vorni, "sink", "install", "--no-restart"], env=env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL)
    else:
        with open(os.path.join(config, "pipewire.conf.d", f"{CHAINS[chain]}.conf"), "w") as f:
            f.write(PLUGIN_CHAIN if chain == "lsp" else COPY_CHAIN)
    pin = ["taskset", "-c", "0"]
    daemons = hosts.Daemons(work)
    profile = Profile()
    stress = None
    try:
        daemons.start("pipewire", pin + ["pipewire"], env)
        daemons.start("wireplumber", pin + ["wireplumber"], env)
        sink = CHAINS[chain]
        hosts.wait_for(f"the {sink} sink", lambda: sink in hosts.pw_nodes(env), 30)
        player = daemons.start("pw-play", pin + ["pw-play", "--target", sink, stream], env)
        cpus = os.cpu_count() or 2
        if args.stress and cpus > 1:
            # At nice 19: every other core stays busy, yet a shared
            # machine's other work goes first. The graph's real-time thread
            # on CPU 0 preempts any of it whatever its nice level.
            stress = daemons.start("stress-ng", ["nice", "-n", str(args.stress_nice), "stress-ng", "--cpu",
                                                 str(cpus - 1), "--taskset", f"1-{cpus - 1}",
                                                 "--timeout", str(int(args.minutes * 60 + 60))], env)
        time.sleep(3.0)  # the stream running and the load up
        fifo = os.path.join(work, "profiler.fifo")
        os.mkfifo(fifo)
        profiler = daemons.start("pw-profiler", pin + ["pw-profiler", "-o", fifo], env)
        seconds = args.minutes * 60

        def read():
            with open(fifo) as f:
                for text in f:
                    profile.line(text)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if player.poll() is not None:
                hosts.fail(f"pw-play ended early ({player.returncode})")
            time.sleep(1.0)
        profiler.send_signal(signal.SIGINT)
        profiler.wait(timeout=30)
        reader.join(timeout=30)
        nodes = hosts.pw_nodes(env)
    except SystemExit:
        daemons.stop_all()
        daemons.dump_logs()
        raise
    finally:
        daemons.stop_all()
    names = {v: k for k, v in nodes.items()}
    with open(os.path.join(work, "pipewire.log")) as f:
        logged_xruns = sum(1 for line in f if "xrun" in line.lower())
    period_us = quantum / RATE * 1e6
    result = {"chain": chain, "quantum": quantum, "minutes": args.minutes, "stress": bool(stress),
              "cycles": profile.cycles, "late_cycles": len(profile.late), "logged_xruns": logged_xruns, "nodes": {}}
    for node, durations in profile.durations.items():
        name = names.get(node, str(node))
        errors = profile.errors.get(node, {})
        result["nodes"][name] = {
            "cycles": len(durations), "errors": sum(errors.values()),
            # still processing when the next cycle began: its own work was late
            "errors_awake": errors.get(2, 0),
            "errors_by_status": {str(k): v for k, v in sorted(errors.items())},
            "busy_mean_us": statistics.fmean(durations), "busy_p99_us": float(np.percentile(durations, 99)),
            "busy_max_us": max(durations), "busy_per_quantum": statistics.fmean(durations) / period_us}
    sink_nodes = [n for n in result["nodes"] if n in (sink, sink + ".output")]
    for key in ("errors", "errors_awake", "busy_per_quantum", "busy_mean_us"):
        result["sink_" + key] = sum(result["nodes"][n][key] for n in sink_nodes)
    # A late cycle the sink can have caused: one that would have ended in
    # time had the sink's own work taken no time at all.
    ids = [node for node, name in names.items() if name in sink_nodes]
    result["late_cycles_sink_explains"] = sum(
        1 for period, end, cycle in profile.late
        if end - sum(cycle[i][1] for i in ids if i in cycle and cycle[i][0] == FINISHED) <= period)
    # The sink's own time in each of those cycles: its work per cycle is
    # nearly the same every time, so a duration far above its usual ones is
    # time its thread was not running (preempted, or the machine stalled).
    # The cycles it explains at its usual pace (at most its 99.9th
    # percentile, summed over its nodes) are the ones its work can have
    # made late.
    explained = [sum(cycle[i][1] for i in ids if i in cycle and cycle[i][0] == FINISHED)
                 for period, end, cycle in profile.late
                 if end - sum(cycle[i][1] for i in ids if i in cycle and cycle[i][0] == FINISHED) <= period]
    usual = sum(float(np.percentile(profile.durations[i], 99.9)) for i in ids if i in profile.durations)
    result["sink_busy_p999_us"] = usual
    result["late_cycles_sink_explains_busy_us"] = sorted(explained, reverse=True)
    result["late_cycles_sink_work_explains"] = sum(1 for d in explained if d <= usual)
    result["late_cycles_overrun_us"] = sorted((end - period for period, end, _ in profile.late), reverse=True)[:10]
    print(json.dumps(result), flush=True)
    return result


def table(results):
    rows = ["| chain | quantum | minutes | cycles | late cycles | sink errors (awake) | late cycles the sink "
            "explains | other nodes' errors | sink busy mean µs | sink busy / quantum | sink p99 / max µs |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        sink = CHAINS[r["chain"]]
        node = r["nodes"].get(sink, {})
        other = sum(v["errors"] for k, v in r["nodes"].items() if k not in (sink, sink + ".output"))
        rows.append(f"| {r['chain']} | {r['quantum']} | {r['minutes']:g} | {r['cycles']} | {r['late_cycles']} | "
                    f"{r['sink_errors']} ({r['sink_errors_awake']}) | {r['late_cycles_sink_explains']} | {other} | "
                    f"{r['sink_busy_mean_us']:.2f} | {100 * r['sink_busy_per_quantum']:.2f} % | "
                    f"{node.get('busy_p99_us', 0):.0f} / {node.get('busy_max_us', 0)} |")
    by = {(r["chain"], r["quantum"]): r for r in results}
    rows.append("")
    for q in sorted({r["quantum"] for r in results}):
        if ("vorni", q) in by and ("lsp", q) in by:
            ratio = by[("vorni", q)]["sink_busy_mean_us"] / by[("lsp", q)]["sink_busy_mean_us"]
            rows.append(f"- quantum {q}: vorni's busy time is {ratio:.3f} of the plug-in chain's")
    return "\n".join(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vorni", required=True, help="the vorni program (installs the sink)")
    parser.add_argument("--lv2-path", required=True, help="directory holding vorni.lv2")
    parser.add_argument("--minutes", type=float, default=10.0, help="per chain and quantum (default 10)")
    parser.add_argument("--quanta", default="32,64,128")
    parser.add_argument("--chains", default="vorni,lsp")
    parser.add_argument("--no-stress", dest="stress", action="store_false", help="no load on the other cores")
    parser.add_argument("--stress-nice", type=int, default=19, help="nice level of the load (default 19)")
    parser.add_argument("--work", required=True, help="scratch directory")
    parser.add_argument("--json", help="write the results here too")
    parser.add_argument("--in-session", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    needed = ["pipewire", "wireplumber", "pw-play", "pw-profiler", "dbus-run-session", "taskset"] + \
        (["stress-ng"] if args.stress else [])
    missing = [p for p in needed if not shutil.which(p)]
    if missing:
        sys.exit("missing: " + " ".join(missing) + " (Debian: pipewire-bin wireplumber dbus stress-ng)")
    args.work, args.vorni, args.lv2_path = (os.path.abspath(p) for p in (args.work, args.vorni, args.lv2_path))
    if not args.in_session:
        os.makedirs(args.work, exist_ok=True)
        # One D-Bus session for all runs, ended with them.
        limit = len(args.quanta.split(",")) * len(args.chains.split(",")) * (args.minutes * 60 + 120) + 300
        sys.exit(subprocess.run(["dbus-run-session", "--", sys.executable] + sys.argv + ["--in-session"],
                                stdin=subprocess.DEVNULL, timeout=limit).returncode)
    os.chdir(args.work)  # pw-profiler leaves its plot scripts in the current directory
    stream = os.path.join(args.work, "stream.wav")
    write_stream(stream, args.minutes * 60 + 30)
    results = []
    for quantum in [int(q) for q in args.quanta.split(",")]:
        for chain in args.chains.split(","):
            results.append(run_one(args, chain, quantum, stream))
    os.remove(stream)
    print(table(results))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
