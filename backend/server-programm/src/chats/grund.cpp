// The shared pieces of the chat routes: the chat view and its loader, merge links, the list and
// search conditions, topics, provider checks, request records and the text and time helpers.
#include "chats/chats.hpp"
#include "chats/liste.hpp"

#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace chats {

namespace {

// Code points of a UTF-8 text in order (invalid bytes become U+FFFD, one per byte).
template <class F> void code_punkte(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto laenge = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < laenge) {
        int32_t anfang = i;
        UChar32 c;
        U8_NEXT(s, i, laenge, c);
        f(c, text.substr(static_cast<size_t>(anfang), static_cast<size_t>(i - anfang)));
    }
}

bool leerraum(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

std::string text_spalte(SQLite::Statement& zeile, int i) {
    auto spalte = zeile.getColumn(i);
    if (spalte.getType() != SQLite::TEXT)
        throw lib::datenbank_fehler(fmt::format("Spalte {} ist kein Text", zeile.getColumnName(i)));
    return spalte.getString();
}

bool wahr_spalte(SQLite::Statement& zeile, int i) {
    auto spalte = zeile.getColumn(i);
    if (spalte.getType() != SQLite::INTEGER)
        throw lib::datenbank_fehler(fmt::format("Spalte {} ist keine Zahl", zeile.getColumnName(i)));
    return spalte.getInt64() == 1;
}

bool gleich_ohne_gross(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- chat view

// zuletzt_at is kept by triggers on the messages (newest message, else the creation time).
const char* const chat_spalten = "id, titel, anbieter, modell, wahrheit, erstellt_at, geaendert_at, modus, "
                                 "COALESCE(zuletzt_at, erstellt_at), angeheftet, gedaechtnis_aus, agent_id";

nlohmann::json chat_ansicht(SQLite::Statement& zeile) {
    nlohmann::json v;
    v["id"] = text_spalte(zeile, 0);
    v["titel"] = text_spalte(zeile, 1);
    v["anbieter"] = text_spalte(zeile, 2);
    v["modell"] = text_spalte(zeile, 3);
    v["wahrheit"] = wahr_spalte(zeile, 4);
    v["erstellt_at"] = text_spalte(zeile, 5);
    v["geaendert_at"] = text_spalte(zeile, 6);
    v["modus"] = text_spalte(zeile, 7);
    v["zuletzt_at"] = text_spalte(zeile, 8);
    v["angeheftet"] = wahr_spalte(zeile, 9);
    v["gedaechtnis_aus"] = wahr_spalte(zeile, 10);
    if (zeile.getColumn(11).isNull())
        v["agent_id"] = nullptr;
    else
        v["agent_id"] = text_spalte(zeile, 11);
    return v;
}

ChatListenZeile chat_listen_zeile(SQLite::Statement& zeile) {
    ChatListenZeile z;
    z.id = text_spalte(zeile, 0);
    z.titel = text_spalte(zeile, 1);
    z.anbieter = text_spalte(zeile, 2);
    z.modell = text_spalte(zeile, 3);
    z.wahrheit = wahr_spalte(zeile, 4);
    z.erstellt_at = text_spalte(zeile, 5);
    z.geaendert_at = text_spalte(zeile, 6);
    z.modus = text_spalte(zeile, 7);
    z.zuletzt_at = text_spalte(zeile, 8);
    z.angeheftet = wahr_spalte(zeile, 9);
    z.gedaechtnis_aus = wahr_spalte(zeile, 10);
    if (!zeile.getColumn(11).isNull())
        z.agent_id = text_spalte(zeile, 11);
    return z;
}

// Stretches without anything to escape go out in one piece.
void json_text(std::string& aus, std::string_view text) {
    if (!lib::utf8_gueltig(text)) {
        aus +=
            nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    aus += '"';
    size_t von = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        aus.append(text.data() + von, i - von);
        von = i + 1;
        switch (c) {
        case '"':
            aus += "\\\"";
            break;
        case '\\':
            aus += "\\\\";
            break;
        case '\b':
            aus += "\\b";
            break;
        case '\f':
            aus += "\\f";
            break;
        case '\n':
            aus += "\\n";
            break;
        case '\r':
            aus += "\\r";
            break;
        case '\t':
            aus += "\\t";
            break;
        default:
            aus += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        }
    }
    aus.append(text.data() + von, text.size() - von);
    aus += '"';
}

std::optional<std::string> Markenspeicher::finden(const void* datenbank, const std::string& schluessel,
                                                  const Marke& marke) {
    std::shared_lock sperre(mutex_);
    if (datenbank != datenbank_ || marke != marke_)
        return std::nullopt;
    auto it = texte_.find(schluessel);
    if (it == texte_.end())
        return std::nullopt;
    return it->second;
}

void Markenspeicher::merken(const void* datenbank, std::string schluessel, const Marke& marke,
                            const std::string& text) {
    std::unique_lock sperre(mutex_);
    // Texts of an older state are of no use any more; and the memory they take is bounded.
    if (datenbank != datenbank_ || marke != marke_ || bytes_ + text.size() > grenze_bytes_) {
        texte_.clear();
        bytes_ = 0;
        datenbank_ = datenbank;
        marke_ = marke;
    }
    if (text.size() > grenze_bytes_)
        return;
    auto [it, neu] = texte_.try_emplace(std::move(schluessel), text);
    if (neu)
        bytes_ += text.size();
}

std::string chat_liste_json(const std::vector<ChatListenZeile>& zeilen) {
    std::string aus;
    aus.reserve(64 + zeilen.size() * 320);
    aus += "{\"chats\":[";
    // Keys in the order the JSON objects keep them (sorted).
    for (size_t i = 0; i < zeilen.size(); ++i) {
        const auto& z = zeilen[i];
        aus += i ? ",{\"agent_id\":" : "{\"agent_id\":";
        if (z.agent_id)
            json_text(aus, *z.agent_id);
        else
            aus += "null";
        aus += ",\"anbieter\":";
        json_text(aus, z.anbieter);
        aus += ",\"angeheftet\":";
        aus += z.angeheftet ? "true" : "false";
        aus += ",\"erstellt_at\":";
        json_text(aus, z.erstellt_at);
        aus += ",\"geaendert_at\":";
        json_text(aus, z.geaendert_at);
        aus += ",\"gedaechtnis_aus\":";
        aus += z.gedaechtnis_aus ? "true" : "false";
        aus += ",\"id\":";
        json_text(aus, z.id);
        aus += ",\"modell\":";
        json_text(aus, z.modell);
        aus += ",\"modus\":";
        json_text(aus, z.modus);
        aus += ",\"titel\":";
        json_text(aus, z.titel);
        aus += ",\"wahrheit\":";
        aus += z.wahrheit ? "true" : "false";
        aus += ",\"zuletzt_at\":";
        json_text(aus, z.zuletzt_at);
        aus += '}';
    }
    aus += "]}";
    return aus;
}

nlohmann::json chat_laden(Sperre& db, const std::string& konto_id, const std::string& chat_id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM chats WHERE id=?1 AND konto_id=?2", chat_spalten);
    auto& s = db.sql(sql);
    s.bind(1, chat_id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    auto ansicht = chat_ansicht(s);
    s.reset();
    return ansicht;
}

void umzug_pruefen(Sperre& db, const std::string& chat_id) {
    auto& s = db.sql("SELECT umgezogen_at FROM chats WHERE id=?1");
    s.bind(1, chat_id);
    bool umgezogen = s.executeStep() && !s.getColumn(0).isNull();
    s.reset();
    if (umgezogen)
        throw lib::Fehler(409, "chat_umgezogen",
                          "Dieser Chat ist in die Desktop-App umgezogen und hier nur noch lesbar.");
}

std::string zielchat_aufloesen(Sperre& db, const std::string& chat_id) {
    std::string c = chat_id;
    for (int i = 0; i < 8; ++i) {
        try {
            auto& s = db.sql("SELECT aufgegangen_in FROM chats WHERE id=?1");
            s.bind(1, c);
            if (!s.executeStep() || s.getColumn(0).getType() != SQLite::TEXT)
                return c;
            std::string weiter = s.getColumn(0).getString();
            if (weiter.empty() || weiter == c)
                return c;
            c = std::move(weiter);
        } catch (const std::exception&) {
            return c;
        }
    }
    return c;
}

namespace {
std::string nicht_gelistet(std::string_view p) {
    return fmt::format("({0}lauf IS NOT NULL OR COALESCE({0}agent_id,'') LIKE 'rollen:%' OR "
                       "COALESCE({0}agent_id,'') LIKE 'lokal:%')",
                       p);
}
} // namespace

std::string liste_bedingung(std::string_view p, bool mit_agenten) {
    if (!mit_agenten)
        return fmt::format("{0}agent_id IS NULL AND {0}lauf IS NULL AND {0}eltern_chat_id IS NULL AND "
                           "{0}aufgegangen_in IS NULL",
                           p);
    return fmt::format("NOT {} AND {}aufgegangen_in IS NULL", nicht_gelistet(p), p);
}

std::string suche_bedingung(std::string_view p) {
    return fmt::format("NOT {0} AND {1}eltern_chat_id IS NULL AND {1}aufgegangen_in IS NULL",
                       nicht_gelistet(p), p);
}

// ---------------------------------------------------------------- topics

std::optional<std::string> thema_bilden(std::string_view titel) {
    std::string verbunden;
    bool luecke = false;
    code_punkte(titel, [&](UChar32 c, std::string_view roh) {
        if (leerraum(c)) {
            luecke = true;
            return;
        }
        if (luecke && !verbunden.empty())
            verbunden += ' ';
        luecke = false;
        verbunden.append(roh);
    });
    std::string t = lib::klein_unicode(verbunden);
    // Trailing punctuation that typing leaves behind does not make another topic.
    for (;;) {
        if (t.empty())
            break;
        char c = t.back();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ',' ||
            c == '-' || c == '.' || c == ':' || c == ';') {
            t.pop_back();
            continue;
        }
        if (t.size() >= 3 && t.compare(t.size() - 3, 3, "\xE2\x80\xA6") == 0) {
            t.resize(t.size() - 3);
            continue;
        }
        // Other Unicode white space at the end.
        const auto* s = reinterpret_cast<const uint8_t*>(t.data());
        int32_t i = static_cast<int32_t>(t.size());
        UChar32 letztes;
        U8_PREV(s, 0, i, letztes);
        if (leerraum(letztes)) {
            t.resize(static_cast<size_t>(i));
            continue;
        }
        break;
    }
    t = lib::trimmen_unicode(t);
    if (lib::zeichen_zaehlen(t) < 3)
        return std::nullopt;
    for (const char* platzhalter :
         {"chat", "main", "test", "new chat", "untitled", "unbenannt", "neuer chat", "ohne titel"})
        if (t == platzhalter)
            return std::nullopt;
    return t;
}

void thema_setzen(Sperre& db, const std::string& chat_id) {
    try {
        auto& lesen = db.sql("SELECT titel FROM chats WHERE id=?1 AND agent_id IS NULL AND lauf IS NULL");
        lesen.bind(1, chat_id);
        if (!lesen.executeStep())
            return;
        auto thema = thema_bilden(lesen.getColumn(0).getString());
        lesen.reset();
        auto& schreiben = db.sql("UPDATE chats SET thema=?1 WHERE id=?2");
        if (thema)
            schreiben.bind(1, *thema);
        else
            schreiben.bind(1);
        schreiben.bind(2, chat_id);
        schreiben.exec();
    } catch (const std::exception&) {
        // A chat without a current topic is merely not found by topic.
    }
}

std::optional<std::string> chat_zum_thema(Sperre& db, const std::string& konto_id, std::string_view titel) {
    auto thema = thema_bilden(titel);
    if (!thema)
        return std::nullopt;
    try {
        auto& s = db.sql(
            "SELECT id FROM chats WHERE konto_id=?1 AND thema=?2 AND agent_id IS NULL AND lauf IS NULL "
            "AND eltern_chat_id IS NULL AND aufgegangen_in IS NULL ORDER BY erstellt_at, rowid LIMIT 1");
        s.bind(1, konto_id);
        s.bind(2, *thema);
        if (!s.executeStep())
            return std::nullopt;
        return s.getColumn(0).getString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- providers and models

bool anbieter_gueltig(std::string_view a) {
    for (const char* b : {"claude", "openai", "xai", "gemini", "openrouter", "engine", "duvavazudi", "lokal"})
        if (a == b)
            return true;
    return false;
}

bool hat_text(std::string_view text) {
    std::string t = lib::trimmen_unicode(text);
    return !t.empty() && !gleich_ohne_gross(t, "null") && !gleich_ohne_gross(t, "undefined");
}

void anbieter_pruefen(std::string_view anbieter, std::string_view modell) {
    if (!anbieter_gueltig(anbieter))
        throw lib::fehler_ungueltig("anbieter_unbekannt", "Diesen Anbieter gibt es nicht.");
    if (!hat_text(modell) || modell.size() > 120)
        throw lib::fehler_ungueltig("modell_ungueltig", "Bitte ein Modell wählen.");
}

bool modus_gueltig(std::string_view m) {
    return m == "aus" || m == "fragen" || m == "automatisch" || m == "plan" || m == "bypass";
}

std::string modell_familie(std::string_view modell) {
    std::string klein = lib::klein_unicode(modell);
    std::string aus;
    size_t i = 0;
    while (i <= klein.size()) {
        size_t ende = klein.find_first_of("-._:", i);
        if (ende == std::string::npos)
            ende = klein.size();
        std::string_view teil(klein.data() + i, ende - i);
        bool nur_ziffern = true;
        for (char c : teil)
            nur_ziffern = nur_ziffern && c >= '0' && c <= '9';
        if (!teil.empty() && !nur_ziffern) {
            if (!aus.empty())
                aus += '-';
            aus.append(teil);
        }
        i = ende + 1;
    }
    return aus;
}

std::vector<std::string> modelle_bereinigen(std::string_view anbieter,
                                            const std::vector<std::string>& namen) {
    std::vector<std::string> familien, aus;
    for (const auto& name : namen) {
        if (anbieter == "claude") {
            std::string k = lib::klein_unicode(name);
            if (k.find("haiku") == std::string::npos && k.find("sonnet") == std::string::npos &&
                k.find("opus") == std::string::npos)
                continue;
        }
        std::string familie = modell_familie(name);
        bool bekannt = false;
        for (const auto& f : familien)
            bekannt = bekannt || f == familie;
        if (bekannt)
            continue;
        familien.push_back(std::move(familie));
        aus.push_back(name);
    }
    return aus;
}

std::string skills_plan_bilden(std::string_view text) {
    std::vector<std::string_view> zeilen;
    for (size_t i = 0;;) {
        size_t ende = text.find('\n', i);
        if (ende == std::string_view::npos) {
            zeilen.push_back(text.substr(i));
            break;
        }
        zeilen.push_back(text.substr(i, ende - i));
        i = ende + 1;
    }
    std::vector<std::string> behalten;
    std::vector<std::string_view> schluessel;
    std::optional<size_t> erste;
    for (auto z : zeilen) {
        if (z.size() >= 2 && z[0] == '-' && z[1] == ' ') {
            size_t doppelpunkt = z.find(':', 2);
            if (doppelpunkt != std::string_view::npos) {
                std::string_view key = z.substr(2, doppelpunkt - 2);
                if (key.find(' ') == std::string_view::npos) {
                    if (!erste)
                        erste = behalten.size();
                    schluessel.push_back(key);
                    continue;
                }
            }
        }
        behalten.emplace_back(z);
    }
    if (erste) {
        std::string zeile;
        for (size_t i = 0; i < schluessel.size(); ++i) {
            if (i)
                zeile += ", ";
            zeile.append(schluessel[i]);
        }
        behalten.insert(behalten.begin() + static_cast<std::ptrdiff_t>(*erste), std::move(zeile));
    }
    std::string aus;
    for (size_t i = 0; i < behalten.size(); ++i) {
        if (i)
            aus += '\n';
        aus += behalten[i];
    }
    return aus;
}

// ---------------------------------------------------------------- time, text, stream events

std::string zeit_kurz(std::string_view zeit) {
    auto ms = lib::rfc3339_ms(zeit);
    if (!ms)
        return std::string(zeit);
    time_t t = static_cast<time_t>(*ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000));
    time_t jetzt = static_cast<time_t>(lib::jetzt_ms() / 1000);
    std::tm tm{}, heute{};
    localtime_r(&t, &tm);
    localtime_r(&jetzt, &heute);
    if (tm.tm_year == heute.tm_year && tm.tm_yday == heute.tm_yday)
        return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
    return fmt::format("{}.{}. {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
}

StromEreignis strom_ereignis(const nlohmann::json& wert) {
    StromEreignis e;
    e.name = "teil";
    if (wert.is_object()) {
        auto it = wert.find("art");
        if (it != wert.end() && it->is_string())
            e.name = it->get<std::string>();
    }
    e.daten = wert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return e;
}

std::string StromEreignis::rahmen() const {
    // A line break in the name would end the field and corrupt the stream.
    bool name_ok = !name.empty() && name.find_first_of("\r\n") == std::string::npos;
    return fmt::format("event: {}\ndata: {}\n\n", name_ok ? name : std::string("teil"), daten);
}

// ---------------------------------------------------------------- search text

std::string like_muster(std::string_view suche) {
    std::string aus = "%";
    for (char c : suche) {
        if (c == '!' || c == '%' || c == '_')
            aus += '!';
        aus += c;
    }
    aus += '%';
    return aus;
}

std::string auszug_bilden(std::string_view text, std::string_view suche) {
    std::string klein = lib::klein_unicode(text);
    size_t start = 0;
    size_t pos = klein.find(suche);
    if (pos != std::string::npos) {
        size_t c = lib::zeichen_zaehlen(std::string_view(klein).substr(0, pos));
        start = c >= 40 ? c - 40 : 0;
    }
    std::string aus;
    size_t index = 0, genommen = 0;
    code_punkte(text, [&](UChar32 c, std::string_view roh) {
        if (index++ < start || genommen >= 140)
            return;
        ++genommen;
        if (leerraum(c))
            aus += ' ';
        else
            aus.append(roh);
    });
    return aus;
}

} // namespace chats
