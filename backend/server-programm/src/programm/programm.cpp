#include "programm/programm.hpp"

#include "artefakte/artefakte.hpp"
#include "aussen/aussen.hpp"

#include "agent/agent.hpp"
#include "bildschirm/bildschirm.hpp"
#include "buero/buero.hpp"
#include "chats/chats.hpp"
#include "konten/konten.hpp"
#include "laeufe/laeufe.hpp"
#include "laufzeit/laufzeit.hpp"

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "ordner.hpp"
#include "pool/pool.hpp"
#include "programm/auslaufen.hpp"
#include "projekte/projekte.hpp"
#include "recherche/recherche.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "workflows/workflows.hpp"

#include "bildschirm_aktionen.hpp"
#include "zelta_wurzel.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace programm {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fatal(const std::string& schritt, const std::string& fehler) {
    ausgabe(stderr, fmt::format("{}: {}\n", schritt, fehler));
    std::_Exit(101);
}

} // namespace

ereignisse::ServerKonfig konfig_vorgabe() {
    return ereignisse::ServerKonfig{};
}

std::string datenbank_pfad_vorgabe() {
    return (ordner::app_ordner() / "server" / "zelta.db").string();
}

fs::path datenbank_ordner(const std::string& datenbank_pfad) {
    fs::path eltern = fs::path(datenbank_pfad).parent_path();
    return eltern; // empty for a bare name: joined names then stay relative
}

fs::path artefakte_ordner(const std::string& datenbank_pfad) {
    if (auto wert = lib::umgebung_lesen("ZELTA_ARTEFAKTE"))
        return fs::path(*wert);
    return datenbank_ordner(datenbank_pfad) / "artefakte";
}

std::string update_schluessel_pfad() {
    return (ordner::app_ordner() / "schluessel" / "zelta-os-update.ed25519").string();
}

std::optional<std::string> cloud_adresse(std::string_view art,
                                         const std::optional<std::string>& zelta_cloud) {
    if (art != "lokal")
        return std::nullopt;
    std::string_view wert = zelta_cloud ? lib::trimmen(*zelta_cloud) : std::string_view();
    if (wert.empty())
        return std::string(CLOUD_VORGABE);
    if (wert == "aus")
        return std::nullopt;
    while (!wert.empty() && wert.back() == '/')
        wert.remove_suffix(1);
    return std::string(wert);
}

bool enthaelt_owner_kennung(std::string_view text) {
    return main_agent::enthaelt_owner_kennung(text);
}

std::string eigene_adresse(std::string adresse) {
    for (size_t pos; (pos = adresse.find("0.0.0.0")) != std::string::npos;)
        adresse.replace(pos, 7, "127.0.0.1");
    return "http://" + adresse;
}

void gebundenen_port_eintragen(StartWerte& werte, uint16_t port) {
    const size_t doppelpunkt = werte.adresse.rfind(':');
    if (doppelpunkt == std::string::npos ||
        werte.adresse.compare(doppelpunkt + 1, std::string::npos, "0") != 0)
        return;
    werte.adresse.replace(doppelpunkt + 1, std::string::npos, std::to_string(port));
    werte.konfig.eigene_adresse = eigene_adresse(werte.adresse);
}

StartWerte start_werte_lesen() {
    StartWerte w;
    fs::path wurzel = ZELTA_WURZEL;
    w.adresse = lib::umgebung_lesen("ZELTA_ADRESSE").value_or("127.0.0.1:3040");
    auto db_variable = lib::umgebung_lesen("ZELTA_DB");
    w.datenbank = db_variable.value_or(datenbank_pfad_vorgabe());
    {
        std::error_code fehler; // a failure shows up when the database is opened
        fs::path eltern = fs::path(w.datenbank).parent_path();
        if (!eltern.empty())
            fs::create_directories(eltern, fehler);
    }
    fs::path db_ordner = datenbank_ordner(w.datenbank);
    ereignisse::ServerKonfig& k = w.konfig;
    k.oberflaeche = lib::umgebung_lesen("ZELTA_OBERFLAECHE").value_or((wurzel / "frontend" / "web").string());
    k.design = lib::umgebung_lesen("ZELTA_DESIGN").value_or((wurzel / "frontend" / "design-tokens").string());
    k.https = lib::umgebung_lesen("ZELTA_HTTPS").has_value();
    k.art = lib::umgebung_lesen("ZELTA_ART").value_or("cloud");
    k.cloud =
        cloud_adresse(lib::umgebung_lesen("ZELTA_ART").value_or("cloud"), lib::umgebung_lesen("ZELTA_CLOUD"));
    k.eigene_adresse = eigene_adresse(w.adresse);
    bool lokale_regel = w.adresse.rfind("127.0.0.1", 0) == 0 && !db_variable;
    if (auto v = lib::umgebung_lesen("ZELTA_BELEGE"))
        k.belege = *v;
    else if (lokale_regel)
        k.belege = ordner::app_ordner() / "server" / "belege";
    if (auto v = lib::umgebung_lesen("ZELTA_ABNAHMEN"))
        k.abnahmen = *v;
    else if (lokale_regel)
        k.abnahmen = ordner::app_ordner() / "server" / "abnahmen";
    k.updates = lib::umgebung_lesen("ZELTA_UPDATES").value_or((db_ordner / "updates").string());
    k.artefakte = artefakte_ordner(w.datenbank);
    if (auto v = lib::umgebung_lesen("ZELTA_COOKIE_DOMAIN"))
        k.cookie_domain = *v;
    if (auto v = lib::umgebung_lesen("ZELTA_WORKSPACE"))
        k.workspace = *v;
    k.arbeit = lib::umgebung_lesen("ZELTA_ARBEIT").value_or((db_ordner / "arbeit").string());
    k.sitzung_tage = 30;
    if (auto v = lib::umgebung_lesen("ZELTA_MAILER_TAKT"))
        if (auto ms = lib::dezimal_lesen(*v); ms && *ms >= 10 && *ms <= 3600000)
            k.mailer_takt = std::chrono::milliseconds(*ms);
    return w;
}

std::optional<info::HaengeZiel> haenge_ziel(std::string_view adresse) {
    size_t doppelpunkt = adresse.rfind(':');
    std::string_view port = doppelpunkt == std::string_view::npos ? adresse : adresse.substr(doppelpunkt + 1);
    if (port.starts_with('+'))
        port.remove_prefix(1);
    if (port.empty() || port.size() > 5)
        return std::nullopt;
    uint32_t wert = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        wert = wert * 10 + static_cast<uint32_t>(c - '0');
    }
    if (wert > 65535)
        return std::nullopt;
    return info::HaengeZiel{static_cast<uint16_t>(wert)};
}

void haenge_schutz_starten(const std::string& db_pfad, std::string_view adresse) {
    auto ziel = haenge_ziel(adresse);
    if (!ziel)
        return;
    try {
        std::thread waechter([db_pfad, ziel = *ziel] {
            ::pthread_setname_np(::pthread_self(), "haenge-schutz");
            info::haenge_schutz(db_pfad, ziel, auslaufen::stoppt);
        });
        waechter.detach();
    } catch (const std::system_error&) {
        // Without the guard the server still serves; a failed thread start is not fatal.
    }
}

namespace {

void main_einrichten(SQLite::Database& v) {
    try {
        main_agent::einrichten(v);
    } catch (const std::exception& e) {
        ausgabe(stderr, fmt::format("main_agent::einrichten: {}\n", e.what()));
    }
}

} // namespace

void oeffnungs_schritte_setzen() {
    laufzeit::chat_unterordnung_setzen(chat_ordnung::chat_unterordnen);
    lauf_extern::haken_setzen({lauf_extern::lauf_melden, lauf_extern::limit_warten});
    agent::vm_dienste_setzen({lauf_vm::vm_nicht_bereit_melden, lauf_vm::vm_bereit});
    chats::pc_ort_bauer_setzen(lauf_pc::ort_bauen);
    db::weitere_schritte_setzen({
        {"main_agent::einrichten",
         [](SQLite::Database& v, const std::string&) { main_agent::einrichten(v); }},
        {"agenten_auftrag::erneuern",
         [](SQLite::Database& v, const std::string&) { agenten_auftrag::erneuern(v); }},
        {"chat_ordnung::einmal_ordnen",
         [](SQLite::Database& v, const std::string& pfad) { chat_ordnung::einmal_ordnen(v, pfad); }},
    });
}

namespace {

// Removes password-carrying variables from the environment before any thread or child exists.
std::optional<std::string> erster_staff_nehmen() {
    auto wert = lib::umgebung_lesen("ZELTA_ERSTER_STAFF");
    // Overwrite the text in place first: unsetenv only drops the pointer, and the original block
    // stays readable in /proc/<pid>/environ.
    if (char* roh = std::getenv("ZELTA_ERSTER_STAFF"))
        explicit_bzero(roh, std::strlen(roh));
    ::unsetenv("ZELTA_ERSTER_STAFF");
    return wert;
}

// ZELTA_ERSTER_STAFF is "e-mail|name|password"; the password may itself hold "|". Anything
// else, or a database that has accounts already, is passed over without a word.
void hauptnutzer_aus_umgebung(db::Datenbank& datenbank, std::string_view wert) {
    size_t erster = wert.find('|');
    if (erster == std::string_view::npos)
        return;
    size_t zweiter = wert.find('|', erster + 1);
    if (zweiter == std::string_view::npos)
        return;
    std::string_view email = wert.substr(0, erster);
    std::string_view name = wert.substr(erster + 1, zweiter - erster - 1);
    std::string ergebnis;
    if (hauptnutzer_einrichten(datenbank, email, name, wert.substr(zweiter + 1), ergebnis))
        ausgabe(stdout, fmt::format("Hauptnutzer eingerichtet: {}\n", ergebnis));
}

int server_laufen() {
    auslaufen::signale_vorbereiten();
    auto erster_staff = erster_staff_nehmen();
    StartWerte werte = start_werte_lesen();

    auto gebunden = http::Lauscher::binden(werte.adresse);
    if (auto* fehler = std::get_if<std::string>(&gebunden)) {
        ausgabe(stderr, fmt::format("Adresse {} belegt ({}): ein Server laeuft schon, die Datenbank bleibt "
                                    "unberuehrt.\n",
                                    werte.adresse, *fehler));
        return 1;
    }
    http::Lauscher lauscher = std::move(std::get<http::Lauscher>(gebunden));
    // Port 0 lets the system choose; from here on the server knows and announces the real one.
    gebundenen_port_eintragen(werte, lauscher.port());

    std::optional<ereignisse::ServerZustand> zustand;
    try {
        zustand.emplace(ereignisse::zustand_starten(werte.datenbank, std::move(werte.konfig)));
    } catch (const std::exception& e) {
        fatal("Datenbank oeffnen", e.what());
    }
    if (erster_staff) {
        hauptnutzer_aus_umgebung(*zustand->datenbank, *erster_staff);
        explicit_bzero(erster_staff->data(), erster_staff->size());
        erster_staff.reset();
    }
    // The first-staff step may just have created the owner, who gets the Main now.
    main_einrichten(zustand->db().verbindung());

    haenge_schutz_starten(werte.datenbank, werte.adresse);
    test_chats::alte_markieren(*zustand);
    if (zustand->konfig().art == "lokal" && zustand->konfig().workspace)
        verlauf_datei::starten(*zustand, *zustand->konfig().workspace);
    // The secret by which the browser relay knows the desktop app; made now unless the app was first.
    if (zustand->konfig().art == "lokal")
        (void)ordner::app_geheimnis();

    ausgabe(stdout,
            fmt::format("ZELTA OS Server laeuft auf http://{}  (DB {})\n", werte.adresse, werte.datenbank));

    std::thread(auslaufen::beenden_abwarten, *zustand).detach();
    // Tests shorten every wait of outside runs at once (thousandths of the real waits).
    if (auto mass = lib::umgebung_lesen("ZELTA_LAUF_ZEITMASS"))
        if (auto promille = lib::dezimal_lesen(*mass))
            lauf_extern::wartezeiten_skalieren(*promille);
    std::thread(lauf_extern::nach_neustart_fortsetzen, *zustand).detach();
    std::thread(laufzeit::planer_ausfuehren, *zustand, laufzeit_dienste()).detach();
    fragen_zugang_setzen(*zustand);
    artefakte::offene_fragen_aufnehmen(*zustand);
    std::thread(artefakte::daten_schleife, *zustand).detach();
    // Public demos that ran out or lost their page end within 30 seconds.
    std::thread([z = *zustand]() mutable { demo::ablauf_schleife(z, {}); }).detach();
    // Streams of sessions that another process deleted or ended close within a few seconds.
    ereignisse::stroeme_waechter_starten(*zustand, std::chrono::seconds(5));
    mailer::postausgang_starten(*zustand);
    pool_tokens::mess_schleife_starten(*zustand);
    api_guthaben::verbrauch_schleife_starten(*zustand);
    abo_takt::abfrage_schleife_starten(*zustand, abo_takt_dienste());
    // Runs that the project watch asks for start like any other run; the loop ends with the drain.
    workflow_takt_starten(*zustand,
                          [z = *zustand](const std::string& konto, const std::string& projekt,
                                         const std::string& workflow, std::string_view quelle,
                                         const std::string& eingabe) mutable -> std::optional<std::string> {
                              try {
                                  workflows::lauf_starten(z, konto, projekt, workflow, eingabe,
                                                          std::string(quelle), chats::auftrag_senden);
                                  return std::nullopt;
                              } catch (const lib::Fehler& f) {
                                  return f.meldung;
                              }
                          })
        .detach();

    // The notice window of screen work is the desktop program's --hinweis mode; the stop keys are read
    // from the desktop the server runs on.
    bildschirm::hinweis_programm_setzen(werkzeuge::browser::programm_finden());
    bildschirm::tasten_quelle_setzen(
        [](int taste) { return geraet::taste_gedrueckt(static_cast<uint16_t>(taste)); });
    http::Router router = programm::router_bauen(*zustand);
    try {
        lauscher.bedienen(router, *zustand);
    } catch (const std::exception& e) {
        fatal("Server", e.what());
    }
    return 0;
}

} // namespace

int hauptprogramm(const std::vector<std::string>& argumente) {
    // Every tool context (server, commands) reads the search settings through the research runs.
    recherche::such_einstellungen_eintragen();
    // Every tool context carries the office tool.
    werkzeuge::buero_werkzeug_setzen(
        std::make_shared<const werkzeuge::BueroWerkzeug>(buero::werkzeug_ausfuehren));
    oeffnungs_schritte_setzen();
    if (argumente.size() < 2)
        return server_laufen();
    return befehl_ausfuehren(argumente);
}

namespace {
bool als_server = false;
}

int server_starten(const std::vector<std::string>& argumente) {
    als_server = true;
    return hauptprogramm(argumente);
}

} // namespace programm
