// The frame every dashboard figure shares: days in Europe/Berlin, the period, the account scope and
// project filter, the SQL prefix over the counted answers, sums, and the project and e-mail lookups.
#include "mein_plan/intern.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace mein_plan {

using namespace intern;

namespace {

const date::time_zone& berlin() {
    static const date::time_zone* zone = date::locate_zone("Europe/Berlin");
    return *zone;
}

Tag aus_ymd(date::year_month_day d) {
    return Tag{static_cast<int>(d.year()), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())};
}

date::year_month_day zu_ymd(const Tag& t) {
    return date::year{t.jahr} / date::month{t.monat} / date::day{t.tag};
}

bool ziffern(std::string_view t, size_t von, size_t n) {
    for (size_t i = von; i < von + n; ++i)
        if (i >= t.size() || t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

int zahl_aus(std::string_view t, size_t von, size_t n) {
    int z = 0;
    for (size_t i = von; i < von + n; ++i)
        z = z * 10 + (t[i] - '0');
    return z;
}

// "YYYY-MM-DD" at the start of the text exactly, a real date.
std::optional<date::year_month_day> datum_lesen(std::string_view t) {
    if (t.size() < 10 || !ziffern(t, 0, 4) || t[4] != '-' || !ziffern(t, 5, 2) || t[7] != '-' ||
        !ziffern(t, 8, 2))
        return std::nullopt;
    const date::year_month_day d{date::year{zahl_aus(t, 0, 4)},
                                 date::month{static_cast<unsigned>(zahl_aus(t, 5, 2))},
                                 date::day{static_cast<unsigned>(zahl_aus(t, 8, 2))}};
    if (!d.ok())
        return std::nullopt;
    return d;
}

} // namespace

std::string tag_text(const Tag& t) {
    return fmt::format("{:04}-{:02}-{:02}", t.jahr, t.monat, t.tag);
}

Summen& Summen::operator+=(const Summen& s) {
    antworten += s.antworten;
    neu += s.neu;
    cache += s.cache;
    aus += s.aus;
    dauer_ms += s.dauer_ms;
    versch_tokens += s.versch_tokens;
    versch_dauer += s.versch_dauer;
    return *this;
}

Tag berliner_tag(Zeitpunkt zeit) {
    const auto lokal = berlin().to_local(zeit);
    return aus_ymd(date::year_month_day{date::floor<date::days>(lokal)});
}

std::vector<Tag> letzte_tage(int64_t n, Zeitpunkt jetzt) {
    const date::sys_days heute{zu_ymd(berliner_tag(jetzt))};
    std::vector<Tag> tage;
    tage.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (int64_t i = n - 1; i >= 0; --i)
        tage.push_back(aus_ymd(date::year_month_day{heute - date::days{i}}));
    return tage;
}

Zeitpunkt berliner_mitternacht(const Tag& tag) {
    const date::local_seconds mitternacht{date::sys_days{zu_ymd(tag)}.time_since_epoch()};
    const auto info = berlin().get_info(mitternacht);
    date::sys_seconds ab;
    if (info.result == date::local_info::nonexistent)
        ab = date::sys_seconds{mitternacht.time_since_epoch()};
    else
        ab = date::sys_seconds{mitternacht.time_since_epoch() - info.first.offset};
    return std::chrono::time_point_cast<std::chrono::milliseconds>(ab);
}

std::optional<Tag> lokaler_tag(std::string_view stunde) {
    if (stunde.size() == 13 && stunde[10] == 'T' && ziffern(stunde, 11, 2)) {
        if (auto d = datum_lesen(stunde); d && zahl_aus(stunde, 11, 2) < 24) {
            const auto zeit = date::sys_days{*d} + std::chrono::hours{zahl_aus(stunde, 11, 2)};
            return berliner_tag(std::chrono::time_point_cast<std::chrono::milliseconds>(zeit));
        }
    }
    if (stunde.size() < 10 || (stunde.size() > 10 && (static_cast<unsigned char>(stunde[10]) & 0xC0) == 0x80))
        return std::nullopt;
    if (auto d = datum_lesen(stunde.substr(0, 10)))
        return aus_ymd(*d);
    return std::nullopt;
}

std::string zeit_text(Zeitpunkt zeit) {
    return date::format("%Y-%m-%dT%H:%M:%SZ", zeit);
}

Zeitraum zeitraum_bestimmen(const std::optional<std::string>& zeitraum, Zeitpunkt jetzt) {
    const std::string wert = zeitraum ? lib::trimmen_unicode(*zeitraum) : std::string();
    int n = 0;
    std::string art;
    if (wert.empty() || wert == "7") {
        n = 7;
        art = "7";
    } else if (wert == "heute") {
        n = 1;
        art = "heute";
    } else if (wert == "30") {
        n = 30;
        art = "30";
    } else {
        throw lib::fehler_ungueltig("zeitraum_ungueltig", "Zeitraum: heute, 7 oder 30.");
    }
    Zeitraum z;
    z.art = art;
    z.tage = letzte_tage(n, jetzt);
    z.ab = berliner_mitternacht(z.tage.front());
    return z;
}

nlohmann::json zeitraum_json(const Zeitraum& z) {
    nlohmann::json tage = nlohmann::json::array();
    for (const auto& t : z.tage)
        tage.push_back(tag_text(t));
    return {{"art", z.art}, {"ab", zeit_text(z.ab)}, {"tage", std::move(tage)}};
}

std::string konto_bedingung(const KontoBereich& bereich, std::string_view spalte) {
    return bereich.alle() ? std::string("?1 IS NULL") : std::string(spalte) + " = ?1";
}

void konto_pruefen(SQLite::Database& db, const KontoBereich& bereich) {
    if (bereich.alle())
        return;
    const bool da = sicher([&] {
        db::Anweisung s(db, "SELECT EXISTS(SELECT 1 FROM konten WHERE id=?1)");
        binden(*s, {*bereich.konto});
        s->executeStep();
        return zahl(*s, 0) != 0;
    });
    if (!da)
        throw lib::fehler_nicht_gefunden();
}

std::string erste_zeile(std::string_view text, size_t n) {
    size_t anfang = 0;
    while (anfang <= text.size()) {
        size_t ende = text.find('\n', anfang);
        if (ende == std::string_view::npos)
            ende = text.size();
        std::string zeile = lib::trimmen_unicode(text.substr(anfang, ende - anfang));
        if (!zeile.empty()) {
            if (lib::zeichen_zaehlen(zeile) > n)
                return lib::zeichen_anfang(zeile, n) + " \u2026";
            return zeile;
        }
        anfang = ende + 1;
    }
    return "";
}

nlohmann::json id_name_json(const Namen& namen, const std::optional<std::string>& id) {
    if (!id)
        return nullptr;
    auto it = namen.find(*id);
    if (it == namen.end())
        return nullptr;
    return {{"id", *id}, {"name", it->second}};
}

void nutzer_anhaengen(nlohmann::json& zeile, const KontoBereich& bereich, const Namen& emails,
                      const std::string& konto_id) {
    if (!bereich.alle())
        return;
    auto it = emails.find(konto_id);
    zeile["nutzer"] = {{"id", konto_id},
                       {"email", it == emails.end() ? nlohmann::json() : nlohmann::json(it->second)}};
}

nlohmann::json summen_json(const Summen& s) {
    return {{"antworten", s.antworten},
            {"neu", s.neu},
            {"cache", s.cache},
            {"aus", s.aus},
            {"tokens", s.neu + s.cache + s.aus},
            {"dauer_ms", s.dauer_ms},
            {"verschwendet", {{"tokens", s.versch_tokens}, {"dauer_ms", s.versch_dauer}}}};
}

std::vector<ProjektZeile> projekte_lesen(SQLite::Database& db, const KontoBereich& bereich) {
    std::vector<ProjektZeile> liste = sicher([&] {
        db::Anweisung s(db,
                        "SELECT p.id, p.name, p.konto_id, p.art, p.eltern_id FROM projekte p WHERE " +
                            konto_bedingung(bereich, "p.konto_id") +
                            "\n ORDER BY CASE p.art WHEN 'projekt' THEN 0 WHEN 'bereich' THEN 1 ELSE 2 END, "
                            "COALESCE((SELECT e.name FROM projekte e WHERE e.id = p.eltern_id), p.name) "
                            "COLLATE NOCASE, p.eltern_id IS NOT NULL, p.name COLLATE NOCASE, p.id");
        binden(*s, {text_oder_null(bereich.konto)});
        std::vector<ProjektZeile> l;
        while (s->executeStep()) {
            ProjektZeile p{text(*s, 0), text(*s, 1), text(*s, 2), text(*s, 3), otext(*s, 4)};
            if (p.eltern_id && p.eltern_id->empty())
                p.eltern_id.reset();
            l.push_back(std::move(p));
        }
        return l;
    });
    std::unordered_set<std::string> oben;
    for (const auto& p : liste)
        if (!p.eltern_id)
            oben.insert(p.id);
    for (auto& p : liste)
        if (p.eltern_id && !oben.contains(*p.eltern_id))
            p.eltern_id.reset();
    return liste;
}

Namen projekt_namen(const std::vector<ProjektZeile>& projekte) {
    Namen namen;
    for (const auto& p : projekte)
        namen.insert_or_assign(p.id, p.name);
    return namen;
}

Namen konto_emails(SQLite::Database& db, const KontoBereich& bereich) {
    return sicher([&] {
        db::Anweisung s(db, "SELECT id, email FROM konten WHERE " + konto_bedingung(bereich, "id"));
        binden(*s, {text_oder_null(bereich.konto)});
        Namen m;
        while (s->executeStep())
            m.insert_or_assign(text(*s, 0), text(*s, 1));
        return m;
    });
}

int64_t projekte_zaehlen(const std::vector<ProjektZeile>& projekte) {
    int64_t n = 0;
    for (const auto& p : projekte)
        if (p.art == "projekt" && !p.eltern_id)
            ++n;
    return n;
}

namespace intern {

void binden(SQLite::Statement& s, const Werte& werte) {
    if (s.getBindParameterCount() != static_cast<int>(werte.size()))
        throw lib::datenbank_fehler(
            fmt::format("{} Werte für {} Parameter", werte.size(), s.getBindParameterCount()));
    for (size_t i = 0; i < werte.size(); ++i) {
        const int nr = static_cast<int>(i) + 1;
        if (const auto* t = std::get_if<std::string>(&werte[i]))
            s.bind(nr, *t);
        else if (const auto* z = std::get_if<int64_t>(&werte[i]))
            s.bind(nr, *z);
        else
            s.bind(nr);
    }
}

namespace {
[[noreturn]] void spaltenfehler(SQLite::Statement& s, int i, const char* erwartet) {
    throw lib::datenbank_fehler(fmt::format("Spalte {} ({}) ist kein {}", i, s.getColumnName(i), erwartet));
}
} // namespace

std::string text(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (!c.isText())
        spaltenfehler(s, i, "Text");
    return c.getString();
}

std::optional<std::string> otext(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (c.isNull())
        return std::nullopt;
    if (!c.isText())
        spaltenfehler(s, i, "Text");
    return c.getString();
}

int64_t zahl(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (!c.isInteger())
        spaltenfehler(s, i, "Ganzzahl");
    return c.getInt64();
}

std::optional<int64_t> ozahl(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (c.isNull())
        return std::nullopt;
    if (!c.isInteger())
        spaltenfehler(s, i, "Ganzzahl");
    return c.getInt64();
}

nlohmann::json json_spalte(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (!c.isText())
        return nullptr;
    auto wert = nlohmann::json::parse(c.getString(), nullptr, false);
    return wert.is_discarded() ? nlohmann::json() : wert;
}

std::optional<std::string> getrimmt(const std::optional<std::string>& wert) {
    if (!wert)
        return std::nullopt;
    std::string t = lib::trimmen_unicode(*wert);
    if (t.empty())
        return std::nullopt;
    return t;
}

ProjektFilter projekt_filter(SQLite::Database& db, const KontoBereich& bereich,
                             const std::optional<std::string>& projekt) {
    const auto wert = getrimmt(projekt);
    if (!wert)
        return {};
    if (*wert == "ohne")
        return {ProjektFilter::Art::ohne, {}};
    const bool da = sicher([&] {
        db::Anweisung s(db, "SELECT EXISTS(SELECT 1 FROM projekte WHERE id=?2 AND " +
                                konto_bedingung(bereich, "konto_id") + ")");
        binden(*s, {text_oder_null(bereich.konto), *wert});
        s->executeStep();
        return zahl(*s, 0) != 0;
    });
    if (!da)
        throw lib::fehler_nicht_gefunden();
    return {ProjektFilter::Art::projekt, *wert};
}

const char* const ERGEBNIS_ANTWORT =
    "CASE v.zustand WHEN 'fertig' THEN 'ok' WHEN 'fehler' THEN 'fehler' WHEN 'laeuft' THEN 'laeuft'\n"
    "    ELSE CASE WHEN v.fehler LIKE 'Gestoppt%' OR v.fehler LIKE 'Vom Nutzer gestoppt%' THEN 'gestoppt' "
    "ELSE 'abgebrochen' END END";

const char* const SUMMEN_SPALTEN =
    "COUNT(*), COALESCE(SUM(a.neu),0), COALESCE(SUM(a.cache),0), COALESCE(SUM(a.aus),0), "
    "COALESCE(SUM(a.dauer_ms),0),\n    COALESCE(SUM(CASE WHEN a.versch THEN a.tok ELSE 0 END),0), "
    "COALESCE(SUM(CASE WHEN a.versch THEN a.dauer_ms ELSE 0 END),0)";

std::string basis_sql(const KontoBereich& bereich) {
    return "WITH rl AS MATERIALIZED (SELECT r.id, r.konto_id, r.projekt_id, r.auftrag, r.zustand, "
           "r.aufgabe_id, "
           "r.start_at, r.ende_at,\n"
           "    CASE r.zustand WHEN 'ok' THEN 'ok' WHEN 'laeuft' THEN 'laeuft' WHEN 'gestoppt' THEN "
           "'gestoppt' "
           "ELSE 'fehler' END AS ergebnis,\n"
           "    CASE WHEN r.zustand IN ('fehler', 'gestoppt') THEN 1 WHEN r.aufgabe_id IS NULL THEN 0\n"
           "         WHEN EXISTS (SELECT 1 FROM rollen_laeufe r2 WHERE r2.aufgabe_id = r.aufgabe_id AND "
           "r2.start_at > r.start_at) THEN 1 ELSE 0 END AS versch\n"
           "  FROM rollen_laeufe r WHERE " +
           konto_bedingung(bereich, "r.konto_id") +
           "),\n"
           "a AS (SELECT v.id, v.chat_id, v.konto_id, v.projekt_id, v.rollenlauf_id, v.aufgabe_id, "
           "v.anbieter, "
           "v.modell, v.zustand, v.ts,\n"
           "    COALESCE(v.dauer_ms, 0) AS dauer_ms, v.neu, v.cache, v.cache_neu, v.aus, v.neu + v.cache + "
           "v.aus "
           "AS tok,\n    " +
           std::string(ERGEBNIS_ANTWORT) +
           " AS ergebnis,\n"
           "    CASE WHEN v.rollenlauf_id IS NOT NULL THEN COALESCE(rl.versch, 0)\n"
           "         WHEN v.zustand IN ('fehler', 'abgebrochen') THEN 1 WHEN v.aufgabe_id IS NULL THEN 0\n"
           "         WHEN EXISTS (SELECT 1 FROM nachrichten n2 WHERE n2.aufgabe_id = v.aufgabe_id AND n2.ts "
           "> v.ts) "
           "THEN 1 ELSE 0 END AS versch\n"
           "  FROM v_antworten v LEFT JOIN rl ON rl.id = v.rollenlauf_id\n"
           "  WHERE " +
           konto_bedingung(bereich, "v.konto_id") +
           " AND v.ts >= ?2\n"
           "    AND (?3 IS NULL OR (?3 = '' AND v.projekt_id IS NULL) OR v.projekt_id = ?3 OR v.projekt_id "
           "IN "
           "(SELECT k.id FROM projekte k WHERE k.eltern_id = ?3))\n"
           "    AND (?4 IS NULL OR v.modell = ?4))";
}

Werte basis_parameter(const KontoBereich& bereich, const Zeitraum& z, const ProjektFilter& f,
                      const std::optional<std::string>& modell) {
    Werte w;
    w.push_back(text_oder_null(bereich.konto));
    w.push_back(zeit_text(z.ab));
    switch (f.art) {
    case ProjektFilter::Art::alle:
        w.emplace_back();
        break;
    case ProjektFilter::Art::ohne:
        w.emplace_back(std::string());
        break;
    case ProjektFilter::Art::projekt:
        w.emplace_back(f.id);
        break;
    }
    w.push_back(text_oder_null(modell));
    return w;
}

Summen summen_lesen(SQLite::Statement& s, int k) {
    return Summen{zahl(s, k),     zahl(s, k + 1), zahl(s, k + 2), zahl(s, k + 3),
                  zahl(s, k + 4), zahl(s, k + 5), zahl(s, k + 6)};
}

} // namespace intern

} // namespace mein_plan
