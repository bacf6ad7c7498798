#include "lib/uhr.hpp"

#include "lib/arbeiter.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace lib {

namespace {

class EchteUhr final : public Uhr {
  public:
    int64_t jetzt_ms() const override { return lib::jetzt_ms(); }

    void nach(std::chrono::milliseconds dauer, std::function<void()> job) override {
        // Waits of years (a budget with a huge number) stay representable on the steady clock.
        constexpr auto grenze = std::chrono::milliseconds(int64_t{10} * 365 * 86400 * 1000);
        const auto faellig = std::chrono::steady_clock::now() + std::clamp(dauer, dauer.zero(), grenze);
        {
            std::lock_guard g(sperre_);
            jobs_.emplace(faellig, std::move(job));
            if (!faden_.joinable())
                faden_ = std::thread([this] { laufen(); });
        }
        wecker_.notify_one();
    }

  private:
    void laufen() {
        std::unique_lock g(sperre_);
        for (;;) {
            if (jobs_.empty()) {
                wecker_.wait(g);
                continue;
            }
            const auto erster = jobs_.begin();
            if (std::chrono::steady_clock::now() < erster->first) {
                wecker_.wait_until(g, erster->first);
                continue;
            }
            auto job = std::move(erster->second);
            jobs_.erase(erster);
            g.unlock();
            // A due job may take long (it starts a run): the timer thread only hands it on.
            im_hintergrund(std::move(job));
            g.lock();
        }
    }

    std::mutex sperre_;
    std::condition_variable wecker_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
    std::thread faden_;
};

} // namespace

Uhr& echte_uhr() {
    // Never destroyed: timers may still be set while the process ends.
    static auto* uhr = new EchteUhr();
    return *uhr;
}

Handuhr::Handuhr(int64_t start_ms) : jetzt_(start_ms) {}

int64_t Handuhr::jetzt_ms() const {
    std::lock_guard g(sperre_);
    return jetzt_;
}

void Handuhr::nach(std::chrono::milliseconds dauer, std::function<void()> job) {
    std::lock_guard g(sperre_);
    jobs_.emplace(jetzt_ + std::max<int64_t>(dauer.count(), 0), std::move(job));
}

void Handuhr::vorstellen(std::chrono::milliseconds dauer) {
    std::unique_lock g(sperre_);
    const int64_t ziel = jetzt_ + std::max<int64_t>(dauer.count(), 0);
    for (;;) {
        const auto erster = jobs_.begin();
        if (erster == jobs_.end() || erster->first > ziel)
            break;
        // The clock stands at the job's own time while it runs, as it would on the real clock.
        jetzt_ = std::max(jetzt_, erster->first);
        auto job = std::move(erster->second);
        jobs_.erase(erster);
        g.unlock();
        job();
        g.lock();
    }
    jetzt_ = std::max(jetzt_, ziel);
}

size_t Handuhr::wartend() const {
    std::lock_guard g(sperre_);
    return jobs_.size();
}

} // namespace lib
