#include "laufzeit/laufzeit.hpp"

#include "lib/lib.hpp"

#include <algorithm>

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

namespace {

// The key's text, or the default when it is missing or no text.
std::string feld(const json& stand, const char* name, std::string_view vorgabe) {
    if (stand.is_object())
        if (auto it = stand.find(name); it != stand.end() && it->is_string())
            return it->get<std::string>();
    return std::string(vorgabe);
}

std::string zusatz(const json& stand) {
    std::string aus;
    if (const std::string abo = feld(stand, "abo", "\x01"); abo != "\x01")
        aus += fmt::format(" · Abo {}", abo);
    if (const std::string hinweis = feld(stand, "abo_hinweis", "\x01"); hinweis != "\x01")
        aus += fmt::format(" · {}", hinweis);
    if (const std::string fehler = feld(stand, "fehler", "\x01"); fehler != "\x01")
        aus += fmt::format(" · Fehler: {}", fehler);
    return aus;
}

LaufHaken& haken() {
    static LaufHaken h;
    return h;
}

} // namespace

std::optional<json> aufgabe_stand_lesen(SQLite::Database& verbindung, const std::optional<std::string>& konto,
                                        const std::string& aufgabe_id) {
    json stand;
    std::optional<std::string> nachricht_id, fehler, letzter_fehler, ergebnis;
    std::string zustand, text;
    try {
        SQLite::Statement s(
            verbindung, "SELECT f.id, f.konto_id, f.agent_id, a.name, a.chat_id, f.zustand, f.text, "
                        "f.ergebnis, f.fehler, f.letzter_fehler, f.wartet_bis, f.nachricht_id, "
                        "f.erstellt_at, f.start_at, f.ende_at\n"
                        "             FROM aufgaben f JOIN agenten a ON a.id=f.agent_id WHERE f.id=?1 AND "
                        "(?2 IS NULL OR f.konto_id=?2)");
        s.bind(1, aufgabe_id);
        if (konto)
            s.bind(2, *konto);
        if (!s.executeStep())
            return std::nullopt;
        stand["art"] = "aufgabe";
        stand["id"] = s.getColumn(0).getString();
        stand["konto"] = s.getColumn(1).getString();
        stand["agent_id"] = s.getColumn(2).getString();
        stand["agent"] = text_oder_null(s.getColumn(3));
        stand["chat"] = text_oder_null(s.getColumn(4));
        zustand = s.getColumn(5).getString();
        text = s.getColumn(6).getString();
        ergebnis = db::optional_text(s.getColumn(7));
        fehler = db::optional_text(s.getColumn(8));
        letzter_fehler = db::optional_text(s.getColumn(9));
        stand["wartet_bis"] = text_oder_null(s.getColumn(10));
        nachricht_id = db::optional_text(s.getColumn(11));
        stand["erstellt_at"] = s.getColumn(12).getString();
        stand["gestartet_at"] = text_oder_null(s.getColumn(13));
        stand["ende_at"] = text_oder_null(s.getColumn(14));
    } catch (const std::exception&) {
        return std::nullopt;
    }

    bool antwort = false;
    std::string antwort_text;
    std::optional<std::string> antwort_fehler;
    json abo_id = nullptr, abo = nullptr, abo_hinweis = nullptr, denk = nullptr, modell = nullptr,
         ort = nullptr, tokens_ein = nullptr, tokens_aus = nullptr;
    if (nachricht_id) {
        try {
            SQLite::Statement s(
                verbindung, "SELECT text, zustand, fehler, abo_id, (SELECT bezeichnung FROM abos WHERE "
                            "id=nachrichten.abo_id), abo_hinweis, denk, modell, ort, tokens_ein, tokens_aus "
                            "FROM nachrichten WHERE id=?1");
            s.bind(1, *nachricht_id);
            if (s.executeStep()) {
                antwort_text = s.getColumn(0).getString();
                antwort_fehler = db::optional_text(s.getColumn(2));
                abo_id = text_oder_null(s.getColumn(3));
                abo = text_oder_null(s.getColumn(4));
                abo_hinweis = text_oder_null(s.getColumn(5));
                denk = text_oder_null(s.getColumn(6));
                modell = text_oder_null(s.getColumn(7));
                ort = text_oder_null(s.getColumn(8));
                tokens_ein = zahl_oder_null(s.getColumn(9));
                tokens_aus = zahl_oder_null(s.getColumn(10));
                antwort = true;
            }
        } catch (const std::exception&) {
            antwort = false;
        }
        if (!antwort) {
            antwort_text.clear();
            antwort_fehler.reset();
            abo_id = abo = abo_hinweis = denk = modell = ort = tokens_ein = tokens_aus = nullptr;
        }
    }

    const std::string antwort_wert = ergebnis && !ergebnis->empty() ? *ergebnis : antwort ? antwort_text : "";
    json fehler_wert = nullptr;
    if (fehler)
        fehler_wert = *fehler;
    else if (antwort_fehler)
        fehler_wert = *antwort_fehler;
    else if (zustand == "wartet" && letzter_fehler)
        fehler_wert = *letzter_fehler;

    stand["zustand"] = zustand;
    stand["beendet"] = zustand != "wartet" && zustand != "laeuft" && zustand != "braucht_dich";
    stand["auftrag"] = kuerzen(text, 2000);
    stand["nachricht"] = nachricht_id ? json(*nachricht_id) : json(nullptr);
    stand["fehler"] = fehler_wert;
    stand["abo_id"] = abo_id;
    stand["abo"] = abo;
    stand["abo_hinweis"] = abo_hinweis;
    stand["denk"] = denk;
    stand["modell"] = modell;
    stand["ort"] = ort;
    stand["tokens_ein"] = tokens_ein;
    stand["tokens_aus"] = tokens_aus;
    stand["antwort"] = kuerzen(antwort_wert, 20000);
    return stand;
}

std::string lauf_zeile(const json& stand) {
    const std::string modell = feld(stand, "modell_antwort", "\x01") != "\x01"
                                   ? feld(stand, "modell_antwort", "")
                                   : feld(stand, "modell", "?");
    return fmt::format("{} · {} · {} · Ort {} ({}) · {}{}", feld(stand, "id", "?"), feld(stand, "titel", "?"),
                       feld(stand, "zustand", "?"), feld(stand, "ort", "?"), feld(stand, "ort_grund", "?"),
                       modell, zusatz(stand));
}

std::string aufgabe_zeile(const json& stand) {
    return fmt::format("Aufgabe {} · {} · Chat {} · {} · {}{}", feld(stand, "id", "?"),
                       feld(stand, "agent", "?"), feld(stand, "chat", "?"), feld(stand, "zustand", "?"),
                       feld(stand, "modell", "-"), zusatz(stand));
}

std::vector<Werkzeugschritt> werkzeugschritte_lesen(SQLite::Database& verbindung,
                                                    const std::string& nachricht_id) {
    std::vector<Werkzeugschritt> schritte;
    try {
        db::Anweisung s(verbindung,
                        "SELECT name, COALESCE(kurz,''), COALESCE(ergebnis,'') FROM werkzeug_aufrufe "
                        "WHERE nachricht_id=?1 ORDER BY ts DESC, rowid DESC LIMIT 40");
        s->bind(1, nachricht_id);
        while (s->executeStep())
            schritte.emplace_back(s->getColumn(0).getString(), s->getColumn(1).getString(),
                                  s->getColumn(2).getString());
    } catch (const std::exception&) {
        schritte.clear();
    }
    std::reverse(schritte.begin(), schritte.end());
    return schritte;
}

void haken_setzen(LaufHaken h) {
    haken() = std::move(h);
}

void ende_melden(ereignisse::ServerZustand& zustand, const std::string& chat_id) {
    if (haken().melden)
        haken().melden(zustand, chat_id);
}

void limit_melden(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                  const std::string& nachricht_id, const std::optional<std::string>& frei_ab) {
    if (haken().limit_warten)
        haken().limit_warten(zustand, chat_id, nachricht_id, frei_ab);
}

} // namespace lauf_extern
