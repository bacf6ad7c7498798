#pragma once
// The clock the runtime's decisions read, and its timers. The server uses the real clock; a test
// puts a hand clock into the shared state, moves it on and sees every timer that came due fire,
// so no test has to sleep through a budget or a wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace lib {

class Uhr {
  public:
    virtual ~Uhr() = default;
    // Milliseconds since 1970.
    virtual int64_t jetzt_ms() const = 0;
    // Runs the job once, when `dauer` has passed on this clock. Nobody waits for it; it cannot be
    // cancelled, so a job checks for itself whether it still has something to do.
    virtual void nach(std::chrono::milliseconds dauer, std::function<void()> job) = 0;
};

// The process's real clock: one timer thread for all waits, each due job on the worker pool.
Uhr& echte_uhr();

// A clock that moves only when told. Due jobs run on the thread that moves it, in the order of
// their times (jobs of the same time in the order they were given).
class Handuhr final : public Uhr {
  public:
    explicit Handuhr(int64_t start_ms);
    int64_t jetzt_ms() const override;
    void nach(std::chrono::milliseconds dauer, std::function<void()> job) override;
    // Moves the clock on and runs every job that is due by then, also those that due jobs give.
    void vorstellen(std::chrono::milliseconds dauer);
    // Jobs still waiting.
    size_t wartend() const;

  private:
    mutable std::mutex sperre_;
    int64_t jetzt_;
    std::multimap<int64_t, std::function<void()>> jobs_;
};

} // namespace lib
