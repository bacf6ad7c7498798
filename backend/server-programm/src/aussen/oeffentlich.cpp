// The public side of demo pages: every request to a host whose first label is "demo" is answered
// from the demo copies on disk, read only, sandboxed, with a memory-only stand-in for the data store.
#include "aussen/aussen.hpp"

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <ctime>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace demo {

namespace fs = std::filesystem;

namespace {

constexpr const char* SANDKASTEN =
    "allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-downloads allow-modals";
constexpr const char* HERKUENFTE = "https://cdn.jsdelivr.net https://unpkg.com https://cdnjs.cloudflare.com "
                                   "https://esm.sh https://cdn.tailwindcss.com https://fonts.googleapis.com "
                                   "https://fonts.gstatic.com";

constexpr const char* THEMA_SKRIPT = R"js(<script>(function(){
try{var d=document.documentElement;if(!d.hasAttribute("data-theme"))d.setAttribute("data-theme",matchMedia("(prefers-color-scheme: light)").matches?"hell":"dunkel");}catch(e){}
function ersatz(){var m=new Map();return{getItem:function(k){k=String(k);return m.has(k)?m.get(k):null;},setItem:function(k,v){m.set(String(k),String(v));},removeItem:function(k){m.delete(String(k));},clear:function(){m.clear();},key:function(i){var a=Array.from(m.keys());return i<a.length?a[i]:null;},get length(){return m.size;}};}
["localStorage","sessionStorage"].forEach(function(n){try{void window[n].length;}catch(e){try{Object.defineProperty(window,n,{value:ersatz(),configurable:true});}catch(f){}}});
try{void document.cookie;}catch(e){try{Object.defineProperty(document,"cookie",{get:function(){return "";},set:function(){},configurable:true});}catch(f){}}
var samml={};function coll(n){n=String(n);if(!samml[n])samml[n]={docs:new Map(),obs:new Set()};return samml[n];}
function schnapp(c){return{docs:Array.from(c.docs.entries()).map(function(e){var w=e[1];return{id:e[0],data:function(){return w;},wert:w};})};}
function melden(c){var s=schnapp(c);c.obs.forEach(function(f){try{f(s);}catch(e){}});}
function sammlung(n){var c=coll(n);return{
alle:async function(){return Array.from(c.docs.entries()).map(function(e){return{id:e[0],wert:e[1]};});},
setzen:async function(id,w){c.docs.set(String(id),w);melden(c);return{ok:true};},
loeschen:async function(id){c.docs.delete(String(id));melden(c);return{ok:true};},
beobachten:function(f){c.obs.add(f);try{f(schnapp(c));}catch(e){}return function(){c.obs.delete(f);};}};}
var db={collection:function(n){var s=sammlung(n);return{onSnapshot:s.beobachten,get:async function(){return schnapp(coll(n));}};},
doc:function(p){var t=String(p).split("/"),n=t[0],id=t.slice(1).join("/"),s=sammlung(n);return{
set:function(w){return s.setzen(id,w);},delete:function(){return s.loeschen(id);},
get:async function(){var c=coll(n);return{exists:c.docs.has(id),id:id,data:function(){return c.docs.get(id);}};}};}};
window.zelta=Object.assign(window.zelta||{},{daten:{sammlung:sammlung},db:db,demo:true});
if(!window.claude)window.claude={};if(!window.claude.use)window.claude.use=async function(a){return a==="db"?db:null;};
})();</script>)js";

http::Antwort sicherheitskoepfe(http::Antwort a) {
    a.kopf_setzen(
        "content-security-policy",
        fmt::format(
            "sandbox {}; default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob: {}; "
            "style-src 'self' 'unsafe-inline' {}; font-src 'self' data: {}; img-src 'self' data: "
            "blob: https:; media-src 'self' data: blob: https:; connect-src 'self'; worker-src 'self' "
            "blob:; frame-src 'self' blob: data:; form-action 'none'; base-uri 'none'; "
            "frame-ancestors 'none'",
            SANDKASTEN, HERKUENFTE, HERKUENFTE, HERKUENFTE));
    a.kopf_setzen("x-frame-options", "DENY");
    a.kopf_setzen("x-content-type-options", "nosniff");
    a.kopf_setzen("referrer-policy", "no-referrer");
    a.kopf_setzen("cross-origin-opener-policy", "same-origin");
    a.kopf_setzen("permissions-policy",
                  "camera=(), microphone=(), geolocation=(), payment=(), usb=(), clipboard-read=()");
    a.kopf_setzen("x-robots-tag", "noindex, nofollow");
    a.kopf_setzen("cache-control", "no-cache");
    a.kopf_setzen("access-control-allow-origin", "*");
    return a;
}

http::Antwort text_antwort(uint16_t status, const char* text) {
    http::Antwort a = http::Antwort::text(status, text);
    a.kopf_setzen("content-type", "text/plain; charset=utf-8");
    return sicherheitskoepfe(std::move(a));
}

bool demo_kennung(std::string_view id) {
    if (id.size() != 12)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

http::Antwort ausliefern(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage) {
    if (anfrage.methode != "GET" && anfrage.methode != "HEAD")
        return text_antwort(405, "Nur lesen.");
    const std::string pfad = anfrage.pfad.empty() ? "/" : anfrage.pfad;
    if (pfad == "/robots.txt")
        return text_antwort(200, "User-agent: *\nDisallow: /\n");
    std::string_view rest = pfad;
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    const size_t schnitt = rest.find('/');
    const std::string_view id = rest.substr(0, schnitt);
    if (!demo_kennung(id))
        return text_antwort(404, "Nicht gefunden.");
    if (schnitt == std::string_view::npos) {
        http::Antwort a = http::Antwort::leer(308);
        a.kopf_setzen("location", fmt::format("/{}/", id));
        return a;
    }
    std::string datei(rest.substr(schnitt + 1));
    std::optional<int64_t> bis;
    bool offen = false;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT bis_unix, ende_at IS NULL FROM demo_seiten WHERE id=?1");
        s.bind(1, std::string(id));
        if (s.executeStep()) {
            bis = s.getColumn(0).getInt64();
            offen = s.getColumn(1).getInt() != 0;
        }
    } catch (const std::exception&) {
        return text_antwort(404, "Nicht gefunden.");
    }
    if (!bis)
        return text_antwort(404, "Nicht gefunden.");
    if (!offen || static_cast<int64_t>(std::time(nullptr)) >= *bis)
        return text_antwort(410, "Diese Seite ist nicht mehr öffentlich.\nThis page is no longer public.");
    if (datei.empty() || datei.back() == '/')
        datei += "index.html";
    // Decoded once and kept inside the copy, as on the pages host.
    const auto ziel = artefakte::datei_im_ordner(demo_ordner(zustand) / std::string(id), datei);
    if (!ziel)
        return text_antwort(404, "Nicht gefunden.");
    auto inhalt = artefakte::ganz_lesen(*ziel);
    if (!inhalt)
        return text_antwort(404, "Nicht gefunden.");
    const std::string typ = artefakte::mime_typ(ziel->filename().string());
    http::Antwort a;
    a.status = 200;
    a.kopf_setzen("content-type", typ);
    a.koerper = typ.starts_with("text/html") ? thema_skript_einfuegen(*inhalt) : std::move(*inhalt);
    return sicherheitskoepfe(std::move(a));
}

} // namespace

bool ist_demo_host(const http::Kopfzeilen& kopf) {
    for (const auto& [name, wert] : kopf) {
        if (name != "host")
            continue;
        if (!lib::sichtbar(wert))
            return false;
        return basis::ascii_klein(lib::trimmen(wert)).starts_with("demo.");
    }
    return false;
}

std::string thema_skript_einfuegen(std::string_view bytes) {
    std::string text = lib::utf8_gueltig(bytes) ? std::string(bytes) : modelle::utf8_ersetzen(bytes);
    const std::string klein = basis::ascii_klein(text);
    size_t punkt = 0;
    if (size_t k = klein.find("<head>"); k != std::string::npos) {
        punkt = k + 6;
    } else if (size_t h = klein.find("<html"); h != std::string::npos) {
        size_t g = klein.find('>', h);
        punkt = g == std::string::npos ? 0 : g + 1;
    }
    text.insert(punkt, THEMA_SKRIPT);
    return text;
}

http::Schicht oeffentlich_ausliefern(const ereignisse::ServerZustand& zustand) {
    return [&zustand](http::Anfrage& anfrage, const http::Weiter& weiter) -> http::Antwort {
        if (!ist_demo_host(anfrage.kopfzeilen))
            return weiter(anfrage);
        return ausliefern(zustand, anfrage);
    };
}

} // namespace demo
