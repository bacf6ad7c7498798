// The overview page "/" of the pages host: one page with the 7-day figures embedded, drawn and kept
// live by /_zelta/uebersicht.js.
#include "artefakte/artefakte.hpp"
#include "ereignisse/ereignisse.hpp"
#include "mein_plan/intern.hpp"
#include "zugang/zugang.hpp"

namespace mein_plan {

namespace {

constexpr std::string_view VORLAGE = R"HTML(<!doctype html>
<html lang="de" data-theme="{{THEMA}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<title>Übersicht</title>
<link rel="stylesheet" href="/design-tokens/tokens.css">
<style>
[hidden] { display: none !important; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--a-hintergrund); color: var(--a-text); font-family: var(--a-schrift, system-ui, sans-serif); }
main[data-uebersicht-seite] { min-height: 100vh; display: flex; flex-direction: column; gap: var(--a-abstand-4);
  padding: max(var(--a-abstand-4), env(safe-area-inset-top)) max(var(--a-abstand-4), env(safe-area-inset-right))
           max(var(--a-abstand-4), env(safe-area-inset-bottom)) max(var(--a-abstand-4), env(safe-area-inset-left)); }
header { display: flex; flex-wrap: wrap; align-items: center; gap: var(--a-abstand-3); }
header h1 { margin: 0; font-size: 1.25rem; }
header .rechts { margin-left: auto; display: flex; gap: var(--a-abstand-2); align-items: center; }
header a { color: var(--a-akzent); }
[data-zeitraum] button { background: var(--a-flaeche); color: var(--a-text); border: 1px solid var(--a-rand); border-radius: var(--a-radius-2); padding: var(--a-abstand-1) var(--a-abstand-2); cursor: pointer; }
[data-zeitraum] button[aria-pressed="true"] { background: var(--a-akzent); color: var(--a-auf-akzent, #fff); }
.status { display: flex; align-items: center; gap: var(--a-abstand-1); color: var(--a-text-leise); font-size: .85rem; }
[data-puls] { width: .6rem; height: .6rem; border-radius: 50%; background: var(--a-gut); }
[data-puls].laeuft { animation: puls 1.2s ease-in-out 2; }
[data-puls].aus { background: var(--a-text-leise); }
@keyframes puls { 50% { opacity: .35; } }
[data-meldung] { color: var(--a-fehler); }
.gitter { display: grid; gap: var(--a-abstand-3); grid-template-columns: repeat(auto-fit, minmax(min(100%, var(--a-breite-kachel, 11rem)), 1fr)); }
.paneele { display: grid; gap: var(--a-abstand-3); grid-template-columns: repeat(auto-fit, minmax(min(100%, var(--a-breite-paneel, 18rem)), 1fr)); }
[data-projekte] { display: grid; gap: var(--a-abstand-3); flex: 1; align-content: start; grid-template-columns: repeat(auto-fit, minmax(min(100%, var(--a-breite-karte, 20rem)), 1fr)); }
.kachel, .paneel, .karte { background: var(--a-flaeche); border: 1px solid var(--a-rand); border-radius: var(--a-radius-3); padding: var(--a-abstand-3); min-width: 0; }
.paneel.warn { border-color: var(--a-warn); }
.karte { cursor: pointer; display: flex; flex-direction: column; gap: var(--a-abstand-2); }
.zahl { font-size: 1.6rem; font-weight: 600; }
.klein { color: var(--a-text-leise); font-size: .8rem; }
.zeile, .kachel .titel, .karte .kopf a, li { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
ul { list-style: none; margin: 0; padding: 0; }
li::before { content: "●"; margin-right: .35rem; color: var(--a-text-leise); }
li.fertig::before { color: var(--a-gut); } li.laeuft::before { color: var(--a-akzent); } li.blockiert::before { color: var(--a-fehler); }
[data-hitze] { display: flex; gap: 2px; width: 100%; height: 1.5rem; }
[data-hitze] span { flex: 1; background: var(--a-akzent); border-radius: 2px; opacity: .25; }
.chips { display: flex; flex-wrap: wrap; gap: var(--a-abstand-1); }
.chip { border: 1px solid var(--a-rand); border-radius: 1rem; padding: 0 .5rem; font-size: .8rem; }
.balken { height: .35rem; background: var(--a-rand); border-radius: .2rem; } .balken > span { display: block; height: 100%; background: var(--a-gut); border-radius: .2rem; }
.kopf { display: flex; gap: var(--a-abstand-2); align-items: center; min-width: 0; }
svg.ring circle { fill: none; stroke-width: 7; } svg.ring .grund { stroke: var(--a-rand); } svg.ring .wert { stroke: var(--a-gut); transition: stroke-dashoffset .4s; }
svg.verlauf { width: 100%; height: 4rem; } svg.verlauf .flaeche { fill: var(--a-akzent); opacity: .2; } svg.verlauf .linie { fill: none; stroke: var(--a-akzent); stroke-width: 1; } svg.verlauf rect { fill: var(--a-gut); }
[data-tip] { position: fixed; z-index: 10; pointer-events: none; background: var(--a-flaeche-hoch, var(--a-flaeche)); border: 1px solid var(--a-rand); border-radius: var(--a-radius-2); padding: var(--a-abstand-1) var(--a-abstand-2); white-space: pre-line; font-size: .8rem; }
@media (prefers-reduced-motion: reduce) { * { transition: none !important; animation: none !important; } }
</style>
</head>
<body>
<main data-uebersicht-seite>
<header>
<a href="/" aria-label="Übersicht">{{LOGO}}</a>
<h1>Übersicht</h1>
<div class="status" aria-live="polite"><span data-puls></span><span data-stand></span></div>
<div class="rechts">
<div data-zeitraum role="group" aria-label="Zeitraum"><button type="button" data-tage="7" aria-pressed="true">7 Tage</button> <button type="button" data-tage="30" aria-pressed="false">30 Tage</button> <button type="button" data-tage="90" aria-pressed="false">90 Tage</button></div>
<a href="/_mein-plan/">Mein Plan</a>
<a href="{{OS}}">Zum OS</a>
</div>
</header>
<div data-meldung></div>
<section aria-label="Kennzahlen" data-zahlen class="gitter"></section>
<section aria-label="Für dich" class="paneele">
<div class="paneel warn"><h2>Wartet auf dich <span data-wartet-zahl></span></h2><ul data-wartet></ul></div>
<div class="paneel"><h2>Abnahme <span data-abnahme-zahl></span></h2><ul data-abnahme></ul></div>
<div class="paneel"><h2>Aktivität</h2><p data-hitze-text class="klein"></p><div data-hitze role="img" aria-label="Antworten je Tag"></div></div>
</section>
<section aria-label="Projekte" data-projekte></section>
</main>
<div data-tip role="tooltip" hidden></div>
<script>window.UEB = {{DATEN}};</script>
<script src="/_zelta/uebersicht.js"></script>
</body>
</html>
)HTML";

} // namespace

http::Antwort uebersicht_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                               const std::string& haupt, const std::string& schema) {
    const nlohmann::json daten = uebersicht_fuer(zustand, wer, 7);
    std::string seite(VORLAGE);
    artefakte::platzhalter_ersetzen(seite, "{{THEMA}}", wer.konto.thema == "hell" ? "hell" : "dunkel");
    artefakte::platzhalter_ersetzen(seite, "{{LOGO}}", artefakte::logo_svg());
    artefakte::platzhalter_ersetzen(seite, "{{OS}}", lib::html_maskieren(schema + "://" + haupt + "/"));
    // The data go in last and once, so nothing inside them is taken for a placeholder.
    intern::daten_einsetzen(seite, daten);
    return artefakte::seiten_antwort(std::move(seite));
}

} // namespace mein_plan
