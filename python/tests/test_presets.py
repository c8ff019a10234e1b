"""Presets: the module's built-in table against the project's preset table
(presets/presets.json), and preset files read by the tool's rules."""

import json
import pathlib
import subprocess

import numpy as np
import pytest

import vorni
from conftest import CONTROLS, make_signal

KEYS = {"bass_boost": "bass-boost", "sparkle": "sparkle", "width": "width", "room": "room", "limiter": "limiter"}


def run_tool(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


def as_stored(preset):
    """The preset with every number as the float the engine stores: the tool
    prints the shortest decimal that reads back to it (0.45), the module the
    float widened to double (0.44999998807907104)."""
    def value(v):
        if isinstance(v, list):
            return [value(x) for x in v]
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            return float(np.float32(v))
        return v
    return {key: value(v) for key, v in preset.items()}


# The source tree's table: the file every host reads, which the module
# ships a copy of.
TABLE = json.loads((pathlib.Path(__file__).resolve().parents[2] / "presets" / "presets.json").read_text())
ALIASES = [(alias, entry["name"]) for entry in TABLE for alias in entry.get("aliases", [])]


def test_the_built_in_presets_are_the_preset_table():
    table = vorni.presets()
    assert list(table) == [entry["name"] for entry in TABLE]
    for entry in TABLE:
        expected = {key: value for key, value in entry.items() if key != "aliases"}
        assert as_stored(table[entry["name"]]) == as_stored(expected), entry["name"]


def test_the_tables_default_is_a_fresh_engine(cengine):
    default = next(entry for entry in TABLE if entry["name"] == "default")
    fresh = cengine()
    assert [float(np.float32(default[key])) for key in KEYS.values()] == [fresh.get(name) for name in KEYS]
    assert [float(g) for g in default["eq"]] == fresh.eq()


@pytest.mark.parametrize("alias, name", ALIASES)
def test_aliases_name_the_tables_presets(alias, name, cengine):
    entry = next(entry for entry in TABLE if entry["name"] == name)
    engine = vorni.Engine.from_preset(alias)
    reference = cengine({control: entry[key] for control, key in KEYS.items()}, entry["eq"])
    for name in CONTROLS:
        assert getattr(engine, name) == reference.get(name), name
    assert engine.eq.tolist() == reference.eq()


@pytest.mark.parametrize("name", [entry["name"] for entry in TABLE])
def test_a_preset_engine_processes_as_a_c_engine_set_from_the_table(name, cengine):
    shown = next(entry for entry in TABLE if entry["name"] == name)
    reference = cengine({n: shown[k] for n, k in KEYS.items()}, shown["eq"])
    engine = vorni.Engine.from_preset(name)
    block = make_signal(3000, 2, seed=31).astype(np.float32)
    assert engine.process(block, 44100).tobytes() == reference.process_bytes(block.tobytes(), 44100, 2, 1, 32)


def test_a_file_written_by_the_tool_loads_as_its_preset(tool, tmp_path):
    path = tmp_path / "mine.json"
    path.write_text(run_tool(tool, "presets", "--show", "headphones").stdout)
    from_file, built_in = vorni.Engine.from_preset(path), vorni.Engine.from_preset("headphones")
    assert repr(from_file) == repr(built_in)
    assert repr(vorni.Engine.from_preset(str(path))) == repr(built_in)


def test_a_partial_file_keeps_the_engine_defaults(tmp_path, cengine):
    path = tmp_path / "partial.json"
    path.write_text('{"room": 0.9, "eq": [0, 0, 0, 0, 0, 0, 0, 0, 0, -3]}')
    engine = vorni.Engine.from_preset(path)
    reference = cengine({"room": 0.9}, [0.0] * 9 + [-3.0])
    for name in CONTROLS:
        assert getattr(engine, name) == reference.get(name), name
    assert engine.eq.tolist() == reference.eq()


BAD_FILES = [
    ('{"loudness": 1}', '"loudness" is not a preset key'),
    ('{"room": 1.5}', '"room" must be from 0 to 1'),
    ('{"width": -0.1}', '"width" must be from 0 to 1'),
    ('{"sparkle": "high"}', '"sparkle" must be a number'),
    ('{"limiter": true}', '"limiter" must be a number'),
    ('{"eq": [0, 0, 0]}', '"eq" must be an array of ten gains'),
    ('{"eq": [0, 0, 0, 0, 0, 0, 0, 0, 0, "1"]}', '"eq" must be an array of ten gains'),
    ('{"eq": [0, 0, 0, 0, 40, 0, 0, 0, 0, 0]}', "band 500 Hz must be within"),
    ('{"name": 3}', '"name" must be a string'),
    ("[0.5]", "expected a JSON object"),
    ("{room: 0.5}", "not valid JSON"),
]


@pytest.mark.parametrize("text, message", BAD_FILES, ids=[m for _, m in BAD_FILES])
def test_a_bad_file_raises_naming_the_fault_and_the_tool_refuses_it_too(text, message, tool, tmp_path):
    path = tmp_path / "bad.json"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        vorni.Engine.from_preset(path)
    refused = run_tool(tool, "response", "--preset", str(path), "--svg", str(tmp_path / "eq.svg"))
    assert refused.returncode != 0, "the tool accepts a file the module refuses"


def test_a_good_file_the_module_accepts_the_tool_accepts(tool, tmp_path):
    path = tmp_path / "good.json"
    path.write_text('{"name": "mine", "bass-boost": 1, "eq": [30, -30, 0, 0, 0, 0, 0, 0, 0, 0.5]}')
    vorni.Engine.from_preset(path)
    accepted = run_tool(tool, "response", "--preset", str(path), "--svg", str(tmp_path / "eq.svg"))
    assert accepted.returncode == 0, accepted.stderr


def test_neither_a_name_nor_a_file_raises_listing_the_names(tmp_path):
    with pytest.raises(ValueError, match=", ".join(entry["name"] for entry in TABLE)):
        vorni.Engine.from_preset(str(tmp_path / "missing.json"))
