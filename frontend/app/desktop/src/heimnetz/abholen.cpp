// The home-network job loop: fetches the server's jobs over HTTP, runs them and posts the results.
#include "bruecke/felder.hpp"
#include "heimnetz/auftrag.hpp"
#include "heimnetz/heimnetz.hpp"

#include <chrono>
#include <thread>

namespace desktop::heimnetz {

namespace {

using nlohmann::json;

std::string kodieren(const std::string& name) {
    static const char* HEX = "0123456789ABCDEF";
    std::string aus;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            aus.push_back(char(c));
        else {
            aus.push_back('%');
            aus.push_back(HEX[c >> 4]);
            aus.push_back(HEX[c & 15]);
        }
    }
    return aus;
}

} // namespace

Fehlertext einmal_abholen(HttpKlient& klient, const std::string& server, const std::string& token) {
    HttpKlient::Antwort a;
    if (auto f = klient.anfragen("GET", server + "/api/v1/heimnetz/abholen?name=" + kodieren(rechnername()),
                                 token, nullptr, 64u << 20, a))
        return f;
    if (a.status < 200 || a.status > 299)
        return "abholen: " + std::to_string(a.status) + " " + a.grund;
    json antwort = json::parse(a.koerper, nullptr, false);
    if (antwort.is_discarded())
        return std::string("abholen: Antwort ist kein JSON");
    if (antwort.is_object() && antwort.contains("an") && antwort["an"] == json(false)) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return std::nullopt;
    }
    if (!antwort.is_object() || !antwort.contains("auftrag") || !antwort["auftrag"].is_object() ||
        !antwort["auftrag"].contains("id") || !antwort["auftrag"]["id"].is_string())
        return std::nullopt;
    const json& auftrag = antwort["auftrag"];
    auto [ok, text] = auftrag_ausfuehren(auftrag);
    const std::string ergebnis = json{{"id", auftrag["id"]}, {"ok", ok}, {"text", text}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    HttpKlient::Antwort b;
    if (auto f = klient.anfragen("POST", server + "/api/v1/heimnetz/ergebnis", token, &ergebnis, 1u << 20, b))
        return f;
    if (b.status < 200 || b.status > 299)
        return "ergebnis: " + std::to_string(b.status) + " " + b.grund;
    return std::nullopt;
}

void abholschleife() {
    HttpKlient klient(40);
    if (!klient.gueltig())
        return;
    std::chrono::seconds pause{2};
    while (true) {
        const json werte = einstellungen_lesen();
        const std::string token = felder::text(werte, "token"), server = felder::text(werte, "server");
        if (!werte.is_object() || token.empty() || server.empty() ||
            (werte.contains("an") && werte["an"] == json(false))) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            continue;
        }
        if (einmal_abholen(klient, server, token)) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::seconds(30));
        } else {
            pause = std::chrono::seconds(2);
        }
    }
}

} // namespace desktop::heimnetz
