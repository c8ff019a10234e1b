"""process() against the C library's own processing of the same bytes."""

import numpy as np
import pytest

import vorni
from conftest import make_signal

CONTROLS = {"bass_boost": 0.8, "sparkle": 0.6, "width": 0.9, "room": 0.5, "limiter": 0.7}
EQ = [4.0, -3.0, 2.5, 0.0, -1.5, 1.0, 0.0, 3.0, -2.0, 5.0]
# Block sizes and rates of one stream; the last block changes the rate.
BLOCKS = [(1500, 44100), (700, 44100), (1, 44100), (2048, 48000)]


def pack24(values):
    """int32 samples in the 24-bit range to packed little-endian 3-byte bytes."""
    values = np.asarray(values, dtype=np.int64).ravel()
    assert values.min(initial=0) >= -(2**23) and values.max(initial=0) < 2**23
    unsigned = (values % (1 << 24)).astype(np.uint32)
    return np.stack([unsigned & 0xFF, (unsigned >> 8) & 0xFF, unsigned >> 16], axis=1).astype(np.uint8).tobytes()


def unpack24(data):
    triples = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.int64)
    values = triples[:, 0] + (triples[:, 1] << 8) + (triples[:, 2] << 16)
    return np.where(values >= 1 << 23, values - (1 << 24), values)


def scaled(signal, full_scale, low, high, dtype):
    return np.clip(np.round(signal * full_scale), low, high).astype(dtype)


class Format:
    """One accepted sample layout: how a test signal becomes the array given to
    process(), and how that array becomes the bytes given to VORNI_Process."""

    def __init__(self, name, make, bits, sample_format, c_bits, to_bytes, from_bytes):
        self.name, self.make, self.bits = name, make, bits
        self.sample_format, self.c_bits = sample_format, c_bits
        self.to_bytes, self.from_bytes = to_bytes, from_bytes

    def __repr__(self):
        return self.name


def _native(dtype):
    little = np.dtype(dtype).newbyteorder("<")
    return (
        lambda a: np.ascontiguousarray(a, dtype=little).tobytes(),
        lambda data, shape: np.frombuffer(data, dtype=little).astype(dtype).reshape(shape),
    )


def _int24(signal):
    return scaled(signal, 8388607.0, -8388608, 8388607, np.int32)


def _packed24(signal):
    frames, channels = signal.shape
    packed = np.frombuffer(pack24(_int24(signal)), dtype=np.uint8)
    return packed.reshape((frames, 3) if channels == 1 else (frames, channels, 3))


FORMATS = [
    Format("uint8", lambda s: (scaled(s, 127.0, -128, 127, np.int16) + 128).astype(np.uint8), None, 0, 8,
           *_native(np.uint8)),
    Format("int16", lambda s: scaled(s, 32767.0, -32768, 32767, np.int16), None, 0, 16, *_native(np.int16)),
    Format("int32", lambda s: scaled(s, 2147483647.0, -(2**31), 2**31 - 1, np.int32), None, 0, 32, *_native(np.int32)),
    Format("int64", lambda s: (np.clip(s, -1, 1 - 2**-52) * 2.0**63).astype(np.int64), None, 0, 64,
           *_native(np.int64)),
    Format("float32", lambda s: s.astype(np.float32), None, 1, 32, *_native(np.float32)),
    Format("float64", lambda s: s, None, 1, 64, *_native(np.float64)),
    Format("int24-in-int32", _int24, 24, 0, 24, lambda a: pack24(a),
           lambda data, shape: unpack24(data).astype(np.int32).reshape(shape)),
    Format("packed24", _packed24, 24, 0, 24, lambda a: a.tobytes(),
           lambda data, shape: np.frombuffer(data, dtype=np.uint8).reshape(shape)),
]


def module_array(fmt, signal):
    """The format's array, (frames,) for mono as process() takes it."""
    array = fmt.make(signal)
    if signal.shape[1] == 1 and fmt.name != "packed24":
        array = array[:, 0].copy()
    return array


def process_kwargs(fmt):
    # Blocks as short as one frame: layout says how to read (1, 2).
    return {"layout": "frames"} if fmt.bits is None else {"bits": fmt.bits, "layout": "frames"}


@pytest.mark.parametrize("channels", [1, 2, 6])
@pytest.mark.parametrize("fmt", FORMATS, ids=repr)
def test_output_bytes_equal_the_c_library(fmt, channels, cengine):
    engine = vorni.Engine(eq=EQ, **CONTROLS)
    reference = cengine(CONTROLS, EQ)
    for index, (frames, rate) in enumerate(BLOCKS):
        signal = make_signal(frames, channels, seed=100 + index)
        block = module_array(fmt, signal)
        before = block.copy()
        result = engine.process(block, rate, **process_kwargs(fmt))
        expected = reference.process_bytes(fmt.to_bytes(block), rate, channels, fmt.sample_format, fmt.c_bits)
        assert result.dtype == block.dtype and result.shape == block.shape
        np.testing.assert_array_equal(result, fmt.from_bytes(expected, block.shape), err_msg=f"block {index}")
        np.testing.assert_array_equal(block, before, err_msg="process() without inplace wrote to its input")
        assert not np.array_equal(result, block), "the engine left the block as it was"


@pytest.mark.parametrize("fmt", FORMATS, ids=repr)
def test_six_channels_are_the_stereo_pair_plus_untouched_channels(fmt):
    # The header's promise, checked without the C library: channels 0 and 1
    # as a stereo stream of their own, the rest passed through.
    six, pair = vorni.Engine(**CONTROLS), vorni.Engine(**CONTROLS)
    for index, (frames, rate) in enumerate(BLOCKS):
        block = module_array(fmt, make_signal(frames, 6, seed=200 + index))
        result = six.process(block, rate, **process_kwargs(fmt))
        np.testing.assert_array_equal(result[:, :2], pair.process(np.ascontiguousarray(block[:, :2]), rate,
                                                                  **process_kwargs(fmt)))
        np.testing.assert_array_equal(result[:, 2:], block[:, 2:])


CHUNK_SEED = 7


@pytest.mark.parametrize("fmt", [FORMATS[1], FORMATS[4], FORMATS[6], FORMATS[7]], ids=repr)
def test_chunked_calls_equal_one_call(fmt):
    rng = np.random.default_rng(CHUNK_SEED)
    block = module_array(fmt, make_signal(24000, 2, seed=3))
    whole = vorni.Engine(**CONTROLS).process(block, 44100, **process_kwargs(fmt))
    cuts = np.sort(rng.choice(np.arange(1, len(block)), size=40, replace=False))
    cuts = np.concatenate([[0, 1, 2], cuts[cuts > 2], [len(block)]])
    chunked = vorni.Engine(**CONTROLS)
    parts = [chunked.process(block[a:b], 44100, **process_kwargs(fmt)) for a, b in zip(cuts[:-1], cuts[1:])]
    np.testing.assert_array_equal(np.concatenate(parts), whole, err_msg=f"seed {CHUNK_SEED}, cuts {cuts.tolist()}")


def test_out_and_inplace_give_the_same_bytes_as_a_copy():
    block = FORMATS[1].make(make_signal(3000, 2, seed=11))
    expected = vorni.Engine().process(block, 48000)

    out = np.zeros_like(block)
    returned = vorni.Engine().process(block, 48000, out=out)
    assert returned is out
    np.testing.assert_array_equal(out, expected)

    own = block.copy()
    returned = vorni.Engine().process(own, 48000, inplace=True)
    assert returned is own
    np.testing.assert_array_equal(own, expected)

    same = block.copy()
    vorni.Engine().process(same, 48000, out=same)
    np.testing.assert_array_equal(same, expected)


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::2],  # strided frames
        lambda a: np.asfortranarray(a),  # channel-major
        lambda a: a[::-1],  # negative stride
        lambda a: np.ascontiguousarray(np.stack([a[:, 0], a[:, 1], a[:, 0]], axis=1))[:, :2],  # channel slice
    ],
    ids=["strided", "fortran", "reversed", "channel-slice"],
)
def test_arrays_that_are_not_contiguous_are_copied(view):
    block = view(FORMATS[4].make(make_signal(4001, 2, seed=12)))
    expected = vorni.Engine().process(np.ascontiguousarray(block), 44100)
    before = block.copy()
    result = vorni.Engine().process(block, 44100)
    assert result.flags.c_contiguous
    np.testing.assert_array_equal(result, expected)
    np.testing.assert_array_equal(block, before)


def test_int24_output_is_sign_extended_and_clipped_to_24_bits():
    loud = np.full((2000, 2), 8388607, dtype=np.int32)
    loud[1::2] = -8388608
    result = vorni.Engine(bass_boost=1.0, sparkle=1.0).process(loud, 44100, bits=24)
    assert result.min() >= -8388608 and result.max() <= 8388607
    assert result.min() < 0 < result.max()


def test_zero_frames_come_back_empty():
    for shape in [(0,), (0, 2)]:
        result = vorni.Engine().process(np.zeros(shape, dtype=np.float32), 44100)
        assert result.shape == shape and result.dtype == np.float32


def test_reset_acts_as_the_c_reset(cengine):
    block = FORMATS[4].make(make_signal(2000, 2, seed=13))
    engine, reference = vorni.Engine(**CONTROLS), cengine(CONTROLS)
    for step in range(6):
        if step % 3 == 1:
            engine.reset()
            reference.lib.VORNI_Reset(reference.handle)
        result = engine.process(block, 44100)
        assert result.tobytes() == reference.process_bytes(block.tobytes(), 44100, 2, 1, 32), f"step {step}"


def test_float_output_is_not_clipped_and_non_finite_input_reads_as_silence():
    block = np.zeros((1000, 2), dtype=np.float64)
    block[:500] = 3.0
    silent = block.copy()
    silent[600] = [np.nan, np.inf]
    silent[601] = -np.inf
    engine = vorni.Engine(bass_boost=0.0, sparkle=0.0, width=0.0, room=0.0, limiter=0.0)
    loud = engine.process(block, 44100)
    assert np.abs(loud[:400]).max() > 2.0
    engine.reset()
    result = engine.process(silent, 44100)
    assert np.isfinite(result).all()
    np.testing.assert_array_equal(result, loud)


def test_mono_comes_back_as_the_mean_of_the_stereo_pair_it_runs_as():
    mono = make_signal(3000, 1, seed=14)[:, 0].astype(np.float32)
    stereo = vorni.Engine(**CONTROLS).process(np.stack([mono, mono], axis=1), 44100)
    assert not np.array_equal(stereo[:, 0], stereo[:, 1]), "width and room make the sides differ"
    expected = (stereo[:, 0] + stereo[:, 1]) * np.float32(0.5)
    np.testing.assert_array_equal(vorni.Engine(**CONTROLS).process(mono, 44100), expected)
