// The stop of a running answer and the follow-up message typed into it.
#include "chats/antwort.hpp"

#include "chats/lauf.hpp"
#include "chats/lauf_nachricht.hpp"
#include "chats/pfleger.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "workflows/workflows.hpp"
#include "zugang/zugang.hpp"

#include <fmt/format.h>

namespace chats {

namespace {

constexpr const char* TEXT_LAEUFT_NICHT = "In diesem Chat läuft gerade nichts.";

bool ist_bild(std::string_view pfad) {
    auto punkt = pfad.rfind('.');
    if (punkt == std::string_view::npos)
        return false;
    std::string endung = lib::klein_unicode(pfad.substr(punkt + 1));
    return endung == "png" || endung == "jpg" || endung == "jpeg" || endung == "gif" || endung == "webp";
}

// Of the first 20 values, the paths of those that name a file under "anhaenge/".
std::vector<std::string> nachschub_pfade(const nlohmann::json& anhaenge) {
    std::vector<std::string> pfade;
    size_t i = 0;
    for (const auto& a : anhaenge) {
        if (i++ >= 20)
            break;
        if (auto p = anhang_pfad(a))
            pfade.push_back(std::move(*p));
    }
    return pfade;
}

} // namespace

http::Antwort antwort_stoppen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::string ziel;
    {
        auto db = zustand.db();
        ziel = zielchat_aufloesen(db, anfrage.param("id"));
    }
    {
        auto db = zustand.db();
        chat_laden(db, wer.konto.id, ziel);
    }
    bool lief = laufzeit::antwort_abbrechen(zustand, ziel, "Vom Nutzer gestoppt");
    return http::Antwort::json({{"ok", true}, {"lief", lief}});
}

http::Antwort nachschub_senden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto nachschub = nachschub_lesen(http::json_koerper(anfrage));
    std::string ziel;
    {
        auto db = zustand.db();
        ziel = zielchat_aufloesen(db, anfrage.param("id"));
    }
    {
        auto db = zustand.db();
        chat_laden(db, wer.konto.id, ziel);
        umzug_pruefen(db, ziel);
    }
    auto pfade = nachschub_pfade(nachschub.anhaenge);
    std::string text = lib::zeichen_anfang(lib::trimmen_unicode(nachschub.text), 20000);
    if (!pfade.empty()) {
        std::string liste;
        for (const auto& p : pfade)
            liste += (liste.empty() ? "" : ", ") + p;
        text += fmt::format(" [Angehängt im Arbeitsordner: {}]", liste);
    }
    text = lib::trimmen_unicode(text);
    if (text.empty())
        throw lib::fehler_ungueltig("text_leer", "Bitte eine Nachricht eingeben.");
    for (const auto& p : pfade)
        if (ist_bild(p))
            throw lib::Fehler(
                409, "bild_naechster_zug",
                "Das Bild geht mit der nächsten Nachricht ans Modell, sobald die Antwort fertig ist.");
    std::string ordner;
    {
        auto laeufe = zustand.laeufe->sperren();
        auto it = laeufe->find(ziel);
        if (it == laeufe->end())
            throw lib::Fehler(409, "chat_laeuft_nicht", TEXT_LAEUFT_NICHT);
        ordner = it->second.ordner;
    }
    if (!pfade.empty())
        anhaenge_kopieren(workflows::arbeitswurzel(zustand, wer.konto.id), ordner, pfade);
    std::string id = lib::zufall_kennung(10);
    {
        auto laeufe = zustand.laeufe->sperren();
        auto it = laeufe->find(ziel);
        if (it == laeufe->end() || !it->second.nachschub)
            throw lib::Fehler(409, "chat_laeuft_nicht", TEXT_LAEUFT_NICHT);
        auto db = zustand.db();
        auto& schlange = *it->second.nachschub;
        std::lock_guard schlange_sperre(schlange.mutex);
        if (schlange.geschlossen)
            throw lib::Fehler(409, "chat_laeuft_nicht", TEXT_LAEUFT_NICHT);
        try {
            auto& s = db.sql(
                "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, anhaenge) VALUES (?1, ?2, "
                "'nutzer', ?3, 'fertig', ?4, ?5)");
            s.bind(1, id);
            s.bind(2, ziel);
            s.bind(3, text);
            s.bind(4, lib::jetzt_text());
            nachschub.anhaenge.empty() ? s.bind(5) : s.bind(5, nachschub.anhaenge.dump());
            s.exec();
        } catch (const std::exception&) {
            throw lib::Fehler(500, "speichern_fehlt", "Die Nachricht konnte nicht gespeichert werden.");
        }
        nutzernachricht_nachbereiten(db, ziel, wer.konto.hauptnutzer && wer.konto.rolle == "staff", text,
                                     zustand.uhr().jetzt_ms());
        schlange.texte.push_back(text);
    }
    auto antwort = http::Antwort::json({{"id", id}, {"uebergeben", true}});
    antwort.status = 202;
    return antwort;
}

} // namespace chats
