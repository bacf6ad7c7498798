// The command words of zelta-server.
#include "programm/programm.hpp"

#include "api_zugang/api_zugang.hpp"
#include "artefakte/artefakte.hpp"
#include "aussen/aussen.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "ergebnisse/ergebnisse.hpp"
#include "konten/konten.hpp"
#include "laeufe/laeufe.hpp"
#include "lib/lib.hpp"
#include "maschinen/maschinen.hpp"
#include "mein_plan/mein_plan.hpp"
#include "plaene/plaene.hpp"
#include "programm/manager_befehle.hpp"
#include "programm/projekt_befehle.hpp"
#include "seiten/seiten.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace programm {

namespace fs = std::filesystem;

namespace {

int erfolg(const std::string& text) {
    ausgabe(stdout, text + "\n");
    return 0;
}

// A failure of a command: its text on standard error, exit code 1.
int fehlschlag(const std::string& text) {
    ausgabe(stderr, text + "\n");
    return 1;
}

int aufruf_fehler(const std::string& text) {
    ausgabe(stderr, text + "\n");
    return 2;
}

[[noreturn]] void fatal(const std::string& schritt, const std::string& fehler) {
    ausgabe(stderr, fmt::format("{}: {}\n", schritt, fehler));
    std::fflush(nullptr);
    std::_Exit(101);
}

// The command-line opening of the database: ZELTA_DB or the default path, the default
// configuration, no restart repair.
ereignisse::ServerZustand zustand_fuer_befehl(ereignisse::ServerKonfig konfig = konfig_vorgabe()) {
    std::string pfad = lib::umgebung_lesen("ZELTA_DB").value_or(datenbank_pfad_vorgabe());
    try {
        auto zustand = ereignisse::zustand_anlegen(pfad, std::move(konfig));
        zustand.datenbank->belegt_warten_setzen(db::BELEGT_WARTEN_BEFEHL);
        return zustand;
    } catch (const std::exception& e) {
        fatal("Datenbank oeffnen", e.what());
    }
}

using Argumente = std::vector<std::string>;

int befehl_einstellung(const Argumente& argumente) {
    if (argumente.size() < 4)
        return aufruf_fehler("Aufruf: zelta-server einstellung <schluessel> <wert>");
    // Every VM call runs this program as the server's user; a relative path would be whatever that
    // name finds where the call starts.
    if (argumente[2] == "vm.skript" && !lib::trimmen_unicode(argumente[3]).starts_with('/'))
        return aufruf_fehler("vm.skript muss ein absoluter Pfad sein.");
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    try {
        db::einstellung_setzen(db.verbindung(), argumente[2], argumente[3]);
    } catch (const std::exception& e) {
        fatal("Einstellung speichern", e.what());
    }
    return erfolg("gesetzt: " + argumente[2]);
}

// ---------------------------------------------------------------- shared pieces of the routines

// Outcome of a command routine: the success text or the failure message. `hinweis` is an
// extra line for standard error that goes out before a success text.
struct Ausgang {
    bool ok = false;
    std::string text;
    std::string hinweis;
};

Ausgang gelungen(std::string text) {
    return {true, std::move(text), {}};
}
Ausgang gescheitert(std::string text) {
    return {false, std::move(text), {}};
}

int melden(const Ausgang& a) {
    if (!a.ok)
        return fehlschlag(a.text);
    if (!a.hinweis.empty())
        ausgabe(stderr, a.hinweis + "\n");
    return erfolg(a.text);
}

// A whole decimal number with an optional leading sign, as --tage and --minuten take it.
std::optional<int64_t> ganzzahl(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    int64_t wert = 0;
    const char* ende = text.data() + text.size();
    auto [p, fehler] = std::from_chars(text.data(), ende, wert);
    if (text.empty() || fehler != std::errc() || p != ende)
        return std::nullopt;
    return wert;
}

Argumente ab(const Argumente& argumente, size_t erstes) {
    if (erstes >= argumente.size())
        return {};
    return Argumente(argumente.begin() + static_cast<std::ptrdiff_t>(erstes), argumente.end());
}

std::string text_oder(const SQLite::Column& spalte, const char* ersatz) {
    return spalte.isNull() ? std::string(ersatz) : spalte.getString();
}

// ---------------------------------------------------------------- program and staff tokens

constexpr const char* PROGRAMM_TOKEN_AUFRUF = "Aufruf: zelta-server programm-token owner | neu --name <name> "
                                              "--email <konto-email> [--tage 90] | liste | "
                                              "widerrufen <id>";
constexpr const char* STAFF_TOKEN_AUFRUF =
    "Aufruf: zelta-server staff-token neu --name <name> [--rechte nutzung,pools] [--nur-lesen] | liste | "
    "widerrufen <id>";

// The owner account: "<id>  <email>".
Ausgang owner_konto_lesen(SQLite::Database& verbindung) {
    SQLite::Statement s(verbindung, "SELECT id, email FROM konten WHERE rolle='staff' AND hauptnutzer=1 AND "
                                    "gesperrt_at IS NULL ORDER BY rowid LIMIT 1");
    if (!s.executeStep())
        return gescheitert("kein Owner-Konto (rolle staff + hauptnutzer)");
    return gelungen(s.getColumn(0).getString() + "  " + s.getColumn(1).getString());
}

// `programm-token neu`; the options are the arguments after the sub-word. The token text is the
// success text; the line about the new token goes to standard error so that standard output
// carries the token alone.
Ausgang programm_token_neu(SQLite::Database& verbindung, const Argumente& optionen) {
    auto name = lib::arg_wert(optionen, "--name");
    if (!name || lib::trimmen_unicode(*name).empty() || lib::zeichen_zaehlen(*name) > 60)
        return gescheitert("--name <name> fehlt");
    auto email = lib::arg_wert(optionen, "--email");
    if (!email)
        return gescheitert("--email <konto-email> fehlt (das Konto, fuer das das Token gilt)");

    std::string konto_id, konto_email;
    {
        // lower() of SQLite folds ASCII letters only, as the account lookup has always done here.
        SQLite::Statement s(verbindung, "SELECT id, email FROM konten WHERE lower(email)=lower(?1) AND "
                                        "gesperrt_at IS NULL ORDER BY rowid LIMIT 1");
        s.bind(1, lib::trimmen_unicode(*email));
        if (!s.executeStep())
            return gescheitert(fmt::format("Kein freies Konto mit der E-Mail {} – nichts angelegt", *email));
        konto_id = s.getColumn(0).getString();
        konto_email = s.getColumn(1).getString();
    }

    int64_t tage = 90;
    if (auto wert = lib::arg_wert(optionen, "--tage")) {
        auto zahl = ganzzahl(*wert);
        if (!zahl || *zahl < 1 || *zahl > 365)
            return gescheitert("--tage <1 bis 365>");
        tage = *zahl;
    }

    std::string token = "zxpr_" + lib::zufall_kennung(32);
    std::string id = lib::zufall_kennung(10);
    std::string jetzt = lib::jetzt_text();
    std::string ablauf = lib::zeitpunkt_in_sekunden(tage * 86400);
    {
        db::Transaktion tx(verbindung);
        SQLite::Statement s(verbindung,
                            "INSERT INTO programm_tokens(id, konto_id, name, token_hash, bereich, "
                            "erstellt_at, laeuft_ab_at) VALUES (?1, ?2, ?3, ?4, '/v1/', ?5, ?6)");
        s.bind(1, id);
        s.bind(2, konto_id);
        s.bind(3, *name);
        s.bind(4, lib::sha256_hex(token));
        s.bind(5, jetzt);
        s.bind(6, ablauf);
        s.exec();
        verwaltung::protokollieren(verbindung, konto_id, konto_id, "programm_token_neu", id,
                                   std::string("cli"));
        tx.commit();
    }
    Ausgang a = gelungen(std::move(token));
    a.hinweis = fmt::format("angelegt: {} „{}“ für {}, gültig bis {}", id, *name, konto_email, ablauf);
    return a;
}

Ausgang programm_token_liste(SQLite::Database& verbindung) {
    SQLite::Statement s(verbindung,
                        "SELECT t.id, t.name, k.email, t.erstellt_at, t.zuletzt_at, t.laeuft_ab_at, "
                        "t.widerrufen_at FROM programm_tokens t JOIN konten k ON k.id = t.konto_id "
                        "ORDER BY t.erstellt_at, t.rowid");
    std::vector<std::string> zeilen;
    while (s.executeStep())
        zeilen.push_back(fmt::format("{}  {}  {}  {}  zuletzt {}  gültig bis {}  {}",
                                     s.getColumn(0).getString(), s.getColumn(1).getString(),
                                     s.getColumn(2).getString(), s.getColumn(3).getString(),
                                     text_oder(s.getColumn(4), "-"), text_oder(s.getColumn(5), "ohne Ablauf"),
                                     text_oder(s.getColumn(6), "")));
    return gelungen(zeilen_verbinden(zeilen));
}

Ausgang staff_token_liste(SQLite::Database& verbindung) {
    SQLite::Statement s(verbindung,
                        "SELECT id, name, erstellt_at, zuletzt_at, widerrufen_at FROM staff_tokens "
                        "ORDER BY erstellt_at, rowid");
    std::vector<std::string> zeilen;
    while (s.executeStep())
        zeilen.push_back(fmt::format("{}  {}  {}  zuletzt {}  {}", s.getColumn(0).getString(),
                                     s.getColumn(1).getString(), s.getColumn(2).getString(),
                                     text_oder(s.getColumn(3), "-"), text_oder(s.getColumn(4), "")));
    return gelungen(zeilen_verbinden(zeilen));
}

enum class TokenArt { programm, staff };

// Revokes a token that is still valid; a revoked row stays for the record.
Ausgang token_widerrufen(SQLite::Database& verbindung, TokenArt art, const std::optional<std::string>& id) {
    if (!id)
        return gescheitert("id fehlt");
    SQLite::Statement s(verbindung, art == TokenArt::programm
                                        ? "UPDATE programm_tokens SET widerrufen_at=?1 WHERE id=?2 AND "
                                          "widerrufen_at IS NULL"
                                        : "UPDATE staff_tokens SET widerrufen_at=?1 WHERE id=?2 AND "
                                          "widerrufen_at IS NULL");
    s.bind(1, lib::jetzt_text());
    s.bind(2, *id);
    if (s.exec() != 1)
        return gescheitert("nicht gefunden");
    return gelungen("widerrufen: " + *id);
}

std::optional<std::string> argument(const Argumente& argumente, size_t nr) {
    return nr < argumente.size() ? std::optional<std::string>(argumente[nr]) : std::nullopt;
}

int befehl_programm_token(const Argumente& argumente) {
    std::string wort = argument(argumente, 2).value_or("");
    if (wort != "owner" && wort != "neu" && wort != "liste" && wort != "widerrufen")
        return fehlschlag(PROGRAMM_TOKEN_AUFRUF);
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    try {
        if (wort == "owner")
            return melden(owner_konto_lesen(db.verbindung()));
        if (wort == "neu")
            return melden(programm_token_neu(db.verbindung(), ab(argumente, 3)));
        if (wort == "liste")
            return melden(programm_token_liste(db.verbindung()));
        return melden(token_widerrufen(db.verbindung(), TokenArt::programm, argument(argumente, 3)));
    } catch (const std::exception& e) {
        return fehlschlag(e.what());
    }
}

int befehl_staff_token(const Argumente& argumente) {
    std::string wort = argument(argumente, 2).value_or("");
    if (wort != "neu" && wort != "liste" && wort != "widerrufen")
        return fehlschlag(STAFF_TOKEN_AUFRUF);
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    try {
        if (wort == "neu") {
            auto e = verwaltung::staff_token_anlegen(db.verbindung(), ab(argumente, 2));
            return e.angelegt ? erfolg(e.text) : fehlschlag(e.text);
        }
        if (wort == "liste")
            return melden(staff_token_liste(db.verbindung()));
        return melden(token_widerrufen(db.verbindung(), TokenArt::staff, argument(argumente, 3)));
    } catch (const std::exception& e) {
        return fehlschlag(e.what());
    }
}

// The keys of the per-user model endpoint; the lock is held for the whole command.
int befehl_api_schluessel(const Argumente& argumente) {
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    auto aus = api_zugang::schluessel_befehl(db, ab(argumente, 2));
    return aus.index() == 0 ? erfolg(std::get<0>(aus)) : fehlschlag(std::get<1>(aus));
}

// ---------------------------------------------------------------- main user and check sessions

constexpr const char* KONTEN_DA = "Es gibt schon Konten – der Hauptnutzer ist schon eingerichtet.";

} // namespace

bool hauptnutzer_einrichten(db::Datenbank& datenbank, std::string_view email, std::string_view name,
                            std::string_view passwort, std::string& ergebnis) {
    try {
        {
            auto db = datenbank.sperren();
            if (db->execAndGet("SELECT EXISTS(SELECT 1 FROM konten)").getInt() != 0) {
                ergebnis = KONTEN_DA;
                return false;
            }
        }
        if (!konten::email_gueltig(email)) {
            ergebnis = "E-Mail ungültig.";
            return false;
        }
        std::string anzeigename = lib::trimmen_unicode(name);
        if (anzeigename.empty() || lib::zeichen_zaehlen(passwort) < 10) {
            ergebnis = "Name fehlt oder Passwort kürzer als 10 Zeichen.";
            return false;
        }
        std::string id = lib::zufall_kennung(12);
        std::string adresse = lib::trimmen_unicode(email);
        // Hashing takes a while: the lock is taken again only for the insert, which itself
        // refuses when an account appeared in the meantime.
        std::string hash = passwort::hash_erzeugen(passwort);
        std::string jetzt = lib::jetzt_text();

        auto db = datenbank.sperren();
        db::Transaktion tx(db.verbindung());
        SQLite::Statement s(db.verbindung(),
                            "INSERT INTO konten(id, email, email_norm, anzeigename, passwort_hash, rolle, "
                            "hauptnutzer, email_bestaetigt_at, sprache, erstellt_at, geaendert_at) "
                            "SELECT ?1, ?2, ?3, ?4, ?5, 'staff', 1, ?6, 'de', ?6, ?6 "
                            "WHERE NOT EXISTS (SELECT 1 FROM konten)");
        s.bind(1, id);
        s.bind(2, adresse);
        s.bind(3, lib::klein_unicode(adresse));
        s.bind(4, anzeigename);
        s.bind(5, hash);
        s.bind(6, jetzt);
        if (s.exec() == 0) {
            ergebnis = KONTEN_DA;
            return false;
        }
        verwaltung::protokollieren(db.verbindung(), id, std::nullopt, "einrichtung_hauptnutzer", std::nullopt,
                                   std::string("server"));
        tx.commit();
        ergebnis = std::move(id);
        return true;
    } catch (const std::exception& e) {
        ergebnis = e.what();
        return false;
    }
}

namespace {

// Echo of a terminal on standard input switched off while a password is typed. Restored when
// the object goes, and also when a signal ends the process in the middle of the input.
struct termios echo_vorher;
volatile sig_atomic_t echo_wiederherstellen = 0;

void echo_nach_signal(int signal) {
    if (echo_wiederherstellen)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &echo_vorher);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

class EchoAus {
  public:
    EchoAus() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &echo_vorher) != 0)
            return;
        struct sigaction aktion {};
        aktion.sa_handler = echo_nach_signal;
        sigemptyset(&aktion.sa_mask);
        for (size_t i = 0; i < std::size(signale_); ++i)
            ::sigaction(signale_[i], &aktion, &alt_[i]);
        struct termios ohne = echo_vorher;
        ohne.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echo_wiederherstellen = 1;
        aktiv_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &ohne) == 0;
    }
    ~EchoAus() {
        if (!echo_wiederherstellen)
            return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &echo_vorher);
        echo_wiederherstellen = 0;
        for (size_t i = 0; i < std::size(signale_); ++i)
            ::sigaction(signale_[i], &alt_[i], nullptr);
        if (aktiv_)
            ausgabe(stderr, "\n"); // the typed line end was not echoed
    }
    EchoAus(const EchoAus&) = delete;
    EchoAus& operator=(const EchoAus&) = delete;

  private:
    static constexpr int signale_[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction alt_[std::size(signale_)]{};
    bool aktiv_ = false;
};

// Overwrites a text that held a password before its memory is given back.
void loeschen(std::string& text) {
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

// The password of einrichten: ZELTA_PASSWORT, which then leaves the environment, else one line
// from standard input after a prompt on standard error.
std::string passwort_lesen() {
    auto wert = lib::umgebung_lesen("ZELTA_PASSWORT");
    if (char* roh = std::getenv("ZELTA_PASSWORT"))
        explicit_bzero(roh, std::strlen(roh));
    ::unsetenv("ZELTA_PASSWORT");
    if (wert)
        return std::move(*wert);

    EchoAus echo_aus;
    ausgabe(stderr, "Passwort (mind. 10 Zeichen): ");
    std::string zeile;
    zeile.reserve(256);
    for (int c; (c = std::getc(stdin)) != EOF && c != '\n';) {
        if (zeile.size() == zeile.capacity()) {
            // Grow by hand so that no copy of the password stays behind in freed memory.
            std::string groesser;
            groesser.reserve(zeile.capacity() * 2);
            groesser.assign(zeile);
            loeschen(zeile);
            zeile.swap(groesser);
        }
        zeile.push_back(static_cast<char>(c));
    }
    while (!zeile.empty() && (zeile.back() == '\r' || zeile.back() == '\n'))
        zeile.pop_back();
    return zeile;
}

int befehl_einrichten(const Argumente& argumente) {
    if (argumente.size() < 4)
        return aufruf_fehler(
            "Aufruf: zelta-server einrichten <email> <name>   (Passwort: ZELTA_PASSWORT oder Eingabe)");
    std::string passwort = passwort_lesen();
    {
        std::error_code fehler; // a folder that cannot be made shows up when the database is opened
        fs::path eltern =
            fs::path(lib::umgebung_lesen("ZELTA_DB").value_or(datenbank_pfad_vorgabe())).parent_path();
        if (!eltern.empty())
            fs::create_directories(eltern, fehler);
    }
    auto zustand = zustand_fuer_befehl();
    std::string ergebnis;
    bool ok = hauptnutzer_einrichten(*zustand.datenbank, argumente[2], argumente[3], passwort, ergebnis);
    loeschen(passwort);
    return ok ? erfolg("Hauptnutzer eingerichtet: " + ergebnis) : fehlschlag("Einrichten: " + ergebnis);
}

// A read-only session of an existing account on its most recently used device, for looking at the
// API as that account. Success text: {"id":..,"token":..}.
Ausgang pruef_sitzung_anlegen(SQLite::Database& verbindung, const std::string& email, int64_t minuten) {
    if (minuten < 1 || minuten > 60)
        return gescheitert("--minuten 1 bis 60");
    SQLite::Statement s(verbindung, "SELECT k.id, g.id FROM konten k JOIN geraete g ON g.konto_id = k.id "
                                    "WHERE lower(k.email)=lower(?1) AND k.gesperrt_at IS NULL "
                                    "ORDER BY g.zuletzt_at DESC LIMIT 1");
    s.bind(1, lib::trimmen_unicode(email));
    if (!s.executeStep())
        return gescheitert("Kein freies Konto mit Gerät für " + email);
    std::string konto_id = s.getColumn(0).getString();
    std::string geraet_id = s.getColumn(1).getString();
    s.reset();

    std::string id = "pruef-" + lib::zufall_kennung(8);
    std::string token = sitzung::sitzung_einfuegen(verbindung, id, konto_id, geraet_id, minuten * 60);
    nlohmann::ordered_json antwort = {{"id", id}, {"token", token}};
    return gelungen(antwort.dump());
}

// Deletes the named check session and with it every check session whose time is over.
// Ordinary sessions are out of reach. Success text: "geloescht: <n>".
Ausgang pruef_sitzung_loeschen(SQLite::Database& verbindung, const std::string& id) {
    if (id.rfind("pruef-", 0) != 0)
        return gescheitert("nur Prüf-Sitzungen (pruef-…)");
    SQLite::Statement s(verbindung, "DELETE FROM sitzungen WHERE id=?1 OR (id LIKE ?2 AND ablauf_at < ?3)");
    s.bind(1, id);
    s.bind(2, "pruef-%");
    s.bind(3, lib::jetzt_text());
    return gelungen(fmt::format("geloescht: {}", s.exec()));
}

int befehl_sitzung(const Argumente& argumente) {
    std::string wort = argument(argumente, 2).value_or("");
    auto erstes = argument(argumente, 3);
    if ((wort != "pruefen" && wort != "loeschen") || !erstes)
        return fehlschlag("Aufruf: sitzung pruefen <email> [--minuten N] | sitzung loeschen <pruef-id>");
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    try {
        if (wort == "loeschen")
            return melden(pruef_sitzung_loeschen(db.verbindung(), *erstes));
        int64_t minuten = 20;
        if (auto wert = lib::arg_wert(ab(argumente, 3), "--minuten"))
            minuten = ganzzahl(*wert).value_or(20);
        return melden(pruef_sitzung_anlegen(db.verbindung(), *erstes, minuten));
    } catch (const std::exception& e) {
        return fehlschlag(e.what());
    }
}

// --------------------------------------------------------------------------------- data volume

int befehl_umzug_zaehlen(const Argumente& argumente) {
    std::optional<std::string> email;
    bool json = false;
    for (size_t i = 2; i < argumente.size(); ++i) {
        if (argumente[i] == "--json")
            json = true;
        else if (!argumente[i].starts_with("--") && !email)
            email = argumente[i];
    }
    ereignisse::ServerKonfig konfig = konfig_vorgabe();
    konfig.art = "cloud";
    const std::string db_pfad = lib::umgebung_lesen("ZELTA_DB").value_or(datenbank_pfad_vorgabe());
    konfig.arbeit =
        lib::umgebung_lesen("ZELTA_ARBEIT").value_or((datenbank_ordner(db_pfad) / "arbeit").string());
    auto zustand = zustand_fuer_befehl(std::move(konfig));
    auto ergebnis = umzug_zaehlen::zaehlen(zustand, email);
    if (const auto* fehler = std::get_if<std::string>(&ergebnis))
        return fehlschlag(*fehler);
    const auto& liste = std::get<nlohmann::json>(ergebnis);
    ausgabe(stdout, json ? json_schoen(liste) + "\n" : umzug_zaehlen::als_text(liste));
    return 0;
}

// --------------------------------------------------------------------------------- takeover

int befehl_uebernahme(const Argumente& argumente) {
    if (argumente.size() < 3)
        return aufruf_fehler("Aufruf: zelta-server uebernahme <alt.db> [schluessel-datei]");
    std::optional<std::string> schluessel;
    if (argumente.size() > 3) {
        schluessel = lib::datei_lesen(argumente[3]);
        if (!schluessel)
            fatal("Schluessel-Datei lesen", std::strerror(errno));
    }
    std::error_code ignoriert;
    fs::create_directories(
        datenbank_ordner(lib::umgebung_lesen("ZELTA_DB").value_or(datenbank_pfad_vorgabe())), ignoriert);
    auto zustand = zustand_fuer_befehl();
    auto ergebnis = uebernahme::uebernehmen(zustand, argumente[2], schluessel);
    if (schluessel)
        OPENSSL_cleanse(schluessel->data(), schluessel->size());
    if (const auto* fehler = std::get_if<std::string>(&ergebnis)) {
        ausgabe(stderr, "Uebernahme fehlgeschlagen: " + *fehler + "\n");
        return 1;
    }
    ausgabe(stdout, uebernahme::bericht_json(std::get<uebernahme::Bericht>(ergebnis)) + "\n");
    return 0;
}

// --------------------------------------------------------------------------------- hang guard

const char* const WAECHTER_AUFRUF =
    "Aufruf: zelta-server waechter an|aus --von <rolle>   |   waechter zeigen   |   "
    "waechter haenge-an|haenge-aus --von <rolle>";

// The value after --von, empty when the option or its value is missing.
std::string von_lesen(const Argumente& argumente) {
    for (size_t i = 2; i + 1 < argumente.size(); ++i)
        if (argumente[i] == "--von")
            return argumente[i + 1];
    return {};
}

int befehl_waechter(const Argumente& argumente) {
    const std::string wort = argumente.size() > 2 ? argumente[2] : "";
    const bool haenge = wort == "haenge-an" || wort == "haenge-aus";
    if (!haenge && wort != "an" && wort != "aus" && wort != "zeigen")
        return aufruf_fehler(WAECHTER_AUFRUF);
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    if (wort == "zeigen")
        return erfolg(waechter::stand_zeigen(db.verbindung(), lib::jetzt_ms()));
    auto ergebnis = haenge
                        ? haenge::schalter_setzen(db.verbindung(), wort == "haenge-an", von_lesen(argumente))
                        : waechter_schalten(db.verbindung(), wort == "an", von_lesen(argumente));
    if (ergebnis.index() == 1)
        return fehlschlag(std::get<1>(ergebnis));
    return erfolg(std::get<0>(ergebnis));
}

// --------------------------------------------------------------------------------- owner questions

int befehl_owner_frage(const Argumente& argumente) {
    if (argumente.size() < 4)
        return fehlschlag("Aufruf: zelta-server owner-frage <manager> \"<text>\"");
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    auto id = laufzeit::owner_frage_eintragen(db.verbindung(), argumente[2], argumente[3], "waechter");
    if (id.index() == 1)
        return fehlschlag(std::get<1>(id));
    return erfolg(fmt::format("Frage {} eingetragen", std::get<0>(id)));
}

int befehl_owner_frage_erledigt(const Argumente& argumente) {
    const auto nr = argumente.size() > 2 ? lib::ganzzahl_lesen(argumente[2]) : std::nullopt;
    if (!nr)
        return fehlschlag("Aufruf: zelta-server owner-frage-erledigt <nr>");
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    auto erledigt = owner_frage_erledigen(db.verbindung(), *nr);
    if (erledigt.index() == 1)
        return fehlschlag(std::get<1>(erledigt));
    return erfolg(std::get<0>(erledigt) ? fmt::format("Frage {} erledigt", *nr)
                                        : fmt::format("Frage {}: gibt es nicht oder schon erledigt", *nr));
}

int befehl_owner_fragen(const Argumente& argumente) {
    const bool alle = argumente.size() > 2 && argumente[2] == "alle";
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    nlohmann::json fragen;
    try {
        fragen = aussen::owner_fragen_lesen(db.verbindung(), !alle);
    } catch (const SQLite::Exception& e) {
        return fehlschlag(e.what());
    }
    return erfolg(owner_fragen_zeilen(fragen));
}

// --------------------------------------------------------------------------------- held managers

const char* const MANAGER_AUFRUF = "Aufruf: zelta-server manager anhalten|freigeben <manager|alle-projekte> "
                                   "--von <rolle>   |   manager zeigen";

int befehl_manager(const Argumente& argumente) {
    auto zustand = zustand_fuer_befehl();
    std::string konto_id;
    {
        auto db = zustand.db();
        auto owner = owner_konto_finden(db.verbindung());
        if (owner.index() == 1)
            return fehlschlag(std::get<1>(owner));
        konto_id = std::get<0>(owner);
    }
    const std::string wort = argumente.size() > 2 ? argumente[2] : "";
    std::optional<std::string> ziel;
    if (argumente.size() > 3 && !(argumente[3].size() >= 2 && argumente[3].starts_with("--")))
        ziel = argumente[3];
    if (wort == "zeigen") {
        auto db = zustand.db();
        return erfolg(laufzeit::manager_zeigen(db.verbindung(), konto_id));
    }
    if ((wort != "anhalten" && wort != "freigeben") || !ziel)
        return fehlschlag(MANAGER_AUFRUF);
    auto rolle = rolle_pruefen(von_lesen(argumente));
    if (rolle.index() == 1)
        return fehlschlag(std::get<1>(rolle));
    const std::string& von = std::get<0>(rolle);
    if (wort == "freigeben") {
        auto db = zustand.db();
        auto ergebnis = laufzeit::manager_freigeben(db.verbindung(), konto_id, *ziel, von);
        if (ergebnis.index() == 1)
            return fehlschlag(std::get<1>(ergebnis));
        return erfolg(std::get<0>(ergebnis));
    }
    laufzeit::HalteErgebnis halt;
    {
        auto db = zustand.db();
        auto ergebnis = laufzeit::manager_anhalten(db.verbindung(), konto_id, *ziel, von, lib::jetzt_text());
        if (ergebnis.index() == 1)
            return fehlschlag(std::get<1>(ergebnis));
        halt = std::move(std::get<0>(ergebnis));
    }
    // The running server stops the runs on its next planner tick; wait up to a minute for them.
    const int64_t gesamt = static_cast<int64_t>(halt.ids.size());
    int64_t offen = gesamt;
    for (int durchgang = 0; offen > 0 && durchgang < 20; ++durchgang) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        auto db = zustand.db();
        offen = laufzeit::noch_laufende_zaehlen(db.verbindung(), halt.ids);
    }
    return erfolg(fmt::format("{}\nGestoppt: {} von {} Läufen{}", halt.bericht, gesamt - offen, gesamt,
                              offen > 0 ? " – der Rest läuft noch (Server prüfen)" : ""));
}

// --------------------------------------------------------------------------------- tasks

const char* const AUFGABE_AUFRUF =
    "Aufruf: zelta-server aufgabe stoppen <id-praefix> [--grund \"<text>\"]   (Umgebung: ZELTA_DB)";

int befehl_aufgabe(const Argumente& argumente) {
    if (argumente.size() < 4 || argumente[2] != "stoppen")
        return aufruf_fehler(AUFGABE_AUFRUF);
    std::optional<std::string> grund;
    for (size_t i = 4; i + 1 < argumente.size(); ++i)
        if (argumente[i] == "--grund") {
            grund = argumente[i + 1];
            break;
        }
    auto zustand = zustand_fuer_befehl();
    try {
        // No account: the command line may stop the tasks of every account.
        const auto e = laufzeit::aufgabe_stoppen(zustand, std::nullopt, argumente[3], grund);
        return erfolg(fmt::format("Aufgabe {}: {} -> {}", e.id, e.vorher, e.zustand));
    } catch (const lib::Fehler& f) {
        return fehlschlag(f.meldung);
    }
}

// --------------------------------------------------------------------------------- projects

int unbekannter_befehl(const std::string& wort);

const char* const UMHAENGEN_AUFRUF = "Aufruf: zelta-server projekt umhaengen <email> <manager-id> "
                                     "<projekt-id|name> [--lokal <pfad>]   (Umgebung: ZELTA_DB)";

const char* const ANLEGEN_AUFRUF =
    "Aufruf: zelta-server projekt anlegen <email> <name>   (Umgebung: ZELTA_DB, ZELTA_ARBEIT)";

int projekt_anlegen_befehl(const Argumente& argumente) {
    if (argumente.size() < 5)
        return aufruf_fehler(ANLEGEN_AUFRUF);
    ereignisse::ServerKonfig konfig = konfig_vorgabe();
    if (auto arbeit = lib::umgebung_lesen("ZELTA_ARBEIT"))
        konfig.arbeit = *arbeit;
    auto zustand = zustand_fuer_befehl(std::move(konfig));
    std::string konto_id;
    try {
        auto db = zustand.db();
        auto& k = db.sql("SELECT id FROM konten WHERE email_norm=lower(?1)");
        k.bind(1, argumente[3]);
        if (k.executeStep())
            konto_id = k.getColumn(0).getString();
        k.reset();
    } catch (const SQLite::Exception&) {
    }
    if (konto_id.empty())
        return fehlschlag(fmt::format("Konto {} nicht gefunden", argumente[3]));
    try {
        const auto projekt =
            laufzeit::projekt_anlegen(zustand, laufzeit_dienste(), konto_id, argumente[4], std::nullopt);
        return erfolg(projekt.value("id", ""));
    } catch (const lib::Fehler& f) {
        return fehlschlag(f.meldung);
    }
}

int befehl_projekt(const Argumente& argumente) {
    const std::string wort = argumente.size() > 2 ? argumente[2] : "";
    if (wort == "anlegen")
        return projekt_anlegen_befehl(argumente);
    if (auto code = projekt_liste_befehl(argumente))
        return *code;
    // The other project words are not part of this server yet.
    if (wort != "umhaengen")
        return unbekannter_befehl(argumente[1]);
    // --lokal and its path may stand anywhere among the words.
    std::optional<std::string> lokal;
    std::vector<std::string> worte;
    for (size_t i = 3; i < argumente.size(); ++i) {
        if (argumente[i] == "--lokal" && i + 1 < argumente.size()) {
            if (!lokal) {
                lokal = argumente[i + 1];
                std::replace(lokal->begin(), lokal->end(), '\\', '/');
            }
            ++i;
        } else {
            worte.push_back(argumente[i]);
        }
    }
    if (worte.size() < 3)
        return aufruf_fehler(UMHAENGEN_AUFRUF);
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    auto ergebnis = projekt_umhaengen(db, worte[0], worte[2], worte[1], lokal);
    if (ergebnis.index() == 1)
        return fehlschlag(std::get<1>(ergebnis));
    return erfolg(std::get<0>(ergebnis));
}

// --------------------------------------------------------------------------------- subscriptions

// All of standard input; nothing when it cannot be read.
std::optional<std::string> eingabe_lesen() {
    std::string text;
    if (lib::alles_lesen(STDIN_FILENO, text) != 0)
        return std::nullopt;
    return text;
}

int befehl_server_abo(const Argumente& argumente) {
    if (argumente.size() < 4)
        return aufruf_fehler("Aufruf: zelta-server server-abo <anbieter> <bezeichnung> < schluessel-datei");
    auto schluessel = eingabe_lesen();
    if (!schluessel || !lib::utf8_gueltig(*schluessel))
        return fehlschlag("Fehler: Schluessel von stdin lesen fehlgeschlagen");
    auto zustand = zustand_fuer_befehl();
    auto ergebnis = server_abo_setzen(zustand, argumente[2], argumente[3], *schluessel);
    loeschen(*schluessel);
    if (ergebnis.index() == 1)
        return fehlschlag("Fehler: " + std::get<1>(ergebnis));
    return erfolg(
        fmt::format("Server-Abo gesetzt: {} \"{}\" ({})", argumente[2], argumente[3], std::get<0>(ergebnis)));
}

// The provider's administration keys start with this prefix; other keys cannot read the costs.
constexpr std::string_view ADMIN_PRAEFIX = "sk-ant-admin";

int befehl_api_admin_schluessel(const Argumente& argumente) {
    if (argumente.size() < 3)
        return fehlschlag("Aufruf: zelta-server api-admin-schluessel <abo_id>  (Schluessel ueber stdin)");
    const std::string& abo_id = argumente[2];
    std::string schluessel = lib::trimmen_unicode(eingabe_lesen().value_or(""));
    if (schluessel.size() < ADMIN_PRAEFIX.size() || !schluessel.starts_with(ADMIN_PRAEFIX)) {
        loeschen(schluessel);
        return fehlschlag(
            fmt::format("Das ist kein Admin-Schluessel: er muss mit {} beginnen.", ADMIN_PRAEFIX));
    }
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    bool da = false;
    try {
        da = api_abo_vorhanden(db.verbindung(), abo_id);
    } catch (const std::exception&) {
    }
    if (!da) {
        loeschen(schluessel);
        return fehlschlag(fmt::format("API-Zugang {} nicht gefunden", abo_id));
    }
    std::string versiegelt = geheim::versiegeln(*zustand.schluessel, schluessel);
    loeschen(schluessel);
    try {
        db::einstellung_setzen(db.verbindung(), "api.admin." + abo_id, versiegelt);
    } catch (const std::exception& e) {
        fatal("speichern", e.what());
    }
    try {
        db::einstellung_setzen(db.verbindung(), "api.verbrauch.zuletzt", "");
    } catch (const std::exception&) {
    }
    return erfolg("gespeichert (verschluesselt) fuer " + abo_id);
}

// Starts a sign-in of a Claude subscription named by id or label and prints the attempt page.
int befehl_abo_anmelden(const Argumente& argumente) {
    if (argumente.size() < 3)
        return aufruf_fehler("Aufruf: zelta-server abo-anmelden <bezeichnung|id>");
    auto zustand = zustand_fuer_befehl();
    std::optional<std::string> abo_id;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT id FROM abos WHERE id=?1 OR bezeichnung=?1 ORDER BY id<>?1, id LIMIT 1");
        s.bind(1, argumente[2]);
        if (s.executeStep())
            abo_id = s.getColumn(0).getString();
    } catch (const std::exception& e) {
        fatal("lesen", e.what());
    }
    if (!abo_id)
        return fehlschlag(fmt::format("Fehler: Abo {} nicht gefunden", argumente[2]));
    try {
        std::string vorgang = abo_anmeldung::anmeldung_starten(zustand, *abo_id);
        std::string basis = zustand.konfig().eigene_adresse.value_or("http://localhost:3040");
        while (!basis.empty() && basis.back() == '/')
            basis.pop_back();
        return erfolg(fmt::format("Abo {}: Anmeldung {}\n{}/abo-anmeldung.html?v={}", *abo_id, vorgang, basis,
                                  vorgang));
    } catch (const lib::Fehler& e) {
        return fehlschlag("Fehler: " + e.meldung);
    }
}

// Whether the account's desktop apps are connected, read from the database alone.
int befehl_geraete_status(const Argumente& argumente) {
    std::optional<std::string> wer;
    bool als_json = false;
    for (size_t i = 2; i < argumente.size(); ++i) {
        if (argumente[i] == "--json")
            als_json = true;
        else if (!wer)
            wer = argumente[i];
    }
    if (!wer)
        return aufruf_fehler("Aufruf: zelta-server geraete-status <konto-email|id> [--json]");
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    auto konto = geraete_status::konto_finden(db.verbindung(), *wer);
    if (konto.index() == 1)
        return fehlschlag(std::get<1>(konto));
    const auto& [id, email] = std::get<0>(konto);
    nlohmann::json stand = geraete_status::stand_lesen(db.verbindung(), id);
    stand["konto"] = id;
    stand["email"] = email;
    if (als_json)
        return erfolg(stand.dump());
    return erfolg(fmt::format("{} ({}): {}", email, id, geraete_status::stand_text(stand)));
}

// A run command over HTTP: the arguments after the command word, the process environment.
int lauf_befehl(const Argumente& argumente,
                lauf_extern::Befehlsergebnis (*befehl)(const Argumente&, const lauf_extern::UmgebungLesen&)) {
    const Argumente rest(argumente.begin() + 2, argumente.end());
    auto ergebnis = befehl(rest, [](const char* name) { return lib::umgebung_lesen(name); });
    return ergebnis.index() == 0 ? erfolg(std::get<0>(ergebnis)) : fehlschlag(std::get<1>(ergebnis));
}

int befehl_lauf_status(const Argumente& argumente) {
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    auto ergebnis =
        lauf_extern::lauf_status_befehl(db.verbindung(), Argumente(argumente.begin() + 2, argumente.end()));
    return ergebnis.index() == 0 ? erfolg(std::get<0>(ergebnis)) : fehlschlag(std::get<1>(ergebnis));
}

// A command of its own file that works on the locked connection for the whole command.
int befund_melden(const Argumente& argumente, Befund (*befehl)(db::Datenbank::Sperre&, const Argumente&)) {
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    Befund b = befehl(db, argumente);
    return b.ok ? erfolg(b.text) : fehlschlag(b.text);
}

const char* const ARTEFAKT_AUFRUF =
    "Aufruf: zelta-server artefakt veroeffentlichen <name> <datei|ordner> [titel] [beschreibung] | freigeben "
    "<name> <email> | entziehen <name> <email> | daten <name> | daten-setzen <name> <sammlung> <doc> <json> "
    "| "
    "loeschen <name>... | plan-laden <name> <plan.json> | plan-projekt <projekt-id|name> <plan.json> "
    "[--ersetzen] | plan <name> [--offen] | plan-setzen <name> <schritt> <offen|laeuft|fertig|blockiert> "
    "[beleg] | gruppe <name> <gruppe|unter:haupt> | projekt <name> <projekt-id|-> | liste [praefix] | demo "
    "<name> [tage 1-7] | demo-weg <name>   (Umgebung: ZELTA_KONTO, ZELTA_PROJEKT, ZELTA_CHAT, ZELTA_NOTIZ, "
    "ZELTA_GRUPPE)";

int fehler_oder(const std::optional<std::string>& fehler, const std::string& text) {
    return fehler ? fehlschlag(*fehler) : erfolg(text);
}

int artefakt_veroeffentlichen(ereignisse::ServerZustand& zustand, const Argumente& w) {
    const auto optional_arg = [&](size_t i) { return w.size() > i ? std::optional(w[i]) : std::nullopt; };
    ergebnisse::Herkunft herkunft{.herkunft = "befehl",
                                  .konto = lib::umgebung_lesen("ZELTA_KONTO"),
                                  .projekt = lib::umgebung_lesen("ZELTA_PROJEKT"),
                                  .chat = lib::umgebung_lesen("ZELTA_CHAT"),
                                  .nachricht = std::nullopt,
                                  .rollenlauf = std::nullopt,
                                  .quelle = std::nullopt};
    auto nr = ergebnisse::fassung_veroeffentlichen(zustand, w[1], fs::path(w[2]), optional_arg(3),
                                                   optional_arg(4), lib::umgebung_lesen("ZELTA_GRUPPE"),
                                                   herkunft, lib::umgebung_lesen("ZELTA_NOTIZ").value_or(""));
    if (auto* fehler = std::get_if<std::string>(&nr))
        return fehlschlag(*fehler);
    return erfolg(fmt::format("veroeffentlicht: {} Fassung {}", w[1], std::get<int64_t>(nr)));
}

// `artefakt`: the plan commands live with the plans, the others with the artefacts; the database
// is the command's own connection.
int befehl_artefakt(const Argumente& argumente) {
    const Argumente w(argumente.begin() + 2, argumente.end());
    const std::string befehl = w.empty() ? std::string() : w[0];
    const size_t n = w.size();
    // Pages are published into and deleted from the folder beside the database, as the server does.
    auto konfig = konfig_vorgabe();
    konfig.artefakte = artefakte_ordner(lib::umgebung_lesen("ZELTA_DB").value_or(datenbank_pfad_vorgabe()));
    auto zustand = zustand_fuer_befehl(std::move(konfig));
    auto& datenbank = *zustand.datenbank;
    if (befehl == "veroeffentlichen" && n >= 3)
        return artefakt_veroeffentlichen(zustand, w);
    if ((befehl == "freigeben" || befehl == "entziehen") && n == 3) {
        const bool an = befehl == "freigeben";
        return fehler_oder(artefakte::freigabe_setzen(datenbank, w[1], w[2], an),
                           an ? fmt::format("{} sieht jetzt {}", w[2], w[1])
                              : fmt::format("{} sieht {} nicht mehr", w[2], w[1]));
    }
    if (befehl == "daten" && n == 2) {
        auto daten = artefakte::daten_json(datenbank, w[1]);
        if (auto* fehler = std::get_if<std::string>(&daten))
            return fehlschlag(*fehler);
        return erfolg(json_schoen(std::get<nlohmann::json>(daten)));
    }
    if (befehl == "daten-setzen" && n == 5)
        return fehler_oder(artefakte::daten_setzen(datenbank, w[1], w[2], w[3], w[4]),
                           fmt::format("gesetzt: {}/{}/{}", w[1], w[2], w[3]));
    if (befehl == "loeschen" && n >= 2) {
        std::vector<std::string> zeilen;
        for (size_t i = 1; i < n; ++i) {
            auto fehler = artefakte::artefakt_loeschen(zustand, w[i]);
            zeilen.push_back(fehler ? fmt::format("{}: {}", w[i], *fehler) : "geloescht: " + w[i]);
        }
        return erfolg(zeilen_verbinden(zeilen));
    }
    if (befehl == "gruppe" && n >= 3)
        return fehler_oder(artefakte::gruppe_setzen(datenbank, w[1], w[2]),
                           fmt::format("{}: Gruppe {}", w[1], w[2]));
    if (befehl == "projekt" && n >= 3) {
        std::optional<std::string> projekt = std::string(lib::trimmen(w[2]));
        if (projekt->empty() || *projekt == "-")
            projekt.reset();
        return fehler_oder(artefakte::projekt_setzen(datenbank, w[1], projekt),
                           fmt::format("{}: Projekt {}", w[1], projekt.value_or("ohne")));
    }
    if (befehl == "liste") {
        auto namen = artefakte::namen_liste(datenbank, n >= 2 ? std::string_view(w[1]) : std::string_view());
        if (auto* fehler = std::get_if<std::string>(&namen))
            return fehlschlag(*fehler);
        return erfolg(zeilen_verbinden(std::get<std::vector<std::string>>(namen)));
    }
    if (befehl == "demo" && n >= 2) {
        uint64_t tage = 7;
        if (n >= 3) {
            auto t = lib::dezimal_lesen(w[2]);
            if (!t || *t < 1 || *t > 7)
                return fehlschlag("Dauer: 1 bis 7 Tage.");
            tage = *t;
        }
        try {
            const auto r = demo::demo_anlegen(zustand, w[1], tage, std::nullopt, "befehl", "befehl",
                                              static_cast<int64_t>(std::time(nullptr)));
            return erfolg(
                fmt::format("{}/{}/ (Fassung {}) bis {}", demo::oeffentliche_adresse(std::nullopt, "https"),
                            r["id"].get<std::string>(), r["nr"].dump(), r["bis"].get<std::string>()));
        } catch (const lib::Fehler& f) {
            return fehlschlag(f.meldung);
        }
    }
    if (befehl == "demo-weg" && n == 2) {
        auto e = demo::herunternehmen(zustand, w[1], "befehl");
        if (auto* f = std::get_if<2>(&e))
            return fehlschlag(f->second);
        if (e.index() == 1)
            return erfolg(fmt::format("{} war nicht live.", w[1]));
        return erfolg(fmt::format("Demo {} heruntergenommen", std::get<0>(e)));
    }
    auto antwort =
        plaene::artefakt_befehl(datenbank, w, [](const char* name) { return lib::umgebung_lesen(name); });
    if (!antwort)
        return fehlschlag(ARTEFAKT_AUFRUF);
    return antwort->ok ? erfolg(antwort->text) : fehlschlag(antwort->text);
}

const std::map<std::string, std::function<int(const Argumente&)>, std::less<>>& befehle() {
    static const std::map<std::string, std::function<int(const Argumente&)>, std::less<>> tabelle = {
        {"einstellung", befehl_einstellung},
        {"programm-token", befehl_programm_token},
        {"staff-token", befehl_staff_token},
        {"api-schluessel", befehl_api_schluessel},
        {"einrichten", befehl_einrichten},
        {"sitzung", befehl_sitzung},
        {"update-schluessel", befehl_update_schluessel},
        {"update-ablegen", befehl_update_ablegen},
        {"waechter", befehl_waechter},
        {"manager", befehl_manager},
        {"owner-frage", befehl_owner_frage},
        {"owner-frage-erledigt", befehl_owner_frage_erledigt},
        {"owner-fragen", befehl_owner_fragen},
        {"umzug-zaehlen", befehl_umzug_zaehlen},
        {"uebernahme", befehl_uebernahme},
        {"aufgabe", befehl_aufgabe},
        {"projekt", befehl_projekt},
        {"artefakt", befehl_artefakt},
        {"server-abo", befehl_server_abo},
        {"api-admin-schluessel", befehl_api_admin_schluessel},
        {"abo-anmelden", befehl_abo_anmelden},
        {"geraete-status", befehl_geraete_status},
        {"mein-plan",
         [](const Argumente& a) {
             const auto e = mein_plan::befehl_ausfuehren(
                 lib::umgebung_lesen("ZELTA_DB").value_or(datenbank_pfad_vorgabe()),
                 Argumente(a.begin() + 2, a.end()),
                 std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
             return e.ok ? erfolg(e.text) : fehlschlag(e.text);
         }},
        {"lauf-starten", [](const Argumente& a) { return lauf_befehl(a, lauf_extern::lauf_starten_befehl); }},
        {"lauf-stoppen", [](const Argumente& a) { return lauf_befehl(a, lauf_extern::lauf_stoppen_befehl); }},
        {"lauf-nachricht",
         [](const Argumente& a) { return lauf_befehl(a, lauf_nachricht::nachricht_befehl); }},
        {"lauf-status", befehl_lauf_status},
        {"manager-modell", [](const Argumente& a) { return befund_melden(a, manager_modell_befehl); }},
        {"helfer-leiter", [](const Argumente& a) { return befund_melden(a, helfer_leiter_befehl); }},
        {"auftrag", [](const Argumente& a) { return befund_melden(a, auftrag_oder_melden); }},
        {"melden", [](const Argumente& a) { return befund_melden(a, auftrag_oder_melden); }},
    };
    return tabelle;
}

} // namespace

std::variant<std::string, std::string> projekt_umhaengen(db::Datenbank::Sperre& db, const std::string& email,
                                                         const std::string& projekt,
                                                         const std::string& manager,
                                                         const std::optional<std::string>& lokal) {
    using Ergebnis = std::variant<std::string, std::string>;
    const auto fehler = [](std::string text) { return Ergebnis(std::in_place_index<1>, std::move(text)); };
    // A bad path is refused before anything is written.
    if (lokal) {
        const std::string& p = *lokal;
        const bool gueltig = !p.empty() && p.find("..") == std::string::npos &&
                             (p.front() == '/' || (p.size() >= 3 && p[1] == ':'));
        if (!gueltig)
            return fehler("Pfad ungueltig");
    }
    std::string konto_id, projekt_id, chat_id;
    try {
        auto& k = db.sql("SELECT id FROM konten WHERE email_norm=lower(?1)");
        k.bind(1, email);
        if (!k.executeStep())
            return fehler(fmt::format("Konto {} nicht gefunden", email));
        konto_id = k.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
        return fehler(fmt::format("Konto {} nicht gefunden", email));
    }
    try {
        auto& p = db.sql("SELECT id FROM projekte WHERE konto_id=?1 AND (id=?2 OR name=?2)");
        p.bind(1, konto_id);
        p.bind(2, projekt);
        if (!p.executeStep())
            return fehler(fmt::format("Projekt {} nicht gefunden", projekt));
        projekt_id = p.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
        return fehler(fmt::format("Projekt {} nicht gefunden", projekt));
    }
    try {
        auto& a = db.sql("SELECT chat_id FROM agenten WHERE konto_id=?1 AND id=?2");
        a.bind(1, konto_id);
        a.bind(2, manager);
        if (!a.executeStep() || a.getColumn(0).isNull())
            return fehler(fmt::format("Manager {} nicht gefunden", manager));
        chat_id = a.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
        return fehler(fmt::format("Manager {} nicht gefunden", manager));
    }
    try {
        // Agent, chat and folder move together or not at all.
        db::Transaktion t(db.verbindung());
        auto& a = db.sql("UPDATE agenten SET projekt_id=?1 WHERE id=?2");
        a.bind(1, projekt_id);
        a.bind(2, manager);
        a.exec();
        auto& c = db.sql("UPDATE chats SET projekt_id=?1 WHERE id=?2");
        c.bind(1, projekt_id);
        c.bind(2, chat_id);
        c.exec();
        if (lokal) {
            auto& l = db.sql("UPDATE projekte SET lokal_pfad=?1 WHERE id=?2");
            l.bind(1, *lokal);
            l.bind(2, projekt_id);
            l.exec();
        }
        t.commit();
    } catch (const SQLite::Exception& e) {
        return fehler(e.what());
    }
    return Ergebnis(std::in_place_index<0>,
                    fmt::format("Manager {} haengt jetzt am Projekt {}", manager, projekt_id));
}

std::variant<std::string, std::string> server_abo_setzen(ereignisse::ServerZustand& zustand,
                                                         const std::string& anbieter,
                                                         const std::string& bezeichnung,
                                                         const std::string& schluessel) {
    using Ergebnis = std::variant<std::string, std::string>;
    // "lokal" names chats on this machine and never has a subscription row.
    static const char* const ANBIETER[] = {"claude",     "openai", "xai",       "gemini",
                                           "openrouter", "engine", "duvavazudi"};
    std::string key = lib::trimmen_unicode(schluessel);
    if (std::find(std::begin(ANBIETER), std::end(ANBIETER), anbieter) == std::end(ANBIETER) ||
        lib::trimmen_unicode(bezeichnung).empty() || key.empty()) {
        loeschen(key);
        return Ergebnis(std::in_place_index<1>, "Anbieter unbekannt, Bezeichnung oder Schluessel leer");
    }
    auto db = zustand.db();
    try {
        std::string haupt;
        {
            auto& s = db.sql("SELECT id FROM konten WHERE hauptnutzer=1 ORDER BY erstellt_at ASC LIMIT 1");
            if (!s.executeStep()) {
                loeschen(key);
                return Ergebnis(std::in_place_index<1>, "kein Hauptnutzer");
            }
            haupt = s.getColumn(0).getString();
        }
        std::string versiegelt = geheim::versiegeln(*zustand.schluessel, key);
        loeschen(key);
        std::string jetzt = lib::jetzt_text();
        std::optional<std::string> id;
        {
            auto& s = db.sql("SELECT id FROM abos WHERE konto_id=?1 AND bezeichnung=?2");
            s.bind(1, haupt);
            s.bind(2, bezeichnung);
            if (s.executeStep())
                id = s.getColumn(0).getString();
        }
        if (id) {
            auto& s = db.sql("UPDATE abos SET zugang=?1, aktiv=1, geaendert_at=?2 WHERE id=?3");
            s.bind(1, versiegelt);
            s.bind(2, jetzt);
            s.bind(3, *id);
            s.exec();
        } else {
            id = lib::zufall_kennung(10);
            auto& s = db.sql(
                "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, im_pool, erstellt_at, "
                "geaendert_at) VALUES (?1,?2,?3,'api',?4,?5,0,?6,?6)");
            s.bind(1, *id);
            s.bind(2, haupt);
            s.bind(3, anbieter);
            s.bind(4, bezeichnung);
            s.bind(5, versiegelt);
            s.bind(6, jetzt);
            s.exec();
        }
        verwaltung::protokollieren(db.verbindung(), haupt, std::nullopt, "server_abo", *id, std::nullopt);
        return Ergebnis(std::in_place_index<0>, *id);
    } catch (const std::exception& e) {
        return Ergebnis(std::in_place_index<1>, e.what());
    }
}

bool api_abo_vorhanden(SQLite::Database& verbindung, const std::string& abo_id) {
    SQLite::Statement s(verbindung, "SELECT EXISTS(SELECT 1 FROM abos WHERE id=?1 AND art='api')");
    s.bind(1, abo_id);
    return s.executeStep() && s.getColumn(0).getInt() == 1;
}

std::variant<std::string, std::string> owner_konto_finden(SQLite::Database& verbindung) {
    using Ergebnis = std::variant<std::string, std::string>;
    std::string id, email;
    try {
        SQLite::Statement s(verbindung,
                            "SELECT id, email FROM konten WHERE rolle='staff' AND hauptnutzer=1 AND "
                            "gesperrt_at IS NULL ORDER BY rowid LIMIT 1");
        if (!s.executeStep())
            return Ergebnis(std::in_place_index<1>, "kein Owner-Konto");
        id = s.getColumn(0).getString();
        email = s.getColumn(1).getString();
    } catch (const SQLite::Exception&) {
        return Ergebnis(std::in_place_index<1>, "kein Owner-Konto");
    }
    // Without ZELTA_OWNER the one main user is the owner; there is no built-in address.
    const auto erwartet = lib::umgebung_lesen("ZELTA_OWNER");
    if (!erwartet || erwartet->empty())
        return Ergebnis(std::in_place_index<0>, id);
    const std::string soll(lib::trimmen(*erwartet));
    const auto klein = [](std::string t) {
        for (auto& c : t)
            c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        return t;
    };
    if (klein(email) != klein(soll))
        return Ergebnis(std::in_place_index<1>,
                        fmt::format("Owner-Konto hat E-Mail {}, nicht {} – nichts gemacht", email, soll));
    return Ergebnis(std::in_place_index<0>, id);
}

std::variant<bool, std::string> owner_frage_erledigen(SQLite::Database& verbindung, int64_t nr) {
    try {
        SQLite::Statement s(verbindung,
                            "UPDATE owner_fragen SET erledigt_at=?1 WHERE id=?2 AND erledigt_at IS NULL");
        s.bind(1, lib::jetzt_text());
        s.bind(2, nr);
        return s.exec() > 0;
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

std::variant<std::string, std::string> waechter_schalten(SQLite::Database& verbindung, bool an,
                                                         std::string_view rolle) {
    using Ergebnis = std::variant<std::string, std::string>;
    auto geprueft = rolle_pruefen(rolle);
    if (geprueft.index() == 1)
        return geprueft;
    const std::string& wer = std::get<0>(geprueft);
    std::string alt;
    try {
        alt = laufzeit::waechter_ist_an(verbindung) ? "an" : "aus";
        db::einstellung_setzen(verbindung, "waechter.an", an ? "1" : "0");
        if (an) {
            SQLite::Statement d(verbindung, "DELETE FROM einstellungen WHERE schluessel=?1");
            d.bind(1, "waechter.pause");
            d.exec();
        }
    } catch (const std::exception& e) {
        return Ergebnis(std::in_place_index<1>, e.what());
    }
    const std::string neu = an ? "an" : "aus";
    verwaltung::protokollieren(verbindung, std::nullopt, wer, "waechter_schalter", neu,
                               fmt::format("{} -> {}", alt, neu));
    std::string antwort = fmt::format("Wächter: {} → {} (von {})", alt, neu, wer);
    if (an) {
        std::string gruende;
        for (const auto& g : laufzeit::waechter_hindernisse(verbindung, laufzeit::waechter_pause_pfad()))
            if (g != "Schalter aus")
                gruende += (gruende.empty() ? "" : ", ") + g;
        if (!gruende.empty())
            antwort += "\nAchtung: er arbeitet trotzdem nicht – " + gruende;
    }
    return Ergebnis(std::in_place_index<0>, std::move(antwort));
}

std::variant<std::string, std::string> rolle_pruefen(std::string_view rolle) {
    std::string_view getrimmt = lib::trimmen(rolle);
    size_t zeichen = lib::zeichen_zaehlen(getrimmt);
    if (zeichen < 1 || zeichen > 40)
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      "Bitte --von <Rolle> angeben (z. B. vscode-aufsicht).");
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::string(getrimmt));
}

std::string hilfe_text() {
    return "zelta-server ohne Argument startet den Server (nur als Dienst). Befehle neben dem laufenden "
           "Server:\n"
           "  lauf-starten --auftrag <text> | --auftrag-datei <datei|-> [--titel <t>] [--modell <m>] "
           "[--anbieter "
           "<a>] [--modus <m>] [--ort auto|pc|node] [--abo <id>] [--denk <stufe>] [--projekt <id>] [--warten "
           "<sek>] "
           "[--json] (--token-datei <d> | --token <zxpr_…>) [--server <url>]\n"
           "  lauf-status <lauf-id> [--json]                          Stand eines Laufs (root, liest die "
           "Datenbank)\n"
           "  lauf-stoppen <lauf-id> (--token-datei <d> | --token <zxpr_…>) [--server <url>]   stoppt einen "
           "Lauf "
           "des Token-Inhabers (Zustand gestoppt)\n"
           "  lauf-nachricht <lauf-id|aufgaben-id> (--text <text> | --text-datei <datei|->) (--token-datei "
           "<d> | "
           "--token <zxpr_…>) [--server <url>]   Nachricht an einen laufenden Lauf (er liest sie beim "
           "nächsten "
           "Schritt; 409 wenn fertig)\n"
           "  geraete-status <konto-email|id> [--json]                Desktop-App des Kontos verbunden? "
           "(root)\n"
           "  mein-plan <email> [--alle] [--konto <id>] [--zeitraum heute|7|30] [--teil "
           "start|zeitreihe|laeufe|modelle] [--lauf <art>/<id>]   Daten des Owner-Boards, nur lesend\n"
           "  api-schluessel neu <benutzer> [--name <n>] | liste | widerrufen <id>   API-Schlüssel für den "
           "Modell-Endpunkt /<benutzer>/v1 der öffentlichen Dienstadresse (root; der Schlüssel wird einmal "
           "gezeigt)\n"
           "  programm-token owner | neu --name <n> --email <e> [--tage 90] | liste | widerrufen <id>\n"
           "  auftrag | melden | artefakt | einstellung <schluessel> <wert> | einrichten <email> <name> | "
           "uebernahme | update-schluessel | update-ablegen | server-abo | abo-anmelden | staff-token | "
           "abo-pruefen | bedienen-probe | --probe\n"
           "  help | --help | -h                                      diese Hilfe\n";
}

int befehl_ausfuehren(const std::vector<std::string>& argumente) {
    artefakte::demo_ende_setzen(demo::beim_loeschen_beenden);
    const std::string& wort = argumente.at(1);
    if (wort == "help" || wort == "--help" || wort == "-h") {
        ausgabe(stdout, hilfe_text() + "\n");
        return 0;
    }
    if (wort == "--probe")
        return erfolg("zelta-server 0.1.0");
    auto it = befehle().find(wort);
    if (it != befehle().end())
        return it->second(argumente);
    return unbekannter_befehl(wort);
}

namespace {
int unbekannter_befehl(const std::string& wort) {
    ausgabe(stderr, fmt::format("Unbekannter Befehl „{}“ – es wurde nichts gestartet, die Datenbank blieb "
                                "unberührt.\n\n{}\n",
                                wort, hilfe_text()));
    return 2;
}
} // namespace

} // namespace programm

namespace haenge {

std::variant<std::string, std::string> schalter_setzen(SQLite::Database& verbindung, bool an,
                                                       std::string_view rolle) {
    using Ergebnis = std::variant<std::string, std::string>;
    auto geprueft = programm::rolle_pruefen(rolle);
    if (geprueft.index() == 1)
        return geprueft;
    const std::string& wer = std::get<0>(geprueft);
    std::optional<std::string> gespeichert;
    try {
        gespeichert = db::einstellung_lesen(verbindung, "waechter.haenge");
    } catch (const std::exception&) {
        gespeichert.reset();
    }
    const std::string alt = gespeichert == std::optional<std::string>("0") ? "aus" : "an";
    const std::string neu = an ? "an" : "aus";
    try {
        db::einstellung_setzen(verbindung, "waechter.haenge", an ? "1" : "0");
    } catch (const std::exception& e) {
        return Ergebnis(std::in_place_index<1>, e.what());
    }
    verwaltung::protokollieren(verbindung, std::nullopt, wer, "haenge_schalter", neu,
                               fmt::format("{} -> {}", alt, neu));
    return Ergebnis(std::in_place_index<0>, fmt::format("Hänge-Schutz: {} → {} (von {})", alt, neu, wer));
}

} // namespace haenge
