#pragma once
// Writing to a child that stopped reading must not raise SIGPIPE in this process: while held, the
// signal is blocked on this thread, and one it raised meanwhile is taken off before the old mask
// returns.
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace basis {

class PipeSperre {
  public:
    PipeSperre() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &alt_);
    }
    ~PipeSperre() {
        if (!sigismember(&alt_, SIGPIPE)) {
            timespec null{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &null) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &alt_, nullptr);
    }
    PipeSperre(const PipeSperre&) = delete;
    PipeSperre& operator=(const PipeSperre&) = delete;

  private:
    sigset_t pipe_, alt_;
};

} // namespace basis
