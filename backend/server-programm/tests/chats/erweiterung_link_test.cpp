// The browser extension's links on the real server over loopback: pairing, the checks before the
// upgrade with their close codes, the message protocol of both kinds of link, commands and their
// answers, and the browser gate of the tool step seeing a connected extension.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "browser/browser.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterung_server.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kopf = std::vector<std::pair<std::string, std::string>>;

using test::ID_HERKUNFT;

class ErweiterungsLink : public test::ErweiterungsServer {
  protected:
    explicit ErweiterungsLink(std::string art = "cloud") : ErweiterungsServer(std::move(art)) {}
    // An upgrade request as a browser sends it; the raw answer.
    test::HttpAntwort upgrade(const std::string& ziel, const std::optional<std::string>& herkunft) {
        test::Aufruf a{.typ = "",
                       .kopf = {{"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}};
        if (herkunft)
            a.kopf.emplace_back("Origin", *herkunft);
        return test::anfrage(lauscher.port(), "GET", ziel, a);
    }
    std::unique_ptr<test::AppVerbindung> link(const std::string& pfad, const std::string& token,
                                              const std::string& herkunft = ID_HERKUNFT) {
        return std::make_unique<test::AppVerbindung>(lauscher.port(), pfad + "?token=" + token,
                                                     Kopf{{"Origin", herkunft}});
    }
    // The close frame the server ends a refused link with.
    std::optional<std::pair<uint16_t, std::string>> schluss(test::AppVerbindung& v) {
        EXPECT_EQ(v.lesen(5s), std::nullopt);
        return v.schluss();
    }
    static std::vector<json> erweiterungs_ereignisse(ereignisse::EreignisSender::Empfaenger& e) {
        std::vector<json> aus;
        while (auto x = e.empfangen(100ms))
            if ((*x->inhalt)["art"] == "erweiterung")
                aus.push_back(*x->inhalt);
        return aus;
    }
    json zeile(const std::string& sql) { return test::zeile_lesen(zustand, sql); }
    agent::WerkzeugErgebnis browser_tool(const std::string& konto) {
        return werkzeug(konto, {{"aktion", "x"}});
    }
};

TEST_F(ErweiterungsLink, KontoKoppelnUndPcLinkMitHalloPingBefehlUndEnde) {
    auto ereignisse = zustand.ereignisse->abonnieren("k");
    const std::string token = koppeln(sitzung, R"({"geraet": "  Büro-PC <Chrome>!"})");
    EXPECT_TRUE(token.starts_with("zxpr_"));
    EXPECT_EQ(token.size(), 69u);
    EXPECT_EQ(zeile("SELECT name, bereich, token_hash FROM programm_tokens WHERE widerrufen_at IS NULL"),
              (json{{"name", "Browser-Erweiterung Zelta PC-Zugriff · Büro-PC Chrome"},
                    {"bereich", "/api/v1/pc-erweiterung/ws"},
                    {"token_hash", basis::sha256_hex(token)}}));
    // Not connected yet: the gate stops the browser tool.
    EXPECT_FALSE(browser_tool("k").text.starts_with("Aktion „x“")) << browser_tool("k").text;

    auto v = link("/api/v1/pc-erweiterung/ws", token);
    auto w = v->lesen(5s);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->dump(), R"({"geraete":[],"konto":"k@x.de","typ":"willkommen","weg":"konto"})");
    EXPECT_EQ(erweiterungs_ereignisse(ereignisse),
              (std::vector<json>{{{"art", "erweiterung"}, {"verbunden", true}}}));
    v->senden(
        {{"typ", "hallo"}, {"browser", std::string(40, 'C')}, {"version", "1.2"}, {"geraet", " Laptop*"}});
    v->senden({{"typ", "PING"}});
    v->senden({{"typ", "ping"}});
    auto p = v->lesen(5s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dump(), R"({"geraet":"Laptop","geraete":[],"konto":"k@x.de","typ":"pong"})");
    EXPECT_EQ(browser_ext::neueste_verbindung("k"), std::make_pair(std::string(30, 'C'), std::string("1.2")));

    // The gate lets the account's own browser tool pass; another account has no extension.
    EXPECT_TRUE(browser_tool("k").text.starts_with("Aktion „x“ gibt es nicht")) << browser_tool("k").text;
    EXPECT_FALSE(browser_tool("k2").text.starts_with("Aktion „x“")) << browser_tool("k2").text;
    EXPECT_EQ(browser_ext::status_holen(zustand, "k")["zustand"], "verbunden");
    EXPECT_EQ(browser_ext::status_holen(zustand, "k")["weg"], "konto");
    EXPECT_EQ(browser_ext::status_holen(zustand, "k2")["zustand"], "app_noetig");

    // A command of the account goes over its link and gets the extension's answer; the other
    // account's command finds no link.
    EXPECT_EQ(browser_ext::pc_befehl("k2", {{"befehl", "tabs"}}, 1s), std::nullopt);
    auto befehl = std::async(std::launch::async, [] {
        return browser_ext::pc_befehl("k", {{"befehl", "tabs"}}, 10s);
    });
    auto c = v->lesen(5s);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["befehl"], "tabs");
    ASSERT_TRUE((*c)["id"].is_string());
    EXPECT_EQ((*c)["id"].get<std::string>().size(), 16u);
    v->senden({{"id", 7}, {"ok", false}});
    v->senden({{"id", "fremd"}, {"ok", false}});
    v->senden({{"ok", true}, {"id", (*c)["id"]}, {"ergebnis", {{"tabs", json::array()}}}});
    auto antwort = befehl.get();
    ASSERT_TRUE(antwort);
    EXPECT_EQ((*antwort)["ergebnis"], (json{{"tabs", json::array()}}));

    // The link ends: it disappears, the account hears it, the gate stops again.
    v.reset();
    EXPECT_TRUE(test::warten_bis([] { return !browser_ext::erweiterung_verbunden("k"); }));
    EXPECT_EQ(erweiterungs_ereignisse(ereignisse),
              (std::vector<json>{{{"art", "erweiterung"}, {"verbunden", false}}}));
    EXPECT_FALSE(browser_tool("k").text.starts_with("Aktion „x“"));
}

TEST_F(ErweiterungsLink, PcLinkAbweisungen) {
    const std::string token = koppeln(sitzung, "");
    EXPECT_EQ(zeile("SELECT name FROM programm_tokens")["name"], "Browser-Erweiterung Zelta PC-Zugriff");
    for (const std::optional<std::string>& herkunft : std::vector<std::optional<std::string>>{
             std::nullopt, "moz-extension://" + std::string(browser_ext::ERWEITERUNG_ID),
             "chrome-extension://abcdefghijklmnopabcdefghijklmnop", ID_HERKUNFT + "/",
             "https://zelta.test"}) {
        auto a = upgrade("/api/v1/pc-erweiterung/ws?token=" + token, herkunft);
        EXPECT_EQ(a.status, 403) << herkunft.value_or("-");
        EXPECT_EQ(a.koerper, "verboten");
    }

    // Tokens that do not open the link: none, another scope, a revoked one, a locked account's.
    const std::string neu = koppeln(sitzung, "");
    const std::string fremd_bereich = "zxpr_andere";
    const std::string gesperrt = koppeln(sitzung2, R"({"geraet": "X"})");
    {
        auto db = zustand.db();
        db->exec("INSERT INTO programm_tokens(id, konto_id, name, token_hash, bereich, erstellt_at) VALUES "
                 "('t9', 'k', 'n', '" +
                 basis::sha256_hex(fremd_bereich) + "', '/v1/', 't')");
        db->exec("UPDATE konten SET gesperrt_at='t' WHERE id='k2'");
    }
    for (const std::string& t : {std::string(), fremd_bereich, token, gesperrt}) {
        auto v = link("/api/v1/pc-erweiterung/ws", t);
        EXPECT_EQ(schluss(*v), std::make_pair(uint16_t{4401}, std::string("token"))) << t;
    }
    // Paired again from the same device: only the newest token of that name is active.
    EXPECT_EQ(zeile("SELECT COUNT(*) AS n FROM programm_tokens WHERE konto_id='k' AND "
                    "bereich='/api/v1/pc-erweiterung/ws' "
                    "AND widerrufen_at IS NULL")["n"],
              1);
    auto v = link("/api/v1/pc-erweiterung/ws", neu);
    EXPECT_EQ((*v->lesen(5s))["typ"], "willkommen");
}

TEST_F(ErweiterungsLink, ZweiLinksAntwortNurVomEigenenUndEndeWecktDenWartenden) {
    const std::string token = koppeln(sitzung, R"({"geraet": "A"})");
    auto alt = link("/api/v1/pc-erweiterung/ws", token);
    ASSERT_TRUE(alt->lesen(5s));
    auto neu = link("/api/v1/pc-erweiterung/ws", token);
    ASSERT_TRUE(neu->lesen(5s));

    // The command goes over the newest link; the same id from the older link is no answer.
    auto befehl = std::async(std::launch::async, [] {
        return browser_ext::pc_befehl("k", {{"id", "abc"}, {"befehl", "tabs"}}, 10s);
    });
    auto c = neu->lesen(5s);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["id"], "abc");
    alt->senden({{"id", "abc"}, {"ok", true}, {"ergebnis", "vom alten"}});
    std::this_thread::sleep_for(100ms);
    neu->senden({{"id", "abc"}, {"ok", true}, {"ergebnis", "vom neuen"}});
    auto antwort = befehl.get();
    ASSERT_TRUE(antwort);
    EXPECT_EQ((*antwort)["ergebnis"], "vom neuen");

    // A link that ends while a command waits on it wakes the waiter at once.
    auto wartend = std::async(std::launch::async, [] {
        return browser_ext::pc_befehl("k", {{"befehl", "foto"}}, 60s);
    });
    ASSERT_TRUE(neu->lesen(5s));
    neu.reset();
    ASSERT_EQ(wartend.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wartend.get(), std::nullopt);
    EXPECT_TRUE(browser_ext::erweiterung_verbunden("k")); // the older link stays
}

// The desktop app's own server, to which the extension on the same computer connects.
class ErweiterungsLinkLokal : public ErweiterungsLink {
  protected:
    ErweiterungsLinkLokal() : ErweiterungsLink("lokal") {}
    test::HttpAntwort lokal_koppeln(const std::string& host, const std::string& herkunft) {
        return test::anfrage(lauscher.port(), "POST", "/api/v1/erweiterung/koppeln",
                             {.koerper = "{}", .kopf = {{"Host", host}, {"Origin", herkunft}}});
    }
};

TEST_F(ErweiterungsLinkLokal, KoppelnUndAppLink) {
    const std::string port = std::to_string(lauscher.port());
    // Only a loopback name with this server's own port: another host, a name that merely begins
    // like one, another port or another extension is refused.
    for (const auto& [host, herkunft] : std::vector<std::pair<std::string, std::string>>{
             {"192.168.1.5:" + port, ID_HERKUNFT},
             {"127.0.0.1.example", ID_HERKUNFT},
             {"127.0.0.1.example:" + port, ID_HERKUNFT},
             {"localhost:" + std::to_string(lauscher.port() + 1), ID_HERKUNFT},
             {"[::1]x:" + port, ID_HERKUNFT},
             {"127.0.0.1:" + port, "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
             {"127.0.0.1:" + port, ""}}) {
        auto a = lokal_koppeln(host, herkunft);
        EXPECT_EQ(a.status, 403) << host;
        EXPECT_EQ(a.koerper,
                  R"({"fehler":"erweiterung_fremd","meldung":"Nur die Erweiterung „Zelta PC-Zugriff“ )"
                  R"(darf sich koppeln."})")
            << host;
    }
    auto a = lokal_koppeln("LOCALHOST:" + port, ID_HERKUNFT);
    ASSERT_EQ(a.status, 200) << a.koerper;
    const std::string token = json::parse(a.koerper)["token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(json::parse(lokal_koppeln("127.0.0.1:" + port, ID_HERKUNFT).koerper)["token"], token);
    EXPECT_EQ(json::parse(a.koerper)["geraet"], browser_ext::rechnername());
    // The token is kept sealed.
    const std::string gespeichert =
        zeile("SELECT wert FROM einstellungen WHERE schluessel='erweiterung_token'")["wert"];
    EXPECT_TRUE(gespeichert.starts_with("v1:")) << gespeichert;
    EXPECT_EQ(gespeichert.find(token), std::string::npos);

    // A web page or a missing Origin never reaches the link.
    for (const std::optional<std::string>& herkunft :
         std::vector<std::optional<std::string>>{std::nullopt, "https://zelta.test"})
        EXPECT_EQ(upgrade("/api/v1/erweiterung/ws?token=" + token, herkunft).status, 403);

    // A wrong token: closed with its code, and the state word reports the old installation.
    {
        auto v = link("/api/v1/erweiterung/ws", "falsch", "moz-extension://irgendeine");
        EXPECT_EQ(schluss(*v), std::make_pair(uint16_t{4401}, std::string("token")));
    }
    EXPECT_EQ(browser_ext::erweiterung_zustand(zustand), "fehler");
    {
        test::UmgebungSetzen aus("ZELTA_ERW_LOKAL", "0");
        auto v = link("/api/v1/erweiterung/ws", token);
        EXPECT_EQ(schluss(*v), std::make_pair(uint16_t{4403}, std::string("fremdes_geraet")));
        auto k = lokal_koppeln("127.0.0.1:" + port, ID_HERKUNFT);
        EXPECT_EQ(k.status, 403);
        EXPECT_EQ(json::parse(k.koerper)["fehler"], "erweiterung_fremdes_geraet");
    }

    auto v = link("/api/v1/erweiterung/ws", token, "moz-extension://irgendeine");
    auto w = v->lesen(5s);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->dump(),
              json({{"geraet", browser_ext::rechnername()}, {"typ", "willkommen"}, {"weg", "app"}}).dump());
    EXPECT_EQ(browser_ext::erweiterung_zustand(zustand), "verbunden");
    EXPECT_TRUE(
        zeile("SELECT wert FROM einstellungen WHERE schluessel='erweiterung_gesehen'")["wert"].is_string());
    v->senden({{"typ", "hallo"}, {"browser", 5}, {"version", "0.9"}});
    v->senden({{"typ", "ping"}});
    auto p = v->lesen(5s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dump(), R"({"typ":"pong"})");
    EXPECT_EQ(browser_ext::neueste_erweiterung().version, "0.9");
    EXPECT_EQ(browser_ext::neueste_erweiterung().browser, "");
    // The link of the desktop app's server answers the local browser tool's commands.
    auto befehl = std::async(std::launch::async, [] {
        return browser_ext::lokal_befehl({{"befehl", "tabs"}}, 10s);
    });
    auto c = v->lesen(5s);
    ASSERT_TRUE(c);
    v->senden({{"id", (*c)["id"]}, {"ok", true}, {"ergebnis", 1}});
    EXPECT_EQ((*befehl.get())["ergebnis"], 1);
    v.reset();
    EXPECT_TRUE(test::warten_bis([] { return !browser_ext::erweiterung_da(); }));
    EXPECT_EQ(browser_ext::erweiterung_zustand(zustand), "getrennt");
}

TEST_F(ErweiterungsLink, AppLinkNurAufDemServerDerApp) {
    auto a = test::anfrage(lauscher.port(), "POST", "/api/v1/erweiterung/koppeln",
                           {.koerper = "{}", .kopf = {{"Host", "127.0.0.1"}, {"Origin", ID_HERKUNFT}}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(json::parse(a.koerper)["fehler"], "erweiterung_nur_app");
    EXPECT_EQ(upgrade("/api/v1/erweiterung/ws?token=x", ID_HERKUNFT).status, 403);
}

} // namespace
