// Threads of the tool's own that take no signals: an interrupt reaches the
// caller's thread, which reads the input (a read blocked on a pipe returns
// only there) and removes what the run leaves unfinished.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace vorni::cli {

template <typename Body>
std::thread StartQuietThread(Body body) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&blocked, signalNumber);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace vorni::cli
