"""The Engine's controls, equaliser view, latency, life cycle and the errors
of its arguments."""

import math

import numpy as np
import pytest

import vorni
from conftest import CONTROLS

DEFAULTS = {"bass_boost": 0.5, "sparkle": 0.3, "width": 0.75, "room": 0.4, "limiter": 0.2}


def test_version_is_the_header_version():
    import re
    import pathlib

    header = pathlib.Path(__file__).resolve().parents[2] / "include" / "vorni" / "vorni.h"
    parts = [re.search(rf"#define VORNI_VERSION_{p} (\d+)", header.read_text()).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    assert vorni.__version__ == ".".join(parts)


def test_a_fresh_engine_has_the_c_defaults(cengine):
    engine, reference = vorni.Engine(), cengine()
    for name in CONTROLS:
        assert getattr(engine, name) == reference.get(name), name
        assert getattr(engine, name) == pytest.approx(DEFAULTS[name], abs=1e-6), name
    assert engine.eq == [0.0] * 10
    assert len(engine.eq) == 10


@pytest.mark.parametrize("name", CONTROLS)
def test_each_control_reaches_its_own_c_setter(name, cengine):
    value = 0.8125
    engine = vorni.Engine(**{name: value})
    reference = cengine({name: value})
    for other in CONTROLS:
        assert getattr(engine, other) == reference.get(other), other
    setter_engine = vorni.Engine()
    setattr(setter_engine, name, 0.0625)
    assert getattr(setter_engine, name) == cengine({name: 0.0625}).get(name)


@pytest.mark.parametrize("name", CONTROLS)
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, -0.01, 1.5])
def test_non_finite_or_out_of_range_controls_raise_and_change_nothing(name, bad):
    with pytest.raises(ValueError, match=name):
        vorni.Engine(**{name: bad})
    engine = vorni.Engine()
    before = getattr(engine, name)
    with pytest.raises(ValueError, match="0 to 1"):
        setattr(engine, name, bad)
    assert getattr(engine, name) == before


def test_a_control_that_is_not_a_number_raises_type_error():
    with pytest.raises(TypeError, match="width must be a number"):
        vorni.Engine(width="wide")
    with pytest.raises(TypeError, match="eq band 2 must be a number"):
        vorni.Engine(eq=[0, 0, "1"] + [0] * 7)
    with pytest.raises(TypeError):
        vorni.Engine().room = None


def test_eq_is_a_live_view_of_the_band_gains(cengine):
    gains = [1.5, -2.0, 3.25, 0.0, -4.5, 5.0, -6.0, 7.5, -8.0, 9.0]
    engine = vorni.Engine(eq=gains)
    reference = cengine(eq=gains)
    view = engine.eq
    assert view.tolist() == reference.eq() == gains
    assert list(view) == gains and view[-1] == 9.0 and view[2:4] == [3.25, 0.0]
    view[3] = 2.0
    assert engine.eq[3] == 2.0
    view[0:10:2] = [1.0] * 5
    assert engine.eq.tolist()[0::2] == [1.0] * 5
    engine.eq = [0.0] * 10
    assert view == [0.0] * 10
    with pytest.raises(IndexError):
        view[10]
    with pytest.raises(IndexError):
        view[-11] = 1.0


@pytest.mark.parametrize(
    "bad, error",
    [
        ([0.0] * 9, ValueError),
        ([0.0] * 11, ValueError),
        ([0.0] * 9 + [math.nan], ValueError),
        ([math.inf] + [0.0] * 9, ValueError),
        ([0.0] * 4 + [30.5] + [0.0] * 5, ValueError),
        ("0000000000", TypeError),
        (5.0, TypeError),
    ],
    ids=["nine", "eleven", "nan", "inf", "above-30-dB", "string", "scalar"],
)
def test_bad_eq_raises_and_sets_no_band(bad, error):
    with pytest.raises(error):
        vorni.Engine(eq=bad)
    engine = vorni.Engine(eq=[1.0] * 10)
    with pytest.raises(error):
        engine.eq = bad
    assert engine.eq == [1.0] * 10


def test_bad_band_gain_through_the_view_raises():
    engine = vorni.Engine()
    for bad in [math.nan, -math.inf, 31.0]:
        with pytest.raises(ValueError, match="band 4"):
            engine.eq[4] = bad
    with pytest.raises(ValueError, match="takes 3 gains"):
        engine.eq[0:3] = [1.0, 2.0]
    assert engine.eq == [0.0] * 10


def test_latency_follows_the_controls():
    engine = vorni.Engine()
    assert engine.latency == vorni.LATENCY_FRAMES == 200
    for name in CONTROLS:
        setattr(engine, name, 0.0)
    assert engine.latency == 0
    engine.room = 0.02
    assert engine.latency == 200
    # The delay is real: an impulse starts to come out LATENCY_FRAMES later
    # (its peak a little after, through the crossover), and at once in bypass.
    impulse = np.zeros(1000, dtype=np.float64)
    impulse[10] = 0.5
    for limiter, delay in [(0.02, vorni.LATENCY_FRAMES), (0.0, 0)]:
        out = vorni.Engine(bass_boost=0.0, sparkle=0.0, width=0.0, room=0.0, limiter=limiter).process(impulse, 44100)
        assert np.argmax(np.abs(out) > 1e-3) == 10 + delay, limiter


def test_a_closed_engine_refuses_every_call():
    with vorni.Engine() as engine:
        assert not engine.closed
    assert engine.closed
    calls = [
        lambda: engine.process(np.zeros(4, dtype=np.float32), 44100),
        lambda: engine.bass_boost,
        lambda: setattr(engine, "sparkle", 0.5),
        lambda: engine.eq[0],
        lambda: setattr(engine, "eq", [0.0] * 10),
        lambda: engine.latency,
        lambda: engine.reset(),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="closed"):
            call()
    engine.close()
    assert "closed" in repr(engine)


def test_repr_shows_the_settings():
    text = repr(vorni.Engine(bass_boost=0.25, eq=[2.0] + [0.0] * 9))
    assert text.startswith("vorni.Engine(bass_boost=0.25,") and "eq=[2.0, 0.0," in text


F32 = np.zeros((8, 2), dtype=np.float32)


@pytest.mark.parametrize(
    "samples, kwargs, error, match",
    [
        ([0.0, 0.1], {}, TypeError, "numpy array"),
        (np.zeros(8, dtype=np.int8), {}, TypeError, "uint8, int16, int32, int64, float32 or float64"),
        (np.zeros(8, dtype=np.uint16), {}, TypeError, "uint8, int16"),
        (np.zeros(8, dtype=np.float16), {}, TypeError, "float32 or float64"),
        (np.zeros(8, dtype=np.complex64), {}, TypeError, "float32 or float64"),
        (np.zeros(8, dtype=bool), {}, TypeError, "float32 or float64"),
        (np.zeros(8, dtype=">i2"), {}, TypeError, "native byte order"),
        (np.zeros((8, 2, 2), dtype=np.float32), {}, ValueError, r"\(frames,\) or \(frames, channels\)"),
        (np.float32(0.5), {}, TypeError, "numpy array"),
        (np.zeros((), dtype=np.float32), {}, ValueError, r"\(frames,\) or \(frames, channels\)"),
        (np.zeros((8, 0), dtype=np.float32), {}, ValueError, "at least one channel"),
        (F32, {"bits": 16}, ValueError, "accepted: 32"),
        (np.zeros(8, dtype=np.int16), {"bits": 24}, ValueError, "accepted: 16"),
        (np.zeros(8, dtype=np.int32), {"bits": 20}, ValueError, "accepted: 32 or 24"),
        (np.zeros((8, 2), dtype=np.uint8), {"bits": 24}, ValueError, r"\(frames, 3\) or \(frames, channels, 3\)"),
        (np.full(8, 2**23, dtype=np.int32), {"bits": 24}, ValueError, "24-bit range"),
        (F32, {"out": np.zeros((8, 2), dtype=np.float64)}, ValueError, "dtype float32"),
        (F32, {"out": np.zeros((8, 3), dtype=np.float32)}, ValueError, r"shape \(8, 2\)"),
        (F32, {"out": np.zeros((2, 8), dtype=np.float32).T}, ValueError, "C-contiguous"),
        (F32, {"out": [0.0] * 16}, TypeError, "numpy array"),
        (F32, {"out": np.zeros((8, 2), dtype=np.float32), "inplace": True}, ValueError, "not both"),
        (F32[::2], {"inplace": True}, ValueError, "C-contiguous"),
    ],
    ids=lambda v: None,
)
def test_bad_process_arguments_raise(samples, kwargs, error, match):
    with pytest.raises(error, match=match):
        vorni.Engine().process(samples, 44100, **kwargs)


def test_read_only_arrays_are_refused_for_writing_and_fine_for_reading():
    samples = np.zeros((8, 2), dtype=np.float32)
    samples.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        vorni.Engine().process(samples, 44100, inplace=True)
    out = np.zeros_like(samples)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        vorni.Engine().process(np.zeros_like(samples), 44100, out=out)
    assert vorni.Engine().process(samples, 44100).flags.writeable


@pytest.mark.parametrize("rate", [0, -44100, 2**32])
def test_bad_sample_rates_raise(rate):
    with pytest.raises(ValueError, match="sample_rate"):
        vorni.Engine().process(F32, rate)


def test_a_bad_int24_sample_leaves_an_inplace_array_untouched():
    samples = np.arange(-50, 50, dtype=np.int32).reshape(50, 2)
    samples[30, 1] = -(2**23) - 1
    before = samples.copy()
    with pytest.raises(ValueError, match="sample 61"):
        vorni.Engine().process(samples, 44100, bits=24, inplace=True)
    np.testing.assert_array_equal(samples, before)


def stub_names():
    import ast
    import pathlib

    tree = ast.parse((pathlib.Path(vorni.__file__).parent / "__init__.pyi").read_text())
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {item.target.id if isinstance(item, ast.AnnAssign) else item.name
                                  for item in node.body if isinstance(item, (ast.FunctionDef, ast.AnnAssign))}
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
    return top, classes


def test_the_type_stubs_name_what_the_module_has():
    top, classes = stub_names()
    assert set(vorni.__all__) == top | set(classes)
    for name, members in classes.items():
        runtime = {m for m in dir(getattr(vorni, name)) if not m.startswith("_")}
        stubbed = {m for m in members if not m.startswith("_")}
        assert stubbed == runtime, name
        for dunder in {m for m in members if m.startswith("__")}:
            assert hasattr(getattr(vorni, name), dunder), f"{name}.{dunder}"
