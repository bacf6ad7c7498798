// The page reader against scripted pages on loopback: redirects checked and counted, a redirect
// into the own network refused before it connects, the 8 MB limit, HTML and PDF as text.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The first bytes of a PNG file: enough for the image check.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";

// A one-page PDF with the text "Hallo PDF Welt" (the reader repairs the missing cross-reference table).
const std::string PDF =
    "%PDF-1.4\n"
    "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 144]/Contents 4 0 R"
    "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
    "4 0 obj<</Length 48>>stream\nBT /F1 18 Tf 20 60 Td (Hallo   PDF Welt) Tj ET\nendstream endobj\n"
    "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

class Seitenleser : public ::testing::Test {
  protected:
    test::FakeAnbieter seite;
    std::vector<std::string> ausnahmen() const { return {"127.0.0.1:" + std::to_string(seite.port())}; }
    std::variant<std::string, std::string> lesen(const std::string& pfad) {
        return werkzeuge::netz::seite_lesen(seite.basis() + pfad, std::nullopt, ausnahmen());
    }
    static test::Skript umleitung(const std::string& ziel) { return {302, {{"Location", ziel}}, {""}}; }
};

TEST_F(Seitenleser, UmleitungenGezaehlt) {
    std::vector<test::Skript> fuenf(5, umleitung("/weiter"));
    fuenf.push_back({200, {{"Content-Type", "text/plain"}}, {"angekommen"}});
    seite.antworten(fuenf);
    auto ok = lesen("/start");
    ASSERT_EQ(ok.index(), 0u) << std::get<1>(ok);
    EXPECT_EQ(std::get<0>(ok), "Quelle: " + seite.basis() + "/weiter\n\nangekommen");

    test::FakeAnbieter zweite;
    std::vector<test::Skript> sechs(6, umleitung("/weiter"));
    sechs.push_back({200, {}, {"nie"}});
    zweite.antworten(sechs);
    auto zu_viele = werkzeuge::netz::seite_lesen(zweite.basis() + "/start", std::nullopt,
                                                 {"127.0.0.1:" + std::to_string(zweite.port())});
    EXPECT_EQ(zu_viele,
              (std::variant<std::string, std::string>(std::in_place_index<1>, "Zu viele Umleitungen.")));
    EXPECT_EQ(zweite.anfragen().size(), 6u);
}

TEST_F(Seitenleser, UmleitungInsEigeneNetzVorDemVerbinden) {
    test::FakeAnbieter innen; // would answer on 127.0.0.2 too: it must never be asked
    innen.antworten({{200, {}, {"geheim"}}});
    seite.antworten({umleitung("http://127.0.0.2:" + std::to_string(innen.port()) + "/intern")});
    auto r = lesen("/");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), "Gesperrt: 127.0.0.2 liegt im eigenen Netz (Schutz eigenes Netz).");
    EXPECT_TRUE(innen.anfragen().empty());
    // Without the exception loopback itself is refused, and only the web schemes pass.
    EXPECT_EQ(werkzeuge::netz::seite_lesen(seite.basis() + "/", std::nullopt, {}).index(), 1u);
    EXPECT_EQ(std::get<1>(werkzeuge::netz::seite_lesen("file:///etc/passwd", std::nullopt, {})),
              "Nur http:// oder https:// Adressen.");
    EXPECT_EQ(std::get<1>(werkzeuge::netz::seite_lesen("http://x.localhost/", std::nullopt, {})),
              "Gesperrt: x.localhost liegt im eigenen Netz (Schutz eigenes Netz).");
    // IPv6 forms that carry a loopback address count as that address.
    for (const std::string host :
         {"[::127.0.0.1]", "[64:ff9b::7f00:1]", "[2002:7f00:1::]", "[::ffff:7f00:2]"}) {
        auto g =
            werkzeuge::netz::adresse_pruefen("http://" + host + ":" + std::to_string(seite.port()) + "/", {});
        ASSERT_EQ(g.index(), 1u) << host;
        EXPECT_TRUE(std::get<1>(g).starts_with("Gesperrt: ")) << std::get<1>(g);
        EXPECT_TRUE(std::get<1>(g).ends_with(" liegt im eigenen Netz (Schutz eigenes Netz)."))
            << std::get<1>(g);
    }
}

// IPv6 forms that carry an IPv4 address are judged by it, the old site-local block is own network;
// a refusal comes before any connection.
TEST(Adresspruefung, EingebetteteUndAlteIpv6Formen) {
    struct Fall {
        const char* host;
        bool gesperrt;
    } faelle[] = {
        {"[64:ff9b::a00:5]", true},   {"[64:ff9b::808:808]", false}, {"[2002:a00:5::1]", true},
        {"[2002:808:808::1]", false}, {"[::a00:5]", true},           {"[::ffff:a00:5]", true},
        {"[fec0::1]", true},          {"[feff::1]", true},           {"[fe80::1]", true},
        {"[fd00::1]", true},          {"[2001:4860::8888]", false},
    };
    for (const auto& f : faelle) {
        auto g = werkzeuge::netz::adresse_pruefen(std::string("http://") + f.host + "/", {});
        EXPECT_EQ(g.index(), f.gesperrt ? 1u : 0u) << f.host;
        if (f.gesperrt && g.index() == 1) {
            EXPECT_EQ(std::get<1>(g),
                      std::string("Gesperrt: ") + f.host + " liegt im eigenen Netz (Schutz eigenes Netz).");
        }
    }
    EXPECT_EQ(std::get<1>(werkzeuge::netz::seite_lesen("http://[64:ff9b::a00:5]/", std::nullopt, {})),
              "Gesperrt: [64:ff9b::a00:5] liegt im eigenen Netz (Schutz eigenes Netz).");
}

// The extractor runs as a child: one that dies by a signal gives the failure, and the next
// document reads as usual.
TEST(PdfText, AbsturzDesLesersBleibtImKind) {
    test::TempOrdner tmp;
    const fs::path stellvertreter = tmp.pfad() / "pdftotext";
    std::ofstream(stellvertreter) << "#!/bin/sh\nkill -SEGV $$\n";
    fs::permissions(stellvertreter, fs::perms::owner_all);
    const std::string alter_pfad = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (tmp.pfad().string() + ":" + alter_pfad).c_str(), 1);
    auto absturz = werkzeuge::netz::pdf_text(PDF);
    ::setenv("PATH", alter_pfad.c_str(), 1);
    EXPECT_EQ(absturz, (std::variant<std::string, std::string>(std::in_place_index<1>,
                                                               "PDF nicht lesbar (Aufbau unbekannt).")));
    EXPECT_EQ(werkzeuge::netz::pdf_text(PDF),
              (std::variant<std::string, std::string>(std::in_place_index<0>, "Hallo PDF Welt")));
    auto kaputt = werkzeuge::netz::pdf_text("%PDF-kaputt");
    ASSERT_EQ(kaputt.index(), 1u);
    EXPECT_TRUE(std::get<1>(kaputt).starts_with("PDF nicht lesbar: ")) << std::get<1>(kaputt);
}

TEST_F(Seitenleser, GrosseSeiteHtmlUndPdf) {
    seite.antworten({{200, {{"Content-Type", "text/plain"}}, {std::string(9'000'000, 'a')}}});
    auto gross = lesen("/gross");
    ASSERT_EQ(gross.index(), 0u);
    const std::string notiz = "\n… (Seite größer als 8 MB, nur der Anfang gelesen)";
    const std::string& g = std::get<0>(gross);
    ASSERT_TRUE(g.ends_with(notiz)) << g.substr(g.size() - 200);
    EXPECT_EQ(g.substr(g.size() - notiz.size() - 100, 100), std::string(100, 'a'));
    EXPECT_LE(std::get<0>(gross).size(), 24200u);

    test::FakeAnbieter html;
    html.antworten(
        {{200,
          {{"Content-Type", "text/plain"}},
          {"\n\n  <html><head><title>Titel</title><script>var x=1;</script></head><body><nav>Menü</nav>"
           "<p>Eins &amp; zwei</p><!-- weg --><p>Drei&#228;</p></body></html>"}}});
    auto h = werkzeuge::netz::seite_lesen(html.basis() + "/", std::nullopt,
                                          {"127.0.0.1:" + std::to_string(html.port())});
    ASSERT_EQ(h.index(), 0u);
    EXPECT_EQ(std::get<0>(h),
              fmt::format("Quelle: {}/\n\nTitel\nEins & zwei\nDreiä\n\nHinweis: Diese Seite baut "
                          "ihren Inhalt mit JavaScript. In der Desktop-App mit browser_oeffnen + "
                          "browser_lesen lesen.",
                          html.basis()));

    test::FakeAnbieter pdf;
    pdf.antworten({{200, {{"Content-Type", "application/octet-stream"}}, {PDF}}});
    auto p = werkzeuge::netz::seite_lesen(pdf.basis() + "/a.pdf", std::nullopt,
                                          {"127.0.0.1:" + std::to_string(pdf.port())});
    ASSERT_EQ(p.index(), 0u) << std::get<1>(p);
    EXPECT_EQ(std::get<0>(p), "Quelle: " + pdf.basis() + "/a.pdf\n\n[PDF]\nHallo PDF Welt");
    EXPECT_EQ(werkzeuge::netz::pdf_text("%PDF-kaputt").index(), 1u);
}

// ---------------------------------------------------------------- web search

std::string ddg_seite(const std::vector<std::pair<std::string, std::string>>& links,
                      const std::vector<std::string>& auszuege) {
    std::string html = "<html><body>";
    for (const auto& [url, titel] : links)
        html += "<div class=\"result\"><a rel=\"nofollow\" class=\"result__a\" href=\"" + url + "\">" +
                titel + "</a>";
    for (const auto& a : auszuege)
        html += "<a class=\"result__snippet\" href=\"x\">" + a + "</a></div>";
    return html + "</body></html>";
}

test::Skript html(int status, std::string text) {
    return {status, {{"Content-Type", "text/html"}}, {std::move(text)}};
}
test::Skript json_antwort(int status, const json& j) {
    return {status, {{"Content-Type", "application/json"}}, {j.dump()}};
}

class Websuche : public ::testing::Test {
  protected:
    test::FakeAnbieter searxng, ddg;
    werkzeuge::Werkzeugumgebung u;
    void SetUp() override {
        u.such_anbieter = {{"searxng", searxng.basis() + "/", std::nullopt}};
        u.suche_basis = ddg.basis();
        u.takt_je_minute = 0;
    }
    werkzeuge::Ausfuehrung rufen(const std::string& name, const json& a) {
        return werkzeuge::werkzeug_ausfuehren(name, u, a);
    }
};

TEST_F(Websuche, ErsterDienstMitTrefferUndZwischenspeicher) {
    searxng.antworten(
        {json_antwort(200, {{"results",
                             {{{"title", "Eins"}, {"url", "https://a.example/1"}, {"content", "erster"}},
                              {{"title", "ohne Adresse"}},
                              {{"title", "Zwei"}, {"url", "https://a.example/2"}}}}})});
    auto r = rufen("websuche", {{"frage", " Zelta  OS "}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(
        r.text,
        "1. Eins\n   https://a.example/1\n   erster\n2. Zwei\n   https://a.example/2\n   \n(Suche: searxng)");
    ASSERT_EQ(searxng.anfragen().size(), 1u);
    EXPECT_EQ(searxng.anfragen()[0].ziel, "/search?q=Zelta%20%20OS&format=json");
    // Other case and spacing find the stored answer; nothing is asked.
    auto wieder = rufen("websuche", {{"frage", "zelta os"}});
    EXPECT_EQ(wieder.text.substr(wieder.text.rfind('\n') + 1), "(Suche: searxng, aus Zwischenspeicher)");
    EXPECT_EQ(searxng.anfragen().size(), 1u);
    EXPECT_TRUE(ddg.anfragen().empty());
    EXPECT_EQ(rufen("websuche", {{"frage", "   "}}).text, "Feld „frage“ fehlt.");
    EXPECT_EQ(rufen("websuche", {{"frage", ""}}).text, "Feld „frage“ fehlt.");
}

TEST_F(Websuche, DuckDuckGoZuletztUndFehlerliste) {
    searxng.antworten({json_antwort(500, json::object())});
    ddg.antworten(
        {html(200, ddg_seite({{"//duckduckgo.com/l/?uddg=https%3A%2F%2Fb.example%2Fx%3Fa%3D1&amp;rut=9",
                               "<b>Bär</b> &amp; Co"},
                              {"//c.example/y", "Drei"}},
                             {" Auszug <b>eins</b> &lt;1&gt; "}))});
    auto r = rufen("websuche", {{"frage", "bär"}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(
        r.text,
        "1. Bär & Co\n   https://b.example/x?a=1\n   Auszug eins <1>\n2. Drei\n   https://c.example/y\n   \n"
        "(Suche: duckduckgo)");

    // Nothing anywhere is no failure; a page without its markers is.
    test::FakeAnbieter leer_s, leer_d;
    leer_s.antworten({json_antwort(200, {{"results", json::array()}})});
    leer_d.antworten({html(200, "<div class=\"no-results\">Keine Ergebnisse</div>")});
    u.such_anbieter = {{"searxng", leer_s.basis(), std::nullopt}};
    u.suche_basis = leer_d.basis();
    auto keine = rufen("websuche", {{"frage", "nichts da"}});
    EXPECT_FALSE(keine.fehler);
    EXPECT_EQ(keine.text,
              "Keine Treffer für „nichts da“. Such weiter mit anderen Begriffen und anderen Quellen; melde "
              "„nichts gefunden“ erst, wenn auch das nichts bringt (mit der Liste deiner Versuche).");
    test::FakeAnbieter kaputt;
    kaputt.antworten({html(200, "<html>umgebaut</html>")});
    u.such_anbieter = {{"searxng", searxng.basis(), std::nullopt}};
    u.suche_basis = kaputt.basis();
    auto fehler = rufen("websuche", {{"frage", "kaputt"}});
    EXPECT_TRUE(fehler.fehler);
    EXPECT_EQ(fehler.text, "Suche fehlgeschlagen (searxng: SearXNG antwortet mit 500 Internal Server Error; "
                           "duckduckgo: DuckDuckGo: Antwort nicht lesbar (keine Trefferliste)).");
    test::FakeAnbieter sperre;
    sperre.antworten({html(200, "Please solve the CAPTCHA")});
    u.suche_basis = sperre.basis();
    EXPECT_NE(rufen("websuche", {{"frage", "gesperrt"}})
                  .text.find("duckduckgo: DuckDuckGo verlangt eine Bot-Prüfung (Suche gesperrt)"),
              std::string::npos);
}

class SuchEinstellungen : public test::DatenbankTest {};

TEST_F(SuchEinstellungen, BraveMitVersiegeltemSchluesselZuerst) {
    test::FakeAnbieter brave, searxng;
    const geheim::Schluessel schluessel{7, 7, 7};
    auto db = datenbank->sperren();
    auto& v = db.verbindung();
    db::einstellung_setzen(v, "suche.searxng", searxng.basis());
    db::einstellung_setzen(v, "suche.takt_je_minute", "0");
    auto namen = [&](const geheim::Schluessel* k) {
        std::vector<std::string> n;
        for (const auto& a : werkzeuge::umgebung_bauen(v, true, "k1", ordner.pfad() / "w", k).such_anbieter)
            n.push_back(a.name + " " + a.basis + " " + a.schluessel.value_or("-"));
        return n;
    };
    const std::string sx = "searxng " + searxng.basis() + " -";
    // A key that is blank, not sealed, or sealed under another key gives no Brave entry.
    for (const std::string& wert :
         {std::string("  "), std::string("klartext"), geheim::versiegeln(geheim::Schluessel{1}, "fremd")}) {
        db::einstellung_setzen(v, "suche.brave_schluessel", wert);
        EXPECT_EQ(namen(&schluessel), std::vector<std::string>{sx}) << wert;
    }
    db::einstellung_setzen(v, "suche.brave_schluessel", geheim::versiegeln(schluessel, "brave-geheim"));
    EXPECT_EQ(namen(nullptr), std::vector<std::string>{sx});
    EXPECT_EQ(namen(&schluessel),
              (std::vector<std::string>{"brave https://api.search.brave.com brave-geheim", sx}));
    db::einstellung_setzen(v, "suche.brave_basis", brave.basis());
    EXPECT_EQ(namen(&schluessel), (std::vector<std::string>{"brave " + brave.basis() + " brave-geheim", sx}));

    // Brave is asked first, with its key; its hits end the chain.
    brave.antworten({json_antwort(
        200,
        {{"web",
          {{"results",
            {{{"title", "<b>Zelta</b> &amp; mehr"}, {"url", "https://b.example/1"}, {"description", "erst"}},
             {{"title", "ohne Adresse"}}}}}}})});
    auto u = werkzeuge::umgebung_bauen(v, true, "k1", ordner.pfad() / "w", &schluessel);
    auto r = werkzeuge::werkzeug_ausfuehren("websuche", u, {{"frage", "brave zuerst"}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(r.text, "1. Zelta & mehr\n   https://b.example/1\n   erst\n(Suche: brave)");
    ASSERT_EQ(brave.anfragen().size(), 1u);
    EXPECT_EQ(brave.anfragen()[0].ziel, "/res/v1/web/search?q=brave%20zuerst&count=8");
    EXPECT_EQ(brave.anfragen()[0].kopf.at("x-subscription-token"), "brave-geheim");
    EXPECT_TRUE(searxng.anfragen().empty());
}

// The cloud search needs a linked cloud server, the server key and the account's own session that
// opens under that key; it comes after the configured services.
TEST_F(SuchEinstellungen, CloudSucheNurMitVerknuepfterCloudUndEigenerSitzung) {
    const geheim::Schluessel schluessel{9, 9};
    auto db = datenbank->sperren();
    auto& v = db.verbindung();
    db::einstellung_setzen(v, "suche.searxng", "http://sx.example");
    db::einstellung_setzen(v, "cloud.sitzung.k1", geheim::versiegeln(schluessel, "sitzung-k1"));
    db::einstellung_setzen(v, "cloud.sitzung.k2", geheim::versiegeln(geheim::Schluessel{1}, "fremd"));
    db::einstellung_setzen(v, "cloud.sitzung.k3", geheim::versiegeln(schluessel, ""));
    struct Fall {
        std::string konto;
        bool mit_schluessel;
        std::string cloud;
        std::vector<std::string> erwartet;
    };
    const std::string sx = "searxng http://sx.example -";
    const std::vector<Fall> faelle = {
        {"k1", true, "https://cloud.example", {sx, "cloud https://cloud.example sitzung-k1"}},
        {"k1", true, "", {sx}},                       // no linked cloud: the session is not read
        {"k1", false, "https://cloud.example", {sx}}, // no server key: nothing opens
        {"k2", true, "https://cloud.example", {sx}},  // sealed under another key
        {"k3", true, "https://cloud.example", {sx}},  // empty session
        {"k4", true, "https://cloud.example", {sx}},  // never signed in
        {"", true, "https://cloud.example", {sx}},
    };
    for (const auto& f : faelle) {
        std::vector<std::string> n;
        for (const auto& a : werkzeuge::umgebung_bauen(v, true, f.konto, ordner.pfad() / "w",
                                                       f.mit_schluessel ? &schluessel : nullptr, f.cloud)
                                 .such_anbieter)
            n.push_back(a.name + " " + a.basis + " " + a.schluessel.value_or("-"));
        EXPECT_EQ(n, f.erwartet) << f.konto << " " << f.cloud;
    }
}

TEST_F(Websuche, TaktGrenzeJeDienst) {
    u.such_anbieter.clear();
    u.takt_je_minute = 1;
    ddg.antworten({html(200, ddg_seite({{"https://d.example/", "D"}}, {}))});
    EXPECT_FALSE(rufen("websuche", {{"frage", "erste"}}).fehler);
    EXPECT_EQ(rufen("websuche", {{"frage", "zweite"}}).text,
              "Suche fehlgeschlagen (duckduckgo: Takt-Grenze (1 je Minute) erreicht).");
    EXPECT_EQ(ddg.anfragen().size(), 1u);
}

// The store keeps the 2,000 newest answers: of 3,000 questions the first thousand are asked anew.
TEST_F(Websuche, ZwischenspeicherHoechstens2000) {
    searxng.antworten({json_antwort(200, {{"results", {{{"title", "T"}, {"url", "https://a.example/"}}}}})});
    // Questions 1 to 1000 are stored before 1001 to 3000: each part asked by several threads at once.
    std::atomic<int> fehler{0};
    auto fragen = [&](int von, int bis) {
        std::atomic<int> naechste{von};
        std::vector<std::thread> faeden;
        for (int t = 0; t < 16; ++t)
            faeden.emplace_back([&] {
                for (int i = naechste++; i <= bis; i = naechste++)
                    if (werkzeuge::netz::web_suchen(u, "frage " + std::to_string(i)).index() != 0)
                        ++fehler;
            });
        for (auto& f : faeden)
            f.join();
    };
    fragen(1, 1000);
    fragen(1001, 3000);
    ASSERT_EQ(fehler.load(), 0);
    ASSERT_EQ(searxng.anfragen().size(), 3000u);
    auto gespeichert = [&](int i) {
        auto r = werkzeuge::netz::web_suchen(u, "frage " + std::to_string(i));
        return r.index() == 0 && std::get<0>(r).aus_zwischenspeicher;
    };
    EXPECT_TRUE(gespeichert(3000));
    EXPECT_TRUE(gespeichert(1001));
    EXPECT_EQ(searxng.anfragen().size(), 3000u);
    EXPECT_FALSE(gespeichert(1000));
    EXPECT_EQ(searxng.anfragen().size(), 3001u);
}

// The cloud search answers with the account's sign-in: its hits are stored for that account only.
TEST_F(Websuche, CloudTrefferBleibenBeimKonto) {
    test::FakeAnbieter cloud;
    cloud.antworten({json_antwort(200, {{"treffer", {{"Nur für A", "https://a.example/", "a"}}}}),
                     json_antwort(200, {{"treffer", {{"Für B", "https://b.example/", "b"}}}})});
    auto als = [&](const std::string& konto) {
        werkzeuge::Werkzeugumgebung k = u;
        k.konto = konto;
        k.such_anbieter = {{"cloud", cloud.basis(), "sitzung-" + konto}};
        auto r = werkzeuge::netz::web_suchen(k, "gleiche Frage");
        EXPECT_EQ(r.index(), 0u);
        return r.index() == 0 ? std::get<0>(r) : werkzeuge::netz::SuchErgebnis{};
    };
    auto a = als("A");
    ASSERT_EQ(a.treffer.size(), 1u);
    EXPECT_EQ(a.treffer[0].titel, "Nur für A");
    auto b = als("B");
    ASSERT_EQ(b.treffer.size(), 1u);
    EXPECT_EQ(b.treffer[0].titel, "Für B");
    EXPECT_FALSE(b.aus_zwischenspeicher);
    auto a_wieder = als("A");
    EXPECT_TRUE(a_wieder.aus_zwischenspeicher);
    EXPECT_EQ(a_wieder.treffer[0].titel, "Nur für A");
    auto anfragen = cloud.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[0].kopf["authorization"], "Bearer sitzung-A");
    EXPECT_EQ(anfragen[1].kopf["authorization"], "Bearer sitzung-B");
    EXPECT_TRUE(ddg.anfragen().empty());
}

TEST_F(Websuche, SeitenLesenParallelInTrefferfolge) {
    test::FakeAnbieter lang, fehlt;
    lang.antworten(
        {{200, {{"Content-Type", "text/plain"}}, {std::string(1400, 'a') + "   " + std::string(400, 'b')}}});
    fehlt.antworten({{404, {}, {"weg"}}});
    u.netz_ausnahmen = {"127.0.0.1:" + std::to_string(lang.port()),
                        "127.0.0.1:" + std::to_string(fehlt.port())};
    u.such_anbieter.clear();
    ddg.antworten(
        {html(200, ddg_seite({{lang.basis() + "/a", "Lang"}, {fehlt.basis() + "/b", "Fehlt"}}, {"x", "y"}))});
    auto r = rufen("seiten_lesen", {{"frage", "aaa"}, {"anzahl", 9}});
    ASSERT_FALSE(r.fehler) << r.text;
    const std::string kopf = "Quelle: " + lang.basis() + "/a\n\n";
    std::string erste =
        kopf + std::string(1400, 'a') + "   " + std::string(1500 - kopf.size() - 1403, 'b') + "…";
    EXPECT_EQ(r.text,
              "1. Lang\n   " + lang.basis() + "/a\n" + erste + "\n\n2. Fehlt\n   " + fehlt.basis() +
                  "/b\n(nicht lesbar: Seite antwortet mit 404 Not Found)\n(Suche: duckduckgo; 2 Seite(n) "
                  "parallel gelesen)");
    // 0 reads one page.
    auto eine = rufen("seiten_lesen", {{"frage", "aaa"}, {"anzahl", 0}});
    EXPECT_NE(eine.text.find("(Suche: duckduckgo, aus Zwischenspeicher; 1 Seite(n) parallel gelesen)"),
              std::string::npos)
        << eine.text;
}

TEST(Suchtexte, ProzentUndZeichenverweise) {
    using werkzeuge::netz::prozent_dekodieren;
    EXPECT_EQ(prozent_dekodieren("%41%2B+b"), "A+ b");
    EXPECT_EQ(prozent_dekodieren("100%"), "100%");
    EXPECT_EQ(prozent_dekodieren("%4"), "%4");
    EXPECT_EQ(prozent_dekodieren("%zz"), "%zz");
    EXPECT_EQ(prozent_dekodieren("%E2%82%AC"), "€");
    EXPECT_EQ(prozent_dekodieren("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(werkzeuge::netz::entitaeten_aufloesen("a &amp; b &#39;c&#x27; &unbekannt; &"),
              "a & b 'c' &unbekannt; &");
    // Twelve links give eight hits, each with the excerpt at its place.
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> auszuege;
    for (int i = 0; i < 12; ++i) {
        links.emplace_back("https://e.example/" + std::to_string(i), "T" + std::to_string(i));
        auszuege.push_back("A" + std::to_string(i));
    }
    auto t = werkzeuge::netz::ddg_treffer_lesen(ddg_seite(links, auszuege));
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t[7].url, "https://e.example/7");
    EXPECT_EQ(t[7].auszug, "A7");
    EXPECT_EQ(werkzeuge::netz::ddg_seite_auswerten(202, ddg_seite(links, auszuege)).index(), 1u);
}

// ---------------------------------------------------------------- image generation

class Bilderzeugung : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    test::FakeAnbieter anbieter;
    werkzeuge::Werkzeugumgebung u;
    void SetUp() override {
        u.arbeitsordner = tmp.pfad() / "arbeit";
        u.bildmodell = werkzeuge::Bildmodell{"openai", anbieter.basis(), "sk-test", ""};
    }
    werkzeuge::Ausfuehrung rufen(const json& a) {
        return werkzeuge::werkzeug_ausfuehren("bild_erzeugen", u, a);
    }
    static test::Skript modelle() {
        return json_antwort(200, {{"data",
                                   {{{"id", "gpt-image-1"}},
                                    {{"id", "text-embed-image-3"}},
                                    {{"id", "grok-imagine-image-2"}},
                                    {{"id", "chat-4"}}}}});
    }
};

TEST_F(Bilderzeugung, LokalGespeichertUndModellGewaehlt) {
    anbieter.antworten(
        {modelle(), json_antwort(200, {{"data", {{{"b64_json", geheim::base64(PNG + "-BYTES")}}}}})});
    auto r = rufen({{"beschreibung", "Ein Leuchtturm"}, {"datei", "   "}});
    ASSERT_FALSE(r.fehler) << r.text;
    ASSERT_EQ(r.text.rfind("Bild gespeichert: bilder/bild-", 0), 0u) << r.text;
    const std::string datei = r.text.substr(18, 24);
    EXPECT_EQ(r.text, "Bild gespeichert: " + datei + " (18 Bytes, openai grok-imagine-image-2).");
    EXPECT_EQ(test::datei_lesen(u.arbeitsordner / datei), PNG + "-BYTES");
    auto anfragen = anbieter.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[0].ziel, "/models");
    EXPECT_EQ(anfragen[0].kopf["authorization"], "Bearer sk-test");
    EXPECT_EQ(json::parse(anfragen[1].koerper),
              (json{{"model", "grok-imagine-image-2"}, {"prompt", "Ein Leuchtturm"}, {"n", 1}}));

    // The model is chosen before the description is read.
    test::FakeAnbieter zweiter;
    zweiter.antworten({modelle()});
    u.bildmodell->basis = zweiter.basis();
    EXPECT_EQ(rufen(json::object()).text, "Feld „beschreibung“ fehlt.");
    EXPECT_EQ(zweiter.anfragen().size(), 1u);
    u.bildmodell.reset();
    EXPECT_EQ(rufen({{"beschreibung", "x"}}).text,
              "Kein Bild-Modell angebunden. Grok oder OpenAI unter „Abos & Pool“ mit Schlüssel einrichten.");
}

TEST_F(Bilderzeugung, AdresseDesBildesGeprueftPfadUndPlatz) {
    test::FakeAnbieter cdn;
    cdn.antworten({{200, {{"Content-Type", "image/png"}}, {"GIF89a-VOM-CDN"}}});
    u.netz_ausnahmen = {"127.0.0.1:" + std::to_string(cdn.port())};
    u.bildmodell->modell = "gpt-image-1";
    anbieter.antworten({json_antwort(200, {{"data", {{{"url", cdn.basis() + "/b.png"}}}}})});
    auto r = rufen({{"beschreibung", "x"}, {"datei", "a/b.png"}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(r.text, "Bild gespeichert: a/b.png (14 Bytes, openai gpt-image-1).");
    EXPECT_EQ(test::datei_lesen(u.arbeitsordner / "a" / "b.png"), "GIF89a-VOM-CDN");

    // An address into the own network is refused before anything connects there.
    test::FakeAnbieter innen;
    innen.antworten({{200, {}, {"geheim"}}});
    anbieter.antworten(
        {json_antwort(200, {{"data", {{{"url", "http://127.0.0.2:" + std::to_string(innen.port())}}}}})});
    EXPECT_EQ(rufen({{"beschreibung", "x"}}).text,
              "Gesperrt: 127.0.0.2 liegt im eigenen Netz (Schutz eigenes Netz).");
    EXPECT_TRUE(innen.anfragen().empty());

    anbieter.antworten(
        {json_antwort(200, {{"data", {{{"b64_json", geheim::base64(PNG + std::string(2048, 'x'))}}}}})});
    EXPECT_TRUE(rufen({{"beschreibung", "x"}, {"datei", "../raus.png"}}).fehler);
    EXPECT_FALSE(fs::exists(tmp.pfad() / "raus.png"));
    u.platz_grenze = 1024;
    auto voll = rufen({{"beschreibung", "x"}, {"datei", "gross.png"}});
    EXPECT_TRUE(voll.fehler);
    EXPECT_EQ(voll.text.rfind("Platz-Grenze erreicht", 0), 0u) << voll.text;
    anbieter.antworten({{400, {}, {std::string(400, 'e')}}});
    EXPECT_EQ(rufen({{"beschreibung", "x"}}).text,
              "Bild-Anbieter antwortet mit 400 Bad Request: " + std::string(300, 'e'));
    anbieter.antworten({json_antwort(200, {{"data", json::array()}})});
    EXPECT_EQ(rufen({{"beschreibung", "x"}}).text, "Bild-Anbieter lieferte kein Bild.");
}

// Only bytes with the signature of a picture are written: an empty answer or an error page under an
// image address leaves no file.
TEST_F(Bilderzeugung, NurBilderWerdenGeschrieben) {
    test::FakeAnbieter cdn;
    cdn.antworten({{200, {{"Content-Type", "image/png"}}, {"<!doctype html><p>Nicht gefunden</p>"}}});
    u.netz_ausnahmen = {"127.0.0.1:" + std::to_string(cdn.port())};
    u.bildmodell->modell = "gpt-image-1";
    const std::string riff = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
    struct Fall {
        json daten;
        bool bild;
    } faelle[] = {
        {{{"b64_json", ""}}, false},
        {{{"b64_json", geheim::base64("<html>kein Bild</html>")}}, false},
        {{{"b64_json", geheim::base64("RIFF\x10\0\0\0WAVE")}}, false},
        {{{"url", cdn.basis() + "/b.png"}}, false},
        {{{"b64_json", geheim::base64(riff)}}, true},
        {{{"b64_json", geheim::base64("GIF87a..")}}, true},
    };
    for (const auto& f : faelle) {
        fs::remove_all(u.arbeitsordner);
        anbieter.antworten({json_antwort(200, {{"data", {f.daten}}})});
        auto r = rufen({{"beschreibung", "x"}, {"datei", "b.png"}});
        EXPECT_EQ(r.fehler, !f.bild) << f.daten.dump() << r.text;
        if (!f.bild) {
            EXPECT_EQ(r.text, "Bild-Anbieter lieferte kein Bild.") << f.daten.dump();
        }
        EXPECT_EQ(fs::exists(u.arbeitsordner / "b.png"), f.bild) << f.daten.dump();
    }
}

TEST(Bildmodell, ReihenfolgeDerModelle) {
    using werkzeuge::netz::bild_modell_waehlen;
    EXPECT_EQ(bild_modell_waehlen({"dall-e-3", "gpt-image-1", "gpt-image-1.5", "text-embedding-image"}),
              "gpt-image-1.5");
    EXPECT_EQ(bild_modell_waehlen({"grok-2-image", "grok-imagine-image", "grok-3-image"}),
              "grok-imagine-image");
    EXPECT_EQ(bild_modell_waehlen({"gpt-4o", "embed-image-9"}), std::nullopt);
}

// With a remote place only the file goes there; a path in the node's own folder is taken relative.
TEST_F(Bilderzeugung, AufDemArbeitsknoten) {
    u.ort = werkzeuge::node::attrappe_bauen(tmp.pfad() / "att", "/home/a/projekt/");
    u.bildmodell = werkzeuge::Bildmodell{"xai", anbieter.basis(), "k", "grok-2-image"};
    anbieter.antworten({json_antwort(200, {{"data", {{{"b64_json", geheim::base64("\xFF\xD8\xFFXAI")}}}}})});
    auto r = rufen({{"beschreibung", "x"}, {"datei", "/home/a/projekt/bilder/x.png"}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(r.text, "Bild gespeichert: bilder/x.png (NODE, 6 Bytes, xai grok-2-image).");
    EXPECT_EQ(test::datei_lesen(tmp.pfad() / "att" / "home" / "a" / "projekt" / "bilder" / "x.png"),
              "\xFF\xD8\xFFXAI");
    EXPECT_EQ(json::parse(anbieter.anfragen()[0].koerper)["response_format"], "b64_json");
    auto raus = rufen({{"beschreibung", "x"}, {"datei", "/etc/x.png"}});
    EXPECT_TRUE(raus.fehler);
    EXPECT_NE(raus.text.find("ausserhalb_arbeitsordner"), std::string::npos) << raus.text;
    EXPECT_EQ(anbieter.anfragen().size(), 1u);
}

} // namespace
