#pragma once
// The worker pool for handlers and jobs that may wait. It grows on demand up to a limit and
// idle threads end after a while, so a quiet server keeps few threads.
#include <cstddef>
#include <functional>
#include <mutex>

namespace lib {

// After a change to a queue behind `sperre`: releases the lock, wakes every waiter on `signal` and
// calls the waiting reader's one-shot wake-up, taken out while the lock was still held.
template <typename Signal>
void wecken(std::unique_lock<std::mutex>& sperre, Signal& signal, std::function<void()>& wecker) {
    auto w = std::move(wecker);
    wecker = nullptr;
    sperre.unlock();
    signal.notify_all();
    if (w)
        w();
}

// Runs the job on a worker thread of the process-wide pool.
void im_hintergrund(std::function<void()> job);

// The I/O threads of the listener, for work that belongs on them rather than on the thread that
// has it (waking thousands of open streams is done by their own threads, not by the publisher).
inline constexpr size_t KEIN_IO_FADEN = static_cast<size_t>(-1);
// The calling thread's number among the I/O threads, or KEIN_IO_FADEN.
size_t io_faden();
// Hands the work to I/O thread `nummer` (counted modulo their number); false, with nothing done,
// while no listener serves.
bool auf_io_faden(size_t nummer, std::function<void()> arbeit);
// The listener's side: it serves with `anzahl` threads, `posten` queues work on one of them. Each
// I/O thread marks itself with its number; io_faeden_abmelden ends the hand-over.
void io_faeden_anmelden(size_t anzahl, std::function<void(size_t, std::function<void()>)> posten);
void io_faden_markieren(size_t nummer);
void io_faeden_abmelden();

} // namespace lib
