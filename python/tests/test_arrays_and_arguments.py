"""Arrays as numpy and pedalboard users hand them over: channels-first
arrays, long arrays fed to the engine in chunks, float sample rates, and the
TypeError every wrong argument type gets."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorni
from conftest import CONTROLS, make_signal
from test_process import FORMATS, module_array

SETTINGS = {"bass_boost": 0.7, "sparkle": 0.5, "width": 0.9, "room": 0.5, "limiter": 0.6}
# Across the module's 4096-frame chunks: one short, two whole and a part.
LENGTHS = [5, 4096, 3 * 4096 + 17]


def c_output(cengine, fmt, block, rate, channels):
    reference = cengine(SETTINGS)
    return fmt.from_bytes(reference.process_bytes(fmt.to_bytes(block), rate, channels, fmt.sample_format, fmt.c_bits),
                          block.shape)


@pytest.mark.parametrize("frames", LENGTHS)
@pytest.mark.parametrize("fmt", FORMATS, ids=repr)
def test_frames_first_and_channels_first_arrays_equal_the_c_library_in_one_call(fmt, frames, cengine):
    # The C library takes the whole array in one call; the module cuts it.
    block = module_array(fmt, make_signal(frames, 2, seed=frames))
    kwargs = {} if fmt.bits is None else {"bits": fmt.bits}
    expected = c_output(cengine, fmt, block, 44100, 2)
    frames_first = vorni.Engine(**SETTINGS).process(block, 44100, layout="frames", **kwargs)
    np.testing.assert_array_equal(frames_first, expected)
    planar = np.ascontiguousarray(np.swapaxes(block, 0, 1))  # (2, frames) or (2, frames, 3)
    channels_first = vorni.Engine(**SETTINGS).process(planar, 44100, layout="channels", **kwargs)
    assert channels_first.shape == planar.shape
    np.testing.assert_array_equal(np.swapaxes(channels_first, 0, 1), expected)


def test_a_channels_first_array_in_place_and_through_a_transposed_view(cengine):
    fmt = FORMATS[4]  # float32
    block = module_array(fmt, make_signal(9000, 6, seed=5))
    expected = c_output(cengine, fmt, block, 48000, 6)
    planar = np.ascontiguousarray(block.T)
    vorni.Engine(**SETTINGS).process(planar, 48000, layout="channels", inplace=True)
    np.testing.assert_array_equal(planar.T, expected)
    # A transposed view is not C-contiguous: it is copied and read as laid out.
    np.testing.assert_array_equal(vorni.Engine(**SETTINGS).process(block.T, 48000, layout="channels").T, expected)


@pytest.mark.parametrize("shape", [(2, 1024), (1, 2), (6, 6), (2, 100, 3)])
def test_a_shape_that_reads_both_ways_is_refused_naming_both(shape):
    dtype = np.uint8 if len(shape) == 3 else np.float32
    samples = np.zeros(shape, dtype=dtype)
    before = samples.copy()
    kwargs = {"bits": 24} if len(shape) == 3 else {}
    with pytest.raises(ValueError, match='layout="channels".*layout="frames"'):
        vorni.Engine().process(samples, 44100, inplace=True, **kwargs)
    np.testing.assert_array_equal(samples, before)


@pytest.mark.parametrize("rate", [48000.0, np.float32(48000), np.float64(48000), np.int64(48000), np.uint32(48000)])
def test_a_whole_sample_rate_of_any_number_type_is_the_integer_rate(rate):
    block = make_signal(2000, 2, seed=9).astype(np.float32)
    expected = vorni.Engine(**SETTINGS).process(block, 48000)
    np.testing.assert_array_equal(vorni.Engine(**SETTINGS).process(block, rate), expected)


def test_calling_an_engine_is_process():
    block = make_signal(3000, 2, seed=2).astype(np.float32)
    called, processed = vorni.Engine(**SETTINGS), vorni.Engine(**SETTINGS)
    for part in (block[:1000], block[1000:]):
        np.testing.assert_array_equal(called(part, 44100), processed.process(part, 44100))
    planar = np.ascontiguousarray(block.T)
    np.testing.assert_array_equal(vorni.Engine(**SETTINGS)(planar, 44100, layout="channels").T,
                                  vorni.Engine(**SETTINGS).process(block, 44100))


F32 = np.zeros((8, 2), dtype=np.float32)


def _set(target, name, value):
    setattr(target, name, value)


def _set_band(engine, index, value):
    engine.eq[index] = value


WRONG_TYPES = [
    ("sample_rate str", lambda e: e.process(F32, "44100"), "sample_rate must be a whole number of Hz"),
    ("sample_rate bool", lambda e: e.process(F32, True), "sample_rate must be a whole number of Hz"),
    ("sample_rate None", lambda e: e.process(F32, None), "sample_rate must be a whole number of Hz"),
    ("bits str", lambda e: e.process(F32, 44100, bits="24"), "bits must be None or an integer"),
    ("inplace str", lambda e: e.process(F32, 44100, inplace="yes"), "inplace must be True or False"),
    ("layout int", lambda e: e.process(F32, 44100, layout=1), 'layout must be None, "frames" or "channels"'),
    ("samples list", lambda e: e.process([[0.0, 0.0]], 44100), "numpy array of uint8, int16"),
    ("call samples list", lambda e: e([0.0], 44100), "numpy array of uint8, int16"),
    ("control str", lambda e: _set(e, "bass_boost", "0.5"), "bass_boost must be a number"),
    ("control None", lambda e: _set(e, "limiter", None), "limiter must be a number"),
    ("control bool", lambda e: _set(e, "room", True), "room must be a number"),
    ("band str", lambda e: _set_band(e, 3, "1.0"), "eq band 3 must be a number"),
    ("band index str", lambda e: _set_band(e, "3", 1.0), "band index 0..9"),
    ("band index float", lambda e: e.eq[1.0], "band index 0..9"),
    ("eq slice int", lambda e: _set_band(e, slice(0, 2), 1.0), "sequence of gains"),
    ("eq str", lambda e: _set(e, "eq", "0000000000"), "sequence of ten gains"),
    ("constructor str", lambda e: vorni.Engine(width="wide"), "width must be a number"),
    ("no sample_rate", lambda e: e.process(F32), "missing 1 required positional argument: 'sample_rate'"),
    ("bits by position", lambda e: e(F32, 44100, 24), r"takes 3 positional arguments but 4 were given"),
    ("unknown keyword", lambda e: e.process(F32, 44100, channels_first=True), "unexpected keyword argument"),
]


@pytest.mark.parametrize("call, match", [(c, m) for _, c, m in WRONG_TYPES], ids=[n for n, _, _ in WRONG_TYPES])
def test_every_wrong_type_is_a_type_error_naming_what_is_accepted(call, match):
    engine = vorni.Engine()
    before = repr(engine)
    with pytest.raises(TypeError, match=match) as raised:
        call(engine)
    assert "incompatible function arguments" not in str(raised.value)
    assert repr(engine) == before, "a refused argument changed the engine"


@pytest.mark.parametrize("rate", [44100.5, float("nan"), float("inf"), 0.0, -48000.0, 2.0**32])
def test_a_sample_rate_that_is_no_whole_positive_number_is_a_value_error(rate):
    with pytest.raises(ValueError, match="sample_rate"):
        vorni.Engine().process(F32, rate)


def run_limited(script, timeout=300):
    """A fresh interpreter with the module, its address space capped by the
    script itself (resource.setrlimit on RLIMIT_AS)."""
    prelude = textwrap.dedent(PRELUDE).format(path=os.path.dirname(os.path.dirname(vorni.__file__)))
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True, text=True,
                            timeout=timeout, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


PRELUDE = """
    import ctypes, os, resource, sys
    import numpy as np
    sys.path.insert(0, {path!r})
    import vorni

    def vm_bytes():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    def cap(extra):
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + extra, hard))
    def uncap():
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""


def test_ten_million_frames_are_processed_in_a_memory_cap_near_the_arrays_own(clib):
    # The engine takes hundreds of bytes per frame of its longest buffer:
    # given the whole array at once it would need gigabytes here.
    out = run_limited(f"""
    frames = 10_000_000
    samples = np.empty((frames, 2), np.float32)
    t = np.arange(frames, dtype=np.float64)
    samples[:, 0] = 0.5 * np.sin(t * 0.01)
    samples[:, 1] = 0.5 * np.sin(t * 0.023)
    del t
    original = samples.copy()
    engine = vorni.Engine(**{SETTINGS!r})
    cap(256 * 1024 * 1024)
    engine.process(samples, 48000, inplace=True)
    uncap()
    lib = ctypes.CDLL({clib._name!r})
    lib.VORNI_Init.restype = ctypes.c_void_p
    lib.VORNI_Init.argtypes = [ctypes.c_void_p]
    lib.VORNI_Process.argtypes = [ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_uint32] * 5
    handle = lib.VORNI_Init(None)
    for name, value in {SETTINGS!r}.items():
        setter = getattr(lib, "VORNI_Set" + "".join(p.capitalize() for p in name.split("_")))
        setter.argtypes = [ctypes.c_void_p, ctypes.c_float]
        setter(handle, value)
    step = 250_000
    for start in range(0, frames, step):
        part = original[start : start + step]
        lib.VORNI_Process(handle, part.ctypes.data, part.nbytes, 48000, 2, 1, 32)
    print(int(np.array_equal(samples, original)))
    """)
    assert out.split()[0] == "1", "the module's output under the cap differs from the C library's"


def test_an_engine_that_cannot_grow_raises_and_leaves_the_array_as_it_was():
    out = run_limited("""
    engine = vorni.Engine()
    samples = np.full((4096, 2), 0.25, np.float32)
    before = samples.copy()
    cap(512 * 1024)
    try:
        engine.process(samples, 48000, inplace=True)
        print("no error")
    except MemoryError as error:
        uncap()
        print("MemoryError", int(np.array_equal(samples, before)), error)
    uncap()
    # With memory back, the same engine processes the same buffer.
    engine.process(samples, 48000, inplace=True)
    print("then", int(not np.array_equal(samples, before)))
    """)
    lines = out.splitlines()
    assert lines[0].startswith("MemoryError 1 "), out
    assert "unprocessed" in lines[0]
    assert lines[1] == "then 1", out
