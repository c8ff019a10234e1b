// The "vorni" output for the running session, where PipeWire cannot simply
// be restarted: a detached process of the tool's own runs the drop-in's
// filter-chain as a PipeWire client (`pipewire -c`), and ends with the
// PipeWire server it was started for, which then loads the drop-in itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorni::cli {

/// The drop-in's file name, in PipeWire's configuration directories and in
/// the host's own.
inline constexpr const char* dropInName = "vorni-sink.conf";

struct HostState {
  int pid = 0;       ///< the watching process, which holds the host's lock
  int chainPid = 0;  ///< the `pipewire -c` client it runs the chain in
};

/// The host running for this session ($XDG_RUNTIME_DIR), if any.
std::optional<HostState> FindHost();

/// Starts a host for the drop-in's text, bound to the PipeWire server that
/// answers now. Returns once the host runs (its chain's client may still be
/// connecting), or fills problem and returns false.
bool StartHost(const std::string& dropIn, std::string& problem);

/// Ends the host (its chain's node goes with it) within timeoutSeconds.
/// True when none runs afterwards.
bool StopHost(double timeoutSeconds);

/// The last lines the host's chain printed, for a message.
std::string HostLogTail();

}  // namespace vorni::cli
