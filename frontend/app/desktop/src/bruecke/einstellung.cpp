#include "bruecke/bruecke.hpp"
#include "bruecke/link.hpp"

#include "heimnetz/heimnetz.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"
#include "update/protokoll.hpp"

#include <deque>
#include <system_error>

namespace desktop::bruecke {

std::atomic<bool> verbunden{false};
std::atomic<bool> not_aus{false};
AktuellerLauf aktueller_lauf;

namespace {

using nlohmann::json;

std::mutex ausgang_mutex;
std::deque<json> ausgang;

std::string text_von(const json& werte, const char* name) {
    auto it = werte.is_object() ? werte.find(name) : werte.end();
    return it != werte.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::filesystem::path datei_pfad() {
    return ordner::app_ordner() / "bruecke.json";
}

json datei_lesen() {
    return heimnetz::einstellungsdatei_lesen("bruecke.json");
}

std::optional<std::pair<std::string, std::string>> zugang_lesen() {
    json werte = datei_lesen();
    std::string server = text_von(werte, "server"), token = text_von(werte, "token");
    if (server.empty() || token.empty())
        return std::nullopt;
    return std::pair{server, token};
}

bool ist_verbunden() {
    return verbunden.load();
}

json zustand_json() {
    return {{"gekoppelt", !text_von(datei_lesen(), "token").empty()},
            {"gesperrt", not_aus.load()},
            {"verbunden", verbunden.load()}};
}

std::optional<std::string> einstellung_aendern(const std::string& nutzlast) {
    std::error_code fehler;
    if (nutzlast == "aus") {
        std::filesystem::remove(datei_pfad(), fehler);
        return std::nullopt;
    }
    if (nutzlast == "weiter") {
        // The person at the PC releases the emergency stop; nothing else does.
        not_aus = false;
        return std::nullopt;
    }
    if (nutzlast == "stopp") {
        not_aus = true;
        std::lock_guard l(ausgang_mutex);
        ausgang.push_back(json{{"typ", "bedienen.stopp"}});
        return std::nullopt;
    }
    json daten = lib::json_fremd_lesen(nutzlast, 64);
    const std::string token = text_von(daten, "token"), server = text_von(daten, "server");
    const bool http = server.starts_with("http://");
    if (!daten.is_object() || token.size() <= 4 || !token.starts_with("zxpr_") ||
        (!http && !server.starts_with("https://")))
        return std::nullopt;
    // The token opens the PC to the server's agents: in clear text only inside the own network.
    if (http && !heimnetz::http_erlaubt(server)) {
        update::protokoll_schreiben(std::string("bruecke: Kopplung abgelehnt: ") + heimnetz::NUR_HTTPS);
        return std::string(heimnetz::NUR_HTTPS);
    }
    heimnetz::einstellungsdatei_schreiben("bruecke.json", json{{"server", server}, {"token", token}});
    return std::nullopt;
}

std::vector<json> nachrichten_nehmen() {
    std::lock_guard l(ausgang_mutex);
    std::vector<json> aus(std::make_move_iterator(ausgang.begin()), std::make_move_iterator(ausgang.end()));
    ausgang.clear();
    return aus;
}

void bruecken_faden(const Verbindung& verbindung, const std::function<bool(const std::string&)>& ist_lokal,
                    const std::function<void(std::chrono::seconds)>& pause,
                    const std::function<bool()>& weiter) {
    std::chrono::seconds p{1};
    while (weiter()) {
        json werte = datei_lesen();
        const std::string token = text_von(werte, "token"), server = text_von(werte, "server");
        if (token.empty() || server.empty() || ist_lokal(server)) {
            pause(std::chrono::seconds(2));
            continue;
        }
        const auto anfang = std::chrono::steady_clock::now();
        LinkEnde ende = verbindung(server, token);
        if (std::holds_alternative<TokenAbgelehnt>(ende)) {
            std::error_code fehler;
            std::filesystem::remove(datei_pfad(), fehler);
            update::protokoll_schreiben("bruecke: Token abgelehnt, geloest");
        } else if (auto* text = std::get_if<std::string>(&ende)) {
            update::protokoll_schreiben("bruecke: getrennt: " + *text);
        }
        verbunden = false;
        {
            std::lock_guard l(aktueller_lauf.mutex);
            aktueller_lauf.id.clear();
            aktueller_lauf.zustand.clear();
        }
        p = std::chrono::steady_clock::now() - anfang > std::chrono::seconds(60)
                ? std::chrono::seconds(1)
                : std::min(p * 2, std::chrono::seconds(30));
        pause(p);
    }
}

} // namespace desktop::bruecke
