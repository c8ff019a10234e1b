"""vorni: the audio-enhancement engine for numpy arrays.

    import soundfile, vorni
    audio, rate = soundfile.read("in.flac", dtype="float32", always_2d=True)
    with vorni.Engine.from_preset("vocal") as engine:
        soundfile.write("out.flac", engine.process(audio, rate), rate)

An Engine holds five controls (0..1), a ten-band equaliser (dB) and the state
of one stream; process() enhances one buffer of that stream at a time, in any
of the engine's PCM formats, and gives back the same shape and dtype. The
output is byte for byte what the C library gives a C host for the same
samples, however the stream is cut into buffers.
"""

import json
import os
import struct

from ._vorni import EQ_BANDS_HZ, LATENCY_FRAMES, Engine, EqBands, __version__

__all__ = ["Engine", "EqBands", "EQ_BANDS_HZ", "LATENCY_FRAMES", "presets", "__version__"]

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
Engine.__module__ = "vorni"
EqBands.__module__ = "vorni"
