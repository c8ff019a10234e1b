/*
 * Runs PipeWire's client program under a detached watching process and lets later runs of the tool
 * find and stop it. StartHost writes the configuration, forks twice and waits on a pipe until
 * Watch reports "ok" or a reason. Watch then holds a record lock on the lock file for as long as
 * it lives, and that lock, not the file's existence, is what FindHost goes by. StopHost signals
 * the lock's holder and polls FindHost until nothing is found. State passes between separate runs
 * only through the files in the host's directory, so their order of creation and removal matters.
 */
#include "SinkHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace vorni::cli {

namespace {

namespace fs = std::filesystem;

// What a host keeps in $XDG_RUNTIME_DIR/vorni-sink while it runs: the lock
// its watching process holds (with "PID CHAIN-PID" in it), the client
// configuration its chain runs, and the chain's log.
constexpr const char* hostDirName = "vorni-sink";
constexpr const char* lockName = "host.lock";
// Also the stem of the drop-in directory: the same name with ".d" added, here host.conf.d, beside
// the file.
constexpr const char* confName = "host.conf";
constexpr const char* logName = "host.log";

// A PipeWire client that publishes the nodes of the modules its drop-ins
// add, with real-time scheduling where the machine allows it.
constexpr const char* clientConf =
    "# Written by `vorni sink install` for this session; removed when it ends.\n"
    "context.properties = {\n"
    "    application.name = \"vorni sink\"\n"
    "    log.level = 2\n"
    "}\n"
    "context.spa-libs = {\n"
    "    audio.convert.* = audioconvert/libspa-audioconvert\n"
    "    support.* = support/libspa-support\n"
    "}\n"
    "context.modules = [\n"
    "    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }\n"
    "    { name = libpipewire-module-protocol-native }\n"
    "    { name = libpipewire-module-client-node }\n"
    "    { name = libpipewire-module-adapter }\n"
    "]\n";

// Bounds the whole wait for the host's report in StartHost, not each read of the pipe.
constexpr double readyTimeoutS = 10.0;
constexpr int chainStopTimeoutMs = 5000;

// A relative path is refused along with an unset one: Watch changes to the root directory, after
// which a relative path would name another place.
std::optional<fs::path> HostDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return std::nullopt;
  return fs::path(runtime) / hostDirName;
}

// Where PipeWire's clients connect, as libpipewire finds it.
std::optional<fs::path> ServerSocket() {
  // An empty variable counts as unset here and in the loop below. With no PIPEWIRE_REMOTE and no
  // PIPEWIRE_RUNTIME_DIR, an XDG_RUNTIME_DIR of /run/user/1000 gives /run/user/1000/pipewire-0.
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string name = remote && *remote ? remote : "pipewire-0";
  if (name[0] == '/') return fs::path(name);
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    if (const char* dir = std::getenv(variable); dir && *dir) return fs::path(dir) / name;
  }
  return std::nullopt;
}

// The process listening on PipeWire's socket: the server.
int ServerPid(std::string& problem) {
  const auto path = ServerSocket();
  // A path exactly as long as sun_path is refused too, since the copy below needs one zero byte
  // left after it as terminator.
  if (!path || path->native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    problem = "cannot tell where PipeWire's socket is (XDG_RUNTIME_DIR is not set)";
    return 0;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    problem = std::string("cannot make a socket: ") + std::strerror(errno);
    return 0;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->native().size());
  ucred credentials{};
  socklen_t size = sizeof credentials;
  int pid = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    problem = "cannot connect to PipeWire at " + path->string() + ": " + std::strerror(errno);
  } else if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
    problem = "cannot tell which process PipeWire is";
  } else {
    pid = credentials.pid;
  }
  close(fd);
  // A socket systemd listens on for PipeWire names systemd, which a host
  // must not wait for.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // The name is tested as a prefix, so "pipewire-pulse" would pass as well. A pid of 0 skips the
  // test and keeps the problem already set above.
  if (pid != 0 && (!std::getline(comm, name) || name.rfind("pipewire", 0) != 0)) {
    problem = "PipeWire's socket is held by " + (name.empty() ? std::string("another process") : name) + " (pid " +
              std::to_string(pid) + "), not by PipeWire itself";
    pid = 0;
  }
  return pid;
}

// A pidfd stays tied to this one process even if its number is reused later, and polls readable
// once the process ends. Returns -1 where the system has none, and Watch then falls back to
// polling the number.
int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// EPERM means the process exists but belongs to someone else, so it still counts as alive.
bool Alive(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
    else if (wrote < 0 && errno == EINTR) continue;
    else return;
  }
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed before the state is tested, so that a full disk shows here and not unnoticed in the
  // destructor.
  out.flush();
  return static_cast<bool>(out);
}

// Works from the inside out, because remove takes only empty directories. The lock file goes after
// the configuration and log: once it is gone FindHost finds no host, and a waiting StopHost
// returns with those already cleaned up.
void RemoveFiles(const fs::path& dir, bool keepLog) {
  std::error_code ignored;
  fs::remove(dir / (std::string(confName) + ".d") / dropInName, ignored);
  fs::remove(dir / (std::string(confName) + ".d"), ignored);
  fs::remove(dir / confName, ignored);
  if (!keepLog) fs::remove(dir / logName, ignored);
  fs::remove(dir / lockName, ignored);
  fs::remove(dir, ignored);  // only if empty
}

// Closes every descriptor but those kept, so that the host holds none of
// its caller's (a shell waiting for the end of our output would hang).
void CloseOthers(std::initializer_list<int> keep) {
  // The numbers are collected first and closed afterwards, so the directory is not changed while
  // it is being read. The listing's own descriptor is among them, but closedir has already ended
  // it.
  std::vector<int> open;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd > 2) open.push_back(fd);
    }
    closedir(fds);
  }
  for (const int fd : open) {
    bool kept = false;
    for (const int k : keep) kept = kept || k == fd;
    if (!kept) close(fd);
  }
}

// The detached process: holds the lock, runs the chain's client, and ends
// it when the server it was started for ends (a restarted server loads the
// drop-in itself), when asked to (SIGTERM), or when the chain ends.
[[noreturn]] void Watch(const fs::path& dir, int serverPid, int serverFd, int ready) {
  // Holds no directory of its caller's (a mount could not go away).
  if (chdir("/") != 0) _exit(1);
  const int null = open("/dev/null", O_RDWR);
  const int log = open((dir / logName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (null >= 0) dup2(null, 0);
  if (log >= 0) {
    dup2(log, 1);
    dup2(log, 2);
  }
  CloseOthers({serverFd, ready});
  auto report = [&](const std::string& text) {
    WriteAll(ready, text);
    close(ready);
  };
  // Taken here and not in StartHost because record locks belong to a process and are not inherited
  // through fork. On failure nothing is removed, as the files are then in use by the host that has
  // the lock.
  const int lock = open((dir / lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (lock < 0 || fcntl(lock, F_SETLK, &whole) != 0) {
    report("another host of the sink runs for this session");
    _exit(1);
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  // Blocked before the chain is spawned, so a chain that dies at once leaves its SIGCHLD pending
  // for signalfd instead of being missed.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PIPEWIRE_CONFIG_DIR=", 20) != 0) environment.emplace_back(*e);
  }
  // Points the client at the host's directory, where it finds host.conf by its bare name. The
  // caller's own setting was left out above so that the variable appears once.
  environment.push_back("PIPEWIRE_CONFIG_DIR=" + dir.string());
  std::vector<char*> envp;
  // Pointers are taken only after the last string is added, since growth of the vector could move
  // the strings and leave them dangling.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "pipewire", option = "-c", conf = confName;
  char* argv[] = {program.data(), option.data(), conf.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // A blocked mask survives exec, so without this reset the chain would never receive the SIGTERM
  // sent to end it.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t chain = -1;
  const int spawned = posix_spawnp(&chain, argv[0], nullptr, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0 || signalFd < 0) {
    report(std::string("cannot run pipewire: ") + std::strerror(spawned != 0 ? spawned : errno));
    RemoveFiles(dir, false);
    _exit(1);
  }
  // Until this line is written, FindHost can see the lock but no second number, and reports a
  // chainPid of 0.
  if (ftruncate(lock, 0) == 0) WriteAll(lock, std::to_string(getpid()) + " " + std::to_string(chain) + "\n");
  report("ok");

  bool chainEnded = false;  // on its own
  int chainStatus = 0;
  for (;;) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {serverFd, POLLIN, 0}};
    // With a pidfd the wait has no limit, as the server's end wakes it. Without one it wakes twice
    // a second to check the pid.
    const int woke = poll(fds, serverFd >= 0 ? 2 : 1, serverFd >= 0 ? -1 : 500);
    if (woke < 0 && errno != EINTR) break;
    if (serverFd >= 0 ? (fds[1].revents != 0) : !Alive(serverPid)) break;  // the server ended
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo != SIGCHLD) break;
      // SIGCHLD also comes when a child is merely stopped. waitpid then returns 0 and the watch
      // goes on.
      if (waitpid(chain, &chainStatus, WNOHANG) == chain) {
        chainEnded = true;
        break;
      }
    }
  }
  if (!chainEnded) {
    kill(chain, SIGTERM);
    // Checks every 20 ms, so about 250 times before SIGKILL. The wait after that may block, since
    // the signal cannot be ignored.
    for (int waited = 0; waitpid(chain, &chainStatus, WNOHANG) != chain; waited += 20) {
      if (waited >= chainStopTimeoutMs) {
        kill(chain, SIGKILL);
        waitpid(chain, &chainStatus, 0);
        break;
      }
      usleep(20000);
    }
  }
  // A chain that failed on its own leaves its log for the message.
  RemoveFiles(dir, chainEnded && !(WIFEXITED(chainStatus) && WEXITSTATUS(chainStatus) == 0));
  _exit(0);
}

}  // namespace

std::optional<HostState> FindHost() {
  const auto dir = HostDir();
  if (!dir) return std::nullopt;
  const int fd = open((*dir / lockName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  std::optional<HostState> host;
  // F_GETLK only asks who would stand in the way. A lock file left by a killed host is reported as
  // no host, because the kernel dropped the lock with the process.
  if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
    char text[64] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    HostState state;
    state.pid = probe.l_pid;
    // Skips the first number, as the kernel has already given the holder's pid.
    if (got > 0) std::sscanf(text, "%*d %d", &state.chainPid);
    host = state;
  }
  close(fd);
  return host;
}

bool StartHost(const std::string& dropIn, std::string& problem) {
  const auto dir = HostDir();
  if (!dir) {
    problem = "XDG_RUNTIME_DIR is not set: no session to run the sink in";
    return false;
  }
  // A running host is left as it is and dropIn is not used, so changed text takes effect only
  // after StopHost.
  if (FindHost()) return true;
  const int serverPid = ServerPid(problem);
  if (serverPid == 0) return false;
  std::error_code error;
  fs::create_directories(*dir / (std::string(confName) + ".d"), error);
  fs::permissions(*dir, fs::perms::owner_all, error);
  if (!WriteText(*dir / confName, clientConf) ||
      !WriteText(*dir / (std::string(confName) + ".d") / dropInName, dropIn)) {
    problem = "cannot write the host's configuration under " + dir->string();
    RemoveFiles(*dir, false);
    return false;
  }
  const int serverFd = OpenPidFd(serverPid);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    problem = "cannot make a pipe";
    if (serverFd >= 0) close(serverFd);
    return false;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    setsid();
    // The second fork leaves the host outside the caller's children and not a session leader, so
    // it cannot gain a controlling terminal. The first child exits at once and is collected below.
    const pid_t host = fork();
    if (host == 0) Watch(*dir, serverPid, serverFd, ready[1]);
    _exit(host < 0 ? 1 : 0);
  }
  // Our copy of the write end must go, or the read below would never see the end of the pipe when
  // the host dies without a word.
  close(ready[1]);
  if (serverFd >= 0) close(serverFd);
  if (child < 0) {
    close(ready[0]);
    problem = "cannot start a process";
    RemoveFiles(*dir, false);
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(readyTimeoutS * 1000));
  for (;;) {
    // Recomputed for each read, so a report that arrives in pieces cannot stretch the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd fd{ready[0], POLLIN, 0};
    if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) break;
    char buffer[256];
    const ssize_t got = read(ready[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(ready[0]);
  if (said == "ok") return true;
  problem = said.empty() ? "the host did not start" : said;
  return false;
}

// The host itself may give its chain up to five seconds to end, so a shorter timeout can return
// false while it is still stopping.
bool StopHost(double timeoutSeconds) {
  const auto host = FindHost();
  if (!host) return true;
  kill(host->pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(timeoutSeconds * 1000));
  while (FindHost()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string HostLogTail() {
  const auto dir = HostDir();
  if (!dir) return {};
  std::ifstream in(*dir / logName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  std::error_code ignored;
  // With no host left to write it, the log is deleted once read, so a second call returns an empty
  // string. A running host keeps its log.
  if (!FindHost()) {
    fs::remove(*dir / logName, ignored);
    fs::remove(*dir, ignored);
  }
  while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
  // Cuts by bytes, not lines: of 4000 bytes the last 1500 are returned, and the first line may be
  // partial.
  return log.size() > 1500 ? log.substr(log.size() - 1500) : log;
}

}  // namespace vorni::cli
