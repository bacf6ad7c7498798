// Pages and style sheets under the preview prefix: root-relative addresses moved under it, the help
// script (address fixing, storage and cookie substitutes, forced colour scheme, element picker)
// placed into every page, and the colour scheme forced by the address suffix. Text work with five
// fixed patterns; neither HTML nor CSS is parsed.
#include <re2/re2.h>

#include "lib/lib.hpp"
#include "vorschau/innen.hpp"

namespace vorschau {

namespace {

struct Muster {
    re2::RE2 url{R"re(url\(\s*(["']?)/([^/)"'][^)"']*)(["']?)\s*\))re"};
    re2::RE2 attribut{R"re((?i)(\s(?:src|href|action|poster)\s*=\s*["'])/([^/"'][^"']*|)(["']))re"};
    re2::RE2 block{R"re((?is)<!--.*?-->|(<script\b[^>]*>).*?(</script)|(<style\b[^>]*>).*?(</style))re"};
    re2::RE2 tag{R"re(<([a-zA-Z][a-zA-Z0-9-]*))re"};
    re2::RE2 farbschema{R"re((?i)\(\s*prefers-color-scheme\s*:\s*(dark|light)\s*\))re"};
};

const Muster& muster() {
    static const Muster m;
    return m;
}

// The script in every page. It holds the three placeholders and nothing the colour-scheme pattern
// would match (the scheme words follow no opening parenthesis).
constexpr std::string_view HILFE_SKRIPT = R"js((function(){
var P="__PREFIX__",Z=__ZEILEN__,D="__DATEI__";
var TH=/~dunkel$/.test(P)?"dark":(/~hell$/.test(P)?"light":null);
if(TH){try{var mm=window.matchMedia.bind(window),re=new RegExp("prefers-color-scheme\\s*:\\s*(dark|light)","i");
window.matchMedia=function(q){q=String(q).replace(re,function(m,w){return w.toLowerCase()===TH?"min-width: 0px":"max-width: 0.001px";});return mm(q);};
document.documentElement.style.colorScheme=TH;}catch(e){}}
var O=location.origin;
function fix(u){try{if(typeof u!=="string")return u;
if(u.charAt(0)==="/"&&u.charAt(1)!=="/"&&u.indexOf(P+"/")!==0&&u!==P)return P+u;
if(u.indexOf(O+"/")===0&&u.indexOf(O+P+"/")!==0)return P+u.slice(O.length);
return u;}catch(e){return u;}}
var F=window.fetch;if(F)window.fetch=function(i,o){try{if(typeof i==="string")i=fix(i);
else if(i&&typeof i.url==="string"&&i.url.indexOf(O+"/")===0&&i.url.indexOf(O+P+"/")!==0)i=new Request(fix(i.url),i);}catch(e){}
return F.call(this,i,o);};
try{var XO=XMLHttpRequest.prototype.open;XMLHttpRequest.prototype.open=function(m,u){var a=Array.prototype.slice.call(arguments);a[1]=fix(u);return XO.apply(this,a);};}catch(e){}
var ES=window.EventSource;if(ES){var N=function(u,c){return new ES(fix(u),c);};N.prototype=ES.prototype;window.EventSource=N;}
["pushState","replaceState"].forEach(function(n){var f=history[n];if(f)history[n]=function(s,t,u){var a=Array.prototype.slice.call(arguments);if(u!==null&&u!==undefined)a[2]=fix(u);return f.apply(history,a);};});
var WO=window.open;if(WO)window.open=function(u){var a=Array.prototype.slice.call(arguments);a[0]=fix(u);return WO.apply(window,a);};
function Speicher(){var k=[],v={},h=function(x){return Object.prototype.hasOwnProperty.call(v,x);};
return{getItem:function(x){x=String(x);return h(x)?v[x]:null;},
setItem:function(x,y){x=String(x);if(!h(x))k.push(x);v[x]=String(y);},
removeItem:function(x){x=String(x);if(h(x)){delete v[x];k.splice(k.indexOf(x),1);}},
clear:function(){k=[];v={};},key:function(i){return i>=0&&i<k.length?k[i]:null;},
get length(){return k.length;}};}
["localStorage","sessionStorage"].forEach(function(n){try{window[n].length;}catch(e){try{Object.defineProperty(window,n,{value:Speicher(),configurable:true});}catch(e2){}}});
try{document.cookie;}catch(e){var jar=[];try{Object.defineProperty(document,"cookie",{configurable:true,
get:function(){return jar.join("; ");},
set:function(t){t=String(t).split(";")[0];var n=t.split("=")[0];jar=jar.filter(function(p){return p.split("=")[0]!==n;});jar.push(t);}});}catch(e2){}}
var an=false,hell=null;
function weg(){if(!hell)return;hell.style.outline=hell.dataset.zeltaAlt||"";delete hell.dataset.zeltaAlt;
if(hell.getAttribute("style")==="")hell.removeAttribute("style");hell=null;}
window.addEventListener("message",function(e){if(e.source!==window.parent)return;var d=e.data;
if(d&&d.zelta==="markieren"){an=!!d.an;if(!an)weg();}});
document.addEventListener("pointerover",function(e){if(!an)return;weg();var el=e.target;if(!el||!el.style)return;
el.dataset.zeltaAlt=el.style.outline;el.style.outline="2px solid Highlight";hell=el;},true);
function sel(el){var teile=[];for(var i=0;el&&el.nodeType===1&&i<5;i++,el=el.parentElement){var t=el.tagName.toLowerCase();
if(el.id){teile.unshift(t+"#"+el.id);break;}var s=t;
if(el.classList&&el.classList.length)s+="."+Array.prototype.slice.call(el.classList,0,2).join(".");
var p=el.parentElement;if(p){var g=Array.prototype.filter.call(p.children,function(c){return c.tagName===el.tagName;});
if(g.length>1)s+=":nth-of-type("+(g.indexOf(el)+1)+")";}teile.unshift(s);}return teile.join(" > ");}
function zeile(ziel){if(!Z.length)return 0;var alle=document.getElementsByTagName("*"),j=0;
for(var i=0;i<alle.length;i++){var el=alle[i];if(el.id==="zelta-hilfe")continue;var t=el.tagName.toLowerCase(),k=-1;
for(var x=j;x<=j+3&&x<Z.length;x++){if(Z[x][0]===t){k=x;break;}}
if(el===ziel)return k>=0?Z[k][1]:0;if(k>=0)j=k+1;}return 0;}
function waehlen(e){if(!an)return;e.preventDefault();e.stopPropagation();var el=e.target;weg();
var r=el.getBoundingClientRect(),pf=location.pathname.replace(P,"");
window.parent.postMessage({zelta:"element",selektor:sel(el),tag:el.tagName.toLowerCase(),
text:(el.innerText||"").slice(0,200),html:(el.outerHTML||"").slice(0,400),stift:e.pointerType==="pen",
rahmen:[Math.round(r.left),Math.round(r.top),Math.round(r.width),Math.round(r.height)],
pfad:pf||"/",datei:D,zeile:zeile(el)},"*");}
document.addEventListener("click",waehlen,true);document.addEventListener("contextmenu",waehlen,true);
document.addEventListener("click",function(e){var a=e.target&&e.target.closest?e.target.closest("a[href]"):null;
if(a){var h=a.getAttribute("href"),n=fix(h);if(n!==h)a.setAttribute("href",n);}},true);
document.addEventListener("submit",function(e){var f=e.target;if(f&&f.getAttribute){var h=f.getAttribute("action");
if(h!==null){var n=fix(h);if(n!==h)f.setAttribute("action",n);}}},true);
})();)js";

std::string_view sv(const re2::StringPiece& s) {
    return std::string_view(s.data(), s.size());
}

// Every match of the pattern replaced by what `ersatz` writes for it; the text between copied.
template <class F> std::string ersetzen(std::string_view text, const re2::RE2& m, F&& ersatz) {
    const int n = m.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> g(static_cast<size_t>(n));
    std::string aus;
    size_t pos = 0, kopiert = 0;
    while (pos <= text.size() && m.Match(text, pos, text.size(), re2::RE2::UNANCHORED, g.data(), n)) {
        const size_t anfang = static_cast<size_t>(g[0].data() - text.data());
        const size_t ende = anfang + g[0].size();
        if (aus.empty() && kopiert == 0)
            aus.reserve(text.size() + 64);
        aus.append(text.substr(kopiert, anfang - kopiert));
        ersatz(aus, g);
        kopiert = ende;
        pos = ende > anfang ? ende : ende + 1;
    }
    if (kopiert == 0)
        return std::string(text);
    aus.append(text.substr(kopiert));
    return aus;
}

// Each character one blank, a line feed stays.
void blank_anhaengen(std::string& aus, std::string_view teil) {
    for (size_t i = 0; i < teil.size();) {
        if (teil[i] == '\n') {
            aus += '\n';
            ++i;
            continue;
        }
        const size_t l = lib::utf8_folge(teil.substr(i));
        i += l ? l : 1;
        aus += ' ';
    }
}

std::string zeilen_tabelle(std::string_view quelle) {
    const Muster& m = muster();
    const std::string blank = ersetzen(quelle, m.block, [](std::string& aus, const auto& g) {
        std::string_view oeffnen = !g[1].empty() ? sv(g[1]) : sv(g[3]);
        std::string_view schliessen = !g[1].empty() ? sv(g[2]) : sv(g[4]);
        if (oeffnen.empty()) {
            blank_anhaengen(aus, sv(g[0]));
            return;
        }
        aus.append(oeffnen);
        blank_anhaengen(aus,
                        sv(g[0]).substr(oeffnen.size(), g[0].size() - oeffnen.size() - schliessen.size()));
        aus.append(schliessen);
    });
    nlohmann::json tabelle = nlohmann::json::array();
    re2::StringPiece rest(blank);
    re2::StringPiece name;
    size_t zeile = 1, gezaehlt = 0;
    while (re2::RE2::FindAndConsume(&rest, m.tag, &name)) {
        // The match ends where `rest` begins now; count line feeds up to its "<".
        const size_t anfang = static_cast<size_t>(name.data() - blank.data()) - 1;
        for (; gezaehlt < anfang; ++gezaehlt)
            if (blank[gezaehlt] == '\n')
                ++zeile;
        tabelle.push_back({basis::ascii_klein(sv(name)), zeile});
    }
    return tabelle.dump();
}

std::string ohne_kleiner(std::string text) {
    std::string aus;
    aus.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            aus += "\\u003c";
        else
            aus += c;
    }
    return aus;
}

void alle_ersetzen(std::string& text, std::string_view alt, std::string_view neu) {
    for (size_t pos = text.find(alt); pos != std::string::npos; pos = text.find(alt, pos + neu.size()))
        text.replace(pos, alt.size(), neu);
}

} // namespace

std::string utf8_text(std::string_view bytes) {
    if (lib::utf8_gueltig(bytes))
        return std::string(bytes);
    std::string aus;
    aus.reserve(bytes.size() + 16);
    for (size_t i = 0; i < bytes.size();) {
        const size_t l = lib::utf8_folge(bytes.substr(i));
        if (l) {
            aus.append(bytes.substr(i, l));
            i += l;
        } else {
            aus += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return aus;
}

std::string praefix_anwenden(std::string_view wert, std::string_view praefix) {
    if (wert.starts_with('/') && (wert == "/" || !wert.starts_with("//"))) {
        if (wert == praefix ||
            (wert.starts_with(praefix) && wert.size() > praefix.size() && wert[praefix.size()] == '/'))
            return std::string(wert);
        return std::string(praefix) + std::string(wert);
    }
    return std::string(wert);
}

std::string farbschema_erzwingen(std::string text, std::string_view praefix) {
    const char* schema = praefix.ends_with("~dunkel") ? "dark"
                         : praefix.ends_with("~hell") ? "light"
                                                      : nullptr;
    if (!schema)
        return text;
    return ersetzen(text, muster().farbschema, [schema](std::string& aus, const auto& g) {
        aus += basis::ascii_klein(sv(g[1])) == schema ? "(min-width: 0px)" : "(max-width: 0.001px)";
    });
}

std::string css_umschreiben(std::string_view css, std::string_view praefix) {
    std::string text = ersetzen(css, muster().url, [praefix](std::string& aus, const auto& g) {
        aus += "url(";
        aus.append(sv(g[1]));
        aus += praefix_anwenden("/" + std::string(sv(g[2])), praefix);
        aus.append(sv(g[3]));
        aus += ')';
    });
    return farbschema_erzwingen(std::move(text), praefix);
}

http::Antwort html_umschreiben(uint16_t status, std::string_view koerper, std::string_view praefix,
                               std::string_view datei) {
    const std::string quelle = utf8_text(koerper);
    std::string zeilen = datei.empty() ? "[]" : zeilen_tabelle(quelle);
    std::string name = nlohmann::json(std::string(datei)).dump();
    std::string text = ersetzen(quelle, muster().attribut, [praefix](std::string& aus, const auto& g) {
        aus.append(sv(g[1]));
        aus += praefix_anwenden("/" + std::string(sv(g[2])), praefix);
        aus.append(sv(g[3]));
    });
    std::string skript(HILFE_SKRIPT);
    alle_ersetzen(skript, "__PREFIX__", praefix);
    alle_ersetzen(skript, "__ZEILEN__", ohne_kleiner(std::move(zeilen)));
    alle_ersetzen(skript, "\"__DATEI__\"", ohne_kleiner(std::move(name)));
    const std::string element = "<script id=\"zelta-hilfe\">" + skript + "</script>";

    const std::string klein = basis::ascii_klein(text);
    size_t punkt = 0;
    if (size_t k = klein.find("<head>"); k != std::string::npos) {
        punkt = k + 6;
    } else if (size_t h = klein.find("<html"); h != std::string::npos) {
        const size_t zu = klein.find('>', h);
        punkt = zu == std::string::npos ? 0 : zu + 1;
    }
    text.insert(punkt, element);
    http::Antwort a;
    a.status = status;
    a.kopfzeilen.emplace_back("content-type", "text/html; charset=utf-8");
    a.koerper = farbschema_erzwingen(std::move(text), praefix);
    return a;
}

} // namespace vorschau
