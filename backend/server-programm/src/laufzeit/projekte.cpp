// Runtime projects: the git runner, creation with its folder and repository, the project list and
// the three git routes of a project.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "laufzeit/routen.hpp"
#include "lib/lib.hpp"

#include "eigen_git/mod.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The whole output of a git run is held in memory; beyond this much it is cut.
constexpr size_t GIT_AUSGABE_MAX = 8u << 20;
constexpr int GIT_ZEITLIMIT_S = 120;
constexpr int VERSION_ZEITLIMIT_S = 20;
// Failure texts shown to users keep this many characters.
constexpr size_t FEHLERTEXT_MAX = 2000;

const char* const NAME_FEHLT = "Bitte einen Namen angeben.";
const char* const ADRESSE_UNGUELTIG = "Diese Git-Adresse ist ungültig.";
const char* const NUR_HTTPS = "Auf diesem Server sind nur https-Adressen erlaubt.";
const char* const EIGENES_NETZ = "Diese Git-Adresse führt ins eigene Netz des Servers.";
const char* const PROJEKT_VERGEBEN = "Dieses Projekt gibt es schon.";

// Whether the code point at `pos` is Unicode white space; `laenge` gets its byte length.
bool leerzeichen_am(std::string_view text, size_t pos, size_t& laenge) {
    laenge = std::max<size_t>(1, lib::utf8_folge(text.substr(pos)));
    return lib::trimmen_unicode(text.substr(pos, laenge)).empty();
}

bool hat_leerzeichen(std::string_view text) {
    for (size_t i = 0, n = 0; i < text.size(); i += n)
        if (leerzeichen_am(text, i, n))
            return true;
    return false;
}

lib::Fehler git_fehler(const std::string& text) {
    return lib::Fehler(502, "git_fehler", lib::zeichen_anfang(text, FEHLERTEXT_MAX));
}

// The lines of a trimmed git text; an empty text has none.
json zeilen_liste(const std::string& text) {
    json liste = json::array();
    if (text.empty())
        return liste;
    size_t i = 0;
    for (;;) {
        size_t ende = text.find('\n', i);
        std::string zeile = text.substr(i, ende == std::string::npos ? std::string::npos : ende - i);
        if (!zeile.empty() && zeile.back() == '\r')
            zeile.pop_back();
        liste.push_back(std::move(zeile));
        if (ende == std::string::npos)
            return liste;
        i = ende + 1;
    }
}

// The host of a clone address of an allowed form, or none: "https://", "ssh://" and "git://"
// addresses and the short ssh form "user@host:path". Local paths and "file://" never reach git.
std::optional<std::string> klon_host(const std::string& adresse) {
    for (const char* schema : {"https://", "ssh://", "git://"}) {
        const std::string_view s = schema;
        if (adresse.size() > s.size() && adresse.compare(0, s.size(), s) == 0) {
            std::string rest = adresse.substr(s.size());
            rest = rest.substr(0, rest.find('/'));
            if (auto at = rest.rfind('@'); at != std::string::npos)
                rest = rest.substr(at + 1);
            if (!rest.empty() && rest.front() == '[') {
                auto zu = rest.find(']');
                return zu == std::string::npos || zu == 1 ? std::nullopt
                                                          : std::optional(rest.substr(1, zu - 1));
            }
            rest = rest.substr(0, rest.find(':'));
            return rest.empty() ? std::nullopt : std::optional(rest);
        }
    }
    // user@host:path, where the part before ":" holds no "/" (else it is a local path).
    const auto at = adresse.find('@');
    const auto doppelpunkt = adresse.find(':');
    if (at == std::string::npos || at == 0 || doppelpunkt == std::string::npos || doppelpunkt < at ||
        doppelpunkt == at + 1 || adresse.substr(0, doppelpunkt).find('/') != std::string::npos ||
        doppelpunkt + 1 >= adresse.size())
        return std::nullopt;
    return adresse.substr(at + 1, doppelpunkt - at - 1);
}

std::string konto_wort(db::Datenbank::Sperre& db, const std::string& konto_id, const char* spalte) {
    auto& s = db.sql(fmt::format("SELECT {} FROM konten WHERE id=?1", spalte));
    s.bind(1, konto_id);
    std::string wert = s.executeStep() ? s.getColumn(0).getString() : std::string();
    s.reset();
    return wert;
}

struct ProjektOrt {
    fs::path ordner;
    std::optional<std::string> git_fern;
};

// The project of the account with its folder below the account's work folder; 404 for a project of
// another account. A stored folder that would leave the work folder is refused before git sees it.
ProjektOrt projekt_ordner_lesen(const Dienste& dienste, ereignisse::ServerZustand& zustand,
                                const std::string& konto_id, const std::string& id) {
    std::string ordner;
    std::optional<std::string> fern;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT name, ordner, git_fern FROM projekte WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, konto_id);
        const bool da = s.executeStep();
        if (da) {
            ordner = s.getColumn(1).getString();
            if (!s.getColumn(2).isNull())
                fern = s.getColumn(2).getString();
        }
        s.reset();
        if (!da)
            throw lib::fehler_nicht_gefunden();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (!ordner_sicher(ordner))
        throw lib::Fehler(400, "ordner_ungueltig",
                          "Der Ordner des Projekts liegt außerhalb des Arbeitsordners.");
    return {dienste.arbeitsordner(zustand.konfig(), konto_id) / ordner, std::move(fern)};
}

Kennung anmelden(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return dienste.anmelden(anfrage, zustand);
}

// The switches for a fetch or push of the stored address; 400 when it may not be reached now.
std::vector<std::string> fern_schalter_lesen(ereignisse::ServerZustand& zustand, const std::string& fern) {
    auto ziel = fern_festlegen(fern, zustand.konfig().art == "cloud", namen_aufloesen);
    if (auto* text = std::get_if<std::string>(&ziel))
        throw lib::fehler_ungueltig("adresse_ungueltig", *text);
    return std::move(std::get<0>(ziel));
}

} // namespace

bool ordner_sicher(const std::string& ordner) {
    const fs::path p(ordner);
    if (ordner.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory())
        return false;
    for (const auto& teil : p)
        if (teil == "..")
            return false;
    return true;
}

std::vector<std::string> namen_aufloesen(const std::string& host) {
    addrinfo hinweis{};
    hinweis.ai_socktype = SOCK_STREAM;
    addrinfo* liste = nullptr;
    std::vector<std::string> adressen;
    if (::getaddrinfo(host.c_str(), nullptr, &hinweis, &liste) != 0 || !liste)
        return adressen;
    for (auto* a = liste; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* roh =
            a->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            ::inet_ntop(a->ai_family, roh, text, sizeof text))
            adressen.emplace_back(text);
        else
            adressen.emplace_back("?");
    }
    ::freeaddrinfo(liste);
    std::sort(adressen.begin(), adressen.end());
    adressen.erase(std::unique(adressen.begin(), adressen.end()), adressen.end());
    return adressen;
}

std::variant<std::vector<std::string>, std::string> fern_festlegen(const std::string& adresse, bool cloud,
                                                                   const Aufloeser& aufloesen) {
    using E = std::variant<std::vector<std::string>, std::string>;
    if (!klon_host(adresse))
        return E(std::in_place_index<1>, ADRESSE_UNGUELTIG);
    if (!cloud)
        return E(std::in_place_index<0>);
    // ssh and git:// connect without a way to hold them to a checked address.
    constexpr std::string_view https = "https://";
    if (adresse.compare(0, https.size(), https) != 0)
        return E(std::in_place_index<1>, NUR_HTTPS);
    // The host is read here exactly as git's HTTP library reads it, or the address is refused: no
    // query, fragment or backslash that could move the host's end, one user part at most, and a
    // host of plain name characters or a bracketed IPv6 address.
    if (adresse.find_first_of("?#\\") != std::string::npos)
        return E(std::in_place_index<1>, ADRESSE_UNGUELTIG);
    std::string rest = adresse.substr(https.size());
    rest = rest.substr(0, rest.find('/'));
    if (auto at = rest.find('@'); at != std::string::npos) {
        if (rest.find('@', at + 1) != std::string::npos)
            return E(std::in_place_index<1>, ADRESSE_UNGUELTIG);
        rest = rest.substr(at + 1);
    }
    std::string host, port = "443";
    if (rest.starts_with('[')) {
        const size_t zu = rest.find(']');
        in6_addr v6{};
        if (zu == std::string::npos || ::inet_pton(AF_INET6, rest.substr(1, zu - 1).c_str(), &v6) != 1)
            return E(std::in_place_index<1>, ADRESSE_UNGUELTIG);
        host = rest.substr(1, zu - 1);
        rest = rest.substr(zu + 1);
    } else {
        const size_t doppelpunkt = rest.find(':');
        host = rest.substr(0, doppelpunkt);
        rest = doppelpunkt == std::string::npos ? "" : rest.substr(doppelpunkt);
        const auto namenszeichen = [](unsigned char c) {
            return std::isalnum(c) || c == '.' || c == '-' || c == '_';
        };
        if (host.empty() || !std::all_of(host.begin(), host.end(), namenszeichen))
            return E(std::in_place_index<1>, ADRESSE_UNGUELTIG);
    }
    if (!rest.empty()) {
        port = rest.substr(1);
        if (rest[0] != ':' || port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) == 0 ||
            std::stoi(port) > 65535)
            return E(std::in_place_index<1>, ADRESSE_UNGUELTIG);
    }
    // A numeric host is the address itself; a name is resolved once, here, and git is held to it.
    in6_addr numerisch{};
    const bool zahl = ::inet_pton(AF_INET, host.c_str(), &numerisch) == 1 ||
                      ::inet_pton(AF_INET6, host.c_str(), &numerisch) == 1;
    std::string klein_host = host;
    std::transform(klein_host.begin(), klein_host.end(), klein_host.begin(), ::tolower);
    while (klein_host.ends_with('.'))
        klein_host.pop_back();
    if (klein_host == "localhost" || klein_host.ends_with(".localhost"))
        return E(std::in_place_index<1>, EIGENES_NETZ);
    const std::vector<std::string> adressen = zahl ? std::vector<std::string>{host} : aufloesen(host);
    if (adressen.empty())
        return E(std::in_place_index<1>, ADRESSE_UNGUELTIG);
    for (const auto& a : adressen)
        if (lib::adresse_intern(a))
            return E(std::in_place_index<1>, EIGENES_NETZ);
    std::vector<std::string> schalter = {"-c", "http.followRedirects=false"};
    if (!zahl) {
        std::string ziel;
        for (const auto& a : adressen)
            ziel += (ziel.empty() ? "" : ",") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        schalter.insert(schalter.end(),
                        {"-c", fmt::format("http.curloptResolve={}:{}:{}", host, port, ziel)});
    }
    return E(std::in_place_index<0>, std::move(schalter));
}

GitErgebnis git_ausfuehren(const fs::path& ordner, const std::vector<std::string>& argumente,
                           bool verbindung_fest) {
    const auto git = eigen_git::echtes_git_finden();
    if (!git)
        return {false, "Git fehlt? " + std::make_error_code(std::errc::no_such_file_or_directory).message()};
    // The folder is written by agents: a configuration there that names a program refuses the run.
    auto auftrag = eigen_git::fremdes_git_auftrag(*git, argumente, ordner, GIT_ZEITLIMIT_S, verbindung_fest);
    if (!auftrag.ok())
        return {false, auftrag.fehler};
    auftrag->behalten_max = GIT_AUSGABE_MAX;
    const basis::ProzessErgebnis e = basis::prozess_ausfuehren(*auftrag);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return {false, "Git fehlt? " + e.fehler.message()};
    if (e.ende != basis::ProzessEnde::beendet)
        return {false, fmt::format("Git: Zeitlimit {} s", GIT_ZEITLIMIT_S)};
    std::string text = eigen_git::utf8_reparieren(e.ausgabe);
    text += eigen_git::utf8_reparieren(e.fehlerausgabe);
    return {e.exit_code == 0, lib::trimmen_unicode(text)};
}

GitErgebnis git_ausgabe_lesen(const fs::path& ordner, const std::vector<std::string>& argumente,
                              int sekunden) {
    const auto git = eigen_git::echtes_git_finden();
    if (!git)
        return {false, {}};
    auto auftrag = eigen_git::fremdes_git_auftrag(*git, argumente, ordner, sekunden);
    if (!auftrag.ok())
        return {false, {}};
    auftrag->behalten_max = GIT_AUSGABE_MAX;
    const basis::ProzessErgebnis e = basis::prozess_ausfuehren(*auftrag);
    if (e.ende != basis::ProzessEnde::beendet)
        return {false, {}};
    return {e.exit_code == 0, eigen_git::utf8_reparieren(e.ausgabe)};
}

std::optional<std::string> programm_version(const std::vector<std::string>& befehl) {
    if (befehl.empty())
        return std::nullopt;
    basis::ProzessAuftrag auftrag;
    auftrag.programm = befehl.front();
    auftrag.argumente.assign(befehl.begin() + 1, befehl.end());
    auftrag.argumente.push_back("--version");
    // Nothing of the server's secrets reaches the child.
    auftrag.umgebung =
        basis::umgebung_uebernehmen({"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR"});
    auftrag.behalten_max = 64u << 10;
    auftrag.zeitlimit = std::chrono::seconds(VERSION_ZEITLIMIT_S);
    const basis::ProzessErgebnis e = basis::prozess_ausfuehren(auftrag);
    if (e.ende != basis::ProzessEnde::beendet || e.exit_code != 0)
        return std::nullopt;
    std::string aus = eigen_git::utf8_reparieren(e.ausgabe);
    if (auto lf = aus.find('\n'); lf != std::string::npos)
        aus.resize(lf);
    return lib::trimmen_unicode(aus);
}

std::string ordnername_bilden(std::string_view name) {
    std::string aus;
    aus.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const size_t n = std::max<size_t>(1, lib::utf8_folge(name.substr(i)));
        const char c = name[i];
        if (c >= 'A' && c <= 'Z')
            aus += static_cast<char>(c - 'A' + 'a');
        else if (c == '_' || lib::alnum_am(name, i))
            aus.append(name.substr(i, n));
        else
            aus += '-';
        i += n;
    }
    const size_t anfang = aus.find_first_not_of('-');
    if (anfang == std::string::npos)
        return {};
    return aus.substr(anfang, aus.find_last_not_of('-') - anfang + 1);
}

json projekt_anlegen(ereignisse::ServerZustand& zustand, const Dienste& dienste, const std::string& konto_id,
                     const std::string& name_roh, const std::optional<std::string>& git_roh) {
    const std::string name = lib::zeichen_anfang(lib::trimmen_unicode(name_roh), 60);
    const std::string ordnername = ordnername_bilden(name);
    if (name.empty() || ordnername.empty())
        throw lib::fehler_ungueltig("name_ungueltig", NAME_FEHLT);
    std::optional<std::string> fern;
    if (git_roh) {
        std::string t = lib::trimmen_unicode(*git_roh);
        if (!t.empty())
            fern = std::move(t);
    }
    std::vector<std::string> fern_schalter;
    if (fern) {
        if (fern->front() == '-' || hat_leerzeichen(*fern))
            throw lib::fehler_ungueltig("adresse_ungueltig", ADRESSE_UNGUELTIG);
        auto ziel = fern_festlegen(*fern, zustand.konfig().art == "cloud", namen_aufloesen);
        if (auto* text = std::get_if<std::string>(&ziel))
            throw lib::fehler_ungueltig("adresse_ungueltig", *text);
        fern_schalter = std::move(std::get<0>(ziel));
    }
    const std::string ordner = "projekte/" + ordnername;
    const fs::path projekt_ordner = dienste.arbeitsordner(zustand.konfig(), konto_id) / ordner;
    std::string anzeigename, email;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT EXISTS(SELECT 1 FROM projekte WHERE konto_id=?1 AND (name=?2 OR ordner=?3))");
        s.bind(1, konto_id);
        s.bind(2, name);
        s.bind(3, ordner);
        const bool belegt = s.executeStep() && s.getColumn(0).getInt() != 0;
        s.reset();
        std::error_code ignoriert;
        if (belegt || fs::exists(projekt_ordner, ignoriert))
            throw lib::Fehler(409, "name_vergeben", PROJEKT_VERGEBEN);
        anzeigename = konto_wort(db, konto_id, "anzeigename");
        email = konto_wort(db, konto_id, "email");
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }

    const bool mit_ordner = dienste.cloud_speichern(zustand, konto_id);
    if (mit_ordner) {
        const fs::path eltern = projekt_ordner.parent_path();
        std::error_code fehler;
        fs::create_directories(eltern.empty() ? projekt_ordner : eltern, fehler);
        if (fehler)
            throw lib::Fehler(500, "intern", fehler.message());
        GitErgebnis g;
        if (fern) {
            std::vector<std::string> args = fern_schalter;
            args.insert(args.end(), {"clone", "--", *fern, projekt_ordner.string()});
            g = git_ausfuehren(eltern, args, !fern_schalter.empty());
        } else {
            fs::create_directory(projekt_ordner, fehler);
            if (fehler)
                throw lib::Fehler(500, "intern", fehler.message());
            g = git_ausfuehren(projekt_ordner, {"init", "-b", "main"});
        }
        if (!g.ok) {
            // A half-made folder would block every later attempt with the same name.
            std::error_code ignoriert;
            fs::remove_all(projekt_ordner, ignoriert);
            throw git_fehler(g.text);
        }
        // The identity only spares the user a failing first commit; its failure stops nothing.
        git_ausfuehren(projekt_ordner, {"config", "user.name", anzeigename});
        git_ausfuehren(projekt_ordner, {"config", "user.email", email});
    }

    const std::string id = lib::zufall_kennung(10);
    try {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO projekte(id, konto_id, name, ordner, git_fern, erstellt_at) VALUES "
                         "(?1,?2,?3,?4,?5,?6)");
        s.bind(1, id);
        s.bind(2, konto_id);
        s.bind(3, name);
        s.bind(4, ordner);
        db::binden(s, 5, fern);
        s.bind(6, lib::jetzt_text());
        s.exec();
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
    json antwort = {
        {"id", id}, {"name", name}, {"ordner", ordner}, {"git_fern", fern ? json(*fern) : json(nullptr)}};
    if (!mit_ordner)
        antwort["lokal"] = ordnername;
    return antwort;
}

std::pair<std::string, bool> projekt_anlegen_werkzeug(ereignisse::ServerZustand& zustand,
                                                      const Dienste& dienste, const std::string& chat_id,
                                                      const std::string& konto_id,
                                                      const std::string& name_roh,
                                                      const std::optional<std::string>& git_fern) {
    using Ergebnis = std::pair<std::string, bool>;
    std::string anbieter, modell;
    try {
        auto db = zustand.db();
        auto& k = db.sql("SELECT 1 FROM konten WHERE id=?1");
        k.bind(1, konto_id);
        const bool konto = k.executeStep();
        k.reset();
        if (!konto)
            return Ergebnis{"Konto nicht gefunden", true};
        auto& c = db.sql("SELECT anbieter, modell FROM chats WHERE id=?1 AND konto_id=?2");
        c.bind(1, chat_id);
        c.bind(2, konto_id);
        const bool chat = c.executeStep();
        if (chat) {
            anbieter = c.getColumn(0).getString();
            modell = c.getColumn(1).getString();
        }
        c.reset();
        if (!chat)
            return Ergebnis{"Chat nicht gefunden", true};
    } catch (const std::exception& e) {
        return Ergebnis{e.what(), true};
    }
    json projekt;
    try {
        projekt = projekt_anlegen(zustand, dienste, konto_id, name_roh, git_fern);
    } catch (const lib::Fehler& f) {
        return Ergebnis{f.meldung, true};
    } catch (const std::exception& e) {
        return Ergebnis{e.what(), true};
    }
    const auto text = [&](const char* schluessel, const std::string& sonst) {
        auto it = projekt.find(schluessel);
        return it != projekt.end() && it->is_string() ? it->get<std::string>() : sonst;
    };
    const std::string name = text("name", lib::trimmen_unicode(name_roh));
    const std::string projekt_id = text("id", "");
    const std::string agent_id = lib::zufall_kennung(10), projekt_chat = lib::zufall_kennung(10);
    const std::string jetzt = lib::jetzt_text();
    try {
        auto db = zustand.db();
        // Chat and manager together: a project chat without its agent would answer as a plain chat.
        db::Transaktion t(db.verbindung());
        auto& c =
            db.sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                   "geaendert_at, modus, agent_id, projekt_id) VALUES (?1,?2,?3,?4,?5,0,?6,?6,'automatisch',"
                   "?7,?8)");
        c.bind(1, projekt_chat);
        c.bind(2, konto_id);
        c.bind(3, name);
        c.bind(4, anbieter);
        c.bind(5, modell);
        c.bind(6, jetzt);
        c.bind(7, agent_id);
        c.bind(8, projekt_id);
        c.exec();
        c.reset();
        auto& a = db.sql(
            "INSERT INTO agenten(id, konto_id, art, name, eltern_id, projekt_id, chat_id, auftrag, "
            "erstellt_at, zweig_je_lauf, budget) VALUES (?1,?2,'manager',?3,\n"
            "(SELECT m.id FROM agenten m WHERE m.konto_id=?2 AND m.art='manager' AND m.name='Main' AND "
            "m.projekt_id IS NULL AND COALESCE(m.eltern_id,'')='' ORDER BY m.erstellt_at LIMIT 1),\n"
            "?4,?5,'',?6,0,NULL)");
        a.bind(1, agent_id);
        a.bind(2, konto_id);
        a.bind(3, name);
        a.bind(4, projekt_id);
        a.bind(5, projekt_chat);
        a.bind(6, jetzt);
        a.exec();
        a.reset();
        t.commit();
    } catch (const std::exception& e) {
        return Ergebnis{e.what(), true};
    }
    ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
    if (auto lokal = projekt.find("lokal"); lokal != projekt.end() && lokal->is_string()) {
        auto fern = projekt.find("git_fern");
        const std::string erster = fern != projekt.end() && fern->is_string()
                                       ? fmt::format("git clone -- {} .", fern->get<std::string>())
                                       : std::string("git init -b main");
        return Ergebnis{
            fmt::format("Projekt „{}“ angelegt, nur lokal am PC: Ordner workspace/{} (der Projekt-Agent "
                        "arbeitet dort; als Erstes im Ordner: {}). Projekt-Chat „{}“ steht links unter "
                        "Projekte.",
                        name, lokal->get<std::string>(), erster, name),
            false};
    }
    return Ergebnis{
        fmt::format("Projekt „{}“ angelegt (Ordner {}), Projekt-Chat „{}“ steht links unter Projekte.", name,
                    text("ordner", ""), name),
        false};
}

http::Antwort projekt_neu(const Dienste& dienste, http::Anfrage& anfrage,
                          ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    const json koerper = lib::json_objekt(http::json_koerper(anfrage));
    const std::string name = lib::text_feld(koerper, "name");
    const auto fern = lib::text_feld_opt(koerper, "git_fern");
    return http::Antwort::json(projekt_anlegen(zustand, dienste, wer.konto_id, name, fern), 201);
}

http::Antwort projekte_holen(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    json liste;
    try {
        auto db = zustand.db();
        liste = projekte_auflisten(db.verbindung(), wer.konto_id);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"projekte", std::move(liste)}});
}

http::Antwort edit_log_lesen(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    const std::string& id = anfrage.param("id");
    json eintraege = json::array();
    try {
        auto db = zustand.db();
        auto& da = db.sql("SELECT EXISTS(SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2)");
        da.bind(1, id);
        da.bind(2, wer.konto_id);
        const bool gefunden = da.executeStep() && da.getColumn(0).getInt() != 0;
        da.reset();
        if (!gefunden)
            throw lib::fehler_nicht_gefunden();
        auto& s =
            db.sql("SELECT s.pfad, s.ts, g.name, g.id, s.chat_id, s.inhalt IS NULL FROM datei_staende s JOIN "
                   "agenten g ON g.chat_id=s.chat_id\n"
                   "    WHERE g.projekt_id=?1 AND g.konto_id=?2 ORDER BY s.ts DESC, s.id DESC LIMIT 200");
        s.bind(1, id);
        s.bind(2, wer.konto_id);
        const auto text = [&](int i) { return text_pflicht(s.getColumn(i)); };
        while (s.executeStep())
            eintraege.push_back({{"pfad", text(0)},
                                 {"ts", text(1)},
                                 {"agent", text(2)},
                                 {"agent_id", text(3)},
                                 {"chat", text(4)},
                                 {"neu", s.getColumn(5).getInt() != 0}});
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"eintraege", std::move(eintraege)}});
}

http::Antwort projekt_loeschen(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    int geloescht = 0;
    try {
        auto db = zustand.db();
        auto& s = db.sql("DELETE FROM projekte WHERE id=?1 AND konto_id=?2");
        s.bind(1, anfrage.param("id"));
        s.bind(2, wer.konto_id);
        geloescht = s.exec();
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (geloescht == 0)
        throw lib::fehler_nicht_gefunden();
    // Project previews are not part of this server yet, so there is none to stop.
    ereignisse::senden(zustand, wer.konto_id, {{"art", "laufzeit"}, {"stand", true}});
    return http::Antwort::json({{"ok", true}});
}

namespace {

const char* const LEERE_ZEILE = "<tr><td colspan=4>–</td></tr>";

// A time to the minute: its first 16 bytes when that is a character boundary, else whole.
std::string zeit_minute(const std::string& zeit) {
    if (zeit.size() <= 16 || (static_cast<unsigned char>(zeit[16]) & 0xC0) == 0x80)
        return zeit;
    return zeit.substr(0, 16);
}

std::string zeile(std::initializer_list<std::string> zellen) {
    std::string z = "<tr>";
    for (const auto& t : zellen)
        z += "<td>" + lib::html_maskieren(t) + "</td>";
    return z + "</tr>";
}

std::string tabelle(const char* titel, std::initializer_list<const char*> koepfe, const std::string& zeilen) {
    std::string t = fmt::format("<h2>{}</h2><table><tr>", titel);
    for (const char* k : koepfe)
        t += fmt::format("<th>{}</th>", k);
    return t + "</tr>" + (zeilen.empty() ? std::string(LEERE_ZEILE) : zeilen) + "</table>";
}

// The short name of a project folder: the last component's ASCII letters, digits and hyphens,
// lowered; "projekt" when nothing is left.
std::string kurzname(const std::string& ordner) {
    std::string letzter = fs::path(ordner).filename().string();
    std::string kurz;
    for (char c : letzter)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            kurz += c;
        else if (c >= 'A' && c <= 'Z')
            kurz += static_cast<char>(c - 'A' + 'a');
    return kurz.empty() ? "projekt" : kurz;
}

bool artefakt_name_gueltig(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Publishes the page file as the artefact's next version: its folder below the artefacts folder
// with index.html, the artefact row and the version row. Gives the version number or the error text.
std::variant<int64_t, std::string>
seite_veroeffentlichen(ereignisse::ServerZustand& zustand, const std::string& name, const fs::path& quelle,
                       const std::string& titel, const std::string& konto_id, const std::string& projekt_id) {
    if (!artefakt_name_gueltig(name))
        return std::string("Name: nur Kleinbuchstaben, Ziffern und Bindestrich (z. B. gesamtplan)");
    try {
        auto db = zustand.db();
        const std::string jetzt = lib::jetzt_text();
        std::optional<std::string> artefakt_id;
        int64_t nr = 1;
        {
            auto& s = db.sql("SELECT id, konto_id, fassung FROM artefakte WHERE name=?1");
            s.bind(1, name);
            if (s.executeStep()) {
                if (s.getColumn(1).getString() != konto_id) {
                    s.reset();
                    return std::string("Diese Seite gehört einem anderen Konto.");
                }
                artefakt_id = s.getColumn(0).getString();
                nr = s.getColumn(2).getInt64() + 1;
            }
            s.reset();
        }
        const fs::path wurzel = zustand.konfig().artefakte.value_or(fs::path("artefakte"));
        const fs::path ziel = wurzel / name / std::to_string(nr);
        std::error_code fehler;
        fs::remove_all(ziel, fehler);
        if (fehler)
            return fehler.message();
        fs::create_directories(ziel, fehler);
        if (!fehler)
            fs::copy_file(quelle, ziel / "index.html", fs::copy_options::overwrite_existing, fehler);
        if (fehler)
            return fmt::format("{}: {}", quelle.string(), fehler.message());
        const auto groesse = fs::file_size(ziel / "index.html", fehler);
        db::Transaktion t(db.verbindung());
        if (artefakt_id) {
            auto& u = db.sql("UPDATE artefakte SET fassung=?1, titel=?2, geaendert_at=?3, beschreibung='', "
                             "gruppe='stand', "
                             "projekt_id=?4 WHERE id=?5");
            u.bind(1, nr);
            u.bind(2, titel);
            u.bind(3, jetzt);
            u.bind(4, projekt_id);
            u.bind(5, *artefakt_id);
            u.exec();
            u.reset();
        } else {
            artefakt_id = lib::zufall_kennung(10);
            auto& i = db.sql(
                "INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at, "
                "beschreibung, gruppe, projekt_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, '', 'stand', ?7)");
            i.bind(1, *artefakt_id);
            i.bind(2, name);
            i.bind(3, titel);
            i.bind(4, konto_id);
            i.bind(5, nr);
            i.bind(6, jetzt);
            i.bind(7, projekt_id);
            i.exec();
            i.reset();
        }
        auto& d = db.sql("DELETE FROM artefakt_fassungen WHERE artefakt_id=?1 AND nr=?2");
        d.bind(1, *artefakt_id);
        d.bind(2, nr);
        d.exec();
        d.reset();
        auto& f =
            db.sql("INSERT INTO artefakt_fassungen(artefakt_id, nr, notiz, dateien, groesse, erstellt_at, "
                   "konto_id, projekt_id, herkunft) VALUES (?1, ?2, 'Stand-Seite', 1, ?3, ?4, ?5, (SELECT "
                   "projekt_id FROM artefakte WHERE id=?1), 'stand')");
        f.bind(1, *artefakt_id);
        f.bind(2, nr);
        f.bind(3, static_cast<int64_t>(fehler ? 0 : groesse));
        f.bind(4, jetzt);
        f.bind(5, konto_id);
        f.exec();
        f.reset();
        t.commit();
        return nr;
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

} // namespace

http::Antwort stand_seite_erstellen(const Dienste& dienste, http::Anfrage& anfrage,
                                    ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    const std::string& id = anfrage.param("id");
    std::string name, ordner, seite;
    try {
        {
            auto db = zustand.db();
            auto& s = db.sql("SELECT name, ordner FROM projekte WHERE id=?1 AND konto_id=?2");
            s.bind(1, id);
            s.bind(2, wer.konto_id);
            const bool da = s.executeStep();
            if (da) {
                name = s.getColumn(0).getString();
                ordner = s.getColumn(1).getString();
            }
            s.reset();
            if (!da)
                throw lib::fehler_nicht_gefunden();
        }
        auto db = zustand.db();
        const auto text = [](SQLite::Statement& st, int i) { return text_pflicht(st.getColumn(i)); };
        const std::string jetzt = lib::jetzt_text();
        std::string agenten, aufgaben, aenderungen;
        {
            std::vector<std::tuple<std::string, std::string, std::string, bool>> liste;
            auto& s =
                db.sql("SELECT id, name, art, pausiert FROM agenten WHERE projekt_id=?1 AND konto_id=?2 "
                       "ORDER BY art, name");
            s.bind(1, id);
            s.bind(2, wer.konto_id);
            while (s.executeStep())
                liste.emplace_back(text(s, 0), text(s, 1), text(s, 2), s.getColumn(3).getInt() != 0);
            s.reset();
            for (const auto& [agent_id, agent_name, art, pausiert] : liste)
                agenten +=
                    zeile({agent_name, art, agent_zustand(db.verbindung(), agent_id, pausiert, jetzt)});
        }
        {
            auto& s =
                db.sql("SELECT g.name, f.text, f.zustand, COALESCE(f.ende_at, f.erstellt_at) FROM aufgaben f "
                       "JOIN agenten g ON g.id=f.agent_id WHERE g.projekt_id=?1 AND f.konto_id=?2 ORDER BY "
                       "COALESCE(f.ende_at, f.erstellt_at) DESC LIMIT 20");
            s.bind(1, id);
            s.bind(2, wer.konto_id);
            while (s.executeStep())
                aufgaben += zeile(
                    {zeit_minute(text(s, 3)), text(s, 0), lib::zeichen_anfang(text(s, 1), 120), text(s, 2)});
            s.reset();
        }
        {
            auto& s = db.sql(
                "SELECT s.pfad, s.ts, g.name FROM datei_staende s JOIN agenten g ON g.chat_id=s.chat_id "
                "WHERE g.projekt_id=?1 AND g.konto_id=?2 ORDER BY s.ts DESC LIMIT 20");
            s.bind(1, id);
            s.bind(2, wer.konto_id);
            while (s.executeStep())
                aenderungen += zeile({zeit_minute(text(s, 1)), text(s, 2), text(s, 0)});
            s.reset();
        }
        const std::string n = lib::html_maskieren(name);
        seite = fmt::format(
            "<!DOCTYPE html><html lang=de><head><meta charset=utf-8><meta name=viewport "
            "content=\"width=device-width, initial-scale=1\"><title>Stand {0}</title><meta name=description "
            "content=\"Stand des Projekts {0}\"><meta name=zelta-gruppe "
            "content=stand><style>body{{font-family:"
            "system-ui,sans-serif;margin:0 "
            "auto;max-width:960px;padding:16px;line-height:1.5}}table{{width:100%;"
            "border-collapse:collapse}}td,th{{text-align:left;padding:4px 8px;border-bottom:1px solid "
            "#8884}}h2{{margin-top:24px}}.zeit{{opacity:.7}}</style></head><body><h1>Stand: {0}</h1><p "
            "class=zeit>Erstellt {1}</p>{2}{3}{4}</body></html>",
            n, jetzt.substr(0, 16), tabelle("Agenten", {"Name", "Art", "Zustand"}, agenten),
            tabelle("Aufgaben", {"Zeit", "Agent", "Auftrag", "Zustand"}, aufgaben),
            tabelle("Letzte Änderungen", {"Zeit", "Agent", "Datei"}, aenderungen));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    // Named after the project, not the account: two projects of one folder name stay apart, and the
    // name is unique over all accounts.
    const std::string artefakt =
        fmt::format("stand-{}-{}", kurzname(ordner), lib::klein_unicode(lib::zeichen_anfang(id, 6)));

    std::error_code fehler;
    const fs::path temp =
        fs::temp_directory_path(fehler) / fmt::format("zelta-stand-{}.html", lib::zufall_kennung(6));
    // Only this user may read the snapshot while it waits for its publication.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int fehlernummer = fd >= 0 ? lib::alles_schreiben(fd, seite) : errno;
    if (fd >= 0)
        ::close(fd);
    if (fehlernummer != 0)
        throw lib::Fehler(400, "datei_fehler", std::make_error_code(std::errc(fehlernummer)).message());
    auto ergebnis = seite_veroeffentlichen(zustand, artefakt, temp, "Stand " + name, wer.konto_id, id);
    fs::remove(temp, fehler);
    if (auto* text = std::get_if<std::string>(&ergebnis))
        throw lib::Fehler(400, "stand_fehler", *text);
    return http::Antwort::json({{"name", artefakt},
                                {"fassung", std::get<int64_t>(ergebnis)},
                                {"url", fmt::format("/{}/", artefakt)}});
}

http::Antwort git_stand(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    const ProjektOrt ort = projekt_ordner_lesen(dienste, zustand, wer.konto_id, anfrage.param("id"));
    const GitErgebnis zweig = git_ausfuehren(ort.ordner, {"rev-parse", "--abbrev-ref", "HEAD"});
    const GitErgebnis status = git_ausfuehren(ort.ordner, {"status", "--porcelain"});
    if (!status.ok)
        throw git_fehler(status.text);
    const GitErgebnis log = git_ausfuehren(ort.ordner, {"log", "--oneline", "-10"});
    return http::Antwort::json({{"aenderungen", zeilen_liste(status.text)},
                                {"git_fern", ort.git_fern ? json(*ort.git_fern) : json(nullptr)},
                                {"log", log.ok ? zeilen_liste(log.text) : json::array()},
                                {"zweig", zweig.ok ? zweig.text : std::string()}});
}

http::Antwort git_holen(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    const ProjektOrt ort = projekt_ordner_lesen(dienste, zustand, wer.konto_id, anfrage.param("id"));
    if (!ort.git_fern)
        throw lib::fehler_ungueltig("ohne_fern", "Dieses Projekt hat keine Git-Adresse.");
    // The stored address, not whatever the folder's own configuration names, checked again: a name
    // may answer otherwise now than when the project was made.
    std::vector<std::string> args = fern_schalter_lesen(zustand, *ort.git_fern);
    const bool fest = !args.empty();
    args.insert(args.end(), {"pull", "--ff-only", "--", *ort.git_fern});
    const GitErgebnis g = git_ausfuehren(ort.ordner, args, fest);
    if (!g.ok)
        throw git_fehler(g.text);
    return http::Antwort::json({{"ausgabe", g.text}, {"ok", true}});
}

http::Antwort git_schieben(const Dienste& dienste, http::Anfrage& anfrage,
                           ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    std::optional<std::string> nachricht;
    if (koerper.is_object()) {
        nachricht = lib::text_feld_opt(koerper, "nachricht");
    } else if (koerper.is_array() && koerper.size() == 1) {
        if (!koerper[0].is_null() && !koerper[0].is_string())
            throw lib::TextFehler(422, "Der Inhalt passt nicht zu struct Schieben with 1 element.");
        if (koerper[0].is_string())
            nachricht = koerper[0].get<std::string>();
    } else {
        throw lib::TextFehler(422, "Der Inhalt passt nicht zu struct Schieben with 1 element.");
    }
    const ProjektOrt ort = projekt_ordner_lesen(dienste, zustand, wer.konto_id, anfrage.param("id"));
    if (auto g = git_ausfuehren(ort.ordner, {"add", "-A"}); !g.ok)
        throw git_fehler(g.text);
    const GitErgebnis status = git_ausfuehren(ort.ordner, {"status", "--porcelain"});
    if (!status.ok)
        throw git_fehler(status.text);
    const bool neu = !status.text.empty();
    std::string ausgabe;
    if (neu) {
        std::string text = lib::trimmen_unicode(nachricht.value_or(""));
        if (text.empty())
            text = "Stand aus ZELTA OS";
        const GitErgebnis c = git_ausfuehren(ort.ordner, {"commit", "-m", text});
        if (!c.ok)
            throw git_fehler(c.text);
        ausgabe = c.text;
    }
    if (ort.git_fern) {
        ausgabe += '\n';
        // Pushed to the stored address, so a remote changed inside the folder is never the target.
        std::vector<std::string> args = fern_schalter_lesen(zustand, *ort.git_fern);
        const bool fest = !args.empty();
        args.insert(args.end(), {"push", "--", *ort.git_fern, "HEAD"});
        const GitErgebnis p = git_ausfuehren(ort.ordner, args, fest);
        if (!p.ok)
            throw git_fehler(p.text);
        ausgabe += p.text;
    }
    return http::Antwort::json({{"ausgabe", lib::trimmen_unicode(ausgabe)},
                                {"geschoben", ort.git_fern.has_value()},
                                {"neu_eingecheckt", neu},
                                {"ok", true}});
}

namespace {

// The command of the provider's command-line program from "modell.befehl.claude": a JSON array of
// texts; anything else is unusable and gives ["claude"].
std::vector<std::string> claude_befehl(ereignisse::ServerZustand& zustand) {
    std::optional<std::string> wert;
    try {
        auto db = zustand.db();
        wert = db::einstellung_lesen(db.verbindung(), "modell.befehl.claude");
    } catch (const std::exception&) {
    }
    const std::vector<std::string> vorgabe = {"claude"};
    if (!wert)
        return vorgabe;
    const json liste = json::parse(*wert, nullptr, false);
    if (!liste.is_array())
        return vorgabe;
    std::vector<std::string> befehl;
    for (const auto& t : liste) {
        if (!t.is_string())
            return vorgabe;
        befehl.push_back(t.get<std::string>());
    }
    return befehl;
}

// The work folder can be created, written and cleaned up; a probe file stays only when its removal
// fails.
bool ordner_schreibbar(const fs::path& ordner) {
    std::error_code fehler;
    fs::create_directories(ordner, fehler);
    if (fehler)
        return false;
    const fs::path probe = ordner / ".zelta-probe";
    if (eigen_git::datei_schreiben(probe, "ok"))
        return false;
    return fs::remove(probe, fehler) && !fehler;
}

json teil(const char* name, bool pflicht, const std::optional<std::string>& fassung, bool da) {
    return {{"da", da},
            {"fassung", fassung ? json(*fassung) : json(nullptr)},
            {"pflicht", pflicht},
            {"teil", name}};
}

} // namespace

http::Antwort pruefung_liefern(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand) {
    const Kennung wer = anmelden(dienste, anfrage, zustand);
    const std::vector<std::string> befehl = claude_befehl(zustand);
    const bool ordner_da = ordner_schreibbar(dienste.arbeitsordner(zustand.konfig(), wer.konto_id));
    const auto git = programm_version({"git"});
    const auto claude = programm_version(befehl);
    const json teile = json::array({teil("arbeitsordner", true, std::nullopt, ordner_da),
                                    teil("git", true, git, git.has_value()),
                                    teil("claude", false, claude, claude.has_value())});
    return http::Antwort::json({{"fehlt", int(!ordner_da) + int(!git)}, {"teile", teile}});
}

} // namespace laufzeit
