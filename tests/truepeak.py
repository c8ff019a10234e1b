"""Two true-peak readings of float audio for the hosts' tests, independent of
the output ceiling's own reader: ffmpeg's ebur128 meter, and a 32-times
oversampling reader with a long Kaiser-windowed sinc written here.

    from truepeak import ffmpeg_true_peak_dbtp, oversampled_peak_dbtp
"""

import math
import re
import struct
import subprocess

import numpy as np

OVERSAMPLING = 32
HALF_TAPS = 64  # zero crossings on each side of the interpolating sinc
KAISER_BETA = 12.0


def _phases():
    """The polyphase interpolator: phase p gives the signal at t = n + p/32,
    from the 2 * HALF_TAPS samples around it."""
    k = np.arange(-HALF_TAPS + 1, HALF_TAPS + 1)
    filters = []
    for p in range(OVERSAMPLING):
        t = k - p / OVERSAMPLING
        window = np.kaiser(2 * HALF_TAPS + 1, KAISER_BETA)
        # The window centred on t = 0, sampled at t.
        w = np.interp(t, np.arange(-HALF_TAPS, HALF_TAPS + 1), window)
        filters.append(np.sinc(t) * w)
    return filters


_FILTERS = _phases()


def oversampled_peak(samples):
    """Largest magnitude of the band-limited signal through the samples
    (frames,) or (frames, channels), read at 32 points per sample, and at
    the samples themselves. Between samples it reads only where the
    interpolator sees the signal alone, HALF_TAPS or more samples from
    either end: nearer, the reading depends on what a player puts beyond a
    file's ends, which no signal of the file decides."""
    x = np.asarray(samples, dtype=np.float64)
    if x.ndim == 1:
        x = x[:, None]
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    size = 1 << int(math.ceil(math.log2(len(x) + 2 * HALF_TAPS)))
    spectra = np.fft.rfft(x, size, axis=0)
    for h in _FILTERS[1:]:
        response = np.fft.rfft(h, size)
        y = np.fft.irfft(spectra * response[:, None], size, axis=0)
        # y[j] is the signal at time j - HALF_TAPS + 1 - p / 32.
        interior = y[2 * HALF_TAPS : len(x) - 1]
        if interior.size:
            peak = max(peak, float(np.max(np.abs(interior))))
    return peak


def oversampled_peak_dbtp(samples):
    peak = oversampled_peak(samples)
    return 20.0 * math.log10(peak) if peak > 0 else -math.inf


def write_float_wav(path, samples, rate):
    """A 32-bit float WAV, samples (frames, channels) or (frames,)."""
    x = np.asarray(samples, dtype="<f4")
    if x.ndim == 1:
        x = x[:, None]
    channels = x.shape[1]
    data = np.ascontiguousarray(x).tobytes()
    fmt = struct.pack("<HHIIHHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32, 0)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)


def ffmpeg_true_peak_dbtp(path, timeout=120):
    """ffmpeg's ebur128 true peak of a file, in dBTP (its summary's figure)."""
    done = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", str(path), "-af",
                           "ebur128=peak=true", "-f", "null", "-"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"ffmpeg failed on {path}: {done.stderr[-2000:]}")
    summary = done.stderr[done.stderr.rfind("Summary:"):]
    found = re.search(r"True peak:\s*\n\s*Peak:\s*(-?inf|[-+0-9.]+) dBFS", summary)
    if not found:
        raise RuntimeError(f"no true peak in ffmpeg's summary: {summary[-1000:]}")
    return -math.inf if found.group(1) == "-inf" else float(found.group(1))


def loud_master(seconds, rate, seed):
    """A loud, dense, clipped stereo mix (kick, bass, chords, noise), peaking
    at full scale with many inter-sample overs: a mastered pop track."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    beat = (t * 2.0) % 1.0
    kick = np.sin(2 * np.pi * (50 + 80 * np.exp(-beat * 30)) * t) * np.exp(-beat * 8)
    bass = 0.6 * np.sign(np.sin(2 * np.pi * 55 * t)) * (0.5 + 0.5 * np.sin(2 * np.pi * 0.5 * t))
    chords = sum(0.25 * np.sin(2 * np.pi * f * t + i) for i, f in enumerate((261.6, 329.6, 392.0, 523.3)))
    hats = rng.standard_normal(t.size) * 0.3 * ((t * 8.0) % 1.0 < 0.1)
    left = kick + bass + chords + hats + 0.2 * np.sin(2 * np.pi * 11025 * t)
    right = kick + bass - chords + hats + 0.2 * np.sin(2 * np.pi * 21000 * t)
    mix = np.stack([left, right], axis=1) * 1.6
    return np.clip(mix, -1.0, 1.0).astype(np.float32)
