// The chat ordering at database open, its five steps, the placing rule for run chats and the
// gathering of loose chats by topic.
#include "projekte/chat_ordnung.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

namespace fs = std::filesystem;

namespace chat_ordnung {

namespace {

// The run-chat test the trigger and the steps share, for a column prefix.
std::string lauf_bedingung(std::string_view p) {
    return fmt::format("({0}lauf IS NOT NULL OR COALESCE({0}agent_id,'') LIKE 'rollen:%' OR "
                       "COALESCE({0}agent_id,'') LIKE 'lokal:%')",
                       p);
}

constexpr const char* TOP_MANAGER =
    "FROM agenten a WHERE a.konto_id=NEW.konto_id AND a.art='manager' AND "
    "COALESCE(a.eltern_id,'')='' ORDER BY (a.name='Main') DESC, a.erstellt_at, "
    "a.rowid LIMIT 1";

std::string trigger_text() {
    return fmt::format("CREATE TRIGGER IF NOT EXISTS chats_lauf_eltern AFTER INSERT ON chats\n"
                       "WHEN NEW.eltern_chat_id IS NULL AND (NEW.lauf IS NOT NULL OR NEW.agent_id LIKE "
                       "'rollen:%' OR NEW.agent_id LIKE 'lokal:%')\n"
                       "BEGIN\n"
                       "  UPDATE chats SET manager_id=COALESCE(manager_id, (SELECT a.id {0})),\n"
                       "                   eltern_chat_id=(SELECT a.chat_id {0})\n"
                       "  WHERE id=NEW.id;\n"
                       "END;",
                       TOP_MANAGER);
}

void zeile(const std::string& text) {
    std::string z = text + "\n";
    std::fwrite(z.data(), 1, z.size(), stderr);
}

bool erledigt(SQLite::Database& v, const std::string& name) {
    try {
        SQLite::Statement s(v, "SELECT EXISTS(SELECT 1 FROM schema_stand WHERE name=?1)");
        s.bind(1, name);
        return s.executeStep() && s.getColumn(0).getInt() != 0;
    } catch (const SQLite::Exception&) {
        return false;
    }
}

void zuruecknehmen(SQLite::Database& v) {
    try {
        v.exec("ROLLBACK TO chat_ordnung; RELEASE chat_ordnung");
    } catch (const SQLite::Exception&) {
    }
}

// The copy holds sealed secrets: it is created empty with owner-only rights before SQLite fills it,
// so it is never readable by others, not even for a moment.
void sichern(SQLite::Database& v, const std::string& pfad) {
    if (pfad.empty() || pfad == ":memory:" || pfad.starts_with("file::memory:"))
        return;
    std::error_code f;
    if (!fs::is_regular_file(pfad, f) || fs::file_size(pfad, f) == 0 || f)
        return;
    const std::string ziel = pfad + ".vor-chat-ordnung";
    if (fs::exists(fs::symlink_status(ziel, f)))
        return;
    int fd = ::open(ziel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        zeile(fmt::format("chat_ordnung: Sicherung {}: {}", ziel, std::strerror(errno)));
        return;
    }
    ::close(fd);
    try {
        SQLite::Statement s(v, "VACUUM INTO ?1");
        s.bind(1, ziel);
        s.exec();
        zeile(fmt::format("chat_ordnung: Sicherung {} angelegt", ziel));
    } catch (const SQLite::Exception& e) {
        fs::remove(ziel, f);
        zeile(fmt::format("chat_ordnung: Sicherung {}: {}", ziel, e.what()));
    }
}

struct Schritt {
    const char* name;
    std::string (*koerper)(SQLite::Database&);
};

constexpr Schritt SCHRITTE[] = {
    {"chat_ordnung_1_eltern", schritt_eltern},
    {"chat_ordnung_2_projekte", projekte_zuordnen},
    {"chat_ordnung_3_themen", schritt_themen},
    {"chat_ordnung_4_loeschen", schritt_loeschen},
    {"chat_ordnung_5_unterprojekt", unterprojekt_setzen},
};

void fehlgeschlagen(const char* name, const std::string& fehler) {
    zeile(fmt::format("chat_ordnung {}: {} (zurueckgenommen, der naechste Start versucht es wieder)", name,
                      fehler));
}

nlohmann::json lauf_lesen(const std::optional<std::string>& lauf) {
    if (!lauf)
        return nullptr;
    auto wert = nlohmann::json::parse(*lauf, nullptr, false);
    return wert.is_discarded() ? nlohmann::json(nullptr) : wert;
}

std::optional<Manager> paar_lesen(SQLite::Statement& s) {
    if (!s.executeStep() || s.getColumn(0).isNull() || s.getColumn(1).isNull())
        return std::nullopt;
    return Manager{s.getColumn(0).getString(), s.getColumn(1).getString()};
}

std::optional<std::string> optional_lesen(SQLite::Database& v, const char* sql, const std::string& wert) {
    SQLite::Statement s(v, sql);
    s.bind(1, wert);
    if (!s.executeStep())
        return std::nullopt;
    return db::optional_text(s.getColumn(0));
}

// The role run's manager: by its agent, by the agent of its task, by its project.
std::optional<Manager> rollen_manager(SQLite::Database& v, const std::string& konto_id,
                                      const std::string& lauf_id) {
    std::optional<std::string> agent, aufgabe, projekt;
    try {
        SQLite::Statement s(v, "SELECT agent_id, aufgabe_id, projekt_id FROM rollen_laeufe WHERE id=?1");
        s.bind(1, lauf_id);
        if (!s.executeStep())
            return std::nullopt;
        agent = db::optional_text(s.getColumn(0));
        aufgabe = db::optional_text(s.getColumn(1));
        projekt = db::optional_text(s.getColumn(2));
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    if (agent && !agent->empty())
        if (auto m = laufzeit::manager_ueber_agent(v, *agent))
            return m;
    if (aufgabe && !aufgabe->empty()) {
        std::optional<std::string> aufgaben_agent;
        try {
            aufgaben_agent = optional_lesen(v, "SELECT agent_id FROM aufgaben WHERE id=?1", *aufgabe);
        } catch (const SQLite::Exception&) {
        }
        if (aufgaben_agent)
            if (auto m = laufzeit::manager_ueber_agent(v, *aufgaben_agent))
                return m;
    }
    if (projekt && !projekt->empty())
        return manager_nach_projekt(v, konto_id, *projekt);
    return std::nullopt;
}

std::optional<ManagerWahl> wahl(std::optional<Manager> m, const char* grund) {
    if (!m)
        return std::nullopt;
    return ManagerWahl{std::move(m->first), std::move(m->second), grund};
}

bool wortzeichen(UChar32 c) {
    return u_isalnum(c) != 0;
}

// Whether a short keyword stands in the text as a word of its own somewhere.
bool als_wort(std::string_view text, std::string_view wort) {
    const auto* roh = reinterpret_cast<const uint8_t*>(text.data());
    const auto laenge = static_cast<int32_t>(text.size());
    for (size_t stelle = text.find(wort); stelle != std::string_view::npos;
         stelle = text.find(wort, stelle + 1)) {
        bool vorne = true, hinten = true;
        if (stelle > 0) {
            auto i = static_cast<int32_t>(stelle);
            UChar32 c;
            U8_PREV(roh, 0, i, c);
            vorne = !wortzeichen(c);
        }
        const size_t ende = stelle + wort.size();
        if (ende < text.size()) {
            auto i = static_cast<int32_t>(ende);
            UChar32 c;
            U8_NEXT(roh, i, laenge, c);
            hinten = !wortzeichen(c);
        }
        if (vorne && hinten)
            return true;
    }
    return false;
}

} // namespace

const std::span<const Stichworte> PROJEKT_STICHWORTE{};

std::optional<std::string> text_glied(const nlohmann::json& objekt, const char* name) {
    if (!objekt.is_object())
        return std::nullopt;
    auto it = objekt.find(name);
    if (it == objekt.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> stichwort_projekt(std::string_view text, const projekt_liste::ProjektIndex& index,
                                             std::span<const Stichworte> tabelle) {
    if (index.namen.empty() || tabelle.empty())
        return std::nullopt;
    const std::string klein = lib::klein_unicode(text);
    for (const auto& zeile : tabelle) {
        auto ziel = index.namen.find(std::string(zeile.projekt));
        if (ziel == index.namen.end() && zeile.projekt == "zi-vododo")
            ziel = index.namen.find("zelta os");
        if (ziel == index.namen.end())
            continue;
        for (std::string_view wort : zeile.woerter) {
            const bool kurz = lib::zeichen_zaehlen(wort) < 4;
            if (kurz ? als_wort(klein, wort) : klein.find(wort) != std::string::npos)
                return ziel->second;
        }
    }
    return std::nullopt;
}

std::optional<std::string> stichwort_projekt_text(std::string text,
                                                  const projekt_liste::ProjektIndex& index) {
    return stichwort_projekt(text, index);
}

void log_schreiben(SQLite::Database& v, const std::string& schritt, const std::optional<std::string>& chat_id,
                   const std::optional<std::string>& nachricht_id, const std::optional<std::string>& alt,
                   const std::optional<std::string>& neu, const std::optional<std::string>& info) {
    try {
        SQLite::Statement s(v, "INSERT INTO chat_ordnung_log(ts, schritt, chat_id, nachricht_id, alt, neu, "
                               "info) VALUES (?1,?2,?3,?4,?5,?6,?7)");
        s.bind(1, lib::jetzt_text());
        s.bind(2, schritt);
        db::binden(s, 3, chat_id);
        db::binden(s, 4, nachricht_id);
        db::binden(s, 5, alt);
        db::binden(s, 6, neu);
        db::binden(s, 7, info);
        s.exec();
    } catch (const SQLite::Exception&) {
        // The log never fails the change it records.
    }
}

void einmal_ordnen(SQLite::Database& v, const std::string& pfad) {
    try {
        v.exec(trigger_text());
    } catch (const SQLite::Exception& e) {
        zeile(fmt::format("chat_ordnung: Trigger: {}", e.what()));
        return;
    }
    bool alle = true;
    for (const auto& s : SCHRITTE)
        if (!erledigt(v, s.name)) {
            alle = false;
            break;
        }
    if (alle)
        return;
    sichern(v, pfad);
    for (const auto& schritt : SCHRITTE) {
        if (erledigt(v, schritt.name))
            continue;
        try {
            v.exec("SAVEPOINT chat_ordnung");
        } catch (const SQLite::Exception& e) {
            fehlgeschlagen(schritt.name, e.what());
            return;
        }
        std::string ergebnis;
        try {
            ergebnis = schritt.koerper(v);
        } catch (const std::exception& e) {
            zuruecknehmen(v);
            fehlgeschlagen(schritt.name, e.what());
            return;
        }
        log_schreiben(v, schritt.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ergebnis);
        try {
            SQLite::Statement s(v, "INSERT OR IGNORE INTO schema_stand(name, at) VALUES (?1, ?2)");
            s.bind(1, schritt.name);
            s.bind(2, lib::jetzt_text());
            s.exec();
        } catch (const SQLite::Exception&) {
            // Without its marker the step runs again at the next open.
        }
        try {
            v.exec("RELEASE chat_ordnung");
        } catch (const SQLite::Exception& e) {
            zuruecknehmen(v);
            fehlgeschlagen(schritt.name, e.what());
            return;
        }
        zeile(fmt::format("chat_ordnung {}: {}", schritt.name, ergebnis));
    }
}

// ---------------------------------------------------------------- managers of run chats

std::optional<Manager> manager_nach_name(SQLite::Database& v, const std::string& konto_id,
                                         const std::string& name) {
    try {
        SQLite::Statement s(v, "SELECT id, chat_id FROM agenten WHERE konto_id=?1 AND art='manager' AND "
                               "lower(name)=lower(?2) LIMIT 1");
        s.bind(1, konto_id);
        s.bind(2, name);
        return paar_lesen(s);
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

std::optional<Manager> manager_nach_projekt(SQLite::Database& v, const std::string& konto_id,
                                            const std::string& projekt_id) {
    try {
        SQLite::Statement s(v, "SELECT id, chat_id FROM agenten WHERE konto_id=?1 AND projekt_id=?2 AND "
                               "art='manager' ORDER BY (eltern_id IS NULL) DESC, erstellt_at LIMIT 1");
        s.bind(1, konto_id);
        s.bind(2, projekt_id);
        return paar_lesen(s);
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

std::optional<Manager> main_manager(SQLite::Database& v, const std::string& konto_id) {
    try {
        SQLite::Statement s(v,
                            "SELECT a.id, a.chat_id FROM agenten a WHERE a.konto_id=?1 AND a.art='manager' "
                            "AND COALESCE(a.eltern_id,'')='' ORDER BY (a.name='Main') DESC, a.erstellt_at, "
                            "a.rowid LIMIT 1");
        s.bind(1, konto_id);
        return paar_lesen(s);
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

std::optional<ManagerWahl> manager_waehlen(SQLite::Database& v, const std::string& konto_id,
                                           const std::optional<std::string>& agent_id,
                                           const std::string& titel, const nlohmann::json& lauf) {
    const bool rollen = agent_id && agent_id->starts_with("rollen:");
    const bool lokal = agent_id && agent_id->starts_with("lokal:");
    if (!lokal) {
        if (agent_id && !rollen) {
            if (auto m = wahl(laufzeit::manager_ueber_agent(v, *agent_id), "agent"))
                return m;
        } else if (rollen) {
            if (auto m = wahl(rollen_manager(v, konto_id, agent_id->substr(7)), "rollen"))
                return m;
        }
        if (lauf.is_object()) {
            if (auto a = text_glied(lauf, "agent_id"); a && !a->empty())
                if (auto m = wahl(laufzeit::manager_ueber_agent(v, *a), "lauf"))
                    return m;
            if (auto p = text_glied(lauf, "projekt"); p && !p->empty())
                if (auto m = wahl(manager_nach_projekt(v, konto_id, *p), "lauf"))
                    return m;
            if (auto n = text_glied(lauf, "agent"); n && !n->empty() && !n->starts_with("agent-"))
                if (auto m = wahl(manager_nach_name(v, konto_id, *n), "lauf"))
                    return m;
        }
        if (std::string name = seitenleiste::name_aus_titel(titel); name != "Main")
            if (auto m = wahl(manager_nach_name(v, konto_id, name), "titel"))
                return m;
    }
    return wahl(main_manager(v, konto_id), "main");
}

bool chat_unterordnen(SQLite::Database& v, const std::string& chat_id) {
    try {
        SQLite::Statement s(v,
                            "SELECT konto_id, agent_id, COALESCE(titel,''), lauf, eltern_chat_id FROM chats "
                            "WHERE id=?1");
        s.bind(1, chat_id);
        if (!s.executeStep())
            return false;
        const std::string konto_id = s.getColumn(0).getString();
        const auto agent_id = db::optional_text(s.getColumn(1));
        const std::string titel = s.getColumn(2).getString();
        const auto lauf = db::optional_text(s.getColumn(3));
        s.reset();
        const auto m = manager_waehlen(v, konto_id, agent_id, titel, lauf_lesen(lauf));
        if (!m)
            return false;
        SQLite::Statement u(v, "UPDATE chats SET eltern_chat_id=?1, manager_id=?2 WHERE id=?3");
        u.bind(1, m->chat_id);
        u.bind(2, m->id);
        u.bind(3, chat_id);
        return u.exec() == 1;
    } catch (const SQLite::Exception&) {
        return false;
    }
}

// ---------------------------------------------------------------- step 1: parents

std::string schritt_eltern(SQLite::Database& v) {
    struct Zeile {
        std::string id, konto_id;
        std::optional<std::string> agent_id;
        std::string titel;
        std::optional<std::string> lauf;
    };
    std::vector<Zeile> zeilen;
    {
        SQLite::Statement s(v,
                            fmt::format("SELECT id, konto_id, agent_id, COALESCE(titel,''), lauf FROM chats "
                                        "c WHERE {} AND eltern_chat_id IS NULL",
                                        lauf_bedingung("c.")));
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                              db::optional_text(s.getColumn(2)), s.getColumn(3).getString(),
                              db::optional_text(s.getColumn(4))});
    }
    SQLite::Statement setzen(v, "UPDATE chats SET eltern_chat_id=?1, manager_id=COALESCE(manager_id, ?2) "
                                "WHERE id=?3");
    std::map<std::string, int64_t> je_grund;
    std::map<std::string, std::optional<Manager>> mains;
    int64_t ohne = 0;
    for (const auto& z : zeilen) {
        std::optional<ManagerWahl> m;
        if (z.agent_id && z.agent_id->starts_with("lokal:")) {
            auto it = mains.find(z.konto_id);
            if (it == mains.end())
                it = mains.emplace(z.konto_id, main_manager(v, z.konto_id)).first;
            m = wahl(it->second, "main");
        } else {
            m = manager_waehlen(v, z.konto_id, z.agent_id, z.titel, lauf_lesen(z.lauf));
        }
        if (!m) {
            ++ohne;
            continue;
        }
        setzen.reset();
        setzen.bind(1, m->chat_id);
        setzen.bind(2, m->id);
        setzen.bind(3, z.id);
        setzen.exec();
        ++je_grund[m->grund];
    }
    const int unteragenten = v.exec(
        "UPDATE chats SET eltern_chat_id=(SELECT p.chat_id FROM agenten h JOIN agenten p ON p.id=h.eltern_id "
        "WHERE h.chat_id=chats.id AND h.art='helfer' LIMIT 1), manager_id=(SELECT h.eltern_id FROM agenten h "
        "JOIN agenten p ON p.id=h.eltern_id WHERE h.chat_id=chats.id AND h.art='helfer' LIMIT 1) WHERE "
        "eltern_chat_id IS NULL AND EXISTS(SELECT 1 FROM agenten h JOIN agenten p ON p.id=h.eltern_id WHERE "
        "h.chat_id=chats.id AND h.art='helfer')");
    const int manager_chats =
        v.exec("UPDATE chats SET manager_id=(SELECT a.id FROM agenten a WHERE a.chat_id=chats.id AND "
               "a.art='manager') WHERE manager_id IS NULL AND EXISTS(SELECT 1 FROM agenten a WHERE "
               "a.chat_id=chats.id AND a.art='manager')");
    std::string liste;
    for (const auto& [grund, zahl] : je_grund)
        liste += fmt::format("{}{}: {}", liste.empty() ? "" : ", ", grund, zahl);
    return fmt::format("Laeufe zugeordnet ({}), Unteragenten {}, Manager-Chats {}, ohne Main {}", liste,
                       unteragenten, manager_chats, ohne);
}

// ---------------------------------------------------------------- step 2: projects

std::optional<std::string> erste_nutzer_nachricht(SQLite::Database& v, const std::string& chat_id) {
    return optional_lesen(v,
                          "SELECT substr(text,1,400) FROM nachrichten WHERE chat_id=?1 AND rolle='nutzer' "
                          "ORDER BY ts LIMIT 1",
                          chat_id);
}

std::string sonstiges_projekt(SQLite::Database& v, const std::string& konto_id) {
    {
        SQLite::Statement s(v, "SELECT id FROM projekte WHERE konto_id=?1 AND name=?2");
        s.bind(1, konto_id);
        s.bind(2, "Sonstiges");
        if (s.executeStep())
            return s.getColumn(0).getString();
    }
    const std::string id = lib::zufall_kennung(10);
    SQLite::Statement s(v, "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, art) VALUES "
                           "(?1,?2,?3,'projekte/sonstiges',?4,'sammel')");
    s.bind(1, id);
    s.bind(2, konto_id);
    s.bind(3, "Sonstiges");
    s.bind(4, lib::jetzt_text());
    s.exec();
    log_schreiben(v, "projekt_angelegt", std::nullopt, std::nullopt, std::nullopt, id,
                  fmt::format("{} fuer Konto {}", "Sonstiges", konto_id));
    return id;
}

std::string projekte_zuordnen(SQLite::Database& v) {
    std::map<std::string, projekt_liste::ProjektIndex> indizes;
    {
        SQLite::Statement s(v, "SELECT id, konto_id, name, ordner FROM projekte");
        while (s.executeStep()) {
            auto& index = indizes[s.getColumn(1).getString()];
            const std::string id = s.getColumn(0).getString();
            index.ids.insert(id);
            index.namen[lib::klein_unicode(s.getColumn(2).getString())] = id;
            index.ordner.emplace(projekt_liste::ordner_schluessel(s.getColumn(3).getString()), id);
        }
    }
    struct Zeile {
        std::string id, konto_id;
        std::optional<std::string> agent_id, manager_id;
        std::string titel;
        std::optional<std::string> lauf;
        bool lauf_chat;
    };
    std::vector<Zeile> zeilen;
    {
        SQLite::Statement s(v,
                            fmt::format("SELECT id, konto_id, agent_id, manager_id, COALESCE(titel,''), "
                                        "lauf, {} FROM chats c WHERE projekt_id IS NULL AND aufgegangen_in "
                                        "IS NULL",
                                        lauf_bedingung("c.")));
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                              db::optional_text(s.getColumn(2)), db::optional_text(s.getColumn(3)),
                              s.getColumn(4).getString(), db::optional_text(s.getColumn(5)),
                              s.getColumn(6).getInt() != 0});
    }
    SQLite::Statement setzen(v, "UPDATE chats SET projekt_id=?1 WHERE id=?2");
    const projekt_liste::ProjektIndex leer;
    std::map<std::string, std::string> sammel;
    int64_t zugeordnet = 0, sonstiges = 0;
    for (const auto& z : zeilen) {
        auto it = indizes.find(z.konto_id);
        const auto& index = it == indizes.end() ? leer : it->second;
        const auto bekannt = [&](const std::optional<std::string>& p) { return p && index.ids.contains(*p); };
        const nlohmann::json lauf = lauf_lesen(z.lauf);
        std::optional<std::string> projekt;
        if (auto p = text_glied(lauf, "projekt"); bekannt(p))
            projekt = p;
        if (!projekt && z.manager_id) {
            try {
                if (auto p = optional_lesen(v, "SELECT projekt_id FROM agenten WHERE id=?1", *z.manager_id);
                    bekannt(p))
                    projekt = p;
            } catch (const SQLite::Exception&) {
            }
        }
        if (!projekt && z.agent_id && z.agent_id->starts_with("rollen:")) {
            try {
                if (auto p = optional_lesen(v, "SELECT projekt_id FROM rollen_laeufe WHERE id=?1",
                                            z.agent_id->substr(7));
                    bekannt(p))
                    projekt = p;
            } catch (const SQLite::Exception&) {
            }
        }
        for (const char* glied : {"node_ordner", "ordner"}) {
            if (projekt)
                break;
            if (auto o = text_glied(lauf, glied)) {
                auto f = index.ordner.find(projekt_liste::ordner_schluessel(*o));
                if (f != index.ordner.end())
                    projekt = f->second;
            }
        }
        if (!projekt)
            projekt = stichwort_projekt(z.titel, index);
        if (!projekt && !z.agent_id && !z.lauf_chat)
            if (auto text = erste_nutzer_nachricht(v, z.id))
                projekt = stichwort_projekt(*text, index);
        const bool in_sammel = !projekt;
        if (in_sammel) {
            auto s = sammel.find(z.konto_id);
            if (s == sammel.end())
                s = sammel.emplace(z.konto_id, sonstiges_projekt(v, z.konto_id)).first;
            projekt = s->second;
        }
        setzen.reset();
        setzen.bind(1, *projekt);
        setzen.bind(2, z.id);
        setzen.exec();
        log_schreiben(v, "projekt", z.id, std::nullopt, std::nullopt, projekt,
                      in_sammel ? "sonstiges" : "zugeordnet");
        ++(in_sammel ? sonstiges : zugeordnet);
    }
    return fmt::format("Projekt zugeordnet: {}, unter Sonstiges: {}", zugeordnet, sonstiges);
}

// ---------------------------------------------------------------- step 3: topics

std::optional<Zusammenfuehrung> thema_zusammenfuehren(SQLite::Database& v, const std::string& konto_id,
                                                      const std::string& thema, bool pruefen,
                                                      int64_t jetzt_ms) {
    std::vector<std::pair<std::string, std::optional<std::string>>> gruppe;
    {
        SQLite::Statement s(v,
                            "SELECT id, projekt_id FROM chats WHERE konto_id=?1 AND thema=?2 AND agent_id IS "
                            "NULL AND lauf IS NULL AND eltern_chat_id IS NULL AND aufgegangen_in IS NULL "
                            "ORDER BY erstellt_at, rowid");
        s.bind(1, konto_id);
        s.bind(2, thema);
        while (s.executeStep())
            gruppe.emplace_back(s.getColumn(0).getString(), db::optional_text(s.getColumn(1)));
    }
    if (gruppe.size() < 2)
        return std::nullopt;
    if (pruefen) {
        const std::string grenze = lib::zeit_text_aus_ms(jetzt_ms - 120000);
        SQLite::Statement s(v,
                            "SELECT EXISTS(SELECT 1 FROM nachrichten WHERE chat_id=?1 AND (zustand='laeuft' "
                            "OR ts>?2))");
        for (const auto& [id, projekt] : gruppe) {
            s.reset();
            s.bind(1, id);
            s.bind(2, grenze);
            if (s.executeStep() && s.getColumn(0).getInt() != 0)
                return std::nullopt;
        }
    }
    Zusammenfuehrung z;
    z.ziel = gruppe.front().first;
    v.exec("SAVEPOINT chat_ordnung");
    try {
        std::optional<std::string> projekt = gruppe.front().second;
        SQLite::Statement verschieben(v, "UPDATE nachrichten SET herkunft_chat_id=COALESCE(herkunft_chat_id, "
                                         "chat_id), chat_id=?1 WHERE chat_id=?2");
        SQLite::Statement markieren(v, "UPDATE chats SET aufgegangen_in=?1 WHERE id=?2");
        for (size_t i = 1; i < gruppe.size(); ++i) {
            const auto& [id, eigenes] = gruppe[i];
            verschieben.reset();
            verschieben.bind(1, z.ziel);
            verschieben.bind(2, id);
            const int n = verschieben.exec();
            markieren.reset();
            markieren.bind(1, z.ziel);
            markieren.bind(2, id);
            markieren.exec();
            log_schreiben(v, "zusammenfuehren", id, std::nullopt, id, z.ziel,
                          fmt::format("{} Nachrichten verschoben, Thema {}", n, thema));
            if (!projekt && eigenes)
                projekt = eigenes;
            z.verschoben.push_back(id);
            z.nachrichten_zahl += n;
        }
        SQLite::Statement s(v, "UPDATE chats SET projekt_id=COALESCE(projekt_id, ?1) WHERE id=?2");
        db::binden(s, 1, projekt);
        s.bind(2, z.ziel);
        s.exec();
    } catch (...) {
        zuruecknehmen(v);
        throw;
    }
    v.exec("RELEASE chat_ordnung");
    return z;
}

std::string schritt_themen(SQLite::Database& v) {
    std::vector<std::pair<std::string, std::string>> chats;
    {
        SQLite::Statement s(
            v, "SELECT id, COALESCE(titel,'') FROM chats WHERE agent_id IS NULL AND lauf IS NULL");
        while (s.executeStep())
            chats.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
    }
    {
        SQLite::Statement setzen(v, "UPDATE chats SET thema=?1 WHERE id=?2");
        for (const auto& [id, titel] : chats) {
            setzen.reset();
            db::binden(setzen, 1, chats::thema_bilden(titel));
            setzen.bind(2, id);
            setzen.exec();
        }
    }
    std::vector<std::pair<std::string, std::string>> gruppen;
    {
        SQLite::Statement s(v,
                            "SELECT konto_id, thema FROM chats WHERE thema IS NOT NULL AND agent_id IS NULL "
                            "AND lauf IS NULL AND eltern_chat_id IS NULL AND aufgegangen_in IS NULL\n"
                            "GROUP BY konto_id, thema HAVING COUNT(*) > 1");
        while (s.executeStep())
            gruppen.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
    }
    int64_t themen = 0, verschoben = 0, nachrichten = 0;
    for (const auto& [konto, thema] : gruppen)
        if (auto z = thema_zusammenfuehren(v, konto, thema, false, 0)) {
            ++themen;
            verschoben += static_cast<int64_t>(z->verschoben.size());
            nachrichten += z->nachrichten_zahl;
        }
    return fmt::format("Themen gesetzt: {}, zusammengefuehrt: {} Themen, {} Chats, {} Nachrichten verschoben",
                       chats.size(), themen, verschoben, nachrichten);
}

void themen_buendeln(ereignisse::ServerZustand& zustand, int64_t& letzter_lauf_s, int64_t jetzt_ms) {
    const int64_t jetzt_s = jetzt_ms / 1000;
    if (jetzt_s - letzter_lauf_s < 60)
        return;
    letzter_lauf_s = jetzt_s;
    std::vector<std::string> konten;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        std::vector<std::pair<std::string, std::string>> gruppen;
        try {
            SQLite::Statement s(
                v, "SELECT konto_id, thema FROM chats WHERE thema IS NOT NULL AND agent_id IS "
                   "NULL AND lauf IS NULL AND eltern_chat_id IS NULL AND aufgegangen_in IS NULL\n"
                   "GROUP BY konto_id, thema HAVING COUNT(*) > 1 LIMIT 20");
            while (s.executeStep())
                gruppen.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
        } catch (const SQLite::Exception&) {
            gruppen.clear();
        }
        for (const auto& [konto, thema] : gruppen) {
            try {
                if (thema_zusammenfuehren(v, konto, thema, true, jetzt_ms) &&
                    std::find(konten.begin(), konten.end(), konto) == konten.end())
                    konten.push_back(konto);
            } catch (const std::exception&) {
                // The group stays as it was and comes back in a later pass.
            }
        }
    }
    for (const auto& konto : konten)
        ereignisse::senden(zustand, konto, {{"art", "chats"}});
}

void themen_buendeln(ereignisse::ServerZustand& zustand) {
    static int64_t letzter_lauf_s = 0;
    themen_buendeln(zustand, letzter_lauf_s, lib::jetzt_ms());
}

// ---------------------------------------------------------------- step 4: released deletions

std::string freigegebene_loeschen(SQLite::Database& v, std::span<const std::string> chats,
                                  std::span<const std::string> nachrichten) {
    uint32_t geloescht = 0, mit_agent = 0, uebersprungen = 0, nachrichten_weg = 0;
    for (const auto& chat : chats) {
        std::optional<std::string> titel;
        std::string konto;
        {
            SQLite::Statement s(v, "SELECT titel, konto_id FROM chats WHERE id=?1");
            s.bind(1, chat);
            if (!s.executeStep())
                continue;
            titel = db::optional_text(s.getColumn(0));
            konto = s.getColumn(1).getString();
        }
        bool leer;
        {
            SQLite::Statement s(v, "SELECT NOT EXISTS(SELECT 1 FROM nachrichten WHERE chat_id=?1)");
            s.bind(1, chat);
            s.executeStep();
            leer = s.getColumn(0).getInt() != 0;
        }
        std::optional<std::string> agent;
        {
            SQLite::Statement s(v, "SELECT id FROM agenten WHERE chat_id=?1");
            s.bind(1, chat);
            if (s.executeStep())
                agent = s.getColumn(0).getString();
        }
        if (leer && agent) {
            SQLite::Statement s(
                v, "SELECT NOT EXISTS(SELECT 1 FROM aufgaben WHERE agent_id=?1) AND NOT "
                   "EXISTS(SELECT 1 FROM rollen_laeufe WHERE agent_id=?1)\nAND NOT EXISTS(SELECT "
                   "1 FROM agenten WHERE eltern_id=?1) AND NOT EXISTS(SELECT 1 FROM chats WHERE "
                   "agent_id=?1 AND id<>?2)");
            s.bind(1, *agent);
            s.bind(2, chat);
            s.executeStep();
            leer = s.getColumn(0).getInt() != 0;
        }
        if (!leer) {
            log_schreiben(v, "loeschen_uebersprungen", chat, std::nullopt, titel, std::nullopt,
                          "Chat hat Nachrichten oder sein Agent hat Inhalt");
            ++uebersprungen;
            continue;
        }
        log_schreiben(v, "loeschen_chat", chat, std::nullopt, titel, std::nullopt,
                      fmt::format("leerer Chat, Konto {}, Agent {}", konto, agent.value_or("-")));
        if (agent)
            ++mit_agent;
        SQLite::Statement s(v, "DELETE FROM chats WHERE id=?1");
        s.bind(1, chat);
        s.exec();
        ++geloescht;
    }
    for (const auto& id : nachrichten) {
        std::string chat, text;
        {
            SQLite::Statement s(v, "SELECT chat_id, substr(text,1,60) FROM nachrichten WHERE id=?1 AND NOT "
                                   "EXISTS(SELECT 1 FROM chats WHERE id=nachrichten.chat_id)");
            s.bind(1, id);
            if (!s.executeStep())
                continue;
            chat = s.getColumn(0).getString();
            text = s.getColumn(1).getString();
        }
        log_schreiben(v, "loeschen_nachricht", chat, id, text, std::nullopt,
                      "chat_id zeigte auf keinen Chat");
        SQLite::Statement s(v, "DELETE FROM nachrichten WHERE id=?1");
        s.bind(1, id);
        s.exec();
        ++nachrichten_weg;
    }
    return fmt::format("Chats geloescht: {} (davon mit leerem Agenten: {}), uebersprungen: {}, Nachrichten "
                       "geloescht: {}",
                       geloescht, mit_agent, uebersprungen, nachrichten_weg);
}

std::string schritt_loeschen(SQLite::Database& v) {
    // The ids released for deletion are rows of one installation; this build releases none.
    static const std::vector<std::string> chats, nachrichten;
    return freigegebene_loeschen(v, chats, nachrichten);
}

// ---------------------------------------------------------------- step 5

std::string unterprojekt_setzen(SQLite::Database& v) {
    const int n = v.exec("UPDATE projekte SET eltern_id=(SELECT p2.id FROM projekte p2 WHERE "
                         "p2.konto_id=projekte.konto_id AND p2.name='Zelta OS')\nWHERE name='Glutofen' AND "
                         "eltern_id IS NULL AND EXISTS(SELECT 1 FROM projekte p2 WHERE "
                         "p2.konto_id=projekte.konto_id AND p2.name='Zelta OS')");
    return fmt::format("Glutofen als Unterprojekt von Zelta OS: {}", n);
}

} // namespace chat_ordnung
