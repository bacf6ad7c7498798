// The overview figures of one account: a day grid in Berlin days, tiles per top-level project,
// what waits for the owner and for acceptance.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "mein_plan/mein_plan.hpp"
#include "pool/pool.hpp"
#include "zugang/zugang.hpp"

namespace mein_plan {

using nlohmann::json;

namespace {

// Days since 1970-01-01.
int64_t tag_nummer(const Tag& t) {
    const std::chrono::year_month_day d{std::chrono::year{t.jahr}, std::chrono::month{t.monat},
                                        std::chrono::day{t.tag}};
    return std::chrono::sys_days{d}.time_since_epoch().count();
}

// The day index of a time stamp text in the grid, or nothing.
std::optional<size_t> index_aus_zeit(const Zeitraster& r, int64_t tag0, std::string_view zeit) {
    const auto ms = lib::rfc3339_ms(zeit);
    if (!ms)
        return std::nullopt;
    const int64_t i = tag_nummer(berliner_tag(Zeitpunkt{std::chrono::milliseconds{*ms}})) - tag0;
    if (i < 0 || i >= r.n)
        return std::nullopt;
    return static_cast<size_t>(i);
}

// The day index of a day key ("YYYY-MM-DD", or an hour "YYYY-MM-DDTHH" in UTC) in the grid.
std::optional<size_t> index_aus_tag(const Zeitraster& r, int64_t tag0, std::string_view tag) {
    const auto t = lokaler_tag(tag);
    if (!t)
        return std::nullopt;
    const int64_t i = tag_nummer(*t) - tag0;
    if (i < 0 || i >= r.n)
        return std::nullopt;
    return static_cast<size_t>(i);
}

struct TokenTeile {
    int64_t os = 0, os_ausgabe = 0, os_cache = 0, vscode = 0, vscode_ausgabe = 0, vscode_cache = 0;
    TokenTeile& operator+=(const TokenTeile& o) {
        os += o.os, os_ausgabe += o.os_ausgabe, os_cache += o.os_cache;
        vscode += o.vscode, vscode_ausgabe += o.vscode_ausgabe, vscode_cache += o.vscode_cache;
        return *this;
    }
};

json token_teile(const TokenTeile& t) {
    return {{"os", t.os},
            {"os_ausgabe", t.os_ausgabe},
            {"os_cache", t.os_cache},
            {"vscode", t.vscode},
            {"vscode_ausgabe", t.vscode_ausgabe},
            {"vscode_cache", t.vscode_cache},
            {"ausgabe", t.os_ausgabe + t.vscode_ausgabe},
            {"cache", t.os_cache + t.vscode_cache}};
}

struct Kachel {
    std::vector<int64_t> antworten, tokens, schritte;
    std::string zuletzt, commit_zuletzt;
    std::optional<std::pair<std::string, std::string>> seite;
};

std::string wurzel_kennung(const std::vector<ProjektZeile>& projekte,
                           const std::unordered_map<std::string, size_t>& stelle, const std::string& id) {
    auto it = stelle.find(id);
    if (it != stelle.end() && projekte[it->second].eltern_id)
        return *projekte[it->second].eltern_id;
    return id;
}

FragenLesen& fragen_leser() {
    static FragenLesen leser;
    return leser;
}

} // namespace

Betrachter betrachter(const sitzung::Angemeldet& wer) {
    return {wer.konto.email, ist_owner(wer.konto), wer.konto.id};
}

Zeitraster zeitraster(int64_t tage, int64_t jetzt_ms) {
    Zeitraster r;
    r.n = tage == 30 || tage == 90 ? tage : 7;
    const std::vector<Tag> liste = letzte_tage(r.n, Zeitpunkt{std::chrono::milliseconds{jetzt_ms}});
    for (const Tag& t : liste)
        r.tage.push_back(tag_text(t));
    r.start = lib::zeit_text_aus_ms(berliner_mitternacht(liste.front()).time_since_epoch().count());
    return r;
}

GitStand git_stand_lesen(const std::string& start) {
    GitStand g;
    for (const auto& repo : git_blick::alle_repos()) {
        // A mirror that hung once is not asked again in this reading: one limit per repository.
        if (auto t = git_blick::letzte_commit_zeit(repo))
            g.letzte[repo] = std::move(*t);
        if (git_blick::zeitlimit_erreicht_zuletzt())
            continue;
        g.zeiten[repo] = git_blick::commit_zeiten(repo, start);
        g.stunde[repo] = git_blick::commits_lesen(repo, 1);
    }
    return g;
}

int64_t offene_fragen_zaehlen(SQLite::Database& v) {
    try {
        return v.execAndGet("SELECT COUNT(*) FROM owner_fragen WHERE erledigt_at IS NULL").getInt64();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

void fragen_lesen_setzen(FragenLesen lesen) {
    fragen_leser() = std::move(lesen);
}

json uebersicht_lesen(SQLite::Database& v, const Betrachter& wer, const Zeitraster& raster,
                      const GitStand& git, int64_t jetzt_ms) {
    const size_t n = static_cast<size_t>(raster.n);
    const int64_t tag0 = tag_nummer(*lokaler_tag(raster.tage.front()));
    const KontoBereich bereich{wer.konto_id};
    std::vector<int64_t> antworten(n), tokens(n), schritte(n);
    std::vector<TokenTeile> teile(n);

    const auto projekte = projekte_lesen(v, bereich);
    std::unordered_map<std::string, size_t> stelle;
    for (size_t i = 0; i < projekte.size(); ++i)
        stelle.emplace(projekte[i].id, i);
    const auto namen = projekt_namen(projekte);
    const json laeuft = jetzt_lesen(v, bereich, namen, konto_emails(v, bereich));

    std::unordered_map<std::string, Kachel> kacheln;
    auto kachel = [&](const std::string& projekt_id) -> Kachel& {
        Kachel& k = kacheln[wurzel_kennung(projekte, stelle, projekt_id)];
        if (k.antworten.empty())
            k.antworten.assign(n, 0), k.tokens.assign(n, 0), k.schritte.assign(n, 0);
        return k;
    };

    try {
        SQLite::Statement s(
            v, "SELECT COALESCE(projekt_id, ''), substr(ts, 1, 13), COUNT(*), COALESCE(SUM(neu + "
               "cache + aus), 0), COALESCE(SUM(aus), 0), COALESCE(SUM(cache), 0)\nFROM v_antworten "
               "WHERE konto_id = ?1 AND ts >= ?2 AND COALESCE(ort, '') NOT LIKE 'lokal%' GROUP BY 1, 2");
        s.bind(1, wer.konto_id);
        s.bind(2, raster.start);
        while (s.executeStep()) {
            const auto i = index_aus_tag(raster, tag0, s.getColumn(1).getString());
            if (!i)
                continue;
            const int64_t zahl = s.getColumn(2).getInt64(), summe = s.getColumn(3).getInt64();
            antworten[*i] += zahl;
            tokens[*i] += summe;
            teile[*i].os += summe;
            teile[*i].os_ausgabe += s.getColumn(4).getInt64();
            teile[*i].os_cache += s.getColumn(5).getInt64();
            const std::string projekt = s.getColumn(0).getString();
            if (!projekt.empty()) {
                Kachel& k = kachel(projekt);
                k.antworten[*i] += zahl;
                k.tokens[*i] += summe;
            }
        }
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }

    std::unordered_map<std::string, std::string> nach_name;
    for (const auto& p : projekte)
        nach_name.emplace(lib::klein_unicode(p.name), p.id);
    for (const auto& t : tokens_aussen::summen_lesen(v, wer.konto_id, raster.tage.front())) {
        const auto i = index_aus_tag(raster, tag0, t.tag);
        if (!i)
            continue;
        const int64_t summe = t.ein + t.aus + t.cache_lesen + t.cache_schreiben;
        tokens[*i] += summe;
        teile[*i].vscode += summe;
        teile[*i].vscode_ausgabe += t.aus;
        teile[*i].vscode_cache += t.cache_lesen + t.cache_schreiben;
        if (auto it = nach_name.find(lib::klein_unicode(t.projekt)); it != nach_name.end())
            kachel(it->second).tokens[*i] += summe;
    }

    try {
        SQLite::Statement s(
            v, "SELECT a.projekt_id, COALESCE(json_extract(d.wert, '$.zeit'), d.geaendert_at) FROM "
               "artefakte a JOIN artefakt_daten d ON d.artefakt_id = a.id AND d.sammlung = "
               "'schritte'\nWHERE a.konto_id = ?1 AND a.projekt_id IS NOT NULL AND json_valid(d.wert) "
               "AND json_extract(d.wert, '$.status') = 'fertig'");
        s.bind(1, wer.konto_id);
        while (s.executeStep()) {
            if (s.getColumn(1).isNull() || !s.getColumn(1).isText())
                continue;
            const auto i = index_aus_zeit(raster, tag0, s.getColumn(1).getString());
            if (!i)
                continue;
            schritte[*i] += 1;
            kachel(s.getColumn(0).getString()).schritte[*i] += 1;
        }
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }

    auto zeiten_von = [&](const std::string& repo) -> const std::vector<std::string>& {
        static const std::vector<std::string> leer;
        auto it = git.zeiten.find(repo);
        return it == git.zeiten.end() ? leer : it->second;
    };
    for (const auto& repo : git_blick::alle_repos())
        for (const auto& z : zeiten_von(repo))
            if (const auto i = index_aus_zeit(raster, tag0, z))
                schritte[*i] += 1;

    std::vector<const ProjektZeile*> kachel_projekte;
    for (const auto& p : projekte)
        if (p.art == "projekt" && !p.eltern_id)
            kachel_projekte.push_back(&p);
    for (const ProjektZeile* p : kachel_projekte) {
        std::vector<std::string> repos = git_blick::repos_fuer(p->name);
        for (const auto& kind : projekte)
            if (kind.eltern_id && *kind.eltern_id == p->id)
                for (auto& r : git_blick::repos_fuer(kind.name))
                    if (std::find(repos.begin(), repos.end(), r) == repos.end())
                        repos.push_back(std::move(r));
        std::optional<int64_t> neueste;
        for (const auto& repo : repos) {
            for (const auto& z : zeiten_von(repo))
                if (const auto i = index_aus_zeit(raster, tag0, z))
                    kachel(p->id).schritte[*i] += 1;
            if (auto it = git.letzte.find(repo); it != git.letzte.end())
                if (const auto ms = lib::rfc3339_ms(it->second); ms && (!neueste || *ms > *neueste))
                    neueste = *ms;
        }
        if (neueste)
            kachel(p->id).commit_zuletzt = lib::zeit_text_aus_ms(*neueste);
    }

    try {
        SQLite::Statement s(
            v, "SELECT projekt_id, MAX(geaendert_at) FROM chats WHERE konto_id = ?1 AND projekt_id "
               "IS NOT NULL GROUP BY 1");
        s.bind(1, wer.konto_id);
        while (s.executeStep()) {
            if (s.getColumn(1).isNull())
                continue;
            Kachel& k = kachel(s.getColumn(0).getString());
            k.zuletzt = std::max(k.zuletzt, s.getColumn(1).getString());
        }
        SQLite::Statement d(
            v, "SELECT projekt_id, name, titel FROM artefakte WHERE konto_id = ?1 AND projekt_id IS "
               "NOT NULL AND art NOT IN ('plan', 'datei') AND name LIKE '%wo-stehen-wir%' ORDER BY "
               "geaendert_at");
        d.bind(1, wer.konto_id);
        while (d.executeStep())
            kachel(d.getColumn(0).getString()).seite = {d.getColumn(1).getString(),
                                                        d.getColumn(2).getString()};
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }

    json kacheln_json = json::array();
    for (const ProjektZeile* p : kachel_projekte) {
        Kachel& k = kachel(p->id);
        k.zuletzt = std::max(k.zuletzt, k.commit_zuletzt);
        const json plan = projekt_kacheln(v, bereich, p->id);
        const Kennzahl kz = kennzahl_lesen(plan);
        json eigene = json::array();
        for (const json& e : laeuft) {
            const json& pr = e["projekt"];
            if (!pr.is_object() || !pr.contains("id") || !pr["id"].is_string() ||
                wurzel_kennung(projekte, stelle, pr["id"].get<std::string>()) != p->id)
                continue;
            json z = json::object();
            for (const char* f : {"titel", "art", "seit", "wer", "modell"})
                z[f] = e.contains(f) ? e[f] : json(nullptr);
            eigene.push_back(std::move(z));
        }
        std::vector<json> commits;
        for (const auto& repo : git_blick::repos_fuer(p->name))
            if (auto it = git.stunde.find(repo); it != git.stunde.end())
                commits.insert(commits.end(), it->second.begin(), it->second.end());
        const json& kennzahl = plan.is_object() && plan.contains("kennzahl") ? plan["kennzahl"] : json();
        const json* at = kennzahl.is_object() && kennzahl.contains("at") && kennzahl["at"].is_string()
                             ? &kennzahl["at"]
                             : nullptr;
        const json* geaendert =
            plan.is_object() && plan.contains("geaendert") && plan["geaendert"].is_string()
                ? &plan["geaendert"]
                : nullptr;
        kacheln_json.push_back(
            {{"id", p->id},
             {"name", p->name},
             {"stand", kz.text ? json(*kz.text) : json(nullptr)},
             {"anteil", kz.anteil && std::isfinite(*kz.anteil) ? json(*kz.anteil) : json(nullptr)},
             {"stand_at", at          ? *at
                          : geaendert ? *geaendert
                                      : json(nullptr)},
             {"standpunkt", plan_zusammenfassen(plan)},
             {"kinder", unterprojekt_zeilen(v, bereich, projekte, p->id)},
             {"laeuft", std::move(eigene)},
             {"git", git_blick::zusammenfassen(std::move(commits))},
             {"zuletzt", k.zuletzt.empty() ? json(nullptr) : json(k.zuletzt)},
             {"seite", k.seite ? json{{"name", k.seite->first}, {"titel", k.seite->second}} : json(nullptr)},
             {"antworten", k.antworten},
             {"tokens", k.tokens},
             {"schritte", k.schritte}});
    }

    json fragen = json::array();
    int64_t fragen_zahl = 0;
    if (wer.owner) {
        try {
            fragen_zahl = offene_fragen_zaehlen(v);
        } catch (const lib::Fehler&) {
            fragen_zahl = 0;
        }
        if (fragen_leser()) {
            json offen;
            try {
                offen = fragen_leser()(v);
            } catch (const SQLite::Exception& e) {
                throw lib::datenbank_fehler(e.what(), e.getErrorCode());
            }
            for (size_t i = 0; i < 5 && i < offen.size(); ++i) {
                const json& f = offen[offen.size() - 1 - i];
                const json& text = f.contains("text") ? f["text"] : json();
                fragen.push_back({{"text", text.is_string() ? erste_zeile(text.get<std::string>(), 120) : ""},
                                  {"von", f.contains("manager") ? f["manager"] : json(nullptr)},
                                  {"ts", f.contains("ts") ? f["ts"] : json(nullptr)}});
            }
        }
    }

    json abnahme = json::array();
    try {
        SQLite::Statement s(
            v, "SELECT name, titel, geaendert_at FROM artefakte WHERE konto_id = ?1 AND art NOT IN "
               "('plan', 'datei')\nAND (name LIKE '%wo-stehen-wir%' OR name LIKE '%abnahme%' OR titel "
               "LIKE '%Abnahme%' OR COALESCE(gruppe, '') LIKE '%Abnahme%')\nORDER BY geaendert_at DESC "
               "LIMIT 6");
        s.bind(1, wer.konto_id);
        while (s.executeStep())
            abnahme.push_back({{"name", s.getColumn(0).getString()},
                               {"titel", s.getColumn(1).getString()},
                               {"at", s.getColumn(2).getString()}});
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }

    TokenTeile summe_teile;
    int64_t tokens_zeitraum = 0, schritte_zeitraum = 0;
    for (size_t i = 0; i < n; ++i) {
        summe_teile += teile[i];
        tokens_zeitraum += tokens[i];
        schritte_zeitraum += schritte[i];
    }
    const size_t heute = n - 1;
    const size_t kachel_zahl = kacheln_json.size();
    return {{"ich",
             {{"email", wer.email},
              {"stand", lib::zeit_text_aus_ms(jetzt_ms / 1000 * 1000).substr(0, 19) + "Z"}}},
            {"zeitraum", raster.n},
            {"tage", raster.tage},
            {"kennzahlen",
             {{"projekte", kachel_zahl},
              {"laeuft", laeuft.size()},
              {"schritte_heute", schritte[heute]},
              {"tokens_heute", tokens[heute]},
              {"antworten_heute", antworten[heute]},
              {"tokens_zeitraum", tokens_zeitraum},
              {"schritte_zeitraum", schritte_zeitraum},
              {"tokens_teil_heute", token_teile(teile[heute])},
              {"tokens_teil_zeitraum", token_teile(summe_teile)}}},
            {"aktivitaet", {{"antworten", antworten}, {"tokens", tokens}, {"schritte", schritte}}},
            {"projekte", std::move(kacheln_json)},
            {"fragen", std::move(fragen)},
            {"fragen_zahl", fragen_zahl},
            {"abnahme", std::move(abnahme)}};
}

int64_t tage_aus_abfrage(std::string_view abfrage) {
    while (true) {
        const size_t amp = abfrage.find('&');
        const std::string_view teil = abfrage.substr(0, amp);
        if (teil.starts_with("tage=")) {
            // An optional sign and decimal digits; anything else, or an overflow, is the default.
            std::string_view w = teil.substr(5);
            const bool minus = !w.empty() && w.front() == '-';
            if (!w.empty() && (w.front() == '+' || minus))
                w.remove_prefix(1);
            if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return 7;
            const std::string text = (minus ? "-" : "") + std::string(w);
            int64_t zahl = 0;
            const auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), zahl);
            return fehler == std::errc() && ende == text.data() + text.size() ? zahl : 7;
        }
        if (amp == std::string_view::npos)
            return 7;
        abfrage.remove_prefix(amp + 1);
    }
}

json uebersicht_fuer(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer, int64_t tage) {
    const int64_t jetzt = lib::jetzt_ms();
    const Zeitraster raster = zeitraster(tage, jetzt);
    // git first, on this worker thread and without the database: a slow mirror holds nobody else.
    const GitStand git = git_stand_lesen(raster.start);
    auto db = zustand.lesen();
    return uebersicht_lesen(db.verbindung(), betrachter(wer), raster, git, jetzt);
}

http::Antwort uebersicht_daten(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                               const http::Anfrage& anfrage) {
    abruf_pruefen(anfrage);
    http::Antwort a = http::Antwort::json(uebersicht_fuer(zustand, wer, tage_aus_abfrage(anfrage.abfrage)));
    a.kopf_setzen("cache-control", "no-store");
    return a;
}

} // namespace mein_plan
