#include "laufzeit/laufzeit.hpp"

#include "lib/lib.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace lauf_extern {

namespace {

using nlohmann::json;

json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json(nullptr) : json(spalte.getString());
}

json zahl_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json(nullptr) : json(spalte.getInt64());
}

} // namespace

std::string kuerzen(std::string_view text, size_t n) {
    if (lib::zeichen_zaehlen(text) <= n)
        return std::string(text);
    return lib::zeichen_anfang(text, n) + " \u2026";
}

std::string fortsetzung_text(std::string_view grund, const std::vector<Werkzeugschritt>& schritte) {
    std::string text = fmt::format(
        "[Fortsetzung] Dein Lauf wurde unterbrochen (Grund: {}). Der Server wurde neu gestartet, mach an "
        "derselben Stelle weiter. Mach genau dort weiter, wo du aufgehört hast, und führe den ursprünglichen "
        "Auftrag zu Ende. Wiederhole nichts, was schon erledigt ist; prüfe bei Zweifel kurz den Stand (z. B. "
        "git status, Dateien, Prozesse), bevor du etwas erneut tust.",
        grund);
    if (schritte.empty()) {
        text += "\nBis zur Unterbrechung hattest du noch kein Werkzeug aufgerufen.";
    } else {
        text += "\nDas hast du bis zur Unterbrechung getan (Werkzeug: Aufruf → Ergebnis, gekürzt):";
        size_t nr = 0;
        for (const auto& [name, kurz, ergebnis] : schritte) {
            // Every run of white space becomes one blank, so each call stays on its line.
            std::string flach;
            bool leer = false;
            for (size_t i = 0, n = 0; i < ergebnis.size(); i += n) {
                n = std::max<size_t>(1, lib::utf8_folge(std::string_view(ergebnis).substr(i)));
                const std::string_view zeichen = std::string_view(ergebnis).substr(i, n);
                if (lib::trimmen_unicode(zeichen).empty()) {
                    if (!leer)
                        flach += ' ';
                    leer = true;
                } else {
                    flach.append(zeichen);
                    leer = false;
                }
            }
            text += fmt::format("\n{}. {}: {} → {}", ++nr, name, kuerzen(kurz, 160), kuerzen(flach, 300));
        }
    }
    return lib::zeichen_anfang(text, 16000);
}

std::optional<nlohmann::json> lauf_stand_lesen(SQLite::Database& verbindung,
                                               const std::optional<std::string>& konto,
                                               const std::string& chat_id) {
    json stand;
    std::string erstellt_at, geaendert_at;
    try {
        SQLite::Statement chat(verbindung,
                               "SELECT id, konto_id, COALESCE(titel,''), anbieter, modell, modus, "
                               "erstellt_at, lauf, geaendert_at FROM chats WHERE id=?1 AND (?2 IS NULL "
                               "OR konto_id=?2)");
        chat.bind(1, chat_id);
        if (konto)
            chat.bind(2, *konto);
        if (!chat.executeStep())
            return std::nullopt;
        stand["id"] = chat.getColumn(0).getString();
        stand["konto"] = chat.getColumn(1).getString();
        stand["titel"] = chat.getColumn(2).getString();
        stand["anbieter"] = chat.getColumn(3).getString();
        stand["modell"] = chat.getColumn(4).getString();
        stand["modus"] = chat.getColumn(5).getString();
        erstellt_at = chat.getColumn(6).getString();
        bool extern_lauf = false;
        if (!chat.getColumn(7).isNull()) {
            json lauf = json::parse(chat.getColumn(7).getString(), nullptr, false);
            if (lauf.is_object())
                if (auto it = lauf.find("extern"); it != lauf.end() && it->is_boolean())
                    extern_lauf = it->get<bool>();
        }
        stand["extern"] = extern_lauf;
        geaendert_at = chat.getColumn(8).getString();
    } catch (const std::exception&) {
        return std::nullopt;
    }

    std::optional<std::string> antwort_id, antwort_zustand, fehler;
    json ort = nullptr, ort_grund = nullptr, dauer = nullptr, tokens_ein = nullptr, tokens_aus = nullptr;
    std::string antwort_text, gestartet_at = erstellt_at;
    try {
        SQLite::Statement antwort(verbindung,
                                  "SELECT id, text, zustand, fehler, ort, ort_grund, ts, tokens_ein, "
                                  "tokens_aus, dauer_ms FROM nachrichten WHERE chat_id=?1 AND rolle='ki' "
                                  "AND meldung_von IS NULL ORDER BY ts DESC, rowid DESC LIMIT 1");
        antwort.bind(1, chat_id);
        if (antwort.executeStep()) {
            antwort_id = antwort.getColumn(0).getString();
            antwort_text = antwort.getColumn(1).getString();
            antwort_zustand = antwort.getColumn(2).getString();
            if (!antwort.getColumn(3).isNull())
                fehler = antwort.getColumn(3).getString();
            ort = text_oder_null(antwort.getColumn(4));
            ort_grund = text_oder_null(antwort.getColumn(5));
            gestartet_at = antwort.getColumn(6).getString();
            tokens_ein = zahl_oder_null(antwort.getColumn(7));
            tokens_aus = zahl_oder_null(antwort.getColumn(8));
            dauer = zahl_oder_null(antwort.getColumn(9));
        }
    } catch (const std::exception&) {
        antwort_id.reset();
        antwort_zustand.reset();
        fehler.reset();
        antwort_text.clear();
        ort = ort_grund = dauer = tokens_ein = tokens_aus = nullptr;
        gestartet_at = erstellt_at;
    }

    int64_t anzahl = 0;
    try {
        SQLite::Statement zaehlen(verbindung, "SELECT COUNT(*) FROM nachrichten WHERE chat_id=?1");
        zaehlen.bind(1, chat_id);
        if (zaehlen.executeStep())
            anzahl = zaehlen.getColumn(0).getInt64();
    } catch (const std::exception&) {
        anzahl = 0;
    }

    std::string zustand;
    bool beendet = false;
    if (!antwort_zustand) {
        zustand = "wartet";
    } else if (*antwort_zustand == "abgebrochen" && fehler &&
               (fehler->starts_with("Gestoppt") || fehler->starts_with("Vom Nutzer gestoppt"))) {
        zustand = "gestoppt";
        beendet = true;
    } else if (*antwort_zustand == "fehler" && fehler &&
               fehler->find("wartet, läuft danach weiter") != std::string::npos) {
        zustand = "wartet";
    } else if (*antwort_zustand == "laeuft") {
        zustand = "laeuft";
    } else {
        zustand = *antwort_zustand;
        beendet = true;
    }

    json abo_id = nullptr, abo = nullptr, abo_hinweis = nullptr, denk = nullptr, modell_antwort = nullptr;
    if (antwort_id) {
        try {
            SQLite::Statement s(verbindung,
                                "SELECT abo_id, (SELECT bezeichnung FROM abos WHERE id=nachrichten.abo_id), "
                                "abo_hinweis, denk, modell FROM nachrichten WHERE id=?1");
            s.bind(1, *antwort_id);
            if (s.executeStep()) {
                abo_id = text_oder_null(s.getColumn(0));
                abo = text_oder_null(s.getColumn(1));
                abo_hinweis = text_oder_null(s.getColumn(2));
                denk = text_oder_null(s.getColumn(3));
                modell_antwort = text_oder_null(s.getColumn(4));
            }
        } catch (const std::exception&) {
            abo_id = abo = abo_hinweis = denk = modell_antwort = nullptr;
        }
    }

    stand["zustand"] = zustand;
    stand["beendet"] = beendet;
    stand["ort"] = ort;
    stand["ort_grund"] = ort_grund;
    stand["nachricht"] = antwort_id ? json(*antwort_id) : json(nullptr);
    stand["gestartet_at"] = gestartet_at;
    stand["ende_at"] = beendet ? json(geaendert_at) : json(nullptr);
    stand["dauer_ms"] = dauer;
    stand["tokens_ein"] = tokens_ein;
    stand["tokens_aus"] = tokens_aus;
    stand["nachrichten"] = anzahl;
    stand["fehler"] = fehler ? json(*fehler) : json(nullptr);
    stand["abo_id"] = abo_id;
    stand["abo"] = abo;
    stand["abo_hinweis"] = abo_hinweis;
    stand["denk"] = denk;
    stand["modell_antwort"] = modell_antwort;
    stand["antwort"] = kuerzen(antwort_text, 20000);
    return stand;
}

} // namespace lauf_extern
