// The reads of agents and tasks that the agent message tool, the helper tools, the deliveries and
// the helper delegation share: one statement each, read the same way for every caller.
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

namespace {

// A text column: NULL is a read error of its row.
std::string text(SQLite::Statement& s, int i) {
    const SQLite::Column spalte = s.getColumn(i);
    if (spalte.isNull())
        throw std::runtime_error(fmt::format("Spalte {} ist leer (NULL).", s.getColumnName(i)));
    return spalte.getString();
}

std::optional<std::string> text_opt(SQLite::Statement& s, int i) {
    return db::optional_text(s.getColumn(i));
}

// Resets the statement on every way out, so the next caller of the same text finds it ready.
struct Zuruecksetzen {
    SQLite::Statement& s;
    ~Zuruecksetzen() { s.reset(); }
};

template <class... Werte>
SQLite::Statement& vorbereiten(db::Datenbank::Sperre& db, const char* sql, const Werte&... werte) {
    auto& s = db.sql(sql);
    int i = 0;
    (s.bind(++i, werte), ...);
    return s;
}

// The first row read by `lesen`, nullopt for none.
template <class Lesen> auto zeile(SQLite::Statement& s, Lesen lesen) -> std::optional<decltype(lesen(s))> {
    const Zuruecksetzen zuruecksetzen{s};
    if (!s.executeStep())
        return std::nullopt;
    return lesen(s);
}

template <class Lesen> auto liste(SQLite::Statement& s, Lesen lesen) {
    const Zuruecksetzen zuruecksetzen{s};
    std::vector<decltype(lesen(s))> zeilen;
    while (s.executeStep())
        zeilen.push_back(lesen(s));
    return zeilen;
}

std::string automatisch_muster() {
    return std::string(AUTOMATISCHER_HELFER) + "%";
}

} // namespace

std::optional<Schreiber> schreiber_der_antwort(db::Datenbank::Sperre& db, const std::string& nachricht_id) {
    auto& s = vorbereiten(db,
                          "SELECT a.id, a.name, a.konto_id, a.eltern_id FROM aufgaben f JOIN agenten a ON "
                          "a.id=f.agent_id WHERE f.nachricht_id=?1",
                          nachricht_id);
    return zeile(s, [](SQLite::Statement& s) {
        return Schreiber{text(s, 0), text(s, 1), text(s, 2), text_opt(s, 3)};
    });
}

std::optional<std::string> laufende_antwort(db::Datenbank::Sperre& db, const std::string& agent_id) {
    auto& s = vorbereiten(db,
                          "SELECT nachricht_id FROM aufgaben WHERE agent_id=?1 AND zustand='laeuft' AND "
                          "nachricht_id IS NOT NULL ORDER BY start_at DESC LIMIT 1",
                          agent_id);
    return zeile(s, [](SQLite::Statement& s) { return text(s, 0); });
}

std::vector<ManagerZiel> andere_manager(db::Datenbank::Sperre& db, const std::string& konto_id,
                                        const std::string& agent_id) {
    auto& s =
        vorbereiten(db,
                    "SELECT id, name FROM agenten WHERE konto_id=?1 AND art='manager' AND id<>?2 ORDER BY "
                    "name",
                    konto_id, agent_id);
    return liste(s, [](SQLite::Statement& s) { return ManagerZiel{text(s, 0), text(s, 1), std::nullopt}; });
}

std::optional<AgentKurz> agent_kurz_lesen(db::Datenbank::Sperre& db, const std::string& agent_id) {
    auto& s = vorbereiten(db, "SELECT name, konto_id, art FROM agenten WHERE id=?1", agent_id);
    return zeile(s, [](SQLite::Statement& s) { return AgentKurz{text(s, 0), text(s, 1), text(s, 2)}; });
}

std::optional<std::string> aufgabe_zustand_lesen(db::Datenbank::Sperre& db, const std::string& aufgabe_id) {
    auto& s = vorbereiten(db, "SELECT zustand FROM aufgaben WHERE id=?1", aufgabe_id);
    return zeile(s, [](SQLite::Statement& s) { return text(s, 0); });
}

std::optional<AufgabeAusgang> aufgabe_ausgang_lesen(db::Datenbank::Sperre& db,
                                                    const std::string& aufgabe_id) {
    auto& s = vorbereiten(db, "SELECT zustand, ergebnis, fehler FROM aufgaben WHERE id=?1", aufgabe_id);
    return zeile(s, [](SQLite::Statement& s) {
        return AufgabeAusgang{text(s, 0), text_opt(s, 1), text_opt(s, 2)};
    });
}

std::optional<HelferAuftrag> helfer_auftrag_lesen(db::Datenbank::Sperre& db, const std::string& manager_id,
                                                  const std::string& id) {
    auto& s = vorbereiten(db,
                          "SELECT a.id, h.name, a.zustand, a.erstellt_at, a.start_at, a.ende_at, a.ergebnis, "
                          "a.fehler FROM aufgaben a JOIN agenten h ON h.id=a.agent_id\n"
                          "             WHERE h.eltern_id=?1 AND a.quelle='manager' AND (a.id=?2 OR "
                          "a.agent_id=?2) ORDER BY a.erstellt_at DESC LIMIT 1",
                          manager_id, id);
    return zeile(s, [](SQLite::Statement& s) {
        return HelferAuftrag{text(s, 0),     text(s, 1),     text(s, 2),     text(s, 3),
                             text_opt(s, 4), text_opt(s, 5), text_opt(s, 6), text_opt(s, 7)};
    });
}

bool nachreichen_vorgemerkt(db::Datenbank::Sperre& db, const std::string& aufgabe_id) {
    auto& s = vorbereiten(db, "SELECT 1 FROM einstellungen WHERE schluessel=?1",
                          std::string(NACHREICHEN_PRAEFIX) + aufgabe_id);
    return zeile(s, [](SQLite::Statement& s) { return s.getColumn(0).getInt64(); }).has_value();
}

std::optional<bool> ist_automatischer_helfer(db::Datenbank::Sperre& db, const std::string& agent_id) {
    auto& s = vorbereiten(db, "SELECT COALESCE(auftrag,'') LIKE ?2 FROM agenten WHERE id=?1", agent_id,
                          automatisch_muster());
    return zeile(s, [](SQLite::Statement& s) { return s.getColumn(0).getInt64() != 0; });
}

int64_t eigene_helfer_zahl(db::Datenbank::Sperre& db, const std::string& manager_id) {
    auto& s = vorbereiten(
        db, "SELECT COUNT(*) FROM agenten WHERE eltern_id=?1 AND COALESCE(auftrag,'') NOT LIKE ?2",
        manager_id, automatisch_muster());
    return zeile(s, [](SQLite::Statement& s) { return s.getColumn(0).getInt64(); }).value_or(0);
}

std::vector<std::string> helfer_ids(db::Datenbank::Sperre& db, const std::string& manager_id) {
    auto& s =
        vorbereiten(db, "SELECT id FROM agenten WHERE eltern_id=?1 ORDER BY erstellt_at, name", manager_id);
    return liste(s, [](SQLite::Statement& s) { return text(s, 0); });
}

std::optional<AgentChatModell> agent_chat_modell_lesen(db::Datenbank::Sperre& db,
                                                       const std::string& agent_id) {
    auto& s = vorbereiten(
        db, "SELECT a.name, c.anbieter, c.modell FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE a.id=?1",
        agent_id);
    return zeile(s, [](SQLite::Statement& s) { return AgentChatModell{text(s, 0), text(s, 1), text(s, 2)}; });
}

bool helfer_name_vergeben(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& name) {
    auto& s = vorbereiten(
        db, "SELECT EXISTS(SELECT 1 FROM agenten WHERE konto_id=?1 AND name=?2 AND projekt_id IS NULL)",
        konto_id, name);
    return zeile(s, [](SQLite::Statement& s) { return s.getColumn(0).getInt64() != 0; }).value_or(false);
}

std::optional<KontoProjekt> konto_und_projekt_lesen(db::Datenbank::Sperre& db, const std::string& agent_id) {
    auto& s = vorbereiten(db, "SELECT konto_id, projekt_id FROM agenten WHERE id=?1", agent_id);
    return zeile(s, [](SQLite::Statement& s) { return KontoProjekt{text_opt(s, 0), text_opt(s, 1)}; });
}

std::vector<std::string> helfer_namen(db::Datenbank::Sperre& db, const std::string& manager_id) {
    auto& s = vorbereiten(db, "SELECT name FROM agenten WHERE eltern_id=?1 ORDER BY name", manager_id);
    return liste(s, [](SQLite::Statement& s) { return text(s, 0); });
}

std::string name_normalisieren(std::string_view name) {
    std::string n = lib::klein_unicode(lib::trimmen_unicode(name));
    constexpr std::string_view ENDE = "-manager";
    if (n.ends_with(ENDE))
        n.erase(n.size() - ENDE.size());
    return n;
}

bool name_passt(std::string_view gesucht, const AgentKandidat& kandidat) {
    return name_normalisieren(kandidat.name) == name_normalisieren(gesucht);
}

std::vector<AgentKandidat> empfaenger_kandidaten(db::Datenbank::Sperre& db, const std::string& konto_id,
                                                 const std::string& agent_id) {
    std::vector<AgentKandidat> kandidaten;
    try {
        auto& s =
            vorbereiten(db, "SELECT id, art, name FROM agenten WHERE konto_id=?1 AND id<>?2 ORDER BY name",
                        konto_id, agent_id);
        const Zuruecksetzen zuruecksetzen{s};
        while (s.executeStep()) {
            AgentKandidat k;
            bool lesbar = true;
            for (const auto& [i, ziel] : {std::pair{0, &k.id}, std::pair{1, &k.art}, std::pair{2, &k.name}}) {
                const SQLite::Column spalte = s.getColumn(i);
                if (spalte.getType() != SQLite::TEXT) {
                    lesbar = false;
                    break;
                }
                *ziel = spalte.getString();
                if (!lib::utf8_gueltig(*ziel)) {
                    lesbar = false;
                    break;
                }
            }
            if (lesbar)
                kandidaten.push_back(std::move(k));
        }
    } catch (const std::exception&) {
        // The candidates read before the error stay.
    }
    return kandidaten;
}

} // namespace laufzeit
