// The plug-ins' ports, one table for the LV2 and the LADSPA interface and
// for the LV2 description written at build time, so that an index means the
// same port everywhere.
#pragma once

#include <array>
#include <cstdint>

namespace vorni::plugins {

enum class PortKind { AudioIn, AudioOut, Control, Enabled, Latency, Ceiling, CeilingEnabled };

/// One port. symbol is the LV2 symbol (and the name PipeWire's filter-chain
/// and ffmpeg's lv2 filter address it by); name is what a host's list shows.
struct PortInfo {
  PortKind kind;
  const char* symbol;
  const char* name;
  float minimum;
  float maximum;
};

/// The equaliser's range in the hosts' sliders, the tool's own limit.
inline constexpr float eqRangeDb = 30.0f;

inline constexpr std::uint32_t controlCount = 5;
inline constexpr std::uint32_t bandCount = 10;

/// The output ceiling: its default and range in dBTP. LADSPA can state the
/// default only as a point of the range, so its hosts are offered -4..0,
/// where -1 is the upper quarter; a lower value set anyway still holds.
inline constexpr float defaultCeilingDbtp = -1.0f;
inline constexpr float minimumCeilingDbtp = -20.0f;
inline constexpr float ladspaMinimumCeilingDbtp = -4.0f;

// Order: audio, the five controls, the ten bands from 30 Hz up, then the
// LV2-only bypass, the latency report, and the output ceiling and its
// switch (after the rest, so that the earlier ports keep their indices).
// LADSPA has no bypass port, so its later ports are one index lower (see
// LadspaToLv2Port).
inline constexpr std::array<PortInfo, 23> ports = {{
    {PortKind::AudioIn, "in_l", "Left in", 0.0f, 0.0f},
    {PortKind::AudioIn, "in_r", "Right in", 0.0f, 0.0f},
    {PortKind::AudioOut, "out_l", "Left out", 0.0f, 0.0f},
    {PortKind::AudioOut, "out_r", "Right out", 0.0f, 0.0f},
    {PortKind::Control, "bass_boost", "Bass boost", 0.0f, 1.0f},
    {PortKind::Control, "sparkle", "Sparkle", 0.0f, 1.0f},
    {PortKind::Control, "width", "Width", 0.0f, 1.0f},
    {PortKind::Control, "room", "Room", 0.0f, 1.0f},
    {PortKind::Control, "limiter", "Limiter", 0.0f, 1.0f},
    {PortKind::Control, "eq_30", "EQ 30 Hz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_60", "EQ 60 Hz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_120", "EQ 120 Hz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_250", "EQ 250 Hz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_500", "EQ 500 Hz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_1k", "EQ 1 kHz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_2k", "EQ 2 kHz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_4k", "EQ 4 kHz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_8k", "EQ 8 kHz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Control, "eq_16k", "EQ 16 kHz (dB)", -eqRangeDb, eqRangeDb},
    {PortKind::Enabled, "enabled", "Enabled", 0.0f, 1.0f},
    {PortKind::Latency, "latency", "latency", 0.0f, 0.0f},
    {PortKind::Ceiling, "ceiling", "Output ceiling (dBTP)", minimumCeilingDbtp, 0.0f},
    {PortKind::CeilingEnabled, "ceiling_enabled", "Output ceiling on", 0.0f, 1.0f},
}};

inline constexpr std::uint32_t inLeftPort = 0, inRightPort = 1, outLeftPort = 2, outRightPort = 3;
inline constexpr std::uint32_t firstControlPort = 4;
inline constexpr std::uint32_t firstBandPort = firstControlPort + controlCount;
inline constexpr std::uint32_t enabledPort = firstBandPort + bandCount;
inline constexpr std::uint32_t latencyPort = enabledPort + 1;
inline constexpr std::uint32_t ceilingPort = latencyPort + 1;
inline constexpr std::uint32_t ceilingEnabledPort = ceilingPort + 1;
static_assert(ports[enabledPort].kind == PortKind::Enabled && ports[latencyPort].kind == PortKind::Latency);
static_assert(ports[ceilingPort].kind == PortKind::Ceiling && ports[ceilingEnabledPort].kind == PortKind::CeilingEnabled);

/// The LV2 index of LADSPA port index, which lacks the bypass port.
constexpr std::uint32_t LadspaToLv2Port(std::uint32_t ladspaIndex) noexcept {
  return ladspaIndex < enabledPort ? ladspaIndex : ladspaIndex + 1;
}
inline constexpr std::uint32_t ladspaPortCount = static_cast<std::uint32_t>(ports.size()) - 1;

/// The engine's default for control port index (a fresh engine's value),
/// 0 dB for a band, 1 for the bypass port and the ceiling's switch,
/// defaultCeilingDbtp for the ceiling.
float DefaultValue(std::uint32_t portIndex) noexcept;

}  // namespace vorni::plugins
