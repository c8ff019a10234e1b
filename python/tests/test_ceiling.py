"""The output ceiling from Python and enhance(): against the C libraries
called through ctypes, and the true peak of what comes out read by ffmpeg's
meter and by an oversampling reader of the tests' own (tests/truepeak.py)."""

import ctypes
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import vorni
from conftest import make_signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests"))
from truepeak import ffmpeg_true_peak_dbtp, loud_master, oversampled_peak_dbtp, write_float_wav  # noqa: E402

FLT_MAX = float(np.finfo(np.float32).max)


@pytest.fixture(scope="session")
def cceiling():
    """libvorni_ceiling, found beside libvorni."""
    directory = os.path.dirname(os.environ["VORNI_LIBRARY"])
    candidates = sorted(p for p in os.listdir(directory) if p.startswith("libvorni_ceiling.so"))
    if not candidates:
        directory = os.path.join(directory, "ceiling")
        candidates = sorted(p for p in os.listdir(directory) if p.startswith("libvorni_ceiling.so"))
    lib = ctypes.CDLL(os.path.join(directory, candidates[0]))
    lib.VORNI_CeilingCreate.restype = ctypes.c_void_p
    lib.VORNI_CeilingCreate.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_float]
    lib.VORNI_CeilingDestroy.argtypes = [ctypes.c_void_p]
    lib.VORNI_CeilingProcess.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32]
    lib.VORNI_CeilingLatencyFrames.argtypes = [ctypes.c_void_p]
    lib.VORNI_CeilingLatencyFrames.restype = ctypes.c_uint32

    def run(frames, rate, dbtp=-1.0):
        data = np.ascontiguousarray(frames, dtype=np.float32).copy()
        channels = 1 if data.ndim == 1 else data.shape[1]
        handle = lib.VORNI_CeilingCreate(rate, channels, dbtp)
        assert handle
        lib.VORNI_CeilingProcess(handle, data.ctypes.data, len(data))
        latency = lib.VORNI_CeilingLatencyFrames(handle)
        lib.VORNI_CeilingDestroy(handle)
        return data, latency

    return run


def c_enhanced(cengine, cceiling, audio, rate, controls=None):
    """Engine then ceiling in one call each over the input and the silence that
    flushes both delays, the delays dropped: what enhance() must give."""
    _, ceiling_latency = cceiling(np.zeros((1,) + audio.shape[1:], np.float32), rate)
    engine = cengine(controls or {})
    delay = ceiling_latency + vorni.Engine(**(controls or {})).latency
    channels = 1 if audio.ndim == 1 else audio.shape[1]
    padded = np.concatenate([audio.astype(np.float32), np.zeros((delay,) + audio.shape[1:], np.float32)])
    enhanced = np.frombuffer(engine.process_bytes(padded.tobytes(), rate, channels, 1, 32), np.float32)
    limited, _ = cceiling(enhanced.reshape(padded.shape), rate)
    return limited[delay:]


@pytest.mark.parametrize("frames, channels", [(150_000, 2), (70_000, 1), (50, 2), (9000, 6)])
def test_enhance_is_engine_then_ceiling_aligned_with_the_input(frames, channels, cengine, cceiling):
    audio = make_signal(frames, channels, seed=frames).astype(np.float32)
    if channels == 1:
        audio = audio[:, 0].copy()
    before = audio.copy()
    expected = c_enhanced(cengine, cceiling, audio, 44100)
    result = vorni.enhance(audio, 44100)
    assert result.shape == audio.shape and result.dtype == audio.dtype
    np.testing.assert_array_equal(result, expected)
    np.testing.assert_array_equal(audio, before, err_msg="enhance() wrote to its input")
    if channels == 2:
        planar = vorni.enhance(np.ascontiguousarray(audio.T), 44100, layout="channels")
        np.testing.assert_array_equal(planar.T, expected)
        as_double = vorni.enhance(audio.astype(np.float64), 44100)
        assert as_double.dtype == np.float64
        np.testing.assert_array_equal(as_double, expected.astype(np.float64))


def test_enhance_takes_the_engine_as_it_stands_and_no_ceiling_on_request(cengine, cceiling):
    audio = make_signal(20_000, 2, seed=4).astype(np.float32)
    with vorni.Engine.from_preset("loud") as engine:
        result = vorni.enhance(audio, 48000, engine)
        assert not engine.closed
    loud = {k.replace("-", "_"): v for k, v in vorni.presets()["loud"].items() if k not in ("name", "description", "eq")}
    eq = vorni.presets()["loud"]["eq"]
    reference = cengine(loud, eq)
    delay = vorni.LATENCY_FRAMES
    padded = np.concatenate([audio, np.zeros((delay + 200, 2), np.float32)])
    engine_only = np.frombuffer(reference.process_bytes(padded.tobytes(), 48000, 2, 1, 32), np.float32).reshape(-1, 2)
    with vorni.Engine.from_preset("loud") as engine:
        np.testing.assert_array_equal(vorni.enhance(audio, 48000, engine, ceiling_dbtp=None),
                                      engine_only[delay:delay + len(audio)])
    limited, ceiling_latency = cceiling(engine_only[: len(audio) + delay + 200], 48000)
    np.testing.assert_array_equal(result, limited[delay + ceiling_latency:delay + ceiling_latency + len(audio)])


@pytest.mark.parametrize("split", [1, 7, 64, 4096, 10_000])
def test_the_ceiling_class_is_the_c_ceiling_in_any_split(split, cceiling):
    signal = (make_signal(30_000, 2, seed=8) * 3.0).astype(np.float32)
    expected, latency = cceiling(signal, 48000, -2.0)
    ceiling = vorni.Ceiling(48000, 2, -2.0)
    assert ceiling.latency == latency
    parts = [ceiling.process(signal[a:a + split], layout="frames") for a in range(0, len(signal), split)]
    np.testing.assert_array_equal(np.concatenate(parts), expected)
    assert ceiling.reduced_frames > 0


def test_the_ceiling_off_passes_frames_delayed_bit_for_bit_and_can_be_set():
    signal = (make_signal(5000, 2, seed=9) * 4.0).astype(np.float32)
    ceiling = vorni.Ceiling(44100, 2, None)
    assert ceiling.ceiling_dbtp is None
    out = ceiling(signal)
    np.testing.assert_array_equal(out[ceiling.latency:], signal[: len(signal) - ceiling.latency])
    assert ceiling.reduced_frames == 0
    ceiling.ceiling_dbtp = -3.0
    assert ceiling.ceiling_dbtp == -3.0
    ceiling.reset()
    assert np.max(np.abs(ceiling(signal))) < 10 ** (-3.0 / 20)


WRONG = [
    (lambda: vorni.Ceiling(48000).process(np.zeros((8, 2), np.int16)), TypeError, "float32 or float64"),
    (lambda: vorni.Ceiling(48000).process([0.0, 0.0]), TypeError, "numpy array"),
    (lambda: vorni.Ceiling(48000, 2).process(np.zeros((8, 3), np.float32)), ValueError, "made for 2 channels"),
    (lambda: vorni.Ceiling(48000, 0), ValueError, "channels must be from 1 to 64"),
    (lambda: vorni.Ceiling(48000, "2"), TypeError, "channels must be an integer"),
    (lambda: vorni.Ceiling("48000"), TypeError, "sample_rate must be a whole number"),
    (lambda: vorni.Ceiling(48000, 2, "loud"), TypeError, "ceiling_dbtp must be a number"),
    (lambda: vorni.Ceiling(48000, 2, float("nan")), ValueError, "ceiling_dbtp"),
    (lambda: vorni.enhance(np.zeros((8, 2), np.int16), 48000), TypeError, "float32 or float64"),
    (lambda: vorni.enhance(np.zeros((2, 1024), np.float32), 48000), ValueError, 'layout="channels"'),
    (lambda: vorni.enhance(np.zeros((8, 2), np.float32), 48000, "vocal"), TypeError, "vorni.Engine or None"),
]


@pytest.mark.parametrize("call, error, match", WRONG)
def test_wrong_arguments_raise_naming_what_is_accepted(call, error, match):
    with pytest.raises(error, match=match):
        call()


def demo_clip(tool, tmp_path):
    subprocess.run([tool, "demo", "--out", str(tmp_path), "-q"], check=True, timeout=120,
                   stdin=subprocess.DEVNULL, capture_output=True)
    import soundfile
    audio, rate = soundfile.read(tmp_path / "demo-original.wav", dtype="float32", always_2d=True)
    return audio, rate


def hard_float(audio):
    """One 1e20 sample and one FLT_MAX sample, as a float file may hold."""
    hard = audio.copy()
    hard[len(hard) // 3, 0] = 1e20
    hard[2 * len(hard) // 3, 1] = -FLT_MAX
    return hard


@pytest.mark.parametrize("material", ["demo", "demo with 1e20 and FLT_MAX", "loud master",
                                      "loud master with 1e20 and FLT_MAX"])
def test_engine_then_ceiling_holds_minus_one_dbtp_by_two_meters(material, tool, tmp_path):
    if material.startswith("demo"):
        audio, rate = demo_clip(tool, tmp_path)
    else:
        audio, rate = loud_master(12.0, 48000, seed=22), 48000
    if "FLT_MAX" in material:
        audio = hard_float(audio)
    enhanced = vorni.enhance(audio, rate)
    assert np.all(np.isfinite(enhanced))
    path = tmp_path / "enhanced.wav"
    write_float_wav(path, enhanced, rate)
    by_ffmpeg, by_reader = ffmpeg_true_peak_dbtp(path), oversampled_peak_dbtp(enhanced)
    print(f"{material}: ffmpeg {by_ffmpeg:.2f} dBTP, 32x reader {by_reader:.3f} dBTP")
    assert by_ffmpeg <= -1.0
    assert by_reader <= -1.0
    # Not silence: the ceiling lowered the loud parts, it did not mute them.
    assert by_reader > -6.0


def test_the_readme_example_runs_as_written_and_writes_no_full_scale_sample(tool, tmp_path):
    # The README's Python example, read from README.md, on the demo clip as a
    # 16-bit FLAC: before the ceiling it wrote thousands of clipped samples.
    import re
    import soundfile
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## Using the library from Python"):]
    example = re.search(r"```python\n(.*?)```", section, flags=re.S).group(1)
    audio, rate = demo_clip(tool, tmp_path)
    soundfile.write(tmp_path / "in.flac", audio, rate, subtype="PCM_16")
    done = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    written, written_rate = soundfile.read(tmp_path / "out.flac", dtype="int16", always_2d=True)
    assert written_rate == rate and written.shape == audio.shape
    assert int(np.count_nonzero(np.abs(written.astype(np.int32)) >= 32767)) == 0
    assert soundfile.info(tmp_path / "out.flac").subtype == "PCM_16"
    assert ffmpeg_true_peak_dbtp(tmp_path / "out.flac") <= -1.0
