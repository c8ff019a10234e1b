"""Shared fixtures: the C library through ctypes, as the oracle the module is
held to, and the command-line tool whose presets the module mirrors.

VORNI_LIBRARY names libvorni.so and VORNI_TOOL the vorni tool; ctest sets
both. The module itself is whatever `import vorni` finds (the build tree on
PYTHONPATH, or an installed copy).
"""

import ctypes
import os

import numpy as np
import pytest

import vorni

CONTROLS = ("bass_boost", "sparkle", "width", "room", "limiter")
_C_NAMES = {"bass_boost": "BassBoost", "sparkle": "Sparkle", "width": "Width", "room": "Room", "limiter": "Limiter"}


def pytest_report_header():
    # Which copy is under test: the build tree, a cmake --install or pip's.
    return f"vorni {vorni.__version__} from {os.path.dirname(vorni.__file__)}"


def _required_path(variable):
    path = os.environ.get(variable)
    if not path or not os.path.isfile(path):
        pytest.fail(f"set {variable} to the built file (ctest does); got {path!r}", pytrace=False)
    return path


class CEngine:
    """One engine driven straight through the sixteen C functions."""

    def __init__(self, lib, controls=None, eq=None):
        self.lib = lib
        self.handle = lib.VORNI_Init(None)
        assert self.handle
        for name, value in (controls or {}).items():
            getattr(lib, "VORNI_Set" + _C_NAMES[name])(self.handle, value)
        for band, gain in enumerate(eq or ()):
            lib.VORNI_SetEQGain(self.handle, band, gain)

    def get(self, name):
        return getattr(self.lib, "VORNI_Get" + _C_NAMES[name])(self.handle)

    def eq(self):
        return [self.lib.VORNI_GetEQGain(self.handle, band) for band in range(10)]

    def process_bytes(self, data, sample_rate, channels, sample_format, bits):
        buffer = bytearray(data)
        view = (ctypes.c_char * len(buffer)).from_buffer(buffer)
        self.lib.VORNI_Process(self.handle, view, len(buffer), sample_rate, channels, sample_format, bits)
        return bytes(buffer)

    def close(self):
        self.lib.VORNI_Destroy(self.handle)
        self.handle = None


@pytest.fixture(scope="session")
def clib():
    lib = ctypes.CDLL(_required_path("VORNI_LIBRARY"))
    lib.VORNI_Init.argtypes = [ctypes.c_void_p]
    lib.VORNI_Init.restype = ctypes.c_void_p
    lib.VORNI_Destroy.argtypes = [ctypes.c_void_p]
    lib.VORNI_Reset.argtypes = [ctypes.c_void_p]
    lib.VORNI_Process.argtypes = [ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_uint32] * 5
    for name in _C_NAMES.values():
        getattr(lib, "VORNI_Set" + name).argtypes = [ctypes.c_void_p, ctypes.c_float]
        getattr(lib, "VORNI_Get" + name).argtypes = [ctypes.c_void_p]
        getattr(lib, "VORNI_Get" + name).restype = ctypes.c_float
    lib.VORNI_SetEQGain.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_float]
    lib.VORNI_GetEQGain.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.VORNI_GetEQGain.restype = ctypes.c_float
    return lib


@pytest.fixture
def cengine(clib):
    made = []

    def make(controls=None, eq=None):
        engine = CEngine(clib, controls, eq)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        engine.close()


@pytest.fixture(scope="session")
def tool():
    return _required_path("VORNI_TOOL")


def make_signal(frames, channels, seed):
    """Music-like float64 test signal in -1.2..1.2: tones, noise and a few
    overloads, so that integer formats clip and the limiter works."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None] / 48000.0
    tones = 0.4 * np.sin(2 * np.pi * np.array([55.0, 220.0, 3300.0, 12000.0, 440.0, 90.0])[:channels] * t)
    signal = tones + 0.15 * rng.standard_normal((frames, channels))
    signal[frames // 3 :: max(1, frames // 7)] *= 3.0
    return np.clip(signal, -1.2, 1.2)
