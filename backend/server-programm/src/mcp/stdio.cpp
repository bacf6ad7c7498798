// MCP servers as child programs: the command, the start in a process group of its own with an
// allowlisted environment, one JSON-RPC message per line, the collected error output and the crash
// text. The child runs under the shared launcher on a thread of its own, which drains standard
// output and error all the time, so writing a large request can never deadlock the pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "mcp/kanal.hpp"
#include "werkzeug_katalog.hpp"

extern char** environ;

namespace mcp {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using lib::PipeSperre;

bool skript_endung(std::string_view p) {
    return p.size() >= 4 && (p.ends_with(".cmd") || p.ends_with(".bat"));
}

std::string einfach_quotieren(std::string_view teil) {
    std::string aus = "'";
    for (char c : teil) {
        if (c == '\'')
            aus += "'\\''";
        else
            aus += c;
    }
    return aus + "'";
}

std::optional<std::string> im_pfad_suchen(const std::string& name, const std::string& pfad) {
    size_t start = 0;
    while (start <= pfad.size()) {
        size_t ende = pfad.find(':', start);
        if (ende == std::string::npos)
            ende = pfad.size();
        std::string ordner = pfad.substr(start, ende - start);
        if (!ordner.empty()) {
            std::string kandidat = ordner + "/" + name;
            if (::access(kandidat.c_str(), X_OK) == 0 && !fs::is_directory(kandidat))
                return kandidat;
        }
        start = ende + 1;
    }
    return std::nullopt;
}

std::string code_text(const basis::ProzessErgebnis& e) {
    if (e.signal != 0)
        return fmt::format("signal: {}", e.signal);
    return std::to_string(static_cast<int32_t>(e.exit_code));
}

// Appends one line of error output and keeps at most the last 4000 bytes once 8000 are passed.
void fehlerzeile_anhaengen(std::string& text, std::string_view zeile) {
    text.append(zeile);
    text.push_back('\n');
    if (text.size() > 8000) {
        size_t schnitt = text.size() - 4000;
        while (schnitt < text.size() && (static_cast<unsigned char>(text[schnitt]) & 0xC0) == 0x80)
            ++schnitt;
        text.erase(0, schnitt);
    }
}

void lese_ende_schliessen(StdioTeil& teil) {
    int fd = teil.lese_ende.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// Writes the whole text before the deadline; false when the pipe broke, nullopt when time ran out.
std::optional<bool> ganz_schreiben(int fd, std::string_view text, Uhr::time_point frist) {
    PipeSperre sperre;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(frist - Uhr::now()).count();
        if (rest <= 0)
            return std::nullopt;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(rest, 200)));
    }
    return true;
}

// An object whose id is the integer JSON number of the request (never 7.0, never "7").
bool id_passt(const json& nachricht, uint64_t id) {
    if (!nachricht.is_object())
        return false;
    auto i = nachricht.find("id");
    return i != nachricht.end() && (i->is_number_unsigned() || i->is_number_integer()) &&
           i->get<int64_t>() >= 0 && i->get<uint64_t>() == id;
}

Austausch fehler_austausch(std::string text) {
    Austausch a;
    a.fehler = std::move(text);
    return a;
}

} // namespace

std::vector<std::string> erbe_umgebung() {
    auto liste = lib::umgebung_uebernehmen({"PATH", "HOME", "USER", "LOGNAME", "LANG", "TZ", "TMPDIR"});
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LC_", 3) == 0)
            liste.emplace_back(*e);
    return liste;
}

Ausgang<Befehl> stdio_befehl_bauen(const std::vector<std::string>& befehl) {
    if (befehl.empty())
        return Ausgang<Befehl>::schlecht("Kein Befehl angegeben.");
    const std::string& prog = befehl[0];
    std::vector<std::string> rest(befehl.begin() + 1, befehl.end());
    bool skript = skript_endung(prog) || prog == "npx" || prog == "npm" || prog == "pnpm" || prog == "yarn";
    std::string stamm = prog;
    while (stamm.ends_with(".cmd"))
        stamm.resize(stamm.size() - 4);
    while (stamm.ends_with(".bat"))
        stamm.resize(stamm.size() - 4);
    if (skript && stamm != "npx" && stamm != "npm")
        return Ausgang<Befehl>::schlecht(
            fmt::format("„{}“ ist ein Windows-Skript (.cmd/.bat) und bräuchte cmd.exe – das startet Zelta OS "
                        "nicht. Bitte ein .exe-Programm oder npx/npm nutzen.",
                        prog));
    // The child is planned as the shell tool's children are: one plain program call, found on the
    // PATH with the installed tools first.
    std::string zeile = einfach_quotieren(skript ? stamm : prog);
    for (const auto& r : rest)
        zeile += " " + einfach_quotieren(r);
    auto plan = werkzeug_katalog::befehl_planen(zeile);
    if (plan)
        return Ausgang<Befehl>::gut(Befehl{plan->programm.string(), std::move(plan->argumente),
                                           werkzeug_katalog::pfad_mit_werkzeugen()});
    // A name the plan does not find (or a built-in's name) is started as given; the start reports
    // what is missing.
    if (!skript)
        return Ausgang<Befehl>::gut(Befehl{prog, std::move(rest), std::nullopt});
    // The plan leaves shell scripts to the built-in shell; an npx that is one still starts as a
    // program of its own, found on the same PATH.
    auto pfad = werkzeug_katalog::pfad_mit_werkzeugen();
    if (!pfad)
        pfad = lib::umgebung_lesen("PATH");
    auto gefunden = pfad ? im_pfad_suchen(stamm, *pfad) : std::nullopt;
    if (!gefunden)
        return Ausgang<Befehl>::schlecht(
            fmt::format("„{}“ braucht node – bitte zuerst werkzeug_einrichten node.", stamm));
    return Ausgang<Befehl>::gut(Befehl{*gefunden, std::move(rest), pfad});
}

StdioTeil::~StdioTeil() {
    stopp.request_stop();
    if (eingabe >= 0)
        ::close(eingabe);
    if (faden.joinable())
        faden.join();
    lese_ende_schliessen(*this);
}

Ausgang<std::unique_ptr<StdioTeil>> stdio_starten(const std::string& name, const StdioDaten& daten) {
    using R = Ausgang<std::unique_ptr<StdioTeil>>;
    auto befehl = stdio_befehl_bauen(daten.befehl);
    if (!befehl.ok())
        return R::schlecht(befehl.fehler);

    // The environment: the allowlisted names of the server's own, the command's PATH, then the
    // configured pairs in order (a later one of the same name wins).
    std::vector<std::pair<std::string, std::string>> umgebung;
    auto setzen = [&](const std::string& n, const std::string& w) {
        for (auto& [name_, wert] : umgebung)
            if (name_ == n) {
                wert = w;
                return;
            }
        umgebung.emplace_back(n, w);
    };
    for (const auto& e : erbe_umgebung()) {
        auto gleich = e.find('=');
        if (gleich != std::string::npos)
            setzen(e.substr(0, gleich), e.substr(gleich + 1));
    }
    if (befehl.wert->pfad)
        setzen("PATH", *befehl.wert->pfad);
    for (const auto& [n, w] : daten.umgebung)
        setzen(n, w);

    auto teil = std::make_unique<StdioTeil>();
    teil->stand = std::make_shared<StdioStand>();
    int rohr[2];
    if (::pipe2(rohr, O_CLOEXEC) != 0)
        return R::schlecht(fmt::format("MCP-Server „{}“ startet nicht ({}): {}", name, daten.befehl[0],
                                       std::strerror(errno)));
    teil->lese_ende = rohr[0];
    teil->eingabe = rohr[1];
    ::fcntl(rohr[1], F_SETFL, ::fcntl(rohr[1], F_GETFL) | O_NONBLOCK);

    auto auftrag = std::make_shared<basis::ProzessAuftrag>();
    auftrag->programm = befehl.wert->programm;
    auftrag->argumente = befehl.wert->argumente;
    for (const auto& [n, w] : umgebung)
        auftrag->umgebung.push_back(n + "=" + w);
    if (daten.ordner) {
        std::error_code f;
        fs::create_directories(*daten.ordner, f);
        auftrag->ordner = daten.ordner->string();
    }
    auftrag->eingabe = basis::Eingabe::fd;
    auftrag->eingabe_fd = rohr[0];
    auftrag->stopp = teil->stopp.get_token();
    // After the child's own end its helpers may hold the pipes a moment longer; then the group goes.
    auftrag->nachlauf = std::chrono::milliseconds(100);
    auftrag->behalten_max = 0;
    const size_t grenze = grenzen().bytes_max;
    std::weak_ptr<StdioStand> schwach = teil->stand;
    StdioTeil* roh = teil.get();
    auftrag->halt = [schwach, roh] {
        auto st = schwach.lock();
        if (!st)
            return true;
        std::lock_guard s(st->mutex);
        if (!st->gestartet) {
            // The child holds its copy of the input's reading end now; ours would keep writes from
            // ever failing once the child has gone.
            lese_ende_schliessen(*roh);
            st->gestartet = true;
            st->cv.notify_all();
        }
        return st->zu_gross;
    };
    auftrag->ausgabe_empfang = [schwach, grenze](std::string_view d) {
        auto st = schwach.lock();
        if (!st)
            return;
        std::lock_guard s(st->mutex);
        while (!d.empty()) {
            auto nl = d.find('\n');
            if (nl == std::string_view::npos) {
                st->teil.append(d);
                break;
            }
            st->teil.append(d.substr(0, nl));
            st->gepuffert += st->teil.size();
            st->zeilen.push_back(std::move(st->teil));
            st->teil.clear();
            d.remove_prefix(nl + 1);
        }
        if (st->teil.size() > grenze || st->gepuffert > grenze)
            st->zu_gross = true;
        st->cv.notify_all();
    };
    auftrag->fehler_empfang = [schwach](std::string_view d) {
        auto st = schwach.lock();
        if (!st)
            return;
        std::lock_guard s(st->mutex);
        while (!d.empty()) {
            auto nl = d.find('\n');
            if (nl == std::string_view::npos) {
                st->fehler_teil.append(d);
                if (st->fehler_teil.size() > 8000)
                    st->fehler_teil.erase(0, st->fehler_teil.size() - 4000);
                break;
            }
            st->fehler_teil.append(d.substr(0, nl));
            fehlerzeile_anhaengen(st->fehlerausgabe, st->fehler_teil);
            st->fehler_teil.clear();
            d.remove_prefix(nl + 1);
        }
    };
    auto stand = teil->stand;
    teil->faden = std::thread([auftrag, stand] {
        auto e = basis::prozess_ausfuehren(*auftrag);
        std::lock_guard s(stand->mutex);
        if (e.ende == basis::ProzessEnde::nicht_gestartet)
            stand->start_fehler = e.fehler.message();
        if (!stand->fehler_teil.empty()) {
            fehlerzeile_anhaengen(stand->fehlerausgabe, stand->fehler_teil);
            stand->fehler_teil.clear();
        }
        stand->code = code_text(e);
        stand->beendet = true;
        stand->cv.notify_all();
    });
    {
        std::unique_lock s(stand->mutex);
        stand->cv.wait(s, [&] { return stand->gestartet || stand->beendet; });
        if (!stand->start_fehler.empty())
            return R::schlecht(fmt::format("MCP-Server „{}“ startet nicht ({}): {}", name, daten.befehl[0],
                                           stand->start_fehler));
    }
    return R::gut(std::move(teil));
}

bool verbindung_lebt(McpKanal& kanal) {
    if (!kanal.stdio)
        return true;
    std::lock_guard s(kanal.stdio->stand->mutex);
    return !kanal.stdio->stand->beendet && !kanal.stdio->stand->zu_gross;
}

std::string absturz_text_bauen(StdioTeil& teil, const std::string& name) {
    std::string code = "–", rest;
    {
        std::lock_guard s(teil.stand->mutex);
        if (teil.stand->beendet)
            code = teil.stand->code;
        rest = ende_kuerzen(teil.stand->fehlerausgabe, 600);
    }
    std::string text = fmt::format("MCP-Server „{}“ ist abgestürzt (Exit-Code {}).", name, code);
    if (!rest.empty())
        text += fmt::format(" Letzte Fehlerausgabe: {}", rest);
    text += " Das OS läuft weiter; der nächste Aufruf startet den Server neu.";
    return geheim::geheimnisse_schwaerzen(text);
}

std::string zu_gross_text(const std::string& name) {
    return fmt::format("MCP-Server „{}“: Antwort zu groß.", name);
}

namespace {

// Waits briefly for a child whose output broke, so that the crash text can name its code.
void kurz_auf_ende_warten(StdioTeil& teil) {
    std::unique_lock s(teil.stand->mutex);
    teil.stand->cv.wait_for(s, std::chrono::milliseconds(500), [&] { return teil.stand->beendet; });
}

// A request of the server to this client gets the refusal every client owes it.
void anfrage_ablehnen(StdioTeil& teil, const json& anfrage, Uhr::time_point frist) {
    json antwort = {{"error", {{"code", -32601}, {"message", "vom Client nicht unterstützt"}}},
                    {"id", anfrage.at("id")},
                    {"jsonrpc", "2.0"}};
    ganz_schreiben(teil.eingabe, antwort.dump() + "\n", frist);
}

Austausch stdio_austausch(McpKanal& kanal, const json& anfrage, std::optional<uint64_t> id,
                          Uhr::time_point frist, const Abbruch& abbruch) {
    StdioTeil& teil = *kanal.stdio;
    auto geschrieben = ganz_schreiben(
        teil.eingabe, anfrage.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", frist);
    if (!geschrieben) {
        Austausch a;
        a.zeit_um = true;
        return a;
    }
    if (!*geschrieben)
        return fehler_austausch(absturz_text_bauen(teil, kanal.name));
    if (!id)
        return Austausch{json(nullptr), {}, false, false};
    for (;;) {
        std::string zeile;
        {
            std::unique_lock s(teil.stand->mutex);
            auto bereit = [&] {
                return !teil.stand->zeilen.empty() || teil.stand->beendet || teil.stand->zu_gross;
            };
            bool da = false;
            while (!(da = teil.stand->cv.wait_until(
                         s, abbruch ? std::min(frist, Uhr::now() + ABBRUCH_TAKT) : frist, bereit)) &&
                   Uhr::now() < frist)
                if (abbruch && abbruch()) {
                    Austausch a;
                    a.abgebrochen = true;
                    return a;
                }
            if (teil.stand->zu_gross) {
                Austausch a;
                a.zu_gross = true;
                a.fehler = zu_gross_text(kanal.name);
                return a;
            }
            if (!da) {
                Austausch a;
                a.zeit_um = true;
                return a;
            }
            if (teil.stand->zeilen.empty()) {
                s.unlock();
                return fehler_austausch(absturz_text_bauen(teil, kanal.name));
            }
            zeile = std::move(teil.stand->zeilen.front());
            teil.stand->zeilen.pop_front();
            teil.stand->gepuffert -= std::min(teil.stand->gepuffert, zeile.size());
        }
        if (!lib::utf8_gueltig(zeile)) {
            kurz_auf_ende_warten(teil);
            return fehler_austausch(absturz_text_bauen(teil, kanal.name));
        }
        std::string getrimmt = lib::trimmen_unicode(zeile);
        if (getrimmt.empty())
            continue;
        json wert = lib::json_fremd_lesen(getrimmt);
        if (wert.is_discarded())
            continue;
        std::vector<json> elemente;
        if (wert.is_array())
            elemente.assign(wert.begin(), wert.end());
        else
            elemente.push_back(std::move(wert));
        for (auto& e : elemente) {
            if (!e.is_object())
                continue;
            auto i = e.find("id");
            if (id_passt(e, *id) && (e.contains("result") || e.contains("error")))
                return Austausch{std::move(e), {}, false, false};
            if (e.contains("method") && i != e.end())
                anfrage_ablehnen(teil, e, frist);
        }
    }
}

} // namespace

Austausch anfrage_senden(McpKanal& kanal, const json& anfrage, uint64_t id, Uhr::time_point frist,
                         const Abbruch& abbruch) {
    if (kanal.http) {
        auto e = http_senden(*kanal.http, kanal.name, anfrage, frist, abbruch);
        // A server that restarted has forgotten the session: a new one, and the request once more.
        if (e.sitzung_weg && anfrage.value("method", "") != "initialize") {
            kanal.http->sitzung_id.reset();
            kanal.http->protokoll.reset();
            auto neu = handschlag(kanal);
            if (!neu.ok())
                return fehler_austausch(neu.fehler);
            e = http_senden(*kanal.http, kanal.name, anfrage, frist, abbruch);
        }
        if (!e.ok) {
            Austausch a;
            a.fehler = e.fehler;
            a.zeit_um = e.zeit_um;
            a.zu_gross = e.zu_gross;
            a.abgebrochen = e.abgebrochen;
            return a;
        }
        for (auto& n : e.nachrichten)
            if (id_passt(n, id))
                return Austausch{std::move(n), {}, false, false};
        return fehler_austausch(fmt::format("MCP-Server „{}“: keine Antwort auf die Anfrage.", kanal.name));
    }
    return stdio_austausch(kanal, anfrage, id, frist, abbruch);
}

Austausch benachrichtigen(McpKanal& kanal, const json& nachricht, Uhr::time_point frist) {
    if (kanal.http) {
        auto e = http_senden(*kanal.http, kanal.name, nachricht, frist);
        Austausch a;
        if (e.ok)
            a.antwort = json(nullptr);
        a.fehler = e.fehler;
        a.zeit_um = e.zeit_um;
        a.zu_gross = e.zu_gross;
        return a;
    }
    return stdio_austausch(kanal, nachricht, std::nullopt, frist, {});
}

} // namespace mcp
