#include "chat_vorlage.hpp"

#include "tokenizer.hpp"
#include "utf8.hpp"

namespace engine::chat_vorlage {

namespace {

const char* const SYSTEM_ANFANG = "<|im_start|>system\n";
const char* const ZUG_ENDE = "<|im_end|>\n";
const char* const ZUG_ANFANG = "<|im_start|>";
const char* const WERKZEUG_ERGEBNIS_ANFANG = "<|im_start|>user";
const char* const ERGEBNIS_AUF = "\n<tool_response>\n";
const char* const ERGEBNIS_ZU = "\n</tool_response>";
const char* const ASSISTENT_ANFANG = "<|im_start|>assistant\n";
const char* const DENKEN_AN = "<think>\n";
const char* const DENKEN_AUS = "<think>\n\n</think>\n\n";
const char* const WERKZEUGE_KOPF = "# Tools\n\nYou may call one or more functions to assist with the user "
                                   "query.\n\nYou are provided with function "
                                   "signatures within <tools></tools> XML tags:\n<tools>\n";
const char* const WERKZEUGE_FUSS =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
    "<args-json-object>}\n</tool_call>";
const char* const BILD = "<|vision_start|><|image_pad|><|vision_end|>";
const char* const KEINE_LISTE = "messages muss eine Liste sein";

std::string aufrufText(const std::string& name, const std::string& argumente) {
    return "<tool_call>\n{\"name\": \"" + name + "\", \"arguments\": " + argumente + "}\n</tool_call>";
}

bool rolleIst(const JsWert& n, const char* rolle) {
    if (!n.istObjekt())
        return false;
    const JsWert* r = n.feld("role");
    return r && r->istText() && r->text == rolle;
}

// Start and end of the text without the white space of the pre-tokenizer's class W.
size_t vorn(const std::string& s) {
    size_t i = 0, l;
    char32_t cp;
    while (i < s.size()) {
        if (utf8::folge(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, l, cp) !=
                utf8::Folge::Gut ||
            !tokenizer::istLeer(cp))
            break;
        i += l;
    }
    return i;
}

} // namespace

std::string trimmen(const std::string& s) {
    const size_t a = vorn(s);
    size_t e = a, i = a, l;
    char32_t cp;
    while (i < s.size()) {
        const bool gut = utf8::folge(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, l,
                                     cp) == utf8::Folge::Gut;
        if (!gut) {
            l = 1;
            cp = 0xFFFD;
        }
        i += l;
        if (!tokenizer::istLeer(cp))
            e = i;
    }
    return s.substr(a, e - a);
}

std::string vorn_trimmen(const std::string& s) {
    return s.substr(vorn(s));
}

std::string als_text(const JsWert* w) {
    if (!w)
        return "undefined";
    switch (w->art) {
    case JsWert::Art::Null:
        return "null";
    case JsWert::Art::Bool:
        return w->wahr ? "true" : "false";
    case JsWert::Art::Zahl:
        return json_js::zahl_schreiben(w->zahl);
    case JsWert::Art::Text:
        return w->text;
    case JsWert::Art::Liste: {
        std::string s;
        for (size_t i = 0; i < w->liste.size(); ++i) {
            if (i)
                s.push_back(',');
            if (!w->liste[i].istNull())
                s += als_text(&w->liste[i]);
        }
        return s;
    }
    case JsWert::Art::Objekt:
        return "[object Object]";
    }
    return "";
}

std::string argumente_text(const JsWert* w) {
    if (!w || w->istNull() || (w->art == JsWert::Art::Bool && !w->wahr) ||
        (w->istZahl() && !json_js::wahrheit(w)))
        return "{}";
    if (w->istText())
        return w->text;
    return json_js::schreiben(*w);
}

std::string inhalt_text(const JsWert* inhalt) {
    if (!inhalt || inhalt->istNull())
        return "";
    if (inhalt->istText())
        return inhalt->text;
    if (!inhalt->istListe())
        return als_text(inhalt);
    std::string s;
    for (const JsWert& teil : inhalt->liste) {
        if (!teil.istObjekt())
            continue;
        const JsWert* typ = teil.feld("type");
        if (!typ || !typ->istText())
            continue;
        if (typ->text == "image_url")
            s += BILD;
        else if (typ->text == "text") {
            const JsWert* t = teil.feld("text");
            if (t && !t->istNull())
                s += als_text(t);
        }
    }
    return s;
}

std::vector<std::string> werkzeuge_texte(const std::vector<JsWert>& werkzeuge) {
    std::vector<std::string> aus;
    for (const JsWert& w : werkzeuge)
        if (w.istObjekt() && json_js::wahrheit(w.feld("type")))
            aus.push_back(json_js::schreiben(w));
        else
            aus.push_back("{\"type\":\"function\",\"function\":" + json_js::schreiben(w) + "}");
    return aus;
}

Prompt prompt_bauen(const JsWert& nachrichten, const JsWert* werkzeuge, bool denken) {
    Prompt p;
    if (!nachrichten.istListe()) {
        p.fehler = KEINE_LISTE;
        return p;
    }
    const std::vector<JsWert>& n = nachrichten.liste;
    std::string system;
    size_t ab = 0;
    if (!n.empty() && rolleIst(n[0], "system")) {
        system = inhalt_text(n[0].feld("content"));
        ab = 1;
    }
    if (werkzeuge && werkzeuge->istListe() && !werkzeuge->liste.empty()) {
        if (!system.empty())
            system += "\n\n";
        system += WERKZEUGE_KOPF;
        const auto texte = werkzeuge_texte(werkzeuge->liste);
        for (size_t i = 0; i < texte.size(); ++i) {
            if (i)
                system.push_back('\n');
            system += texte[i];
        }
        system += WERKZEUGE_FUSS;
    }
    std::string& aus = p.text;
    if (!system.empty())
        aus += SYSTEM_ANFANG + system + ZUG_ENDE;
    for (size_t i = ab; i < n.size(); ++i) {
        const JsWert& m = n[i];
        if (rolleIst(m, "tool")) {
            if (!(i > ab && rolleIst(n[i - 1], "tool")))
                aus += WERKZEUG_ERGEBNIS_ANFANG;
            aus += ERGEBNIS_AUF + inhalt_text(m.feld("content")) + ERGEBNIS_ZU;
            if (!(i + 1 < n.size() && rolleIst(n[i + 1], "tool")))
                aus += ZUG_ENDE;
        } else if (rolleIst(m, "assistant")) {
            std::string puffer = inhalt_text(m.feld("content"));
            const JsWert* aufrufe = m.feld("tool_calls");
            if (aufrufe && aufrufe->istListe())
                for (const JsWert& a : aufrufe->liste) {
                    const JsWert* fn = a.istObjekt() ? a.feld("function") : nullptr;
                    const JsWert& f = json_js::wahrheit(fn) ? *fn : a;
                    const std::string name = f.istObjekt() ? als_text(f.feld("name")) : "undefined";
                    const std::string argumente = f.istObjekt() ? argumente_text(f.feld("arguments")) : "{}";
                    if (!puffer.empty())
                        puffer.push_back('\n');
                    puffer += aufrufText(name, argumente);
                }
            aus += ASSISTENT_ANFANG + puffer + ZUG_ENDE;
        } else {
            const JsWert* rolle = m.istObjekt() ? m.feld("role") : nullptr;
            aus += ZUG_ANFANG + als_text(rolle) + "\n" +
                   inhalt_text(m.istObjekt() ? m.feld("content") : nullptr) + ZUG_ENDE;
        }
    }
    aus += ASSISTENT_ANFANG;
    aus += denken ? DENKEN_AN : DENKEN_AUS;
    return p;
}

Prompt einfach_prompt_bauen(const JsWert& nachrichten) {
    Prompt p;
    if (!nachrichten.istListe()) {
        p.fehler = KEINE_LISTE;
        return p;
    }
    for (const JsWert& m : nachrichten.liste) {
        const JsWert* rolle = m.istObjekt() ? m.feld("role") : nullptr;
        const JsWert* inhalt = m.istObjekt() ? m.feld("content") : nullptr;
        std::string text;
        if (inhalt && inhalt->istText())
            text = inhalt->text;
        else if (inhalt && inhalt->istListe())
            for (const JsWert& teil : inhalt->liste) {
                if (!teil.istObjekt())
                    continue;
                const JsWert* typ = teil.feld("type");
                const JsWert* t = teil.feld("text");
                if (typ && typ->istText() && (typ->text == "text" || typ->text == "input_text") &&
                    json_js::wahrheit(t))
                    text += als_text(t);
            }
        p.text += ZUG_ANFANG + als_text(rolle) + "\n" + text + ZUG_ENDE;
    }
    p.text += ASSISTENT_ANFANG;
    p.text += DENKEN_AUS;
    return p;
}

ZerlegteAntwort antwort_zerlegen(const std::string& text, bool denken) {
    ZerlegteAntwort z;
    size_t pos = 0;
    if (denken) {
        const size_t ende = text.find("</think>");
        if (ende != std::string::npos) {
            std::string d = vorn_trimmen(text.substr(0, ende));
            if (d.rfind("<think>", 0) == 0)
                d.erase(0, 7);
            z.denken = trimmen(d);
            pos = ende + 8;
        }
    }
    std::string inhalt;
    while (true) {
        const size_t auf = text.find("<tool_call>", pos);
        if (auf == std::string::npos) {
            inhalt += text.substr(pos);
            break;
        }
        inhalt += text.substr(pos, auf - pos);
        const size_t kAnfang = auf + 11;
        const size_t zu = text.find("</tool_call>", kAnfang);
        const std::string koerper =
            text.substr(kAnfang, zu == std::string::npos ? std::string::npos : zu - kAnfang);
        pos = zu == std::string::npos ? text.size() : zu + 12;
        const json_js::Ergebnis e = json_js::lesen(trimmen(koerper));
        if (e.ok() && e.wert.istObjekt()) {
            const JsWert* name = e.wert.feld("name");
            z.werkzeug_aufrufe.push_back(
                {name && name->istText() ? name->text : "", argumente_text(e.wert.feld("arguments"))});
        }
    }
    z.inhalt = trimmen(inhalt);
    return z;
}

} // namespace engine::chat_vorlage
