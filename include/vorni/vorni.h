/*
 * vorni: audio-enhancement engine, plain C interface.
 *
 * A host creates an engine with VORNI_Init, keeps the returned pointer as an
 * opaque handle, sets the five enhancement controls and the ten equaliser
 * band gains, and hands the engine one buffer of interleaved PCM at a time
 * with VORNI_Process, which enhances it in place and returns it in the same
 * format. VORNI_Destroy releases the engine.
 *
 * Threads. The library starts no threads; every function runs on the thread
 * that calls it. For one handle:
 *   - the setters, VORNI_SetEQGain and VORNI_Reset may run on any thread, at
 *     the same time as each other, as the getters and as VORNI_Process; they
 *     are serialised by the engine's own lock, and a change made while a
 *     buffer is being processed takes effect from the next stage of that
 *     buffer (a VORNI_Reset then clears the stages that have not yet run on
 *     it; the anti-denormal offset restarts with the next buffer);
 *   - the getters take no lock, never block, and may run on any thread at
 *     any time; while a setter runs they return the old or the new value;
 *   - VORNI_Process must not run twice at the same time on one handle;
 *   - VORNI_Destroy must not overlap any other call on the same handle, and
 *     the handle must not be used after it.
 * Different handles are fully independent.
 *
 * Real time. VORNI_Process allocates memory only when a buffer holds more
 * frames than any buffer before it or comes at a new sample rate (the
 * rate-dependent filters are then designed anew); otherwise it allocates
 * nothing and takes only the engine's lock, in short scopes. VORNI_Reset
 * never allocates. No function throws, reports an
 * error or returns a status.
 *
 * Preparing an engine for an audio thread. A real-time host makes the engine
 * grow before its audio thread starts, at the sample rate it will run at,
 * and then never hands it a longer buffer (a longer host block goes in
 * several calls). On a fresh engine this leaves no trace in the output:
 *   1. read the five controls and set each to 0 (the chain is bypassed,
 *      VORNI_LatencyFrames returns 0), keeping the equaliser flat;
 *   2. process one buffer of silence, in the format the host will use, of
 *      the largest block rounded up to a multiple of 256 frames (the period
 *      of the anti-denormal offset, which is then back at its start);
 *   3. set the controls back, then the equaliser gains.
 * The engine is then exactly a fresh one that has grown: no VORNI_Process
 * of at most that many frames at that rate allocates, and its output is a
 * fresh engine's. VORNI_Reset instead of the recipe would not give a fresh
 * engine: it starts the compressors at unity gain, where a fresh engine's
 * fade in, so the start of the first stream would differ. Between streams
 * VORNI_Reset is what to call (it allocates nothing). Each further rate the
 * host may switch to is prepared the same way, once.
 *
 * Sample rates. Any rate from 1 Hz up is taken and gives finite output,
 * but the chain is tuned for audio rates (8 to 192 kHz) and departs from its
 * design at the extremes:
 *   - the crossover's corners (125 and 2932 Hz) are limited to half the
 *     rate: at 5864 Hz and below the high band is silent and the mid band
 *     takes all above the lower corner; at 250 Hz and below the low band
 *     passes the whole signal and the mid and high bands are silent;
 *   - from about 50 MHz the crossover's mid band is silent, its
 *     fourth-order design being unstable there;
 *   - an equaliser band whose centre lies less than 10 Hz below half the
 *     rate passes the signal unchanged (the 16 kHz band at 32020 Hz and
 *     below, the 8 kHz band at 16020 Hz and below, and so on);
 *   - the exciter, the room and the output limiter keep their 44.1 kHz
 *     tuning at every rate, so their times and the room's size scale with
 *     the rate.
 *
 * A null handle makes every function do nothing; the getters then return 0.
 */
#ifndef VORNI_VORNI_H
#define VORNI_VORNI_H

#include <stdint.h>

/* The library's version; the build takes its own version from these lines. */
#define VORNI_VERSION_MAJOR 0
#define VORNI_VERSION_MINOR 1
#define VORNI_VERSION_PATCH 0

/* VORNI_API marks the sixteen exported functions; it gives them default
 * visibility only while the library itself is being built. VORNI_CALL is the
 * calling convention: plain cdecl everywhere, spelled once here. */
#if defined(_WIN32)
#  if defined(VORNI_BUILDING_LIBRARY)
#    define VORNI_API __declspec(dllexport)
#  elif defined(VORNI_STATIC)
#    define VORNI_API
#  else
#    define VORNI_API __declspec(dllimport)
#  endif
#  define VORNI_CALL __cdecl
#else
#  if defined(VORNI_BUILDING_LIBRARY)
#    define VORNI_API __attribute__((visibility("default")))
#  else
#    define VORNI_API
#  endif
#  define VORNI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque engine handle. */
typedef void* VORNI_Handle;

/**
 * Creates an engine with the default controls (bass boost 0.5, sparkle 0.3,
 * width 0.75, room 0.4, limiter 0.2) and a flat equaliser.
 *
 * @param out  where to store the new handle; may be null, in which case the
 *             handle is only returned.
 * @return     the new handle (the same value that is stored in *out), or
 *             null if memory could not be obtained; then *out is set to null
 *             and nothing is left allocated.
 * Thread: any. Not real-time safe (allocates).
 */
VORNI_API VORNI_Handle VORNI_CALL VORNI_Init(VORNI_Handle* out);

/**
 * Destroys an engine and releases its memory. Null: does nothing.
 * Thread: any, but no other call on this handle may run during or after it.
 */
VORNI_API void VORNI_CALL VORNI_Destroy(VORNI_Handle handle);

/**
 * Clears the processing state (filter memories, delay lines, envelopes,
 * reverberation) and restarts the anti-denormal offset's phase. Controls,
 * band gains and the sample rate stay as they are. Null: does nothing.
 * Thread: any; takes the engine's lock. Real-time safe: allocates nothing.
 */
VORNI_API void VORNI_CALL VORNI_Reset(VORNI_Handle handle);

/**
 * Enhances one buffer of interleaved PCM in place.
 *
 * @param buffer         the interleaved samples, read and then overwritten.
 *                       Null: nothing is read or written (the sample rate
 *                       is still taken, as for a buffer with no frame).
 * @param byteCount      length of the buffer in bytes. Only whole frames are
 *                       processed; trailing bytes are neither read nor
 *                       written.
 * @param sampleRate     Hz. A rate other than the engine's current one
 *                       re-tunes the rate-dependent stages (and clears
 *                       their memories). 0 means "unknown": the buffer is
 *                       processed at the current rate.
 * @param channelCount   1 (mono) or 2 (stereo). Above 2, channels 0 and 1 of
 *                       every frame are processed as the stereo pair and the
 *                       other channels are left as they are. 0: the buffer
 *                       is left untouched.
 * @param sampleFormat   1 for IEEE floating point (4- or 8-byte samples);
 *                       any other value for integer PCM.
 * @param bitsPerSample  selects the container of (bitsPerSample + 7) / 8
 *                       bytes: integer PCM of 1 byte (unsigned, offset 128)
 *                       or 2 to 8 bytes (signed, little-endian), float of 4
 *                       or 8 bytes. 0, above 64, or a float container other
 *                       than 4 or 8 bytes: the buffer is left untouched.
 *
 * Integer output is clipped to the container's range; float output is never
 * clipped. NaN and infinite float input samples are read as silence. Should
 * the chain overflow (extreme input or settings), a NaN is written as +0.0
 * (integer containers write silence for it), and every processing stage
 * restarts after that buffer, so that no infinity or NaN reaches the next.
 * If memory for a longer buffer than any before cannot be obtained, the
 * buffer is left untouched. Null handle: does nothing.
 * Thread: one call at a time per handle. Allocates only when the buffer has
 * more frames than any buffer before, or a new sample rate.
 */
VORNI_API void VORNI_CALL VORNI_Process(VORNI_Handle handle, void* buffer,
                                        uint32_t byteCount, uint32_t sampleRate,
                                        uint32_t channelCount, uint32_t sampleFormat,
                                        uint32_t bitsPerSample);

/**
 * Enhancement controls, each normalised to 0..1. Values outside the range
 * are clamped (so are ±infinity); a NaN is ignored (the control keeps its
 * value). The setters take the engine's lock; setting a control to its
 * current value recomputes nothing.
 *
 * BassBoost: 0..22 dB of compressed low-band boost.
 * Sparkle:   0..10 dB of treble-exciter drive.
 * Width:     stereo width of the mid and high bands and of the room.
 * Room:      room size and 0..20 % of reverberation.
 * Limiter:   output-limiter threshold 0..-10 dB with matching output gain.
 *
 * The getters return the value set, up to 32-bit float rounding of the
 * internal mapping, without taking any lock. Null handle: setters do
 * nothing, getters return 0.
 * Thread: any.
 */
VORNI_API void VORNI_CALL VORNI_SetBassBoost(VORNI_Handle handle, float value);
/** @copydoc VORNI_SetBassBoost */
VORNI_API float VORNI_CALL VORNI_GetBassBoost(VORNI_Handle handle);
/** @copydoc VORNI_SetBassBoost */
VORNI_API void VORNI_CALL VORNI_SetSparkle(VORNI_Handle handle, float value);
/** @copydoc VORNI_SetBassBoost */
VORNI_API float VORNI_CALL VORNI_GetSparkle(VORNI_Handle handle);
/** @copydoc VORNI_SetBassBoost */
VORNI_API void VORNI_CALL VORNI_SetWidth(VORNI_Handle handle, float value);
/** @copydoc VORNI_SetBassBoost */
VORNI_API float VORNI_CALL VORNI_GetWidth(VORNI_Handle handle);
/** @copydoc VORNI_SetBassBoost */
VORNI_API void VORNI_CALL VORNI_SetRoom(VORNI_Handle handle, float value);
/** @copydoc VORNI_SetBassBoost */
VORNI_API float VORNI_CALL VORNI_GetRoom(VORNI_Handle handle);
/** @copydoc VORNI_SetBassBoost */
VORNI_API void VORNI_CALL VORNI_SetLimiter(VORNI_Handle handle, float value);
/** @copydoc VORNI_SetBassBoost */
VORNI_API float VORNI_CALL VORNI_GetLimiter(VORNI_Handle handle);

/**
 * Sets the gain of one equaliser band, in dB (positive boosts, negative
 * cuts; 0 turns the band off). Bands 0..9 are peaking filters at 30, 60,
 * 120, 250, 500, 1000, 2000, 4000, 8000 and 16000 Hz with Q 0.8. A band
 * outside 0..9, a NaN or infinite gain, or a gain so large that the band's
 * filter cannot be computed is ignored. A gain is checked at the current
 * sample rate; at a later rate where its filter cannot be computed the band
 * passes the signal unchanged, keeping the gain for the rates where it can.
 * Null handle: does nothing.
 * Thread: any; takes the engine's lock.
 */
VORNI_API void VORNI_CALL VORNI_SetEQGain(VORNI_Handle handle, uint32_t band, float gainDb);

/**
 * Returns the gain of one equaliser band in dB, exactly as last set (0 for a
 * band never set and for a band outside 0..9). Null handle: returns 0.
 * Thread: any; takes no lock.
 */
VORNI_API float VORNI_CALL VORNI_GetEQGain(VORNI_Handle handle, uint32_t band);

/**
 * Delay. When the chain runs, the output lags the input by the output
 * limiter's look-ahead, VORNI_LATENCY_FRAMES frames at every sample rate;
 * the low band lags by VORNI_BASS_LOOKAHEAD_FRAMES more, the bass
 * compressor's own look-ahead. When every control is at or below
 * VORNI_BYPASS_LEVEL (a NaN counts as above) only the equaliser runs, and
 * the output is not delayed. A host that compensates for the delay (a
 * plug-in's latency port, a file tool that aligns its output) asks
 * VORNI_LatencyFrames with the controls in force.
 */
#define VORNI_LATENCY_FRAMES 200u
#define VORNI_BASS_LOOKAHEAD_FRAMES 50u
#define VORNI_BYPASS_LEVEL 0.01f

/**
 * Frames of delay at the handle's current controls: VORNI_LATENCY_FRAMES
 * when the chain runs, 0 in bypass (and for a null handle). Not an export:
 * it reads the five getters, so it is lock-free and any thread may call it.
 */
static inline uint32_t VORNI_LatencyFrames(VORNI_Handle handle) {
  const float level = VORNI_BYPASS_LEVEL;
  if (handle == 0) return 0u;
  if (VORNI_GetBassBoost(handle) <= level && VORNI_GetSparkle(handle) <= level &&
      VORNI_GetWidth(handle) <= level && VORNI_GetRoom(handle) <= level &&
      VORNI_GetLimiter(handle) <= level)
    return 0u;
  return VORNI_LATENCY_FRAMES;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORNI_VORNI_H */
