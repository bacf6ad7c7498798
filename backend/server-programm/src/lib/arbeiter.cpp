#include "lib/arbeiter.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace lib {

namespace {

constexpr size_t MAX_THREADS = 512;
constexpr auto LEERLAUF = std::chrono::seconds(60);

class Pool {
  public:
    void einreihen(std::function<void()> job) {
        std::unique_lock sperre(mutex_);
        auftraege_.push_back(std::move(job));
        // A waiting thread takes the job only when there is one for every job in the queue; a waiter
        // counts until it wakes, so jobs queued in a burst would otherwise line up behind one thread.
        if (wartend_ >= auftraege_.size()) {
            signal_.notify_one();
            return;
        }
        if (threads_ < MAX_THREADS) {
            ++threads_;
            std::thread([this] { arbeiten(); }).detach();
        }
        // At the limit the job waits in the queue for the next free thread.
    }

  private:
    void arbeiten() {
        std::unique_lock sperre(mutex_);
        for (;;) {
            while (auftraege_.empty()) {
                ++wartend_;
                bool da = signal_.wait_for(sperre, LEERLAUF, [this] { return !auftraege_.empty(); });
                --wartend_;
                if (!da) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(auftraege_.front());
            auftraege_.pop_front();
            sperre.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "hintergrund: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "hintergrund: unbekannter Fehler\n");
            }
            job = nullptr;
            sperre.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable signal_;
    std::deque<std::function<void()>> auftraege_;
    size_t threads_ = 0;
    size_t wartend_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool(); // never destroyed: detached threads may outlive static destruction
    return *p;
}

} // namespace

void im_hintergrund(std::function<void()> job) {
    pool().einreihen(std::move(job));
}

} // namespace lib
