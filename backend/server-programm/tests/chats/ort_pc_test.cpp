// The NODE work folder of a chat, the place and device texts, the device order and the start
// knowledge of the owner's Main agent.
#include "chats/ort_pc.hpp"
#include "chats/systemtext.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class ChatsNodeOrdner : public test::DatenbankTest {
  protected:
    void SetUp() override {
        test::konto_anlegen(*datenbank, {.id = "a"});
        test::konto_anlegen(*datenbank, {.id = "b"});
        test::chat_anlegen(*datenbank, {.id = "c"});
        exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('node.wurzel', ' /srv/node// '), "
             "('node.konto', ' a ')");
        exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'P', 'shop/', "
             "'t'), "
             "('q', 'b', 'Q', 'fremd', 't')");
    }
    std::string ordner(const std::optional<buero::ChatAgent>& agent, const std::string& chat = "c") {
        auto db = datenbank->sperren();
        auto o = chats::arbeitsordner_bestimmen(db, "a", chat, agent);
        return o.pfad + "#" + std::to_string(static_cast<int>(o.fall));
    }
};

TEST_F(ChatsNodeOrdner, RegelnDerArbeitsorte) {
    auto agent = [](std::string art, std::optional<std::string> projekt, std::optional<std::string> ordner) {
        return std::optional<buero::ChatAgent>(
            buero::ChatAgent{"g", std::move(art), "", std::move(ordner), std::move(projekt), "a", {}});
    };
    const std::string chat = "/srv/users/a/live/chats/c#2";
    EXPECT_EQ(ordner(agent("manager", std::nullopt, std::nullopt)), "/srv/node#0");
    EXPECT_EQ(ordner(agent("helfer", "p", "shop/")), "/srv/node/shop#1");
    EXPECT_EQ(ordner(agent("helfer", "p", "../x")), chat);
    EXPECT_EQ(ordner(agent("manager", "p", std::nullopt)), chat);
    EXPECT_EQ(ordner(agent("helfer", "p", "C:/x")), chat);
    // Without an agent only a role run with a project of the account counts.
    EXPECT_EQ(ordner(std::nullopt), chat);
    exec("UPDATE chats SET lauf='{\"projekt\":\"p\"}' WHERE id='c'");
    EXPECT_EQ(ordner(std::nullopt), chat);
    exec("UPDATE chats SET lauf='{\"projekt\":\"p\",\"rolle\":\"dev\"}' WHERE id='c'");
    EXPECT_EQ(ordner(std::nullopt), "/srv/node/shop#1");
    exec("UPDATE chats SET lauf='{\"projekt\":\"q\",\"rolle\":\"dev\"}' WHERE id='c'");
    EXPECT_EQ(ordner(std::nullopt), chat);
    // A root that is only "/" or relative is no root; the chat id is made safe.
    exec("UPDATE einstellungen SET wert='/' WHERE schluessel='node.wurzel'");
    EXPECT_EQ(ordner(agent("manager", std::nullopt, std::nullopt), "ab/c d"),
              "/srv/users/a/live/chats/abcd#2");
}

TEST_F(ChatsNodeOrdner, ErsatzordnerStattNode) {
    test::TempOrdner ersatz;
    struct Fall {
        std::string einstellung, node_pfad;
        bool ort;
        std::filesystem::path lokal;
        std::optional<std::string> wurzel;
    } faelle[] = {
        {"   ", "/srv/users/a/live/chats/c", false, {}, std::nullopt},
        {" " + ersatz.pfad().string() + " ", "/srv/users/a/live/chats/c/", true,
         ersatz.pfad() / "srv/users/a/live/chats/c/", "/srv/users/a/live/chats/c"},
        {ersatz.pfad().string(), "/", true, ersatz.pfad(), std::nullopt},
    };
    for (const auto& f : faelle) {
        exec("DELETE FROM einstellungen WHERE schluessel='node.attrappe_ordner'");
        exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('node.attrappe_ordner', '" + f.einstellung +
             "')");
        auto db = datenbank->sperren();
        auto ort = chats::node_ordner_befehl(db, f.node_pfad);
        ASSERT_EQ(ort != nullptr, f.ort) << f.node_pfad;
        if (!ort)
            continue;
        EXPECT_EQ(ort->beschreibung(), f.lokal.string()) << f.node_pfad;
        EXPECT_EQ(ort->wurzel_pfad(), f.wurzel) << f.node_pfad;
    }
    // Written below the substitute folder, never beside it.
    auto db = datenbank->sperren();
    auto ort = chats::node_ordner_befehl(db, "/k");
    EXPECT_EQ(ort->datei_schreiben("anhaenge/x.txt", "abc"), std::nullopt);
    EXPECT_EQ(std::get<0>(ort->bytes_lesen("anhaenge/x.txt")), "abc");
    auto fehler = ort->datei_schreiben("../weg.txt", "x");
    ASSERT_TRUE(fehler);
    EXPECT_FALSE(fehler->empty());
    EXPECT_FALSE(std::filesystem::exists(ersatz.pfad() / "weg.txt"));
}

TEST(ChatsOrtTexte, ShellSatzUndUmgebung) {
    for (const auto& [plattform, anfang] : std::vector<std::pair<std::string, std::string>>{
             {"DARWIN 23", " Shell: zsh (macOS)."},
             {"Ubuntu Linux", " Shell: sh (Linux)."},
             {"macOS auf Linux", " Shell: zsh (macOS)."},
             {"", " Shell: sh (in der App eingebaut) unter Windows"},
             {"Windows 11", " Shell: sh (in der App eingebaut) unter Windows"}})
        EXPECT_EQ(chats::shell_hinweis("de", plattform).rfind(anfang, 0), 0u) << plattform;
    EXPECT_EQ(chats::shell_hinweis("en", "").rfind(" Shell: sh (built into the app) on Windows", 0), 0u);

    const std::string generisch = " Deine Umgebung: `shell` läuft direkt auf dem PC des Nutzers.";
    const std::string owner = " Deine Umgebung: `shell` (sh) läuft direkt auf dem PC des Nutzers";
    auto pc = chats::ort_text("de", "pc", false, "linux");
    EXPECT_NE(pc.find(generisch), std::string::npos);
    EXPECT_EQ(pc.find(owner), std::string::npos);
    EXPECT_TRUE(pc.ends_with(" Shell: sh (Linux)."));
    auto pc_owner = chats::ort_text("de", "pc", true, "linux");
    EXPECT_EQ(pc_owner.find(generisch), std::string::npos);
    EXPECT_NE(pc_owner.find(owner), std::string::npos);
    EXPECT_NE(chats::ort_text("en", "pc", true, "")
                  .find(" Your environment: `shell` (sh) runs directly on the "
                        "user's PC"),
              std::string::npos);
    auto geraet = chats::ort_text("de", "geraet", true, "mac");
    EXPECT_NE(geraet.find(generisch), std::string::npos); // the device place keeps the generic text
    EXPECT_TRUE(geraet.ends_with(" Shell: zsh (macOS)."));
    for (const char* ort : {"server", "vm", "node"}) {
        auto t = chats::ort_text("de", ort, true, "linux");
        EXPECT_EQ(t.find("Deine Umgebung"), std::string::npos) << ort;
        EXPECT_EQ(t.find(" Shell: "), std::string::npos) << ort;
    }

    // The compact base text: a NODE folder wins over the place and gets no shell sentence.
    auto node = chats::grundtext_knapp_mit_umgebung("de", "pc", std::string("/srv/x"), true, "linux");
    EXPECT_NE(node.find(" Arbeitsordner: /srv/x auf der NODE"), std::string::npos);
    EXPECT_EQ(node.find(" Shell: "), std::string::npos);
    auto knapp_pc = chats::grundtext_knapp_mit_umgebung("de", "pc", std::nullopt, true, "linux");
    EXPECT_NE(knapp_pc.find(owner), std::string::npos);
    EXPECT_EQ(knapp_pc.find(generisch), std::string::npos);
    EXPECT_TRUE(knapp_pc.ends_with(" Shell: sh (Linux)."));
    EXPECT_EQ(chats::grundtext_knapp_mit_umgebung("de", "server", std::nullopt, true, "linux"),
              chats::grundtext_knapp("de", "server", std::nullopt));
}

TEST(ChatsOrtTexte, NodeSatzUndGeraete) {
    EXPECT_EQ(
        chats::node_ordner_satz("de", {"/srv/node/p", chats::NodeFall::projekt}),
        " Dein Arbeitsordner auf der NODE ist /srv/node/p (bleibt erhalten). Pfade relativ dazu angeben. Du "
        "siehst nur diesen Ordner, nichts anderes; Pfade außerhalb scheitern.");
    EXPECT_EQ(
        chats::node_ordner_satz("en", {"/srv/node", chats::NodeFall::wurzel}),
        " Your working folder on the NODE is /srv/node (kept after the run). Use paths relative to it. You "
        "are the KVT manager: you see all project folders of the owner.");

    struct Fall {
        json geraet;
        std::string zeile;
    };
    for (const auto& f : std::vector<Fall>{
             {{{"name", "Buero PC"}, {"plattform", "linux"}, {"verbunden", true}, {"geraet", "g1"}},
              "Buero PC (Kurzname pc, linux, online, Chat läuft hier)"},
             {{{"name", "Mein Laptop"}, {"verbunden", false}, {"zuletzt", "2026-05-02T10:00:00.000Z"}},
              "Mein Laptop (Kurzname laptop, offline seit 2026-05-02T10:00:00.000Z)"},
             {{{"verbunden", false}, {"plattform", ""}}, "? (Kurzname ?, offline seit unbekannt)"},
         })
        EXPECT_EQ(chats::geraet_zeile(f.geraet, std::string("g1")), f.zeile);
    EXPECT_EQ(chats::geraete_text("de", ""), "");
    EXPECT_TRUE(
        chats::geraete_text("de", "A (Kurzname a, online)")
            .starts_with(" Geräte des Nutzers (Name, Kurzname, Plattform, online oder offline seit wann; "
                         "das Gerät, auf dem der Chat läuft, ist markiert): A (Kurzname a, online). Auf "
                         "jedem Gerät läuft die Zelta-App."));
}

class ChatsGeraete : public test::DatenbankTest {};

TEST_F(ChatsGeraete, VerbundeneZuerstDannNeueste) {
    test::konto_anlegen(*datenbank, {.id = "a"});
    // A connected app counts only with a fresh sign of life.
    const std::string vor_20 = lib::zeit_text_aus_ms(lib::jetzt_ms() - 20000);
    const std::string vor_5 = lib::zeit_text_aus_ms(lib::jetzt_ms() - 5000);
    exec("INSERT INTO geraete_status_geraet(konto_id, geraet, verbunden, name, zuletzt_at) VALUES "
         "('a', 'eins', 0, 'Eins', '2026-05-02T00:00:00.000Z'), ('a', 'zwei', 1, 'Zwei', '" +
         vor_20 + "'), ('a', 'drei', 1, 'Drei', '" + vor_5 +
         "'), ('a', 'vier', 0, 'Vier', NULL), "
         "('a', 'fuenf', 0, 'Fuenf', '2026-05-02T00:00:00.000Z'), ('a', 'alt', 1, 'Alt', "
         "'2026-05-04T00:00:00.000Z')");
    auto db = datenbank->sperren();
    std::string reihe;
    for (const auto& g : chats::geraete_status_lesen(db, "a"))
        reihe += g["geraet"].get<std::string>() + " ";
    EXPECT_EQ(reihe, "drei zwei alt eins fuenf vier ");
    EXPECT_TRUE(chats::geraete_status_lesen(db, "b").empty());
    // At most ten lines, joined with "; ".
    std::vector<json> viele(12, json{{"name", "X"}, {"verbunden", true}});
    auto zeilen = chats::geraete_zeilen(viele, std::nullopt);
    EXPECT_EQ(std::count(zeilen.begin(), zeilen.end(), ';'), 9);
}

TEST_F(ChatsGeraete, PcLasttest) {
    struct Fall {
        std::optional<std::string> wert;
        std::optional<uint32_t> zahl;
    } faelle[] = {{std::nullopt, std::nullopt},
                  {"  +70 ", 70},
                  {"70%", std::nullopt},
                  {"-5", std::nullopt},
                  {"+", std::nullopt},
                  {"", std::nullopt},
                  {"4294967295", 4294967295u},
                  {"4294967296", std::nullopt},
                  {"007", 7}};
    for (const auto& f : faelle) {
        exec("DELETE FROM einstellungen WHERE schluessel='lauf.pc_last_test'");
        if (f.wert)
            exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('lauf.pc_last_test', '" + *f.wert +
                 "')");
        auto db = datenbank->sperren();
        EXPECT_EQ(chats::pc_lasttest_lesen(db), f.zahl) << f.wert.value_or("(keiner)");
    }
}

TEST(ChatsStartwissen, TextUndRollenhinweis) {
    std::vector<chats::OwnerDatei> dateien = {{"A.md", "  Regel eins  ", 100},
                                              {"B.md", std::string(50, 'x'), 10},
                                              {"C.md", "api_key=sk-abcdefghijklmnopqrstuvwxyz123456", 1000}};
    auto t = chats::startwissen_text(dateien, "", "");
    EXPECT_TRUE(
        t.starts_with("[Startwissen vom Owner-PC – Regeln und Wegweiser; für „Stand“ die Statusdateien "
                      "trotzdem frisch lesen]\n\n=== A.md ===\nRegel eins\n"));
    EXPECT_NE(t.find("=== B.md ===\n" + std::string(10, 'x') + " …[gekürzt]\n"), std::string::npos);
    EXPECT_EQ(t.find("sk-abcdefghijklmnopqrstuvwxyz123456"), std::string::npos);
    EXPECT_EQ(t.find("Statusdateien C:"), std::string::npos);
    EXPECT_NE(
        chats::startwissen_text({}, "C:/Status", "os.md").find("\n=== Statusdateien C:/Status ===\nos.md\n"),
        std::string::npos);
    std::vector<chats::OwnerDatei> gross = {{"G.md", std::string(70000, 'y'), 70000}};
    auto lang = chats::startwissen_text(gross, "", "");
    EXPECT_TRUE(lang.ends_with("y …[gekürzt]"));
    EXPECT_LT(lang.size(), 60100u);
    EXPECT_EQ(chats::main_rollen_hinweis({}),
              "[Rolle: Main – Manager des Owners. Regeln, Wegweiser und Stand nur bei Bedarf selbst lesen "
              "(pc_lesen über werkzeug_nutzen).]");
    EXPECT_EQ(chats::main_rollen_hinweis({{{"C:/a.md", 24000}, {"C:/S/b.md", 16000}}, "C:/S"}),
              "[Rolle: Main – Manager des Owners. Regeln, Wegweiser und Stand nur bei Bedarf selbst lesen "
              "(pc_lesen über werkzeug_nutzen): C:/a.md, C:/S/b.md; Statusdateien in C:/S.]");
}

class ChatsStartdateien : public test::DatenbankTest {};

TEST_F(ChatsStartdateien, AusDerEinstellung) {
    using Dateien = std::vector<std::pair<std::string, size_t>>;
    struct Fall {
        std::optional<std::string> wert;
        Dateien dateien;
        std::string ordner;
    };
    const Fall faelle[] = {
        {std::nullopt, {}, ""},
        {"kein json", {}, ""},
        {R"(["C:/a.md", " C:/b.md ", 3, "", "C:/c.md", "C:/d.md"])",
         {{"C:/a.md", 24000}, {"C:/b.md", 16000}, {"C:/c.md", 8000}, {"C:/d.md", 8000}},
         ""},
        {R"({"dateien":["C:/S/r.md"],"status_ordner":" C:/S "})", {{"C:/S/r.md", 24000}}, "C:/S"},
        {R"({"status_ordner":"C:/S"})", {}, "C:/S"},
    };
    for (const auto& f : faelle) {
        exec("DELETE FROM einstellungen WHERE schluessel='main.startwissen_dateien'");
        if (f.wert)
            exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('main.startwissen_dateien', '" +
                 *f.wert + "')");
        auto db = datenbank->sperren();
        const auto start = chats::owner_dateien(db);
        EXPECT_EQ(start.dateien, f.dateien) << f.wert.value_or("(keiner)");
        EXPECT_EQ(start.status_ordner, f.ordner) << f.wert.value_or("(keiner)");
    }
}

class ChatsStartwissenAnhaengen : public test::DatenbankTest {
  protected:
    std::string angehaengt() {
        std::vector<modelle::ModellNachricht> verlauf = {modelle::Nutzer{"Frage"}};
        chats::startwissen_anhaengen(*datenbank, "a", verlauf);
        return std::get<modelle::Nutzer>(verlauf.back()).text;
    }
};

TEST_F(ChatsStartwissenAnhaengen, KopieHinweisOderNichts) {
    test::konto_anlegen(*datenbank, {.id = "a", .rolle = "staff", .hauptnutzer = true});
    EXPECT_EQ(angehaengt(), "Frage\n\n" + chats::main_rollen_hinweis({}));
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('main.startwissen_voll', 'An')");
    EXPECT_EQ(angehaengt(), "Frage\n\n" + chats::main_rollen_hinweis({}));
    exec("UPDATE einstellungen SET wert='an' WHERE schluessel='main.startwissen_voll'");
    EXPECT_EQ(angehaengt(), "Frage"); // no copy kept yet
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('main.startwissen', 'Regeln ohne Zeit')");
    EXPECT_EQ(angehaengt(), "Frage\n\n[Owner-PC gerade nicht erreichbar – Kopie vom ?]\nRegeln ohne Zeit");
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('main.startwissen.a', "
         "'2025-03-01T08:00:00.000Z\nDie Regeln')");
    EXPECT_EQ(angehaengt(),
              "Frage\n\n[Owner-PC gerade nicht erreichbar – Kopie vom 01.03. 09:00]\nDie Regeln");
}

TEST(ChatsFreigaben, OrteDerFreigaben) {
    std::vector<zugriff::ZugriffFreigabe> freigaben = {{"1", "p1", "P1", "/shop/", "schreiben", 0},
                                                       {"2", "p2", "P2", "a..b", "lesen", 0},
                                                       {"3", "p3", "P3", "/", "lesen", 0},
                                                       {"4", "p4", "P4", "daten/x", "lesen", 0}};
    auto lokal = chats::freigabe_orte(freigaben, std::nullopt, "/w");
    ASSERT_EQ(lokal.size(), 2u);
    EXPECT_EQ(lokal[0].pfad, "/w/shop");
    EXPECT_TRUE(lokal[0].schreiben);
    EXPECT_EQ(lokal[1].pfad, "/w/daten/x");
    EXPECT_FALSE(lokal[1].schreiben);
    auto node = chats::freigabe_orte(freigaben, std::string("/srv/node//"), "/w");
    ASSERT_EQ(node.size(), 2u);
    EXPECT_EQ(node[0].pfad, "/srv/node/shop");
}

TEST_F(ChatsNodeOrdner, FreigabenWerdenJeAufrufGelesen) {
    exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('r', 'a', 'R', 'rechnungen', "
         "'t'), "
         "('s', 'a', 'S', 'lager', 't'), ('t', 'a', 'T', 'alt', 't')");
    const int64_t jetzt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    exec(fmt::format(
        "INSERT INTO zugriff_freigaben(id, konto_id, von_projekt, auf_projekt, recht, bis_at, "
        "erstellt_at, entzogen_at) VALUES ('f1', 'a', 'p', 'r', 'lesen', {0}, 't', NULL), "
        "('f2', 'a', 'p', 's', 'schreiben', {1}, 't', NULL), ('f3', 'a', 'p', 't', 'lesen', {2}, 't', "
        "NULL), ('f4', 'a', 'p', 'r', 'schreiben', {0}, 't', 't')",
        jetzt + 7200, jetzt + 3600, jetzt - 1));
    std::shared_ptr<db::Datenbank> geteilt(datenbank.get(), [](db::Datenbank*) {});
    auto quelle = chats::freigaben_quelle(geteilt, "a", "p", std::nullopt, "/w");
    auto orte = (*quelle)();
    // Ordered by their end; expired and revoked grants are not active.
    ASSERT_EQ(orte.size(), 2u);
    EXPECT_EQ(orte[0].pfad, "/w/lager");
    EXPECT_TRUE(orte[0].schreiben);
    EXPECT_EQ(orte[1].pfad, "/w/rechnungen");
    EXPECT_FALSE(orte[1].schreiben);
    // Each call reads afresh.
    exec("UPDATE zugriff_freigaben SET entzogen_at='t' WHERE id='f2'");
    EXPECT_EQ((*quelle)().size(), 1u);
    EXPECT_TRUE((*chats::freigaben_quelle(geteilt, "b", "p", std::nullopt, "/w"))().empty());
}

} // namespace
