// Memory entries for a message: the stemmer, the fit test, the on-demand hint and the block, over a
// real database.
#include "gedaechtnis/gedaechtnis.hpp"
#include "test_daten.hpp"

#include <gtest/gtest.h>

namespace {

class Gedaechtnis : public test::DatenbankTest {
  protected:
    void SetUp() override {
        test::konto_anlegen(*datenbank, {.id = "a"});
        test::chat_anlegen(*datenbank, {.id = "c"});
        exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('px', 'a', 'X', 'x', "
             "'t')");
    }
    void eintrag(const std::string& id, const std::string& text, const std::string& zeit,
                 const std::string& projekt = "NULL") {
        exec("INSERT INTO gedaechtnis(id, konto_id, projekt_id, text, erstellt_at) VALUES ('" + id +
             "', 'a', " + projekt + ", '" + text + "', '" + zeit + "')");
    }
};

} // namespace

TEST(GedaechtnisWorte, Staemme) {
    struct Fall {
        const char* wort;
        const char* stamm;
    };
    for (const auto& f : std::vector<Fall>{{"Rechnungen", "rechn"},
                                           {"Rechnung", "rechn"},
                                           {"Häuser", "haus"},
                                           {"haben", "habe"},
                                           {"Haus", "haus"},
                                           {"Straße", "strass"},
                                           {"Rechnungsnummer", "rechnungsnumm"}})
        EXPECT_EQ(gedaechtnis::wortstamm(f.wort), f.stamm) << f.wort;
    EXPECT_EQ(gedaechtnis::anfrage_woerter("Wo sind die Häuser? Ja, ok. Größe"),
              (std::vector<std::string>{"sind", "häuser", "größe"}));
}

TEST(GedaechtnisWorte, Passt) {
    struct Fall {
        const char* nachricht;
        const char* eintrag;
        bool passt;
    };
    for (const auto& f : std::vector<Fall>{{"Wo sind die Häuser?", "Das Haus am See gehört Anna.", true},
                                           {"Zeig das haus", "Das Gartenhaus ist grün.", true},
                                           {"Häuser?", "Wir haben ein Hausboot.", true},
                                           {"Häuser?", "Der Hausmeister kommt.", false},
                                           {"Rechnungsnummer", "Rechnungen liegen im Ordner.", true},
                                           {"Ja, ok.", "Ja ok gut", false},
                                           {"Wetter morgen", "Anna mag Tee.", false}})
        EXPECT_EQ(gedaechtnis::eintrag_passt(lib::klein_unicode(f.eintrag),
                                             gedaechtnis::anfrage_woerter(f.nachricht)),
                  f.passt)
            << f.nachricht << " / " << f.eintrag;
}

TEST_F(Gedaechtnis, BlockUndHinweis) {
    eintrag("h1", "Das Haus am See gehört Anna, siehe [[k1]].", "3");
    eintrag("k1", "Anna wohnt seit 2019 dort mit zwei Katzen und einem Hund", "2");
    eintrag("t1", "Termine immer am Montag früh um acht Uhr im Büro", "1");
    eintrag("p1", "Projekt X nutzt Haus-Regeln", "4", "'px'");
    auto db = datenbank->sperren();
    auto b = gedaechtnis::gedaechtnis_block(db, "a", std::nullopt, "de", "Wo sind die Häuser?", "c");
    EXPECT_EQ(b.ids, (std::vector<std::string>{"h1", "k1"}));
    EXPECT_EQ(b.weggelassen, 0u);
    EXPECT_TRUE(b.text.starts_with("\n\nGedächtnis (dauerhafte Fakten mit `merken` speichern"));
    EXPECT_TRUE(b.text.ends_with(
        "\n- [h1] Das Haus am See gehört Anna, siehe [[k1]].\n- [k1] Anna wohnt seit 2019 dort "
        "mit zwei Katzen und einem Hund\nIndex (weitere Einträge, Kurzform): [t1] Termine immer "
        "am Montag früh um…;"))
        << b.text;
    EXPECT_EQ(b.text.find("p1"), std::string::npos); // another project's entry is not eligible

    auto mit_projekt = gedaechtnis::gedaechtnis_block(db, "a", std::string("px"), "en", "Häuser", "c");
    EXPECT_TRUE(mit_projekt.text.find("\n- [p1] (project) Projekt X nutzt Haus-Regeln") != std::string::npos)
        << mit_projekt.text;

    auto h = gedaechtnis::gedaechtnis_hinweis(db, "a", std::nullopt, "Wo sind die Häuser?", "c");
    EXPECT_EQ(h.first, "Gedächtnis [h1]: Das Haus am See gehört Anna, siehe [[k1]].");
    EXPECT_EQ(h.second, std::vector<std::string>{"h1"});

    // Nothing fits: the heading and the index of all entries.
    auto nichts = gedaechtnis::gedaechtnis_block(db, "a", std::nullopt, "de", "Ja, ok.", std::nullopt);
    EXPECT_TRUE(nichts.ids.empty());
    EXPECT_NE(nichts.text.find("Index (weitere Einträge, Kurzform): [h1]"), std::string::npos);
    EXPECT_TRUE(
        gedaechtnis::gedaechtnis_hinweis(db, "a", std::nullopt, "Ja, ok.", std::nullopt).first.empty());
}

TEST_F(Gedaechtnis, GrenzenUndSchalter) {
    {
        auto db = datenbank->sperren();
        EXPECT_EQ(gedaechtnis::gedaechtnis_block(db, "a", std::nullopt, "en", "x", std::nullopt).text,
                  "\n\nMemory (save lasting facts with `merken`, remove wrong ones with `vergessen` id; "
                  "`[[id]]` in a text points to another entry; never secrets): (empty)");
    }
    // Budget 100 tokens: the block may grow to 280 bytes (the heading alone has 164), the hint to 400.
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('gedaechtnis.tokens', '100')");
    eintrag("e1", "Haus " + std::string(250, 'x'), "3");
    eintrag("e2", "Haus " + std::string(150, 'y'), "2");
    eintrag("e3", "Haus klein", "1");
    std::optional<db::Datenbank::Sperre> db(datenbank->sperren());
    // Lines that do not fit are counted and skipped; a shorter later one is still written.
    auto b = gedaechtnis::gedaechtnis_block(*db, "a", std::nullopt, "de", "Haus", std::nullopt);
    EXPECT_EQ(b.ids, std::vector<std::string>{"e3"});
    EXPECT_EQ(b.weggelassen, 2u);
    EXPECT_TRUE(b.text.ends_with("\n- [e3] Haus klein\n(2 ältere Einträge weggelassen, Token-Grenze)"))
        << b.text;
    // The hint stops at the first line that does not fit.
    auto h = gedaechtnis::gedaechtnis_hinweis(*db, "a", std::nullopt, "Haus", std::nullopt);
    EXPECT_EQ(h.second, std::vector<std::string>{"e1"});

    db.reset(); // the fixture's statements take the lock themselves
    exec("UPDATE konten SET gedaechtnis_pausiert=1 WHERE id='a'");
    db.emplace(datenbank->sperren());
    EXPECT_TRUE(gedaechtnis::gedaechtnis_block(*db, "a", std::nullopt, "de", "Haus", "c").text.empty());
    db.reset();
    exec("UPDATE konten SET gedaechtnis_pausiert=0 WHERE id='a'");
    exec("UPDATE chats SET gedaechtnis_aus=1 WHERE id='c'");
    db.emplace(datenbank->sperren());
    EXPECT_TRUE(gedaechtnis::gedaechtnis_hinweis(*db, "a", std::nullopt, "Haus", "c").second.empty());
    EXPECT_FALSE(
        gedaechtnis::gedaechtnis_block(*db, "a", std::nullopt, "de", "Haus", std::nullopt).text.empty());
}

namespace {

TEST(GedaechtnisGeheim, EingebauteRegeln) {
    struct Fall {
        const char* text;
        bool geheim;
    };
    for (const auto& f : std::vector<Fall>{
             {"Meine PIN: 1234", true},
             {"Spin macht Spaß", false},
             {"kennwortlos anmelden", true},
             {"Mein KENNWORT lautet x", true},
             {"Header ist Bearer", false},
             {"-----BEGIN RSA PRIVATE KEY-----", true},
             {"Schreib an anna@example.org", false},
             {"Token sk-abcdefghijklmnopqrstuvwxyz123456", true},
             {"Der Wiederherstellungscode liegt im Safe", true},
             {"Morgen ist Termin", false},
         })
        EXPECT_EQ(gedaechtnis::geheimnis_erkennen(f.text), f.geheim) << f.text;
}

TEST(GedaechtnisGeheim, AehnlichUndWoerter) {
    struct Fall {
        const char* a;
        const char* b;
        bool aehnlich;
    };
    for (const auto& f : std::vector<Fall>{
             {"Termin am 12.5. beim Arzt", "Termin am 13.5. beim Arzt", false},
             // 4 of 5 distinct stems shared: 40 >= 40.
             {"rot gelb blau grün lila", "rot gelb blau grün", true},
             // 3 of 4: 30 < 32.
             {"rot gelb blau grün", "rot gelb blau", false},
             {"ab cd", "ab cd", false},
             {"Die Häuser stehen", "Das Haus steht", false},
             {"Anna mag Kaffee mit Milch", "anna MAG kaffee mit milch", true},
         })
        EXPECT_EQ(gedaechtnis::sehr_aehnlich(f.a, f.b), f.aehnlich) << f.a << " / " << f.b;
    EXPECT_EQ(gedaechtnis::woerter_teilen("a--b  c_d"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(gedaechtnis::woerter_teilen("").empty());
    EXPECT_TRUE(gedaechtnis::woerter_teilen("--").empty());
    EXPECT_EQ(gedaechtnis::woerter_teilen("Grüße, 2te Zeile"),
              (std::vector<std::string>{"Grüße", "2te", "Zeile"}));
}

} // namespace

TEST_F(Gedaechtnis, EigeneMusterUndGleicheEintraege) {
    std::string muster = "projekt x\nab\n";
    for (int i = 0; i < 200; ++i)
        muster += "muster" + std::to_string(i) + "\n";
    muster += "zweihunderterstes";
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('gedaechtnis.geheim_muster', '" + muster +
         "')");
    auto db = datenbank->sperren();
    EXPECT_TRUE(gedaechtnis::ist_geheimnis(db, "Das PROJEKT X läuft"));
    EXPECT_FALSE(gedaechtnis::ist_geheimnis(db, "ab und zu"));
    EXPECT_TRUE(gedaechtnis::ist_geheimnis(db, "muster198 hier"));
    EXPECT_FALSE(gedaechtnis::ist_geheimnis(db, "zweihunderterstes"));
    EXPECT_TRUE(gedaechtnis::ist_geheimnis(db, "passwort: x"));
    EXPECT_EQ(gedaechtnis::geheim_muster(db).size(), 200u);

    db->exec("INSERT INTO gedaechtnis(id, konto_id, projekt_id, text, erstellt_at) VALUES "
             "('g1', 'a', NULL, 'Kaffee schwarz', 't'), ('g2', 'a', 'px', 'Kaffee schwarz', 't'), "
             "('g3', 'a', NULL, 'kaffee schwarz', 't')");
    EXPECT_EQ(gedaechtnis::gleiche_zaehlen(db, "a", std::nullopt, "Kaffee schwarz"), 1);
    EXPECT_EQ(gedaechtnis::gleiche_zaehlen(db, "a", std::string("px"), "Kaffee schwarz"), 1);
    EXPECT_EQ(gedaechtnis::gleiche_zaehlen(db, "b", std::nullopt, "Kaffee schwarz"), 0);
}
