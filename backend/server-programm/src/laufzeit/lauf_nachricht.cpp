// Messages into runs: handed to the running answer, or queued for the next answer of the chat.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace lauf_nachricht {

namespace {

using nlohmann::json;

constexpr std::string_view MAIN_KOPF = "Nachricht von Main (im Namen des Owners):";
constexpr std::string_view NEUSTART_GRUND = "Server neu gestartet – Antwort abgebrochen";

lib::Fehler fertig() {
    return lib::Fehler(409, "lauf_fertig", "Lauf ist fertig – starte eine Fortsetzung");
}

lib::Fehler nicht_gespeichert() {
    return lib::Fehler(500, "speichern_fehlt", "Die Nachricht konnte nicht gespeichert werden.");
}

} // namespace

bool nutzer_nachricht_speichern(SQLite::Database& verbindung, const std::string& nachricht_id,
                                const std::string& chat_id, const std::string& text) {
    try {
        SQLite::Statement s(verbindung,
                            "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES "
                            "(?1, ?2, 'nutzer', ?3, 'fertig', ?4)");
        s.bind(1, nachricht_id);
        s.bind(2, chat_id);
        s.bind(3, text);
        s.bind(4, lib::jetzt_text());
        return s.exec() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

json nachricht_einreihen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& id_roh, const std::string& text_roh, bool von_main) {
    std::string text = lib::zeichen_anfang(lib::trimmen_unicode(text_roh), 20000);
    if (text.empty())
        throw lib::fehler_ungueltig("text_leer", "Bitte eine Nachricht eingeben.");
    const std::string id = lib::trimmen_unicode(id_roh);
    if (von_main && !text.starts_with(MAIN_KOPF))
        text = std::string(MAIN_KOPF) + "\n" + text;
    const std::string nachricht_id = lib::zufall_kennung(10);

    std::optional<std::string> aufgabe;
    std::string chat_id, zustellung;
    {
        // Registry, then database, then the answer's queue: the order every sender keeps.
        auto laeufe = zustand.laeufe->sperren();
        auto db = zustand.db();
        auto& verbindung = db.verbindung();
        std::string stand_zustand;
        std::optional<std::string> aufgabe_antwort;
        bool neustart = false, von_aussen = false;
        try {
            SQLite::Statement s(verbindung,
                                "SELECT f.zustand, f.nachricht_id, a.chat_id FROM aufgaben f JOIN "
                                "agenten a ON a.id=f.agent_id WHERE f.id=?1 AND f.konto_id=?2");
            s.bind(1, id);
            s.bind(2, konto_id);
            if (s.executeStep() && !s.getColumn(2).isNull()) {
                aufgabe = id;
                stand_zustand = s.getColumn(0).getString();
                aufgabe_antwort = db::optional_text(s.getColumn(1));
                chat_id = s.getColumn(2).getString();
            }
        } catch (const std::exception&) {
            aufgabe.reset();
        }
        if (!aufgabe) {
            auto stand = lauf_extern::lauf_stand_lesen(verbindung, konto_id, id);
            if (!stand)
                throw lib::fehler_nicht_gefunden();
            chat_id = id;
            const json& z = (*stand)["zustand"];
            stand_zustand = z.is_string() ? z.get<std::string>() : "";
            const json& f = (*stand)["fehler"];
            von_aussen = (*stand)["extern"] == true;
            neustart = von_aussen && stand_zustand == "abgebrochen" && f.is_string() &&
                       f.get<std::string>() == NEUSTART_GRUND;
        }

        auto laufend = laeufe->find(chat_id);
        const bool sofort = laufend != laeufe->end() &&
                            (!aufgabe || stand_zustand == "gesammelt" ||
                             (aufgabe_antwort && *aufgabe_antwort == laufend->second.nachricht_id));
        if (sofort) {
            auto& eintrag = laufend->second;
            if (!eintrag.nachschub)
                throw fertig();
            std::lock_guard schlange(eintrag.nachschub->mutex);
            if (eintrag.nachschub->geschlossen)
                throw fertig();
            if (!nutzer_nachricht_speichern(verbindung, nachricht_id, chat_id, text))
                throw nicht_gespeichert();
            eintrag.nachschub->texte.push_back(text);
            if (eintrag.kanal_senden)
                eintrag.kanal_senden(
                    {{"art", "nachschub_owner"}, {"nachricht", nachricht_id}, {"text", text}});
            zustellung = "sofort";
        } else {
            // Only tasks and outside runs are continued later; a plain chat takes messages while it runs.
            const bool lebt = (aufgabe || von_aussen) &&
                              (stand_zustand == "laeuft" || stand_zustand == "wartet" ||
                               stand_zustand == "gesammelt" || stand_zustand == "braucht_dich" || neustart);
            if (!lebt)
                throw fertig();
            if (!nutzer_nachricht_speichern(verbindung, nachricht_id, chat_id, text))
                throw nicht_gespeichert();
            try {
                SQLite::Statement s(verbindung,
                                    "INSERT INTO lauf_nachschub(id, konto_id, chat_id, aufgabe_id, "
                                    "nachricht_id, text, erstellt_at) VALUES (?1,?2,?3,?4,?5,?6,?7)");
                s.bind(1, lib::zufall_kennung(10));
                s.bind(2, konto_id);
                s.bind(3, chat_id);
                aufgabe ? s.bind(4, *aufgabe) : s.bind(4);
                s.bind(5, nachricht_id);
                s.bind(6, text);
                s.bind(7, lib::jetzt_text());
                s.exec();
            } catch (const SQLite::Exception& e) {
                throw lib::datenbank_fehler(e.what(), e.getErrorCode());
            }
            zustellung = "wartet";
        }
    }
    {
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), konto_id, konto_id, "lauf_nachricht", id, zustellung);
        try {
            auto& u = db.sql("UPDATE chats SET geaendert_at=?1 WHERE id=?2");
            u.bind(1, lib::jetzt_text());
            u.bind(2, chat_id);
            u.exec();
        } catch (const std::exception&) {
        }
    }
    ereignisse::senden(zustand, konto_id,
                       {{"art", "lauf_nachricht"},
                        {"lauf", id},
                        {"chat", chat_id},
                        {"nachricht", nachricht_id},
                        {"zustellung", zustellung}});
    return {{"aufgabe", aufgabe ? json(*aufgabe) : json(nullptr)},
            {"chat", chat_id},
            {"id", id},
            {"nachricht", nachricht_id},
            {"ok", true},
            {"text", text},
            {"zustellung", zustellung}};
}

} // namespace lauf_nachricht
