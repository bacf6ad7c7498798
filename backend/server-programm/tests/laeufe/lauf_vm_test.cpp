// Runs in the VM against the real server: the harness routes, the VM tool endpoint and the places of
// VM runs, with a stand-in VM host script (stand, stop, lauf, kerne) run locally and through the
// tests' sshd; a local install that asks its cloud server. The rules without a server beside them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "basis/basis.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "laeufe/lauf_vm.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "test_sshd.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The VM host as far as the server relies on it. Every call appends its arguments to argv.log, one
// a line, then "--". Files beside it steer it: stand_code (exit code of "stand", with a text on
// standard error), stand_aus (what "stand" prints), stop_code. Without stand_aus "stand" reports a
// running VM whose CPU counter grows by two seconds per second.
constexpr const char* VM_SKRIPT = R"SH(#!/bin/sh
d=$(dirname "$0")
{ for a; do printf '%s\n' "$a"; done; echo --; } >> "$d/argv.log"
case "$1" in
stand)
  if [ -f "$d/stand_code" ]; then printf '  kaputt gegangen \n' >&2; exit "$(cat "$d/stand_code")"; fi
  if [ -f "$d/stand_aus" ]; then cat "$d/stand_aus"; exit 0; fi
  t=$(date +%s%N)
  echo "{\"laeuft\":true,\"cpu_usec\":$((t / 500)),\"kerne_max\":8,\"name\":\"vm-1\"}" ;;
stop)
  if [ -f "$d/stop_code" ]; then echo "Stopp verweigert, Konto DE89370400440532013000" >&2; exit "$(cat "$d/stop_code")"; fi ;;
lauf)
  mkdir -p "$3" && cd "$3" || exit 97
  timeout "$4" sh -c "$5"; exit $? ;;
kerne) ;;
*) exit 64 ;;
esac
)SH";

class VmTest : public test::ServerTest {
  protected:
    fs::path skript_ordner = ordner.pfad() / "vmhost";
    fs::path skript = skript_ordner / "kvt-vm";
    fs::path konten = ordner.pfad() / "konten";
    std::string token, programm;

    void SetUp() override {
        test::datei_schreiben(skript, VM_SKRIPT);
        fs::permissions(skript, fs::perms::owner_all);
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            programm = test::programm_token_anlegen(db, {.konto = "a", .name = "p", .bereich = "/api/v1/"});
            db::einstellung_setzen(db, "vm.adresse", "lokal");
            db::einstellung_setzen(db, "vm.skript", skript.string());
        }
        grund_umgebung = {{"ZELTA_NODE_KONTEN", konten.string()}, {"ZELTA_ARBEIT", ordner / "arbeit"}};
        starten();
    }

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr, const std::string& mit = "") {
        test::Aufruf a{.token = mit.empty() ? token : mit};
        if (!koerper.is_null())
            a.koerper = koerper.dump();
        return test::anfrage(port, methode, ziel, a);
    }
    json werkzeug(const json& koerper, int status = 200) {
        auto a = rufen("POST", "/api/v1/harness/vm/werkzeug", koerper);
        EXPECT_EQ(a.status, status) << koerper.dump() << " → " << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
    // The argument lists the VM host script was called with, in order.
    std::vector<std::vector<std::string>> aufrufe() {
        std::vector<std::vector<std::string>> aus(1);
        std::istringstream ein(test::datei_lesen(skript_ordner / "argv.log"));
        for (std::string z; std::getline(ein, z);) {
            if (z == "--")
                aus.emplace_back();
            else
                aus.back().push_back(z);
        }
        aus.pop_back();
        return aus;
    }
};

TEST_F(VmTest, ZustandMitKernenAusDemZaehler) {
    const auto start = std::chrono::steady_clock::now();
    auto a = rufen("GET", "/api/v1/harness/vm");
    ASSERT_EQ(a.status, 200) << a.koerper;
    // The first sample after a start has nothing to compare with; 0 is written as a float.
    EXPECT_NE(a.koerper.find("\"kerne_aktuell\":0.0"), std::string::npos) << a.koerper;
    json j = json::parse(a.koerper);
    EXPECT_EQ(j["zustand"], "laeuft");
    EXPECT_EQ(j["kerne_max"], 8);
    EXPECT_EQ(j["name"], "vm-1");
    EXPECT_EQ(j["laeuft"], true);
    EXPECT_EQ(j["haupt_online"], false);
    EXPECT_EQ(aufrufe().back(), (std::vector<std::string>{"stand", "a"}));

    // Ten seconds later the counter has grown by twenty seconds of CPU: two cores.
    std::this_thread::sleep_until(start + 10s);
    j = json::parse(rufen("GET", "/api/v1/harness/vm").koerper);
    EXPECT_EQ(j["kerne_aktuell"], 2.0) << j.dump();

    // The same object is the "vm" of the whole status on a server that keeps the VM.
    j = json::parse(rufen("GET", "/api/v1/harness").koerper);
    EXPECT_EQ(j["art"], "cloud");
    EXPECT_EQ(j["vm"]["zustand"], "laeuft");
    EXPECT_EQ(j["geraet"], json::parse(R"({"bereit":false,"lokal":false,"pc":null,"regeln":0,"fremd":false,
                                          "last":null,"last_grenze":70,"ordner":null})"));
    EXPECT_EQ(j["laeufe_vm"], 0);
    EXPECT_EQ(j["laeufe_max"], 4);
    EXPECT_EQ(j["kerne_max"], 4);
}

TEST_F(VmTest, FehlerDesVmHostsSindZustaende) {
    struct Fall {
        std::string datei, inhalt;
        json erwartet;
    };
    const std::vector<Fall> faelle = {
        {"stand_code",
         "3",
         {{"zustand", "fehler"},
          {"fehler", "VM-Host antwortet mit Fehler (3): kaputt gegangen"},
          {"kerne_max", 4}}},
        {"stand_aus",
         "kein json",
         {{"zustand", "fehler"}, {"fehler", "VM-Host schickte keinen Zustand."}, {"kerne_max", 4}}},
        {"stand_aus",
         "[1,2]",
         {{"zustand", "fehler"}, {"fehler", "VM-Host schickte keinen Zustand."}, {"kerne_max", 4}}},
        {"stand_aus", " null\n", {{"zustand", "bereit"}, {"kerne_aktuell", 0.0}, {"kerne_max", 4}}},
        {"stand_aus",
         R"({"laeuft":"ja","kerne_max":"viele","zustand":"x","cpu_usec":-5})",
         {{"zustand", "bereit"},
          {"laeuft", "ja"},
          {"kerne_max", 4},
          {"cpu_usec", -5},
          {"kerne_aktuell", 0.0}}},
    };
    for (const auto& f : faelle) {
        fs::remove(skript_ordner / "stand_code");
        fs::remove(skript_ordner / "stand_aus");
        test::datei_schreiben(skript_ordner / f.datei, f.inhalt);
        auto a = rufen("GET", "/api/v1/harness/vm");
        ASSERT_EQ(a.status, 200) << a.koerper;
        json j = json::parse(a.koerper);
        j.erase("haupt_online");
        EXPECT_EQ(j, f.erwartet) << f.inhalt;
    }
    // Switched off (any letter case): the VM host is not asked at all.
    const size_t vorher = aufrufe().size();
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('vm.aktiv', ' AUS ')");
    auto j = json::parse(rufen("GET", "/api/v1/harness/vm").koerper);
    EXPECT_EQ(j, json::parse(R"({"zustand":"nicht_eingerichtet","kerne_max":4,"haupt_online":false})"));
    EXPECT_EQ(aufrufe().size(), vorher);
}

TEST_F(VmTest, WerkzeugeImLaufordnerDesChats) {
    const fs::path lauf = konten / "a" / "live" / "vm" / "chat1";
    EXPECT_EQ(werkzeug({{"chat", "chat.1"},
                        {"name", "schreiben"},
                        {"args", {{"pfad", "./x//y.txt"}, {"daten", basis::base64("hallo\n")}}}}),
              json::parse(R"({"geschrieben":true})"));
    // The run folder is the account's, named after the chat's safe letters; folders are made.
    EXPECT_EQ(test::datei_lesen(lauf / "x" / "y.txt"), "hallo\n");
    test::datei_schreiben(lauf / ".git" / "config", "x");
    EXPECT_EQ(werkzeug({{"chat", "chat.1"}, {"name", "lesen"}, {"args", {{"pfad", "x\\y.txt"}}}}),
              json({{"daten", basis::base64("hallo\n")}}));
    EXPECT_EQ(werkzeug({{"chat", "chat.1"}, {"name", "dateien"}}), json::parse(R"({"dateien":["x/y.txt"]})"));
    EXPECT_EQ(werkzeug({{"chat", "chat.1"}, {"name", "liste"}, {"args", json::object()}}),
              json::parse(R"({"eintraege":[".git/","x/"]})"));

    // A failing command is the shell's result, not an error; its output comes along.
    auto roh = rufen(
        "POST", "/api/v1/harness/vm/werkzeug",
        {{"chat", "chat1"}, {"name", "shell"}, {"args", {{"befehl", "echo aus; echo feh >&2; exit 3"}}}});
    EXPECT_EQ(roh.koerper, R"({"exit":3,"stderr":"feh\n","stdout":"aus\n"})");
    EXPECT_EQ(aufrufe().back(),
              (std::vector<std::string>{"lauf", "a", lauf.string(), "90", "echo aus; echo feh >&2; exit 3"}));

    // The command reaches the script as one word, exactly as written; the budget is brought into
    // 1 to 120 seconds.
    const std::string befehl = "  echo 'a'; id  ";
    auto j =
        werkzeug({{"chat", "chat1"}, {"name", "shell"}, {"args", {{"befehl", befehl}, {"sekunden", 500}}}});
    EXPECT_EQ(j["exit"], 0);
    EXPECT_TRUE(j["stdout"].get<std::string>().starts_with("a\nuid=")) << j.dump();
    EXPECT_EQ(aufrufe().back(), (std::vector<std::string>{"lauf", "a", lauf.string(), "120", befehl}));
    werkzeug({{"chat", "chat1"}, {"name", "shell"}, {"args", {{"befehl", "true"}, {"sekunden", 0}}}});
    EXPECT_EQ(aufrufe().back()[3], "1");
    werkzeug({{"chat", "chat1"}, {"name", "shell"}, {"args", {{"befehl", "true"}, {"sekunden", "30"}}}});
    EXPECT_EQ(aufrufe().back()[3], "90");
    // Every shell command is on record, masked.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='vm_shell' AND konto_id='a'"), 4);
    EXPECT_EQ(wert("SELECT ziel FROM protokoll WHERE aktion='vm_shell' ORDER BY rowid LIMIT 1 OFFSET 1"),
              "chat1: " + befehl);
}

TEST_F(VmTest, WerkzeugAbweisungen) {
    struct Fall {
        json koerper;
        int status;
        std::string fehler, meldung;
    };
    const std::string weg =
        "[ausserhalb_arbeitsordner] Pfad „../a“ liegt außerhalb deines Arbeitsordners. / Path "
        "„../a“ is outside your working folder.";
    const std::vector<Fall> faelle = {
        {{{"chat", "c"}, {"name", "lesen"}, {"args", {{"pfad", "../a"}}}},
         400,
         "ausserhalb_arbeitsordner",
         weg},
        {{{"chat", "c"}, {"name", "liste"}, {"args", {{"pfad", "/etc"}}}},
         400,
         "ausserhalb_arbeitsordner",
         ""},
        {{{"chat", "c"}, {"name", "Lesen"}},
         400,
         "werkzeug_unbekannt",
         "Werkzeug „Lesen“ gibt es in der VM nicht."},
        {{{"chat", "c"}}, 400, "werkzeug_unbekannt", "Werkzeug „“ gibt es in der VM nicht."},
        {{{"chat", "äöü./"}, {"name", "dateien"}}, 400, "chat_fehlt", "Chat-Kennung fehlt."},
        {{{"chat", "c"}, {"name", "shell"}, {"args", {{"befehl", " \t "}}}},
         400,
         "befehl_fehlt",
         "befehl fehlt"},
        // The data is tested before the path.
        {{{"chat", "c"}, {"name", "schreiben"}, {"args", {{"pfad", "../a"}, {"daten", "aGFsbG8"}}}},
         400,
         "daten_ungueltig",
         "Inhalt ist kein gültiges Base64."},
        // cat of the run folder itself fails in the VM.
        {{{"chat", "c"}, {"name", "lesen"}}, 502, "vm_fehler", "Kann  nicht lesen: cat: .: Is a directory"},
    };
    for (const auto& f : faelle) {
        json j = werkzeug(f.koerper, f.status);
        EXPECT_EQ(j["fehler"], f.fehler) << f.koerper.dump();
        if (!f.meldung.empty()) {
            EXPECT_EQ(j["meldung"], f.meldung) << f.koerper.dump();
        }
    }
    // A program token of the account reaches no shell in its VM.
    auto a = rufen("POST", "/api/v1/harness/vm/werkzeug",
                   {{"chat", "c"}, {"name", "shell"}, {"args", {{"befehl", "id"}}}}, programm);
    EXPECT_EQ(a.status, 403) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["fehler"], "verboten");
    EXPECT_EQ(
        rufen("POST", "/api/v1/harness/vm/werkzeug", {{"chat", "c"}, {"name", "dateien"}}, "falsch").status,
        401);
    // An API key is no sign-in of a person either.
    test::Aufruf schluessel{.koerper = R"({"chat":"c","name":"dateien"})",
                            .kopf = {{"x-api-key", "zxapi_123"}}};
    a = test::anfrage(port, "POST", "/api/v1/harness/vm/werkzeug", schluessel);
    EXPECT_EQ(a.status, 403) << a.koerper;
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='vm_shell'"), 0);

    // Switched off: 409 comes before any look at the body.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('vm.aktiv', 'AUS')");
    json j = werkzeug({{"name", "shell"}}, 409);
    EXPECT_EQ(
        j, json::parse(R"({"fehler":"vm_nicht_eingerichtet","meldung":"Die VM ist nicht eingerichtet."})"));
}

TEST_F(VmTest, StoppNurWennDerHostIhnNimmt) {
    auto a = rufen("POST", "/api/v1/harness/vm/stopp");
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.koerper, R"({"gestoppt":true})");
    EXPECT_EQ(aufrufe().back(), (std::vector<std::string>{"stop", "a"}));

    // A refused stop stopped nothing; its message leaves masked.
    test::datei_schreiben(skript_ordner / "stop_code", "1");
    a = rufen("POST", "/api/v1/harness/vm/stopp");
    EXPECT_EQ(a.status, 502) << a.koerper;
    json j = json::parse(a.koerper);
    EXPECT_EQ(j["fehler"], "vm_fehler");
    EXPECT_EQ(j["meldung"], "VM-Host antwortet mit Fehler (1): Stopp verweigert, Konto [IBAN]");

    sql("DELETE FROM einstellungen WHERE schluessel='vm.adresse'");
    a = rufen("POST", "/api/v1/harness/vm/stopp");
    EXPECT_EQ(a.status, 409) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["meldung"], "Die VM ist nicht eingerichtet.");
}

TEST_F(VmTest, UeberSshJedesWortGequotet) {
    test::Sshd sshd{ordner.pfad() / "sshd"};
    fs::create_directories(sshd.dir);
    ASSERT_NO_FATAL_FAILURE(sshd.starten());
    const auto zugang = sshd.zugang("/");
    sql("UPDATE einstellungen SET wert='" + zugang.adresse + "' WHERE schluessel='vm.adresse'");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('vm.nutzer', '" + zugang.nutzer +
        "'), "
        "('vm.schluessel_pfad', '" +
        *zugang.schluessel_pfad + "')");
    // The server was started before the sshd put its ssh first on PATH.
    starten();

    const std::string befehl = "echo 'a'; id";
    auto j = werkzeug({{"chat", "c"}, {"name", "shell"}, {"args", {{"befehl", befehl}}}});
    EXPECT_EQ(j["exit"], 0) << j.dump();
    EXPECT_TRUE(j["stdout"].get<std::string>().starts_with("a\nuid=")) << j.dump();
    const std::string ordner_c = (konten / "a" / "live" / "vm" / "c").string();
    EXPECT_EQ(aufrufe().back(), (std::vector<std::string>{"lauf", "a", ordner_c, "90", befehl}));
    EXPECT_NE(test::datei_lesen(sshd.fernzeilen())
                  .find(werkzeuge::shell_zitieren(werkzeuge::shell_zitieren(skript.string()) +
                                                  " 'lauf' 'a' " + werkzeuge::shell_zitieren(ordner_c) +
                                                  " '90' 'echo '\\''a'\\''; id'")),
              std::string::npos)
        << test::datei_lesen(sshd.fernzeilen());
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/harness/vm").koerper)["zustand"], "laeuft");
}

// A chat whose run works in the VM: the model's workspace tools run in the chat's run folder there.
class VmChatTest : public VmTest {
  protected:
    test::FakeAnbieter fake;
    void SetUp() override {
        VmTest::SetUp();
        test::chat_anlegen(
            db_pfad,
            {.id = "c", .anbieter = "openai", .modell = "gpt-test", .lauf = R"({"arbeitsort":"vm"})"});
        // On a cloud server the model is reached through the account's own key subscription.
        auto schluessel = ereignisse::schluessel_laden(db_pfad + ".schluessel");
        sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, geaendert_at) "
            "VALUES ('k', 'a', 'openai', 'api', 'Eigen', '" +
            geheim::versiegeln(schluessel, "sk-test") + "', 't', 't')");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.openai', '" + fake.basis() +
            "/v1/')");
    }
    // The server goes before the fake provider it may still be talking to.
    void TearDown() override { server.reset(); }
};

TEST_F(VmChatTest, WerkzeugeDesLaufsGehenInDieVm) {
    fake.antworten({test::aufrufe_strom({{"schreiben", {{"pfad", "notiz.txt"}, {"inhalt", "aus dem Lauf"}}},
                                         {"shell", {{"befehl", "cat notiz.txt; exit 4"}}}}),
                    test::text_strom("Erledigt.", 10, 2)});
    auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Bitte in der VM arbeiten."}}.dump()});
    ASSERT_EQ(s.status, 200) << s.koerper;
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki'") != "laeuft";
    }));
    EXPECT_EQ(wert("SELECT ort FROM nachrichten WHERE chat_id='c' AND rolle='ki'"), "vm");
    const fs::path lauf = konten / "a" / "live" / "vm" / "c";
    EXPECT_EQ(test::datei_lesen(lauf / "notiz.txt"), "aus dem Lauf");
    EXPECT_NE(wert("SELECT ergebnis FROM werkzeug_aufrufe WHERE name='shell'").find("aus dem Lauf"),
              std::string::npos)
        << wert("SELECT ergebnis FROM werkzeug_aufrufe WHERE name='shell'");
    bool shell_in_vm = false;
    for (const auto& a : aufrufe())
        shell_in_vm = shell_in_vm || (a.size() == 5 && a[0] == "lauf" && a[2] == lauf.string() &&
                                      a[4].find("cat notiz.txt; exit 4") != std::string::npos);
    EXPECT_TRUE(shell_in_vm);
    // Nothing of the run landed in the server's own work folder.
    EXPECT_FALSE(fs::exists(ordner.pfad() / "arbeit") &&
                 std::any_of(fs::recursive_directory_iterator(ordner.pfad() / "arbeit"), {},
                             [](const auto& e) { return e.path().filename() == "notiz.txt"; }));

    // Switched off, the next run stays in the VM and its tools say why.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('vm.aktiv', 'aus')");
    sql("UPDATE chats SET lauf='{\"arbeitsort\":\"vm\"}'");
}

// A local install whose account is signed in to the cloud server above.
class VmLokalTest : public VmTest {
  protected:
    test::TempOrdner lokal_ordner;
    std::string lokal_db = lokal_ordner / "zelta.db";
    std::string lokal_token;
    std::optional<test::Server> lokal;
    uint16_t lokal_port = 0;

    void lokal_starten(bool angemeldet) {
        {
            SQLite::Database db = db::oeffnen(lokal_db);
            test::konto_anlegen(db, {.id = "a"});
            lokal_token = test::sitzung_anlegen(db, {.konto = "a"});
        }
        if (angemeldet) {
            // The key file is made by the first open, beside the database.
            auto schluessel = ereignisse::schluessel_laden(lokal_db + ".schluessel");
            test::sql_ausfuehren(lokal_db,
                                 "INSERT INTO einstellungen(schluessel, wert) VALUES ('cloud.sitzung.a', '" +
                                     geheim::versiegeln(schluessel, token) + "')");
        }
        lokal.emplace(test::server_umgebung(0, lokal_db, lokal_ordner.pfad().string(),
                                            {{"ZELTA_ART", "lokal"},
                                             {"ZELTA_CLOUD", "http://127.0.0.1:" + std::to_string(port)},
                                             {"ZELTA_WORKSPACE", "C:\\Nutzer\\a\\ws"}}));
        ASSERT_TRUE(lokal->warten_auf("(DB")) << lokal->fehlerausgabe();
        lokal_port = lokal->port();
    }
    json lokal_stand() {
        auto a = test::anfrage(lokal_port, "GET", "/api/v1/harness", {.token = lokal_token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
    std::string lokal_wert(const std::string& schluessel) {
        return test::sql_wert(lokal_db,
                              "SELECT wert FROM einstellungen WHERE schluessel='" + schluessel + "'");
    }
};

TEST_F(VmLokalTest, StandUndStoppAusDerCloud) {
    ASSERT_NO_FATAL_FAILURE(lokal_starten(true));
    json j = lokal_stand();
    EXPECT_EQ(j["art"], "lokal");
    EXPECT_EQ(j["vm"]["zustand"], "laeuft");
    EXPECT_EQ(j["vm"]["name"], "vm-1");
    EXPECT_EQ(j["vm"]["haupt_online"], false);
    EXPECT_EQ(j["geraet"]["bereit"], true);
    EXPECT_EQ(j["geraet"]["lokal"], true);
    EXPECT_EQ(j["geraet"]["ordner"], "C:/Nutzer/a/ws");
    EXPECT_EQ(lokal_wert("harness.vm.cloud_bereit"), "ja");
    EXPECT_EQ(lokal_wert("harness.haupt_online"), "nein");

    auto a = test::anfrage(lokal_port, "POST", "/api/v1/harness/vm/stopp", {.token = lokal_token});
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(aufrufe().back(), (std::vector<std::string>{"stop", "a"}));

    // The cloud refusing its VM: an error state, and the VM counts as not ready.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('vm.aktiv', '0')");
    j = lokal_stand();
    EXPECT_EQ(j["vm"]["zustand"], "nicht_eingerichtet");
    EXPECT_EQ(lokal_wert("harness.vm.cloud_bereit"), "nein");
    a = test::anfrage(lokal_port, "POST", "/api/v1/harness/vm/stopp", {.token = lokal_token});
    EXPECT_EQ(a.status, 502) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["fehler"], "cloud_nicht_erreichbar");

    // The cloud gone.
    sql("DELETE FROM einstellungen WHERE schluessel='vm.aktiv'");
    lokal_stand();
    EXPECT_EQ(lokal_wert("harness.vm.cloud_bereit"), "ja");
    server.reset();
    j = lokal_stand();
    EXPECT_EQ(j["vm"], json::parse(R"({"zustand":"cloud_weg","kerne_max":4})"));
    EXPECT_EQ(lokal_wert("harness.vm.cloud_bereit"), "nein");
    EXPECT_EQ(lokal_wert("harness.haupt_online"), "nein");
}

TEST_F(VmLokalTest, OhneCloudAnmeldung) {
    ASSERT_NO_FATAL_FAILURE(lokal_starten(false));
    test::sql_ausfuehren(lokal_db,
                         "INSERT INTO einstellungen(schluessel, wert) VALUES ('harness.haupt_online', 'ja')");
    EXPECT_EQ(lokal_stand()["vm"], json::parse(R"({"zustand":"nicht_angemeldet","kerne_max":4})"));
    EXPECT_EQ(lokal_wert("harness.vm.cloud_bereit"), "nein");
    EXPECT_EQ(lokal_wert("harness.haupt_online"), "ja");
    auto a = test::anfrage(lokal_port, "POST", "/api/v1/harness/vm/stopp", {.token = lokal_token});
    EXPECT_EQ(a.status, 409) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["meldung"], "Nicht in der Cloud angemeldet.");
}

// The cloud mode of the VM place: every tool goes to the cloud's endpoint with the sign-in.
TEST_F(VmTest, OrtUeberDieCloud) {
    auto ort = lauf_vm::vm_ort(lauf_vm::CloudZugang{"http://127.0.0.1:" + std::to_string(port), token, "c"});
    EXPECT_EQ(ort->datei_schreiben("d/e.bin", std::string("\0\xff", 2)), std::nullopt);
    auto gelesen = ort->bytes_lesen("d/e.bin");
    ASSERT_EQ(gelesen.index(), 0u) << std::get<1>(gelesen);
    EXPECT_EQ(std::get<0>(gelesen), std::string("\0\xff", 2));
    auto liste = ort->ordner_lesen("d");
    ASSERT_EQ(liste.index(), 0u);
    EXPECT_EQ(std::get<0>(liste), (std::vector<std::string>{"e.bin"}));
    auto shell = ort->shell_ausfuehren("echo x; exit 3", 600);
    ASSERT_EQ(shell.index(), 0u) << std::get<1>(shell);
    EXPECT_EQ(std::get<0>(shell).code, 3);
    EXPECT_EQ(std::get<0>(shell).ausgabe, "x\n");
    // 600 seconds ask the cloud for 120.
    EXPECT_EQ(aufrufe().back()[3], "120");
    EXPECT_FALSE(ort->existiert((konten / "a" / "live" / "vm" / "c" / "d" / "e.bin").string()));
    EXPECT_EQ(ort->ortsname(), "Cloud");
    EXPECT_EQ(ort->beschreibung(), "in der VM");

    // The cloud's refusal is the tool's error, word for word.
    auto weg = ort->bytes_lesen("../x");
    ASSERT_EQ(weg.index(), 1u);
    EXPECT_TRUE(std::get<1>(weg).starts_with("[ausserhalb_arbeitsordner]")) << std::get<1>(weg);
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('vm.aktiv', 'false')");
    auto aus = ort->alle_dateien();
    ASSERT_EQ(aus.index(), 1u);
    EXPECT_EQ(std::get<1>(aus), "Die VM ist nicht eingerichtet.");
    // A program token is refused by the cloud, and the relay says so.
    auto programm_ort =
        lauf_vm::vm_ort(lauf_vm::CloudZugang{"http://127.0.0.1:" + std::to_string(port), programm, "c"});
    auto r = programm_ort->ordner_lesen("");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), "Dafür fehlt dir das Recht.");

    server.reset();
    auto nicht = ort->alle_dateien();
    ASSERT_EQ(nicht.index(), 1u);
    EXPECT_EQ(std::get<1>(nicht), "Die Cloud (cloud.zelta-os.de) ist nicht erreichbar – die VM liegt dort.");
}

// ---------------------------------------------------------------- the rules without a server

TEST(VmRegeln, RelativerPfad) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> faelle = {
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"./a//b/./c", "a/b/c"},
        {"././a", "a"},
        {".", ""},
        {"", ""},
        {"xy:z", "xy:z"},
        {"/etc/passwd", {}},
        {"C:/x", {}},
        {"a/../b", {}},
        {"../a", {}},
        {"./../a", {}},
        {".//x", {}},
        {"./C:/x", {}},
        {"x:y", {}},
        {"ä:y", {}},
        {"äb:y", "äb:y"},
    };
    for (const auto& [ein, aus] : faelle) {
        auto r = werkzeuge::relativer_pfad(ein);
        if (aus) {
            ASSERT_EQ(r.index(), 0u) << ein;
            EXPECT_EQ(std::get<0>(r), *aus) << ein;
        } else {
            EXPECT_EQ(r.index(), 1u) << ein;
        }
    }
    auto r = werkzeuge::relativer_pfad("a\\..\\b");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r),
              "[ausserhalb_arbeitsordner] Pfad „a/../b“ liegt außerhalb deines Arbeitsordners. / "
              "Path „a/../b“ is outside your working folder.");
}

TEST(VmRegeln, KerneAusZweiProben) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lauf_vm::kerne_aktuell_messen("k1", 2'000'000, t0), 0.0);
    EXPECT_EQ(lauf_vm::kerne_aktuell_messen("k1", 22'000'000, t0 + 10s), 2.0);
    EXPECT_EQ(lauf_vm::kerne_aktuell_messen("k1", 23'000'000, t0 + 20s), 0.1);
    // Too close to the previous sample: 0, and the baseline moves all the same.
    EXPECT_EQ(lauf_vm::kerne_aktuell_messen("k1", 99'000'000, t0 + 20200ms), 0.0);
    EXPECT_EQ(lauf_vm::kerne_aktuell_messen("k1", 100'000'000, t0 + 21200ms), 1.0);
    // The VM restarted: the counter went back.
    EXPECT_EQ(lauf_vm::kerne_aktuell_messen("k1", 5, t0 + 30s), 0.0);
    EXPECT_EQ(lauf_vm::kerne_aktuell_messen("k1", 1'000'005, t0 + 33s), 0.33);
    // Another account has a baseline of its own.
    EXPECT_EQ(lauf_vm::kerne_aktuell_messen("k2", 50'000'000, t0 + 40s), 0.0);
}

TEST(VmRegeln, ZielUndSchluessel) {
    test::UmgebungSetzen konten("ZELTA_NODE_KONTEN", "/data/konten/ ");
    lauf_vm::VmEinstellungen vm;
    auto z = lauf_vm::konto_kennung_pruefen(vm, "ab/c.d", "../..");
    ASSERT_EQ(z.index(), 0u);
    EXPECT_EQ(std::get<0>(z).konto, "abcd");
    EXPECT_EQ(std::get<0>(z).ordner, "/data/konten/abcd/live/vm/lauf");
    EXPECT_EQ(lauf_vm::konto_schluessel(std::string(100, 'x')), std::string(64, 'x'));
    auto kaputt = lauf_vm::konto_kennung_pruefen(vm, "äöü", "c");
    ASSERT_EQ(kaputt.index(), 1u);
    EXPECT_EQ(std::get<1>(kaputt), "Konto-Kennung ungültig.");
    test::UmgebungSetzen leer("ZELTA_NODE_KONTEN", "/");
    EXPECT_EQ(lauf_vm::vm_ordner("a", "c1"), "/srv/users/a/live/vm/c1");
}

class VmEinstellungenTest : public test::DatenbankTest {
  protected:
    void setzen(const std::string& k, const std::string& w) {
        db::einstellung_setzen(datenbank->sperren().verbindung(), k, w);
    }
    void weg(const std::string& k) { exec("DELETE FROM einstellungen WHERE schluessel='" + k + "'"); }
};

TEST_F(VmEinstellungenTest, EingerichtetAktivBereit) {
    auto lesen = [&] { return lauf_vm::vm_einstellungen_lesen(datenbank->sperren().verbindung()); };
    auto bereit = [&] { return lauf_vm::vm_bereit(datenbank->sperren().verbindung()); };
    EXPECT_FALSE(lesen());
    setzen("vm.adresse", "   ");
    setzen("vm.nutzer", "x");
    EXPECT_FALSE(lesen());
    setzen("vm.adresse", "  lokal\t");
    setzen("vm.nutzer", "");
    setzen("vm.skript", "  ");
    auto vm = lesen();
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->adresse, "");
    EXPECT_EQ(vm->nutzer, "kvt-vm");
    EXPECT_EQ(vm->skript, "/usr/local/bin/kvt-vm");
    EXPECT_FALSE(vm->schluessel_pfad);
    setzen("vm.adresse", "Lokal");
    setzen("vm.schluessel_pfad", " /k ");
    vm = lesen();
    EXPECT_EQ(vm->adresse, "Lokal");
    EXPECT_EQ(vm->schluessel_pfad, "/k");
    for (const char* aus : {"AUS", "False", " 0 "}) {
        setzen("vm.aktiv", aus);
        EXPECT_FALSE(bereit()) << aus;
    }
    for (const char* an : {"nein", "off", "1"}) {
        setzen("vm.aktiv", an);
        EXPECT_TRUE(bereit()) << an;
    }
    weg("vm.adresse");
    EXPECT_FALSE(bereit());

    // Only exactly "ja" and "nein" decide; anything else is the device test's.
    setzen("geraet.fremd_test", "ja");
    EXPECT_TRUE(lauf_vm::fremd_pruefen(datenbank->sperren().verbindung()));
    setzen("geraet.fremd_test", "nein");
    EXPECT_FALSE(lauf_vm::fremd_pruefen(datenbank->sperren().verbindung()));
    test::UmgebungSetzen geraet("ZELTA_GERAET_FREMD_TEST", "ja");
    setzen("geraet.fremd_test", " ja");
    EXPECT_TRUE(lauf_vm::fremd_pruefen(datenbank->sperren().verbindung()));
}

TEST_F(VmEinstellungenTest, ArbeitsraumNurEigeneOrdnerUndProjekte) {
    test::UmgebungSetzen konten("ZELTA_NODE_KONTEN", nullptr);
    test::konto_anlegen(*datenbank, {.id = "a"});
    test::konto_anlegen(*datenbank, {.id = "b"});
    exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
         "('p1', 'a', 'web', '/srv/kvt/web/', 't'), ('p2', 'b', 'shop', '/srv/kvt/shop', 't')");
    auto speichern = [&](const json& body) -> std::variant<lauf_vm::ArbeitsraumSetzen, std::string> {
        auto satz = lauf_vm::arbeitsraum_aus_json(body);
        if (satz.index() == 1)
            return std::get<1>(satz);
        return lauf_vm::arbeitsraum_speichern(datenbank->sperren().verbindung(), "a", std::get<0>(satz));
    };
    auto gespeichert = [&] {
        return db::einstellung_lesen(datenbank->sperren().verbindung(), "arbeitsraum.konto.a")
            .value_or("<keine>");
    };

    // Paths as plain texts are read-only; the same folder twice counts once, its first entry wins.
    auto r = speichern(json::parse(R"({"pfade":["/srv/kvt/web","/srv/kvt/web"]})"));
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(gespeichert(), R"({"pfade":[{"pfad":"/srv/kvt/web","schreiben":false}],"kerne":null})");
    r = speichern(json::parse(
        R"({"pfade":[{"pfad":" /srv/kvt/web/src/ ","schreiben":true},{"pfad":"/srv/kvt/web/src"},["/srv/users/a/x_1.d-2",true]],"kerne":32})"));
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(gespeichert(), R"({"pfade":[{"pfad":"/srv/kvt/web/src","schreiben":true},)"
                             R"({"pfad":"/srv/users/a/x_1.d-2","schreiben":true}],"kerne":32})");
    r = speichern(json::parse(R"({"kerne":4})"));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_FALSE(std::get<0>(r).kerne);
    EXPECT_EQ(gespeichert(), R"({"pfade":[],"kerne":null})");

    const std::string vorher = gespeichert();
    const std::vector<std::pair<json, std::string>> abgelehnt = {
        {{{"pfade", {"/etc"}}},
         "Pfad „/etc“ nicht erlaubt: nur /srv/kvt/<Projekt> oder /srv/users (Buchstaben, Ziffern, . _ - /). "
         "/ Path "
         "„/etc“ not allowed: only /srv/kvt/<project> or /srv/users."},
        {{{"pfade", {"/srv/kvt"}}}, "Pfad „/srv/kvt“ nicht erlaubt"},
        {{{"pfade", {"/"}}}, "Pfad „/“ nicht erlaubt"},
        {{{"pfade", {"/srv/kvt/web/../shop"}}}, "nicht erlaubt"},
        {{{"pfade", {"/srv/kvt//web"}}}, "nicht erlaubt"},
        {{{"pfade", {"/srv/kvt/we b"}}}, "nicht erlaubt"},
        {{{"pfade", {"/srv/usersx"}}}, "nicht erlaubt"},
        // Well-formed, but another account's project and home.
        {{{"pfade", {"/srv/kvt/shop"}}},
         "Pfad „/srv/kvt/shop“ nicht erlaubt: nur der eigene Ordner /srv/users/a"},
        {{{"pfade", {"/srv/users/b"}}}, "Pfad „/srv/users/b“ nicht erlaubt: nur der eigene Ordner"},
        {{{"pfade", {"/srv/users"}}}, "nur der eigene Ordner"},
        {{{"kerne", 0}}, "Kerne: 1 bis 32. / Cores: 1 to 32."},
        {{{"kerne", 33}}, "Kerne: 1 bis 32. / Cores: 1 to 32."},
        {{{"kerne", -1}}, "invalid value"},
        {{{"kerne", 1.5}}, "invalid value"},
        {{{"pfade", {{{"schreiben", true}}}}}, "missing field `pfad`"},
    };
    for (const auto& [body, meldung] : abgelehnt) {
        auto a = speichern(body);
        ASSERT_EQ(a.index(), 1u) << body.dump();
        EXPECT_TRUE(std::get<1>(a).starts_with(meldung) || std::get<1>(a).find(meldung) != std::string::npos)
            << body.dump() << " → " << std::get<1>(a);
    }
    EXPECT_EQ(gespeichert(), vorher);

    json viele = json::array();
    for (int i = 0; i < 40; ++i)
        viele.push_back("/srv/users/a/p" + std::to_string(i % 32));
    r = speichern({{"pfade", viele}});
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r).pfade.size(), 32u);
    viele.push_back("/srv/users/a/p32");
    r = speichern({{"pfade", viele}});
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), "Höchstens 32 Pfade. / At most 32 paths.");
}

TEST(VmRegeln, NichtBereitSagtEsJedemWerkzeug) {
    auto ort = lauf_vm::vm_nicht_bereit("[vm_nicht_bereit] x");
    auto s = ort->shell_ausfuehren("id", 5);
    ASSERT_EQ(s.index(), 1u);
    EXPECT_EQ(std::get<1>(s), "[vm_nicht_bereit] x");
    EXPECT_EQ(ort->datei_schreiben("a", "b"), "[vm_nicht_bereit] x");
    EXPECT_EQ(ort->ordner_erstellen("a"), "[vm_nicht_bereit] x");
    EXPECT_FALSE(ort->existiert("/"));
    EXPECT_EQ(ort->beschreibung(), "VM (nicht bereit)");
    EXPECT_EQ(ort->ortsname(), "Cloud");
}

} // namespace

TEST(VmRegeln, OrtDesLaufsOderWarumKeiner) {
    test::TempOrdner t;
    ereignisse::ServerKonfig konfig;
    auto zustand = ereignisse::zustand_anlegen(t / "zelta.db", konfig);
    auto fehler = [&](const std::string& konto) {
        auto ort = lauf_vm::vm_nicht_bereit_melden(zustand, konto, "c");
        auto r = ort->alle_dateien();
        return std::make_pair(ort->beschreibung(), r.index() == 1 ? std::get<1>(r) : std::string("<keiner>"));
    };
    auto setzen = [&](const std::string& k, const std::string& w) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), k, w);
    };
    const std::string bleibt = " Der Lauf bleibt in der VM und weicht nicht auf Server oder NODE aus.";
    EXPECT_EQ(
        fehler("a"),
        std::make_pair(std::string("VM (nicht bereit)"),
                       "[vm_nicht_bereit] Die VM ist nicht eingerichtet (Einstellung vm.adresse)." + bleibt));
    setzen("vm.adresse", "lokal");
    EXPECT_EQ(fehler("äö").second, "[vm_nicht_bereit] Konto-Kennung ungültig." + bleibt);
    auto direkt = lauf_vm::vm_ort_bauen(zustand, "a", "c");
    ASSERT_EQ(direkt.index(), 0u);
    EXPECT_EQ(std::get<0>(direkt)->beschreibung(), "in der VM");
    setzen("vm.aktiv", "aus");
    EXPECT_EQ(lauf_vm::vm_ort_bauen(zustand, "a", "c").index(), 1u);

    // A local install's VM is its cloud's.
    konfig.art = "lokal";
    zustand.konfig_zeiger = std::make_shared<const ereignisse::ServerKonfig>(konfig);
    EXPECT_EQ(fehler("a").second,
              "[vm_nicht_bereit] Keine Cloud eingestellt – die VM liegt auf dem Server." + bleibt);
    konfig.cloud = "https://cloud.example";
    zustand.konfig_zeiger = std::make_shared<const ereignisse::ServerKonfig>(konfig);
    EXPECT_EQ(
        fehler("a").second,
        "[vm_nicht_bereit] Nicht in der Cloud angemeldet – die VM braucht das Konto auf cloud.zelta-os.de." +
            bleibt);
    setzen("cloud.sitzung.a", "kein-siegel");
    EXPECT_EQ(lauf_vm::vm_ort_bauen(zustand, "a", "c").index(), 1u);
    setzen("cloud.sitzung.a", geheim::versiegeln(*zustand.schluessel, "tok"));
    auto wolke = lauf_vm::vm_ort_bauen(zustand, "a", "c");
    ASSERT_EQ(wolke.index(), 0u);
    EXPECT_EQ(std::get<0>(wolke)->beschreibung(), "in der VM");
}

// The root command line is the one writer of the VM settings; the script must be named absolutely.
TEST(VmRegeln, SkriptNurAbsolut) {
    test::TempOrdner t;
    const test::Umgebung umgebung = {{"ZELTA_DB", t / "zelta.db"}, {"HOME", t.pfad().string()}};
    auto relativ = test::befehl({"einstellung", "vm.skript", " kvt-vm"}, umgebung);
    EXPECT_EQ(relativ.code, 2);
    EXPECT_EQ(relativ.fehler, "vm.skript muss ein absoluter Pfad sein.\n");
    // Refused before the database is even opened.
    EXPECT_FALSE(fs::exists(t / "zelta.db"));
    auto absolut = test::befehl({"einstellung", "vm.skript", "/opt/vm/kvt-vm"}, umgebung);
    EXPECT_EQ(absolut.code, 0) << absolut.fehler;
    EXPECT_EQ(test::sql_wert(t / "zelta.db", "SELECT wert FROM einstellungen WHERE schluessel='vm.skript'"),
              "/opt/vm/kvt-vm");
}

test::Skript antwort(int status, std::string koerper) {
    test::Skript s;
    s.status = status;
    s.kopf = {{"content-type", "application/json"}};
    s.stuecke = {std::move(koerper)};
    return s;
}

// The relay against a stand-in cloud that answers what the test scripts: what goes out, and how
// odd answers become results.
TEST(VmRegeln, RelayBeiSeltsamenAntworten) {
    test::FakeAnbieter wolke;
    auto ort = lauf_vm::vm_ort(lauf_vm::CloudZugang{wolke.basis(), "tok", "c.1"});
    wolke.antworten({antwort(200, R"({"exit":4294967299,"stdout":"o","stderr":7})")});
    auto shell = ort->shell_ausfuehren("ls", 600);
    ASSERT_EQ(shell.index(), 0u) << std::get<1>(shell);
    EXPECT_EQ(std::get<0>(shell).code, 3); // the low 32 bits
    EXPECT_EQ(std::get<0>(shell).ausgabe, "o");
    EXPECT_EQ(std::get<0>(shell).fehlerausgabe, "");
    auto anfragen = wolke.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_EQ(anfragen[0].ziel, "/api/v1/harness/vm/werkzeug");
    EXPECT_EQ(anfragen[0].kopf["authorization"], "Bearer tok");
    EXPECT_EQ(anfragen[0].koerper, R"({"args":{"befehl":"ls","sekunden":120},"chat":"c.1","name":"shell"})");

    // 200 with a page that is no JSON: null, so no bytes, no entries, exit -1.
    wolke.antworten(
        {antwort(200, "<html>"), antwort(200, "<html>"), antwort(200, "<html>"), antwort(200, "<html>")});
    auto leer = ort->bytes_lesen("a");
    ASSERT_EQ(leer.index(), 0u);
    EXPECT_EQ(std::get<0>(leer), "");
    EXPECT_EQ(std::get<0>(ort->ordner_lesen("")), std::vector<std::string>{});
    EXPECT_EQ(std::get<0>(ort->alle_dateien()), std::vector<std::string>{});
    EXPECT_EQ(std::get<0>(ort->shell_ausfuehren("x", 0)).code, -1);

    wolke.antworten(
        {antwort(200, R"({"daten":"a"})"), antwort(502, "Bad"),
         antwort(409, R"({"fehler":"vm_nicht_eingerichtet","meldung":"Die VM ist nicht eingerichtet."})")});
    EXPECT_EQ(std::get<1>(ort->bytes_lesen("a")), "VM schickte keine gültigen Daten.");
    EXPECT_EQ(ort->datei_schreiben("a", "b"), "Cloud antwortet mit Status 502 Bad Gateway.");
    EXPECT_EQ(std::get<1>(ort->ordner_lesen("a")), "Die VM ist nicht eingerichtet.");
    anfragen = wolke.anfragen();
    EXPECT_EQ(anfragen.back().koerper, R"({"args":{"pfad":"a"},"chat":"c.1","name":"liste"})");
    EXPECT_EQ(anfragen[anfragen.size() - 2].koerper,
              R"({"args":{"daten":"Yg==","pfad":"a"},"chat":"c.1","name":"schreiben"})");

    // A cloud over plain http beyond this machine never gets the token.
    auto fern = lauf_vm::vm_ort(lauf_vm::CloudZugang{"http://192.0.2.1", "tok", "c"});
    EXPECT_EQ(std::get<1>(fern->alle_dateien()),
              "Die Cloud (cloud.zelta-os.de) ist nicht erreichbar – die VM liegt dort.");
}

// A local install's status with a stand-in cloud: each answer's effect on the remembered settings.
TEST(VmRegeln, LokalMerktWasDieCloudSagt) {
    test::FakeAnbieter wolke;
    test::TempOrdner t;
    const std::string db_pfad = t / "zelta.db";
    std::string token;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a"});
        token = test::sitzung_anlegen(db, {.konto = "a"});
        auto schluessel = ereignisse::schluessel_laden(db_pfad + ".schluessel");
        db::einstellung_setzen(db, "cloud.sitzung.a", geheim::versiegeln(schluessel, "wolken-tok"));
        db::einstellung_setzen(db, "harness.haupt_online", "ja");
    }
    test::Server lokal(test::server_umgebung(0, db_pfad, t.pfad().string(),
                                             {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", wolke.basis() + "/"}}));
    ASSERT_TRUE(lokal.warten_auf("(DB")) << lokal.fehlerausgabe();
    auto stand = [&] {
        auto a = test::anfrage(lokal.port(), "GET", "/api/v1/harness", {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false)["vm"];
    };
    auto gemerkt = [&] {
        return test::sql_wert(db_pfad,
                              "SELECT wert FROM einstellungen WHERE schluessel='harness.vm.cloud_bereit'") +
               "/" +
               test::sql_wert(db_pfad,
                              "SELECT wert FROM einstellungen WHERE schluessel='harness.haupt_online'");
    };
    wolke.antworten({antwort(503, "weg")});
    EXPECT_EQ(
        stand(),
        json::parse(
            R"({"zustand":"fehler","fehler":"Cloud antwortet mit Status 503 Service Unavailable.","kerne_max":4})"));
    EXPECT_EQ(gemerkt(), "nein/ja");
    EXPECT_EQ(wolke.anfragen()[0].methode, "GET");
    EXPECT_EQ(wolke.anfragen()[0].ziel, "/api/v1/harness/vm");
    EXPECT_EQ(wolke.anfragen()[0].kopf["authorization"], "Bearer wolken-tok");

    wolke.antworten({antwort(200, R"({"zustand":"laeuft","haupt_online":true,"x":[1]})")});
    EXPECT_EQ(stand(), json::parse(R"({"zustand":"laeuft","haupt_online":true,"x":[1]})"));
    EXPECT_EQ(gemerkt(), "ja/ja");

    wolke.antworten({antwort(200, "<html>")});
    EXPECT_TRUE(stand().is_null());
    EXPECT_EQ(gemerkt(), "nein/nein");

    wolke.antworten({antwort(404, "")});
    auto a = test::anfrage(lokal.port(), "POST", "/api/v1/harness/vm/stopp", {.token = token});
    EXPECT_EQ(a.status, 502) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["meldung"], "Die Cloud ist nicht erreichbar.");
}
