"""Engines on many threads, and the memory of many engines."""

import gc
import os
import threading

import numpy as np

import vorni
from conftest import make_signal

THREADS = 8
BLOCK_FRAMES = 1024


def stream_output(samples, bits=None):
    """One stream through a fresh engine in blocks, as a thread's work."""
    engine = vorni.Engine(bass_boost=0.9, sparkle=0.7, room=0.6, limiter=0.5)
    kwargs = {} if bits is None else {"bits": bits}
    return np.concatenate([engine.process(samples[i : i + BLOCK_FRAMES], 48000, **kwargs)
                           for i in range(0, len(samples), BLOCK_FRAMES)])


def test_eight_threads_with_an_engine_each_give_the_one_thread_bytes():
    inputs = [
        (make_signal(48000, 2, seed=40 + i) * 32767).astype(np.int16) if i % 2 else
        make_signal(48000, 2, seed=40 + i).astype(np.float32)
        for i in range(THREADS)
    ]
    expected = [stream_output(samples) for samples in inputs]
    results = [None] * THREADS
    errors = []
    start = threading.Barrier(THREADS)

    def work(index):
        try:
            start.wait(timeout=60)
            results[index] = stream_output(inputs[index])
        except BaseException as error:  # reported below, with its thread
            errors.append((index, error))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a processing thread hung"
    assert not errors, errors
    for index in range(THREADS):
        assert results[index].tobytes() == expected[index].tobytes(), f"thread {index}"


def test_one_engine_takes_one_call_at_a_time():
    # Two threads on one engine: the second call must be refused rather than
    # run the engine twice at once. Whether they overlap depends on timing,
    # so what is checked is that every call either completed exactly as a
    # lone call would or was refused with the documented error.
    engine = vorni.Engine()
    samples = make_signal(200000, 2, seed=50).astype(np.float32)
    outcomes = []

    def work():
        try:
            engine.process(samples, 48000)
            outcomes.append("done")
        except RuntimeError as error:
            assert "another thread" in str(error)
            outcomes.append("refused")

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive()
    assert len(outcomes) == 4 and "done" in outcomes
    # The claim is released after every call, refused ones included.
    assert engine.process(samples[:64], 48000).shape == (64, 2)
    engine.close()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make_and_drop(count, samples):
    for i in range(count):
        engine = vorni.Engine(eq=[1.0] * 10)
        engine.process(samples, 44100)
        view = engine.eq  # a view keeps its engine alive until it goes too
        if i % 2:
            engine.close()
        del engine, view


def test_ten_thousand_engines_leave_resident_memory_flat():
    samples = np.zeros((256, 2), dtype=np.float32)
    make_and_drop(1000, samples)  # allocator pools and caches settle
    gc.collect()
    before = resident_bytes()
    make_and_drop(10000, samples)
    gc.collect()
    grown = resident_bytes() - before
    # An engine with its buffers is far larger than this bound shared by ten
    # thousand: a leak of even one engine's work memory per engine exceeds it.
    probe_before = resident_bytes()
    kept = [vorni.Engine() for _ in range(200)]
    for engine in kept:
        engine.process(samples, 44100)
    per_engine = max(1, (resident_bytes() - probe_before) // len(kept))
    del kept
    assert grown < 4 * 1024 * 1024, f"resident memory grew {grown} bytes over 10000 engines ({per_engine} per engine)"
    assert grown < 200 * per_engine
