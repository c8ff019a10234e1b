/*
 * Installs, removes, inspects and adjusts the "vorni" output in the user's PipeWire. RunSink hands
 * each request to one function, whose result is the exit status: 0 for done, 1 for a failure, 2
 * for a request that makes no sense. What PipeWire is doing is learnt by running its command-line
 * tools with a time limit and parsing pw-dump's JSON into a Graph; no state is kept between calls
 * except the installed drop-in file and the session's host process. Changes go out through pw-cli,
 * wpctl or pw-metadata, and the graph is then polled until it shows them, since a tool's success
 * alone does not prove that a change took.
 */
#include "Sink.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "BoundedProcess.h"
#include "Settings.h"
#include "SinkHost.h"

namespace vorni::cli {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Matched against node.name when the graph is read, and against the name of the default output.
constexpr const char* nodeName = "vorni";
// The plug-in's node inside the filter graph: its ports are "vorni:SYMBOL".
constexpr const char* portPrefix = "vorni:";
// The first line of a drop-in this tool installed; the lines after it that
// start with createdTag name the directories the install made, so that
// remove takes away exactly those and PipeWire's configuration is as before.
constexpr const char* installedMark = "# Installed by `vorni sink install`; `vorni sink remove` takes it away.";
// Install writes these lines and CreatedDirs reads them back on a later install or remove, so
// changing this text or installedMark would leave existing drop-ins unrecognised.
constexpr const char* createdTag = "# created: ";

// The query limit bounds a single run of a tool; the settle and appear limits bound the polling in
// WaitForGraph, which may run pw-dump many times.
constexpr double queryTimeoutS = 10.0;
constexpr double restartTimeoutS = 30.0;
constexpr double settleTimeoutS = 5.0;
constexpr double appearTimeoutS = 15.0;

struct ControlName {
  const char* name;  // as the tool's options say it
  const char* port;  // the plug-in's port symbol
};
// ApplyPreset fills these ports by index from a list in the same order, so the order here must
// match it.
constexpr ControlName controlNames[] = {
    {"bass-boost", "bass_boost"}, {"sparkle", "sparkle"}, {"width", "width"}, {"room", "room"}, {"limiter", "limiter"}};
constexpr const char* ceilingPort = "ceiling";
constexpr const char* ceilingEnabledPort = "ceiling_enabled";
constexpr const char* enabledPort = "enabled";

// The port symbol of a band: 500 Hz gives "eq_500", 16000 Hz gives "eq_16k". The division is exact
// because the centres from 1000 up are whole thousands.
std::string BandPort(std::size_t band) {
  const int hz = bandCentresHz[band];
  return "eq_" + (hz < 1000 ? std::to_string(hz) : std::to_string(hz / 1000) + "k");
}

std::string BandLabel(std::size_t band) {
  const int hz = bandCentresHz[band];
  return hz < 1000 ? std::to_string(hz) + " Hz" : std::to_string(hz / 1000) + " kHz";
}

void Fail(const std::string& message) { std::fprintf(stderr, "vorni: %s\n", message.c_str()); }

// %g keeps six significant digits and drops trailing zeros, so the float 0.8, widened to
// 0.800000011920929, prints as 0.8.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// ---- where things are

std::optional<fs::path> UserConfigDir() {
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset, and HOME decides.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return std::nullopt;
}

// Empty only for the per-user case with no usable environment variable; the system directory is
// fixed.
std::optional<fs::path> DropInDir(bool system) {
  if (system) return fs::path("/etc/pipewire/pipewire.conf.d");
  const auto config = UserConfigDir();
  if (!config) return std::nullopt;
  return *config / "pipewire" / "pipewire.conf.d";
}

// The drop-in shipped with this executable: share/vorni/pipewire beside its
// bin/ directory (the install, and the build tree, which mirrors it), else
// the configured install prefix.
std::optional<fs::path> ShippedDropIn() {
  std::vector<fs::path> candidates;
  std::error_code error;
  // The link gives the executable's real path, however it was called. Two parents up from
  // /usr/bin/vorni is /usr, which makes /usr/share/vorni/pipewire the first place to look.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) candidates.push_back(self.parent_path().parent_path() / "share" / "vorni" / "pipewire" / dropInName);
  candidates.push_back(fs::path(VORNI_CLI_DATADIR) / "vorni" / "pipewire" / dropInName);
  for (const auto& path : candidates) {
    // The error_code overload keeps a missing or unreadable path from throwing; it just counts as
    // no match.
    if (fs::is_regular_file(path, error)) return path;
  }
  return std::nullopt;
}

bool ReadFile(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

// With a start position of 0, rfind can match only at the beginning, which makes this a prefix
// test.
bool IsOurs(const std::string& text) { return text.rfind(installedMark, 0) == 0; }

// Returns the directories in the order written, outermost first, and stops at the first line
// without the tag, so nothing in the configuration below the header is taken for a record.
std::vector<fs::path> CreatedDirs(const std::string& text) {
  std::vector<fs::path> dirs;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the mark
  while (std::getline(lines, line) && line.rfind(createdTag, 0) == 0) dirs.emplace_back(line.substr(std::strlen(createdTag)));
  return dirs;
}

// ---- PipeWire as its tools show it

struct Graph {
  bool reachable = false;
  std::string problem;  // why not, for the message
  std::optional<int> nodeId;
  int nodeCount = 0;                 // "vorni" sinks: more than one is a fault
  std::optional<int> nodeClientPid;  // the process that runs the node
  bool nodeInServer = false;         // run by the PipeWire server itself
  std::vector<std::pair<std::string, double>> params;  // the plug-in's ports, prefix dropped
  std::string defaultSink;
  std::string version;

  // Empty when the running plug-in has no such port, which callers use to tell an older or
  // different plug-in from a value of 0.
  std::optional<double> Param(const std::string& port) const {
    for (const auto& [name, value] : params) {
      if (name == port) return value;
    }
    return std::nullopt;
  }
};

// Explains a failed run, most basic cause first: not started, no answer in time, then whatever the
// tool said. The time it names is queryTimeoutS, so it suits only runs made with that limit.
std::string ToolProblem(const std::string& tool, const ProcessResult& run) {
  if (!run.started) {
    return tool + " could not be run (" + run.error + "): PipeWire's tools are missing (Debian: apt install pipewire-bin)";
  }
  if (run.timedOut) return tool + " got no answer from PipeWire within " + Number(queryTimeoutS) + " s";
  // The error output is preferred; standard output is quoted only when the former is empty.
  std::string said = run.err.empty() ? run.out : run.err;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return "no PipeWire server answers for this user (" + tool + ": " + said +
         "). Start it (`systemctl --user start pipewire`) or check XDG_RUNTIME_DIR";
}

Graph ReadGraph() {
  Graph graph;
  const ProcessResult run = RunBounded({"pw-dump"}, queryTimeoutS);
  if (!run.started || run.timedOut || run.exitCode != 0) {
    graph.problem = ToolProblem("pw-dump", run);
    return graph;
  }
  // With exceptions turned off, a syntax error yields a discarded value, which is not an array and
  // so meets the check below.
  const Json objects = Json::parse(run.out, nullptr, false);
  if (!objects.is_array()) {
    graph.problem = "pw-dump printed no readable list of PipeWire's objects";
    return graph;
  }
  graph.reachable = true;
  // Set when the sink's node is found and used by the second loop to find the process behind it.
  std::optional<int> clientId;
  for (const auto& object : objects) {
    const std::string type = object.value("type", "");
    // The conditional yields a temporary copy, whose life the const reference extends to the end
    // of the loop body.
    const Json& info = object.contains("info") && object["info"].is_object() ? object["info"] : Json::object();
    if (type == "PipeWire:Interface:Core" && info.contains("version") && info["version"].is_string()) {
      graph.version = info["version"].get<std::string>();
    }
    if (type == "PipeWire:Interface:Node") {
      const Json props = info.value("props", Json::object());
      // Both must match: another kind of node with this name is not the sink.
      if (props.value("node.name", "") != nodeName || props.value("media.class", "") != "Audio/Sink") continue;
      graph.nodeId = object.value("id", -1);
      ++graph.nodeCount;
      if (props.contains("client.id") && props["client.id"].is_number_integer()) clientId = props["client.id"].get<int>();
      const Json params = info.value("params", Json::object());
      for (const auto& entry : params.value("Props", Json::array())) {
        const Json list = entry.is_object() ? entry.value("params", Json::array()) : Json::array();
        // The list is flat, name and value in turn, as in ["vorni:width", 0.5, "vorni:room", 0].
        // The bound i + 1 leaves out a last name that has no value.
        for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
          if (!list[i].is_string() || !(list[i + 1].is_number() || list[i + 1].is_boolean())) continue;
          const std::string name = list[i].get<std::string>();
          if (name.rfind(portPrefix, 0) != 0) continue;
          // Booleans become 1 or 0, so that switches and numbers can share one list; readers treat
          // a switch below 0.5 as off.
          const double value = list[i + 1].is_boolean() ? (list[i + 1].get<bool>() ? 1.0 : 0.0) : list[i + 1].get<double>();
          graph.params.emplace_back(name.substr(std::strlen(portPrefix)), value);
        }
      }
    }
    // This holds the default output in force, which is not the same key as the configured one that
    // MakeDefault may write.
    if (type == "PipeWire:Interface:Metadata" && object.value("props", Json::object()).value("metadata.name", "") == "default") {
      for (const auto& item : object.value("metadata", Json::array())) {
        if (item.value("key", "") != "default.audio.sink") continue;
        const Json value = item.value("value", Json());
        // The value may be a JSON object or a string with JSON inside; both lead to the name.
        // Anything else leaves defaultSink empty.
        if (value.is_object()) graph.defaultSink = value.value("name", "");
        else if (value.is_string()) {
          const Json parsed = Json::parse(value.get<std::string>(), nullptr, false);
          if (parsed.is_object()) graph.defaultSink = parsed.value("name", "");
        }
      }
    }
  }
  // A second pass, because the client may stand before the node in the list, when its id is not
  // known yet.
  for (const auto& object : objects) {
    if (!clientId || object.value("type", "") != "PipeWire:Interface:Client" || object.value("id", -1) != *clientId) continue;
    const Json& info = object.contains("info") && object["info"].is_object() ? object["info"] : Json::object();
    const Json props = info.value("props", Json::object());
    if (props.contains("pipewire.sec.pid") && props["pipewire.sec.pid"].is_number_integer()) {
      graph.nodeClientPid = props["pipewire.sec.pid"].get<int>();
    }
    graph.nodeInServer = props.value("core.daemon", false) == true;
  }
  return graph;
}

// Polls the graph until check passes or seconds elapse; returns the last graph.
template <typename Check>
Graph WaitForGraph(Check check, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  for (;;) {
    Graph graph = ReadGraph();
    if (check(graph) || std::chrono::steady_clock::now() >= deadline) return graph;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string NoSinkMessage() {
  std::string text = "PipeWire runs, but has no \"vorni\" output: ";
  const auto user = DropInDir(false);
  std::error_code error;
  // Looks in both places, whichever one the user meant, since either would have PipeWire load the
  // sink.
  const bool installed = (user && fs::exists(*user / dropInName, error)) || fs::exists(fs::path("/etc/pipewire/pipewire.conf.d") / dropInName, error);
  if (!installed) return text + "turn it on with `vorni sink install`";
  return text + "the drop-in is installed; `vorni sink install` runs it now (or restart PipeWire to load it). "
                "If it is still missing, PipeWire's log says why (the plug-in vorni.lv2 must be on LV2_PATH: "
                "~/.lv2, /usr/local/lib/lv2 or /usr/lib/lv2)";
}

// The running sink, or a message saying why there is none.
std::optional<Graph> FindSink() {
  Graph graph = ReadGraph();
  if (!graph.reachable) {
    Fail(graph.problem);
    return std::nullopt;
  }
  if (!graph.nodeId) {
    Fail(NoSinkMessage());
    return std::nullopt;
  }
  return graph;
}

// ---- restarting

bool SystemdRunsPipeWire() {
  const ProcessResult active = RunBounded({"systemctl", "--user", "is-active", "--quiet", "pipewire.service"}, queryTimeoutS);
  return active.started && !active.timedOut && active.exitCode == 0;
}

// Restarts the user's PipeWire through systemd; returns whether it did.
bool RestartWithSystemd(bool system) {
  const ProcessResult restart = RunBounded({"systemctl", "--user", "restart", "pipewire.service"}, restartTimeoutS);
  // Only a clean exit within the time counts. Otherwise the user is given the command to run, and
  // nothing is tried again.
  if (restart.started && !restart.timedOut && restart.exitCode == 0) {
    std::printf("restarted PipeWire (systemctl --user restart pipewire)%s\n",
                system ? "; other users' sessions load the change when their PipeWire restarts" : "");
    return true;
  }
  std::printf("`systemctl --user restart pipewire` failed%s; run it yourself\n", restart.timedOut ? " (no answer in time)" : "");
  return false;
}

void SayHowToRestart(bool system) {
  if (system) {
    std::printf("to load the change, every user restarts PipeWire: `systemctl --user restart pipewire` "
                "(or log out and in again)\n");
  } else {
    std::printf("PipeWire does not run under systemd's user manager here: to load the change, restart it "
                "yourself (end the running `pipewire`, then start `pipewire` and `wireplumber` again), or log out "
                "and in again\n");
  }
}

// Where PipeWire is not restarted for us: runs the drop-in's chain in this
// session at once, in a process of our own that ends when the server does
// (the server loads the drop-in itself when it starts again).
int RunInSession(const std::string& dropIn, bool system) {
  const Graph graph = ReadGraph();
  if (!graph.reachable) {
    std::printf("no PipeWire answers for this user now: it loads the \"vorni\" output when it starts\n");
    return 0;
  }
  // Starting a host now would give two outputs with the same name, so an existing node ends the
  // matter.
  if (graph.nodeId) {
    std::printf("the \"vorni\" output is already there (node %d)\n", *graph.nodeId);
    return 0;
  }
  std::string problem;
  if (!StartHost(dropIn, problem)) {
    Fail("cannot run the \"vorni\" output in this session: " + problem);
    SayHowToRestart(system);
    return 1;
  }
  // The check also passes once the host process is gone, so a chain that fails at once is reported
  // without waiting the full fifteen seconds.
  const Graph found = WaitForGraph([](const Graph& g) { return g.nodeId.has_value() || !FindHost(); }, appearTimeoutS);
  if (!found.nodeId) {
    // Without a node the host is of no use, so it is stopped before the failure is reported, and
    // the end of its log is quoted if there is any.
    const std::string log = HostLogTail();
    StopHost(settleTimeoutS);
    Fail("the \"vorni\" output did not start (the plug-in vorni.lv2 must be on LV2_PATH: ~/.lv2, /usr/local/lib/lv2 or "
         "/usr/lib/lv2)" + (log.empty() ? std::string() : "; PipeWire said:\n" + log));
    return 1;
  }
  const auto host = FindHost();
  std::printf("the \"vorni\" output runs now (node %d), in this session's own process of vorni (pid %d) until "
              "PipeWire next starts and loads the drop-in itself; `vorni sink default` makes it the default output\n",
              *found.nodeId, host ? host->pid : 0);
  return 0;
}

// ---- install and remove

bool WriteAtomically(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the test, because a full disk may show only when the buffered text is written
    // out.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) fs::remove(temporary, error);
  return !error;
}

// Checks what it needs before it changes anything, then makes the directories, writes the drop-in
// and brings the output up. Running it again replaces its own earlier file.
int Install(const SinkRequest& request) {
  const auto shipped = ShippedDropIn();
  if (!shipped) {
    Fail(std::string("cannot find the drop-in ") + dropInName + " (share/vorni/pipewire beside the vorni program, or under " +
         VORNI_CLI_DATADIR + "); is vorni installed with its plug-ins?");
    return 1;
  }
  const auto dir = DropInDir(request.system);
  if (!dir) {
    Fail("neither XDG_CONFIG_HOME nor HOME is set: no per-user PipeWire configuration to install into");
    return 1;
  }
  std::string content;
  if (!ReadFile(*shipped, content)) {
    Fail("cannot read " + shipped->string());
    return 1;
  }
  const fs::path target = *dir / dropInName;
  std::error_code error;
  std::vector<fs::path> created;
  if (fs::exists(target, error)) {
    std::string existing;
    // A file that cannot be read is treated like someone else's and left alone.
    if (!ReadFile(target, existing) || !IsOurs(existing)) {
      Fail(target.string() + " exists and was not installed by `vorni sink install`; move it away first");
      return 1;
    }
    created = CreatedDirs(existing);  // the first install's record stands
  } else {
    // The directories to make, outermost first.
    std::vector<fs::path> missing;
    for (fs::path p = *dir; !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
      missing.insert(missing.begin(), p);
      // The root is its own parent, so without this the climb would never end there.
      if (p == p.parent_path()) break;
    }
    for (const auto& p : missing) {
      if (!fs::create_directory(p, error) && error) {
        Fail("cannot create " + p.string() + ": " + error.message());
        // Innermost first, since a directory can be removed only when it is empty.
        for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, error);
        return 1;
      }
      created.push_back(p);
    }
  }
  // The file is the mark, one "# created: " line per directory made, then the shipped text. IsOurs
  // and CreatedDirs depend on this order.
  std::string text = std::string(installedMark) + "\n";
  for (const auto& p : created) text += createdTag + p.string() + "\n";
  text += content;
  if (!WriteAtomically(target, text)) {
    Fail("cannot write " + target.string());
    // On a repeated install this list comes from the old file, but fs::remove does not take away a
    // directory that still has something in it, such as the old drop-in.
    for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, error);
    return 1;
  }
  std::printf("installed %s\n", target.string().c_str());
  if (request.noRestart) {
    std::printf("PipeWire loads it when it next starts (`systemctl --user restart pipewire`)\n");
    return 0;
  }
  // The host gets the shipped text without the header lines, which matter only to the installed
  // file.
  if (!SystemdRunsPipeWire()) return RunInSession(content, request.system);
  // A failed restart still returns 0: the drop-in is in place, and the user has been told what to
  // run.
  if (!RestartWithSystemd(request.system)) return 0;
  // While PipeWire restarts, the graph may be unreachable for a moment; the check asks only for
  // the node, so the polling carries on through that.
  const Graph graph = WaitForGraph([](const Graph& g) { return g.nodeId.has_value(); }, appearTimeoutS);
  if (!graph.nodeId) {
    Fail("PipeWire restarted without the \"vorni\" output: its log says why (`journalctl --user -u pipewire`; the "
         "plug-in vorni.lv2 must be on LV2_PATH: ~/.lv2, /usr/local/lib/lv2 or /usr/lib/lv2)");
    return 1;
  }
  std::printf("the \"vorni\" output is there (node %d); `vorni sink default` makes it the default output\n", *graph.nodeId);
  return 0;
}

// Undoes Install in reverse: the session's host, the drop-in, then the directories recorded in it.
// Ownership is checked first, so a refusal leaves everything running as it was.
int Remove(const SinkRequest& request) {
  const auto dir = DropInDir(request.system);
  if (!dir) {
    Fail("neither XDG_CONFIG_HOME nor HOME is set: no per-user PipeWire configuration");
    return 1;
  }
  const fs::path target = *dir / dropInName;
  std::error_code error;
  std::string text;
  const bool present = fs::exists(target, error);
  if (present && (!ReadFile(target, text) || !IsOurs(text))) {
    Fail(target.string() + " was not installed by `vorni sink install`; left as it is");
    return 1;
  }
  // The output vorni runs for this session goes first, at once (unless
  // what runs is to stay until PipeWire next starts).
  const bool hosted = !request.noRestart && FindHost().has_value();
  if (hosted) {
    if (!StopHost(restartTimeoutS)) {
      Fail("the process running the \"vorni\" output in this session did not end");
      return 1;
    }
    std::printf("stopped the \"vorni\" output this session ran\n");
  }
  // Comes after the host is stopped, so that an output running without a drop-in still ends.
  // Having nothing to remove is not a failure.
  if (!present) {
    std::printf("not installed in %s: nothing to remove\n", dir->string().c_str());
    return 0;
  }
  if (!fs::remove(target, error)) {
    Fail("cannot remove " + target.string() + ": " + error.message());
    return 1;
  }
  std::printf("removed %s\n", target.string().c_str());
  // Read from the text loaded before the file was removed.
  const auto created = CreatedDirs(text);
  // Innermost first, so that each removal can leave the parent empty for the next. A directory
  // that gained other files stays, and so do its parents.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (fs::is_directory(*it, error) && fs::is_empty(*it, error)) {
      fs::remove(*it, error);
      std::printf("removed %s (the install made it)\n", it->string().c_str());
    } else if (fs::exists(*it, error)) {
      std::printf("kept %s: it holds other files now\n", it->string().c_str());
    }
  }
  if (request.noRestart) return 0;
  if (SystemdRunsPipeWire()) {
    RestartWithSystemd(request.system);
    return 0;
  }
  // After stopping our own host, the node may take a moment to vanish, hence the wait; otherwise
  // one look is enough. A node that is still there afterwards belongs to something else, most
  // likely a PipeWire that read the drop-in.
  const Graph graph = hosted ? WaitForGraph([](const Graph& g) { return !g.nodeId; }, settleTimeoutS) : ReadGraph();
  if (graph.nodeId) SayHowToRestart(request.system);  // PipeWire loaded the drop-in itself
  else if (graph.reachable) std::printf("the \"vorni\" output is gone\n");
  return 0;
}

// ---- status

void PrintControls(const Graph& graph) {
  std::string line;
  for (const auto& control : controlNames) {
    const auto value = graph.Param(control.port);
    line += std::string(line.empty() ? "" : ", ") + control.name + " " + (value ? Number(*value) : "?");
  }
  std::printf("controls:       %s\n", line.c_str());
  line.clear();
  for (std::size_t band = 0; band < bandCentresHz.size(); ++band) {
    const auto value = graph.Param(BandPort(band));
    line += std::string(line.empty() ? "" : ", ") + BandLabel(band) + " " + (value ? Number(*value) : "?");
  }
  std::printf("eq dB:          %s\n", line.c_str());
  const auto ceiling = graph.Param(ceilingPort);
  const auto ceilingOn = graph.Param(ceilingEnabledPort);
  if (!ceiling) {
    std::printf("ceiling:        none (this plug-in has no ceiling control)\n");
  } else if (ceilingOn && *ceilingOn < 0.5) {
    std::printf("ceiling:        off (%s dBTP when on)\n", Number(*ceiling).c_str());
  } else {
    std::printf("ceiling:        %s dBTP\n", Number(*ceiling).c_str());
  }
}

// Returns 0 only when the sink is running; an unreachable server or a missing sink gives 1, after
// what is known so far has been printed.
int Status() {
  std::error_code error;
  int installed = 0;
  for (bool system : {false, true}) {
    const auto dir = DropInDir(system);
    if (dir && fs::exists(*dir / dropInName, error)) {
      std::printf("drop-in:        %s\n", (*dir / dropInName).string().c_str());
      ++installed;
    }
  }
  if (installed == 0) std::printf("drop-in:        not installed (`vorni sink install`)\n");
  if (installed == 2) {
    std::printf("                both per user and system-wide: PipeWire loads two \"vorni\" outputs; "
                "`vorni sink remove` or `vorni sink remove --system` takes one away\n");
  }
  const Graph graph = ReadGraph();
  if (!graph.reachable) {
    std::printf("PipeWire:       not reachable\n");
    Fail(graph.problem);
    return 1;
  }
  std::printf("PipeWire:       running%s\n", graph.version.empty() ? "" : (" (" + graph.version + ")").c_str());
  if (!graph.nodeId) {
    std::printf("sink:           not loaded\n");
    Fail(NoSinkMessage());
    return 1;
  }
  std::printf("sink:           \"vorni\", node %d\n", *graph.nodeId);
  const auto host = FindHost();
  // The process that owns the node is compared with chainPid, while the pid shown to the user is
  // the host's.
  if (host && graph.nodeClientPid == host->chainPid) {
    std::printf("run by:         vorni, for this session (pid %d) until PipeWire next starts and loads the drop-in\n",
                host->pid);
  } else if (graph.nodeInServer) {
    std::printf("run by:         PipeWire, from the drop-in\n");
  } else {
    std::printf("run by:         another program (pid %d)\n", graph.nodeClientPid.value_or(0));
  }
  if (graph.nodeCount > 1) {
    std::printf("                %d \"vorni\" outputs run: `vorni sink remove`, then `vorni sink install`\n",
                graph.nodeCount);
  }
  const bool isDefault = graph.defaultSink == nodeName;
  std::printf("default output: %s\n", isDefault ? "yes" : ("no (" + (graph.defaultSink.empty() ? std::string("none") : graph.defaultSink) +
                                                            "; `vorni sink default` makes it vorni)").c_str());
  // The port says "enabled", so bypass is its opposite: below 0.5 means that bypass is on.
  const auto enabled = graph.Param(enabledPort);
  std::printf("bypass:         %s\n", enabled ? (*enabled < 0.5 ? "on (the audio passes unprocessed)" : "off") : "?");
  PrintControls(graph);
  return 0;
}

// ---- run-time changes

struct Change {
  std::string port;
  float value;
};

bool ParseUnit(const std::string& name, const std::string& text, float& value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // An end equal to the start means no number at all, as for empty text; a character left at the
  // end catches "0.5x". strtod also reads "nan" and "inf", which isfinite refuses.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(parsed) || parsed < 0.0 || parsed > 1.0) {
    Fail(name + ": '" + text + "' is not a value from 0 to 1");
    return false;
  }
  value = static_cast<float>(parsed);
  return true;
}

// Appends to changes only once the text has proved valid. One assignment may yield two changes, as
// a ceiling level does.
bool ParseAssignment(const std::string& text, std::vector<Change>& changes) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) {
    Fail("set: expects NAME=VALUE, got '" + text + "' (names: bass-boost sparkle width room limiter ceiling)");
    return false;
  }
  const std::string name = text.substr(0, equals), value = text.substr(equals + 1);
  for (const auto& control : controlNames) {
    if (name != control.name) continue;
    float parsed = 0.0f;
    if (!ParseUnit(name, value, parsed)) return false;
    changes.push_back({control.port, parsed});
    return true;
  }
  if (name == "ceiling") {
    if (value == "off" || value == "on") {
      changes.push_back({ceilingEnabledPort, value == "on" ? 1.0f : 0.0f});
      return true;
    }
    char* end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    // Written as a negated range so that NaN is refused too.
    if (end == value.c_str() || *end != '\0' || !(parsed >= -60.0 && parsed <= 0.0)) {
      Fail("ceiling: '" + value + "' is not a ceiling from -60 to 0 dBTP, 'on' or 'off'");
      return false;
    }
    changes.push_back({ceilingPort, static_cast<float>(parsed)});
    // Giving a level also switches the ceiling on: "ceiling=-1" sends ceiling -1 and
    // ceiling_enabled 1.
    changes.push_back({ceilingEnabledPort, 1.0f});
    return true;
  }
  Fail("set: no control '" + name + "' (names: bass-boost sparkle width room limiter ceiling; --eq-band HZ=DB for the equaliser)");
  return false;
}

// Sends the changes in one Props update, then reads them back: pw-cli says
// nothing useful when a value does not take.
int Apply(const std::vector<Change>& changes) {
  const auto found = FindSink();
  if (!found) return 1;
  // Every port is checked before anything is sent, so one unknown control means that none of the
  // changes is made.
  for (const auto& change : changes) {
    if (!found->Param(change.port)) {
      Fail(change.port.rfind("ceiling", 0) == 0
               ? "the running sink's plug-in has no ceiling control: install this vorni's plug-in and restart PipeWire"
               : "the running sink has no control '" + change.port + "'");
      return 1;
    }
  }
  // Builds text such as { params = [ "vorni:width" 0.5 ] }, the same flat name and value list that
  // ReadGraph takes apart.
  std::string pod = "{ params = [";
  for (const auto& change : changes) {
    char value[32];
    // Nine significant digits are enough to bring any float back exactly.
    std::snprintf(value, sizeof value, "%.9g", static_cast<double>(change.value));
    pod += std::string(" \"") + portPrefix + change.port + "\" " + value;
  }
  pod += " ] }";
  const ProcessResult run = RunBounded({"pw-cli", "set-param", std::to_string(*found->nodeId), "Props", pod}, queryTimeoutS);
  if (!run.started || run.timedOut || run.exitCode != 0) {
    Fail(ToolProblem("pw-cli", run));
    return 1;
  }
  // The tolerance is 1e-5 for values up to 1 in size and grows with larger ones: at -30 dB it is
  // 0.0003. An exact match could fail on rounding along the way.
  auto took = [&](const Graph& g) {
    for (const auto& change : changes) {
      const auto value = g.Param(change.port);
      if (!value || std::fabs(*value - static_cast<double>(change.value)) > 1e-5 * std::max(1.0, std::fabs(*value))) return false;
    }
    return true;
  };
  // Also stops when PipeWire goes away, as waiting longer would show nothing; such a graph has no
  // ports, so the test below reports the failure.
  const Graph graph = WaitForGraph([&](const Graph& g) { return !g.reachable || took(g); }, settleTimeoutS);
  if (!took(graph)) {
    std::string said = run.out + run.err;
    Fail("the sink did not take the change" + (said.empty() ? std::string() : " (pw-cli: " + said.substr(0, 300) + ")"));
    return 1;
  }
  PrintControls(graph);
  return 0;
}

// Parses all the arguments before it looks for the sink, so a mistake in a later one leaves the
// sound untouched. Bad arguments give 2, and Apply's own failures give 1.
int Set(const SinkRequest& request) {
  std::vector<Change> changes;
  for (const auto& text : request.assignments) {
    if (!ParseAssignment(text, changes)) return 2;
  }
  // Collecting the bands in a Settings means that a band given twice is sent once, with the last
  // value.
  Settings bands;
  std::string error;
  for (const auto& text : request.eqBands) {
    if (!ParseEqBand(text, bands, error)) {
      Fail("--eq-band: " + error);
      return 2;
    }
  }
  for (std::size_t band = 0; band < bands.eqDb.size(); ++band) {
    if (bands.eqDb[band]) changes.push_back({BandPort(band), *bands.eqDb[band]});
  }
  if (changes.empty()) {
    Fail("set: nothing to set (e.g. `vorni sink set bass-boost=0.8 --eq-band 60=4`)");
    return 2;
  }
  return Apply(changes);
}

// Turns a preset into a full set of changes and sends them together. The ceiling and the bypass
// are not among them, so they stay as they are.
int ApplyPreset(const SinkRequest& request) {
  Preset preset;
  try {
    preset = ResolvePreset(request.preset);
  } catch (const std::exception& e) {
    Fail(std::string("preset: ") + e.what());
    return 2;
  }
  // Every control and band, so that what an earlier change left does not
  // stay: the sink then runs exactly the preset.
  const Controls controls = EffectiveControls(preset.settings);
  // In the order of controlNames, whose index picks the port for each value below.
  const float values[] = {controls.bassBoost, controls.sparkle, controls.width, controls.room, controls.limiter};
  std::vector<Change> changes;
  for (std::size_t i = 0; i < std::size(controlNames); ++i) changes.push_back({controlNames[i].port, values[i]});
  for (std::size_t band = 0; band < controls.eqDb.size(); ++band) changes.push_back({BandPort(band), controls.eqDb[band]});
  std::printf("preset %s: %s\n", preset.name.c_str(), preset.description.c_str());
  return Apply(changes);
}

// Asks the session manager to choose this sink, then waits for the default in force to change,
// because setting a preference has no effect unless something acts on it.
int MakeDefault() {
  const auto found = FindSink();
  if (!found) return 1;
  // The node's id is passed as just read, since ids belong to the running server and may differ
  // after a restart.
  ProcessResult run = RunBounded({"wpctl", "set-default", std::to_string(*found->nodeId)}, queryTimeoutS);
  if (!run.started) {
    // Without WirePlumber's tool, the setting its policy reads.
    run = RunBounded({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink", "{ \"name\": \"vorni\" }",
                      "Spa:String:JSON"},
                     queryTimeoutS);
  }
  if (!run.started || run.timedOut || run.exitCode != 0) {
    Fail(ToolProblem(run.started ? "wpctl" : "pw-metadata", run));
    return 1;
  }
  const Graph graph = WaitForGraph([](const Graph& g) { return !g.reachable || g.defaultSink == nodeName; }, settleTimeoutS);
  if (graph.defaultSink != nodeName) {
    Fail("the default output is still " + (graph.defaultSink.empty() ? std::string("unset") : graph.defaultSink) +
         ": is a session manager (WirePlumber) running?");
    return 1;
  }
  std::printf("\"vorni\" is the default output: what plays goes through it\n");
  return 0;
}

}  // namespace

int RunSink(const SinkRequest& request) {
  switch (request.action) {
    case SinkAction::Install: return Install(request);
    case SinkAction::Remove: return Remove(request);
    case SinkAction::Status: return Status();
    case SinkAction::Set: return Set(request);
    case SinkAction::Preset: return ApplyPreset(request);
    case SinkAction::Bypass: {
      // Bypass is the reverse of the "enabled" port: turning it on sends 0.
      const int status = Apply({{enabledPort, request.bypass ? 0.0f : 1.0f}});
      if (status == 0) std::printf("bypass:         %s\n", request.bypass ? "on (the audio passes unprocessed)" : "off");
      return status;
    }
    case SinkAction::Default: return MakeDefault();
  }
  // Reached only by a value that none of the cases names.
  return 2;
}

}  // namespace vorni::cli
