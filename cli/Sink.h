// `vorni sink`: the system-wide "vorni" output device in PipeWire, turned on
// and off and steered at run time through PipeWire's own command-line tools.
#pragma once

#include <string>
#include <vector>

namespace vorni::cli {

enum class SinkAction { Install, Remove, Status, Set, Preset, Bypass, Default };

struct SinkRequest {
  SinkAction action = SinkAction::Status;
  bool system = false;     ///< install/remove under /etc/pipewire, for every user
  bool noRestart = false;  ///< install/remove without restarting PipeWire
  std::vector<std::string> assignments;  ///< set: NAME=VALUE
  std::vector<std::string> eqBands;      ///< set: HZ=DB
  std::string preset;                    ///< preset: NAME or FILE
  bool bypass = false;                   ///< bypass: on (true) or off
};

/// Carries out one `vorni sink` command and prints what it did; returns the
/// exit status (0 done, 1 failed, with the reason on standard error). Every
/// PipeWire tool it runs is bounded in time.
int RunSink(const SinkRequest& request);

}  // namespace vorni::cli
