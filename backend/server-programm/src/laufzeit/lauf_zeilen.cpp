// The task state beside the run state, the one-line forms of both, and the hooks through which the
// run API above hears of ended answers and provider limits.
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
