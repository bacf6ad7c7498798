// The codex command-line program as the model of one call: its own working folder, an
// allowlisted environment, the prompt on standard input and its JSON lines turned into events.
#include <cstdio>
#include <filesystem>

#include "lib/lib.hpp"
#include "modelle/befehl.hpp"
#include "modelle/befehl_lauf.hpp"

namespace modelle::befehl {

using nlohmann::json;

namespace {

int64_t zahl(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return 0;
    auto it = objekt.find(name);
    if (it == objekt.end())
        return 0;
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
    }
    return it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::vector<std::string> codex_umgebung(const std::optional<std::string>& schluessel) {
    auto umgebung = cli_umgebung_grund();
    if (schluessel)
        umgebung.push_back("OPENAI_API_KEY=" + *schluessel);
    return umgebung;
}

} // namespace

ModellErgebnis codex_ausfuehren(const std::vector<std::string>& befehl,
                                const std::optional<std::string>& schluessel, const ModellAnfrage& anfrage,
                                const EreignisSender& sender, std::stop_token stopp) {
    if (befehl.empty())
        return ModellFehler{"befehl_fehlt", "Kein Befehl eingestellt."};

    lib::ProzessAuftrag auftrag;
    auftrag.programm = cli_programm_finden(befehl[0]);
    auftrag.argumente.assign(befehl.begin() + 1, befehl.end());
    for (const char* a : {"exec", "--json", "--skip-git-repo-check", "--sandbox", "read-only", "-m"})
        auftrag.argumente.emplace_back(a);
    auftrag.argumente.push_back(anfrage.modell);
    auftrag.argumente.emplace_back("-");
    auftrag.umgebung = codex_umgebung(schluessel);
    auftrag.eingabe = anfrage.system + "\n\n" + verlauf_als_text(anfrage.nachrichten);
    auftrag.zeitlimit = zeitgrenzen().befehl_gesamt;
    LaufOrdner ordner;
    auftrag.ordner = ordner.pfad();

    // The program reports passing trouble ("Reconnecting... 1/5") as error lines and goes on; only
    // a failed turn ends the reading. The last error decides when the run does not complete.
    std::optional<ModellFehler> gemeldet;
    std::optional<std::string> letzter_fehler;
    bool fertig = false;
    auto zeile = [&](std::string_view roh) {
        // A line that is not UTF-8 ends the reading; the exit status then decides.
        if (!geheim::utf8_gueltig(roh))
            return false;
        json j = lib::json_fremd_lesen(lib::trimmen(roh));
        if (j.is_discarded() || !j.is_object())
            return true;
        auto typ_it = j.find("type");
        if (typ_it == j.end() || !typ_it->is_string())
            return true;
        const std::string& typ = typ_it->get_ref<const std::string&>();
        if (typ == "item.completed") {
            auto item = j.find("item");
            if (item == j.end() || !item->is_object())
                return true;
            std::string text;
            if (auto t = item->find("text"); t != item->end() && t->is_string())
                text = t->get<std::string>();
            std::string art;
            if (auto t = item->find("type"); t != item->end() && t->is_string())
                art = t->get<std::string>();
            if (art == "reasoning")
                sender.senden(ereignis::Denken{std::move(text)});
            else if (art == "agent_message")
                sender.senden(ereignis::Text{std::move(text)});
        } else if (typ == "turn.completed") {
            fertig = true;
            json usage = j.contains("usage") ? j["usage"] : json();
            sender.senden(
                ereignis::Verbrauch{TokenVerbrauch{zahl(usage, "input_tokens"), zahl(usage, "output_tokens"),
                                                   zahl(usage, "cached_input_tokens"), 0}});
        } else if (typ == "error" || typ == "turn.failed") {
            static const json::json_pointer MELDUNG("/error/message");
            const json* gewaehlt = nullptr;
            if (j.contains(MELDUNG))
                gewaehlt = &j[MELDUNG];
            else if (j.contains("message"))
                gewaehlt = &j["message"];
            letzter_fehler = geheim::geheimnisse_schwaerzen(
                gewaehlt && gewaehlt->is_string() ? gewaehlt->get<std::string>() : "unbekannt");
            if (typ == "turn.failed") {
                gemeldet = ModellFehler{"anbieter_fehler", "Codex meldet: " + *letzter_fehler};
                return false;
            }
        }
        return true;
    };

    lib::ProzessErgebnis e = lib::prozess_ausfuehren(auftrag, zeile, stopp);
    // An error line counts only when the program neither completed its turn nor ended with its own
    // failure status; then it is the truer text than the tail of standard error.
    if (!gemeldet && letzter_fehler && !(fertig && e.exit_code == 0 && e.signal == 0) &&
        e.ende == lib::ProzessEnde::beendet)
        gemeldet = ModellFehler{"anbieter_fehler", "Codex meldet: " + *letzter_fehler};
    if (letzter_fehler && gemeldet)
        std::fputs(fmt::format("codex: {}\n", *letzter_fehler).c_str(), stderr);
    return lauf_ergebnis(e, befehl[0], auftrag.zeitlimit, std::move(gemeldet));
}

} // namespace modelle::befehl
