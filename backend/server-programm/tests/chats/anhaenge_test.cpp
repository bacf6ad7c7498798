// Attachment upload and serving through the real server, the name cleaning, the MIME table, the
// upload limit and the storage permission of cloud accounts.
#include "chats/anhaenge.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string hoch(uint16_t port, const std::string& token, const std::string& name, const std::string& inhalt,
                 int status, const std::string& typ = "application/octet-stream") {
    auto a = test::anfrage(port, "POST", "/api/v1/anhaenge?name=" + name,
                           {.token = token, .koerper = inhalt, .typ = typ});
    EXPECT_EQ(a.status, status) << a.koerper;
    return a.koerper;
}

} // namespace

TEST(ChatsAnhaenge, DateinameSaeubern) {
    struct Fall {
        const char* name;
        const char* erwartet;
    };
    std::string hundert(100, 'x');
    for (const auto& f : std::vector<Fall>{{"../../etc/passwd", "passwd"},
                                           {"C:\\Daten\\Bericht Q3.pdf", "Bericht_Q3.pdf"},
                                           {"...", "datei"},
                                           {"", "datei"},
                                           {".profil.", "profil"},
                                           {"Übersicht äöß.txt", "Übersicht_äöß.txt"},
                                           {"a„b“?.md", "a_b__.md"},
                                           {"dir/", "datei"}})
        EXPECT_EQ(anhaenge::dateiname_saeubern(f.name), f.erwartet) << f.name;
    EXPECT_EQ(anhaenge::dateiname_saeubern(hundert), std::string(80, 'x'));
    EXPECT_EQ(anhaenge::dateiname_saeubern(std::string(100, 'a') + "ä"), std::string(80, 'a'));
}

TEST(ChatsAnhaenge, MimeTabelle) {
    struct Fall {
        const char* name;
        const char* typ;
    };
    for (const auto& f :
         std::vector<Fall>{{"BILD.PNG", "image/png"},
                           {"a.b.JpEg", "image/jpeg"},
                           {"notiz.txt", "text/plain; charset=utf-8"},
                           {"anhaenge/x-1.pdf", "application/pdf"},
                           {"x.xlsm", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                           {"seite.html", "application/octet-stream"},
                           {"bild.svg", "application/octet-stream"},
                           {"pdf", "application/pdf"},
                           {"ohne_endung", "application/octet-stream"}})
        EXPECT_STREQ(anhaenge::mime_typ(f.name), f.typ) << f.name;
}

TEST(ChatsAnhaenge, GrenzeAusDerUmgebung) {
    struct Fall {
        const char* wert; // nullptr: unset
        uint64_t bytes;
    };
    for (const auto& f : std::vector<Fall>{{nullptr, 524'288'000},
                                           {"0", 524'288'000},
                                           {"", 524'288'000},
                                           {"abc", 524'288'000},
                                           {"-5", 524'288'000},
                                           {"+", 524'288'000},
                                           {"99999999999999999999", 524'288'000},
                                           {" 20 ", 20'971'520},
                                           {"+20", 20'971'520}}) {
        if (f.wert)
            setenv("ZELTA_ANHANG_GRENZE_MB", f.wert, 1);
        else
            unsetenv("ZELTA_ANHANG_GRENZE_MB");
        EXPECT_EQ(anhaenge::grenze_bytes(), f.bytes) << (f.wert ? f.wert : "(unset)");
    }
    unsetenv("ZELTA_ANHANG_GRENZE_MB");
}

TEST(ChatsAnhaenge, JaWorte) {
    for (const char* ja : {"1", " Ja ", "AN", "ein", "True"})
        EXPECT_TRUE(chats::cloud_inhalte_neu_an(ja)) << ja;
    for (const char* nein : {"", "0", "nein", "aus", "yes", "j a"})
        EXPECT_FALSE(chats::cloud_inhalte_neu_an(nein)) << nein;
}

class ChatsAnhangRouten : public test::LokalChatTest {};

TEST_F(ChatsAnhangRouten, HochladenUndAbrufen) {
    auto antwort = json::parse(hoch(port, token, "..%2F..%2Fetc%2Fnotiz.txt", "abc", 201));
    const std::string datei = antwort["datei"];
    EXPECT_TRUE(std::regex_match(datei, std::regex("[0-9a-f]{8}-notiz\\.txt"))) << datei;
    EXPECT_EQ(antwort, (json{{"art", "text/plain; charset=utf-8"},
                             {"datei", datei},
                             {"groesse", 3},
                             {"name", "../../etc/notiz.txt"},
                             {"pfad", "anhaenge/" + datei}}));
    EXPECT_EQ(antwort.dump().find("\"art\""), 1u); // keys in alphabetical order

    auto g = test::anfrage(port, "GET", "/api/v1/anhaenge/" + datei, {.token = token});
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(g.koerper, "abc");
    EXPECT_EQ(g.kopf["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(g.kopf["x-content-type-options"], "nosniff");
    EXPECT_EQ(g.kopf["cache-control"], "private, max-age=86400");
    EXPECT_EQ(
        g.kopf["content-security-policy"],
        "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-downloads");
    EXPECT_FALSE(g.kopf.count("content-disposition"));

    // A given content type is kept; a PDF is served without the sandbox.
    auto pdf = json::parse(hoch(port, token, "r.pdf", "%PDF-1.4", 201, "text/csv"));
    EXPECT_EQ(pdf["art"], "text/csv");
    auto p =
        test::anfrage(port, "GET", "/api/v1/anhaenge/" + pdf["datei"].get<std::string>(), {.token = token});
    EXPECT_EQ(p.kopf["content-type"], "application/pdf");
    EXPECT_FALSE(p.kopf.count("content-security-policy"));

    // Names that are no plain stored name, and files that are not there.
    for (const char* falsch : {"a%2Fb", "x%20y.txt", "..", "fehlt.txt"})
        EXPECT_EQ(
            test::anfrage(port, "GET", std::string("/api/v1/anhaenge/") + falsch, {.token = token}).status,
            404)
            << falsch;

    // Another account does not reach this account's attachment.
    test::konto_anlegen(db_pfad, {.id = "b"});
    auto fremd = test::sitzung_anlegen(db_pfad, {.konto = "b"});
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/anhaenge/" + datei, {.token = fremd}).status, 404);

    auto leer = json::parse(hoch(port, token, "n.txt", "", 400));
    EXPECT_EQ(leer, (json{{"fehler", "anhang_leer"}, {"meldung", "Die Datei ist leer."}}));
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/anhaenge", {.token = token, .koerper = "x"}).status, 400);
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/anhaenge?name=a", {.koerper = "x"}).status, 401);
}

TEST_F(ChatsAnhangRouten, GrenzeUndLangeNamen) {
    starten({{"ZELTA_ANHANG_GRENZE_MB", "1"}});
    std::string mib(1'048'576, 'x');
    auto voll = json::parse(hoch(port, token, std::string(100, 'n') + ".bin", mib, 201));
    EXPECT_EQ(voll["groesse"], 1'048'576);
    const std::string datei = voll["datei"];
    EXPECT_EQ(datei.size(), 89u);
    auto g = test::anfrage(port, "GET", "/api/v1/anhaenge/" + datei, {.token = token});
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.koerper.size(), mib.size());
    EXPECT_EQ(
        test::anfrage(port, "POST", "/api/v1/anhaenge?name=z.bin", {.token = token, .koerper = mib + "y"})
            .status,
        413);
}

class ChatsAnhangCloud : public test::ServerTest {
  protected:
    std::string token;
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a"});
        token = test::sitzung_anlegen(db, {.konto = "a"});
        grund_umgebung = {{"ZELTA_ART", "cloud"}, {"ZELTA_ARBEIT", ordner / "arbeit"}};
        starten();
    }
};

TEST_F(ChatsAnhangCloud, NurLokalVerweigertBisZumSchalter) {
    EXPECT_EQ(json::parse(hoch(port, token, "a.txt", "abc", 201))["groesse"], 3);
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('konto.a.speicher', ' LOKAL ')");
    EXPECT_EQ(json::parse(hoch(port, token, "a.txt", "abc", 403)),
              (json{{"fehler", "nur_lokal"},
                    {"meldung", "Wird nur noch lokal in der App gespeichert. Öffne die Desktop-App."}}));
    // An empty upload is refused before the permission is asked.
    EXPECT_EQ(json::parse(hoch(port, token, "a.txt", "", 400))["fehler"], "anhang_leer");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('cloud.inhalte_neu', ' Ja ')");
    hoch(port, token, "a.txt", "abc", 201);
}

// Uploaded through the route, sent with a message: the text in the system text, the note in the
// history, the picture as an image part of the last user message; the stored row keeps the records.
TEST_F(ChatsAnhangRouten, MitNachrichtGesendet) {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", "ok"}}}}}}}})};
    fake.antworten({s});
    auto notiz = json::parse(hoch(port, token, "notiz.txt", "abc", 201));
    auto bild = json::parse(hoch(port, token, "b.png", "\x89PNG", 201, "image/png"));
    const std::string datei = notiz["datei"];
    auto a = test::anfrage(
        port, "POST", "/api/v1/chats/c/nachrichten",
        {.token = token, .koerper = json{{"text", "Lies das"}, {"anhaenge", {notiz, bild}}}.dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    ASSERT_TRUE(test::warten_bis([&] { return !fake.anfragen().empty(); }));
    auto koerper = json::parse(fake.anfragen()[0].koerper);
    const auto& nachrichten = koerper["messages"];
    std::string system = nachrichten[0]["content"];
    EXPECT_NE(system.find("[Angehaengte Datei " + datei + ": Inhalt]\nabc\n[Ende " + datei + "]"),
              std::string::npos);
    EXPECT_EQ(system.find("b.png"), std::string::npos);
    const auto& letzte = nachrichten.back();
    ASSERT_TRUE(letzte["content"].is_array()) << letzte.dump();
    std::string text = letzte["content"][0]["text"];
    EXPECT_NE(text.find("[Anhänge dieser Nachricht: anhaenge/" + datei +
                        " (text/plain; charset=utf-8, 1 KB); anhaenge/" + bild["datei"].get<std::string>() +
                        " (image/png, 1 KB)]"),
              std::string::npos)
        << text;
    EXPECT_EQ(letzte["content"][1]["image_url"]["url"], "data:image/png;base64,iVBORw==");
    EXPECT_EQ(json::parse(wert("SELECT anhaenge FROM nachrichten WHERE rolle='nutzer'")),
              json::array({notiz, bild}));
}
