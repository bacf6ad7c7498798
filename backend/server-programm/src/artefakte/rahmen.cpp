// The frame page around every page version: top bar, panels, and the content iframe, in the
// frame's own origin or in the browser sandbox.
#include "artefakte/artefakte.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "sprache/sprache.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

namespace {

// The frame's script (panels, bridge to a sandboxed page) is appended to the template; until it
// is built the frame holds only the texts and values it reads.
constexpr std::string_view RAHMEN = R"HTML(<!doctype html>
<html lang="{{LANG}}" data-theme="{{THEMA}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITEL}}</title>
<link rel="stylesheet" href="/design-tokens/tokens.css">
<style>
html,body{margin:0;height:100%}
body{display:flex;flex-direction:column;overflow:hidden;background:var(--a-grund);color:var(--a-text);font-family:var(--a-schrift)}
.kopf{display:flex;align-items:center;gap:var(--a-abstand-2);height:var(--a-feld-hoehe);padding:0 var(--a-abstand-3);background:var(--a-flaeche);border-bottom:1px solid var(--a-linie);flex:none}
.kopf>a{display:flex}
.titel{flex:1;min-width:0;display:flex;align-items:baseline;gap:var(--a-abstand-2)}
.titel b{font-size:var(--a-groesse-3);white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.titel small{color:var(--a-text-leise)}
.knoepfe{display:flex;gap:var(--a-abstand-1)}
.knopf{border-radius:var(--a-radius-rund);height:var(--a-titel-hoehe);background:transparent;border:1px solid var(--a-linie);color:inherit;padding:0 var(--a-abstand-3);display:inline-flex;align-items:center;text-decoration:none;cursor:pointer;font:inherit}
.knopf:hover{background:var(--a-flaeche-2)}
.knopf.haupt{background:var(--a-akzent);color:var(--a-text-auf-akzent)}
.knopf.live{color:var(--a-gut);border-color:var(--a-gut)}
.knopf.mehr{display:none}
.tafel{position:fixed;top:calc(var(--a-feld-hoehe) + var(--a-abstand-2));right:var(--a-abstand-3);width:var(--a-karte-breite);max-width:calc(100vw - var(--a-abstand-5));max-height:calc(100vh - var(--a-feld-hoehe) - var(--a-abstand-4));overflow:auto;background:var(--a-flaeche);border-radius:var(--a-radius-m);box-shadow:var(--a-schatten-2);padding:var(--a-abstand-3);z-index:2}
.tafel.breit{width:calc(2 * var(--a-karte-breite))}
.tafel ul{list-style:none;margin:0;padding:0}
.tafel li{padding:var(--a-abstand-1) 0;border-bottom:1px solid var(--a-linie)}
.tafel li.jetzt{font-weight:bold}
.meldung.gut{background:var(--a-gut-weich);color:var(--a-gut)}
.meldung.fehler{background:var(--a-fehler-weich);color:var(--a-fehler)}
.vgl{display:grid;grid-template-columns:1fr 1fr}
.vgl .weg{background:var(--a-fehler-weich);color:var(--a-fehler)}
.vgl .neu{background:var(--a-gut-weich);color:var(--a-gut)}
.vgl .falte{grid-column:1 / span 2;text-align:center;color:var(--a-text-leise)}
iframe#inhalt{flex:1;width:100%;border:0;background:var(--a-grund)}
@media (max-width:600px){.titel small{display:none}.knopf.mehr{display:inline-flex}.knoepfe{display:none;position:fixed;top:var(--a-feld-hoehe);right:0;flex-direction:column;background:var(--a-flaeche);padding:var(--a-abstand-2);z-index:3}.knoepfe.offen{display:flex}.tafel{left:var(--a-abstand-3);right:var(--a-abstand-3);width:auto}}
</style>
</head>
<body data-name="{{NAME}}" data-nr="{{NR}}" data-aktuell="{{AKTUELL}}" data-darf-teilen="{{TEILEN}}" data-darf-live="{{LIVE}}" data-fremd="{{FREMD}}">
<header class="kopf" data-kopfleiste>
<a href="/" target="_top" title="Übersicht" aria-label="Übersicht">{{LOGO}}</a>
<div class="titel"><b data-titel>{{TITEL}}</b><small data-fassung-text data-at="{{AT}}"></small></div>
<button class="knopf mehr" data-mehr aria-label="{{T:rahmen.mehr}}" aria-expanded="false">⋯</button>
<nav class="knoepfe" data-knoepfe>
<button class="knopf" data-fassungen>{{T:rahmen.fassungen}}</button>
<button class="knopf" data-kommentare>{{T:rahmen.kommentare}}</button>
<button class="knopf" data-ki>{{T:rahmen.ki}}</button>
<button class="knopf" data-teilen hidden>{{T:rahmen.teilen}}</button>
<button class="knopf" data-demo hidden>{{T:rahmen.demo}}</button>
<a class="knopf" data-herunterladen href="/{{NAME}}/@{{NR}}/_herunterladen" download="{{NAME}}-fassung-{{NR}}.html">{{T:rahmen.herunterladen}}</a>
<a class="knopf haupt" data-os href="{{OS}}" target="_top">{{T:rahmen.im_os}}</a>
</nav>
</header>
<section class="tafel breit" data-tafel="fassungen" hidden><h3>{{T:rahmen.fassungen}}</h3>
<ul data-fassungen-liste><li>{{T:allg.laedt}}</li></ul>
<p class="leise">{{T:rahmen.vergleichen}}</p>
<div data-vergleich-wahl>{{T:rahmen.vergleich_von}} <select data-vergleich-a></select> {{T:rahmen.vergleich_nach}} <select data-vergleich-b></select> <button class="knopf" data-vergleich-los>{{T:rahmen.vergleich_los}}</button></div>
<p class="meldung" data-vergleich-meldung hidden></p>
<div class="vgl" data-vergleich-ergebnis hidden></div>
</section>
<section class="tafel" data-tafel="teilen" hidden><h3>{{T:rahmen.teilen}}</h3>
<p class="leise">{{T:rahmen.teilen_unter}}</p>
<ul data-freigaben-liste></ul>
<form data-teilen-form><input type="email" required data-teilen-email placeholder="{{T:rahmen.email_platz}}"> <button class="knopf haupt" data-teilen-senden>{{T:rahmen.freigeben}}</button></form>
<p class="meldung" data-teilen-meldung hidden></p>
</section>
<section class="tafel" data-tafel="demo" hidden><h3>{{T:rahmen.demo_titel}}</h3>
<p class="leise" data-demo-hinweis>{{T:rahmen.demo_hinweis}}</p>
<p class="meldung" data-demo-meldung hidden></p>
<div data-demo-live hidden><p data-demo-stand></p><a data-demo-link target="_blank" rel="noopener noreferrer"></a> <button class="knopf" data-demo-weg>{{T:rahmen.demo_weg}}</button></div>
<form data-demo-form hidden><label for="demo-tage">{{T:rahmen.demo_dauer}}</label> <select id="demo-tage" data-demo-tage></select> <button class="knopf haupt" data-demo-los>{{T:rahmen.demo_los}}</button></form>
</section>
<section class="tafel" data-tafel="kommentare" hidden><h3>{{T:rahmen.kommentare}}</h3>
<ul data-kommentare-liste></ul>
<form data-kommentar-form><textarea required maxlength="2000" data-kommentar-text placeholder="{{T:rahmen.kommentar_platz}}"></textarea> <button class="knopf haupt" data-kommentar-senden>{{T:rahmen.kommentar_senden}}</button></form>
<p class="meldung" data-kommentar-meldung hidden></p>
</section>
<section class="tafel" data-tafel="ki" hidden><h3>{{T:rahmen.ki}}</h3>
<p class="leise">{{T:rahmen.ki_hinweis}}</p>
<p class="leise" data-ki-grenzen></p><p class="leise" data-daten-grenzen></p>
<ul data-ki-liste></ul>
<form data-ki-form><textarea required maxlength="2000" data-ki-text placeholder="{{T:rahmen.ki_platz}}"></textarea> <button class="knopf haupt" data-ki-senden>{{T:rahmen.ki_fragen}}</button></form>
<p class="meldung" data-ki-meldung hidden></p>
</section>
<iframe id="inhalt" data-inhalt title="{{TITEL}}" src="{{INHALT}}" sandbox="{{RECHTE}}"></iframe>
<script>
const T = {{TJSON:rahmen.}}, L = "{{LANG}}";
window.zeltaSprache = L; window.zeltaTexte = {{TJSON:abnahme.}};
</script>
</body>
</html>
)HTML";

void ersetzen(std::string& text, std::string_view platz, std::string_view wert) {
    for (size_t p = text.find(platz); p != std::string::npos; p = text.find(platz, p + wert.size()))
        text.replace(p, platz.size(), wert);
}

} // namespace

const std::string& logo_svg() {
    static const std::string LOGO =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"28\" height=\"28\" viewBox=\"0 0 32 32\" "
        "aria-hidden=\"true\"><rect width=\"32\" height=\"32\" rx=\"8\" fill=\"#15181b\"/><path d=\"M9 "
        "9h14v3L13.5 "
        "20H23v3H9v-3l9.5-8H9z\" fill=\"#8cc4ec\"/></svg>\n";
    return LOGO;
}

bool fassung_fremd(SQLite::Database& v, const std::string& artefakt_id, int64_t nr, bool lokal) {
    try {
        SQLite::Statement s(
            v, "SELECT herkunft, chat_id FROM artefakt_fassungen WHERE artefakt_id=?1 AND nr=?2");
        s.bind(1, artefakt_id);
        s.bind(2, nr);
        if (!s.executeStep() || s.getColumn(0).isNull())
            return true;
        const std::string herkunft = lib::trimmen_unicode(s.getColumn(0).getString());
        const bool chat =
            !s.getColumn(1).isNull() && !lib::trimmen_unicode(s.getColumn(1).getString()).empty();
        if (herkunft == "stand")
            return false;
        // In the cloud, agents of many accounts reach the command line: their pages stay sandboxed.
        return !(herkunft == "befehl" && !chat && lokal);
    } catch (const std::exception&) {
        return true;
    }
}

bool ist_fremd(ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr,
               const sitzung::Konto& konto) {
    if (konto.id != a.konto_id)
        return true;
    auto db = zustand.db();
    return fassung_fremd(db.verbindung(), a.id, nr, zustand.konfig().art == "lokal");
}

http::Antwort rahmen_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                           const Artefakt& a, int64_t nr, std::string_view haupt_host,
                           std::string_view schema) {
    const bool fremd = ist_fremd(zustand, a, nr, wer.konto);
    std::string at;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT erstellt_at FROM artefakt_fassungen WHERE artefakt_id=?1 AND nr=?2");
            s.bind(1, a.id);
            s.bind(2, nr);
            if (s.executeStep())
                at = s.getColumn(0).getString();
            s.reset();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    const std::string nr_text = std::to_string(nr);
    const std::string inhalt =
        fremd ? "/" + a.name + "/@" + nr_text + "/_s/" + sandkasten_zeichen(zustand, a.name, nr, wer) + "/"
              : "/" + a.name + "/@" + nr_text + "/_inhalt/";
    std::string seite(RAHMEN);
    ersetzen(seite, "{{INHALT}}", inhalt);
    ersetzen(seite, "{{RECHTE}}",
             fremd ? "allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-downloads"
                   : "allow-scripts allow-same-origin allow-forms allow-popups allow-downloads");
    ersetzen(seite, "{{FREMD}}", fremd ? "1" : "0");
    ersetzen(seite, "{{THEMA}}", wer.konto.thema == "hell" ? "hell" : "dunkel");
    ersetzen(seite, "{{TITEL}}", lib::html_maskieren(a.titel));
    ersetzen(seite, "{{NAME}}", a.name);
    ersetzen(seite, "{{NR}}", nr_text);
    ersetzen(seite, "{{AKTUELL}}", std::to_string(a.fassung));
    ersetzen(seite, "{{AT}}", lib::html_maskieren(at));
    ersetzen(seite, "{{TEILEN}}", darf_verwalten(a, wer.konto) ? "1" : "0");
    ersetzen(seite, "{{LIVE}}", wer.konto.id == a.konto_id && a.art == "seite" ? "1" : "0");
    ersetzen(seite, "{{OS}}",
             lib::html_maskieren(std::string(schema) + "://" + std::string(haupt_host) + "/"));
    ersetzen(seite, "{{LOGO}}", logo_svg());
    seite = sprache::texte_einsetzen(wer.konto.sprache, std::move(seite));
    http::Antwort antwort = http::Antwort::text(200, std::move(seite));
    antwort.kopf_setzen("content-type", "text/html; charset=utf-8");
    antwort.kopf_setzen("cache-control", "no-cache");
    antwort.kopf_setzen("x-frame-options", "SAMEORIGIN");
    antwort.kopf_setzen("x-content-type-options", "nosniff");
    return antwort;
}

} // namespace artefakte
