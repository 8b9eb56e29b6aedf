#include "process/signals.h"

#include <signal.h>

#include "process/fatal.h"
#include "process/fd.h"

namespace process {
namespace {

// The pipe outlives every stopSignal and is never destroyed: a handler
// that started just before restore() may still write to it, and the reader
// may still wait on it while the process exits without restoring.
wakePipe& signalPipe = *new wakePipe;
constexpr char stopByte = 's';
constexpr char quitByte = 'q';

void onSignal(int) { signalPipe.post(stopByte); }

void openPipeOnce() {
  if (signalPipe.fd() >= 0) return;
  auto opened = wakePipe::open();
  if (!opened) fatal("cannot create the signal pipe");
  signalPipe = std::move(*opened);
}

void setStopSignalsBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void setHandler(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

stopSignal::stopSignal(stopSource source) : source_(std::move(source)) {
  openPipeOnce();
  // Threads inherit the mask: the calling thread and those it starts from
  // here on leave the two signals to the reader, the only thread that takes
  // them.
  setStopSignalsBlocked(true);
  reader_ = startThreadOrDie("the signal reader", [this] {
    setStopSignalsBlocked(false);
    // The reader waits in poll: a sanitizer's runtime that defers handlers
    // runs them at once only in calls it knows to block.
    for (auto b = signalPipe.next(); b && *b != quitByte; b = signalPipe.next()) source_.requestStop();
  });
  setHandler(onSignal);
  installed_ = true;
}

stopSignal::~stopSignal() { restore(); }

void stopSignal::restore() {
  if (!installed_) return;
  installed_ = false;
  setHandler(SIG_DFL);
  signalPipe.post(quitByte);
  reader_.join();
  setStopSignalsBlocked(false);
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace process
