// Thinking level of a message: the check of a requested level, the max release, the stored manager
// level, the automatic level from the chat's history, the top-tier test and the fitting to a model.
#include "chats/denkstufe.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

constexpr const char* FREIGABE_TEXT = "Die Stufe max ist teuer und braucht eine Freigabe. Bitte high wählen.";

TEST(ChatsDenkstufe, Pruefen) {
    struct Fall {
        const char* name;
        bool ohne_agent;
        bool fremdes_abo;
        bool freigabe;
        int64_t ms_uebrig;
        std::optional<std::string> angefragt;
        std::optional<std::string> stufe; // when accepted
        uint16_t status = 0;              // when refused
        const char* kennung = "";
    };
    const Fall faelle[] = {
        {"ohne Angabe", true, false, false, 0, std::nullopt, std::nullopt},
        {"leer", true, false, false, 0, "", std::nullopt},
        {"nur Leerraum", true, false, false, 0, " \t ", std::nullopt},
        {"auto", true, false, false, 0, "auto", std::nullopt},
        {"high mit Leerraum", true, false, false, 0, "  high ", "high"},
        {"low", true, false, false, 0, "low", "low"},
        {"medium", false, true, false, 0, "medium", "medium"},
        {"xhigh", true, false, false, 0, "xhigh", "xhigh"},
        {"High", true, false, false, 0, "High", std::nullopt, 400, "denk_unbekannt"},
        {"AUTO", true, false, false, 0, "AUTO", std::nullopt, 400, "denk_unbekannt"},
        {"Unsinn", false, false, true, 1000, "ultra", std::nullopt, 400, "denk_unbekannt"},
        {"max ohne Agent trotz Freigabe", true, false, true, 300000, "max", std::nullopt, 400,
         "denk_max_freigabe"},
        {"max ohne Agent, fremdes Abo", true, true, true, 300000, "max", std::nullopt, 400,
         "denk_max_freigabe"},
        {"max ohne Freigabe", false, false, false, 0, "max", std::nullopt, 400, "denk_max_freigabe"},
        {"max mit laufender Freigabe", false, false, true, 300000, " max ", "max"},
        {"max nach abgelaufener Freigabe", false, false, true, 0, "max", "high"},
        {"max auf fremdem Abo mit Freigabe", false, true, true, 300000, "max", std::nullopt, 403,
         "denk_max_gesperrt"},
        {"max auf fremdem Abo ohne Freigabe", false, true, false, 0, "max", std::nullopt, 403,
         "denk_max_gesperrt"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (f.status == 0) {
            EXPECT_EQ(
                chats::denkstufe_pruefen(f.ohne_agent, f.fremdes_abo, f.freigabe, f.ms_uebrig, f.angefragt),
                f.stufe);
            continue;
        }
        try {
            chats::denkstufe_pruefen(f.ohne_agent, f.fremdes_abo, f.freigabe, f.ms_uebrig, f.angefragt);
            ADD_FAILURE() << "kein Fehler";
        } catch (const lib::Fehler& e) {
            EXPECT_EQ(e.status, f.status);
            EXPECT_STREQ(e.kennung, f.kennung);
            if (std::string_view(f.kennung) == "denk_unbekannt")
                EXPECT_EQ(e.meldung,
                          "Diese Denk-Stufe gibt es nicht. Erlaubt: Automatisch, low, medium, high.");
            else if (std::string_view(f.kennung) == "denk_max_freigabe")
                EXPECT_EQ(e.meldung, FREIGABE_TEXT);
            else
                EXPECT_EQ(e.meldung, "Die Stufe max ist auf diesem Abo gesperrt.");
        }
    }
}

// The release table is process-wide, so each case uses an account id of its own.
TEST(ChatsDenkstufe, MaxFreigabe) {
    const int64_t t = 1'800'000'000'000;
    EXPECT_FALSE(chats::max_freigabe_lesen("freigabe-nie", t).da);

    chats::max_freigabe_setzen("freigabe-a", t);
    struct Fall {
        int64_t spaeter_ms;
        int64_t uebrig;
        std::optional<std::string> stufe; // of "max" in an agent's chat at that time
    };
    const Fall faelle[] = {
        {0, 600000, "max"},  {5 * 60000, 300000, "max"}, {600000 - 1, 1, "max"},
        {600000, 0, "high"}, {11 * 60000, 0, "high"}, // a passed release stays and reads as zero left
    };
    for (const auto& f : faelle) {
        auto r = chats::max_freigabe_lesen("freigabe-a", t + f.spaeter_ms);
        EXPECT_TRUE(r.da) << f.spaeter_ms;
        EXPECT_EQ(r.ms_uebrig, f.uebrig) << f.spaeter_ms;
        EXPECT_EQ(chats::denkstufe_pruefen(false, false, r.da, r.ms_uebrig, "max"), f.stufe) << f.spaeter_ms;
    }
    // Another account is not released by it.
    EXPECT_FALSE(chats::max_freigabe_lesen("freigabe-b", t).da);

    // A new release replaces the old end.
    chats::max_freigabe_setzen("freigabe-a", t + 20 * 60000);
    auto r = chats::max_freigabe_lesen("freigabe-a", t + 25 * 60000);
    EXPECT_TRUE(r.da);
    EXPECT_EQ(r.ms_uebrig, 300000);
}

class DenkstufeDb : public test::DatenbankTest {
  protected:
    void SetUp() override { test::konto_anlegen(*datenbank, {.id = "k"}); }

    void chat(const std::string& id) { test::chat_anlegen(*datenbank, {.id = id, .konto = "k"}); }

    // A chat owned by a new agent of the given kind.
    void agenten_chat(const std::string& chat_id, const std::string& agent_id, const std::string& art) {
        test::chat_anlegen(*datenbank, {.id = chat_id, .konto = "k", .agent_id = agent_id});
        exec(fmt::format(
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES ('{0}', 'k', "
            "'{1}', '{0}', '{2}', 't')",
            agent_id, art, chat_id));
    }

    // Answers of the chat, oldest first.
    void antworten(const std::string& chat_id, const std::vector<std::string>& zustaende) {
        for (const auto& z : zustaende)
            test::nachricht_anlegen(*datenbank, {.chat = chat_id, .rolle = "ki", .zustand = z});
    }
};

TEST_F(DenkstufeDb, Automatisch) {
    struct Fall {
        const char* name;
        std::vector<std::string> verlauf; // oldest first
        std::optional<std::string> explizit;
        std::string erwartet;
    };
    const Fall faelle[] = {
        {"keine Antwort", {}, std::nullopt, "low"},
        {"zuletzt fertig", {"fehler", "fertig"}, std::nullopt, "low"},
        {"zuletzt fehler, davor fertig", {"fertig", "fehler"}, std::nullopt, "medium"},
        {"zwei Fehlschläge", {"abgebrochen", "fehler"}, std::nullopt, "high"},
        {"nur die letzten zwei zählen", {"fehler", "fehler", "fehler"}, std::nullopt, "high"},
        {"eine abgebrochene", {"abgebrochen"}, std::nullopt, "medium"},
        {"laufende zählt nicht", {"fertig", "fehler", "laeuft"}, std::nullopt, "medium"},
        {"laufende verdrängt keine", {"fehler", "fehler", "laeuft"}, std::nullopt, "high"},
        {"explizit high", {}, "high", "high"},
        {"explizit max", {"fehler", "fehler"}, "max", "max"},
        {"explizit low trotz Fehlschlägen", {"fehler", "fehler"}, "low", "low"},
        {"xhigh wird automatisch", {"fertig", "fehler"}, "xhigh", "medium"},
        {"unbekannt wird automatisch", {"fehler", "fehler"}, "High", "high"},
    };
    int n = 0;
    for (const auto& f : faelle) {
        std::string id = "c" + std::to_string(n++);
        chat(id);
        antworten(id, f.verlauf);
        auto db = datenbank->sperren();
        EXPECT_EQ(chats::denkstufe_automatisch(db, id, f.explizit), f.erwartet) << f.name;
    }
}

TEST_F(DenkstufeDb, AutomatischManagerChat) {
    agenten_chat("cm", "am", "manager");
    antworten("cm", {"fehler", "fehler"});
    agenten_chat("ch", "ah", "helfer");
    antworten("ch", {"fehler", "fehler"});
    auto db = datenbank->sperren();
    EXPECT_EQ(chats::denkstufe_automatisch(db, "cm", std::nullopt), "low");
    EXPECT_EQ(chats::denkstufe_automatisch(db, "cm", "medium"), "medium");
    EXPECT_EQ(chats::denkstufe_automatisch(db, "ch", std::nullopt),
              "high"); // a helper's chat counts failures
}

TEST_F(DenkstufeDb, AutomatischDatenbankFehler) {
    chat("c");
    antworten("c", {"fehler", "fehler"});
    {
        auto db = datenbank->sperren();
        EXPECT_EQ(chats::denkstufe_automatisch(db, "c", std::nullopt), "high");
    }
    // A failing history read gives the cheapest level instead of ending the send.
    exec("ALTER TABLE nachrichten RENAME TO nachrichten_alt");
    auto db = datenbank->sperren();
    EXPECT_EQ(chats::denkstufe_automatisch(db, "c", std::nullopt), "low");
}

TEST_F(DenkstufeDb, ManagerStufe) {
    struct Fall {
        const char* art;
        std::optional<std::string> denk;
        std::optional<std::string> erwartet;
    };
    const Fall faelle[] = {
        {"manager", "low", "low"},          {"manager", "medium", "medium"},
        {"manager", "high", "high"},        {"manager", "xhigh", "xhigh"},
        {"manager", "max", std::nullopt},   {"manager", "Low", std::nullopt},
        {"manager", " high", std::nullopt}, {"manager", std::nullopt, std::nullopt},
        {"helfer", "high", std::nullopt},
    };
    int n = 0;
    for (const auto& f : faelle) {
        std::string nr = std::to_string(n++);
        agenten_chat("c" + nr, "a" + nr, f.art);
        if (f.denk)
            exec(fmt::format("UPDATE agenten SET denk='{}' WHERE id='a{}'", *f.denk, nr));
        auto db = datenbank->sperren();
        EXPECT_EQ(chats::manager_denkstufe_lesen(db, "a" + nr), f.erwartet)
            << f.art << " " << f.denk.value_or("NULL");
    }
    {
        auto db = datenbank->sperren();
        EXPECT_EQ(chats::manager_denkstufe_lesen(db, "fehlt"), std::nullopt);
    }
    // A failing query reads as no level instead of ending the send.
    exec("ALTER TABLE agenten RENAME COLUMN denk TO denk_alt");
    auto db = datenbank->sperren();
    EXPECT_EQ(chats::manager_denkstufe_lesen(db, "a2"), std::nullopt); // stored "high" above
}

TEST_F(DenkstufeDb, AboHoechsteStufe) {
    struct Fall {
        const char* art;
        std::optional<std::string> plan;
        bool erwartet;
    };
    const Fall faelle[] = {
        {"abo", "x20", true},         {"abo", " X20 ", true}, {"abo", "Ultra", true},
        {"abo", "x5", false},         {"abo", "pro", false},  {"abo", std::nullopt, false},
        {"api", "x20", false}, // API keys count as x5
        {"api", std::nullopt, false},
    };
    int n = 0;
    for (const auto& f : faelle) {
        std::string id = "abo" + std::to_string(n++);
        exec(fmt::format("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, plan, erstellt_at, "
                         "geaendert_at) VALUES ('{0}', 'k', 'claude', '{1}', '{0}', {2}, 't', 't')",
                         id, f.art, f.plan ? "'" + *f.plan + "'" : std::string("NULL")));
        auto db = datenbank->sperren();
        EXPECT_EQ(chats::abo_hoechste_stufe(db, id), f.erwartet) << f.art << " " << f.plan.value_or("NULL");
    }
    auto db = datenbank->sperren();
    EXPECT_FALSE(chats::abo_hoechste_stufe(db, "fehlt"));
}

TEST(ChatsDenkstufe, Bestimmen) {
    struct Fall {
        const char* modell;
        const char* stufe;
        const char* erwartet;
    };
    const Fall faelle[] = {
        {"claude-opus-4", "xhigh", "medium"},
        {"Claude-OPUS-4", "xhigh", "medium"},
        {"claude-opus-4", "high", "medium"},
        {"claude-opus-4", "low", "low"},
        {"claude-sonnet-4", "xhigh", "xhigh"},
        {"claude-haiku-4", "max", "high"},
        {"Sonnet", "medium", "medium"},
        {"gpt-5", "high", "low"},
        {"gpt-5", "xhigh", "low"},
        {"claude-opus-4", "auto", "low"},
        {"claude-sonnet-4", "auto", "low"},
        {"claude-sonnet-4", "", "low"},
        {"claude-sonnet-4", "High", "low"},
        {"claude-sonnet-4", " high ", "high"},
        {"opus-sonnet", "xhigh", "medium"}, // the first matching family wins
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::denkstufe_bestimmen(f.modell, f.stufe), f.erwartet) << f.modell << " / " << f.stufe;
}

} // namespace
