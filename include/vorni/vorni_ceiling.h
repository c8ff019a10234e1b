/*
 * vorni output ceiling: a true-peak limiter for what a host hands a listener.
 *
 * The engine's output may peak above full scale. A host feeds it (or any
 * interleaved float signal) through an output ceiling, which delays it by a
 * fixed number of frames and lowers its level just where, and as much as,
 * needed to keep its true peak (the peak between the samples as well as at
 * them) at or below the ceiling. Frames that need no reduction come out bit
 * for bit, only delayed.
 *
 * What comes out, whatever goes in: no NaN, and a true peak at or below the
 * ceiling, read at four times the rate by a sharp 32-tap reader, with a
 * bound of the crest between its points from their slope and curvature,
 * and by the short 12-tap reader loudness meters use; where strong content
 * lies near half the rate, by a long 96-tap reader as well, since a tone
 * there that starts or stops at once rings between the samples further out
 * than 32 taps reach. Read at 16 or 32 times the rate, its output holds the
 * ceiling too. A NaN sample is taken as silence (+0.0), an infinite one as
 * the largest finite float of its sign.
 *
 * Latency: LatencyFrames() = round(sampleRate / 500) + 95 frames, the
 * rounding half up and the first term at least 1 (183 frames at 44.1 kHz,
 * 191 at 48 kHz). To keep a file aligned, drop the first LatencyFrames()
 * output frames and push that many frames of silence at the end. Live hosts
 * report their own latency plus this one.
 *
 * Exactness: every rounding is fixed, so the output is the same bytes on
 * every target and under any floating-point environment of the caller, and
 * any split of a stream into calls gives the same bytes.
 *
 * Threads: the library starts no threads and takes no lock; calls on one
 * object must not overlap. Different objects are independent.
 *
 * Real time: VORNI_CeilingCreate allocates everything the object will ever
 * use; no other function allocates, locks or makes a system call.
 *
 * A null object makes every function do nothing; the getters then return 0.
 */
#ifndef VORNI_VORNI_CEILING_H
#define VORNI_VORNI_CEILING_H

#include <stdint.h>

/* VORNI_CEILING_API marks the exported functions; it gives them default
 * visibility only while the library itself is being built. VORNI_CALL is the
 * calling convention, the same as vorni.h's: plain cdecl everywhere. */
#if defined(_WIN32)
#  if defined(VORNI_CEILING_BUILDING_LIBRARY)
#    define VORNI_CEILING_API __declspec(dllexport)
#  elif defined(VORNI_CEILING_STATIC)
#    define VORNI_CEILING_API
#  else
#    define VORNI_CEILING_API __declspec(dllimport)
#  endif
#  ifndef VORNI_CALL
#    define VORNI_CALL __cdecl
#  endif
#else
#  if defined(VORNI_CEILING_BUILDING_LIBRARY)
#    define VORNI_CEILING_API __attribute__((visibility("default")))
#  else
#    define VORNI_CEILING_API
#  endif
#  ifndef VORNI_CALL
#    define VORNI_CALL
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque output-ceiling object. */
typedef struct VORNI_CeilingState* VORNI_Ceiling;

/**
 * Creates an output stage for interleaved float frames.
 *
 * @param sampleRate    Hz, 1 ... 1000000.
 * @param channelCount  1 ... 64. One gain serves all channels of a frame, so
 *                      the image does not shift.
 * @param ceilingDbtp   the ceiling in dBTP (0 is full scale), a finite value,
 *                      or +INFINITY for off: frames then pass delayed, bit for
 *                      bit.
 * @return  the new object, or null on bad arguments or out of memory.
 * Allocates all it will ever need here. Not real-time safe.
 */
VORNI_CEILING_API VORNI_Ceiling VORNI_CALL VORNI_CeilingCreate(uint32_t sampleRate, uint32_t channelCount,
                                                               float ceilingDbtp);

/** Destroys the object and releases its memory. Null: does nothing. */
VORNI_CEILING_API void VORNI_CALL VORNI_CeilingDestroy(VORNI_Ceiling ceiling);

/**
 * Limits frameCount interleaved frames in place. The output is the input
 * delayed by VORNI_CeilingLatencyFrames() frames (the first ones after
 * creation or a reset are silence), its true peak at or below the ceiling,
 * no NaN. Any split of a stream into calls gives the same bytes. No
 * allocation, lock or system call. Null frames: nothing is done.
 */
VORNI_CEILING_API void VORNI_CALL VORNI_CeilingProcess(VORNI_Ceiling ceiling, float* frames, uint32_t frameCount);

/**
 * The delay in frames between input and output, fixed for the object's
 * life: round(sampleRate / 500) (half up, at least 1) + 95.
 */
VORNI_CEILING_API uint32_t VORNI_CALL VORNI_CeilingLatencyFrames(VORNI_Ceiling ceiling);

/** Clears the delay line and the gain's state (as created), keeps the settings. */
VORNI_CEILING_API void VORNI_CALL VORNI_CeilingReset(VORNI_Ceiling ceiling);

/**
 * Changes the ceiling, in dBTP; +INFINITY turns it off, NaN is ignored, and
 * -INFINITY is taken as the lowest ceiling, -1000 dBTP. A ceiling holds for
 * the frames that go in from the next VORNI_CeilingProcess on; the frames
 * already inside the delay leave as they were judged. Turned off, the
 * ceiling lets every frame out as it went in from the next call on.
 */
VORNI_CEILING_API void VORNI_CALL VORNI_CeilingSetCeiling(VORNI_Ceiling ceiling, float ceilingDbtp);

/** The ceiling in dBTP as set, finite values clamped to -1000 ... +1000
 * (+INFINITY when off). */
VORNI_CEILING_API float VORNI_CALL VORNI_CeilingGetCeiling(VORNI_Ceiling ceiling);

/** Frames output with a gain below 1 since creation or the last reset. */
VORNI_CEILING_API uint64_t VORNI_CALL VORNI_CeilingReducedFrames(VORNI_Ceiling ceiling);

#ifdef __cplusplus
}
#endif

#endif /* VORNI_VORNI_CEILING_H */
