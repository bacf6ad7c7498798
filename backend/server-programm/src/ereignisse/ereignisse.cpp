#include "ereignisse/ereignisse.hpp"

#include "lib/lib.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ereignisse {

// ---------------------------------------------------------------- event bus

void EreignisSender::senden(const std::string& konto_id, nlohmann::json inhalt) {
    std::shared_lock sperre(mutex_);
    auto it = ringe_.find(konto_id);
    if (it == ringe_.end())
        return;
    auto rahmen = std::make_shared<const std::string>(ereignis_rahmen(inhalt));
    it->second.senden(
        Ereignis{konto_id, std::make_shared<const nlohmann::json>(std::move(inhalt)), std::move(rahmen)});
}

EreignisSender::Empfaenger EreignisSender::abonnieren(const std::string& konto_id) {
    std::unique_lock sperre(mutex_);
    // Rings of accounts whose receivers are all gone are dropped once the map has doubled since
    // the last sweep, so the sweep costs little per subscription.
    if (ringe_.size() >= 2 * ringe_nach_aufraeumen_ + 16) {
        std::erase_if(ringe_, [](const auto& paar) { return paar.second.empfaenger() == 0; });
        ringe_nach_aufraeumen_ = ringe_.size();
    }
    auto [it, neu] = ringe_.try_emplace(konto_id, kapazitaet_);
    return Empfaenger(it->second.abonnieren());
}

std::optional<Ereignis> EreignisSender::Empfaenger::empfangen(std::chrono::milliseconds warten,
                                                              uint64_t* verpasst) {
    Ereignis e;
    if (e_.empfangen(warten, e, verpasst) != lib::Rundfunk<Ereignis>::Ergebnis::wert)
        return std::nullopt;
    return e;
}

// ---------------------------------------------------------------- key file

namespace {

std::runtime_error io_fehler(const std::string& was, int nummer) {
    return std::runtime_error(fmt::format("{}: {}", was, std::strerror(nummer)));
}

std::optional<std::string> datei_lesen(const std::string& pfad) {
    int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw io_fehler("Schluesseldatei " + pfad, errno);
    }
    std::string inhalt;
    char puffer[64];
    for (;;) {
        ssize_t n = ::read(fd, puffer, sizeof puffer);
        if (n < 0) {
            int nummer = errno;
            ::close(fd);
            throw io_fehler("Schluesseldatei " + pfad, nummer);
        }
        if (n == 0)
            break;
        inhalt.append(puffer, static_cast<size_t>(n));
        if (inhalt.size() > 1024)
            break; // far too long anyway
    }
    ::close(fd);
    return inhalt;
}

Schluessel aus_text(const std::string& inhalt) {
    if (inhalt.size() != 32)
        throw std::runtime_error("Schluesseldatei hat falsche Laenge");
    Schluessel s;
    std::memcpy(s.data(), inhalt.data(), 32);
    return s;
}

} // namespace

Schluessel schluessel_laden(const std::string& pfad) {
    if (auto inhalt = datei_lesen(pfad))
        return aus_text(*inhalt);

    // Write the new key under a temporary name with mode 0600, then link it to the final name:
    // link never replaces an existing file, so of two processes starting at once exactly one
    // key wins and the other reads it.
    Schluessel neu;
    lib::zufall_bytes(neu.data(), neu.size());
    std::string vorlaeufig = pfad + ".neu-" + lib::zufall_kennung(6);
    int fd = ::open(vorlaeufig.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw io_fehler("Schluesseldatei " + pfad, errno);
    ssize_t geschrieben = ::write(fd, neu.data(), neu.size());
    int nummer = errno;
    bool ok = geschrieben == static_cast<ssize_t>(neu.size()) && ::fsync(fd) == 0;
    if (!ok && geschrieben == static_cast<ssize_t>(neu.size()))
        nummer = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(vorlaeufig.c_str());
        throw io_fehler("Schluesseldatei " + pfad, nummer);
    }
    int verknuepft = ::link(vorlaeufig.c_str(), pfad.c_str());
    nummer = errno;
    ::unlink(vorlaeufig.c_str());
    if (verknuepft == 0)
        return neu;
    if (nummer == EEXIST) {
        if (auto inhalt = datei_lesen(pfad))
            return aus_text(*inhalt);
    }
    throw io_fehler("Schluesseldatei " + pfad, nummer);
}

// ---------------------------------------------------------------- restart repair

const char* const DAUER_BIS_LETZTE_SPUR =
    "MAX(0, CAST(ROUND((MAX(julianday(nachrichten.ts), "
    "COALESCE((SELECT MAX(julianday(r.start_at) + COALESCE(r.dauer_ms, 0) / 86400000.0) FROM modell_runden r "
    "WHERE r.nachricht_id = nachrichten.id), 0), "
    "COALESCE((SELECT MAX(julianday(w.ts) + COALESCE(w.dauer_ms, 0) / 86400000.0) FROM werkzeug_aufrufe w "
    "WHERE w.nachricht_id = nachrichten.id), 0)) - julianday(nachrichten.ts)) * 86400000) AS INTEGER))";

bool neustart_aufraeumen_an() {
    const char* wert = std::getenv("ZELTA_NEUSTART_AUFRAEUMEN");
    return !(wert && std::strcmp(wert, "0") == 0);
}

int64_t totp_geheimnisse_versiegeln(const Schluessel& schluessel, SQLite::Database& verbindung) {
    int64_t summe = 0;
    for (const char* spalte : {"totp_geheimnis", "totp_neu"}) {
        std::vector<std::pair<std::string, std::string>> zeilen;
        {
            SQLite::Statement abfrage(
                verbindung, fmt::format("SELECT id, {0} FROM konten WHERE {0} IS NOT NULL AND {0} NOT "
                                        "LIKE 'v1:%'",
                                        spalte));
            while (abfrage.executeStep())
                zeilen.emplace_back(abfrage.getColumn(0).getString(), abfrage.getColumn(1).getString());
        }
        SQLite::Statement aendern(verbindung,
                                  fmt::format("UPDATE konten SET {0}=?1 WHERE id=?2 AND {0}=?3", spalte));
        for (const auto& [id, wert] : zeilen) {
            std::string versiegelt = geheim::versiegeln(schluessel, wert);
            auto zurueck = geheim::oeffnen(schluessel, versiegelt);
            if (!zurueck || *zurueck != wert)
                continue;
            aendern.reset();
            aendern.bind(1, versiegelt);
            aendern.bind(2, id);
            aendern.bind(3, wert);
            summe += aendern.exec();
        }
    }
    return summe;
}

int64_t offene_werkzeuge_abbrechen(SQLite::Database& verbindung,
                                   const std::optional<std::string>& nachricht_id) {
    if (nachricht_id) {
        SQLite::Statement s(verbindung, "UPDATE werkzeug_aufrufe SET zustand='fehler', ergebnis=?1 || "
                                        "COALESCE(char(10) || ergebnis, '') WHERE zustand='laeuft' AND "
                                        "nachricht_id=?2");
        s.bind(1, WERKZEUG_ABGEBROCHEN);
        s.bind(2, *nachricht_id);
        return s.exec();
    }
    SQLite::Statement s(verbindung,
                        "UPDATE werkzeug_aufrufe SET zustand='fehler', ergebnis=?1 || "
                        "COALESCE(char(10) || ergebnis, '') WHERE zustand='laeuft' AND nachricht_id IN "
                        "(SELECT id FROM nachrichten WHERE zustand<>'laeuft')");
    s.bind(1, WERKZEUG_ABGEBROCHEN);
    return s.exec();
}

int64_t helfer_warten_beenden(SQLite::Database& verbindung) {
    SQLite::Statement s(
        verbindung,
        "UPDATE werkzeug_aufrufe SET ergebnis=ergebnis || char(10) || ?2 WHERE name='helfer_beauftragen' AND "
        "zustand='fehler' AND ergebnis LIKE ?1 || '%' AND ergebnis NOT LIKE '%' || ?2 || '%' AND "
        "EXISTS(SELECT 1 "
        "FROM aufgaben h JOIN aufgaben m ON m.id=h.eltern_id WHERE "
        "m.nachricht_id=werkzeug_aufrufe.nachricht_id AND "
        "h.quelle='manager' AND h.text=json_extract(werkzeug_aufrufe.args, '$.auftrag') AND h.zustand IN "
        "('wartet','laeuft','braucht_dich'))");
    s.bind(1, WERKZEUG_ABGEBROCHEN);
    s.bind(2,
           "Der Server wurde neu gestartet; dein Warten ist beendet, der Helfer arbeitet aber weiter. Sein "
           "Ergebnis kommt als Meldung [Unterlauf] zu dir. Diesen Teil NICHT noch einmal beauftragen; starte "
           "stattdessen andere unabhängige Teile oder prüfe mit stand/arbeit_stand.");
    return s.exec();
}

int64_t freigaben_nach_neustart_schliessen(SQLite::Database& verbindung) {
    return verbindung.exec(
        "UPDATE werkzeug_aufrufe SET zustand='fehler', ergebnis=COALESCE(ergebnis, 'Server neu "
        "gestartet – Freigabe nicht mehr offen.') WHERE zustand='wartet' AND "
        "COALESCE(nachricht_id,'') NOT IN (SELECT id FROM nachrichten WHERE zustand='laeuft')");
}

void neustart_aufraeumen(SQLite::Database& verbindung) {
    verbindung.exec(
        "UPDATE nachrichten SET tokens_ein=(SELECT SUM(tokens_ein) FROM modell_runden r WHERE "
        "r.nachricht_id=nachrichten.id), tokens_aus=(SELECT SUM(tokens_aus) FROM modell_runden r WHERE "
        "r.nachricht_id=nachrichten.id), tokens_cache=(SELECT SUM(tokens_cache) FROM modell_runden r WHERE "
        "r.nachricht_id=nachrichten.id), tokens_cache_neu=(SELECT SUM(tokens_cache_neu) FROM modell_runden r "
        "WHERE "
        "r.nachricht_id=nachrichten.id) WHERE zustand='laeuft' AND tokens_ein IS NULL AND id IN (SELECT "
        "nachricht_id FROM modell_runden)");
    {
        std::string sql =
            fmt::format("UPDATE nachrichten SET zustand='abgebrochen', fehler=COALESCE(fehler, ?1), "
                        "dauer_ms={} WHERE zustand='laeuft'",
                        DAUER_BIS_LETZTE_SPUR);
        SQLite::Statement s(verbindung, sql);
        s.bind(1, "Server neu gestartet – Antwort abgebrochen");
        s.exec();
    }
    offene_werkzeuge_abbrechen(verbindung, std::nullopt);
    {
        // A review's run lives only in its server process, like a research run.
        SQLite::Statement s(verbindung, "UPDATE reviews SET zustand='fehler', fehler=?1, ende_at=?2 WHERE "
                                        "zustand='laeuft'");
        s.bind(1, "Server neu gestartet – Review abgebrochen.");
        s.bind(2, lib::jetzt_text());
        s.exec();
    }
    {
        // A research run lives only in its server process: a row still running lost its run.
        SQLite::Statement s(verbindung, "UPDATE recherchen SET zustand='fehler', meldung=?1, ende_at=?2 "
                                        "WHERE zustand='laeuft'");
        s.bind(1, "Server neu gestartet.");
        s.bind(2, lib::jetzt_text());
        s.exec();
    }
    try {
        helfer_warten_beenden(verbindung);
    } catch (...) {
        // The note for waiting managers is a courtesy; the start goes on without it.
    }
    verbindung.exec(
        "UPDATE aufgaben SET zustand='gestoppt' WHERE zustand='braucht_dich' AND ((fehler IS NOT NULL AND "
        "(fehler "
        "LIKE 'Prüfer nicht ok%' OR fehler LIKE 'Nach 3 Fix-Versuchen%')) OR ergebnis LIKE 'Nicht fertig "
        "nach 2 "
        "Fix-Runden%');"
        "UPDATE aufgaben SET versuche=versuche+1, letzter_fehler='Server neu gestartet', wartet_bis=NULL, "
        "zustand=CASE WHEN versuche+1 > 3 THEN 'braucht_dich' ELSE 'wartet' END, fehler=CASE WHEN versuche+1 "
        "> 3 "
        "THEN 'Nach 3 Fix-Versuchen gestoppt: Server neu gestartet' ELSE NULL END WHERE "
        "zustand='braucht_dich' AND "
        "fehler IS NULL;"
        "UPDATE aufgaben SET letzter_fehler='Server neu gestartet', wartet_bis=NULL, zustand='wartet' WHERE "
        "zustand='laeuft' AND fehler IS NULL;");
    freigaben_nach_neustart_schliessen(verbindung);
    {
        SQLite::Statement s(verbindung,
                            "UPDATE rollen_laeufe SET zustand='gestoppt', ende_at=COALESCE(ende_at, ?1) "
                            "WHERE zustand='laeuft'");
        s.bind(1, lib::jetzt_text());
        s.exec();
    }
    {
        SQLite::Statement s(verbindung,
                            "UPDATE workflow_laeufe SET zustand='fehler', meldung='Server neu gestartet "
                            "– Lauf abgebrochen.', ende_at=COALESCE(ende_at, ?1) WHERE zustand='laeuft'");
        s.bind(1, lib::jetzt_text());
        s.exec();
    }
    verbindung.exec("UPDATE workflow_schritte SET zustand='gestoppt' WHERE zustand IN "
                    "('arbeitet','braucht_dich','wartet')");
    {
        // A computer-use run steps only inside its server process: an open one lost its task.
        SQLite::Statement s(verbindung, "UPDATE bedien_laeufe SET zustand='fehler', ergebnis='Server neu "
                                        "gestartet', ende_at=?1 WHERE zustand IN "
                                        "('wartet_freigabe','laeuft','pausiert')");
        s.bind(1, lib::jetzt_text());
        s.exec();
    }
    verbindung.exec(
        "UPDATE nachrichten SET pruefung='{\"geprueft\":false,\"ungeprueft\":true}' WHERE pruefung "
        "LIKE '{\"laeuft\":true%'");
}

bool fremder_planer_lebt(SQLite::Database& verbindung) {
    SQLite::Statement abfrage(verbindung, "SELECT besitzer FROM leader WHERE name='planer' AND bis > ?1");
    abfrage.bind(1, lib::jetzt_text());
    if (!abfrage.executeStep())
        return false;
    std::string besitzer = abfrage.getColumn(0).getString();
    // The owner text begins with the holder's process id.
    size_t strich = besitzer.find('-');
    std::string pid_text = besitzer.substr(0, strich);
    if (pid_text.empty() || pid_text.size() > 9 ||
        pid_text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid <= 0 || pid == ::getpid())
        return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// ---------------------------------------------------------------- constructors

namespace {

ServerZustand zusammenbauen(SQLite::Database verbindung, ereignisse::ServerKonfig konfig,
                            Schluessel schluessel) {
    ServerZustand z;
    z.datenbank = std::make_shared<db::Datenbank>(std::move(verbindung));
    z.konfig_zeiger = std::make_shared<const ereignisse::ServerKonfig>(std::move(konfig));
    z.schluessel = std::make_shared<const Schluessel>(schluessel);
    z.laeufe = std::make_shared<Laufregister>();
    z.mcp_laeufe =
        std::make_shared<Geschuetzt<std::unordered_map<std::string, std::shared_ptr<agent::McpLauf>>>>();
    z.ereignisse = std::make_shared<EreignisSender>(512);
    z.laeuft_aus = std::make_shared<std::atomic<bool>>(false);
    return z;
}

} // namespace

ServerZustand zustand_anlegen(const std::string& datenbank_pfad, ereignisse::ServerKonfig konfig) {
    SQLite::Database verbindung = db::oeffnen(datenbank_pfad);
    Schluessel schluessel = schluessel_laden(datenbank_pfad + ".schluessel");
    return zusammenbauen(std::move(verbindung), std::move(konfig), schluessel);
}

ServerZustand zustand_starten(const std::string& datenbank_pfad, ereignisse::ServerKonfig konfig) {
    SQLite::Database verbindung = db::oeffnen(datenbank_pfad);
    Schluessel schluessel = schluessel_laden(datenbank_pfad + ".schluessel");
    try {
        totp_geheimnisse_versiegeln(schluessel, verbindung);
    } catch (...) {
        // A failed sealing leaves the values as they were; the next start tries again.
    }
    // A second server process on the same database (bound to another address) must not end the
    // answers and tasks that the first one is running.
    if (neustart_aufraeumen_an() && !fremder_planer_lebt(verbindung))
        neustart_aufraeumen(verbindung);
    return zusammenbauen(std::move(verbindung), std::move(konfig), schluessel);
}

} // namespace ereignisse
