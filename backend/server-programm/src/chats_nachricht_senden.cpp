// The send function as far as this server can answer yet: it checks the text and the chat, stores
// the user message and its answer in one transaction and ends the answer at once, since no answer
// run is built into this server so far. The answer's channel carries "start" and "ende" like a real
// run, so the posting stream and its readers work unchanged when the run arrives.
#include "chats.hpp"

#include "ereignisse.hpp"
#include "lib.hpp"
#include "lib_text.hpp"
#include "sitzung.hpp"

#include <nlohmann/json.hpp>

namespace chats {

namespace {
constexpr const char* OHNE_LAUF = "Auf diesem Server läuft noch keine Antwort-Ausführung.";
}

Gesendet nachricht_senden(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                          const std::string& chat_id, const std::string& text, const nlohmann::json& anhaenge,
                          const std::optional<std::string>& aufgabe_id,
                          const std::optional<std::string>& denk,
                          const std::optional<std::string>& neu_erzeugen, bool /*interaktiv*/,
                          const std::optional<std::string>& /*geraet_hinweis*/) {
    {
        std::lock_guard sperre(zustand.laeufe->mutex);
        if (zustand.laeufe->wert.count(chat_id))
            throw lib::Fehler(409, "chat_laeuft", "In diesem Chat läuft schon eine Antwort.");
    }
    if (!neu_erzeugen && lib::trimmen_unicode(text).empty())
        throw lib::fehler_ungueltig("text_leer", "Bitte eine Nachricht eingeben.");

    Gesendet g;
    AntwortKanal kanal;
    g.empfaenger = kanal.abonnieren();
    g.antwort_id = lib::zufall_kennung(10);
    {
        auto db = zustand.db();
        auto chat = chat_laden(db, wer.konto.id, chat_id);
        std::string zweig_von;
        if (neu_erzeugen) {
            auto& s = db.sql("SELECT 1 FROM nachrichten WHERE id=?1 AND chat_id=?2 AND rolle='nutzer'");
            s.bind(1, *neu_erzeugen);
            s.bind(2, chat_id);
            bool da = s.executeStep();
            s.reset();
            if (!da)
                throw lib::fehler_nicht_gefunden();
            zweig_von = *neu_erzeugen;
        }
        std::string jetzt = lib::jetzt_text();
        db::Transaktion t(db.verbindung());
        if (!neu_erzeugen) {
            g.nutzer_nachricht_id = lib::zufall_kennung(10);
            zweig_von = g.nutzer_nachricht_id;
            auto& n =
                db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, anhaenge, aufgabe_id) "
                       "VALUES (?1, ?2, 'nutzer', ?3, 'fertig', ?4, ?5, ?6)");
            n.bind(1, g.nutzer_nachricht_id);
            n.bind(2, chat_id);
            n.bind(3, text);
            n.bind(4, jetzt);
            if (anhaenge.empty())
                n.bind(5);
            else
                n.bind(5, anhaenge.dump());
            if (aufgabe_id)
                n.bind(6, *aufgabe_id);
            else
                n.bind(6);
            n.exec();
        } else {
            // A new answer to an earlier message becomes the chosen branch.
            auto& h = db.sql(
                "UPDATE nachrichten SET ausgeblendet=1 WHERE chat_id=?1 AND rolle='ki' AND zweig_von=?2");
            h.bind(1, chat_id);
            h.bind(2, zweig_von);
            h.exec();
        }
        auto& a =
            db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, anbieter, modell, denk, "
                   "zweig_von, aufgabe_id) VALUES (?1, ?2, 'ki', '', 'laeuft', ?3, ?4, ?5, ?6, ?7, ?8)");
        a.bind(1, g.antwort_id);
        a.bind(2, chat_id);
        a.bind(3, jetzt);
        a.bind(4, chat["anbieter"].get<std::string>());
        a.bind(5, chat["modell"].get<std::string>());
        if (denk)
            a.bind(6, *denk);
        else
            a.bind(6);
        a.bind(7, zweig_von);
        if (aufgabe_id)
            a.bind(8, *aufgabe_id);
        else
            a.bind(8);
        a.exec();
        t.commit();
    }
    kanal.senden({{"art", "start"}, {"nachricht", g.antwort_id}});
    {
        auto db = zustand.db();
        auto& e =
            db.sql("UPDATE nachrichten SET zustand='fehler', fehler=?1 WHERE id=?2 AND zustand='laeuft'");
        e.bind(1, OHNE_LAUF);
        e.bind(2, g.antwort_id);
        e.exec();
    }
    kanal.senden(
        {{"art", "ende"}, {"nachricht", g.antwort_id}, {"zustand", "fehler"}, {"fehler", OHNE_LAUF}});
    kanal.schliessen();
    return g;
}

} // namespace chats
