// The start of a runtime task's run in its agent's chat, for the task runner below this folder.
#include "chats/antwort.hpp"
#include "chats/chats.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <nlohmann/json.hpp>

namespace chats {

AufgabenStart aufgabe_senden(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                             const std::string& chat_id, const std::string& text,
                             const nlohmann::json& anhaenge, const std::string& aufgabe_id) {
    std::optional<sitzung::Konto> konto;
    {
        auto db = zustand.db();
        konto = sitzung::konto_laden(db, konto_id);
    }
    if (!konto)
        throw lib::fehler_nicht_gefunden();
    auto gesendet = nachricht_senden(zustand, *konto, chat_id, text, anhaenge, aufgabe_id, std::nullopt,
                                     std::nullopt, false, std::nullopt);
    return {std::move(gesendet.nachricht_id), std::move(gesendet.empfaenger)};
}

LaufGesendet lauf_senden(ereignisse::ServerZustand& zustand, const sitzung::Konto& konto,
                         const std::string& chat_id, const std::string& text) {
    auto gesendet = nachricht_senden(zustand, konto, chat_id, text, nlohmann::json::array(), std::nullopt,
                                     std::nullopt, std::nullopt, false, std::nullopt);
    return {std::move(gesendet.nachricht_id), std::move(gesendet.start)};
}

laufzeit::Gestartet als_gestartet(std::string nachricht_id, AntwortKanal::Empfaenger empfaenger) {
    auto kanal = std::make_shared<AntwortKanal::Empfaenger>(std::move(empfaenger));
    laufzeit::Gestartet g;
    g.nachricht_id = std::move(nachricht_id);
    g.naechster_teil = [kanal](std::chrono::milliseconds warten, nlohmann::json& ziel) {
        using E = AntwortKanal::Empfaenger::Ergebnis;
        switch (kanal->empfangen(warten, ziel)) {
        case E::wert:
            return laufzeit::Teil::wert;
        case E::zeit_um:
            return laufzeit::Teil::zeit_um;
        default:
            return laufzeit::Teil::ende;
        }
    };
    return g;
}

std::variant<laufzeit::Gestartet, std::string> auftrag_senden(ereignisse::ServerZustand& zustand,
                                                              const std::string& konto_id,
                                                              const std::string& chat_id,
                                                              const std::string& text) {
    std::optional<sitzung::Konto> konto;
    try {
        auto db = zustand.db();
        konto = sitzung::konto_laden(db, konto_id);
    } catch (const std::exception&) {
        konto.reset();
    }
    if (!konto)
        return std::string("Konto fehlt.");
    try {
        auto gesendet = nachricht_senden(zustand, *konto, chat_id, text, nlohmann::json::array(),
                                         std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
        return als_gestartet(std::move(gesendet.nachricht_id), std::move(gesendet.empfaenger));
    } catch (const lib::Fehler& f) {
        return f.meldung;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

} // namespace chats
