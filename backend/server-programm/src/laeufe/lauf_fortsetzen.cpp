// What happens to an outside run after its answer: the end report, the wait for a provider limit
// with its continuation, and the continuation after a server restart.
#include "basis/http_grund.hpp"
#include "laeufe/laeufe.hpp"

#include "bruecke/bruecke.hpp"
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "pool/pool.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace lauf_extern {

namespace {

using nlohmann::json;
using namespace std::chrono;

constexpr std::string_view NOTIZ = "wartet, läuft danach weiter";
constexpr std::string_view NEUSTART_GRUND = "Server neu gestartet – Antwort abgebrochen";

std::optional<std::string> text_von(const json& objekt, const char* name) {
    if (auto it = objekt.find(name); it != objekt.end() && it->is_string())
        return it->get<std::string>();
    return std::nullopt;
}

void protokoll(ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto,
               const std::optional<std::string>& wer, std::string_view aktion,
               const std::optional<std::string>& ziel, const std::optional<std::string>& ip) {
    auto db = zustand.db();
    verwaltung::protokollieren(db.verbindung(), konto, wer, aktion, ziel, ip);
}

void fehler_setzen(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                   const std::string& fehler) {
    try {
        auto db = zustand.db();
        auto& u = db.sql("UPDATE nachrichten SET fehler=?1 WHERE id=?2");
        u.bind(1, fehler);
        u.bind(2, nachricht_id);
        u.exec();
    } catch (const std::exception&) {
    }
}

// A count in the run record; missing, not a whole number or out of range counts as 0.
int64_t zaehler(const json& lauf, const char* name) {
    if (auto it = lauf.find(name); it != lauf.end() && it->is_number_integer())
        return it->get<int64_t>();
    return 0;
}

void lauf_speichern(db::Datenbank::Sperre& db, const std::string& chat_id, const json& lauf) {
    try {
        auto& u = db.sql("UPDATE chats SET lauf=?1 WHERE id=?2");
        u.bind(1, lauf.dump());
        u.bind(2, chat_id);
        u.exec();
    } catch (const std::exception&) {
    }
}

std::optional<sitzung::Konto> konto_laden(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    try {
        auto db = zustand.db();
        return sitzung::konto_laden(db, konto_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- end report

std::string status_text(long status) {
    const char* grund = basis::http_grund(status);
    return fmt::format("Antwort {} {}", status, *grund ? grund : "<unknown status code>");
}

// An http:// address must name this machine: reports carry answer texts and go nowhere unencrypted.
bool ziel_erlaubt(std::string_view url) {
    if (url.starts_with("https://"))
        return true;
    std::string_view rest = url.substr(7);
    const size_t ende = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, ende);
    if (const size_t at = host.rfind('@'); at != std::string_view::npos)
        host = host.substr(at + 1);
    if (host.starts_with("[")) {
        const size_t zu = host.find(']');
        return zu != std::string_view::npos && host.substr(1, zu - 1) == "::1";
    }
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host.starts_with("127.");
}

std::mutex& gemeldet_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<std::string>& gemeldet() {
    static std::unordered_set<std::string> s;
    return s;
}

void meldung_zustellen(std::optional<std::string> url, json koerper, ereignisse::ServerZustand zustand) {
    const auto konto = text_von(koerper, "konto");
    {
        auto db = zustand.db();
        try {
            meldung_ablegen(db.verbindung(), koerper);
        } catch (const std::exception& e) {
            std::cerr << fmt::format("lauf-meldung: Datenbank: {}\n", e.what());
            verwaltung::protokollieren(db.verbindung(), konto, std::nullopt, "lauf_melde_fehler",
                                       fmt::format("db: {}", e.what()), std::nullopt);
        }
    }
    if (!url || lib::trimmen_unicode(*url).empty())
        return;
    std::string fehler;
    if (!url->starts_with("http://") && !url->starts_with("https://")) {
        fehler = "URL muss mit http:// oder https:// beginnen";
    } else if (!ziel_erlaubt(*url)) {
        fehler = "URL mit http:// nur an diesen Rechner (127.0.0.1, ::1, localhost), sonst https://";
    } else {
        modelle::HttpAnfrage anfrage;
        anfrage.methode = "POST";
        anfrage.url = *url;
        anfrage.kopf = {{"content-type", "application/json"}};
        anfrage.koerper = koerper.dump();
        for (int versuch = 1; versuch <= 3; ++versuch) {
            if (versuch > 1)
                std::this_thread::sleep_for(wartezeiten().melde_pause * (versuch - 1));
            auto erg = modelle::http_holen(anfrage, seconds(10), 64 * 1024);
            if (erg.ausgang == modelle::HttpHolen::Ausgang::netz_fehler) {
                fehler = erg.fehler;
                continue;
            }
            if (erg.status >= 200 && erg.status <= 299)
                return;
            fehler = status_text(erg.status);
        }
    }
    std::cerr << fmt::format("lauf-meldung: URL: {}\n", fehler);
    protokoll(zustand, konto, std::nullopt, "lauf_melde_fehler", fmt::format("url: {}", fehler),
              std::nullopt);
}

// ---------------------------------------------------------------- limit wait

void nicht_fortsetzen(ereignisse::ServerZustand& zustand, const std::string& basis,
                      const std::string& nachricht_id, const std::string& konto_id,
                      const std::string& chat_id, const std::string& grund) {
    fehler_setzen(zustand, nachricht_id, fmt::format("{} – nicht fortgesetzt: {}", basis, grund));
    protokoll(zustand, konto_id, konto_id, "lauf_extern_nicht_fortgesetzt", chat_id, "limit");
    lauf_melden(zustand, chat_id);
}

std::string ohne_notiz(std::string fehler) {
    const std::string muster = fmt::format(" – {}", NOTIZ);
    for (size_t pos; (pos = fehler.find(muster)) != std::string::npos;)
        fehler.erase(pos, muster.size());
    return fehler;
}

void nach_limit_fortsetzen(ereignisse::ServerZustand zustand, std::string chat_id, std::string nachricht_id,
                           milliseconds dauer) {
    std::this_thread::sleep_for(dauer);
    std::string konto_id, fehler;
    json lauf = json::object();
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT c.konto_id, c.lauf, n.fehler, (SELECT m.id FROM nachrichten m WHERE "
                             "m.chat_id=c.id AND m.rolle='ki' AND m.meldung_von IS NULL ORDER BY m.ts DESC, "
                             "m.rowid DESC LIMIT 1) FROM chats c JOIN nachrichten n ON n.chat_id=c.id WHERE "
                             "c.id=?1 AND n.id=?2");
            s.bind(1, chat_id);
            s.bind(2, nachricht_id);
            const bool da = s.executeStep();
            const bool weiter = da && !s.getColumn(2).isNull() && !s.getColumn(3).isNull() &&
                                s.getColumn(3).getString() == nachricht_id &&
                                s.getColumn(2).getString().find(NOTIZ) != std::string::npos;
            if (weiter) {
                konto_id = s.getColumn(0).getString();
                fehler = s.getColumn(2).getString();
                if (!s.getColumn(1).isNull()) {
                    lauf = json::parse(s.getColumn(1).getString(), nullptr, false);
                    if (!lauf.is_object())
                        lauf = json::object();
                }
            }
            s.reset();
            if (!weiter)
                return;
        } catch (const std::exception&) {
            return;
        }
    }
    const std::string basis = ohne_notiz(fehler);
    const int64_t n = zaehler(lauf, "limit_fortsetzungen");
    if (n >= 10) {
        nicht_fortsetzen(zustand, basis, nachricht_id, konto_id, chat_id,
                         fmt::format("schon {} Mal nach einem Limit fortgesetzt", n));
        return;
    }
    auto konto = konto_laden(zustand, konto_id);
    if (!konto)
        return;
    lauf["limit_fortsetzungen"] = n + 1;
    lauf["limit_bis"] = nullptr;
    std::vector<Werkzeugschritt> schritte;
    {
        auto db = zustand.db();
        lauf_speichern(db, chat_id, lauf);
        schritte = werkzeugschritte_lesen(db.verbindung(), nachricht_id);
    }
    const std::string text = fortsetzung_text(basis, schritte);
    try {
        chats::lauf_senden(zustand, *konto, chat_id, text);
    } catch (const lib::Fehler& f) {
        const std::string_view code = f.kennung;
        if (code == "grenze_erreicht" || code == "pool_limit" || code == "pool_voll") {
            std::optional<std::string> frei_ab;
            try {
                auto db = zustand.db();
                auto last = pool::pool_auslastung_lesen(db, "claude", std::nullopt);
                frei_ab = text_von(last, "frei_ab");
            } catch (const std::exception&) {
            }
            limit_warten(zustand, chat_id, nachricht_id, frei_ab);
            return;
        }
        nicht_fortsetzen(zustand, basis, nachricht_id, konto_id, chat_id, f.meldung);
        return;
    } catch (const std::exception& e) {
        nicht_fortsetzen(zustand, basis, nachricht_id, konto_id, chat_id, e.what());
        return;
    }
    fehler_setzen(zustand, nachricht_id, basis + " – fortgesetzt");
    protokoll(zustand, konto_id, konto_id, "lauf_extern_fortgesetzt", chat_id,
              fmt::format("{} ({}. Fortsetzung nach Limit)", nachricht_id, n + 1));
    ereignisse::senden(zustand, konto_id, {{"art", "chats"}});
}

// ---------------------------------------------------------------- restart

struct Abgebrochen {
    std::string nachricht_id, chat_id, konto_id, lauf;
    std::optional<std::string> ort;
};

std::vector<Abgebrochen> abgebrochene_antworten_lesen(db::Datenbank::Sperre& db) {
    std::vector<Abgebrochen> zeilen;
    try {
        auto& s =
            db.sql("SELECT n.id, n.chat_id, c.konto_id, COALESCE(c.lauf,'{}'), n.ort FROM nachrichten n "
                   "JOIN chats c ON c.id=n.chat_id WHERE n.rolle='ki' AND n.zustand='abgebrochen' AND "
                   "n.fehler=?1 AND c.lauf LIKE '%\"extern\":true%' AND n.ts > "
                   "strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 day') AND n.rowid = (SELECT MAX(m.rowid) FROM "
                   "nachrichten m WHERE m.chat_id=c.id AND m.rolle='ki')");
        s.bind(1, std::string(NEUSTART_GRUND));
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), s.getColumn(3).getString(),
                              db::optional_text(s.getColumn(4))});
        s.reset();
    } catch (const std::exception&) {
        zeilen.clear();
    }
    return zeilen;
}

bool app_abwarten(const std::string& konto_id) {
    const auto ende = steady_clock::now() + wartezeiten().app_warten;
    while (true) {
        if (bruecke::geraet_name(konto_id, std::nullopt))
            return true;
        if (steady_clock::now() >= ende)
            return bruecke::geraet_name(konto_id, std::nullopt).has_value();
        std::this_thread::sleep_for(wartezeiten().app_takt);
    }
}

// One cut-off answer: continued (true), or refused with its reason, or skipped.
bool abgebrochen_fortsetzen(ereignisse::ServerZustand& zustand, const Abgebrochen& z) {
    json lauf = json::parse(z.lauf, nullptr, false);
    if (!lauf.is_object())
        lauf = json::object();
    const int64_t n = zaehler(lauf, "fortsetzungen");
    auto konto = konto_laden(zustand, z.konto_id);
    if (!konto)
        return false;
    auto ablehnen = [&](const std::string& fehler, const char* detail) {
        fehler_setzen(zustand, z.nachricht_id, fehler);
        protokoll(zustand, z.konto_id, z.konto_id, "lauf_extern_nicht_fortgesetzt", z.chat_id, detail);
        return false;
    };
    if (n >= 3)
        return ablehnen(fmt::format("{} – nicht fortgesetzt: schon {} Mal fortgesetzt", NEUSTART_GRUND, n),
                        "zu_oft");
    if (z.ort == "pc") {
        lauf["arbeitsort"] = "pc";
        if (!app_abwarten(z.konto_id))
            return ablehnen(
                fmt::format("{} – nicht fortgesetzt: Desktop-App nicht verbunden", NEUSTART_GRUND),
                "kein_geraet");
    }
    lauf["fortsetzungen"] = n + 1;
    std::vector<Werkzeugschritt> schritte;
    {
        auto db = zustand.db();
        lauf_speichern(db, z.chat_id, lauf);
        schritte = werkzeugschritte_lesen(db.verbindung(), z.nachricht_id);
    }
    try {
        chats::lauf_senden(zustand, *konto, z.chat_id, fortsetzung_text(NEUSTART_GRUND, schritte));
    } catch (const lib::Fehler& f) {
        return ablehnen(fmt::format("{} – nicht fortgesetzt: {}", NEUSTART_GRUND, f.meldung), "start_fehler");
    } catch (const std::exception& e) {
        return ablehnen(fmt::format("{} – nicht fortgesetzt: {}", NEUSTART_GRUND, e.what()), "start_fehler");
    }
    // The audit row carries the count, so a run continued again and again shows in the log.
    protokoll(zustand, z.konto_id, z.konto_id, "lauf_extern_fortgesetzt", z.chat_id,
              fmt::format("{} ({}. Fortsetzung)", z.nachricht_id, n + 1));
    ereignisse::senden(zustand, z.konto_id, {{"art", "chats"}});
    return true;
}

} // namespace

Wartezeiten& wartezeiten() {
    static Wartezeiten w;
    return w;
}

void wartezeiten_skalieren(uint64_t promille) {
    const Wartezeiten voll;
    auto mass = [promille](milliseconds d) {
        return milliseconds(d.count() * static_cast<int64_t>(promille) / 1000);
    };
    Wartezeiten& w = wartezeiten();
    w.limit_ohne_zeit = mass(voll.limit_ohne_zeit);
    w.limit_rand = mass(voll.limit_rand);
    w.limit_vorbei = mass(voll.limit_vorbei);
    w.neustart_verzug = mass(voll.neustart_verzug);
    w.app_warten = mass(voll.app_warten);
    w.app_takt = std::max(milliseconds(1), mass(voll.app_takt));
    w.melde_pause = mass(voll.melde_pause);
    w.pc_warten = mass(voll.pc_warten);
    w.pc_takt = std::max(milliseconds(1), mass(voll.pc_takt));
    w.pc_nachstart = mass(voll.pc_nachstart);
    w.bildschirm = mass(voll.bildschirm);
}

void meldung_ablegen(SQLite::Database& verbindung, const json& koerper) {
    std::string ts = text_von(koerper, "ende_at").value_or(text_von(koerper, "gestartet_at").value_or(""));
    if (ts.empty())
        ts = lib::jetzt_text();
    SQLite::Statement s(verbindung,
                        "INSERT INTO lauf_meldungen(ts, konto_id, lauf_id, nachricht_id, zustand, "
                        "nutzlast) VALUES (?1,?2,?3,?4,?5,?6)");
    s.bind(1, ts);
    int i = 2;
    for (const char* name : {"konto", "id", "nachricht", "zustand"}) {
        auto wert = text_von(koerper, name);
        wert ? s.bind(i, *wert) : s.bind(i);
        ++i;
    }
    s.bind(6, koerper.dump());
    s.exec();
}

void lauf_melden(ereignisse::ServerZustand& zustand, const std::string& chat_id) {
    std::optional<json> stand;
    std::optional<std::string> url;
    try {
        auto db = zustand.db();
        stand = lauf_stand_lesen(db.verbindung(), std::nullopt, chat_id);
        if (!stand || (*stand)["extern"] != true || (*stand)["beendet"] != true)
            return;
        url = db::einstellung_lesen(db.verbindung(), "lauf.melde_url");
    } catch (const std::exception&) {
        return;
    }
    const std::string schluessel =
        fmt::format("{}:{}", text_von(*stand, "id").value_or(""), text_von(*stand, "nachricht").value_or(""));
    {
        std::lock_guard sperre(gemeldet_mutex());
        if (!gemeldet().insert(schluessel).second)
            return;
        if (gemeldet().size() > 5000)
            gemeldet().clear();
    }
    json koerper = *stand;
    koerper["ereignis"] = "lauf_fertig";
    // The answer leaves the server: secrets and personal data in it are masked first.
    koerper["antwort"] = kuerzen(geheim::persoenliches_schwaerzen(geheim::geheimnisse_schwaerzen(
                                     text_von(*stand, "antwort").value_or(""))),
                                 2000);
    const auto konto = text_von(*stand, "konto");
    protokoll(zustand, konto, konto, "lauf_extern_ende", text_von(*stand, "id"), text_von(*stand, "zustand"));
    std::thread(meldung_zustellen, std::move(url), std::move(koerper), zustand).detach();
}

void limit_warten(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                  const std::string& nachricht_id, const std::optional<std::string>& frei_ab) {
    const int64_t jetzt = lib::jetzt_ms();
    std::optional<int64_t> bis_ms = frei_ab ? lib::rfc3339_ms(*frei_ab) : std::nullopt;
    if (!bis_ms || *bis_ms <= jetzt)
        bis_ms = jetzt + wartezeiten().limit_ohne_zeit.count();
    {
        auto db = zustand.db();
        try {
            auto& l = db.sql("SELECT lauf FROM chats WHERE id=?1");
            l.bind(1, chat_id);
            json lauf;
            if (l.executeStep() && !l.getColumn(0).isNull())
                lauf = json::parse(l.getColumn(0).getString(), nullptr, false);
            l.reset();
            if (lauf.is_object()) {
                lauf["limit_bis"] = lib::zeit_text_aus_ms(*bis_ms);
                lauf_speichern(db, chat_id, lauf);
            }
        } catch (const std::exception&) {
        }
    }
    const milliseconds dauer = *bis_ms >= jetzt ? milliseconds(*bis_ms - jetzt) + wartezeiten().limit_rand
                                                : wartezeiten().limit_vorbei;
    std::thread(nach_limit_fortsetzen, zustand, chat_id, nachricht_id, dauer).detach();
}

size_t wartende_laeufe_wieder_aufnehmen(ereignisse::ServerZustand& zustand) {
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> zeilen;
    {
        auto db = zustand.db();
        try {
            auto& s =
                db.sql("SELECT n.chat_id, n.id, json_extract(c.lauf, '$.limit_bis') FROM nachrichten n JOIN "
                       "chats c ON c.id=n.chat_id WHERE n.rolle='ki' AND n.zustand='fehler' AND "
                       "instr(n.fehler, ?1) > 0 AND c.lauf LIKE '%\"extern\":true%' AND n.ts > "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 day') AND n.rowid = (SELECT MAX(m.rowid) "
                       "FROM nachrichten m WHERE m.chat_id=c.id AND m.rolle='ki')");
            s.bind(1, std::string(NOTIZ));
            while (s.executeStep())
                zeilen.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString(),
                                    s.getColumn(2).isText()
                                        ? std::optional<std::string>(s.getColumn(2).getString())
                                        : std::nullopt);
            s.reset();
        } catch (const std::exception&) {
            zeilen.clear();
        }
    }
    for (const auto& [chat, nachricht, bis] : zeilen)
        limit_warten(zustand, chat, nachricht, bis);
    return zeilen.size();
}

void nach_neustart_fortsetzen(ereignisse::ServerZustand zustand) {
    std::this_thread::sleep_for(wartezeiten().neustart_verzug);
    if (const size_t wartend = wartende_laeufe_wieder_aufnehmen(zustand); wartend > 0)
        std::cout << fmt::format("Nach Neustart: {} Laeufe von aussen warten weiter auf ein Abo-Limit\n",
                                 wartend)
                  << std::flush;
    std::vector<Abgebrochen> zeilen;
    if (ereignisse::neustart_aufraeumen_an()) {
        auto db = zustand.db();
        zeilen = abgebrochene_antworten_lesen(db);
    }
    std::vector<std::string> fortgesetzt;
    for (const auto& z : zeilen)
        if (abgebrochen_fortsetzen(zustand, z))
            fortgesetzt.push_back(z.chat_id);
    if (!fortgesetzt.empty())
        std::cout << fmt::format("Fortgesetzt nach Neustart: {} Laeufe von aussen ({})\n", fortgesetzt.size(),
                                 fmt::join(fortgesetzt, ", "))
                  << std::flush;
}

} // namespace lauf_extern
