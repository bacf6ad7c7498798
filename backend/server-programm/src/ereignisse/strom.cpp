// The event bus's publishing side and the server-sent event stream of the browser.
#include "ereignisse/ereignisse.hpp"

#include <nlohmann/json.hpp>

namespace ereignisse {

namespace {

const std::string* text_member(const nlohmann::json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A comment frame goes out after this much silence, so proxies and browsers keep the stream open
// and a client that went away is noticed.

std::string kompakt(const nlohmann::json& wert) {
    return wert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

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

void senden(const ServerZustand& zustand, const std::string& konto_id, nlohmann::json ereignis) {
    // Web Push delivery joins here once push subscriptions exist.
    auto meldung = meldung_ableiten(ereignis);
    zustand.ereignisse->senden(konto_id, std::move(ereignis));
    if (meldung)
        zustand.ereignisse->senden(konto_id, meldung_ereignis(*meldung));
}

http::Antwort ereignisse_streamen(ServerZustand& zustand, const StromKonto& a) {
    // Subscribe before anything is written, so nothing published meanwhile is lost.
    auto empfaenger = std::make_shared<EreignisSender::Empfaenger>(zustand.ereignisse->abonnieren());
    nlohmann::json erstes = {{"art", "verbunden"}, {"sprache", a.sprache}, {"thema", a.thema}};
    http::Antwort antwort;
    antwort.kopfzeilen.emplace_back("content-type", "text/event-stream");
    antwort.kopfzeilen.emplace_back("cache-control", "no-cache");
    std::string konto_id = a.konto_id;
    auto takt = std::chrono::duration_cast<std::chrono::steady_clock::duration>(zustand.konfig().strom_takt);
    antwort.strom = [empfaenger, erstes = kompakt(erstes), konto_id, takt](http::StromSchreiber& schreiber) {
        if (!schreiber.schreiben("event: verbunden\ndata: " + erstes + "\n\n"))
            return;
        auto letzte = std::chrono::steady_clock::now();
        for (;;) {
            auto rest = takt - (std::chrono::steady_clock::now() - letzte);
            auto warten = std::chrono::duration_cast<std::chrono::milliseconds>(rest);
            std::optional<Ereignis> e;
            if (warten.count() > 0)
                e = empfaenger->empfangen(warten);
            if (!e) {
                if (std::chrono::steady_clock::now() - letzte >= takt) {
                    if (!schreiber.schreiben(":\n\n"))
                        return;
                    letzte = std::chrono::steady_clock::now();
                }
                continue;
            }
            if (e->konto_id != konto_id)
                continue;
            const std::string* art = text_member(*e->inhalt, "art");
            // A line break in the name would end the field and corrupt the stream.
            bool name_ok = art && !art->empty() && art->find_first_of("\r\n") == std::string::npos;
            std::string rahmen = "event: " + (name_ok ? *art : std::string("ereignis")) +
                                 "\ndata: " + kompakt(*e->inhalt) + "\n\n";
            if (!schreiber.schreiben(std::move(rahmen)))
                return;
            letzte = std::chrono::steady_clock::now();
        }
    };
    return antwort;
}

} // namespace ereignisse
