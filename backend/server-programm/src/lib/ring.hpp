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
#include <unordered_map>
#include <utility>
#include <vector>

namespace lib {

template <class T> class Rundfunk {
    struct Innen {
        std::mutex mutex;
        std::condition_variable signal;
        std::deque<T> werte;
        uint64_t erste = 0; // sequence number of werte.front()
        size_t kapazitaet = 1;
        bool geschlossen = false;
        // One pending wake-up per receiver, called once and then forgotten. Under locks of their
        // own, spread by receiver: thousands of streams woken at once register again from every
        // I/O thread without queueing for the values or for one another.
        struct alignas(64) WeckerTeil {
            std::mutex mutex;
            std::unordered_map<uint64_t, std::function<void()>> wecker;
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

        // Takes the pending wake-ups; they are called after the locks are released. Called after
        // ende_sichtbar or zu_sichtbar changed: a receiver that registers later sees the change.
        std::vector<std::function<void()>> wecker_nehmen() {
            std::vector<std::function<void()>> alle;
            for (WeckerTeil& teil : wecker_teile) {
                std::lock_guard sperre(teil.mutex);
                for (auto& [kennung, w] : teil.wecker)
                    alle.push_back(std::move(w));
                teil.wecker.clear();
            }
            return alle;
        }

        WeckerTeil& wecker_teil(uint64_t kennung) { return wecker_teile[kennung % WECKER_TEILE]; }
    };

  public:
    enum class Ergebnis { wert, zeit_um, geschlossen };

    explicit Rundfunk(size_t kapazitaet) : innen_(std::make_shared<Innen>()) {
        innen_->kapazitaet = std::max<size_t>(1, kapazitaet);
    }

    // Never waits for a receiver; a closed channel drops the value.
    void senden(T wert) {
        std::vector<std::function<void()>> wecken;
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
        }
        wecken = innen_->wecker_nehmen();
        innen_->signal.notify_all();
        for (auto& w : wecken)
            w();
    }

    // No further values; receivers end after the ones still kept.
    void schliessen() {
        std::vector<std::function<void()>> wecken;
        {
            std::lock_guard sperre(innen_->mutex);
            innen_->geschlossen = true;
            innen_->zu_sichtbar.store(true, std::memory_order_release);
        }
        wecken = innen_->wecker_nehmen();
        innen_->signal.notify_all();
        for (auto& w : wecken)
            w();
    }

    // Receivers currently subscribed.
    size_t empfaenger() const {
        std::lock_guard sperre(innen_->mutex);
        return innen_->empfaenger;
    }

    class Empfaenger {
      public:
        Empfaenger() = default;
        Empfaenger(Empfaenger&& anderer) noexcept
            : innen_(std::move(anderer.innen_)), naechste_(anderer.naechste_), kennung_(anderer.kennung_) {}
        Empfaenger& operator=(Empfaenger&& anderer) noexcept {
            if (this != &anderer) {
                abmelden();
                innen_ = std::move(anderer.innen_);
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
            return nehmen(k, ziel, verpasst);
        }

        // Like empfangen, without waiting: zeit_um when nothing is there yet.
        Ergebnis versuchen(T& ziel, uint64_t* verpasst = nullptr) {
            Innen& k = *innen_;
            if (naechste_ >= k.ende_sichtbar.load(std::memory_order_acquire) &&
                !k.zu_sichtbar.load(std::memory_order_acquire))
                return Ergebnis::zeit_um;
            std::lock_guard sperre(k.mutex);
            if (naechste_ >= k.ende() && !k.geschlossen)
                return Ergebnis::zeit_um;
            return nehmen(k, ziel, verpasst);
        }

        // Calls `wecker` once, from the sending thread, when a value arrives or the channel
        // closes; at once (on this thread) when one is already there. A later call replaces a
        // wake-up not yet called.
        void wecken_bei(std::function<void()> wecker) {
            {
                auto& teil = innen_->wecker_teil(kennung_);
                std::lock_guard sperre(teil.mutex);
                if (naechste_ >= innen_->ende_sichtbar.load(std::memory_order_acquire) &&
                    !innen_->zu_sichtbar.load(std::memory_order_acquire)) {
                    teil.wecker[kennung_] = std::move(wecker);
                    return;
                }
                teil.wecker.erase(kennung_);
            }
            wecker();
        }

      private:
        friend class Rundfunk;

        Ergebnis nehmen(Innen& k, T& ziel, uint64_t* verpasst) {
            if (naechste_ < k.erste) {
                if (verpasst)
                    *verpasst += k.erste - naechste_;
                naechste_ = k.erste;
            }
            if (naechste_ == k.ende())
                return Ergebnis::geschlossen;
            ziel = k.werte[static_cast<size_t>(naechste_ - k.erste)];
            ++naechste_;
            return Ergebnis::wert;
        }

        void abmelden() {
            if (!innen_)
                return;
            {
                auto& teil = innen_->wecker_teil(kennung_);
                std::lock_guard sperre(teil.mutex);
                teil.wecker.erase(kennung_);
            }
            std::lock_guard sperre(innen_->mutex);
            --innen_->empfaenger;
            innen_.reset();
        }

        std::shared_ptr<Innen> innen_;
        uint64_t naechste_ = 0;
        uint64_t kennung_ = 0;
    };

    // A receiver that starts with the next value sent.
    Empfaenger abonnieren() {
        Empfaenger e;
        e.innen_ = innen_;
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
