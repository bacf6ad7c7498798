// The tool step's way to the user's devices for a chat's answer run: the PC file tools and the
// browser extension state over the desktop app bridge.
#include "browser/browser.hpp"
#include "bruecke/bruecke.hpp"
#include "chats/anhaenge.hpp"
#include "chats/antwort.hpp"
#include "chats/chats.hpp"
#include "konnektoren/konnektoren.hpp"

namespace chats {

std::shared_ptr<const agent::GeraeteZugang> geraete_zugang(const ereignisse::ServerZustand& zustand,
                                                           const std::string& konto_id,
                                                           const std::string& chat_id) {
    auto adresse = [zustand]() {
        auto db = zustand.db();
        return agent::app_adresse(db.verbindung());
    };
    auto g = std::make_shared<agent::GeraeteZugang>();
    g->pc_werkzeug = [adresse, konto_id](const std::string& name, const nlohmann::json& args,
                                         const std::string& modus, const std::function<bool()>& gestoppt) {
        // A file from the PC reads like an attachment: office files, PDFs and archives as their text.
        auto leser = [](std::string_view datei, std::string_view bytes) {
            return anhaenge::als_text(datei, bytes, anhaenge::mime_typ(datei));
        };
        auto e = pc_dateien::pc_werkzeug(
            name, args, konto_id.empty() ? std::nullopt : std::optional<std::string>(konto_id), modus, true,
            leser, adresse(), gestoppt);
        return agent::WerkzeugErgebnis{std::move(e.text), e.fehler};
    };
    g->pc_datei = [adresse, konto_id](const std::string& pfad, const std::string& modus,
                                      const std::function<bool()>& gestoppt) {
        return pc_dateien::datei_holen(konto_id, pfad, modus, adresse(), gestoppt);
    };
    g->pc_ordner = [adresse, konto_id](const std::string& ordner, const std::string& modus,
                                       const std::function<bool()>& gestoppt) {
        return pc_dateien::ordner_holen(konto_id, ordner, modus, adresse(), gestoppt);
    };
    g->browser_pruefen = [adresse, z = ereignisse::ServerZustand(zustand), konto_id]() mutable {
        return browser_ext::erweiterung_pruefen(z, konto_id, adresse());
    };
    // On the desktop app's own server the extension hangs on this server itself, not on an account.
    g->browser_befehl = [z = ereignisse::ServerZustand(zustand), konto_id,
                         chat_id](nlohmann::json befehl, const std::optional<std::string>& geraet) {
        const bool lokal = z.konfig().art == "lokal" || konto_id.empty();
        return browser_ext::befehl_ausfuehren(
            z.uhr(), std::move(befehl), lokal ? std::nullopt : std::optional<std::string>(konto_id), geraet,
            chat_id.empty() ? std::nullopt : client_adresse_lesen(chat_id));
    };
    if (!konto_id.empty())
        g->login_abfrage = std::make_shared<const werkzeuge::LoginAbfrage>(
            [z = ereignisse::ServerZustand(zustand), konto_id,
             chat_id](const werkzeuge::Werkzeugumgebung& u, const nlohmann::json& argumente, bool code) {
                const bool lokal = z.konfig().art == "lokal";
                return login_abfrage::login_abfragen(
                    z, konto_id, lokal ? std::nullopt : std::optional<std::string>(konto_id),
                    chat_id.empty() ? std::nullopt : client_adresse_lesen(chat_id), u, argumente, code);
            });
    g->heimnetz = [z = ereignisse::ServerZustand(zustand), konto_id](const nlohmann::json& args,
                                                                     const std::function<bool()>& gestoppt) {
        auto [text, fehler] = heimnetz::werkzeug(z, konto_id, args, gestoppt);
        return agent::WerkzeugErgebnis{std::move(text), fehler};
    };
    return g;
}

} // namespace chats
