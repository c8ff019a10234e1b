// Running another program with a limit on how long it may take.
#pragma once

#include <string>
#include <vector>

namespace vorni::cli {

struct ProcessResult {
  bool started = false;   ///< false: the program could not be run (error says why)
  bool timedOut = false;  ///< killed, with everything it started, at the limit
  int exitCode = -1;      ///< its exit status, or 128 + the signal that ended it
  std::string out, err;   ///< what it wrote on standard output and error
  std::string error;      ///< why it did not start
};

/// Runs argv[0] (searched on PATH) with standard input from /dev/null,
/// collecting both outputs, and waits at most timeoutSeconds. At the limit
/// the program's whole process group is killed (SIGKILL) and reaped, so no
/// call can hang the tool.
ProcessResult RunBounded(const std::vector<std::string>& argv, double timeoutSeconds);

}  // namespace vorni::cli
