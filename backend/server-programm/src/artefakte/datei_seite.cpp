// The page of a file result's version: a card with name, size, version, time, origin and kind, a
// preview for images, the download, and the newest versions.
#include "artefakte/artefakte.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "sprache/sprache.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

namespace {

constexpr std::string_view DATEI_SEITE = R"HTML(<!doctype html>
<html lang="{{LANG}}" data-theme="{{THEMA}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<title>{{TITEL}}</title>
<link rel="stylesheet" href="/design-tokens/tokens.css">
<style>
html,body{margin:0}
body{background:var(--a-grund);color:var(--a-text);font-family:var(--a-schrift)}
.seite{max-width:var(--a-inhalt-breite);margin:0 auto;padding:var(--a-abstand-4) max(var(--a-abstand-4),env(safe-area-inset-right)) max(var(--a-abstand-4),env(safe-area-inset-bottom)) max(var(--a-abstand-4),env(safe-area-inset-left))}
.kopf{display:flex;align-items:center;justify-content:space-between;margin-bottom:var(--a-abstand-4)}
.kopf a{display:flex;color:inherit}
.karte{background:var(--a-flaeche);border-radius:var(--a-radius-l);padding:var(--a-abstand-4);margin-bottom:var(--a-abstand-4)}
.art{color:var(--a-text-leise);margin:0}
h1{font-size:var(--a-groesse-5);margin:var(--a-abstand-1) 0 var(--a-abstand-3)}
h2{font-size:var(--a-groesse-3);margin:0 0 var(--a-abstand-2)}
dl{display:grid;grid-template-columns:repeat(auto-fill,minmax(calc(0.8 * var(--a-eintrag-min)),1fr));gap:var(--a-abstand-2);margin:0 0 var(--a-abstand-3)}
dl div{background:var(--a-flaeche-2);border-radius:var(--a-radius-m);padding:var(--a-abstand-2)}
dt{color:var(--a-text-leise);font-size:var(--a-groesse-1)}
dd{margin:0;overflow-wrap:anywhere;font-variant-numeric:tabular-nums}
.vorschau{display:block;max-width:100%;border-radius:var(--a-radius-m);border:1px solid var(--a-linie);margin-bottom:var(--a-abstand-3)}
.aktionen{display:flex;flex-wrap:wrap;gap:var(--a-abstand-2)}
.knopf{display:inline-flex;align-items:center;height:var(--a-titel-hoehe);padding:0 var(--a-abstand-3);border-radius:var(--a-radius-rund);border:1px solid var(--a-linie);color:inherit;text-decoration:none}
.knopf.haupt{background:var(--a-text);color:var(--a-grund);border-color:var(--a-text)}
ul{list-style:none;margin:0;padding:0}
li{display:flex;flex-wrap:wrap;gap:var(--a-abstand-2);padding:var(--a-abstand-2) 0;border-bottom:1px solid var(--a-linie);font-variant-numeric:tabular-nums}
li:last-child{border-bottom:0}
li a{color:inherit}
li.jetzt a{color:var(--a-akzent)}
.leise{color:var(--a-text-leise)}
</style>
</head>
<body>
<div class="seite">
<header class="kopf"><a href="/" title="{{T:meinplan.titel}}" aria-label="{{T:meinplan.titel}}">{{LOGO}}</a><a class="knopf" href="/" data-zurueck>{{T:datei.zurueck}}</a></header>
<main class="karte" data-datei="{{NAME}}">
<p class="art">{{T:datei.art}}</p>
<h1>{{TITEL}}</h1>
<dl>
<div><dt>{{T:datei.name}}</dt><dd data-dateiname>{{DATEI}}</dd></div>
<div><dt>{{T:datei.groesse}}</dt><dd data-bytes="{{GROESSE}}">{{GROESSE}}</dd></div>
<div><dt>{{T:datei.fassung_titel}}</dt><dd>{{NR}} / {{AKTUELL}}</dd></div>
<div><dt>{{T:datei.erstellt}}</dt><dd data-at="{{AT}}">{{AT}}</dd></div>
<div><dt>{{T:datei.herkunft}}</dt><dd>{{HERKUNFT}}</dd></div>
<div><dt>{{T:datei.typ}}</dt><dd title="{{TYP_ROH}}">{{TYP}}</dd></div>
</dl>
{{VORSCHAU}}
<div class="aktionen"><a class="knopf haupt" data-herunterladen href="/{{NAME}}/@{{NR}}/_herunterladen" download="{{DATEI}}">{{T:datei.herunterladen}}</a><a class="knopf" href="{{OS}}" target="_top">{{T:meinplan.zum_os}}</a></div>
</main>
<section class="karte"><h2>{{T:datei.fassungen}}</h2>
<ul data-fassungen>{{FASSUNGEN}}</ul>
</section>
</div>
<script>
(function () {
  const ort = document.documentElement.lang === "en" ? "en-US" : "de-DE";
  const zahl = new Intl.NumberFormat(ort, { maximumFractionDigits: 1 });
  document.querySelectorAll("[data-bytes]").forEach(function (e) {
    let n = Number(e.getAttribute("data-bytes"));
    if (!isFinite(n)) n = 0;
    e.textContent = n < 1024 ? zahl.format(n) + " B"
      : n < 1048576 ? zahl.format(n / 1024) + " KB" : zahl.format(n / 1048576) + " MB";
  });
  const rel = new Intl.RelativeTimeFormat(ort, { numeric: "auto", style: "short" });
  document.querySelectorAll("[data-at]").forEach(function (e) {
    const t = Date.parse(e.getAttribute("data-at"));
    if (isNaN(t)) return;
    const s = Math.round((t - Date.now()) / 1000), b = Math.abs(s);
    let text = rel.format(s, "second");
    if (b >= 2592000) text = rel.format(Math.round(s / 2592000), "month");
    else if (b >= 86400) text = rel.format(Math.round(s / 86400), "day");
    else if (b >= 3600) text = rel.format(Math.round(s / 3600), "hour");
    else if (b >= 60) text = rel.format(Math.round(s / 60), "minute");
    e.textContent = text;
    e.title = new Date(t).toLocaleString(ort);
  });
})();
</script>
</body>
</html>
)HTML";

constexpr const char* FASSUNGEN_SQL =
    "SELECT f.nr, COALESCE(f.datei, ''), COALESCE(f.typ, ''), f.groesse, f.erstellt_at, "
    "COALESCE(f.herkunft, ''), c.titel, r.auftrag FROM artefakt_fassungen f\n"
    "         LEFT JOIN chats c ON c.id = f.chat_id AND c.konto_id = ?2 LEFT JOIN rollen_laeufe r ON r.id = "
    "f.rollenlauf_id AND r.konto_id = ?2\n"
    "         WHERE f.artefakt_id=?1 ORDER BY f.nr DESC LIMIT 50";

} // namespace

std::string typ_bezeichnung(std::string_view sprache, std::string_view datei) {
    const auto punkt = datei.rfind('.');
    std::string endung =
        punkt == std::string_view::npos ? std::string() : std::string(datei.substr(punkt + 1));
    for (char& c : endung)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::pair<std::string_view, const char*> TABELLE[] = {
        {"md", "datei.typ_text"},   {"txt", "datei.typ_text"},  {"doc", "datei.typ_docx"},
        {"docx", "datei.typ_docx"}, {"xls", "datei.typ_xlsx"},  {"xlsx", "datei.typ_xlsx"},
        {"ppt", "datei.typ_pptx"},  {"pptx", "datei.typ_pptx"}, {"pdf", "datei.typ_pdf"},
        {"csv", "datei.typ_csv"},   {"png", "datei.typ_bild"},  {"jpg", "datei.typ_bild"},
        {"jpeg", "datei.typ_bild"}, {"gif", "datei.typ_bild"},  {"svg", "datei.typ_bild"},
        {"webp", "datei.typ_bild"},
    };
    for (const auto& [en, schluessel] : TABELLE)
        if (en == endung)
            return sprache::text(sprache, schluessel);
    for (char& c : endung)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return sprache::text(sprache, "datei.typ_sonst", {{"endung", endung}});
}

http::Antwort datei_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                          const Artefakt& a, int64_t nr, std::string_view haupt_host,
                          std::string_view schema) {
    const bool mit_quelle = darf_verwalten(a, wer.konto);
    const std::string& sprache = wer.konto.sprache;
    auto db = zustand.db();
    std::vector<DateiFassung> fassungen;
    try {
        auto& s = db.sql(FASSUNGEN_SQL);
        s.bind(1, a.id);
        s.bind(2, a.konto_id);
        while (s.executeStep())
            fassungen.push_back(datei_fassung_lesen(s, sprache, mit_quelle));
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    const DateiFassung* f = nullptr;
    for (const auto& x : fassungen)
        if (x.nr == nr)
            f = &x;
    if (!f)
        throw lib::fehler_nicht_gefunden();
    const std::string typ = f->typ.empty() ? mime_typ(f->datei) : f->typ;
    const std::string nr_text = std::to_string(nr);
    std::string vorschau;
    if (typ.size() >= 6 && typ.starts_with("image/") && typ != "image/svg+xml")
        vorschau = "<img class=\"vorschau\" data-vorschau src=\"/" + a.name + "/@" + nr_text + "/_inhalt/" +
                   prozent_kodieren(f->datei) + "\" alt=\"" + lib::html_maskieren(a.titel) + "\">";
    std::string liste;
    for (const auto& x : fassungen)
        liste += fassung_listenpunkt(nr, a, sprache, x);
    std::string seite = sprache::texte_einsetzen(sprache, std::string(DATEI_SEITE));
    platzhalter_ersetzen(seite, "{{THEMA}}", wer.konto.thema == "hell" ? "hell" : "dunkel");
    platzhalter_ersetzen(seite, "{{TITEL}}", lib::html_maskieren(a.titel));
    platzhalter_ersetzen(seite, "{{NAME}}", a.name);
    platzhalter_ersetzen(seite, "{{NR}}", nr_text);
    platzhalter_ersetzen(seite, "{{AKTUELL}}", std::to_string(a.fassung));
    platzhalter_ersetzen(seite, "{{DATEI}}", lib::html_maskieren(f->datei));
    platzhalter_ersetzen(seite, "{{TYP}}", lib::html_maskieren(typ_bezeichnung(sprache, f->datei)));
    platzhalter_ersetzen(seite, "{{TYP_ROH}}", lib::html_maskieren(typ));
    platzhalter_ersetzen(seite, "{{GROESSE}}", std::to_string(f->groesse));
    platzhalter_ersetzen(seite, "{{AT}}", lib::html_maskieren(f->erstellt_at));
    platzhalter_ersetzen(seite, "{{HERKUNFT}}", lib::html_maskieren(f->herkunft));
    platzhalter_ersetzen(seite, "{{VORSCHAU}}", vorschau);
    platzhalter_ersetzen(seite, "{{FASSUNGEN}}", liste);
    platzhalter_ersetzen(seite, "{{OS}}",
                         lib::html_maskieren(std::string(schema) + "://" + std::string(haupt_host) + "/"));
    platzhalter_ersetzen(seite, "{{LOGO}}", logo_svg());
    return seiten_antwort(std::move(seite));
}

} // namespace artefakte
