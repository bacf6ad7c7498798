// The reading routes of chats beside the one writer, in process on a real database file: the
// session check, the chat list, a history page, the search and the open approvals run while a read
// and the writer are held, and a write is seen by the next read of the same account.
#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class LesenNebenDemSchreiber : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    http::Router router = chats::router();
    std::string token;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        token = test::sitzung_anlegen(zustand, {.konto = "k"});
        test::chat_anlegen(zustand, {.id = "c1", .konto = "k", .titel = "Erster"});
        test::nachricht_anlegen(zustand,
                                {.chat = "c1", .text = "Hallo Welt", .ts = "2026-01-01T10:00:00.000Z"});
    }

    json los(const std::string& methode, const std::string& ziel, const std::string& koerper = "",
             int status = 200) {
        auto a = test::aufrufen(router, zustand, methode, ziel, {.token = token, .koerper = koerper});
        EXPECT_EQ(a.status, status) << methode << " " << ziel << ": " << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }

    std::vector<std::string> titel_der_liste() {
        std::vector<std::string> titel;
        const json liste = los("GET", "/api/v1/chats");
        for (const auto& c : liste["chats"])
            titel.push_back(c["titel"]);
        return titel;
    }
};

TEST_F(LesenNebenDemSchreiber, LesendeRoutenLaufenWaehrendLesenUndSchreiberGehaltenSind) {
    // The first request writes the session's "last seen"; the ones below only read.
    ASSERT_EQ(titel_der_liste(), std::vector<std::string>{"Erster"});

    // A read held open on one connection, a statement in the middle of its rows ...
    auto gehalten = zustand.lesen();
    auto& offen = gehalten.sql("SELECT id FROM chats WHERE konto_id=?1");
    offen.bind(1, "k");
    ASSERT_TRUE(offen.executeStep());
    // ... and the writer in a transaction not yet committed.
    std::optional<db::Datenbank::Sperre> schreiber(zustand.db());
    (*schreiber)->exec("BEGIN IMMEDIATE");
    test::chat_anlegen(*schreiber, {.id = "c2", .konto = "k", .titel = "Ungeschrieben"});

    auto lesen = std::async(std::launch::async, [&] {
        std::vector<json> antworten;
        for (const char* ziel :
             {"/api/v1/chats", "/api/v1/chats/c1", "/api/v1/chats/suche?q=hallo", "/api/v1/freigaben"})
            antworten.push_back(los("GET", ziel));
        return antworten;
    });
    const bool rechtzeitig = lesen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    (*schreiber)->exec("ROLLBACK");
    schreiber.reset();
    ASSERT_TRUE(rechtzeitig) << "die lesenden Routen warten auf einen gehaltenen Halt";
    auto antworten = lesen.get();
    ASSERT_EQ(antworten.size(), 4u);
    ASSERT_EQ(antworten[0]["chats"].size(), 1u) << antworten[0].dump();
    EXPECT_EQ(antworten[0]["chats"][0]["id"], "c1");
    ASSERT_EQ(antworten[1]["nachrichten"].size(), 1u) << antworten[1].dump();
    EXPECT_EQ(antworten[1]["nachrichten"][0]["text"], "Hallo Welt");
    ASSERT_EQ(antworten[2]["treffer"].size(), 1u) << antworten[2].dump();
    EXPECT_EQ(antworten[2]["treffer"][0]["id"], "c1");
    EXPECT_EQ(antworten[3]["freigaben"], json::array());
}

TEST_F(LesenNebenDemSchreiber, DerNaechsteLeseHaltSiehtDieEigenenSchreibungen) {
    ASSERT_EQ(titel_der_liste(), std::vector<std::string>{"Erster"});
    ASSERT_EQ(los("GET", "/api/v1/chats/c1")["titel"], "Erster");
    for (int runde = 0; runde < 20; ++runde) {
        const std::string titel = "Titel " + std::to_string(runde);
        los("PATCH", "/api/v1/chats/c1", json{{"titel", titel}}.dump());
        EXPECT_EQ(los("GET", "/api/v1/chats/c1")["titel"], titel) << "Runde " << runde;
        EXPECT_EQ(titel_der_liste().front(), titel) << "Runde " << runde;
    }
    auto neu = los("POST", "/api/v1/chats", R"({"titel":"Zweiter","anbieter":"claude","modell":"m"})", 201);
    auto liste = titel_der_liste();
    EXPECT_NE(std::find(liste.begin(), liste.end(), "Zweiter"), liste.end());
    EXPECT_EQ(los("GET", "/api/v1/chats/" + neu["id"].get<std::string>())["titel"], "Zweiter");
    los("DELETE", "/api/v1/chats/" + neu["id"].get<std::string>());
    los("GET", "/api/v1/chats/" + neu["id"].get<std::string>(), "", 404);
}

} // namespace
