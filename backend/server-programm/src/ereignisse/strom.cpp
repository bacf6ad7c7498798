// The event bus's publishing side and the server-sent event stream of the browser.
#include "ereignisse/ereignisse.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace ereignisse {

namespace {

const std::string* text_member(const nlohmann::json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string kompakt(const nlohmann::json& wert) {
    return wert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string ereignis_rahmen(const nlohmann::json& inhalt) {
    const std::string* art = text_member(inhalt, "art");
    // A line break in the name would end the field and corrupt the stream.
    bool name_ok = art && !art->empty() && art->find_first_of("\r\n") == std::string::npos;
    std::string rahmen = "event: ";
    rahmen += name_ok ? *art : std::string_view("ereignis");
    rahmen += "\ndata: ";
    rahmen += kompakt(inhalt);
    rahmen += "\n\n";
    return rahmen;
}

std::optional<AppMeldung> meldung_ableiten(const nlohmann::json& ereignis) {
    if (!ereignis.is_object())
        return std::nullopt;
    const std::string* art = text_member(ereignis, "art");
    if (!art)
        return std::nullopt;
    std::optional<std::string> chat;
    if (const std::string* c = text_member(ereignis, "chat"))
        chat = *c;
    if (*art == "freigabe")
        return AppMeldung{"Frage an dich", chat, "frage"};
    if (*art == "laufzeit") {
        auto teil = ereignis.find("teil");
        if (teil != ereignis.end() && teil->is_object()) {
            const std::string* teil_art = text_member(*teil, "art");
            const std::string* zustand = text_member(*teil, "zustand");
            if (teil_art && *teil_art == "ende" && zustand && *zustand == "fertig")
                return AppMeldung{"Fertig", chat, "fertig"};
        }
    }
    return std::nullopt;
}

nlohmann::json meldung_ereignis(const AppMeldung& m) {
    return {{"art", "meldung"},
            {"kennung", m.kennung},
            {"titel", m.titel},
            {"chat", m.chat ? nlohmann::json(*m.chat) : nlohmann::json(nullptr)}};
}

namespace {
std::atomic<PushHaken> push_haken{nullptr};
}

void push_haken_setzen(PushHaken haken) {
    push_haken.store(haken, std::memory_order_release);
}

void senden(const ServerZustand& zustand, const std::string& konto_id, nlohmann::json ereignis) {
    if (PushHaken haken = push_haken.load(std::memory_order_acquire))
        haken(zustand, konto_id, ereignis);
    auto meldung = meldung_ableiten(ereignis);
    zustand.ereignisse->senden(konto_id, std::move(ereignis));
    if (meldung)
        zustand.ereignisse->senden(konto_id, meldung_ereignis(*meldung));
}

// One open event stream: the account's receiver, written on the I/O threads.
class EreignisStrom : public http::Strom {
  public:
    EreignisStrom(EreignisSender::Empfaenger empfaenger, std::string erstes, std::string konto_id,
                  std::optional<int64_t> ablauf_ms, std::chrono::milliseconds takt)
        : empfaenger_(std::move(empfaenger)), erstes_(std::move(erstes)), konto_id_(std::move(konto_id)),
          ablauf_ms_(ablauf_ms ? *ablauf_ms : INT64_MAX), takt_(takt) {}

    Stand naechstes(std::string& teil) override {
        if (!erstes_.empty()) {
            teil = std::move(erstes_);
            erstes_.clear();
            return Stand::teil;
        }
        if (beendet_.load() || lib::jetzt_ms() >= ablauf_ms_.load())
            return Stand::ende;
        // The shared frame is copied straight into the connection's buffer: no copy of the event
        // and no touch of its reference counts, which every stream of the account would share.
        switch (empfaenger_.ansehen([&](const Ereignis& e) { teil.assign(*e.rahmen); })) {
        case EreignisSender::Ring::Ergebnis::zeit_um:
            return Stand::warten;
        case EreignisSender::Ring::Ergebnis::geschlossen:
            return Stand::ende;
        case EreignisSender::Ring::Ergebnis::wert:
            break;
        }
        return Stand::teil;
    }

    void wecken(std::function<void()> wecker) override {
        {
            std::lock_guard sperre(mutex_);
            wecker_ = wecker;
        }
        empfaenger_.wecken_bei(std::move(wecker));
    }

    std::chrono::milliseconds takt() const override { return takt_; }

    // From any thread: the stream ends at its next turn.
    void beenden() {
        beendet_.store(true);
        wecken_jetzt();
    }

    void ablauf_kuerzen(int64_t ablauf_ms) {
        int64_t alt = ablauf_ms_.load();
        while (ablauf_ms < alt && !ablauf_ms_.compare_exchange_weak(alt, ablauf_ms)) {
        }
        if (ablauf_ms <= lib::jetzt_ms())
            wecken_jetzt();
    }

    const std::string& konto_id() const { return konto_id_; }

  private:
    void wecken_jetzt() {
        std::function<void()> w;
        {
            std::lock_guard sperre(mutex_);
            w = wecker_;
        }
        if (w)
            w();
    }

    EreignisSender::Empfaenger empfaenger_;
    std::string erstes_;
    std::string konto_id_;
    std::atomic<int64_t> ablauf_ms_;
    std::chrono::milliseconds takt_;
    std::atomic<bool> beendet_{false};
    std::mutex mutex_;
    std::function<void()> wecker_;
};

void EreignisSender::strom_eintragen(const std::string& sitzung_id,
                                     const std::shared_ptr<EreignisStrom>& strom) {
    std::lock_guard sperre(stroeme_mutex_);
    if (stroeme_.size() >= 2 * stroeme_nach_aufraeumen_ + 16) {
        std::erase_if(stroeme_, [](const auto& paar) { return paar.second.expired(); });
        stroeme_nach_aufraeumen_ = stroeme_.size();
    }
    stroeme_.emplace(sitzung_id, strom);
}

void EreignisSender::sitzungen_beenden(const std::vector<std::string>& sitzung_ids) {
    std::vector<std::shared_ptr<EreignisStrom>> ende;
    {
        std::lock_guard sperre(stroeme_mutex_);
        for (const auto& id : sitzung_ids) {
            auto [von, bis] = stroeme_.equal_range(id);
            for (auto it = von; it != bis; ++it)
                if (auto s = it->second.lock())
                    ende.push_back(std::move(s));
            stroeme_.erase(von, bis);
        }
    }
    for (auto& s : ende)
        s->beenden();
}

void EreignisSender::ablauf_kuerzen(const std::string& konto_id, int64_t ablauf_ms) {
    std::vector<std::shared_ptr<EreignisStrom>> betroffen;
    {
        std::lock_guard sperre(stroeme_mutex_);
        for (auto& [sitzung, schwach] : stroeme_)
            if (auto s = schwach.lock(); s && s->konto_id() == konto_id)
                betroffen.push_back(std::move(s));
    }
    for (auto& s : betroffen)
        s->ablauf_kuerzen(ablauf_ms);
}

std::vector<std::string> EreignisSender::offene_sitzungen() {
    std::vector<std::string> sitzungen;
    std::lock_guard sperre(stroeme_mutex_);
    sitzungen.reserve(stroeme_.size());
    for (auto it = stroeme_.begin(); it != stroeme_.end(); it = stroeme_.equal_range(it->first).second) {
        auto [von, bis] = stroeme_.equal_range(it->first);
        if (std::any_of(von, bis, [](const auto& paar) { return !paar.second.expired(); }))
            sitzungen.push_back(it->first);
    }
    return sitzungen;
}

size_t EreignisSender::offene_stroeme() {
    std::lock_guard sperre(stroeme_mutex_);
    std::erase_if(stroeme_, [](const auto& paar) { return paar.second.expired(); });
    stroeme_nach_aufraeumen_ = stroeme_.size();
    return stroeme_.size();
}

http::Antwort ereignisse_streamen(ServerZustand& zustand, const StromKonto& a) {
    // Subscribe before anything is written, so nothing published meanwhile is lost.
    nlohmann::json erstes = {{"art", "verbunden"}, {"sprache", a.sprache}, {"thema", a.thema}};
    auto strom = std::make_shared<EreignisStrom>(zustand.ereignisse->abonnieren(a.konto_id),
                                                 "event: verbunden\ndata: " + kompakt(erstes) + "\n\n",
                                                 a.konto_id, a.ablauf_ms, zustand.konfig().strom_takt);
    if (!a.sitzung_id.empty())
        zustand.ereignisse->strom_eintragen(a.sitzung_id, strom);
    http::Antwort antwort;
    antwort.kopfzeilen.emplace_back("content-type", "text/event-stream");
    antwort.kopfzeilen.emplace_back("cache-control", "no-cache");
    antwort.strom = std::move(strom);
    return antwort;
}

size_t verwaiste_stroeme_beenden(ServerZustand& zustand) {
    std::vector<std::string> sitzungen = zustand.ereignisse->offene_sitzungen();
    std::vector<std::string> ende;
    // A few hundred lookups per hold of the lock, so requests between them do not wait long.
    constexpr size_t JE_SPERRE = 256;
    for (size_t beginn = 0; beginn < sitzungen.size(); beginn += JE_SPERRE) {
        std::string jetzt = lib::jetzt_text();
        auto db = zustand.db();
        auto& sitzung = db.sql("SELECT 1 FROM sitzungen s JOIN konten k ON k.id = s.konto_id WHERE s.id=?1 "
                               "AND s.ablauf_at > ?2 AND k.gesperrt_at IS NULL");
        auto& token = db.sql("SELECT 1 FROM programm_tokens p JOIN konten k ON k.id = p.konto_id WHERE "
                             "p.id=?1 AND p.widerrufen_at IS NULL AND (p.laeuft_ab_at IS NULL OR "
                             "p.laeuft_ab_at >= ?2) AND k.gesperrt_at IS NULL");
        for (size_t i = beginn; i < std::min(sitzungen.size(), beginn + JE_SPERRE); ++i) {
            const std::string& id = sitzungen[i];
            constexpr std::string_view PROGRAMM = "programm:";
            bool programm = id.starts_with(PROGRAMM);
            auto& s = programm ? token : sitzung;
            s.reset();
            s.bind(1, programm ? id.substr(PROGRAMM.size()) : id);
            s.bind(2, jetzt);
            if (!s.executeStep())
                ende.push_back(id);
            s.reset();
        }
    }
    if (!ende.empty())
        zustand.ereignisse->sitzungen_beenden(ende);
    return ende.size();
}

void stroeme_waechter_starten(ServerZustand zustand, std::chrono::milliseconds takt) {
    std::thread([zustand = std::move(zustand), takt]() mutable {
        ::pthread_setname_np(::pthread_self(), "stroeme-pruefen");
        for (;;) {
            std::this_thread::sleep_for(takt);
            try {
                verwaiste_stroeme_beenden(zustand);
            } catch (const std::exception&) {
                // A busy or failing database is asked again at the next turn.
            }
        }
    }).detach();
}

} // namespace ereignisse
