#include "text_anfrage.hpp"

#include "utf8.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace engine::text_anfrage {

const char* const WAHRHEITS_REGEL =
    "Wahrheits-Regel: Nenne nur Fakten, die du sicher weisst, die in diesem Gespraech stehen oder die in "
    "mitgegebenen Suchtreffern belegt sind. Erfinde keine Quellen, Zahlen, Namen, Zitate oder Links und rate "
    "nicht. Weisst du eine Tatsache nicht sicher, antworte genau so: \"Wei\xC3\x9F ich nicht. Nicht gefunden "
    "\xE2\x80\x93 keine Auskunft. Grund: <ein kurzer Satz, z. B. keine Quelle gefunden oder Person "
    "unbekannt>\".";

namespace {

TextFehler ungueltig(std::string meldung) {
    return TextFehler{"ungueltig", 400, std::move(meldung)};
}

const JsWert* nichtNull(const JsWert& o, const char* k) {
    const JsWert* w = o.feld(k);
    return w && !w->istNull() ? w : nullptr;
}

bool istWeiss(char32_t c) {
    return tokenizer::istLeer(c) && c != 0xFEFF ? true : c == 0x85;
}

std::string weissTrimmen(const std::string& s) {
    size_t a = 0, e = 0, i = 0, l;
    char32_t cp;
    bool anfang = true;
    while (i < s.size()) {
        if (utf8::folge(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, l, cp) !=
            utf8::Folge::Gut) {
            l = 1;
            cp = 0xFFFD;
        }
        if (!istWeiss(cp)) {
            if (anfang)
                a = i;
            anfang = false;
            e = i + l;
        }
        i += l;
    }
    return anfang ? "" : s.substr(a, e - a);
}

std::string kleinAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return s;
}

// A decimal floating-point text (optional sign, digits with an optional point, optional exponent) or
// one of the words inf, infinity and nan in any case.
std::optional<double> textZahl(const std::string& roh) {
    const std::string s = weissTrimmen(roh);
    size_t i = 0;
    bool minus = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        minus = s[i++] == '-';
    const std::string rest = kleinAscii(s.substr(i));
    if (rest == "inf" || rest == "infinity")
        return minus ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (rest == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    if (!json_js::dezimal_form(s))
        return std::nullopt;
    return std::strtod(s.c_str(), nullptr);
}

std::optional<double> alsZahl(const JsWert& w) {
    if (w.art == JsWert::Art::Bool)
        return w.wahr ? 1.0 : 0.0;
    if (w.istZahl())
        return w.zahl;
    if (w.istText())
        return textZahl(w.text);
    return std::nullopt;
}

std::optional<uint32_t> stufeAusText(const std::string& t) {
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
        uint64_t v = 0;
        for (char c : t) {
            v = v * 10 + uint64_t(c - '0');
            if (v > 60000)
                return 60000u;
        }
        return uint32_t(v);
    }
    const std::string k = kleinAscii(t);
    if (k == "aus" || k == "off" || k == "none")
        return 0u;
    if (k == "low")
        return 2048u;
    if (k == "medium")
        return 4096u;
    if (k == "high")
        return 8192u;
    if (k == "xhigh")
        return 32768u;
    return std::nullopt;
}

const char* const STUFENFEHLER = "denken: aus|low|medium|high|xhigh oder Zahl";

} // namespace

Oder<uint32_t> denken_lesen(const JsWert& anfrage, bool chat, const std::string& denkStandard) {
    Oder<uint32_t> r;
    if (!chat)
        return r;
    const JsWert* stufe = nichtNull(anfrage, "denken");
    if (!stufe)
        stufe = nichtNull(anfrage, "reasoning_effort");
    const JsWert* schalter = nichtNull(anfrage, "enable_thinking");
    if (!schalter) {
        const JsWert* kw = anfrage.feld("chat_template_kwargs");
        if (kw && kw->istObjekt())
            schalter = nichtNull(*kw, "enable_thinking");
    }
    std::string text;
    if (stufe) {
        if (stufe->istZahl()) {
            const double f = std::floor(stufe->zahl);
            r.wert = f <= 0 || std::isnan(f) ? 0u : f >= 60000 ? 60000u : uint32_t(f);
            return r;
        }
        if (stufe->art == JsWert::Art::Bool)
            text = stufe->wahr ? "true" : "false";
        else if (stufe->istText())
            text = stufe->text;
        else {
            r.fehler = ungueltig(STUFENFEHLER);
            return r;
        }
    } else if (schalter && schalter->art == JsWert::Art::Bool && !schalter->wahr)
        return r;
    else
        text = denkStandard;
    const auto b = stufeAusText(text);
    if (!b)
        r.fehler = ungueltig(STUFENFEHLER);
    else
        r.wert = *b;
    return r;
}

Oder<std::optional<Zufall>> zufall_lesen(const JsWert& anfrage, const JsWert* zufallStandard,
                                         uint32_t uhrNs) {
    Oder<std::optional<Zufall>> r;
    static const char* const felder[7] = {"temperature",        "top_p", "top_k", "min_p", "presence_penalty",
                                          "repetition_penalty", "seed"};
    static const double vorgaben[6] = {0, 1, 0, 0, 0, 1};
    std::optional<double> werte[7];
    Zufall z;
    bool irgendeins = false;
    for (int i = 0; i < 7; ++i) {
        const JsWert* w = nichtNull(anfrage, felder[i]);
        if (!w && i == 5)
            w = nichtNull(anfrage, "repeat_penalty");
        if (w) {
            const auto x = alsZahl(*w);
            if (!x || !std::isfinite(*x)) {
                r.fehler = ungueltig(std::string(felder[i]) + " keine Zahl");
                return r;
            }
            werte[i] = x;
        } else if (zufallStandard && zufallStandard->istObjekt()) {
            const JsWert* s = zufallStandard->feld(felder[i]);
            if (s) {
                const auto x = alsZahl(*s);
                if (x && std::isfinite(*x))
                    werte[i] = x;
            }
        }
        if (werte[i]) {
            irgendeins = true;
            z.werte.setzen(felder[i], JsWert::von(*werte[i]));
        }
    }
    if (!irgendeins)
        return r;
    z.zeile = "\tz=";
    for (int i = 0; i < 6; ++i)
        z.zeile += json_js::zahl_schreiben(werte[i] ? *werte[i] : vorgaben[i]) + ",";
    int32_t saat;
    if (werte[6]) {
        const double t = std::trunc(*werte[6]);
        const int64_t v = t >= 9.2233720368547758e18    ? std::numeric_limits<int64_t>::max()
                          : t <= -9.2233720368547758e18 ? std::numeric_limits<int64_t>::min()
                                                        : int64_t(t);
        saat = int32_t(uint32_t(uint64_t(v) & 0xFFFFFFFFu));
    } else
        saat = int32_t(uhrNs & 0x7fffffffu);
    z.zeile += json_js::zahl_schreiben(double(saat));
    r.wert = std::move(z);
    return r;
}

bool zufall_an(const Zufall& z) {
    const JsWert* t = z.werte.feld("temperature");
    const JsWert* p = z.werte.feld("presence_penalty");
    const JsWert* r = z.werte.feld("repetition_penalty");
    return (t && t->zahl > 0) || (p && p->zahl != 0) || (r && r->zahl != 1);
}

JsWert wahrheit_einfuegen(const JsWert& nachrichten) {
    JsWert kopie = nachrichten;
    if (!kopie.istListe())
        return kopie;
    if (!kopie.liste.empty() && kopie.liste[0].istObjekt()) {
        const JsWert* rolle = kopie.liste[0].feld("role");
        if (rolle && rolle->istText() && rolle->text == "system") {
            JsWert& m = kopie.liste[0];
            for (json_js::Mitglied& g : m.objekt)
                if (g.schluessel == "content") {
                    if (g.wert.istListe()) {
                        JsWert teil = JsWert::neuesObjekt();
                        teil.setzen("type", JsWert::von("text"));
                        teil.setzen("text", JsWert::von(WAHRHEITS_REGEL));
                        g.wert.liste.push_back(std::move(teil));
                    } else if (g.wert.istText())
                        g.wert.text += std::string("\n\n") + WAHRHEITS_REGEL;
                    break;
                }
            return kopie;
        }
    }
    JsWert system = JsWert::neuesObjekt();
    system.setzen("role", JsWert::von("system"));
    system.setzen("content", JsWert::von(WAHRHEITS_REGEL));
    kopie.liste.insert(kopie.liste.begin(), std::move(system));
    return kopie;
}

Oder<TextAnfrage> anfrage_lesen(const std::string& koerper, bool chat, const std::string& denkStandard,
                                const JsWert* zufallStandard, uint32_t uhrNs) {
    Oder<TextAnfrage> r;
    TextAnfrage& a = r.wert;
    a.chat = chat;
    const bool leer = koerper.find_first_not_of(" \t\r\n") == std::string::npos;
    const json_js::Ergebnis e = json_js::lesen(leer ? std::string("{}") : koerper);
    if (!e.ok() || !e.wert.istObjekt()) {
        r.fehler = ungueltig("JSON ungueltig");
        return r;
    }
    const JsWert& o = e.wert;
    const JsWert* modell = o.feld("model");
    if (!json_js::wahrheit(modell) && !(modell && modell->istZahl() && std::isnan(modell->zahl))) {
        r.fehler = ungueltig("model fehlt");
        return r;
    }
    a.modell = modell->istText() ? modell->text : json_js::schreiben(*modell);
    if (a.modell.size() >= 7 && a.modell.compare(a.modell.size() - 7, 7, "@denken") == 0)
        a.modell.erase(a.modell.size() - 7);
    const auto d = denken_lesen(o, chat, denkStandard);
    if (!d.ok()) {
        r.fehler = d.fehler;
        return r;
    }
    a.denk_budget = d.wert;
    auto z = zufall_lesen(o, zufallStandard, uhrNs);
    if (!z.ok()) {
        r.fehler = z.fehler;
        return r;
    }
    a.zufall = std::move(z.wert);
    if (const JsWert* m = o.feld("max_tokens"); m && !m->istNull() && !m->istListe() && !m->istObjekt()) {
        if (const auto x = alsZahl(*m); x && !std::isnan(*x)) {
            a.max_gegeben = *x >= 1;
            a.max_tokens = *x <= 0 ? 0u : *x >= 65536 ? 65536u : uint32_t(*x);
        }
    }
    a.strom = json_js::wahrheit(o.feld("stream"));
    if (const JsWert* so = o.feld("stream_options"); so && so->istObjekt())
        a.nutzung_im_strom = json_js::wahrheit(so->feld("include_usage"));
    if (chat) {
        const JsWert* nachrichten = o.feld("messages");
        if (!nachrichten || !nachrichten->istListe()) {
            r.fehler = ungueltig("messages fehlt");
            return r;
        }
        for (const JsWert& n : nachrichten->liste) {
            const JsWert* inhalt = n.istObjekt() ? n.feld("content") : nullptr;
            if (!inhalt || !inhalt->istListe())
                continue;
            for (const JsWert& teil : inhalt->liste) {
                const JsWert* typ = teil.istObjekt() ? teil.feld("type") : nullptr;
                if (!typ || !typ->istText() || (typ->text != "text" && typ->text != "input_text")) {
                    r.fehler = ungueltig("Bilder und PDF gehen \xC3\xBC"
                                         "ber die Bibliothek noch nicht.");
                    return r;
                }
            }
        }
        const JsWert* w = o.feld("wahrheit");
        const bool aus = w && w->art == JsWert::Art::Bool && !w->wahr;
        const JsWert mitRegel = aus ? *nachrichten : wahrheit_einfuegen(*nachrichten);
        const JsWert* werkzeuge = o.feld("tools");
        const bool mitWerkzeugen = werkzeuge && werkzeuge->istListe() && !werkzeuge->liste.empty();
        chat_vorlage::Prompt p;
        if (mitWerkzeugen || a.denk_budget > 0) {
            p = chat_vorlage::prompt_bauen(mitRegel, mitWerkzeugen ? werkzeuge : nullptr, a.denk_budget > 0);
            a.marken = true;
        } else
            p = chat_vorlage::einfach_prompt_bauen(mitRegel);
        if (!p.ok()) {
            r.fehler = ungueltig(p.fehler);
            return r;
        }
        a.prompt = std::move(p.text);
        a.spezial = true;
    } else {
        const JsWert* p = o.feld("prompt");
        if (!p || !p->istText()) {
            r.fehler = ungueltig("prompt fehlt");
            return r;
        }
        a.prompt = p->text;
        a.denk_budget = 0;
    }
    return r;
}

} // namespace engine::text_anfrage
