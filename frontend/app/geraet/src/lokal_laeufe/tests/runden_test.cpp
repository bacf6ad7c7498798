// The session parser on small session lines as the outside program writes them: rounds, runs,
// titles, durations, project votes and the state that carries a file from pass to pass.
#include "lokal_laeufe/runden.hpp"

#include <gtest/gtest.h>

namespace {

using namespace lokal_laeufe;
using nlohmann::json;

std::string modell(const std::string& id, const std::string& zeit, int64_t aus, json inhalt = json::array(),
                   const std::string& stop = "end_turn") {
    return json{{"type", "assistant"},
                {"timestamp", zeit},
                {"uuid", "u-" + id + zeit},
                {"message",
                 {{"id", id},
                  {"model", "modell-a"},
                  {"stop_reason", stop},
                  {"content", inhalt},
                  {"usage",
                   {{"input_tokens", 10},
                    {"cache_read_input_tokens", 100},
                    {"cache_creation_input_tokens", 0},
                    {"output_tokens", aus}}}}}}
               .dump() +
           "\n";
}

std::string nutzer(const std::string& uuid, const std::string& zeit, json inhalt) {
    return json{{"type", "user"}, {"timestamp", zeit}, {"uuid", uuid}, {"message", {{"content", inhalt}}}}
               .dump() +
           "\n";
}

json werkzeug(const std::string& name, json eingabe) {
    return json::array({{{"type", "tool_use"}, {"name", name}, {"input", eingabe}}});
}

TEST(LokalZeit, ZeitstempelWieBeideSeitenSieLesen) {
    const auto basis = zeit_ms("2025-03-01T10:00:00Z");
    ASSERT_TRUE(basis);
    EXPECT_EQ(*basis, 1740823200000);
    struct Fall {
        const char* text;
        std::optional<int64_t> ms;
    };
    for (const Fall& f : std::vector<Fall>{{"2025-03-01T10:00:00.5Z", *basis + 500},
                                           {"2025-03-01T10:00:00.500Z", *basis + 500},
                                           {"2025-03-01T10:00:00.123456", *basis + 123},
                                           {"2025-03-01T10:00:00.Z", *basis},
                                           {"2025-03-01T10:00:00+02:00", *basis},
                                           {"2025/03/01 10:00:00", *basis},
                                           {"1970-01-01T00:00:00", 0},
                                           {"1969-12-31T23:59:59", -1000},
                                           {"2024-02-29T00:00:00", 1709164800000},
                                           {"2025-03-01T10:0", std::nullopt},
                                           {"2025-03-01T10:a0:00Z", std::nullopt},
                                           {"2025-03-01T10:\xc3\xa4:00Z", std::nullopt},
                                           {"", std::nullopt}})
        EXPECT_EQ(zeit_ms(f.text), f.ms) << f.text;
}

TEST(LokalRunden, ZweiZeilenEinerNachrichtSindEineRundeMitDenGroesstenZahlen) {
    LokalStand s;
    const std::string text =
        nutzer("u-1", "2026-12-16T15:23:30.000Z", "Lies bitte die Datei des Webshops durch") +
        modell("msg_01", "2026-12-16T15:23:31.000Z", 5,
               werkzeug("Read", {{"file_path", "/srv/webshop/a.txt"}})) +
        modell("msg_01", "2026-12-16T15:23:37.123Z", 40, json::array(), "tool_use");
    Auswertung a = zeilen_auswerten(s, text);
    ASSERT_EQ(a.runden.size(), 1u);
    const LokalRunde& r = a.runden[0];
    EXPECT_EQ(runde_als_json(r), (json{{"id", "msg_01"},
                                       {"lauf", "u-1"},
                                       {"start", "2026-12-16T15:23:30.000Z"},
                                       {"ende", "2026-12-16T15:23:37.123Z"},
                                       {"dauer_ms", 7123},
                                       {"spanne_ms", 7123},
                                       {"modell", "modell-a"},
                                       {"ein", 110},
                                       {"cache", 100},
                                       {"cache_neu", 0},
                                       {"aus", 40},
                                       {"werkzeuge", 1},
                                       {"ergebnis", "werkzeug"},
                                       {"projekt", nullptr}}));
    EXPECT_EQ(a.laeufe, (std::vector<LokalLauf>{{"u-1", "fertig", ""}}));
    EXPECT_EQ(s.titel, "Lies bitte die Datei des Webshops durch");
    EXPECT_EQ(s.titel_art, "frage");
    // The round stays open for the next pass, which finishes it at the next user line.
    ASSERT_TRUE(s.letzte);
    a = zeilen_auswerten(s,
                         nutzer("u-2", "2026-12-16T15:24:00.000Z", json::array({{{"type", "tool_result"}}})));
    ASSERT_EQ(a.runden.size(), 1u);
    EXPECT_EQ(a.runden[0].aus, 40);
    EXPECT_FALSE(s.letzte);
    EXPECT_TRUE(s.eingabe_werkzeug);
    EXPECT_EQ(s.vorige_ende, "2026-12-16T15:23:37.123Z");
    EXPECT_TRUE(a.laeufe.empty());
}

TEST(LokalRunden, LaeufeUnterbrechungUndApiFehler) {
    LokalStand s;
    // A file that begins with model output opens a run of its own.
    Auswertung a = zeilen_auswerten(s, modell("m1", "2026-01-01T10:00:01Z", 1));
    EXPECT_EQ(a.laeufe, (std::vector<LokalLauf>{{"lauf-1", "fertig", ""}}));
    const std::string abbruch = "  [Request interrupted by user for tool use]";
    a = zeilen_auswerten(s, nutzer("u-x", "2026-01-01T10:00:02Z", abbruch) +
                                nutzer("u-y", "2026-01-01T10:00:03Z", abbruch));
    EXPECT_EQ(a.laeufe, (std::vector<LokalLauf>{{"lauf-1", "abgebrochen", "Vom Nutzer gestoppt (lokal)"}}));
    EXPECT_EQ(s.eingabe_ts, "");
    // Too short to be the notice: sets the input time, begins no run.
    a = zeilen_auswerten(s, nutzer("u-z", "2026-01-01T10:00:04Z", "[Request interrupted]"));
    EXPECT_TRUE(a.laeufe.empty());
    EXPECT_EQ(s.eingabe_ts, "2026-01-01T10:00:04Z");
    EXPECT_EQ(s.lauf, "lauf-1");
    // A notice of the program begins no run; a real prompt without uuid is counted.
    a = zeilen_auswerten(
        s, nutzer("u-r", "2026-01-01T10:00:05Z", "<system-reminder>x</system-reminder>") +
               R"({"type":"user","timestamp":"2026-01-01T10:00:06Z","message":{"content":"weiter"}})"
               "\n");
    EXPECT_EQ(a.laeufe, (std::vector<LokalLauf>{{"lauf-2", "fertig", ""}}));
    const json fehler = {{"type", "assistant"},
                         {"timestamp", "2026-01-01T10:00:07Z"},
                         {"message",
                          {{"model", "<synthetic>"},
                           {"content", json::array({{{"type", "text"}, {"text", "API Error: 529"}}})}}}};
    a = zeilen_auswerten(s, fehler.dump() + "\n" + fehler.dump() + "\n");
    EXPECT_EQ(a.laeufe, (std::vector<LokalLauf>{{"lauf-2", "fehler", "API-Fehler (lokal)"}}));
    EXPECT_TRUE(a.runden.empty());
    EXPECT_EQ(laeufe_als_json({{"l", "fertig", ""}}),
              json::parse(R"([{"fehler":null,"lauf":"l","zustand":"fertig"}])"));
}

TEST(LokalRunden, ZerbrocheneUndFremdeZeilenWerdenUebergangen) {
    LokalStand s;
    const std::string text = std::string("{\"type\":\"assistant\",\"message\":{\"id\":\"m1\",\"usa\n") +
                             R"({"type":"progress","note":"\"user\""})" + "\n" +
                             R"({"type":"assistant","message":{"id":"m2","model":"x"}})" + "\n" +
                             R"(["user"])" + "\n\n";
    const Auswertung a = zeilen_auswerten(s, text);
    EXPECT_TRUE(a.runden.empty());
    EXPECT_TRUE(a.laeufe.empty());
    EXPECT_EQ(s, LokalStand{});
}

TEST(LokalRunden, TitelRegeln) {
    struct Fall {
        std::string frage;
        std::optional<std::string> titel;
    };
    const std::string satz = "Baue die Suche im Webshop so um, dass sie auch Tippfehler findet, bitte";
    const std::string hundert(100, 'x');
    for (const Fall& f : std::vector<Fall>{
             {"  ## " + satz, satz},
             {"\n  \n> Erste  Zeile\t mit   Luecken hier\nzweite", "Erste Zeile mit Luecken hier"},
             {"Hallo", std::nullopt},
             {"###\n" + hundert, hundert.substr(0, 78) + " …"},
             {std::string(80, 'y'), std::string(80, 'y')},
         })
        EXPECT_EQ(titel_aus_frage(f.frage), f.titel) << f.frage;
    // A user's own title beats a question title; a later proposed title changes neither.
    LokalStand s;
    zeilen_auswerten(s, nutzer("u", "t", satz) + R"({"type":"ai-title","aiTitle":" KI-Titel "})" + "\n");
    EXPECT_EQ(s.titel, satz);
    zeilen_auswerten(s, R"({"type":"custom-title","customTitle":" Mein Titel "})"
                        "\n"
                        R"({"type":"ai-title","aiTitle":"KI"})"
                        "\n");
    EXPECT_EQ(s.titel, "Mein Titel");
    EXPECT_EQ(s.titel_art, "eigen");
    LokalStand k;
    zeilen_auswerten(k, R"({"type":"ai-title","aiTitle":"Erster"})"
                        "\n"
                        R"({"type":"ai-title","aiTitle":"Zweiter"})"
                        "\n");
    EXPECT_EQ(k.titel, "Zweiter");
    EXPECT_EQ(sitzung_als_json("s", "", std::string(130, 't'), {})["titel"], std::string(120, 't'));
}

TEST(LokalRunden, DauernNachWerkzeugergebnisUndGrenzen) {
    LokalStand s;
    s.vorige_ende = "2026-01-01T10:00:01.000Z";
    zeilen_auswerten(s, nutzer("u", "2026-01-01T10:00:05.000Z", json::array({{{"type", "tool_result"}}})) +
                            modell("m", "2026-01-01T10:00:09.000Z", 1));
    Auswertung a;
    runde_abschliessen(s, a);
    ASSERT_EQ(a.runden.size(), 1u);
    EXPECT_EQ(a.runden[0].dauer_ms, 4000);
    EXPECT_EQ(a.runden[0].spanne_ms, 8000);
    struct Fall {
        std::string start, ende;
        int64_t dauer;
    };
    for (const Fall& f :
         std::vector<Fall>{{"2026-01-01T10:00:00.000Z", "2026-01-01T10:45:00.000Z", 1'800'000},
                           {"2026-01-01T10:00:00.000Z", "2026-01-01T09:00:00.000Z", 0},
                           {"", "2026-01-01T09:00:00.000Z", 0}}) {
        LokalStand t;
        t.letzte = LokalRunde{.id = "r", .start = f.start, .ende = f.ende};
        Auswertung b;
        runde_abschliessen(t, b);
        EXPECT_EQ(b.runden.at(0).dauer_ms, f.dauer) << f.start << " " << f.ende;
        EXPECT_EQ(b.runden.at(0).spanne_ms, f.dauer);
    }
}

TEST(LokalProjekte, ErkennungUndNormalform) {
    EXPECT_EQ(pfad_normalisieren("\\\\Host\\Freigabe"), "/host/freigabe");
    EXPECT_EQ(pfad_normalisieren("A//B"), "a/b");
    EXPECT_EQ(pfad_normalisieren("C:\\ÄRGER\\Zelta OS\\x"), "c:/ärger/kvt/x");
    EXPECT_EQ(pfad_normalisieren(std::string(30000, 'Q')).size(), 20000u);
    struct Fall {
        Projekttabelle tabelle;
        std::string text;
        std::optional<std::string> projekt;
    };
    for (const Fall& f : std::vector<Fall>{
             {{{"a/projekte/alpha", "Alpha"}, {"projekte/alpha/web", "Web"}},
              "C:\\Users\\X\\A\\Projekte\\Alpha\\web\\index.html",
              "Alpha"},
             {{{"alpha", "Alpha"}, {"alpha-web", "Web"}}, "/srv/alpha-web/x", "Web"},
             {{{"/opt/ruzuzu", ""}, {"web", "Web"}}, "/opt/ruzuzu/web", ""},
             {{{"web", "Web"}}, "/srv/anderes", std::nullopt},
             {{}, "/srv/web", std::nullopt},
         })
        EXPECT_EQ(projekt_erkennen(f.text, f.tabelle), f.projekt) << f.text;
    EXPECT_EQ(werkzeug_ziel("Read", {{"file_path", "/a"}, {"path", ""}}), "/a");
    EXPECT_EQ(werkzeug_ziel("Bash", json::object()), "");
    EXPECT_EQ(werkzeug_ziel("Task", {{"description", "d"}, {"prompt", "p"}}), "d\np");
    EXPECT_EQ(werkzeug_ziel("Suche", {{"query", "q"}, {"opts", {{"dir", "/d"}}}}), "/d\nq\n");
    EXPECT_EQ(werkzeug_ziel("Suche", {{"query", "q"}, {"filePath", "/f"}}), "/f");
    std::string lang;
    texte_sammeln(json::array({std::string(20'001, 'a'), "b"}), lang);
    EXPECT_EQ(lang.size(), 20'002u);
}

TEST(LokalProjekte, StimmenEntscheidenUndWartendeRundenBekommenDasProjekt) {
    const Projekttabelle tabelle = {{"/srv/alpha", "Alpha"}, {"/srv/beta", "Beta"}};
    LokalStand s;
    std::string text = nutzer("u-1", "2026-01-01T10:00:00Z", "mach weiter");
    for (int i = 0; i < 3; ++i)
        text += modell("o" + std::to_string(i), "2026-01-01T10:00:0" + std::to_string(i + 1) + "Z", 1);
    Auswertung a = zeilen_auswerten(s, text, tabelle);
    EXPECT_EQ(s.offen.size(), 2u); // the third is still open
    // A prompt that names a project settles it for the waiting rounds.
    a = zeilen_auswerten(s, nutzer("u-2", "2026-01-01T10:01:00Z", "jetzt in /srv/beta bitte"), tabelle);
    ASSERT_EQ(a.runden.size(), 3u);
    for (const auto& r : a.runden)
        EXPECT_EQ(r.projekt, "Beta") << r.id;
    EXPECT_TRUE(s.offen.empty());
    // Votes (Alpha 1, Beta 2) give Beta; (Alpha 1, Beta 1) the first voted.
    const json drei =
        json::array({{{"type", "tool_use"}, {"name", "Read"}, {"input", {{"path", "/srv/alpha/x"}}}},
                     {{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"path", "/srv/beta/y"}}}},
                     {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls /srv/beta"}}}}});
    LokalStand t;
    zeilen_auswerten(t, modell("v", "2026-01-01T10:00:01Z", 1, drei), tabelle);
    EXPECT_EQ(t.letzte->stimmen, (std::vector<std::pair<std::string, int64_t>>{{"Alpha", 1}, {"Beta", 2}}));
    Auswertung b;
    runde_abschliessen(t, b);
    EXPECT_EQ(b.runden.back().projekt, "Beta");
    EXPECT_EQ(t.projekt, "Beta");
    LokalRunde gleich{.id = "g"};
    stimme_zaehlen(gleich, "Alpha");
    stimme_zaehlen(gleich, "Beta");
    LokalStand u;
    u.letzte = gleich;
    Auswertung c;
    runde_abschliessen(u, c);
    EXPECT_EQ(c.runden.back().projekt, "Alpha");
    // Without any project only the first 200 rounds wait for one.
    LokalStand v;
    std::string viele;
    for (int i = 0; i < 202; ++i)
        viele += modell("w" + std::to_string(i), "2026-01-01T10:00:00Z", 1);
    zeilen_auswerten(v, viele, tabelle);
    EXPECT_EQ(v.offen.size(), OFFEN_GRENZE);
}

TEST(LokalStandJson, HinUndZurueckUndBeschaedigt) {
    LokalStand s;
    zeilen_auswerten(s, nutzer("u-1", "2026-01-01T10:00:00Z", "eine Frage mit genug Zeichen fuer Titel") +
                            modell("m", "2026-01-01T10:00:01Z", 3, werkzeug("Read", {{"path", "/p"}})));
    s.pos = 1234;
    s.letzte->stimmen = {{"a", 2}};
    s.offen.push_back(LokalRunde{.id = "o", .ergebnis = "text"});
    EXPECT_EQ(stand_aus_json(stand_als_json(s)), s);
    const LokalStand kaputt =
        stand_aus_json(json::parse(R"({"pos":-5,"laeufe":3.0,"letzte":[1],"offen":{}})"));
    EXPECT_EQ(kaputt, LokalStand{});
    EXPECT_EQ(stand_aus_json(json("x")), LokalStand{});
    const LokalRunde r = runde_aus_json(
        json::parse(R"({"id":"m1","ein":1.5,"aus":-3,"stimmen":[["a",2],["b"],["c",-1],[1,2],"x"]})"));
    EXPECT_EQ(r.id, "m1");
    EXPECT_EQ(r.ein, 0);
    EXPECT_EQ(r.aus, -3);
    EXPECT_EQ(r.stimmen, (std::vector<std::pair<std::string, int64_t>>{{"a", 2}, {"c", -1}}));
    EXPECT_EQ(runde_als_json(LokalRunde{.projekt = ""})["projekt"], "");
    EXPECT_EQ(utf8_ersetzt("a\xff"
                           "b"),
              "a\xEF\xBF\xBD"
              "b");
}

} // namespace
