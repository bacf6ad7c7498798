// The retention settings and the run fetch of the desktop app over the real server: list, manifest
// against sha256sum, the exact bytes, the confirmation only with the PC's program token.
#include <cstdio>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// The checksum as the system's own sha256sum computes it.
std::string sha256sum(const fs::path& datei) {
    std::string befehl = "sha256sum '" + datei.string() + "'";
    FILE* p = ::popen(befehl.c_str(), "r");
    char puffer[65] = {};
    const size_t n = p ? std::fread(puffer, 1, 64, p) : 0;
    if (p)
        ::pclose(p);
    return std::string(puffer, n);
}

std::string vor_tagen(double tage) {
    return lib::zeit_text_aus_ms(lib::jetzt_ms() - static_cast<int64_t>(tage * 86400000));
}

class FristSyncTest : public test::ServerTest {
  protected:
    fs::path konten = ordner.pfad() / "konten-echt";
    fs::path c1 = konten / "anna" / "live" / "chats" / "c1";
    std::string anna, bert, pc, bert_pc;

    void SetUp() override {
        fs::create_directories(konten);
        // The accounts root is reached through a link to a folder: that still counts as this disk.
        fs::create_symlink(konten, ordner.pfad() / "konten");
        grund_umgebung = {{"ZELTA_NODE_KONTEN", (ordner.pfad() / "konten").string() + "/"}};
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "bert"});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        pc = test::programm_token_anlegen(db, {.konto = "anna", .bereich = "/api/v1/heimnetz/"});
        bert_pc = test::programm_token_anlegen(db, {.konto = "bert", .bereich = "/api/v1/heimnetz/"});
        test::chat_anlegen(db,
                           {.id = "c1", .konto = "anna", .titel = "Bericht", .geaendert_at = vor_tagen(0)});
        test::chat_anlegen(db, {.id = "c2", .konto = "anna", .geaendert_at = vor_tagen(1)});
        db.exec("INSERT INTO geraete_status_geraet(konto_id, geraet, verbunden, name, zuletzt_at) VALUES "
                "('anna', "
                "'pc1', 1, 'PC', '" +
                vor_tagen(0) + "')");
        test::datei_schreiben(c1 / "a.txt", "alpha\n");
        test::datei_schreiben(c1 / "b.txt", "beta");
        fs::create_symlink("/etc/passwd", c1 / "l");
        const fs::path c2 = konten / "anna" / "live" / "chats" / "c2";
        fs::create_directories(c2);
        for (auto [name, groesse] : {std::pair{"gross", 536870913LL}, std::pair{"genau", 536870912LL}}) {
            int fd = ::open((c2 / name).c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, groesse), 0);
            ::close(fd);
        }
        starten();
    }

    test::HttpAntwort holen(const std::string& ziel, const std::string& token) {
        return test::anfrage(port, "GET", ziel, {.token = token});
    }
    test::HttpAntwort geholt(const std::string& chat, const std::string& summe, const test::Aufruf& wer) {
        test::Aufruf a = wer;
        a.koerper = json{{"geraet", "PC ü-1"}, {"pruefsumme", summe}}.dump();
        a.kopf = {{"x-zelta", ""}};
        return test::anfrage(port, "POST", "/api/v1/heimnetz/sync/lauf/" + chat + "/geholt", a);
    }
};

TEST_F(FristSyncTest, EinstellungenNurDerHauptnutzer) {
    auto a = test::anfrage(port, "GET", "/api/v1/frist/einstellungen", {.cookie = anna});
    EXPECT_EQ(a.koerper,
              R"({"frist_app_tage":3,"frist_loeschen":false,"frist_start_at":null,"frist_web_tage":30,)"
              R"("web_grosse_datei_mb":100,"web_konto_grenze_gb":50})");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/frist/einstellungen", {.cookie = bert}).koerper,
              R"({"fehler":"nur_hauptnutzer","meldung":"Das darf nur der Hauptnutzer."})");
    auto put = [&](const std::string& koerper, const std::string& wer) {
        return test::anfrage(port, "PUT", "/api/v1/frist/einstellungen",
                             {.cookie = wer, .koerper = koerper, .kopf = {{"x-zelta", ""}}});
    };
    auto falsch = put(R"({"frist_app_tage":5,"frist_web_tage":0})", anna);
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(falsch.koerper,
              R"({"fehler":"wert_ungueltig","meldung":"frist_web_tage: erlaubt sind 1 bis 3650."})");
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='frist_app_tage'"), "3");
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='frist_einstellung'"), 0);
    // A broken body is the reader's refusal, not the owner check's.
    EXPECT_EQ(put(R"({"frist_app_tage":"5"})", bert).status, 422);
    EXPECT_EQ(put(R"({"frist_app_tage":5})", bert).status, 403);

    auto an = put(R"({"frist_loeschen":true,"web_konto_grenze_gb":1000000})", anna);
    ASSERT_EQ(an.status, 200) << an.koerper;
    const json j = json::parse(an.koerper);
    ASSERT_TRUE(j["frist_start_at"].is_string()) << an.koerper;
    const std::string start = j["frist_start_at"];
    EXPECT_TRUE(start.ends_with(".000Z")) << start;
    EXPECT_LT(std::abs(*lib::rfc3339_ms(start) - lib::jetzt_ms()), 5000);
    EXPECT_EQ(j["frist_loeschen"], true);
    EXPECT_EQ(j["web_konto_grenze_gb"], 1000000);
    EXPECT_EQ(
        zahl("SELECT count(*) FROM protokoll WHERE aktion='frist_einstellung' AND wer='anna' AND ziel IN "
             "('frist_loeschen=true','web_konto_grenze_gb=1000000')"),
        2);
    // Switching off keeps the start; on again while on keeps it too.
    EXPECT_EQ(json::parse(put(R"({"frist_loeschen":true})", anna).koerper)["frist_start_at"], start);
    auto aus = json::parse(put(R"({"frist_loeschen":false})", anna).koerper);
    EXPECT_EQ(aus["frist_loeschen"], false);
    EXPECT_EQ(aus["frist_start_at"], start);
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='frist_loeschen'"), "0");
}

TEST_F(FristSyncTest, LaufHolenMitManifestUndBestaetigung) {
    auto liste = holen("/api/v1/heimnetz/sync/laeufe", pc);
    ASSERT_EQ(liste.status, 200) << liste.koerper;
    json l = json::parse(liste.koerper);
    EXPECT_EQ(l["konto_art"], "app");
    EXPECT_EQ(l["konto_id"], "anna");
    EXPECT_EQ(l["frist_tage"], 3);
    EXPECT_EQ(l["start_at"], nullptr);
    ASSERT_EQ(l["laeufe"].size(), 2u) << l.dump();
    const json& lauf = l["laeufe"][0]; // the newest first
    EXPECT_EQ(lauf["chat_id"], "c1");
    EXPECT_EQ(lauf["titel"], "Bericht");
    EXPECT_EQ(lauf["stuecke"], 2);
    EXPECT_EQ(lauf["bytes"], 10);
    EXPECT_EQ(lauf["geholt"], false);
    EXPECT_NEAR(lauf["restfrist_s"].get<double>(), 259200, 30);
    EXPECT_EQ(l["laeufe"][1]["chat_id"], "c2");

    auto m = holen("/api/v1/heimnetz/sync/lauf/c1/manifest", pc);
    ASSERT_EQ(m.status, 200) << m.koerper;
    json manifest = json::parse(m.koerper);
    ASSERT_EQ(manifest["posten"].size(), 2u);
    std::string zeilen;
    for (const auto& [posten, datei] : {std::pair{0, "a.txt"}, std::pair{1, "b.txt"}}) {
        const json& p = manifest["posten"][posten];
        EXPECT_EQ(p["kennung"], std::string("sandkasten/") + datei);
        EXPECT_EQ(p["sha256"], sha256sum(c1 / datei));
        zeilen += fmt::format("{}\t{}\t{}\n", p["kennung"].get<std::string>(), p["groesse"].get<uint64_t>(),
                              p["sha256"].get<std::string>());
    }
    test::datei_schreiben(ordner.pfad() / "zeilen", zeilen);
    const std::string summe = manifest["pruefsumme"];
    EXPECT_EQ(summe, sha256sum(ordner.pfad() / "zeilen"));

    auto d = holen("/api/v1/heimnetz/sync/lauf/c1/datei?kennung=sandkasten%2Fa.txt", pc);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.kopf["content-type"], "application/octet-stream");
    EXPECT_EQ(test::entstuecken(d), "alpha\n");

    struct Fehlerfall {
        std::string ziel;
        std::string koerper;
    };
    for (const auto& f : {
             Fehlerfall{"c1/datei?kennung=ergebnis%2FBericht%2F2%2F..%2Fx",
                        R"({"fehler":"datei_fehler","meldung":"Kennung ungueltig"})"},
             Fehlerfall{"c1/datei?kennung=sandkasten%2Fl",
                        R"({"fehler":"datei_fehler","meldung":"l: keine normale Datei"})"},
             Fehlerfall{"c2/datei?kennung=sandkasten%2Fgross",
                        R"({"fehler":"datei_fehler","meldung":"gross: groesser als 512 MB"})"},
         }) {
        auto a = holen("/api/v1/heimnetz/sync/lauf/" + f.ziel, pc);
        EXPECT_EQ(a.status, 400) << f.ziel;
        EXPECT_EQ(a.koerper, f.koerper) << f.ziel;
    }
    // Another account's chat is not found.
    EXPECT_EQ(holen("/api/v1/heimnetz/sync/lauf/c1/manifest", bert_pc).status, 404);

    std::string gross = summe;
    for (char& c : gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A browser session cannot confirm, even with the right checksum.
    auto browser = geholt("c1", gross, {.cookie = anna});
    EXPECT_EQ(browser.status, 403) << browser.koerper;
    EXPECT_EQ(wert("SELECT count(*) FROM lauf_holung_summe"), "0");

    auto ok = geholt("c1", gross, {.token = pc});
    ASSERT_EQ(ok.status, 200) << ok.koerper;
    EXPECT_EQ(ok.koerper, json({{"geholt", true}, {"pruefsumme", summe}, {"stuecke", 2}}).dump());
    EXPECT_EQ(wert("SELECT geholt_geraet FROM lauf_holung WHERE chat_id='c1'"), "PC-1");
    EXPECT_EQ(wert("SELECT summe FROM lauf_holung_summe WHERE chat_id='c1'"), summe);
    EXPECT_EQ(
        zahl("SELECT count(*) FROM protokoll WHERE aktion='frist_geholt' AND wer='frist' AND ziel='c1 PC-1'"),
        1);
    json danach = json::parse(holen("/api/v1/heimnetz/sync/laeufe", pc).koerper);
    EXPECT_EQ(danach["laeufe"][0]["geholt"], true);
    EXPECT_EQ(danach["laeufe"][0]["restfrist_s"], nullptr);

    // Changed after the manifest: the confirmation no longer fits.
    test::datei_schreiben(c1 / "b.txt", "beta!");
    auto spaet = geholt("c1", summe, {.token = pc});
    EXPECT_EQ(spaet.status, 409);
    EXPECT_EQ(json::parse(spaet.koerper)["fehler"], "holung_pruefsumme_falsch");
}

// At most two downloads of one account go out at once; a slot is free again once its body is gone.
TEST_F(FristSyncTest, HoechstensZweiDownloadsJeKonto) {
    const std::string ziel = "/api/v1/heimnetz/sync/lauf/c2/datei?kennung=sandkasten%2Fgenau";
    {
        // Neither reader reads on: the server's writes stall and both slots stay taken.
        test::StromLeser erster(port, ziel, {.token = pc});
        test::StromLeser zweiter(port, ziel, {.token = pc});
        EXPECT_EQ(erster.status(), 200);
        EXPECT_EQ(zweiter.status(), 200);
        auto dritter = holen(ziel, pc);
        EXPECT_EQ(dritter.status, 429) << dritter.koerper;
        // Another account is not held up.
        EXPECT_EQ(holen("/api/v1/heimnetz/sync/laeufe", bert_pc).status, 200);
    }
    EXPECT_TRUE(test::warten_bis([&] {
        return holen("/api/v1/heimnetz/sync/lauf/c1/datei?kennung=sandkasten%2Fa.txt", pc).status == 200;
    }));
}

} // namespace
