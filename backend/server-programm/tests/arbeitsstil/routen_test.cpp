// The role-setting routes through the real server: reading the defaults, the checks of a save in
// their order, the stored text and the borders between accounts.
#include <gtest/gtest.h>

#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

class RollenRouten : public test::LokalChatTest {
  protected:
    std::string fremd;
    void SetUp() override {
        LokalChatTest::SetUp();
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
            "('p1','a','Web','web','t')");
        test::konto_anlegen(db_pfad, {.id = "b"});
        fremd = test::sitzung_anlegen(db_pfad, {.konto = "b"});
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
            "('p2','b','Fremd','f','t')");
    }
    test::HttpAntwort put(const std::string& projekt, const json& koerper, const std::string& mit = "") {
        return test::anfrage(port, "PUT", "/api/v1/projekte/" + projekt + "/rollen",
                             {.token = mit.empty() ? token : mit, .koerper = koerper.dump()});
    }
};

json gueltig() {
    return json{{"an", true},
                {"planer", {{"anbieter", "lokal"}, {"modell", "p"}}},
                {"macher", {{"anbieter", "lokal"}, {"modell", "m"}, {"denk", "high"}}},
                {"pruefer", {{"anbieter", "lokal"}, {"modell", "r"}}},
                {"kommentar", "weg"}};
}

TEST_F(RollenRouten, FrischesProjektZeigtDieVorgabe) {
    const auto a = test::anfrage(port, "GET", "/api/v1/projekte/p1/rollen", {.token = token});
    ASSERT_EQ(a.status, 200) << a.koerper;
    const json k = json::parse(a.koerper);
    EXPECT_EQ(k["rollen"], k["standard"]);
    EXPECT_EQ(k["standard"]["an"], false);
    EXPECT_EQ(k["standard"]["macher_max"], 3);
    EXPECT_EQ(k["standard"]["leiter"], nullptr);
    EXPECT_EQ(k["standard"]["macher"],
              (json{{"anbieter", "claude"}, {"denk", "low"}, {"modell", "claude-haiku-5-5"}}));
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/projekte/p2/rollen", {.token = token}).status, 404);
}

TEST_F(RollenRouten, SpeichernPrueftDerReiheNach) {
    struct Fall {
        const char* name;
        json koerper;
        const char* kennung;
        const char* meldung;
    };
    auto mit = [](const char* schluessel, json wert) {
        json k = gueltig();
        k[schluessel] = std::move(wert);
        return k;
    };
    json xhigh = gueltig();
    xhigh["pruefer"]["denk"] = "xhigh";
    json beides = mit("macher_max", 16);
    beides["planer"]["anbieter"] = "Claude";
    const std::vector<Fall> faelle = {
        {"16 Macher", mit("macher_max", 16), "macher_anzahl", "Macher: 1 bis 15."},
        {"0 Macher", mit("macher_max", 0), "macher_anzahl", "Macher: 1 bis 15."},
        {"xhigh", xhigh, "denk_ungueltig", "Denkstufe: low, medium oder high."},
        {"Rolle vor Anzahl", beides, "modell_ungueltig", "Rolle ohne gültigen Anbieter/Modell."},
        {"leere Leiter", mit("leiter", json::array()), "leiter_laenge", "Leiter: 1 bis 8 Stufen."},
        {"Leiter außer der Reihe",
         mit("leiter",
             json::array({{{"anbieter", "claude"}, {"modell", "claude-haiku-5-5"}, {"denk", "medium"}}})),
         "leiter_reihenfolge",
         "Leiter: Stufen nur der Reihe nach, jede genau eine höher (wie in der allgemeinen Helfer-Leiter)."},
        {"Leiterstufe xhigh",
         mit("leiter",
             json::array({{{"anbieter", "claude"}, {"modell", "claude-haiku-5-5"}, {"denk", "low"}},
                          {{"anbieter", "claude"}, {"modell", "claude-haiku-5-5"}, {"denk", "medium"}},
                          {{"anbieter", "claude"}, {"modell", "claude-haiku-5-5"}, {"denk", "high"}},
                          {{"anbieter", "claude"}, {"modell", "claude-haiku-5-5"}, {"denk", "xhigh"}}})),
         "denk_ungueltig", "Denkstufe: low, medium oder high."},
    };
    for (const auto& f : faelle) {
        // A wrong body for another account's project answers the check, not "not found".
        for (const char* projekt : {"p1", "p2"}) {
            const auto a = put(projekt, f.koerper);
            ASSERT_EQ(a.status, 400) << f.name << " " << a.koerper;
            const json k = json::parse(a.koerper);
            EXPECT_EQ(k["fehler"], f.kennung) << f.name;
            EXPECT_EQ(k["meldung"], f.meldung) << f.name;
        }
    }
    EXPECT_EQ(wert("SELECT COALESCE(rollen, 'leer') FROM projekte WHERE id='p1'"), "leer");
    EXPECT_EQ(put("p1", json{{"an", true}, {"planer", {{"anbieter", "lokal"}}}}).status, 422);
}

TEST_F(RollenRouten, GueltigesSpeichernLegtDenTextAb) {
    json k = gueltig();
    k["leiter"] = json::array({{{"anbieter", "claude"}, {"modell", "claude-haiku-5-5"}, {"denk", "low"}}});
    const auto a = put("p1", k);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(
        a.koerper.rfind(
            R"({"ok":true,"rollen":{"an":true,"planer":{"anbieter":"lokal","modell":"p","denk":""})", 0),
        0u)
        << a.koerper;
    const std::string text = wert("SELECT rollen FROM projekte WHERE id='p1'");
    EXPECT_EQ(text, R"({"an":true,"planer":{"anbieter":"lokal","modell":"p","denk":""},)"
                    R"("macher":{"anbieter":"lokal","modell":"m","denk":"high"},)"
                    R"("pruefer":{"anbieter":"lokal","modell":"r","denk":""},"macher_max":3,)"
                    R"("leiter":[{"anbieter":"claude","modell":"claude-haiku-5-5","denk":"low"}]})");
    const auto b = test::anfrage(port, "GET", "/api/v1/projekte/p1/rollen", {.token = token});
    EXPECT_EQ(json::parse(b.koerper)["rollen"]["macher"]["denk"], "high");
    // The same valid body for another account's project changes nothing there.
    EXPECT_EQ(put("p2", k).status, 404);
    EXPECT_EQ(wert("SELECT COALESCE(rollen, 'leer') FROM projekte WHERE id='p2'"), "leer");
    EXPECT_EQ(put("p1", k, fremd).status, 404);
}

} // namespace
