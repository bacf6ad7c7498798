// The answer of a text request: one JSON object, or a stream of server-sent events with one chunk per
// piece of thinking or content, the tool calls, progress counts and the usage record.
#include "text_anfrage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace engine::text_anfrage {

namespace {

JsWert objekt(std::initializer_list<std::pair<const char*, JsWert>> felder) {
    JsWert o = JsWert::neuesObjekt();
    for (const auto& [k, w] : felder)
        o.setzen(k, w);
    return o;
}

JsWert zahl(uint64_t n) {
    return JsWert::von(double(n));
}

void sortiertSchreiben(const JsWert& w, std::string& aus, bool komma) {
    switch (w.art) {
    case JsWert::Art::Zahl:
        if (komma && std::isfinite(w.zahl)) {
            std::string z = json_js::zahl_schreiben(w.zahl);
            if (z.find_first_of(".e") == std::string::npos)
                z += ".0";
            aus += z;
        } else
            json_js::schreiben(w, aus);
        return;
    case JsWert::Art::Liste:
        aus.push_back('[');
        for (size_t i = 0; i < w.liste.size(); ++i) {
            if (i)
                aus.push_back(',');
            sortiertSchreiben(w.liste[i], aus, komma);
        }
        aus.push_back(']');
        return;
    case JsWert::Art::Objekt: {
        std::vector<const json_js::Mitglied*> m;
        for (const json_js::Mitglied& g : w.objekt)
            m.push_back(&g);
        std::sort(m.begin(), m.end(), [](auto* a, auto* b) { return a->schluessel < b->schluessel; });
        aus.push_back('{');
        for (size_t i = 0; i < m.size(); ++i) {
            if (i)
                aus.push_back(',');
            json_js::text_schreiben(m[i]->schluessel, aus);
            aus.push_back(':');
            sortiertSchreiben(m[i]->wert, aus, komma || m[i]->schluessel == "zufall");
        }
        aus.push_back('}');
        return;
    }
    default:
        json_js::schreiben(w, aus);
    }
}

AntwortKontext kontextBauen(const TextAnfrage& a, uint64_t sekunden, uint64_t millisekunden) {
    AntwortKontext k;
    k.basis36 = basis36(millisekunden);
    k.id = (a.chat ? "chatcmpl-" : "cmpl-") + k.basis36;
    k.created = sekunden;
    k.modell = a.modell;
    k.chat = a.chat;
    return k;
}

void fehlerAntwort(Verbindung& v, const TextFehler& f) {
    v.kopf_senden(f.status, "application/json");
    v.koerper_senden(antwort_schreiben(fehler_json(f.code, f.meldung)));
}

} // namespace

std::string antwort_schreiben(const JsWert& w) {
    std::string s;
    sortiertSchreiben(w, s, false);
    return s;
}

std::string basis36(uint64_t wert) {
    static const char ziffern[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (wert == 0)
        return "0";
    std::string s;
    while (wert) {
        s.insert(s.begin(), ziffern[wert % 36]);
        wert /= 36;
    }
    return s;
}

JsWert fehler_json(const char* code, const std::string& meldung) {
    return objekt({{"error", objekt({{"message", JsWert::von(meldung)}, {"type", JsWert::von(code)}})},
                   {"fehler", JsWert::von(meldung)}});
}

JsWert stueck_json(const AntwortKontext& k, JsWert delta, const char* ende) {
    JsWert wahl;
    if (k.chat)
        wahl = objekt({{"delta", std::move(delta)},
                       {"finish_reason", ende ? JsWert::von(ende) : JsWert::null()},
                       {"index", zahl(0)}});
    else {
        const JsWert* inhalt = delta.feld("content");
        wahl = objekt({{"finish_reason", ende ? JsWert::von(ende) : JsWert::null()},
                       {"index", zahl(0)},
                       {"text", JsWert::von(inhalt && inhalt->istText() ? inhalt->text : "")}});
    }
    JsWert wahlen = JsWert::neueListe();
    wahlen.liste.push_back(std::move(wahl));
    return objekt({{"choices", std::move(wahlen)},
                   {"created", zahl(k.created)},
                   {"id", JsWert::von(k.id)},
                   {"model", JsWert::von(k.modell)},
                   {"object", JsWert::von(k.chat ? "chat.completion.chunk" : "text_completion")}});
}

JsWert delta_json(const Stueck& s) {
    return objekt({{s.art == Stueck::Art::Inhalt ? "content" : "reasoning_content", JsWert::von(s.text)}});
}

JsWert zusatz_json(const AntwortKontext& k, const char* schluessel, JsWert wert) {
    return objekt({{"choices", JsWert::neueListe()},
                   {"created", zahl(k.created)},
                   {"id", JsWert::von(k.id)},
                   {"model", JsWert::von(k.modell)},
                   {"object", JsWert::von("chat.completion.chunk")},
                   {schluessel, std::move(wert)}});
}

JsWert nutzung_json(uint64_t promptTokens, uint64_t ausTokens, const DenkStand& d, const TextAnfrage& a) {
    return objekt(
        {{"completion_tokens", zahl(ausTokens)},
         {"completion_tokens_details", objekt({{"reasoning_tokens", zahl(d.aktiv ? d.denk_tok : 0)}})},
         {"denken", objekt({{"abgeschnitten", JsWert::boolesch(d.abgeschnitten)},
                            {"antwortTok", zahl(d.antwort_tok)},
                            {"budget", zahl(d.budget)},
                            {"denkTok", d.aktiv ? zahl(d.denk_tok) : JsWert::null()}})},
         {"prompt_tokens", zahl(promptTokens)},
         {"total_tokens", zahl(promptTokens + ausTokens)},
         // An answer never claims a sampling the engine did not apply.
         {"zufall", a.zufall && zufall_an(*a.zufall) ? a.zufall->werte : JsWert::von("greedy")}});
}

JsWert werkzeugaufrufe_json(const std::vector<chat_vorlage::WerkzeugAufruf>& aufrufe, const std::string& b36,
                            bool mitIndex) {
    JsWert liste = JsWert::neueListe();
    for (size_t i = 0; i < aufrufe.size(); ++i) {
        JsWert a = objekt({{"function", objekt({{"arguments", JsWert::von(aufrufe[i].argumente)},
                                                {"name", JsWert::von(aufrufe[i].name)}})},
                           {"id", JsWert::von("call_" + b36 + std::to_string(i))},
                           {"type", JsWert::von("function")}});
        if (mitIndex)
            a.setzen("index", zahl(i));
        liste.liste.push_back(std::move(a));
    }
    return liste;
}

void antworten(const TextAnfrage& a, const tokenizer::Tokenizer& t, uint32_t kontext, const Engine& engine,
               uint64_t sekunden, uint64_t millisekunden, Verbindung& v) {
    const AntwortKontext k = kontextBauen(a, sekunden, millisekunden);
    uint64_t ausTokens = 0;
    if (!a.strom) {
        std::string text;
        const Senke sammel_senke = [&](const ErzeugEreignis& e) {
            if (e.art == ErzeugEreignis::Art::Ausgabe) {
                text += e.text;
                ausTokens += e.tokens;
            }
            return !v.weg();
        };
        const auto r = erzeugen(a, t, kontext, engine, sammel_senke);
        if (!r.ok()) {
            fehlerAntwort(v, *r.fehler);
            return;
        }
        JsWert wahl;
        const char* ende = "stop";
        if (a.chat) {
            JsWert nachricht = objekt({{"content", JsWert::von(text)}, {"role", JsWert::von("assistant")}});
            if (a.marken) {
                const auto z = chat_vorlage::antwort_zerlegen(text, a.denk_budget > 0);
                nachricht.setzen("content", JsWert::von(z.inhalt));
                if (!z.werkzeug_aufrufe.empty()) {
                    nachricht.setzen("tool_calls",
                                     werkzeugaufrufe_json(z.werkzeug_aufrufe, k.basis36, false));
                    ende = "tool_calls";
                }
                if (z.denken && !z.denken->empty())
                    nachricht.setzen("reasoning_content", JsWert::von(*z.denken));
            }
            wahl = objekt({{"finish_reason", JsWert::von(ende)}, {"index", zahl(0)}, {"message", nachricht}});
        } else
            wahl = objekt(
                {{"finish_reason", JsWert::von("stop")}, {"index", zahl(0)}, {"text", JsWert::von(text)}});
        JsWert wahlen = JsWert::neueListe();
        wahlen.liste.push_back(std::move(wahl));
        const JsWert antwort =
            objekt({{"choices", std::move(wahlen)},
                    {"created", zahl(k.created)},
                    {"id", JsWert::von(k.id)},
                    {"model", JsWert::von(k.modell)},
                    {"object", JsWert::von(a.chat ? "chat.completion" : "text_completion")},
                    {"usage", nutzung_json(r.wert.prompt_tokens, ausTokens, r.wert.denk_stand, a)}});
        v.kopf_senden(200, "application/json");
        v.koerper_senden(antwort_schreiben(antwort));
        return;
    }

    MarkenLeser leser(a.denk_budget > 0 && a.marken, a.marken);
    bool kopfGesendet = false;
    auto senden = [&](const JsWert& stueck) {
        if (!kopfGesendet) {
            v.kopf_senden(200, "text/event-stream");
            kopfGesendet = true;
        }
        v.koerper_senden("data: " + antwort_schreiben(stueck) + "\n\n");
    };
    using Uhr = std::chrono::steady_clock;
    auto letzteMeldung = Uhr::now();
    std::vector<Stueck> stuecke;
    auto stueckeSenden = [&] {
        for (const Stueck& s : stuecke)
            senden(stueck_json(k, delta_json(s), nullptr));
        stuecke.clear();
    };
    const Senke strom_senke = [&](const ErzeugEreignis& e) {
        if (e.art == ErzeugEreignis::Art::Prompt)
            senden(zusatz_json(k, "x_prompt_tokens", zahl(e.anzahl)));
        else {
            ausTokens += e.tokens;
            leser.anhaengen(e.text, stuecke);
            stueckeSenden();
            const std::string offen = leser.offen();
            if (offen.size() >= 11 && offen.rfind("<tool_call>", 0) == 0 &&
                Uhr::now() - letzteMeldung >= std::chrono::milliseconds(250)) {
                senden(zusatz_json(k, "x_aus_tokens", zahl(ausTokens)));
                letzteMeldung = Uhr::now();
            }
        }
        return !v.weg();
    };
    const auto r = erzeugen(a, t, kontext, engine, strom_senke);
    if (!r.ok()) {
        if (kopfGesendet) {
            v.koerper_senden("data: " + antwort_schreiben(fehler_json(r.fehler->code, r.fehler->meldung)) +
                             "\n\n");
            v.koerper_senden("data: [DONE]\n\n");
        } else
            fehlerAntwort(v, *r.fehler);
        return;
    }
    if (v.weg())
        return;
    const auto aufrufe = leser.abschliessen(stuecke);
    stueckeSenden();
    const char* ende = "stop";
    if (!aufrufe.empty()) {
        senden(stueck_json(k, objekt({{"tool_calls", werkzeugaufrufe_json(aufrufe, k.basis36, true)}}),
                           nullptr));
        ende = "tool_calls";
    }
    senden(stueck_json(k, JsWert::neuesObjekt(), ende));
    if (a.nutzung_im_strom)
        senden(zusatz_json(k, "usage", nutzung_json(r.wert.prompt_tokens, ausTokens, r.wert.denk_stand, a)));
    v.koerper_senden("data: [DONE]\n\n");
}

} // namespace engine::text_anfrage
