#include "modelle/typen.hpp"

#include "lib/lib.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace modelle {

struct KanalZustand {
    std::mutex mutex;
    std::condition_variable signal;
    std::deque<ModellEreignis> warteschlange;
    size_t sender = 0;
    bool empfaenger_da = true;
    // Set for a direct channel: events go to it instead of the queue.
    std::function<void(ModellEreignis&)> direkt;
};

bool text_sammeln(std::string& text, const ModellEreignis& ereignis) {
    if (auto* t = std::get_if<ereignis::Text>(&ereignis)) {
        text += t->text;
        return true;
    }
    if (auto* z = std::get_if<ereignis::TextZurueck>(&ereignis)) {
        lib::zeichen_hinten_entfernen(text, static_cast<size_t>(std::max<int64_t>(z->zeichen, 0)));
        return true;
    }
    return false;
}

std::pair<EreignisSender, EreignisEmpfaenger> kanal_anlegen() {
    auto zustand = std::make_shared<KanalZustand>();
    return {EreignisSender(zustand), EreignisEmpfaenger(zustand)};
}

EreignisSender::EreignisSender(std::shared_ptr<KanalZustand> zustand) : zustand_(std::move(zustand)) {
    std::lock_guard sperre(zustand_->mutex);
    ++zustand_->sender;
}

EreignisSender::EreignisSender(const EreignisSender& anderer) : zustand_(anderer.zustand_) {
    std::lock_guard sperre(zustand_->mutex);
    ++zustand_->sender;
}

EreignisSender::~EreignisSender() {
    bool letzter;
    {
        std::lock_guard sperre(zustand_->mutex);
        letzter = --zustand_->sender == 0;
    }
    if (letzter)
        zustand_->signal.notify_all();
}

void EreignisSender::senden(ModellEreignis ereignis) const {
    {
        std::lock_guard sperre(zustand_->mutex);
        if (!zustand_->empfaenger_da)
            return;
        if (zustand_->direkt) {
            // Under the lock, so events of several sending threads are handled one at a time.
            zustand_->direkt(ereignis);
            return;
        }
        zustand_->warteschlange.push_back(std::move(ereignis));
    }
    zustand_->signal.notify_one();
}

EreignisEmpfaenger::EreignisEmpfaenger(std::shared_ptr<KanalZustand> zustand)
    : zustand_(std::move(zustand)) {}

EreignisEmpfaenger::~EreignisEmpfaenger() {
    if (!zustand_)
        return;
    std::lock_guard sperre(zustand_->mutex);
    zustand_->empfaenger_da = false;
    zustand_->warteschlange.clear();
}

std::optional<ModellEreignis> EreignisEmpfaenger::empfangen(std::chrono::milliseconds warten) {
    std::unique_lock sperre(zustand_->mutex);
    zustand_->signal.wait_for(sperre, warten,
                              [&] { return !zustand_->warteschlange.empty() || zustand_->sender == 0; });
    if (zustand_->warteschlange.empty())
        return std::nullopt;
    ModellEreignis ereignis = std::move(zustand_->warteschlange.front());
    zustand_->warteschlange.pop_front();
    return ereignis;
}

std::vector<ModellEreignis> EreignisEmpfaenger::alle_nehmen() {
    std::lock_guard sperre(zustand_->mutex);
    std::vector<ModellEreignis> alle(std::make_move_iterator(zustand_->warteschlange.begin()),
                                     std::make_move_iterator(zustand_->warteschlange.end()));
    zustand_->warteschlange.clear();
    return alle;
}

DirektKanal::DirektKanal(std::function<void(ModellEreignis&)> verarbeiter)
    : zustand_(std::make_shared<KanalZustand>()), sender_(zustand_) {
    zustand_->direkt = std::move(verarbeiter);
}

DirektKanal::~DirektKanal() {
    std::lock_guard sperre(zustand_->mutex);
    zustand_->empfaenger_da = false;
    zustand_->direkt = nullptr;
}

bool EreignisEmpfaenger::zu_ende() {
    std::lock_guard sperre(zustand_->mutex);
    return zustand_->sender == 0 && zustand_->warteschlange.empty();
}

} // namespace modelle
