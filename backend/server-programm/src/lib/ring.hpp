#pragma once
// A broadcast channel of fixed capacity: every receiver sees every value sent after it subscribed,
// as long as it keeps up; one that falls behind by more than the capacity skips what was dropped
// and goes on with the oldest value still kept. The event bus and the live channel of an answer
// both run on it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace lib {

template <class T> class Rundfunk {
    struct Innen {
        std::mutex mutex;
        std::condition_variable signal;
        std::deque<T> werte;
        uint64_t erste = 0; // sequence number of werte.front()
        size_t kapazitaet = 1;
        bool geschlossen = false;

        uint64_t ende() const { return erste + werte.size(); }
    };

  public:
    enum class Ergebnis { wert, zeit_um, geschlossen };

    explicit Rundfunk(size_t kapazitaet) : innen_(std::make_shared<Innen>()) {
        innen_->kapazitaet = std::max<size_t>(1, kapazitaet);
    }

    // Never waits for a receiver; a closed channel drops the value.
    void senden(T wert) {
        {
            std::lock_guard sperre(innen_->mutex);
            if (innen_->geschlossen)
                return;
            innen_->werte.push_back(std::move(wert));
            if (innen_->werte.size() > innen_->kapazitaet) {
                innen_->werte.pop_front();
                ++innen_->erste;
            }
        }
        innen_->signal.notify_all();
    }

    // No further values; receivers end after the ones still kept.
    void schliessen() {
        {
            std::lock_guard sperre(innen_->mutex);
            innen_->geschlossen = true;
        }
        innen_->signal.notify_all();
    }

    class Empfaenger {
      public:
        // The next value into `ziel`, waiting at most `warten`. `verpasst` counts the values this
        // receiver lost by falling behind.
        Ergebnis empfangen(std::chrono::milliseconds warten, T& ziel, uint64_t* verpasst = nullptr) {
            Innen& k = *innen_;
            std::unique_lock sperre(k.mutex);
            if (!k.signal.wait_for(sperre, warten, [&] { return naechste_ < k.ende() || k.geschlossen; }))
                return Ergebnis::zeit_um;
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

      private:
        friend class Rundfunk;
        std::shared_ptr<Innen> innen_;
        uint64_t naechste_ = 0;
    };

    // A receiver that starts with the next value sent.
    Empfaenger abonnieren() {
        Empfaenger e;
        e.innen_ = innen_;
        std::lock_guard sperre(innen_->mutex);
        e.naechste_ = innen_->ende();
        return e;
    }

  private:
    std::shared_ptr<Innen> innen_;
};

} // namespace lib
