// The NODE work folder of a chat, the start of a run on the user's PC, the owner's start knowledge
// and the place and device texts of the system text.
#include "chats/ort_pc.hpp"

#include "agent/agent.hpp"
#include "bruecke/bruecke.hpp"
#include "chats/chats.hpp"
#include "chats/systemtext.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "maschinen/maschinen.hpp"
#include "verwaltung/verwaltung.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

#include "ordner.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace chats {

namespace {

std::string_view ohne_schraegstriche(std::string_view s) {
    while (!s.empty() && s.front() == '/')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

std::string text_feld(const nlohmann::json& objekt, const char* schluessel) {
    auto it = objekt.find(schluessel);
    return it != objekt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// ---------------------------------------------------------------- NODE work folder

std::vector<werkzeuge::ProjektOrdner> freigabe_orte(const std::vector<zugriff::ZugriffFreigabe>& freigaben,
                                                    const std::optional<std::string>& node_wurzel,
                                                    const std::filesystem::path& wurzel) {
    std::vector<werkzeuge::ProjektOrdner> orte;
    for (const auto& f : freigaben) {
        const std::string ordner(ohne_schraegstriche(f.ordner));
        if (ordner.empty() || f.ordner.find("..") != std::string::npos)
            continue;
        std::string pfad;
        if (node_wurzel) {
            std::string n = *node_wurzel;
            while (!n.empty() && n.back() == '/')
                n.pop_back();
            pfad = n + "/" + ordner;
        } else {
            pfad = (wurzel / ordner).string();
        }
        orte.push_back({std::move(pfad), f.recht == "schreiben"});
    }
    return orte;
}

std::shared_ptr<const werkzeuge::ProjektOrdnerQuelle>
freigaben_quelle(std::shared_ptr<db::Datenbank> datenbank, std::string konto_id, std::string projekt_id,
                 std::optional<std::string> node_wurzel, std::filesystem::path wurzel) {
    return std::make_shared<const werkzeuge::ProjektOrdnerQuelle>(
        [datenbank = std::move(datenbank), konto_id = std::move(konto_id), projekt_id = std::move(projekt_id),
         node_wurzel = std::move(node_wurzel), wurzel = std::move(wurzel)] {
            std::vector<zugriff::ZugriffFreigabe> freigaben;
            {
                auto db = datenbank->sperren();
                freigaben =
                    zugriff::aktive_freigaben(db.verbindung(), konto_id, projekt_id, lib::jetzt_ms() / 1000);
            }
            return freigabe_orte(freigaben, node_wurzel, wurzel);
        });
}

// ---------------------------------------------------------------- the user's PC

bool geraet_verbunden(const std::string& konto_id, const std::optional<std::string>& geraet_id) {
    if (!geraet_id)
        return false;
    const std::string id = lib::trimmen_unicode(*geraet_id);
    if (id.empty())
        return false;
    for (const auto& g : bruecke::geraete_liste(konto_id))
        if (g.geraet_id == id)
            return true;
    return false;
}

bool haupt_pc_verbunden(db::Datenbank::Sperre& db, const std::string& konto_id,
                        const std::optional<std::string>& agent_id, std::string_view ort) {
    if (ort != "pc" || !werkzeuge::ist_main(db, agent_id) || !laufzeit::ist_owner(db.verbindung(), konto_id))
        return false;
    return geraet_verbunden(konto_id, db::einstellung_lesen(db.verbindung(), "harness.haupt_pc." + konto_id));
}

namespace {

PcOrt pc_starten(const std::string& konto_id, const std::optional<std::string>& wunsch,
                 const std::string& lauf, std::string_view text) {
    // Nothing connected only means nothing was sent: the place re-announces the run on its first
    // tool call.
    bruecke::an_geraet_senden(konto_id, wunsch, "lauf.start",
                              {{"lauf", lauf}, {"auftrag", lib::zeichen_anfang(text, 120)}});
    PcOrt ort;
    ort.konto = konto_id;
    ort.lauf = lauf;
    ort.neu_anmelden = true;
    return ort;
}

} // namespace

PcOrt pc_lauf_starten(const std::string& konto_id, const std::optional<std::string>& wunsch,
                      const std::string& lauf, std::string_view text, const std::string& modus,
                      uint64_t shell_grenze, const std::string& ordnername) {
    PcOrt ort = pc_starten(konto_id, wunsch, lauf, text);
    ort.modus = modus;
    ort.geraet = wunsch;
    ort.ordnername = ordnername;
    ort.shell_grenze_s = std::max<uint64_t>(shell_grenze, 1);
    return ort;
}

namespace {
PcOrtBauen& pc_ort_bauer() {
    static PcOrtBauen bauer;
    return bauer;
}
} // namespace

void pc_ort_bauer_setzen(PcOrtBauen bauer) {
    pc_ort_bauer() = std::move(bauer);
}

std::shared_ptr<const werkzeuge::Werkzeugort> pc_ort_bauen(const PcOrt& ort) {
    return pc_ort_bauer() ? pc_ort_bauer()(ort) : nullptr;
}

PcOrt haupt_pc_lauf_starten(const std::string& konto_id, const std::string& lauf, std::string_view text,
                            uint64_t shell_grenze) {
    PcOrt ort = pc_starten(konto_id, std::nullopt, lauf, text);
    ort.shell_grenze_s = std::max<uint64_t>(shell_grenze, 1);
    ort.haupt_pc = true;
    return ort;
}

// ---------------------------------------------------------------- start knowledge

OwnerStartdateien owner_dateien(db::Datenbank::Sperre& db) {
    OwnerStartdateien start;
    auto wert = db::einstellung_lesen(db.verbindung(), "main.startwissen_dateien");
    if (!wert)
        return start;
    const auto gelesen = nlohmann::json::parse(*wert, nullptr, false);
    const nlohmann::json* liste = &gelesen;
    if (gelesen.is_object()) {
        if (auto o = gelesen.find("status_ordner"); o != gelesen.end() && o->is_string())
            start.status_ordner = lib::trimmen_unicode(o->get<std::string>());
        auto d = gelesen.find("dateien");
        liste = d != gelesen.end() ? &*d : nullptr;
    }
    if (!liste || !liste->is_array())
        return start;
    static constexpr size_t GRENZEN[] = {24000, 16000, 8000};
    for (const auto& e : *liste)
        if (e.is_string() && !lib::trimmen_unicode(e.get<std::string>()).empty())
            start.dateien.emplace_back(lib::trimmen_unicode(e.get<std::string>()),
                                       GRENZEN[std::min<size_t>(start.dateien.size(), 2)]);
    return start;
}

std::string startwissen_text(const std::vector<OwnerDatei>& dateien, std::string_view status_ordner,
                             std::string_view status_liste) {
    std::string t =
        "[Startwissen vom Owner-PC – Regeln und Wegweiser; für „Stand“ die Statusdateien trotzdem "
        "frisch lesen]\n";
    for (const auto& d : dateien)
        t += fmt::format(
            "\n=== {} ===\n{}\n", d.pfad,
            text_kuerzen_markiert(geheim::geheimnisse_schwaerzen(lib::trimmen_unicode(d.inhalt)), d.grenze));
    if (!status_liste.empty())
        t += fmt::format("\n=== Statusdateien {} ===\n{}\n", status_ordner,
                         geheim::geheimnisse_schwaerzen(status_liste));
    return text_kuerzen_markiert(t, 60000);
}

std::string main_rollen_hinweis(const OwnerStartdateien& start) {
    std::string pfade;
    for (const auto& [pfad, _] : start.dateien)
        pfade += (pfade.empty() ? "" : ", ") + pfad;
    std::string t =
        "[Rolle: Main – Manager des Owners. Regeln, Wegweiser und Stand nur bei Bedarf selbst lesen "
        "(pc_lesen über werkzeug_nutzen)";
    if (!pfade.empty())
        t += ": " + pfade;
    if (!start.status_ordner.empty())
        t += "; Statusdateien in " + start.status_ordner;
    return t + ".]";
}

std::optional<std::pair<std::vector<OwnerDatei>, std::string>>
owner_dateien_lesen(const std::string& konto_id, const OwnerStartdateien& start) {
    std::vector<OwnerDatei> gelesen;
    bool erreicht = false;
    for (const auto& [pfad, grenze] : start.dateien) {
        auto r = bruecke::pc_pfad_befehl(konto_id, "pc.lesen", pfad);
        if (r.index() != 0)
            continue;
        erreicht = true;
        const auto& antwort = std::get<0>(r);
        auto daten = antwort.find("daten");
        auto bytes = geheim::base64_lesen(
            daten != antwort.end() && daten->is_string() ? daten->get<std::string>() : "");
        if (bytes)
            gelesen.push_back({pfad, werkzeuge::utf8_ersetzen(*bytes), grenze});
    }
    std::string liste;
    if (!start.status_ordner.empty())
        if (auto r = bruecke::pc_pfad_befehl(konto_id, "pc.liste", start.status_ordner); r.index() == 0) {
            erreicht = true;
            liste = pc_dateien::liste_zeigen(std::get<0>(r));
        }
    if (!erreicht)
        return std::nullopt;
    return std::pair(std::move(gelesen), std::move(liste));
}

void startwissen_anhaengen(db::Datenbank& datenbank, const std::string& konto_id,
                           std::vector<modelle::ModellNachricht>& verlauf) {
    std::optional<std::string> voll, kopie;
    bool owner = false;
    OwnerStartdateien start;
    {
        auto db = datenbank.sperren();
        start = owner_dateien(db);
        voll = db::einstellung_lesen(db.verbindung(), "main.startwissen_voll");
        if (voll == "an") {
            owner = laufzeit::ist_owner(db.verbindung(), konto_id);
            kopie = db::einstellung_lesen(db.verbindung(), "main.startwissen." + konto_id);
            if (!kopie)
                kopie = db::einstellung_lesen(db.verbindung(), "main.startwissen");
        }
    }
    if (voll != "an") {
        an_letzte_nutzernachricht(verlauf, "\n\n" + main_rollen_hinweis(start));
        return;
    }
    if (!owner)
        return;
    // Fresh from the main PC when it answers; the copy kept of it serves while it does not.
    if (!start.dateien.empty() || !start.status_ordner.empty())
        if (auto frisch = owner_dateien_lesen(konto_id, start)) {
            const std::string text = startwissen_text(frisch->first, start.status_ordner, frisch->second);
            {
                auto db = datenbank.sperren();
                db::einstellung_setzen(db.verbindung(), "main.startwissen." + konto_id,
                                       lib::jetzt_text() + "\n" + text);
            }
            an_letzte_nutzernachricht(verlauf, "\n\n" + text);
            return;
        }
    if (!kopie)
        return;
    std::string_view wert = *kopie;
    std::string zeit = "?";
    std::string rest(wert);
    if (auto zeile = wert.find('\n'); zeile != std::string_view::npos) {
        zeit = std::string(wert.substr(0, zeile));
        rest = std::string(wert.substr(zeile + 1));
    }
    an_letzte_nutzernachricht(verlauf,
                              fmt::format("\n\n[Owner-PC gerade nicht erreichbar – Kopie vom {}]\n{}",
                                          zeit == "?" ? zeit : zeit_anzeigen(zeit), rest));
}

// ---------------------------------------------------------------- place and device texts

std::string app_plattform(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s =
            db.sql("SELECT COALESCE(plattform,'') FROM geraete WHERE konto_id=?1 AND art='app' ORDER BY "
                   "zuletzt_at DESC LIMIT 1");
        s.bind(1, konto_id);
        std::string p = s.executeStep() ? s.getColumn(0).getString() : std::string();
        s.reset();
        return p;
    } catch (const std::exception&) {
        return {};
    }
}

std::string shell_hinweis(std::string_view sprache, std::string_view plattform) {
    std::string p(plattform);
    std::transform(p.begin(), p.end(), p.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (p.find("mac") != std::string::npos || p.find("darwin") != std::string::npos)
        return " Shell: zsh (macOS).";
    if (p.find("linux") != std::string::npos)
        return " Shell: sh (Linux).";
    if (sprache == "en")
        return " Shell: sh (built into the app) on Windows – use sh syntax (`&&`, `$VAR`, `$USERPROFILE`, "
               "`ls`, "
               "`mkdir -p`, `cat`, `test -d`), forward slashes; NO PowerShell syntax (`Get-ChildItem`, "
               "`New-Item`, `$env:`, `Test-Path` fail). PowerShell only via the shell parameter "
               "\"powershell\" "
               "if really needed (antivirus may block it). Windows tasks with the built-in commands "
               "(prozesse, "
               "beenden, starten, dienste, reg, umgebung, systeminfo, programme, netz, laden, verknuepfung, "
               "zwischenablage; `<command> --hilfe`, `--json`) – PowerShell only if that is not enough. "
               "Files "
               "and folders ALWAYS via write/read/list/create_folder (the app does it itself, nothing gets "
               "blocked); shell only for programs (git, node, python).";
    return " Shell: sh (in der App eingebaut) unter Windows – sh-Syntax nutzen (`&&`, `$VAR`, "
           "`$USERPROFILE`, "
           "`ls`, `mkdir -p`, `cat`, `test -d`), Pfade mit /; KEINE PowerShell-Syntax (`Get-ChildItem`, "
           "`New-Item`, `$env:`, `Test-Path` schlagen fehl). PowerShell nur über den shell-Parameter "
           "\"powershell\", wenn wirklich nötig (Virenscanner kann blocken). Windows-Aufgaben mit den "
           "eingebauten Befehlen (prozesse, beenden, starten, dienste, reg, umgebung, systeminfo, programme, "
           "netz, laden, verknuepfung, zwischenablage; `<befehl> --hilfe`, `--json`) – PowerShell nur, wenn "
           "das nicht reicht. Dateien und Ordner IMMER mit schreiben/lesen/liste/ordner_anlegen (macht die "
           "App "
           "selbst, nichts wird blockiert); shell nur für Programme (git, node, python).";
}

std::string owner_umgebung_text(std::string_view sprache) {
    if (sprache == "en")
        return " Your environment: `shell` (sh) runs directly on the user's PC. The owner's work folder on "
               "the "
               "PC holds projects, run folders and status; beside it lie `daten` (the running app's data) "
               "and "
               "`zi-vododo` (the engine service, logs under `live\\zi-vododo\\laufzeit`). The drives are "
               "reachable there without ssh (e.g. `tail -n 40 live/zi-vododo/laufzeit/<log file>`). Reading "
               "and listing tools only work in the work folder; use `shell` for other paths. The build VM "
               "(Windows/PowerShell, its own work folder) and the NODE (Linux: repositories, builds, tests) "
               "are reached with ssh through their host aliases. The server only through the deploy gate "
               "script `werkzeuge/ausrollen-tor.sh`, no free access. Projects and code live on the NODE or "
               "in "
               "the build VM, not on the PC.";
    return " Deine Umgebung: `shell` (sh) läuft direkt auf dem PC des Nutzers. Im Arbeitsordner des Owners "
           "auf "
           "dem PC liegen Projekte, Lauf-Ordner und Stand; daneben `daten` (Daten der laufenden App) und "
           "`zi-vododo` (der Engine-Dienst, Logs unter `live\\zi-vododo\\laufzeit`). Die Laufwerke erreichst "
           "du dort ohne ssh (z. B. `tail -n 40 live/zi-vododo/laufzeit/<Logdatei>`). Lese- und "
           "Listen-Werkzeuge wirken nur im Arbeitsordner; für andere Pfade dient `shell`. Die Bau-VM "
           "(Windows/PowerShell, eigener Arbeitsordner) und die NODE (Linux: Repositories, Builds, Tests) "
           "erreichst du per ssh über ihre Host-Aliase. Den Server nur über das Tor-Skript "
           "`werkzeuge/ausrollen-tor.sh`, kein freier Zugang. Projekte und Code liegen auf der NODE oder in "
           "der "
           "Bau-VM, nicht auf dem PC.";
}

namespace {

void alle_ersetzen(std::string& text, const std::string& alt, const std::string& neu) {
    for (size_t pos = text.find(alt); pos != std::string::npos; pos = text.find(alt, pos + neu.size()))
        text.replace(pos, alt.size(), neu);
}

} // namespace

std::string grundtext_knapp_mit_umgebung(std::string_view sprache, std::string_view ort,
                                         const std::optional<std::string>& node_ordner, bool owner,
                                         std::string_view plattform) {
    std::string t = grundtext_knapp(sprache, ort, node_ordner);
    if (node_ordner)
        return t;
    if (ort == "pc") {
        if (owner)
            alle_ersetzen(t, agent::umgebung_text(sprache), owner_umgebung_text(sprache));
        t += shell_hinweis(sprache, plattform);
    } else if (ort == "geraet") {
        t += shell_hinweis(sprache, plattform);
    }
    return t;
}

std::string ort_text(std::string_view sprache, std::string_view ort, bool owner, std::string_view plattform) {
    std::string t = agent::arbeitsort_text(sprache, ort);
    if (ort == "geraet") {
        t += agent::umgebung_text(sprache);
        t += shell_hinweis(sprache, plattform);
    } else if (ort == "pc") {
        if (owner)
            alle_ersetzen(t, agent::umgebung_text(sprache), owner_umgebung_text(sprache));
        t += shell_hinweis(sprache, plattform);
    }
    return t;
}

std::string node_ordner_satz(std::string_view sprache, const NodeOrdner& ordner) {
    const bool en = sprache == "en";
    // Only the manager's node root shows every project folder; any other folder is all the run sees.
    const bool beschraenkt = ordner.fall != NodeFall::wurzel;
    const char* zusatz = beschraenkt
                             ? (en ? "You see only this folder, nothing else; paths outside it fail."
                                   : "Du siehst nur diesen Ordner, nichts anderes; Pfade außerhalb "
                                     "scheitern.")
                             : (en ? "You are the KVT manager: you see all project folders of the owner."
                                   : "Du bist der KVT-Manager: du siehst alle Projekt-Ordner des "
                                     "Owners.");
    return fmt::format(
        fmt::runtime(en ? " Your working folder on the NODE is {} (kept after the run). Use paths "
                          "relative to it. {}"
                        : " Dein Arbeitsordner auf der NODE ist {} (bleibt erhalten). Pfade "
                          "relativ dazu angeben. {}"),
        ordner.pfad, zusatz);
}

std::string geraet_zeile(const nlohmann::json& geraet, const std::optional<std::string>& chat_geraet) {
    std::string name = geraet.contains("name") && geraet["name"].is_string()
                           ? geraet["name"].get<std::string>()
                           : std::string("?");
    std::string plattform = text_feld(geraet, "plattform");
    std::string zustand;
    if (geraet.contains("verbunden") && geraet["verbunden"] == true) {
        zustand = "online";
    } else {
        auto it = geraet.find("zuletzt");
        zustand =
            fmt::format("offline seit {}", it != geraet.end() && it->is_string() ? it->get<std::string>()
                                                                                 : std::string("unbekannt"));
    }
    const bool hier = chat_geraet && geraet.contains("geraet") && geraet["geraet"] == *chat_geraet;
    return fmt::format("{} (Kurzname {}{}, {}{})", name, bruecke::kurzname(name),
                       plattform.empty() ? std::string() : ", " + plattform, zustand,
                       hier ? ", Chat läuft hier" : "");
}

std::string geraete_text(std::string_view sprache, std::string_view zeilen) {
    if (zeilen.empty())
        return {};
    if (sprache == "en")
        return fmt::format(
            " Devices of the user (name, short name, platform, online or offline since when; the device the "
            "chat runs on is marked): {}. Each device runs the Zelta app. If the user says \"on rdsh …\" / "
            "\"on "
            "<device> …\", set the tool parameter `geraet` (pc_suchen, pc_lesen, pc_liste) or start the run "
            "with `--ort <device>`. If that device is offline, say so with its time (\"<device> is offline "
            "since …, please start Zelta OS there\"), never guess, and never fall back to another device. "
            "Without a device in the sentence the main PC is used.",
            zeilen);
    return fmt::format(
        " Geräte des Nutzers (Name, Kurzname, Plattform, online oder offline seit wann; das Gerät, auf dem "
        "der "
        "Chat läuft, ist markiert): {}. Auf jedem Gerät läuft die Zelta-App. Sagt der Nutzer „auf rdsh …“ "
        "bzw. "
        "„auf <Gerät> …“, setze den Werkzeug-Parameter `geraet` (pc_suchen, pc_lesen, pc_liste) oder starte "
        "den Lauf mit `--ort <Gerät>`. Ist das Gerät offline, sag das mit der Zeit („<Gerät> ist offline "
        "seit "
        "…, bitte Zelta OS dort starten“), rate nicht und nimm nie ein anderes Gerät. Ohne Gerät im Satz "
        "gilt "
        "der Haupt-PC.",
        zeilen);
}

std::optional<uint32_t> pc_lasttest_lesen(db::Datenbank::Sperre& db) {
    const std::string roh = db::einstellung_lesen(db.verbindung(), "lauf.pc_last_test").value_or("");
    std::string_view w = lib::trimmen(roh);
    if (w.starts_with('+'))
        w.remove_prefix(1);
    if (w.empty() || w.size() > 10)
        return std::nullopt;
    uint64_t zahl = 0;
    for (char c : w) {
        if (c < '0' || c > '9')
            return std::nullopt;
        zahl = zahl * 10 + static_cast<uint64_t>(c - '0');
    }
    if (zahl > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(zahl);
}

std::vector<nlohmann::json> geraete_status_lesen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    return geraete_status::liste_lesen(db.verbindung(), konto_id);
}

std::string geraete_zeilen(const std::vector<nlohmann::json>& geraete,
                           const std::optional<std::string>& chat_geraet) {
    std::string zeilen;
    for (size_t i = 0; i < geraete.size() && i < 10; ++i)
        zeilen += (i ? "; " : "") + geraet_zeile(geraete[i], chat_geraet);
    return zeilen;
}

} // namespace chats
