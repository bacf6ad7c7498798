// POST /api/v1/chats/{id}/nachrichten: the posting route, its answer stream, the answer channel,
// the remembered client addresses, the device note and the waiting approvals of running answers.
#include "chats/antwort.hpp"
#include "chats/chats.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace chats {

// ---------------------------------------------------------------- answer channel

struct Weiterleitung {
    ereignisse::ServerZustand zustand;
    std::string konto_id, chat_id, nachricht_id;
    std::atomic<bool> ende{false};
};

struct Vorhalt {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> offen{false};
};

void AntwortKanal::zurueckhalten() {
    vorhalt_ = std::make_shared<Vorhalt>();
}

void AntwortKanal::abwarten() {
    if (!vorhalt_ || vorhalt_->offen.load(std::memory_order_acquire))
        return;
    std::unique_lock sperre(vorhalt_->m);
    vorhalt_->cv.wait(sperre, [&] { return vorhalt_->offen.load(std::memory_order_relaxed); });
}

void AntwortKanal::freigeben(const nlohmann::json& erster, const std::optional<nlohmann::json>& zweiter) {
    if (!vorhalt_)
        return;
    {
        std::lock_guard sperre(vorhalt_->m);
        if (vorhalt_->offen.load(std::memory_order_relaxed))
            return;
        weitergeben(erster);
        if (zweiter)
            weitergeben(*zweiter);
        vorhalt_->offen.store(true, std::memory_order_release);
    }
    vorhalt_->cv.notify_all();
}

void AntwortKanal::senden(const nlohmann::json& wert) {
    abwarten();
    weitergeben(wert);
}

void AntwortKanal::weitergeben(const nlohmann::json& wert) {
    ring_.senden(std::make_shared<const nlohmann::json>(wert));
    if (!weiter_ || weiter_->ende.load())
        return;
    bool ende = wert.is_object() && wert.contains("art") && wert["art"] == "ende";
    if (ende && weiter_->ende.exchange(true))
        return;
    ereignisse::senden(weiter_->zustand, weiter_->konto_id,
                       teil_verpacken(weiter_->chat_id, weiter_->nachricht_id, wert));
}

void AntwortKanal::schliessen() {
    abwarten();
    ring_.schliessen();
    if (weiter_ && !weiter_->ende.exchange(true))
        ereignisse::senden(weiter_->zustand, weiter_->konto_id,
                           teil_verpacken(weiter_->chat_id, weiter_->nachricht_id,
                                          {{"art", "ende"}, {"zustand", "abgebrochen"}}));
}

void AntwortKanal::weiterleiten(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                const std::string& chat_id, const std::string& nachricht_id) {
    auto w = std::make_shared<Weiterleitung>();
    w->zustand = zustand;
    w->konto_id = konto_id;
    w->chat_id = chat_id;
    w->nachricht_id = nachricht_id;
    weiter_ = std::move(w);
}

AntwortKanal::Empfaenger::Ergebnis AntwortKanal::Empfaenger::empfangen(std::chrono::milliseconds warten,
                                                                       nlohmann::json& ziel) {
    std::shared_ptr<const nlohmann::json> wert;
    Ergebnis e = e_.empfangen(warten, wert);
    if (e == Ergebnis::wert)
        ziel = *wert;
    return e;
}

nlohmann::json teil_verpacken(const std::string& chat_id, const std::string& nachricht_id,
                              const nlohmann::json& teil) {
    return {{"art", "chat_lauf"}, {"chat", chat_id}, {"nachricht", nachricht_id}, {"teil", teil}};
}

namespace {

// The poster's stream of one answer, written on the I/O threads.
class AntwortStrom : public http::Strom {
  public:
    explicit AntwortStrom(AntwortKanal::Empfaenger e) : e_(std::move(e)) {}

    Stand naechstes(std::string& teil) override {
        while (!fertig_) {
            std::shared_ptr<const nlohmann::json> wert;
            auto ergebnis = e_.versuchen(wert);
            if (ergebnis == AntwortKanal::Empfaenger::Ergebnis::zeit_um)
                return Stand::warten;
            if (ergebnis == AntwortKanal::Empfaenger::Ergebnis::geschlossen)
                break;
            auto ereignis = strom_ereignis(*wert);
            if (wert->is_object() && ereignis.name == "start")
                continue;
            fertig_ = ereignis.name == "ende" || ereignis.name == "neu_verbinden";
            teil = ereignis.rahmen();
            return Stand::teil;
        }
        return Stand::ende;
    }

    void wecken(std::function<void()> wecker) override { e_.wecken_bei(std::move(wecker)); }

  private:
    AntwortKanal::Empfaenger e_;
    bool fertig_ = false;
};

} // namespace

http::Antwort antwort_strom(AntwortKanal::Empfaenger empfaenger) {
    http::Antwort antwort;
    antwort.kopfzeilen.emplace_back("content-type", "text/event-stream");
    antwort.kopfzeilen.emplace_back("cache-control", "no-cache");
    antwort.strom = std::make_shared<AntwortStrom>(std::move(empfaenger));
    return antwort;
}

// ---------------------------------------------------------------- client addresses

namespace {

struct Adressen {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> wert;
};
Adressen& client_adressen() {
    static Adressen a;
    return a;
}

} // namespace

void client_adresse_merken(const std::string& chat_id, std::string_view adresse) {
    std::string kurz = lib::zeichen_anfang(adresse, 64);
    auto& a = client_adressen();
    std::lock_guard sperre(a.mutex);
    // The table is only a hint for the next answer; it is dropped whole rather than grow.
    if (a.wert.size() > 5000)
        a.wert.clear();
    a.wert[chat_id] = std::move(kurz);
}

std::optional<std::string> client_adresse_lesen(const std::string& chat_id) {
    auto& a = client_adressen();
    std::lock_guard sperre(a.mutex);
    auto it = a.wert.find(chat_id);
    if (it == a.wert.end())
        return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------- device note and origin

namespace {

struct Geraet {
    std::string art;
    std::string plattform; // trimmed
};

std::optional<Geraet> geraet_lesen(Sperre& db, const std::string& geraet_id) {
    if (geraet_id.empty())
        return std::nullopt;
    try {
        auto [art, plattform] = lauf_ort::geraet_art_lesen(db.verbindung(), geraet_id);
        Geraet g{std::move(art), plattform ? lib::trimmen_unicode(*plattform) : std::string()};
        return g;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string klein_ascii(std::string t) {
    for (auto& c : t)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return t;
}

bool handy_plattform(const Geraet& g) {
    std::string p = klein_ascii(g.plattform);
    return p == "android" || p == "ios";
}

} // namespace

std::optional<std::string> geraet_hinweis(Sperre& db, const std::string& geraet_id,
                                          const std::string& sprache) {
    auto g = geraet_lesen(db, geraet_id);
    if (!g)
        return std::nullopt;
    bool en = sprache == "en";
    const char* etikett;
    if (g->art == "mobile")
        etikett = en ? "phone browser" : "Handy im Browser";
    else if (g->art == "app")
        etikett =
            handy_plattform(*g) ? (en ? "phone app" : "Handy-App") : (en ? "desktop app" : "Desktop-App");
    else
        etikett = en ? "browser" : "Browser";
    std::string zusatz = g->plattform.empty() ? std::string() : fmt::format(" · {}", g->plattform);
    if (en)
        return fmt::format("This message comes from: {}{}.", etikett, zusatz);
    return fmt::format("Diese Nachricht kommt von: {}{}.", etikett, zusatz);
}

void herkunft_setzen(Sperre& db, const std::string& chat_id, const std::string& konto_id,
                     const std::string& geraet_id) {
    auto g = geraet_lesen(db, geraet_id);
    if (!g)
        return;
    const char* herkunft = g->art == "app" && !handy_plattform(*g) ? "app" : "web";
    try {
        // Unchanged, the row is not written: an empty update commits nothing and syncs nothing.
        auto& s = db.sql("UPDATE chats SET herkunft=?1 WHERE id=?2 AND konto_id=?3 AND herkunft IS NOT ?1");
        s.bind(1, herkunft);
        s.bind(2, chat_id);
        s.bind(3, konto_id);
        s.exec();
    } catch (const std::exception&) {
        // The origin is a hint; the message is posted without it.
    }
}

// ---------------------------------------------------------------- the posting route

http::Antwort nachricht_posten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    // Every hold of the send, the session check and the route's checks included, is queued as part
    // of one piece of work begun now: with many sends at once the older ones finish first.
    const db::Vorrang vorrang(std::chrono::steady_clock::now());
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& pfad_id = anfrage.param("id");
    auto koerper = lib::record_lesen(http::json_koerper(anfrage),
                                     {"text", "anhaenge", "denk", "neu_erzeugen", "engine_denken"});
    std::string text = lib::text_feld(koerper, "text");
    nlohmann::json anhaenge = nlohmann::json::array();
    if (auto it = koerper.find("anhaenge"); it != koerper.end() && !it->is_null()) {
        if (!it->is_array())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „anhaenge“: Liste erwartet.");
        anhaenge = *it;
    }
    auto denk = lib::text_feld_opt(koerper, "denk");
    auto neu_erzeugen = lib::text_feld_opt(koerper, "neu_erzeugen");
    lib::wahr_feld_opt(koerper, "engine_denken"); // accepted, without effect

    // One lock hold for the checks of the route: with many sends at once every further hold is a
    // further wait behind all of them.
    std::string ziel;
    std::optional<std::string> hinweis;
    {
        auto db = zustand.db();
        ziel = zielchat_aufloesen(db, pfad_id);
        chat_laden(db, wer.konto.id, ziel);
        umzug_pruefen(db, ziel);
        hinweis = geraet_hinweis(db, wer.geraet_id, wer.konto.sprache);
        herkunft_setzen(db, ziel, wer.konto.id, wer.geraet_id);
    }
    client_adresse_merken(ziel, anmeldung::client_ip(anfrage));
    auto gesendet = nachricht_senden(zustand, wer.konto, ziel, text, anhaenge, std::nullopt, denk,
                                     neu_erzeugen, true, hinweis);
    auto antwort = antwort_strom(std::move(gesendet.empfaenger));
    // The answer task runs on this route's worker once the stream is handed over.
    antwort.danach = [lauf = std::make_shared<Antwortlauf>(std::move(gesendet.lauf))] { lauf->ausfuehren(); };
    return antwort;
}

} // namespace chats
