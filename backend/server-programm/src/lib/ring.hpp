#pragma once
// A broadcast channel of fixed capacity: every receiver sees every value sent after it subscribed,
// as long as it keeps up; one that falls behind by more than the capacity skips what was dropped
// and goes on with the oldest value still kept. The event bus and the live channel of an answer
// both run on it.
//
// A receiver either waits on a thread (empfangen) or takes what is there and asks to be woken
// (versuchen, wecken_bei): the second form lets thousands of open streams wait without a thread
// each.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/arbeiter.hpp"

namespace lib {

template <class T> class Rundfunk {
    // The pending wake-up of one receiver: kept for the receiver's whole life and linked into its
    // part's list while armed, so that registering again after every value allocates nothing (the
    // sender would otherwise free, on its thread, what thousands of I/O threads allocated).
    struct Wecker {
        Wecker* vor = nullptr;
        Wecker* nach = nullptr;
        bool eingehaengt = false;
        // Its part of the wake-up lists, fixed when it is first armed.
        size_t teil = KEIN_TEIL;
        std::function<void()> aufruf;
    };
    static constexpr size_t KEIN_TEIL = static_cast<size_t>(-1);

    struct Innen {
        // Values are only read by receivers, so they share the lock; senden, subscribing and
        // leaving take it alone.
        std::shared_mutex mutex;
        std::condition_variable_any signal;
        std::deque<T> werte;
        uint64_t erste = 0; // sequence number of werte.front()
        size_t kapazitaet = 1;
        bool geschlossen = false;
        // The armed wake-ups, each called once and then disarmed. Under locks of their own, one
        // part per I/O thread (by the thread that armed them; by receiver elsewhere): thousands of
        // streams woken at once register again from every I/O thread without queueing for the
        // values or for one another, and each part is woken on its own thread.
        struct alignas(64) WeckerTeil {
            std::mutex mutex;
            Wecker* kopf = nullptr;
            void einhaengen(Wecker& w) {
                w.vor = nullptr;
                w.nach = kopf;
                if (kopf)
                    kopf->vor = &w;
                kopf = &w;
                w.eingehaengt = true;
            }
            void aushaengen(Wecker& w) {
                (w.vor ? w.vor->nach : kopf) = w.nach;
                if (w.nach)
                    w.nach->vor = w.vor;
                w.vor = w.nach = nullptr;
                w.eingehaengt = false;
            }
        };
        static constexpr size_t WECKER_TEILE = 16;
        std::array<WeckerTeil, WECKER_TEILE> wecker_teile;
        uint64_t naechste_kennung = 1;
        size_t empfaenger = 0;
        // ende() and geschlossen, readable without the lock: a receiver with nothing new does not
        // take it.
        std::atomic<uint64_t> ende_sichtbar{0};
        std::atomic<bool> zu_sichtbar{false};

        uint64_t ende() const { return erste + werte.size(); }

        // Takes the armed wake-ups of one part; they are called after its lock is released.
        static void teil_nehmen(WeckerTeil& teil, std::vector<std::function<void()>>& alle) {
            std::lock_guard sperre(teil.mutex);
            for (Wecker* w = teil.kopf; w;) {
                Wecker* nach = w->nach;
                alle.push_back(std::move(w->aufruf));
                w->aufruf = nullptr;
                w->vor = w->nach = nullptr;
                w->eingehaengt = false;
                w = nach;
            }
            teil.kopf = nullptr;
        }

        // Calls the armed wake-ups. Called after ende_sichtbar or zu_sichtbar changed: a receiver
        // that registers later sees the change. With many receivers the publisher only hands each
        // part to its I/O thread, which wakes its own streams: the publisher returns at once instead
        // of paying for thousands of wake-ups, and the threads do them side by side. A part taken
        // on its thread may also hold wake-ups armed after the change, by receivers that had
        // already read the value; they are woken once more for nothing, and arm again.
        static void wecken(const std::shared_ptr<Innen>& innen, size_t empfaenger) {
            bool abgeben = empfaenger > ABGEBEN_AB;
            std::vector<std::function<void()>> alle;
            if (!abgeben)
                alle.reserve(empfaenger);
            for (size_t t = 0; t < WECKER_TEILE; ++t) {
                if (abgeben) {
                    {
                        std::lock_guard sperre(innen->wecker_teile[t].mutex);
                        if (!innen->wecker_teile[t].kopf)
                            continue;
                    }
                    if (auf_io_faden(t, [innen, t] {
                            std::vector<std::function<void()>> eigene;
                            teil_nehmen(innen->wecker_teile[t], eigene);
                            for (auto& w : eigene)
                                w();
                        }))
                        continue;
                    abgeben = false; // no listener serves: this part and the rest are woken here
                }
                teil_nehmen(innen->wecker_teile[t], alle);
            }
            for (auto& w : alle)
                w();
        }
        // Up to this many receivers the publisher wakes them itself: cheaper than a hand-over.
        static constexpr size_t ABGEBEN_AB = 64;

        WeckerTeil& wecker_teil(const Wecker& w) { return wecker_teile[w.teil]; }
    };

  public:
    enum class Ergebnis { wert, zeit_um, geschlossen };

    explicit Rundfunk(size_t kapazitaet) : innen_(std::make_shared<Innen>()) {
        innen_->kapazitaet = std::max<size_t>(1, kapazitaet);
    }

    // Never waits for a receiver; a closed channel drops the value.
    void senden(T wert) {
        size_t empfaenger = 0;
        {
            std::lock_guard sperre(innen_->mutex);
            if (innen_->geschlossen)
                return;
            innen_->werte.push_back(std::move(wert));
            if (innen_->werte.size() > innen_->kapazitaet) {
                innen_->werte.pop_front();
                ++innen_->erste;
            }
            innen_->ende_sichtbar.store(innen_->ende(), std::memory_order_release);
            empfaenger = innen_->empfaenger;
        }
        innen_->signal.notify_all();
        Innen::wecken(innen_, empfaenger);
    }

    // No further values; receivers end after the ones still kept.
    void schliessen() {
        size_t empfaenger = 0;
        {
            std::lock_guard sperre(innen_->mutex);
            innen_->geschlossen = true;
            innen_->zu_sichtbar.store(true, std::memory_order_release);
            empfaenger = innen_->empfaenger;
        }
        innen_->signal.notify_all();
        Innen::wecken(innen_, empfaenger);
    }

    // Receivers currently subscribed.
    size_t empfaenger() const {
        std::shared_lock sperre(innen_->mutex);
        return innen_->empfaenger;
    }

    class Empfaenger {
      public:
        Empfaenger() = default;
        Empfaenger(Empfaenger&& anderer) noexcept
            : innen_(std::move(anderer.innen_)), wecker_(std::move(anderer.wecker_)),
              naechste_(anderer.naechste_), kennung_(anderer.kennung_) {}
        Empfaenger& operator=(Empfaenger&& anderer) noexcept {
            if (this != &anderer) {
                abmelden();
                innen_ = std::move(anderer.innen_);
                wecker_ = std::move(anderer.wecker_);
                naechste_ = anderer.naechste_;
                kennung_ = anderer.kennung_;
            }
            return *this;
        }
        Empfaenger(const Empfaenger&) = delete;
        Empfaenger& operator=(const Empfaenger&) = delete;
        ~Empfaenger() { abmelden(); }

        // The next value into `ziel`, waiting at most `warten`. `verpasst` counts the values this
        // receiver lost by falling behind.
        Ergebnis empfangen(std::chrono::milliseconds warten, T& ziel, uint64_t* verpasst = nullptr) {
            Innen& k = *innen_;
            std::unique_lock sperre(k.mutex);
            if (!k.signal.wait_for(sperre, warten, [&] { return naechste_ < k.ende() || k.geschlossen; }))
                return Ergebnis::zeit_um;
            const T* wert = naechster(k, verpasst);
            if (!wert)
                return Ergebnis::geschlossen;
            ziel = *wert;
            return Ergebnis::wert;
        }

        // Like empfangen, without waiting: zeit_um when nothing is there yet.
        Ergebnis versuchen(T& ziel, uint64_t* verpasst = nullptr) {
            return ansehen([&](const T& wert) { ziel = wert; }, verpasst);
        }

        // Like versuchen, but hands the next value to `lesen` in place instead of copying it out:
        // thousands of receivers reading one value then touch none of its shared parts. `lesen`
        // runs under the channel's shared lock and must not use this channel.
        template <class F> Ergebnis ansehen(F&& lesen, uint64_t* verpasst = nullptr) {
            Innen& k = *innen_;
            if (naechste_ >= k.ende_sichtbar.load(std::memory_order_acquire) &&
                !k.zu_sichtbar.load(std::memory_order_acquire))
                return Ergebnis::zeit_um;
            std::shared_lock sperre(k.mutex);
            if (naechste_ >= k.ende() && !k.geschlossen)
                return Ergebnis::zeit_um;
            const T* wert = naechster(k, verpasst);
            if (!wert)
                return Ergebnis::geschlossen;
            lesen(*wert);
            return Ergebnis::wert;
        }

        // Calls `wecker` once, from the sending thread or an I/O thread, when a value arrives or
        // the channel closes; at once (on this thread) when one is already there. A later call
        // replaces a wake-up not yet called. Rarely it is called with nothing new (see wecken).
        void wecken_bei(std::function<void()> wecker) {
            if (wecker_->teil == KEIN_TEIL) {
                const size_t io = io_faden();
                wecker_->teil =
                    static_cast<size_t>(io != KEIN_IO_FADEN ? io : kennung_) % Innen::WECKER_TEILE;
            }
            {
                auto& teil = innen_->wecker_teil(*wecker_);
                std::lock_guard sperre(teil.mutex);
                if (naechste_ >= innen_->ende_sichtbar.load(std::memory_order_acquire) &&
                    !innen_->zu_sichtbar.load(std::memory_order_acquire)) {
                    wecker_->aufruf = std::move(wecker);
                    if (!wecker_->eingehaengt)
                        teil.einhaengen(*wecker_);
                    return;
                }
                if (wecker_->eingehaengt) {
                    teil.aushaengen(*wecker_);
                    wecker_->aufruf = nullptr;
                }
            }
            wecker();
        }

      private:
        friend class Rundfunk;

        // The next value and the step past it; nullptr at the end of a closed channel. Under the
        // channel's lock, shared or not: naechste_ is this receiver's own.
        const T* naechster(Innen& k, uint64_t* verpasst) {
            if (naechste_ < k.erste) {
                if (verpasst)
                    *verpasst += k.erste - naechste_;
                naechste_ = k.erste;
            }
            if (naechste_ == k.ende())
                return nullptr;
            return &k.werte[static_cast<size_t>(naechste_++ - k.erste)];
        }

        void abmelden() {
            if (!innen_)
                return;
            if (wecker_->teil != KEIN_TEIL) {
                auto& teil = innen_->wecker_teil(*wecker_);
                std::lock_guard sperre(teil.mutex);
                if (wecker_->eingehaengt)
                    teil.aushaengen(*wecker_);
            }
            std::lock_guard sperre(innen_->mutex);
            --innen_->empfaenger;
            innen_.reset();
        }

        std::shared_ptr<Innen> innen_;
        std::unique_ptr<Wecker> wecker_;
        uint64_t naechste_ = 0;
        uint64_t kennung_ = 0;
    };

    // A receiver that starts with the next value sent.
    Empfaenger abonnieren() {
        Empfaenger e;
        e.innen_ = innen_;
        e.wecker_ = std::make_unique<Wecker>();
        std::lock_guard sperre(innen_->mutex);
        e.naechste_ = innen_->ende();
        e.kennung_ = innen_->naechste_kennung++;
        ++innen_->empfaenger;
        return e;
    }

  private:
    std::shared_ptr<Innen> innen_;
};

} // namespace lib
