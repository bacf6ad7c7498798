// The owner's overall plan: the document built into the program, its strict record reader, and the
// page that shows it with the live state of each project's manager agent.
#include <fmt/format.h>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "plaene/plaene.hpp"
#include "zugang/zugang.hpp"

namespace plan {

using nlohmann::json;

namespace {

constexpr size_t TIEFE_MAX = 128;

// The owner's plan. Its rows are the owner's own; the page only shows them.
constexpr std::string_view DOKUMENT = R"({
  "stand": "2026-12-29",
  "hinweis": "Gepflegt vom Owner; die Seite liest nur.",
  "projekte": [
    {
      "id": "zelta",
      "name": "Zelta OS",
      "manager": "zelta-manager",
      "grenze": "Nur lokale Installation; Cloud folgt.",
      "zeilen": [
        {"nr": "A1", "bereich": "Kontrolle: Regeln, Hooks, Zurückspulen", "fertig": "Regeln und Hooks in Chats wirksam", "haengt": "—", "parallel": "A2", "owner": "—"},
        {"nr": "A2", "bereich": "Pläne, Review, Abnahme", "fertig": "Review mit Ignorieren und Beheben", "haengt": "—", "parallel": "A1", "owner": "ja, Abnahme"},
        {"nr": "A3", "bereich": "Artefakt-Seiten", "fertig": "Seiten-Host mit Rahmen", "haengt": "A2", "parallel": "—", "owner": "—"}
      ]
    },
    {
      "name": "Sprache",
      "manager": null,
      "zeilen": [
        {"nr": "B1", "bereich": "Texte Deutsch/Englisch", "fertig": "alle Seiten übersetzt", "haengt": "A1–A3", "parallel": "A1", "owner": "ja"}
      ]
    }
  ]
})";

std::string ort(const std::string& pfad) {
    return pfad.empty() ? std::string("Dokument") : pfad;
}

[[noreturn]] void fehler(const std::string& pfad, const std::string& was) {
    throw std::runtime_error(fmt::format("{}: {}", ort(pfad), was));
}

// The fields of a record in key order, from an object (unknown keys skipped) or from an array of
// exactly that many values.
std::vector<const json*> felder(const json& wert, const std::vector<const char*>& namen, size_t pflicht,
                                const std::string& pfad) {
    std::vector<const json*> aus(namen.size(), nullptr);
    if (wert.is_array()) {
        if (wert.size() != namen.size())
            fehler(pfad, fmt::format("ungültige Länge {}, erwartet {}", wert.size(), namen.size()));
        for (size_t i = 0; i < namen.size(); ++i)
            aus[i] = &wert[i];
        return aus;
    }
    if (!wert.is_object())
        fehler(pfad, "Objekt erwartet");
    for (size_t i = 0; i < namen.size(); ++i)
        if (auto it = wert.find(namen[i]); it != wert.end())
            aus[i] = &*it;
    for (size_t i = 0; i < pflicht; ++i)
        if (!aus[i])
            fehler(pfad, fmt::format("Feld „{}“ fehlt", namen[i]));
    return aus;
}

std::string text(const json* wert, const std::string& pfad) {
    if (!wert || !wert->is_string())
        fehler(pfad, "Text erwartet");
    return wert->get<std::string>();
}

std::optional<std::string> text_opt(const json* wert, const std::string& pfad) {
    if (!wert || wert->is_null())
        return std::nullopt;
    return text(wert, pfad);
}

const json& liste(const json* wert, const std::string& pfad) {
    if (!wert || !wert->is_array())
        fehler(pfad, "Liste erwartet");
    return *wert;
}

// Nesting deeper than the limit is refused before the parser builds it.
bool zu_tief(std::string_view t) {
    size_t tiefe = 0;
    bool im_text = false, flucht = false;
    for (char c : t) {
        if (im_text) {
            if (flucht)
                flucht = false;
            else if (c == '\\')
                flucht = true;
            else if (c == '"')
                im_text = false;
        } else if (c == '"') {
            im_text = true;
        } else if (c == '[' || c == '{') {
            if (++tiefe > TIEFE_MAX)
                return true;
        } else if (c == ']' || c == '}') {
            if (tiefe > 0)
                --tiefe;
        }
    }
    return false;
}

const char* const STRICH = "\u2014";

constexpr std::string_view STIL =
    "body{margin:0;background:var(--a-grund);color:var(--a-text);font-family:var(--a-schrift);"
    "font-size:var(--a-groesse-3)}main{max-width:var(--a-inhalt-breite);margin:0 auto;"
    "padding:var(--a-abstand-5)}h1{font-size:var(--a-groesse-6);font-weight:700}.hinweis{color:var(--a-text-"
    "leise)}.raster{display:grid;grid-template-columns:repeat(auto-fill,minmax(var(--a-karte-breite),1fr));"
    "gap:var(--a-abstand-3)}.karte{background:var(--a-flaeche);border-radius:var(--a-radius-m);box-shadow:"
    "var("
    "--a-schatten-1);padding:var(--a-abstand-3)}.karte "
    "h2{font-size:var(--a-groesse-4);font-weight:700}.karte "
    "dl{display:grid;grid-template-columns:auto 1fr;gap:var(--a-abstand-1) var(--a-abstand-3)}.karte "
    "dt{color:var(--a-text-leise)}.ergebnis{font-family:var(--a-schrift-mono);font-size:var(--a-groesse-2)}."
    "grenze{color:var(--a-text-leise);font-size:var(--a-groesse-2)}section.projekt h2{font-size:var(--a-"
    "groesse-5);font-weight:700}table{width:100%;border-collapse:collapse;background:var(--a-flaeche);"
    "border-radius:var(--a-radius-m);overflow:hidden}th,td{text-align:left;padding:var(--a-abstand-2) "
    "var(--a-"
    "abstand-3);border-bottom:1px solid var(--a-flaeche-2);vertical-align:top}th{color:var(--a-text-leise);"
    "background:var(--a-flaeche-2)}td.nr{font-family:var(--a-schrift-mono);white-space:nowrap}td.ja{color:"
    "var(--a-warn);font-weight:700}";

std::string thema_waehlen(std::string_view abfrage, const std::string& konto_thema) {
    size_t pos = 0;
    while (pos <= abfrage.size()) {
        size_t ende = abfrage.find('&', pos);
        std::string_view teil =
            abfrage.substr(pos, ende == std::string_view::npos ? std::string_view::npos : ende - pos);
        if (teil == "thema=hell")
            return "hell";
        if (teil == "thema=dunkel")
            return "dunkel";
        if (ende == std::string_view::npos)
            break;
        pos = ende + 1;
    }
    return konto_thema == "hell" ? "hell" : "dunkel";
}

std::string karte(SQLite::Database& v, const Projekt& p) {
    std::string zustand = STRICH, zeit = STRICH, modell = STRICH, tokens = STRICH, ergebnis;
    if (p.manager) {
        try {
            SQLite::Statement s(
                v, "SELECT c.modell, c.id FROM agenten a JOIN chats c ON c.id = a.chat_id WHERE a.id = ?1");
            s.bind(1, *p.manager);
            if (s.executeStep()) {
                modell = s.getColumn(0).isNull() ? STRICH : s.getColumn(0).getString();
                const std::string chat = s.getColumn(1).getString();
                try {
                    SQLite::Statement t(v, "SELECT COALESCE(tokens_ein, 0) + COALESCE(tokens_cache, 0) FROM "
                                           "nachrichten WHERE chat_id = ?1 ORDER BY ts DESC LIMIT 1");
                    t.bind(1, chat);
                    if (t.executeStep())
                        tokens = std::to_string(t.getColumn(0).getInt64());
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception&) {
        }
        try {
            SQLite::Statement s(v, "SELECT zustand, COALESCE(ende_at, start_at, erstellt_at), ergebnis FROM "
                                   "aufgaben WHERE agent_id = ?1 ORDER BY erstellt_at DESC LIMIT 1");
            s.bind(1, *p.manager);
            if (s.executeStep()) {
                zustand = s.getColumn(0).isNull() ? STRICH : s.getColumn(0).getString();
                zeit = s.getColumn(1).isNull() ? STRICH : s.getColumn(1).getString();
                ergebnis =
                    s.getColumn(2).isNull() ? "" : lib::zeichen_anfang(s.getColumn(2).getString(), 120);
            } else {
                ergebnis = STRICH;
            }
        } catch (const std::exception&) {
            ergebnis = STRICH;
        }
    } else {
        ergebnis = STRICH;
    }
    return fmt::format(
        "<div class=\"karte\"><h2>{}{}</h2><dl><dt>Zustand</dt><dd>{}</dd><dt>Zeit</dt><dd>{}</dd>"
        "<dt>Modell</dt><dd>{}</dd><dt>Kontext-Tokens</dt><dd>{}</dd></dl><p class=\"ergebnis\">{}"
        "</p></div>",
        lib::html_maskieren(p.name), p.manager ? "" : " (kein Manager-Chat)", lib::html_maskieren(zustand),
        lib::html_maskieren(zeit), lib::html_maskieren(modell), tokens, lib::html_maskieren(ergebnis));
}

} // namespace

std::variant<Plan, std::string> owner_plan_lesen(std::string_view t) {
    if (zu_tief(t))
        return fmt::format("Verschachtelung tiefer als {} Ebenen", TIEFE_MAX);
    json wurzel;
    try {
        wurzel = lib::json_lesen(t);
    } catch (const lib::TextFehler& f) {
        return f.text;
    }
    try {
        Plan plan;
        auto w = felder(wurzel, {"projekte"}, 1, "");
        const json& projekte = liste(w[0], "projekte");
        for (size_t i = 0; i < projekte.size(); ++i) {
            const std::string pp = fmt::format("projekte[{}]", i);
            auto f = felder(projekte[i], {"name", "zeilen", "grenze", "manager"}, 2, pp);
            Projekt p;
            p.name = text(f[0], pp + ".name");
            const json& zeilen = liste(f[1], pp + ".zeilen");
            p.grenze = text_opt(f[2], pp + ".grenze");
            p.manager = text_opt(f[3], pp + ".manager");
            for (size_t j = 0; j < zeilen.size(); ++j) {
                const std::string zp = fmt::format("{}.zeilen[{}]", pp, j);
                auto z = felder(zeilen[j], {"nr", "bereich", "fertig", "haengt", "parallel", "owner"}, 6, zp);
                p.zeilen.push_back({text(z[0], zp + ".nr"), text(z[1], zp + ".bereich"),
                                    text(z[2], zp + ".fertig"), text(z[3], zp + ".haengt"),
                                    text(z[4], zp + ".parallel"), text(z[5], zp + ".owner")});
            }
            plan.projekte.push_back(std::move(p));
        }
        return plan;
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    }
}

std::string_view eingebautes_dokument() {
    return DOKUMENT;
}

std::string zeile_html(const Zeile& z) {
    return fmt::format(
        "<tr><td class=\"nr\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td{}>{}</td></tr>",
        lib::html_maskieren(z.nr), lib::html_maskieren(z.bereich), lib::html_maskieren(z.fertig),
        lib::html_maskieren(z.haengt), lib::html_maskieren(z.parallel),
        z.owner == STRICH ? "" : " class=\"ja\"", lib::html_maskieren(z.owner));
}

http::Antwort owner_plan_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& angemeldet,
                               std::string_view abfrage) {
    auto gelesen = owner_plan_lesen(DOKUMENT);
    if (std::holds_alternative<std::string>(gelesen))
        throw lib::Fehler(500, "intern", "daten/owner-plan.json ist gueltiges JSON");
    const Plan& plan = std::get<Plan>(gelesen);
    const std::string thema = thema_waehlen(abfrage, angemeldet.konto.thema);
    std::string karten, abschnitte;
    {
        auto db = zustand.db();
        for (const auto& p : plan.projekte)
            karten += karte(db.verbindung(), p);
        for (const auto& p : plan.projekte) {
            std::string zeilen;
            for (const auto& z : p.zeilen)
                zeilen += zeile_html(z);
            const std::string grenze =
                p.grenze && !p.grenze->empty()
                    ? fmt::format("<p class=\"grenze\">{}</p>", lib::html_maskieren(*p.grenze))
                    : std::string();
            abschnitte += fmt::format(
                "<section "
                "class=\"projekt\"><h2>{}</h2>{}<table><thead><tr><th>Nr</th><th>Bereich</th><th>fertig "
                "wenn</th><th>hängt ab von</th><th>parallel mit</th><th>Owner "
                "nötig</th></tr></thead><tbody>{}"
                "</tbody></table></section>",
                lib::html_maskieren(p.name), grenze, zeilen);
        }
    }
    http::Antwort a;
    a.status = 200;
    a.koerper = fmt::format(
        "<!doctype html><html lang=\"de\" data-theme=\"{}\"><head><meta charset=\"utf-8\"><meta "
        "name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><meta name=\"robots\" "
        "content=\"noindex\"><title>Plan · "
        "Zelta OS</title><link rel=\"stylesheet\" "
        "href=\"/design-tokens/tokens.css\"><style>{}</style></head><body>"
        "<main><h1>Plan</h1><p class=\"hinweis\">Live aus der Datenbank. Nur für den Owner.</p><div "
        "class=\"raster\">{}</div>{}</main></body></html>",
        thema, STIL, karten, abschnitte);
    a.kopf_setzen("content-type", "text/html; charset=utf-8");
    a.kopf_setzen("cache-control", "no-store");
    a.kopf_setzen("x-frame-options", "SAMEORIGIN");
    a.kopf_setzen("x-content-type-options", "nosniff");
    return a;
}

} // namespace plan
