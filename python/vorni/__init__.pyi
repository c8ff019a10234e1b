import os
from typing import Any, Iterator, Literal, Optional, Sequence, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str
LATENCY_FRAMES: int
EQ_BANDS_HZ: tuple[int, int, int, int, int, int, int, int, int, int]

_Samples = TypeVar(
    "_Samples",
    npt.NDArray[np.uint8],
    npt.NDArray[np.int16],
    npt.NDArray[np.int32],
    npt.NDArray[np.int64],
    npt.NDArray[np.float32],
    npt.NDArray[np.float64],
)
_E = TypeVar("_E", bound="Engine")

Preset = dict[str, Any]

def presets() -> dict[str, Preset]: ...

_Float = TypeVar("_Float", npt.NDArray[np.float32], npt.NDArray[np.float64])
_Rate = Union[int, float, np.integer[Any], np.floating[Any]]

def enhance(
    samples: _Float,
    sample_rate: _Rate,
    engine: Optional["Engine"] = None,
    *,
    ceiling_dbtp: Optional[float] = -1.0,
    layout: Optional[Literal["frames", "channels"]] = None,
) -> _Float: ...

_C = TypeVar("_C", bound="Ceiling")

class Ceiling:
    def __init__(self, sample_rate: _Rate, channels: int = 2, ceiling_dbtp: Optional[float] = -1.0) -> None: ...
    @property
    def ceiling_dbtp(self) -> Optional[float]: ...
    @ceiling_dbtp.setter
    def ceiling_dbtp(self, value: Optional[float]) -> None: ...
    @property
    def latency(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def reduced_frames(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def process(
        self,
        samples: _Float,
        *,
        out: Optional[_Float] = None,
        inplace: bool = False,
        layout: Optional[Literal["frames", "channels"]] = None,
    ) -> _Float: ...
    __call__ = process
    def reset(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self: _C) -> _C: ...
    def __exit__(self, *args: object) -> None: ...

class EqBands:
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> float: ...
    @overload
    def __getitem__(self, index: slice) -> list[float]: ...
    @overload
    def __setitem__(self, index: int, gain_db: float) -> None: ...
    @overload
    def __setitem__(self, index: slice, gains_db: Sequence[float]) -> None: ...
    def __iter__(self) -> Iterator[float]: ...
    def __eq__(self, other: object) -> bool: ...
    def tolist(self) -> list[float]: ...

class Engine:
    def __init__(
        self,
        *,
        bass_boost: Optional[float] = None,
        sparkle: Optional[float] = None,
        width: Optional[float] = None,
        room: Optional[float] = None,
        limiter: Optional[float] = None,
        eq: Optional[Sequence[float]] = None,
    ) -> None: ...
    @classmethod
    def from_preset(cls: type[_E], name_or_path: Union[str, os.PathLike[str]]) -> _E: ...
    bass_boost: float
    sparkle: float
    width: float
    room: float
    limiter: float
    @property
    def eq(self) -> EqBands: ...
    @eq.setter
    def eq(self, gains_db: Sequence[float]) -> None: ...
    @property
    def latency(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def process(
        self,
        samples: _Samples,
        sample_rate: _Rate,
        *,
        bits: Optional[Literal[8, 16, 24, 32, 64]] = None,
        out: Optional[_Samples] = None,
        inplace: bool = False,
        layout: Optional[Literal["frames", "channels"]] = None,
    ) -> _Samples: ...
    __call__ = process
    def reset(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self: _E) -> _E: ...
    def __exit__(self, *args: object) -> None: ...
