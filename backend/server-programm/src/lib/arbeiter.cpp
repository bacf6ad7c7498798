#include "lib/arbeiter.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <malloc.h>

namespace lib {

namespace {

constexpr size_t MAX_THREADS = 512;
constexpr auto LEERLAUF = std::chrono::seconds(60);

class Pool {
  public:
    void einreihen(std::function<void()> job) {
        std::unique_lock sperre(mutex_);
        auftraege_.push_back(std::move(job));
        // Every job wakes a waiter of its own, so that jobs queued in a burst do not line up behind
        // one thread; the one that has waited the shortest, so that the threads left over from a
        // burst stay idle and end, even while a trickle of jobs goes on (waking them in turn would
        // keep them all).
        if (!wartende_.empty()) {
            Wartend* wartend = wartende_.back();
            wartende_.pop_back();
            wartend->geweckt = true;
            wartend->signal.notify_one();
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
                Wartend wartend;
                wartende_.push_back(&wartend);
                if (!wartend.signal.wait_for(sperre, LEERLAUF, [&wartend] { return wartend.geweckt; })) {
                    // Not handed a job: still in the list.
                    wartende_.erase(std::find(wartende_.begin(), wartende_.end(), &wartend));
                    --threads_;
                    spaeter_zurueckgeben();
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

    // Threads that served a burst end 60 s after their last job, long after the HTTP layer gave
    // memory back in the first quiet seconds; what they free (their caches, thread-local objects)
    // stays with the allocator. A short-lived thread of the pool's own gives it back, 200 ms after
    // the last of them ended (jobs that run for the server's life keep some threads busy, so the
    // pool is never wholly idle). Called with the lock held.
    void spaeter_zurueckgeben() {
        letztes_ende_ = std::chrono::steady_clock::now();
        if (gibt_zurueck_)
            return;
        gibt_zurueck_ = true;
        std::thread([this] {
            std::unique_lock sperre(mutex_);
            for (auto frist = letztes_ende_ + NACH_DEM_ENDE; std::chrono::steady_clock::now() < frist;
                 frist = letztes_ende_ + NACH_DEM_ENDE) {
                sperre.unlock();
                std::this_thread::sleep_until(frist);
                sperre.lock();
            }
            gibt_zurueck_ = false;
            sperre.unlock();
            ::malloc_trim(0);
        }).detach();
    }

    static constexpr auto NACH_DEM_ENDE = std::chrono::milliseconds(200);
    std::chrono::steady_clock::time_point letztes_ende_{};
    bool gibt_zurueck_ = false;
    std::mutex mutex_;
    // A thread waiting for a job; it leaves the list when a job is handed to it.
    struct Wartend {
        std::condition_variable signal;
        bool geweckt = false;
    };
    std::vector<Wartend*> wartende_; // the one that began waiting last at the end
    std::deque<std::function<void()>> auftraege_;
    size_t threads_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool(); // never destroyed: detached threads may outlive static destruction
    return *p;
}

} // namespace

void im_hintergrund(std::function<void()> job) {
    pool().einreihen(std::move(job));
}

namespace {
struct IoFaeden {
    size_t anzahl = 0;
    std::function<void(size_t, std::function<void()>)> posten;
};
thread_local size_t eigener_io_faden = KEIN_IO_FADEN;
std::shared_mutex io_mutex;
std::shared_ptr<const IoFaeden> io_faeden; // under io_mutex
} // namespace

size_t io_faden() {
    return eigener_io_faden;
}

bool auf_io_faden(size_t nummer, std::function<void()> arbeit) {
    std::shared_ptr<const IoFaeden> faeden;
    {
        std::shared_lock sperre(io_mutex);
        faeden = io_faeden;
    }
    if (!faeden || faeden->anzahl == 0)
        return false;
    faeden->posten(nummer % faeden->anzahl, std::move(arbeit));
    return true;
}

void io_faeden_anmelden(size_t anzahl, std::function<void(size_t, std::function<void()>)> posten) {
    auto neu = std::make_shared<const IoFaeden>(IoFaeden{anzahl, std::move(posten)});
    std::unique_lock sperre(io_mutex);
    io_faeden = std::move(neu);
}

void io_faden_markieren(size_t nummer) {
    eigener_io_faden = nummer;
}

void io_faeden_abmelden() {
    std::unique_lock sperre(io_mutex);
    io_faeden.reset();
}

} // namespace lib
