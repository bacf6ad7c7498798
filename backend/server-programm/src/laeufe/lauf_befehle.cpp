// The command line of runs: start, stop and message over the program API of a running server, and
// the status read from the local database.
#include "laeufe/laeufe.hpp"

#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace lauf_extern {

namespace {

using nlohmann::json;
using namespace std::chrono;

Befehlsergebnis gut(std::string text) {
    return Befehlsergebnis(std::in_place_index<0>, std::move(text));
}
Befehlsergebnis schlecht(std::string text) {
    return Befehlsergebnis(std::in_place_index<1>, std::move(text));
}

bool flagge(const std::vector<std::string>& argumente, std::string_view name) {
    for (const auto& a : argumente)
        if (a == name)
            return true;
    return false;
}

std::optional<std::string> datei_lesen(const std::string& pfad, std::string& fehler) {
    auto inhalt = lib::datei_lesen(pfad);
    if (!inhalt)
        fehler = "Datei nicht lesbar";
    return inhalt;
}

std::string eingabe_lesen() {
    std::ostringstream aus;
    aus << std::cin.rdbuf();
    return aus.str();
}

std::string text_oder(const json& wert, const char* name, std::string_view vorgabe) {
    if (wert.is_object())
        if (auto it = wert.find(name); it != wert.end() && it->is_string())
            return it->get<std::string>();
    return std::string(vorgabe);
}

std::string ablehnung(const json& antwort) {
    if (antwort.is_object()) {
        if (auto m = antwort.find("meldung"); m != antwort.end() && m->is_string())
            return m->get<std::string>();
        if (auto f = antwort.find("fehler"); f != antwort.end() && f->is_string())
            return f->get<std::string>();
    }
    return "keine Antwort";
}

struct Antwort {
    bool gesendet = false;
    std::string fehler;
    long status = 0;
    json koerper;
};

Antwort senden(const std::string& methode, const std::string& url, const std::string& token,
               const std::optional<json>& koerper, seconds grenze) {
    modelle::HttpAnfrage anfrage;
    anfrage.methode = methode;
    anfrage.url = url;
    anfrage.kopf = {{"Authorization", "Bearer " + token}};
    if (koerper) {
        anfrage.kopf.emplace_back("content-type", "application/json");
        anfrage.koerper = koerper->dump();
    }
    auto erg = modelle::http_holen(anfrage, grenze);
    Antwort a;
    if (erg.ausgang != modelle::HttpHolen::Ausgang::fertig) {
        a.fehler = erg.fehler;
        return a;
    }
    a.gesendet = true;
    a.status = erg.status;
    a.koerper = json::parse(erg.koerper, nullptr, false);
    if (a.koerper.is_discarded())
        a.koerper = nullptr;
    return a;
}

// The first argument that is neither an option nor the value of one of the given options.
std::optional<std::string> erstes_argument(const std::vector<std::string>& argumente,
                                           std::initializer_list<std::string_view> mit_wert) {
    for (size_t i = 0; i < argumente.size(); ++i) {
        const std::string& a = argumente[i];
        if (std::find(mit_wert.begin(), mit_wert.end(), a) != mit_wert.end()) {
            ++i;
            continue;
        }
        if (!a.starts_with("--"))
            return a;
    }
    return std::nullopt;
}

// The http:// address of another machine would carry the token in the clear.
bool token_weg_sicher(std::string_view server) {
    if (!server.starts_with("http://"))
        return true;
    std::string_view host = server.substr(7);
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.starts_with("["))
        return host.starts_with("[::1]");
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host.starts_with("127.");
}

uint64_t warten_lesen(const std::vector<std::string>& argumente) {
    auto wert = option_wert(argumente, "--warten");
    if (!wert)
        return 0;
    return lib::dezimal_lesen(*wert).value_or(0);
}

} // namespace

std::optional<std::string> option_wert(const std::vector<std::string>& argumente, std::string_view name) {
    for (size_t i = 0; i < argumente.size(); ++i)
        if (argumente[i] == name)
            return i + 1 < argumente.size() ? std::optional<std::string>(argumente[i + 1]) : std::nullopt;
    return std::nullopt;
}

std::variant<std::pair<std::string, std::string>, std::string>
programm_zugang(const std::vector<std::string>& argumente, const UmgebungLesen& umgebung) {
    std::optional<std::string> token = option_wert(argumente, "--token");
    if (token)
        // Arguments are visible to every user of the machine in the process list.
        std::cerr << "Warnung: --token steht in der Prozessliste; besser --token-datei <datei> nutzen.\n";
    if (!token)
        if (auto datei = option_wert(argumente, "--token-datei")) {
            std::string fehler;
            if (auto inhalt = datei_lesen(*datei, fehler))
                token = std::string(lib::trimmen(*inhalt));
        }
    if (!token)
        token = umgebung("ZELTA_PROGRAMM_TOKEN");
    if (!token || token->size() <= 4 || !token->starts_with("zxpr_"))
        return std::string("Programm-Token fehlt (--token, --token-datei oder ZELTA_PROGRAMM_TOKEN; anlegen: "
                           "zelta-server programm-token neu)");
    std::string server;
    if (auto s = option_wert(argumente, "--server"))
        server = *s;
    else if (auto s = umgebung("ZELTA_SERVER"))
        server = *s;
    else if (auto a = umgebung("ZELTA_ADRESSE"))
        server = "http://" + *a;
    else
        server = "http://127.0.0.1:3040";
    while (!server.empty() && server.back() == '/')
        server.pop_back();
    if (!token_weg_sicher(server))
        return fmt::format(
            "Server {}: ein Programm-Token geht über http:// nur an diesen Rechner; bitte https:// "
            "nutzen",
            server);
    return std::make_pair(*token, server);
}

Befehlsergebnis lauf_starten_befehl(const std::vector<std::string>& argumente,
                                    const UmgebungLesen& umgebung) {
    auto zugang = programm_zugang(argumente, umgebung);
    if (auto* fehler = std::get_if<std::string>(&zugang))
        return schlecht(*fehler);
    const auto& [token, server] = std::get<0>(zugang);

    std::string auftrag;
    const auto auftrag_wert = option_wert(argumente, "--auftrag");
    const auto auftrag_datei = option_wert(argumente, "--auftrag-datei");
    if (auftrag_wert && *auftrag_wert != "-") {
        auftrag = *auftrag_wert;
    } else if (auftrag_wert || auftrag_datei == std::optional<std::string>("-")) {
        auftrag = eingabe_lesen();
    } else if (auftrag_datei) {
        std::string fehler;
        auto inhalt = datei_lesen(*auftrag_datei, fehler);
        if (!inhalt)
            return schlecht(fmt::format("Auftrag-Datei {}: {}", *auftrag_datei, fehler));
        auftrag = *inhalt;
    } else {
        return schlecht("--auftrag \"<text>\" oder --auftrag-datei <datei|-> fehlt");
    }
    if (option_wert(argumente, "--chat"))
        return schlecht("--chat: Aufträge an Manager gibt dieser Server noch nicht an.");

    json koerper = {{"auftrag", auftrag}};
    for (const char* name : {"titel", "modell", "anbieter", "modus", "ort", "abo", "denk", "projekt"})
        if (auto wert = option_wert(argumente, std::string("--") + name))
            koerper[name] = *wert;
    if (flagge(argumente, "--test"))
        koerper["test"] = true;
    const Antwort a = senden("POST", server + "/v1/zelta/lauf", token, koerper, seconds(60));
    if (!a.gesendet)
        return schlecht(fmt::format("Server {} nicht erreichbar: {}", server, a.fehler));
    if (a.status != 201)
        return schlecht(fmt::format("Lauf nicht gestartet ({}): {}", a.status, ablehnung(a.koerper)));
    const std::string id = text_oder(a.koerper, "id", "");
    const std::string start = fmt::format(
        "Lauf {} gestartet · Ort {} ({}) · {}/{} · Modus {}", id, text_oder(a.koerper, "ort", "?"),
        text_oder(a.koerper, "ort_grund", "?"), text_oder(a.koerper, "anbieter", "?"),
        text_oder(a.koerper, "modell", "?"), text_oder(a.koerper, "modus", "?"));
    const bool als_json = flagge(argumente, "--json");
    const uint64_t warten = warten_lesen(argumente);
    if (warten == 0)
        return gut(als_json ? a.koerper.dump() : start);
    // A wait too long for the clock ends with a word instead of an overflow.
    if (warten > 10ull * 365 * 24 * 3600)
        return schlecht(fmt::format("{}\n--warten {} ist zu lang", start, warten));
    const auto frist = steady_clock::now() + seconds(warten);
    while (true) {
        std::this_thread::sleep_for(seconds(3));
        const Antwort s = senden("GET", server + "/v1/zelta/lauf/" + id, token, std::nullopt, seconds(60));
        if (s.gesendet && s.koerper.is_object() && s.koerper.value("beendet", json()) == true) {
            const std::string text = als_json ? s.koerper.dump()
                                              : fmt::format("{}\n{}\n{}", start, lauf_zeile(s.koerper),
                                                            text_oder(s.koerper, "antwort", ""));
            return text_oder(s.koerper, "zustand", "") == "fertig" ? gut(text) : schlecht(text);
        }
        if (steady_clock::now() >= frist)
            return schlecht(fmt::format("{}\nLauf läuft nach {} s noch (zelta-server lauf-status {})", start,
                                        warten, id));
    }
}

Befehlsergebnis lauf_stoppen_befehl(const std::vector<std::string>& argumente,
                                    const UmgebungLesen& umgebung) {
    auto zugang = programm_zugang(argumente, umgebung);
    if (auto* fehler = std::get_if<std::string>(&zugang))
        return schlecht(*fehler);
    const auto& [token, server] = std::get<0>(zugang);
    auto id = erstes_argument(argumente, {"--token", "--server", "--token-datei"});
    if (!id)
        return schlecht("Aufruf: zelta-server lauf-stoppen <lauf-id> [--token-datei <d>] [--server <url>]");
    const Antwort a =
        senden("POST", server + "/v1/zelta/lauf/" + *id + "/stopp", token, std::nullopt, seconds(30));
    if (!a.gesendet)
        return schlecht(fmt::format("Server {} nicht erreichbar: {}", server, a.fehler));
    if (a.status < 200 || a.status > 299)
        return schlecht(fmt::format("Lauf {} nicht gestoppt ({}): {}", *id, a.status, ablehnung(a.koerper)));
    if (a.koerper.is_object() && a.koerper.value("lief", json()) == true)
        return gut(fmt::format("Lauf {} gestoppt", *id));
    return gut(fmt::format("Lauf {}: lief nicht mehr (nichts zu stoppen)", *id));
}

Befehlsergebnis lauf_status_befehl(SQLite::Database& verbindung, const std::vector<std::string>& argumente) {
    auto id = erstes_argument(argumente, {});
    if (!id)
        return schlecht("Aufruf: zelta-server lauf-status <lauf-id> [--json]");
    const bool als_json = flagge(argumente, "--json");
    if (auto stand = lauf_stand_lesen(verbindung, std::nullopt, *id))
        return gut(als_json ? stand->dump()
                            : fmt::format("{}\n{}", lauf_zeile(*stand), text_oder(*stand, "antwort", "")));
    if (auto stand = aufgabe_stand_lesen(verbindung, std::nullopt, *id))
        return gut(als_json ? stand->dump()
                            : fmt::format("{}\n{}", aufgabe_zeile(*stand), text_oder(*stand, "antwort", "")));
    return schlecht(fmt::format("Lauf {} nicht gefunden", *id));
}

namespace {

Befehlsergebnis nachricht_uebergeben(const std::vector<std::string>& argumente,
                                     const UmgebungLesen& umgebung) {
    auto zugang = programm_zugang(argumente, umgebung);
    if (auto* fehler = std::get_if<std::string>(&zugang))
        return schlecht(*fehler);
    const auto& [token, server] = std::get<0>(zugang);
    const std::string aufruf =
        "Aufruf: zelta-server lauf-nachricht <lauf-id|aufgaben-id> (--text \"<text>\" | "
        "--text-datei <datei|->) [--token-datei <d>] [--server <url>]";
    auto id = erstes_argument(argumente, {"--text", "--token", "--server", "--text-datei", "--token-datei"});
    if (!id)
        return schlecht(aufruf);
    std::string text;
    if (auto t = option_wert(argumente, "--text")) {
        text = *t;
    } else if (auto datei = option_wert(argumente, "--text-datei")) {
        if (*datei == "-") {
            text = eingabe_lesen();
        } else {
            std::string fehler;
            auto inhalt = datei_lesen(*datei, fehler);
            if (!inhalt)
                return schlecht(fmt::format("Text-Datei {}: {}", *datei, fehler));
            text = *inhalt;
        }
    } else {
        return schlecht("--text oder --text-datei fehlt.\n" + aufruf);
    }
    const Antwort a = senden("POST", server + "/v1/zelta/lauf/" + *id + "/nachricht", token,
                             json{{"text", text}}, seconds(30));
    if (!a.gesendet)
        return schlecht(fmt::format("Server {} nicht erreichbar: {}", server, a.fehler));
    if (a.status == 202) {
        if (text_oder(a.koerper, "zustellung", "") == "wartet")
            return gut(
                fmt::format("Nachricht an Lauf {} übergeben\nDer Lauf wartet gerade; er liest sie beim "
                            "Fortsetzen.",
                            *id));
        return gut(fmt::format("Nachricht an Lauf {} übergeben", *id));
    }
    if (a.status == 404)
        return schlecht(fmt::format("Lauf {} gibt es nicht in diesem Konto (404).", *id));
    if (a.status == 409)
        return schlecht(fmt::format("Lauf {}: {} (409).", *id, ablehnung(a.koerper)));
    return schlecht(
        fmt::format("Nachricht an Lauf {} nicht übergeben ({}): {}", *id, a.status, ablehnung(a.koerper)));
}

} // namespace

} // namespace lauf_extern

namespace lauf_nachricht {

lauf_extern::Befehlsergebnis nachricht_befehl(const std::vector<std::string>& argumente,
                                              const lauf_extern::UmgebungLesen& umgebung) {
    return lauf_extern::nachricht_uebergeben(argumente, umgebung);
}

} // namespace lauf_nachricht
