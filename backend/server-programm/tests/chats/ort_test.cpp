// The place of a run: the rule table over the gathered facts, the text rules and the gathering
// from a real database.
#include "chats/ort.hpp"
#include "test_daten.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

chats::OrtLage cloud() {
    chats::OrtLage l;
    l.art = "cloud";
    return l;
}

} // namespace

TEST(ChatsOrt, Regeltabelle) {
    struct Fall {
        const char* name;
        chats::OrtLage lage;
        std::string ort;
        std::string grund;
    };
    std::vector<Fall> faelle;
    auto neu = [&](const char* name, auto aendern, std::string ort, std::string grund) {
        auto l = cloud();
        aendern(l);
        faelle.push_back({name, l, std::move(ort), std::move(grund)});
    };
    neu(
        "lokal", [](auto& l) { l.art = "lokal", l.arbeitsort = "node", l.app = true; }, "geraet",
        "app_lokal");
    neu(
        "app ohne PC", [](auto& l) { l.app = true; }, "pc", "app_wartet_pc");
    neu(
        "app mit PC", [](auto& l) { l.app = true, l.pc_verbunden = true; }, "pc", "app_lokal");
    neu(
        "Hand node", [](auto& l) { l.arbeitsort = " node "; }, "node", "hand");
    neu(
        "Hand lokal", [](auto& l) { l.arbeitsort = "lokal", l.nur_lokal = true; }, "server", "hand");
    neu(
        "Hand node nur lokal", [](auto& l) { l.arbeitsort = " node ", l.nur_lokal = true; }, "pc",
        "app_wartet_pc");
    neu(
        "Hand node nur lokal mit PC",
        [](auto& l) { l.arbeitsort = "node", l.nur_lokal = true, l.pc_verbunden = true; }, "pc", "nur_lokal");
    neu(
        "Hand pc ohne PC faellt durch", [](auto& l) { l.arbeitsort = "pc", l.web = true; }, "server", "web");
    neu(
        "Hand vm bereit", [](auto& l) { l.arbeitsort = "vm", l.vm_bereit = true; }, "vm", "hand");
    neu(
        "web schlicht", [](auto& l) { l.web = true; }, "server", "web");
    neu(
        "web node", [](auto& l) { l.web = true, l.node_aktiv = true; }, "node", "web");
    neu(
        "web PC noetig trotz bauen",
        [](auto& l) {
            l.web = true, l.pc_verbunden = true, l.text = "baue das auf C:\\Daten", l.lang = true;
        },
        "pc", "pc_noetig");
    neu(
        "web PC ohne Bedarf", [](auto& l) { l.web = true, l.pc_verbunden = true, l.text = "Hallo"; },
        "server", "web");
    neu(
        "owner", [](auto& l) { l.owner = true, l.pc_verbunden = true; }, "pc", "owner_pc");
    neu(
        "fester node", [](auto& l) { l.fester_node = true, l.pc_verbunden = true; }, "node", "fest");
    neu(
        "bauen nicht auf dem PC", [](auto& l) { l.pc_verbunden = true, l.text = "baue das auf C:\\Daten"; },
        "server", "kein_pc");
    neu(
        "PC noetig", [](auto& l) { l.pc_verbunden = true, l.projekt_lokal = true; }, "pc", "pc_noetig");
    neu(
        "PC voll", [](auto& l) { l.pc_verbunden = true, l.laufende_pc = 3; }, "server", "kein_pc");
    neu(
        "vm mit PC", [](auto& l) { l.vm_bereit = true, l.pc_verbunden = true, l.lang = true; }, "vm", "web");
    neu(
        "vm ohne PC", [](auto& l) { l.vm_bereit = true; }, "vm", "kein_pc");
    neu(
        "PC verbunden", [](auto& l) { l.pc_verbunden = true; }, "pc", "pc_verbunden");
    neu(
        "lang ohne vm und node", [](auto& l) { l.pc_verbunden = true, l.lang = true; }, "server", "kein_pc");
    neu(
        "node kein pc", [](auto& l) { l.node_aktiv = true; }, "node", "kein_pc");
    for (const auto& f : faelle) {
        auto w = chats::ort_waehlen(f.lage);
        EXPECT_EQ(std::string(w.ort) + "/" + w.grund, f.ort + "/" + f.grund) << f.name;
    }
}

TEST(ChatsOrt, Textregeln) {
    struct Fall {
        const char* text;
        bool pc;
        std::optional<std::string> server;
    };
    for (const auto& f : std::vector<Fall>{
             {"Lies C:\\Daten\\x.txt", true, std::nullopt},
             {"„d:/bilder“", true, std::nullopt},
             {"abc:/x", false, std::nullopt},
             {"Die GPU glüht", true, std::nullopt},
             {"gpuwerte", false, std::nullopt},
             {"Mach einen SCREENSHOTS bitte", true, std::nullopt},
             {"Öffne das Programm", true, std::nullopt},
             {"ÖFFNE  Programm", true, std::nullopt},
             {"Fensterbank", false, std::nullopt},
             {"äfenster", false, std::nullopt},
             {"bitte cargo  build", false, std::string("bauen")},
             {"Kompilieren und Ausrollen", false, std::string("bauen")},
             {"per SSH auf dem Server", false, std::string("server_zugriff")},
             {"Sshkey", false, std::nullopt},
         }) {
        EXPECT_EQ(chats::braucht_pc(f.text), f.pc) << f.text;
        EXPECT_EQ(chats::braucht_server(f.text), f.server) << f.text;
    }
    EXPECT_EQ(chats::einstellung_als_zahl(" +7 "), 7u);
    EXPECT_EQ(chats::einstellung_als_zahl("-1"), std::nullopt);
    EXPECT_EQ(chats::einstellung_als_zahl(""), std::nullopt);
    EXPECT_EQ(chats::einstellung_als_zahl("4294967296"), std::nullopt);
}

class ChatsOrtLesen : public test::DatenbankTest {
  protected:
    void SetUp() override {
        test::konto_anlegen(*datenbank, {.id = "a"});
        test::konto_anlegen(*datenbank, {.id = "b"});
        test::chat_anlegen(*datenbank, {.id = "c"});
        test::chat_anlegen(*datenbank, {.id = "fremd", .konto = "b"});
    }
};

TEST_F(ChatsOrtLesen, FaktenUndHerkunft) {
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('lauf.max_pc', '0'), ('konto.a.speicher', ' "
         "LOKAL '), "
         "('node.wurzel', '/srv/node//'), ('node.konto', ' a ')");
    exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, lokal_pfad) VALUES ('p', 'a', 'P', "
         "'p', 't', "
         "' /home/x ')");
    for (int i = 0; i < 2; ++i)
        test::nachricht_anlegen(*datenbank,
                                {.chat = "c", .rolle = "ki", .zustand = "laeuft", .ort = "geraet"});
    test::nachricht_anlegen(*datenbank,
                            {.chat = "fremd", .rolle = "ki", .zustand = "laeuft", .ort = "geraet"});
    auto db = datenbank->sperren();
    auto l = chats::ort_lage_lesen(db, "cloud", "a", "Hallo",
                                   json{{"arbeitsort", " node "}, {"projekt", "p"}, {"lang", true}});
    EXPECT_EQ(l.max_pc, 3u); // 0 counts as absent
    EXPECT_EQ(l.laufende_pc, 2u);
    EXPECT_TRUE(l.nur_lokal && l.fester_node && l.projekt_lokal && l.lang);
    EXPECT_EQ(l.arbeitsort, " node ");
    EXPECT_FALSE(l.pc_verbunden || l.web || l.app);
    auto w = chats::ort_waehlen(l);
    EXPECT_EQ(std::string(w.ort) + "/" + w.grund, "pc/app_wartet_pc");

    auto b = chats::ort_lage_lesen(db, "cloud", "b", "Hallo", json::array());
    EXPECT_FALSE(b.nur_lokal || b.fester_node || b.projekt_lokal || b.lang);
    EXPECT_EQ(b.laufende_pc, 1u);
}

TEST_F(ChatsOrtLesen, KommtAusApp) {
    exec("UPDATE chats SET herkunft='app' WHERE id='c'");
    for (int i = 1; i <= 9; ++i)
        test::chat_anlegen(*datenbank,
                           {.id = "k" + std::to_string(i),
                            .eltern_chat_id = i == 1 ? std::string("c") : "k" + std::to_string(i - 1)});
    test::chat_anlegen(*datenbank, {.id = "selbst", .eltern_chat_id = std::string("selbst")});
    test::chat_anlegen(*datenbank, {.id = "web"});
    exec("UPDATE chats SET herkunft='web' WHERE id='web'");
    auto db = datenbank->sperren();
    EXPECT_TRUE(chats::kommt_aus_app(db, "c"));
    EXPECT_TRUE(chats::kommt_aus_app(db, "k7")); // eight reads reach "c"
    EXPECT_FALSE(chats::kommt_aus_app(db, "k8"));
    EXPECT_FALSE(chats::kommt_aus_app(db, "selbst"));
    EXPECT_FALSE(chats::kommt_aus_app(db, "web"));
    EXPECT_FALSE(chats::kommt_aus_app(db, "fehlt"));
}
