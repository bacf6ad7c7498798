// The tool step in a run on a worker node reached over ssh (the tests' own sshd on loopback): its
// write snapshots, locked paths, rules and file activity concern the node's files, never the
// server's file of the same name.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "kontrolle/kontrolle.hpp"
#include "lokal_konfig.hpp"
#include "schritt_kontext.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "test_sshd.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class KnotenSchritt : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", test::konfig_mit_arbeit(ordner.pfad() / "arbeit"));
    agent::LaufKontext k;
    test::Sshd sshd{ordner.pfad()};
    fs::path wurzel;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
        antwort("n");
        k = test::schritt_kontext(zustand, ordner.pfad() / "arbeit");
        ASSERT_NO_FATAL_FAILURE(sshd.starten());
        wurzel = ordner.pfad() / "node" / "k";
        fs::create_directories(wurzel);
        exec(fmt::format(
            "INSERT INTO einstellungen(schluessel, wert) VALUES ('node.wurzel', '{}'), ('node.konto', "
            "'k'), ('node.adresse', '127.0.0.1'), ('node.nutzer', '{}'), ('node.schluessel_pfad', '{}')",
            wurzel.string(), sshd.nutzer, (ordner.pfad() / "client_key").string()));
    }
    void antwort(const std::string& id) {
        test::nachricht_anlegen(zustand, {.id = id, .chat = "c", .rolle = "ki", .zustand = "laeuft"});
        k.nachricht_id = id;
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    std::string wert(const std::string& sql) { return test::sql_wert(ordner / "zelta.db", sql); }
    std::string rufen(const std::string& name, const json& args) {
        auto e = agent::werkzeug_schritt(k, {"call_1", name, args});
        return (e.fehler ? "FEHLER " : "") + e.text;
    }
    // The snapshots of the answer: display path, full path and the kept bytes (NULL: no file).
    std::string staende(const std::string& nachricht) {
        return wert(
            "SELECT group_concat(pfad || '|' || voll || '|' || COALESCE(CAST(inhalt AS TEXT), 'NULL'), "
            "';') FROM (SELECT * FROM datei_staende WHERE nachricht_id='" +
            nachricht + "' ORDER BY id)");
    }
};

// The server's work folder holds files of the same names with other bytes: a snapshot or a line
// taken from there would show here.
TEST_F(KnotenSchritt, SchnappschussUndAktivitaetZeigenDieKnotendatei) {
    test::datei_schreiben(wurzel / "bericht" / "stand.txt", "eins\nzwei\nalt\n");
    test::datei_schreiben(k.ordner / "bericht" / "stand.txt", "alt\n");
    test::datei_schreiben(k.ordner / "neu.txt", "nur auf dem Server\n");
    const std::string voll = "node:" + (wurzel / "bericht" / "stand.txt").string();
    auto strom = zustand.ereignisse->abonnieren("k");

    EXPECT_EQ(rufen("aendern", {{"pfad", "bericht/stand.txt"}, {"alt", "alt"}, {"neu", "neu"}}),
              "bericht/stand.txt: 1 Stelle(n) ersetzt.");
    // The node's path written out is the same file; the second write in the answer keeps the first state.
    EXPECT_EQ(
        rufen("schreiben", {{"pfad", (wurzel / "bericht" / "stand.txt").string()}, {"inhalt", "a\nb\n"}}),
        "bericht/stand.txt geschrieben (4 Bytes).");
    EXPECT_EQ(rufen("schreiben", {{"pfad", "neu.txt"}, {"inhalt", "x"}}), "neu.txt geschrieben (1 Bytes).");
    EXPECT_EQ(test::datei_lesen(wurzel / "bericht" / "stand.txt"), "a\nb\n");
    EXPECT_EQ(test::datei_lesen(k.ordner / "bericht" / "stand.txt"), "alt\n");
    EXPECT_EQ(test::datei_lesen(k.ordner / "neu.txt"), "nur auf dem Server\n");
    EXPECT_EQ(staende("n"), "bericht/stand.txt|" + voll +
                                "|eins\nzwei\nalt\n;neu.txt|node:" + (wurzel / "neu.txt").string() + "|NULL");

    // A later answer keeps the node file's bytes as they are then.
    antwort("n2");
    EXPECT_EQ(rufen("schreiben", {{"pfad", "bericht/stand.txt"}, {"inhalt", "c\n"}}),
              "bericht/stand.txt geschrieben (2 Bytes).");
    EXPECT_EQ(staende("n2"), "bericht/stand.txt|" + voll + "|a\nb\n");

    std::vector<json> aktiv;
    while (auto ev = strom.empfangen(std::chrono::milliseconds(200)))
        if ((*ev->inhalt)["art"] == "datei_aktiv")
            aktiv.push_back(*ev->inhalt);
    ASSERT_EQ(aktiv.size(), 4u);
    struct Erwartet {
        const char* werkzeug;
        const char* pfad;
        json von, bis;
    };
    const std::vector<Erwartet> erwartet = {
        {"aendern", "bericht/stand.txt", 3, 3}, // the line of "alt" in the node's file, not the server's
        {"schreiben", "bericht/stand.txt", 1, 2},
        {"schreiben", "neu.txt", 1, 1},
        {"schreiben", "bericht/stand.txt", 1, 1},
    };
    for (size_t i = 0; i < erwartet.size(); ++i) {
        EXPECT_EQ(aktiv[i]["werkzeug"], erwartet[i].werkzeug) << i;
        EXPECT_EQ(aktiv[i]["pfad"], erwartet[i].pfad) << i;
        EXPECT_EQ(aktiv[i]["von"], erwartet[i].von) << i;
        EXPECT_EQ(aktiv[i]["bis"], erwartet[i].bis) << i;
        EXPECT_EQ(aktiv[i]["taetigkeit"], "schreibt") << i;
    }
}

// Locked paths and rules hold for the node's paths, also when the model writes out the node folder.
TEST_F(KnotenSchritt, SperreUndRegelWeisenKnotenpfadeAb) {
    exec("INSERT INTO datei_rechte(konto_id, pfad, recht, geaendert_at) VALUES ('k', 'geheim', 'gesperrt', "
         "'t')");
    {
        auto db = zustand.db();
        kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "schreiben(privat/**)");
    }
    const std::string gesperrt = "FEHLER Gesperrt: " + (wurzel / "geheim" / "a.txt").string() +
                                 " darf von Agenten nicht geändert werden (Rechte im Explorer).";
    struct Fall {
        const char* werkzeug;
        std::string pfad, text;
    };
    for (const Fall& f : std::vector<Fall>{
             {"schreiben", "geheim/a.txt", gesperrt},
             {"schreiben", (wurzel / "geheim" / "a.txt").string(), gesperrt},
             {"ordner_anlegen", (wurzel / "geheim").string(),
              "FEHLER Gesperrt: " + (wurzel / "geheim").string() +
                  " darf von Agenten nicht geändert werden (Rechte im Explorer)."},
             {"schreiben", "privat/x.txt", "FEHLER Durch Regel verboten: schreiben(privat/**)"},
             {"schreiben", (wurzel / "privat" / "x.txt").string(),
              "FEHLER Durch Regel verboten: schreiben(privat/**)"},
         })
        EXPECT_EQ(rufen(f.werkzeug, {{"pfad", f.pfad}, {"inhalt", "x"}}), f.text)
            << f.werkzeug << " " << f.pfad;
    EXPECT_FALSE(fs::exists(wurzel / "geheim"));
    EXPECT_FALSE(fs::exists(wurzel / "privat"));
    EXPECT_EQ(staende("n"), "<NULL>");

    // Reading a locked node file is not refused, and another path is written.
    test::datei_schreiben(wurzel / "geheim" / "a.txt", "g");
    EXPECT_EQ(rufen("lesen", {{"pfad", "geheim/a.txt"}}), "g");
    EXPECT_EQ(rufen("schreiben", {{"pfad", "offen/a.txt"}, {"inhalt", "o"}}),
              "offen/a.txt geschrieben (1 Bytes).");
    EXPECT_EQ(test::datei_lesen(wurzel / "offen" / "a.txt"), "o");
}

} // namespace
