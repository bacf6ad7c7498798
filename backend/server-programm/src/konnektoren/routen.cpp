// The routes of the connectors page: overview, app credentials (staff), removal, and the table
// that also mounts the sign-in.
#include "konnektoren/intern.hpp"
#include "konnektoren/konnektoren.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <openssl/crypto.h>

namespace konnektoren {

namespace {

using json = nlohmann::json;

http::Antwort liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json eintraege = json::array();
    {
        auto db = zustand.db();
        for (auto art_sicht : ARTEN) {
            const std::string art(art_sicht);
            json eintrag{{"art", art}, {"verbunden", false}, {"name", nullptr}, {"meldung", nullptr}};
            try {
                auto& s = db.sql("SELECT name, meldung FROM konnektoren WHERE konto_id=?1 AND art=?2");
                s.bind(1, wer.konto.id);
                s.bind(2, art);
                if (s.executeStep()) {
                    eintrag["verbunden"] = true;
                    for (int i : {0, 1})
                        if (!s.getColumn(i).isNull())
                            eintrag[i == 0 ? "name" : "meldung"] = s.getColumn(i).getString();
                }
                s.reset();
            } catch (const std::exception&) {
                // An unreadable row shows the kind as not connected; the page still loads.
            }
            eintrag["einrichtbar"] =
                art == "github" ||
                intern::einstellung(db.verbindung(), "konnektor." + art + ".client_id").has_value();
            json werkzeuge = json::array();
            for (const auto& w : werkzeuge_katalog(art))
                werkzeuge.push_back(
                    json{{"beschreibung", w.beschreibung}, {"lesend", w.lesend}, {"name", w.name}});
            eintrag["werkzeuge"] = std::move(werkzeuge);
            eintraege.push_back(std::move(eintrag));
        }
    }
    return http::Antwort::json(
        json{{"konnektoren", std::move(eintraege)}, {"staff", wer.konto.rolle == "staff"}});
}

http::Antwort app_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    const json& objekt = lib::json_objekt(koerper);
    const std::string client_id = lib::text_feld(objekt, "client_id");
    std::optional<std::string> client_secret = lib::text_feld_opt(objekt, "client_secret");
    const std::string& art = anfrage.param("art");
    if (!art_bekannt(art))
        throw lib::fehler_nicht_gefunden();
    if (wer.konto.rolle != "staff")
        throw lib::Fehler(403, "nur_staff", "Nur Staff richtet App-Zugänge ein.");
    std::optional<std::string> versiegelt;
    if (client_secret) {
        std::string secret = lib::trimmen_unicode(*client_secret);
        OPENSSL_cleanse(client_secret->data(), client_secret->size());
        if (!secret.empty())
            versiegelt = geheim::versiegeln(*zustand.schluessel, std::move(secret));
    }
    auto db = zustand.db();
    try {
        db::einstellung_setzen(db.verbindung(), "konnektor." + art + ".client_id",
                               lib::trimmen_unicode(client_id));
        if (versiegelt)
            db::einstellung_setzen(db.verbindung(), "konnektor." + art + ".client_secret", *versiegelt);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json(json{{"ok", true}});
}

http::Antwort trennen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& art = anfrage.param("art");
    if (!art_bekannt(art))
        throw lib::fehler_nicht_gefunden();
    int entfernt = 0;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("DELETE FROM konnektoren WHERE konto_id=?1 AND art=?2");
            s.bind(1, wer.konto.id);
            s.bind(2, art);
            entfernt = s.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    // A sign-in begun before the removal must not bring the connection back.
    intern::ausstehende_entfernen(wer.konto.id, art);
    return http::Antwort::json(json{{"getrennt", entfernt != 0}, {"ok", true}});
}

} // namespace

http::Router router() {
    http::Router router;
    router.route("GET", "/api/v1/konnektoren", liste);
    router.route("GET", "/api/v1/konnektoren/rueckweg", intern::rueckweg, {.blockierend = true});
    router.route("DELETE", "/api/v1/konnektoren/{art}", trennen);
    router.route("POST", "/api/v1/konnektoren/{art}/verbinden", intern::verbinden, {.blockierend = true});
    router.route("PUT", "/api/v1/konnektoren/{art}/app", app_setzen);
    return router;
}

} // namespace konnektoren
