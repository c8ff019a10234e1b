"""What a call through the Python module costs beyond the C call itself.

    cmake --build --preset ci --target vorni_python vorni_call_bench
    PYTHONPATH=build/ci/python /usr/bin/python3 python/bench/overhead.py build/ci/python/vorni_call_bench

For int16 and float32 stereo at 48 kHz, at 64 and 4096 frames, with the
default controls and in bypass (every control at 0, so that the engine's own
work is small and the binding's cost shows): the best of five runs of the C call with the same input copied
in before each call, and of Engine.process() on that input, which copies it
into the array it returns. The engine's own time depends on what it has
seen, so both process the same input over and over; overhead is the Python
figure less the C one.
"""

import argparse
import subprocess
import timeit

import numpy as np

import vorni

RUNS = 5


def c_nanoseconds(bench, frames, calls, bypass):
    best = {}
    for _ in range(RUNS):
        command = [bench, str(frames), str(calls)] + (["bypass"] if bypass else [])
        done = subprocess.run(command, capture_output=True, text=True, timeout=300, check=True)
        for line in done.stdout.splitlines():
            name, value = line.split()
            best[name] = min(best.get(name, float("inf")), float(value))
    return best


def python_nanoseconds(samples, calls, bypass):
    engine = vorni.Engine(**({name: 0.0 for name in ("bass_boost", "sparkle", "width", "room", "limiter")}
                             if bypass else {}))
    for _ in range(16):
        engine.process(samples, 48000)
    return min(timeit.repeat(lambda: engine.process(samples, 48000), number=calls, repeat=RUNS)) / calls * 1e9


def test_input(frames, dtype):
    # The same samples as vorni_call_bench's.
    level = ((np.arange(2 * frames).reshape(frames, 2) * 37) % 200 - 100) * 100
    if dtype == np.float32:
        return level.astype(np.float32) / np.float32(32768.0)
    return level.astype(dtype)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("call_bench", help="the vorni_call_bench program")
    args = parser.parse_args()
    print(f"{'controls':>8} {'frames':>6} {'format':>8} {'C call':>10} {'process()':>10} {'overhead':>9}"
          "   (ns per call)")
    for bypass in (False, True):
        for frames, calls in [(64, 20000), (4096, 1000)]:
            c = c_nanoseconds(args.call_bench, frames, calls, bypass)
            for name, dtype in [("int16", np.int16), ("float32", np.float32)]:
                python = python_nanoseconds(test_input(frames, dtype), calls, bypass)
                print(f"{'bypass' if bypass else 'default':>8} {frames:>6} {name:>8} {c[name]:>10.0f} "
                      f"{python:>10.0f} {python - c[name]:>9.0f}")


if __name__ == "__main__":
    main()
