// The memory store: reading the facts, and every write with its checks (switch, length, secrets,
// the entry limit, repeats and near repeats, the topic).
#include "gedaechtnis/gedaechtnis.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace gedaechtnis {

namespace {

nlohmann::json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? nlohmann::json(nullptr) : nlohmann::json(spalte.getString());
}

std::string zu_lang_text() {
    return fmt::format("Zu lang (höchstens {} Zeichen). Bitte kurz als einen Fakt.", MAX_TEXT);
}

} // namespace

std::vector<nlohmann::json> eintraege_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                            const std::optional<std::string>& projekt, bool alle) {
    std::vector<nlohmann::json> aus;
    try {
        auto& s = db.sql(
            alle ? "SELECT g.id, g.text, g.projekt_id, p.name, g.quelle, g.erstellt_at, g.thema, c.titel, "
                   "g.nicht_erwaehnen FROM gedaechtnis g LEFT JOIN projekte p ON p.id=g.projekt_id "
                   "LEFT JOIN chats c ON c.id=g.chat_id AND c.konto_id=g.konto_id WHERE g.konto_id=?1 "
                   "ORDER BY g.erstellt_at DESC, g.rowid DESC"
                 : "SELECT g.id, g.text, g.projekt_id, p.name, g.quelle, g.erstellt_at, g.thema, c.titel, "
                   "g.nicht_erwaehnen FROM gedaechtnis g LEFT JOIN projekte p ON p.id=g.projekt_id "
                   "LEFT JOIN chats c ON c.id=g.chat_id AND c.konto_id=g.konto_id WHERE g.konto_id=?1 AND "
                   "g.nicht_erwaehnen=0 AND (g.projekt_id IS NULL OR g.projekt_id IS ?2) "
                   "ORDER BY g.erstellt_at DESC, g.rowid DESC");
        s.bind(1, konto_id);
        if (!alle)
            db::binden(s, 2, projekt);
        while (s.executeStep()) {
            try {
                aus.push_back({{"id", s.getColumn(0).getString()},
                               {"text", s.getColumn(1).getString()},
                               {"projekt_id", text_oder_null(s.getColumn(2))},
                               {"projekt", text_oder_null(s.getColumn(3))},
                               {"quelle", s.getColumn(4).getString()},
                               {"erstellt_at", s.getColumn(5).getString()},
                               {"thema", text_oder_null(s.getColumn(6))},
                               {"chat_titel", text_oder_null(s.getColumn(7))},
                               {"nicht_erwaehnen", s.getColumn(8).getInt64() == 1}});
            } catch (const std::exception&) {
            }
        }
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    return aus;
}

uint64_t token_budget(db::Datenbank::Sperre& db) {
    constexpr uint64_t VORGABE = 800;
    auto wert = db::einstellung_lesen(db.verbindung(), "gedaechtnis.tokens");
    if (!wert)
        return VORGABE;
    std::string_view t = *wert;
    if (t.starts_with('+'))
        t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return VORGABE;
    uint64_t zahl = 0;
    auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), zahl);
    if (fehler != std::errc() || ende != t.data() + t.size())
        return VORGABE;
    return zahl;
}

std::vector<std::string> verweise_lesen(std::string_view text) {
    std::vector<std::string> aus;
    size_t i = 0;
    while ((i = text.find("[[", i)) != std::string_view::npos) {
        size_t ende = text.find("]]", i + 2);
        if (ende == std::string_view::npos)
            break;
        std::string_view innen = lib::trimmen(text.substr(i + 2, ende - i - 2));
        bool gut =
            !innen.empty() && innen.size() <= 32 && std::all_of(innen.begin(), innen.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
            });
        if (gut)
            aus.emplace_back(innen);
        i = ende + 2;
    }
    return aus;
}

std::vector<std::string> geheim_muster(db::Datenbank::Sperre& db) {
    std::vector<std::string> muster;
    auto wert = db::einstellung_lesen(db.verbindung(), "gedaechtnis.geheim_muster");
    if (!wert)
        return muster;
    size_t anfang = 0;
    while (anfang <= wert->size() && muster.size() < 200) {
        size_t ende = wert->find('\n', anfang);
        if (ende == std::string::npos)
            ende = wert->size();
        std::string zeile =
            lib::klein_unicode(lib::trimmen_unicode(std::string_view(*wert).substr(anfang, ende - anfang)));
        if (lib::zeichen_zaehlen(zeile) >= 3)
            muster.push_back(std::move(zeile));
        anfang = ende + 1;
    }
    return muster;
}

bool ist_geheimnis(db::Datenbank::Sperre& db, std::string_view text) {
    if (geheimnis_erkennen(text))
        return true;
    const std::string klein = lib::klein_unicode(text);
    for (const auto& m : geheim_muster(db))
        if (klein.find(m) != std::string::npos)
            return true;
    return false;
}

bool muster_gueltig(std::string_view muster) {
    const size_t n = lib::zeichen_zaehlen(muster);
    return n >= 3 && n <= 80 && muster.find('\n') == std::string_view::npos;
}

std::pair<std::optional<std::string>, std::optional<std::string>>
thema_pruefen(const std::optional<std::string>& thema) {
    if (!thema)
        return {};
    std::string t = lib::trimmen_unicode(*thema);
    if (t.empty())
        return {};
    if (lib::zeichen_zaehlen(t) > MAX_THEMA)
        return {std::nullopt, fmt::format("Thema zu lang (höchstens {} Zeichen).", MAX_THEMA)};
    return {std::move(t), std::nullopt};
}

Antwort merken(db::Datenbank::Sperre& db, const std::string& konto_id,
               const std::optional<std::string>& projekt_id, std::string_view text_roh,
               const std::string& quelle, const std::optional<std::string>& thema,
               const std::optional<std::string>& chat_id) {
    if (gedaechtnis_aus(db, konto_id, chat_id))
        return {false, "Nicht gemerkt: das Gedächtnis ist pausiert oder für diesen Chat aus."};
    const std::string text = lib::trimmen_unicode(text_roh);
    if (text.empty())
        return {false, "Feld „text“ fehlt."};
    if (lib::zeichen_zaehlen(text) > MAX_TEXT)
        return {false, zu_lang_text()};
    if (ist_geheimnis(db, text))
        return {false, "Nicht gemerkt: der Text enthält ein Geheimnis (Passwort, Schlüssel, Token). "
                       "Geheimnisse werden nie gespeichert."};
    try {
        auto& zaehlen = db.sql("SELECT COUNT(*) FROM gedaechtnis WHERE konto_id=?1");
        zaehlen.bind(1, konto_id);
        const int64_t anzahl = zaehlen.executeStep() ? zaehlen.getColumn(0).getInt64() : 0;
        zaehlen.reset();
        if (anzahl >= MAX_EINTRAEGE)
            return {false,
                    fmt::format("Gedächtnis voll ({} Einträge). Erst etwas vergessen.", MAX_EINTRAEGE)};
        if (gleiche_zaehlen(db, konto_id, projekt_id, text) > 0)
            return {true, "Schon gemerkt."};
        std::optional<std::string> aehnlich;
        {
            auto& s = db.sql("SELECT id, text FROM gedaechtnis WHERE konto_id=?1 AND projekt_id IS ?2");
            s.bind(1, konto_id);
            db::binden(s, 2, projekt_id);
            while (!aehnlich && s.executeStep())
                if (sehr_aehnlich(s.getColumn(1).getString(), text))
                    aehnlich = s.getColumn(0).getString();
            s.reset();
        }
        if (aehnlich) {
            auto& u = db.sql("UPDATE gedaechtnis SET text=?1, erstellt_at=?2 WHERE id=?3 AND konto_id=?4");
            u.bind(1, text);
            u.bind(2, lib::jetzt_text());
            u.bind(3, *aehnlich);
            u.bind(4, konto_id);
            u.exec();
            return {true, fmt::format("Aktualisiert (id {}) – es gab schon einen sehr ähnlichen Eintrag.",
                                      *aehnlich)};
        }
        auto [gepruefte, thema_fehler] = thema_pruefen(thema);
        if (thema_fehler)
            return {false, std::move(*thema_fehler)};
        const std::string id = lib::zufall_kennung(6);
        auto& neu =
            db.sql("INSERT INTO gedaechtnis(id, konto_id, projekt_id, text, quelle, erstellt_at, thema, "
                   "chat_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
        neu.bind(1, id);
        neu.bind(2, konto_id);
        db::binden(neu, 3, projekt_id);
        neu.bind(4, text);
        neu.bind(5, quelle);
        neu.bind(6, lib::jetzt_text());
        db::binden(neu, 7, gepruefte);
        db::binden(neu, 8, chat_id);
        neu.exec();
        return {true, fmt::format("Gemerkt (id {}{}).", id, projekt_id ? ", nur dieses Projekt" : "")};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

std::optional<std::string> aendern(db::Datenbank::Sperre& db, const std::string& konto_id,
                                   const std::string& id, const std::optional<std::string>& text_roh,
                                   const std::optional<std::string>& thema) {
    try {
        if (text_roh) {
            const std::string text = lib::trimmen_unicode(*text_roh);
            if (text.empty())
                return "Feld „text“ fehlt.";
            if (lib::zeichen_zaehlen(text) > MAX_TEXT)
                return zu_lang_text();
            if (ist_geheimnis(db, text))
                return "Nicht gespeichert: der Text enthält ein Geheimnis (Passwort, Schlüssel, Token). "
                       "Geheimnisse werden nie gespeichert.";
            auto& u = db.sql("UPDATE gedaechtnis SET text=?1 WHERE id=?2 AND konto_id=?3");
            u.bind(1, text);
            u.bind(2, id);
            u.bind(3, konto_id);
            u.exec();
        }
        if (thema) {
            auto [gepruefte, fehler] = thema_pruefen(thema);
            if (fehler)
                return fehler;
            auto& u = db.sql("UPDATE gedaechtnis SET thema=?1 WHERE id=?2 AND konto_id=?3");
            db::binden(u, 1, gepruefte);
            u.bind(2, id);
            u.bind(3, konto_id);
            u.exec();
        }
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

Antwort loeschen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& id) {
    try {
        auto& s = db.sql("DELETE FROM gedaechtnis WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, konto_id);
        if (s.exec() > 0)
            return {true, "Vergessen."};
        return {false, fmt::format("Eintrag „{}“ gibt es nicht.", id)};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

} // namespace gedaechtnis
