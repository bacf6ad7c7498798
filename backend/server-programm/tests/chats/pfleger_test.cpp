// Events for the keeper of the decision book, the owner's entries in a manager's book, and the
// hand-over of waiting follow-up messages into a starting run.
#include "chats/lauf_nachricht.hpp"
#include "chats/pfleger.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

const std::string GEHEIMNIS = "sk-ant-api03-" + std::string(24, 'x');

std::string wiederholen(std::string_view stueck, size_t n) {
    std::string aus;
    for (size_t i = 0; i < n; ++i)
        aus += stueck;
    return aus;
}

class PflegerDb : public test::DatenbankTest {
  protected:
    void SetUp() override { test::konto_anlegen(*datenbank, {.id = "k"}); }
    // The server state's clock as the message paths hand it in (2030-06-01T12:00:00.000Z).
    lib::Handuhr uhr{1906545600000};
    int64_t jetzt() const { return uhr.jetzt_ms(); }

    void chat(const std::string& id) { test::chat_anlegen(*datenbank, {.id = id, .konto = "k"}); }

    void agent(const std::string& id, const std::string& art, const std::string& chat_id,
               const std::string& eltern = "NULL") {
        exec(fmt::format("INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) "
                         "VALUES ('{0}', 'k', '{1}', 'Name {0}', '{2}', {3}, 't')",
                         id, art, chat_id, eltern));
    }

    struct Ereignis {
        std::string id, agent_id, art, text, ts;
        int64_t verarbeitet;
    };
    std::vector<Ereignis> ereignisse() {
        auto db = datenbank->sperren();
        SQLite::Statement s(
            db.verbindung(),
            "SELECT id, agent_id, art, text, ts, verarbeitet FROM pfleger_ereignisse ORDER BY rowid");
        std::vector<Ereignis> liste;
        while (s.executeStep())
            liste.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                             s.getColumn(2).getString(), s.getColumn(3).getString(),
                             s.getColumn(4).getString(), s.getColumn(5).getInt64()});
        return liste;
    }

    int64_t zahl(const std::string& sql) {
        auto db = datenbank->sperren();
        SQLite::Statement s(db.verbindung(), sql);
        EXPECT_TRUE(s.executeStep());
        return s.getColumn(0).getInt64();
    }
};

TEST_F(PflegerDb, EreignisText) {
    struct Fall {
        const char* name;
        std::string text;
        std::optional<std::string> gespeichert; // none: no row
    };
    const Fall faelle[] = {
        {"14 Zeichen mit Zeilenumbrüchen drumherum", "\n\n  abcdefghijklmn \n", std::nullopt},
        {"15 Zeichen", "\nabcdefghijklmno\n", "abcdefghijklmno"},
        {"14 Umlaute", wiederholen("ä", 14), std::nullopt},
        {"15 Umlaute", wiederholen("ä", 15), wiederholen("ä", 15)},
        {"Leerraum zählt nach dem Zusammenziehen", "ab  cd\t\tef\n\ngh ij", std::nullopt},
        {"Leerraum zusammengezogen", "Zeile eins\n\n\tZeile\u00a0zwei \r\n  Ende",
         "Zeile eins Zeile zwei Ende"},
        {"2000 Zeichen werden 600", wiederholen("x", 2000), wiederholen("x", 600)},
        {"2000 Umlaute werden 600 Zeichen", wiederholen("ö", 2000), wiederholen("ö", 600)},
        {"Geheimnis maskiert", "Mein Schlüssel ist " + GEHEIMNIS + " bitte nutzen",
         "Mein Schlüssel ist [GEHEIM] bitte nutzen"},
        // Masked before the cut: no part of the secret survives at the end.
        {"Geheimnis an der Schnittkante", wiederholen("a", 595) + " " + GEHEIMNIS,
         wiederholen("a", 595) + " [GEH"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        exec("DELETE FROM pfleger_ereignisse");
        {
            auto db = datenbank->sperren();
            chats::pfleger_ereignis_melden(db, "agent-1", "ki", f.text, jetzt());
        }
        auto liste = ereignisse();
        if (!f.gespeichert) {
            EXPECT_TRUE(liste.empty());
            continue;
        }
        ASSERT_EQ(liste.size(), 1u);
        EXPECT_EQ(liste[0].text, *f.gespeichert);
        EXPECT_EQ(liste[0].agent_id, "agent-1");
        EXPECT_EQ(liste[0].art, "ki");
        EXPECT_EQ(liste[0].verarbeitet, 0);
        EXPECT_EQ(liste[0].id.size(), 16u);
        EXPECT_EQ(liste[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(liste[0].ts, lib::zeit_text_aus_ms(jetzt()));
        uhr.vorstellen(std::chrono::seconds(1));
    }
}

TEST_F(PflegerDb, FehlschlagStoertNicht) {
    exec("DROP TABLE pfleger_ereignisse");
    auto db = datenbank->sperren();
    EXPECT_NO_THROW(chats::pfleger_ereignis_melden(db, "a", "ki", "ein genügend langer Text", jetzt()));
}

TEST_F(PflegerDb, ChatAgentFinden) {
    chat("c-manager");
    chat("c-helfer");
    chat("c-frei");
    agent("m", "manager", "c-manager");
    agent("h", "helfer", "c-helfer", "'m'");
    auto db = datenbank->sperren();
    EXPECT_EQ(chats::chat_agent_finden(db, "c-manager"), "m");
    EXPECT_EQ(chats::chat_agent_finden(db, "c-helfer"), "m");
    EXPECT_EQ(chats::chat_agent_finden(db, "c-frei"), std::nullopt);
}

TEST_F(PflegerDb, NutzerEreignis) {
    chat("c-manager");
    chat("c-helfer");
    chat("c-frei");
    agent("m", "manager", "c-manager");
    agent("h", "helfer", "c-helfer", "'m'");
    const std::string text = "Bitte baue die Anmeldung um, " + GEHEIMNIS + " ist der Schlüssel.";
    const std::string maskiert = "Bitte baue die Anmeldung um, [GEHEIM] ist der Schlüssel.";

    struct Fall {
        const char* name;
        const char* chat;
        bool owner;
        std::optional<std::string> agent; // agent of the event, none: no event
        bool buch;                        // entry in the manager's book
    };
    const Fall faelle[] = {
        {"Chat ohne Agent", "c-frei", true, std::nullopt, false},
        {"Nutzer beim Manager", "c-manager", false, "m", false},
        {"Owner beim Manager", "c-manager", true, "m", true},
        // The helper's chat has no manager of its own: the event goes to the parent, no book entry.
        {"Owner beim Helfer", "c-helfer", true, "m", false},
        {"Nutzer beim Helfer", "c-helfer", false, "m", false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        exec("DELETE FROM pfleger_ereignisse");
        exec("DELETE FROM entscheidungen");
        {
            auto db = datenbank->sperren();
            chats::nutzer_ereignis_melden(db, f.chat, f.owner, text, jetzt());
        }
        auto liste = ereignisse();
        if (!f.agent) {
            EXPECT_TRUE(liste.empty());
        } else {
            ASSERT_EQ(liste.size(), 1u);
            EXPECT_EQ(liste[0].agent_id, *f.agent);
            EXPECT_EQ(liste[0].art, f.owner ? "owner" : "nutzer");
            EXPECT_EQ(liste[0].text, maskiert);
        }
        EXPECT_EQ(zahl("SELECT count(*) FROM entscheidungen"), f.buch ? 1 : 0);
        if (f.buch) {
            auto db = datenbank->sperren();
            SQLite::Statement s(
                db.verbindung(),
                "SELECT agent_id, von, an, text, status, owner, schritte FROM entscheidungen");
            ASSERT_TRUE(s.executeStep());
            EXPECT_EQ(s.getColumn(0).getString(), "m");
            EXPECT_EQ(s.getColumn(1).getString(), "owner");
            EXPECT_EQ(s.getColumn(2).getString(), "Name m");
            EXPECT_EQ(s.getColumn(3).getString(), maskiert);
            EXPECT_EQ(s.getColumn(4).getString(), "gilt");
            EXPECT_EQ(s.getColumn(5).getInt(), 1);
        }
    }

    // A short owner word is too short for the keeper but still goes into the manager's book.
    exec("DELETE FROM pfleger_ereignisse");
    exec("DELETE FROM entscheidungen");
    {
        auto db = datenbank->sperren();
        chats::nutzer_ereignis_melden(db, "c-manager", true, "Ja, mach.", jetzt());
    }
    EXPECT_TRUE(ereignisse().empty());
    EXPECT_EQ(zahl("SELECT count(*) FROM entscheidungen WHERE text='Ja, mach.' AND owner=1"), 1);

    // The send operation's name for the same step.
    exec("DELETE FROM pfleger_ereignisse");
    {
        auto db = datenbank->sperren();
        chats::nutzernachricht_nachbereiten(db, "c-manager", false, text, jetzt());
    }
    ASSERT_EQ(ereignisse().size(), 1u);
    EXPECT_EQ(ereignisse()[0].art, "nutzer");
}

TEST_F(PflegerDb, OwnerBuchFehlerLaesstEreignis) {
    chat("c");
    agent("m", "manager", "c");
    exec("DROP TABLE entscheidungen");
    {
        auto db = datenbank->sperren();
        chats::nutzer_ereignis_melden(db, "c", true, "Eine ausreichend lange Owner-Nachricht", jetzt());
    }
    auto liste = ereignisse();
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0].art, "owner");
}

TEST_F(PflegerDb, EntscheidungEintragen) {
    struct Fall {
        const char* von;
        std::string text;
        bool geschrieben;
        int owner;
    };
    const Fall faelle[] = {
        {"owner", "Nur noch kleine Schritte.", true, 1},
        {"OWNER", "Nur noch kleine Schritte.", true, 1},
        {" Owner ", "Nur noch kleine Schritte.", true, 1},
        {"pfleger", "Nur noch kleine Schritte.", true, 0},
        {"owner", " \n\t ", false, 0},
        {"owner", "", false, 0},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.von + std::string(" / ") + f.text);
        exec("DELETE FROM entscheidungen");
        auto db = datenbank->sperren();
        auto e = entscheidungen::eintragen(db, "m", f.von, "Manager", f.text, jetzt());
        EXPECT_EQ(e.id.has_value(), f.geschrieben);
        SQLite::Statement s(db.verbindung(), "SELECT id, owner, status FROM entscheidungen");
        if (!f.geschrieben) {
            EXPECT_EQ(e.fehler, "Eintrag ist leer.");
            EXPECT_FALSE(s.executeStep());
            continue;
        }
        ASSERT_TRUE(s.executeStep());
        EXPECT_EQ(s.getColumn(0).getString(), *e.id);
        EXPECT_EQ(e.id->size(), 20u);
        EXPECT_EQ(s.getColumn(1).getInt(), f.owner);
        EXPECT_EQ(s.getColumn(2).getString(), "gilt");
    }
}

// ---------------------------------------------------------------- waiting follow-up messages

class NachschubDb : public PflegerDb {
  protected:
    void SetUp() override {
        PflegerDb::SetUp();
        chat("c");
        chat("anderer");
        agent("ag", "manager", "c");
        aufgabe("eigene", "laeuft");
        aufgabe("fremde", "wartet");
    }

    void aufgabe(const std::string& id, const std::string& zustand) {
        exec(fmt::format("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) "
                         "VALUES ('{}', 'k', 'ag', 'hand', 't', '{}', 't')",
                         id, zustand));
    }

    void wartend(const std::string& id, const std::string& chat_id, const std::string& aufgabe_id,
                 const std::string& erstellt, const std::string& text) {
        exec(fmt::format("INSERT INTO lauf_nachschub(id, konto_id, chat_id, aufgabe_id, text, erstellt_at) "
                         "VALUES ('{}', 'k', '{}', {}, '{}', '{}')",
                         id, chat_id, aufgabe_id, text, erstellt));
    }

    std::vector<std::string> einreihen(const std::optional<std::string>& aufgabe_id, uint64_t erwartet) {
        lauf_nachricht::Nachschubschlange schlange;
        auto db = datenbank->sperren();
        EXPECT_EQ(lauf_nachricht::wartende_einreihen(db, "c", aufgabe_id, schlange), erwartet);
        return {schlange.texte.begin(), schlange.texte.end()};
    }

    std::optional<std::string> zugestellt(const std::string& id) {
        auto db = datenbank->sperren();
        SQLite::Statement s(db.verbindung(), "SELECT zugestellt_at FROM lauf_nachschub WHERE id=?1");
        s.bind(1, id);
        EXPECT_TRUE(s.executeStep());
        return db::optional_text(s.getColumn(0));
    }
};

TEST_F(NachschubDb, OhneZeilen) {
    lauf_nachricht::Nachschubschlange schlange;
    schlange.texte.push_back("schon da");
    auto db = datenbank->sperren();
    EXPECT_EQ(lauf_nachricht::wartende_einreihen(db, "c", std::nullopt, schlange), 0u);
    EXPECT_EQ(schlange.texte, std::deque<std::string>{"schon da"});
}

TEST_F(NachschubDb, ReihenfolgeUndZustellung) {
    // Inserted out of time order; two share the same creation time.
    wartend("n3", "c", "NULL", "2026-01-03T00:00:00.000Z", "drei");
    wartend("n1", "c", "NULL", "2026-01-01T00:00:00.000Z", "eins");
    wartend("n2b", "c", "NULL", "2026-01-02T00:00:00.000Z", "zwei-a");
    wartend("n2a", "c", "NULL", "2026-01-02T00:00:00.000Z", "zwei-b");
    wartend("x", "anderer", "NULL", "2026-01-01T00:00:00.000Z", "anderer chat");
    exec("INSERT INTO lauf_nachschub(id, konto_id, chat_id, text, erstellt_at, zugestellt_at) "
         "VALUES ('alt', 'k', 'c', 'schon zugestellt', '2026-01-01T00:00:00.000Z', "
         "'2026-01-01T00:00:01.000Z')");

    EXPECT_EQ(einreihen(std::nullopt, 4), (std::vector<std::string>{"eins", "zwei-a", "zwei-b", "drei"}));
    auto zeit = zugestellt("n1");
    ASSERT_TRUE(zeit);
    EXPECT_EQ(zeit->size(), 24u);
    for (const char* id : {"n2b", "n2a", "n3"})
        EXPECT_EQ(zugestellt(id), zeit) << id;
    EXPECT_EQ(zugestellt("x"), std::nullopt);
    EXPECT_EQ(zugestellt("alt"), "2026-01-01T00:00:01.000Z");
    // Delivered once only.
    EXPECT_TRUE(einreihen(std::nullopt, 0).empty());
}

TEST_F(NachschubDb, AufgabenFilter) {
    // A task in the collected state is allowed by no constraint of the current schema; the query
    // still honours it, so it is written here past the check.
    exec("PRAGMA ignore_check_constraints=ON");
    aufgabe("gesammelt", "gesammelt");
    exec("PRAGMA ignore_check_constraints=OFF");
    wartend("frei", "c", "NULL", "2026-01-01T00:00:00.000Z", "für jeden Lauf");
    wartend("eigen", "c", "'eigene'", "2026-01-02T00:00:00.000Z", "für die eigene Aufgabe");
    wartend("fremd", "c", "'fremde'", "2026-01-03T00:00:00.000Z", "für die fremde Aufgabe");
    wartend("ges", "c", "'gesammelt'", "2026-01-04T00:00:00.000Z", "für die gesammelte Aufgabe");

    EXPECT_EQ(einreihen(std::nullopt, 2),
              (std::vector<std::string>{"für jeden Lauf", "für die gesammelte Aufgabe"}));
    EXPECT_EQ(einreihen(std::string("eigene"), 1), (std::vector<std::string>{"für die eigene Aufgabe"}));
    EXPECT_EQ(zugestellt("fremd"), std::nullopt);
    EXPECT_EQ(einreihen(std::string("fremde"), 1), (std::vector<std::string>{"für die fremde Aufgabe"}));
}

TEST_F(NachschubDb, MarkeScheitertZeileWartetWeiter) {
    wartend("n1", "c", "NULL", "2026-01-01T00:00:00.000Z", "eins");
    exec("CREATE TRIGGER sperre BEFORE UPDATE ON lauf_nachschub BEGIN SELECT RAISE(ABORT, 'gesperrt'); END");
    EXPECT_EQ(einreihen(std::nullopt, 1), (std::vector<std::string>{"eins"}));
    EXPECT_EQ(zugestellt("n1"), std::nullopt);
    exec("DROP TRIGGER sperre");
    EXPECT_EQ(einreihen(std::nullopt, 1), (std::vector<std::string>{"eins"}));
    EXPECT_TRUE(zugestellt("n1"));
}

TEST_F(NachschubDb, AbfrageScheitert) {
    wartend("n1", "c", "NULL", "2026-01-01T00:00:00.000Z", "eins");
    exec("ALTER TABLE lauf_nachschub RENAME TO lauf_nachschub_weg");
    EXPECT_TRUE(einreihen(std::nullopt, 0).empty());
}

} // namespace
