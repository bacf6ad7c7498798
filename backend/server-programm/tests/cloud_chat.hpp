#pragma once
// The chat of LokalChatTest on a cloud server, where the model is reached through the account's
// own key subscription.
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"

namespace test {

class CloudChatTest : public LokalChatTest {
  protected:
    // Starts the server as a cloud server and gives account "a" a key subscription of its own for
    // the fake provider, which chat "c" then uses.
    void in_der_cloud_starten() {
        starten({{"ZELTA_ART", "cloud"}});
        // The server makes the key file at its first start; the key is sealed with it.
        auto schluessel = ereignisse::schluessel_laden(db_pfad + ".schluessel");
        sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, geaendert_at) "
            "VALUES ('k', 'a', 'openai', 'api', 'Eigen', '" +
            geheim::versiegeln(schluessel, "sk-test") + "', 't', 't')");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.openai', '" + fake.basis() +
            "/v1/')");
        sql("UPDATE chats SET anbieter='openai', modell='gpt-test' WHERE id='c'");
    }
};

// The content of the last tool message in a provider request's body: what the model got back.
inline std::string werkzeug_ergebnis(const std::string& koerper) {
    const nlohmann::json anfrage = nlohmann::json::parse(koerper);
    std::string ergebnis;
    for (const auto& m : anfrage["messages"])
        if (m["role"] == "tool")
            ergebnis = m["content"].get<std::string>();
    return ergebnis;
}

} // namespace test
