"""vorni: the audio-enhancement engine for numpy arrays.

    import soundfile, vorni
    audio, rate = soundfile.read("in.flac", dtype="float32", always_2d=True)
    with vorni.Engine.from_preset("vocal") as engine:
        soundfile.write("out.flac", vorni.enhance(audio, rate, engine), rate)

An Engine holds five controls (0..1), a ten-band equaliser (dB) and the state
of one stream; process() enhances one buffer of that stream at a time, in any
of the engine's PCM formats, and gives back the same shape and dtype. The
output is byte for byte what the C library gives a C host for the same
samples, however the stream is cut into buffers. It may peak above full
scale: a Ceiling holds a stream's true peak under a ceiling in dBTP, and
enhance() runs both over a whole array, its output aligned with the input.
"""

import json
import os
import struct

import numpy as np

from ._vorni import EQ_BANDS_HZ, LATENCY_FRAMES, Ceiling, Engine, EqBands, __version__

__all__ = ["Ceiling", "Engine", "EqBands", "EQ_BANDS_HZ", "LATENCY_FRAMES", "enhance", "presets", "__version__"]

_CONTROLS = ("bass-boost", "sparkle", "width", "room", "limiter")
_KEYS = ("name", "description") + _CONTROLS + ("eq",)

# The built-in presets: the project's one preset table (presets/presets.json),
# shipped beside this file. Every entry gives every value.
def _read_table():
    with open(os.path.join(os.path.dirname(__file__), "presets.json"), encoding="utf-8") as file:
        table = json.load(file)
    return {entry["name"]: entry for entry in table}


_BUILT_IN = _read_table()
_ALIASES = {alias: name for name, entry in _BUILT_IN.items() for alias in entry.get("aliases", ())}


def _float32(value):
    # The tool and the engine hold every setting as a 32-bit float.
    return struct.unpack("f", struct.pack("f", value))[0]


def _settings(name):
    entry = _BUILT_IN[name]
    preset = {key: entry[key] for key in _KEYS}
    preset.update({key: float(entry[key]) for key in _CONTROLS})
    preset["eq"] = [float(g) for g in entry["eq"]]
    return preset


def _engine_arguments(preset):
    arguments = {key.replace("-", "_"): preset.get(key) for key in _CONTROLS}
    arguments["eq"] = preset.get("eq")
    return arguments


def presets():
    """The built-in presets as a dict from name to preset.

    Each preset is a dict in the form of the tool's preset files
    (`vorni presets --show NAME`): name, description, bass-boost, sparkle,
    width, room, limiter (0..1) and eq (ten dB values), each as the 32-bit
    float the engine holds. Any of these names, or a file holding such a dict
    as JSON, goes to Engine.from_preset.
    """
    table = {}
    for name in _BUILT_IN:
        preset = _settings(name)
        for key in _CONTROLS:
            preset[key] = _float32(preset[key])
        preset["eq"] = [_float32(g) for g in preset["eq"]]
        table[name] = preset
    return table


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _load_preset_file(path):
    """Reads a preset file with the tool's rules; ValueError names the key at fault."""
    try:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
    except json.JSONDecodeError as error:
        raise ValueError(f"preset {path}: not valid JSON ({error})") from None
    if not isinstance(data, dict):
        raise ValueError(f"preset {path}: expected a JSON object")
    preset = {"name": os.fspath(path)}
    for key, value in data.items():
        if key not in _KEYS:
            raise ValueError(f'preset {path}: key "{key}" is not a preset key (known: {", ".join(_KEYS)})')
        if key in ("name", "description"):
            if not isinstance(value, str):
                raise ValueError(f'preset {path}: key "{key}" must be a string')
        elif key == "eq":
            if not isinstance(value, list) or len(value) != 10 or not all(_is_number(g) for g in value):
                raise ValueError(f'preset {path}: key "eq" must be an array of ten gains in dB')
            for hz, gain in zip(EQ_BANDS_HZ, value):
                if not abs(gain) <= 30:
                    raise ValueError(f'preset {path}: key "eq" band {hz} Hz must be within ±30 dB (got {gain})')
            value = [float(g) for g in value]
        else:
            if not _is_number(value):
                raise ValueError(f'preset {path}: key "{key}" must be a number from 0 to 1')
            if not 0 <= value <= 1:
                raise ValueError(f'preset {path}: key "{key}" must be from 0 to 1 (got {value})')
            value = float(value)
        preset[key] = value
    return preset


def _from_preset(cls, name_or_path):
    """An engine set up by a built-in preset (see presets()) or a JSON preset file.

    name_or_path: a built-in name (see presets(); also an alias such as
    "spoken" or "wide"), else the path of a file as written by `vorni presets --show NAME`. Values the file
    leaves out keep the engine's defaults. Raises ValueError for a name that
    is neither, or a file that breaks the preset rules (the message names the
    key), and OSError if the file cannot be read.
    """
    name = _ALIASES.get(name_or_path, name_or_path) if isinstance(name_or_path, str) else None
    if name in _BUILT_IN:
        preset = _settings(name)
    elif os.path.isfile(name_or_path):
        preset = _load_preset_file(name_or_path)
    else:
        raise ValueError(
            f"preset {name_or_path}: neither a built-in preset ({', '.join(_BUILT_IN)}) nor a readable file"
        )
    return cls(**_engine_arguments(preset))


Engine.from_preset = classmethod(_from_preset)


# process() and calls in Python, in front of the compiled methods (which take
# every argument by position): a call with an argument missing or unknown
# then gets Python's own TypeError naming it, not the extension's list of
# overloads with the whole array printed.
_engine_process = Engine.process
_ceiling_process = Ceiling.process


def _engine_call(self, samples, sample_rate, *, bits=None, out=None, inplace=False, layout=None):
    return _engine_process(self, samples, sample_rate, bits, out, inplace, layout)


def _ceiling_call(self, samples, *, out=None, inplace=False, layout=None):
    return _ceiling_process(self, samples, out, inplace, layout)


for _cls, _call, _compiled in ((Engine, _engine_call, _engine_process), (Ceiling, _ceiling_call, _ceiling_process)):
    _call.__name__, _call.__qualname__, _call.__doc__ = "process", f"{_cls.__name__}.process", _compiled.__doc__
    _cls.process = _cls.__call__ = _call
del _cls, _call, _compiled

# Frames per call in enhance(): its own copies stay small at any length.
_ENHANCE_BLOCK = 65536


def enhance(samples, sample_rate, engine=None, *, ceiling_dbtp=-1.0, layout=None):
    """The whole array through an engine and an output ceiling, aligned.

    samples: float32 or float64, shape (frames,), (frames, channels) or with
    layout="channels" (channels, frames); layout as for Engine.process.
    engine: the Engine to use as it stands (its controls and state), or
    None for a fresh one at the defaults. ceiling_dbtp: the output's true
    peak limit in dBTP, or None for no ceiling.

    Returns a new array of the input's shape and dtype: the engine's and
    the ceiling's delay dropped from the start and flushed with silence at
    the end, so that frame i of the output is frame i of the input enhanced
    and the last frames are not lost, with the true peak at or below the
    ceiling. The engine's stream goes on from where it was; the ceiling is a
    fresh one for this array.
    """
    if not isinstance(samples, np.ndarray):
        raise TypeError(f"enhance() takes a numpy array of float32 or float64, got {type(samples).__name__}")
    if samples.dtype not in (np.float32, np.float64):
        raise TypeError(f"enhance() takes float32 or float64 samples (convert integer PCM to float first), "
                        f"got {samples.dtype}")
    if engine is not None and not isinstance(engine, Engine):
        raise TypeError(f"engine must be a vorni.Engine or None, got {type(engine).__name__}")
    if samples.ndim not in (1, 2):
        raise ValueError(f"enhance() takes an array of shape (frames,) or (frames, channels), got shape {samples.shape}")
    if layout not in (None, "frames", "channels"):
        raise TypeError(f'layout must be None, "frames" or "channels", got {layout!r}')
    rows = samples.shape[0]
    if samples.ndim == 2 and layout is None and 0 < rows <= samples.shape[1]:
        raise ValueError(f"enhance() cannot tell how to read shape {samples.shape}: pass layout=\"channels\" for "
                         f"{rows} channels of {samples.shape[1]} frames (channels-first, as pedalboard and librosa "
                         f"give), or layout=\"frames\" for {rows} frames of {samples.shape[1]} channels")
    frames_first = samples.T if samples.ndim == 2 and layout == "channels" else samples
    result = np.empty_like(samples)
    target = result.T if frames_first is not samples else result
    frames = len(frames_first)
    channels = 1 if samples.ndim == 1 else frames_first.shape[1]
    own = engine is None
    engine = Engine() if own else engine
    ceiling = None if ceiling_dbtp is None else Ceiling(sample_rate, channels, ceiling_dbtp)
    try:
        delay = engine.latency + (0 if ceiling is None else ceiling.latency)
        tail = np.zeros((delay,) + frames_first.shape[1:], dtype=samples.dtype)
        written = -delay  # output frame of the next block's first frame
        for source, start, stop in [(frames_first, a, min(a + _ENHANCE_BLOCK, frames))
                                    for a in range(0, frames, _ENHANCE_BLOCK)] + [(tail, 0, delay)]:
            if start == stop:
                continue
            block = np.array(source[start:stop], order="C")  # a copy: the input stays as it was
            block = engine.process(block, sample_rate, inplace=True, layout="frames")
            if ceiling is not None:
                ceiling.process(block, inplace=True, layout="frames")
            skip = max(0, -written)
            end = min(frames, written + len(block))
            if written + skip < end:
                target[written + skip:end] = block[skip:skip + end - written - skip]
            written += len(block)
    finally:
        if own:
            engine.close()
        if ceiling is not None:
            ceiling.close()
    return result
Engine.__module__ = "vorni"
Ceiling.__module__ = "vorni"
EqBands.__module__ = "vorni"
