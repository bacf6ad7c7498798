// The generation passes of a request: the prompt encoded and checked against the context, the engine's
// token batches decoded into events, and the thinking budget with its answer pass.
#include "text_anfrage.hpp"

#include "utf8.hpp"

#include <algorithm>

namespace engine::text_anfrage {

namespace {

constexpr uint32_t RAUM = 32;
constexpr uint32_t GRENZE_OHNE_MAX = 512;
constexpr uint32_t ANTWORT_OHNE_MAX = 4096;
constexpr uint32_t OBERGRENZE = 65536;
const char* const DENKEN_ZU = "\n\n</think>\n\n";

std::optional<int64_t> tokenId(const tokenizer::Tokenizer& t, const std::string& text) {
    const auto f = std::find(t.tokens.begin(), t.tokens.end(), text);
    if (f == t.tokens.end())
        return std::nullopt;
    return int64_t(f - t.tokens.begin());
}

// The pending bytes of a pass as text: incomplete or invalid sequences become U+FFFD.
std::string rest_dekodieren(tokenizer::Dekodierpuffer& p) {
    std::string aus = utf8::ersetzen(p.bytes);
    p.bytes.clear();
    return aus;
}

} // namespace

Oder<Durchlauf> durchlauf(const TextAnfrage& a, const tokenizer::Tokenizer& t, uint32_t kontext,
                          const Engine& engine, const Senke& senke, const std::string& anhang,
                          bool limitGegeben, uint32_t limit) {
    Oder<Durchlauf> r;
    const std::string eingabe = a.prompt + anhang;
    const auto k =
        a.spezial ? tokenizer::kodieren_mit_sondertokens(t, eingabe) : tokenizer::kodieren(t, eingabe);
    if (!k.ok()) {
        r.fehler = TextFehler{"ungueltig", 400, k.fehler};
        return r;
    }
    if (k.wert.empty())
        return r;
    const uint64_t n = k.wert.size();
    if (n + RAUM > kontext) {
        r.fehler = TextFehler{"ungueltig", 400,
                              "Prompt " + std::to_string(n) + " Token ueber ctx " + std::to_string(kontext)};
        return r;
    }
    r.wert.prompt_tokens = n;
    ErzeugEreignis prompt;
    prompt.art = ErzeugEreignis::Art::Prompt;
    prompt.anzahl = n;
    if (!senke(prompt)) {
        r.wert.abgebrochen = true;
        return r;
    }
    const auto imEnde = tokenId(t, "<|im_end|>"), textEnde = tokenId(t, "<|endoftext|>");
    const bool stoppFilter = imEnde && textEnde;
    // A pass ends where the context ends: the engine refuses a limit beyond the room the prompt
    // leaves, and a thinking budget larger than the loaded context must not turn every request away.
    const uint32_t raum = uint32_t(std::min<uint64_t>(kontext - n - 2, OBERGRENZE));
    const uint32_t grenze = std::min(limitGegeben ? std::min(limit, OBERGRENZE) : GRENZE_OHNE_MAX, raum);
    tokenizer::Dekodierpuffer puffer;
    std::string dekodierFehler;
    bool gestoppt = false;
    const std::vector<int64_t> ids(k.wert.begin(), k.wert.end());
    const TokenRueckruf token_senke = [&](const std::vector<int64_t>& stapel) {
        std::vector<int32_t> rest;
        for (int64_t id : stapel)
            if (!(stoppFilter && (id == *imEnde || id == *textEnde))) {
                // Ids beyond 32 bits cannot name a token; the decoder refuses them by their value.
                rest.push_back(id < 0 || id > INT32_MAX ? int32_t(-1) : int32_t(id));
            }
        const auto d = tokenizer::text_dekodieren(t, puffer, rest, false);
        if (!d.ok()) {
            dekodierFehler = d.fehler;
            gestoppt = true;
            return false;
        }
        ErzeugEreignis e;
        e.tokens = uint32_t(stapel.size());
        e.text = d.wert;
        if (!senke(e)) {
            gestoppt = true;
            return false;
        }
        return true;
    };
    const std::string* zeile = a.zufall ? &a.zufall->zeile : nullptr;
    if (auto f = engine.erzeugen(ids, grenze, zeile, token_senke)) {
        r.fehler = std::move(f);
        return r;
    }
    if (!dekodierFehler.empty()) {
        r.fehler = TextFehler{"engine", 500, dekodierFehler};
        return r;
    }
    if (gestoppt) {
        r.wert.abgebrochen = true;
        return r;
    }
    const std::string rest = rest_dekodieren(puffer);
    if (!rest.empty()) {
        ErzeugEreignis e;
        e.text = rest;
        r.wert.abgebrochen = !senke(e);
    }
    return r;
}

Oder<ErzeugErgebnis> erzeugen(const TextAnfrage& a, const tokenizer::Tokenizer& t, uint32_t kontext,
                              const Engine& engine, const Senke& senke) {
    Oder<ErzeugErgebnis> r;
    if (a.denk_budget == 0) {
        const auto d = durchlauf(a, t, kontext, engine, senke, "", a.max_gegeben, a.max_tokens);
        if (!d.ok()) {
            r.fehler = d.fehler;
            return r;
        }
        r.wert.prompt_tokens = d.wert.prompt_tokens;
        return r;
    }
    const uint32_t budget = a.denk_budget;
    const uint32_t o = a.max_gegeben ? a.max_tokens : ANTWORT_OHNE_MAX;
    DenkStand& ds = r.wert.denk_stand;
    ds.aktiv = true;
    ds.budget = budget;
    std::string text;
    uint32_t zaehler = 0;
    std::optional<uint32_t> endeBei;
    const Senke denk_senke = [&](const ErzeugEreignis& e) {
        if (e.art == ErzeugEreignis::Art::Ausgabe) {
            text += e.text;
            zaehler += e.tokens;
            if (!endeBei && text.find("</think>") != std::string::npos)
                endeBei = zaehler;
        }
        return senke(e);
    };
    const auto erster = durchlauf(a, t, kontext, engine, denk_senke, "", true, std::min(budget, OBERGRENZE));
    if (!erster.ok()) {
        r.fehler = erster.fehler;
        return r;
    }
    r.wert.prompt_tokens = erster.wert.prompt_tokens;
    const uint32_t E = zaehler;
    uint32_t antwortZaehler = 0;
    const Senke antwort_senke = [&](const ErzeugEreignis& e) {
        if (e.art == ErzeugEreignis::Art::Ausgabe)
            antwortZaehler += e.tokens;
        return senke(e);
    };
    auto antwortLauf = [&](const std::string& anhang, uint32_t grenze) -> bool {
        const auto d = durchlauf(a, t, kontext, engine, antwort_senke, anhang, true, grenze);
        if (!d.ok()) {
            r.fehler = d.fehler;
            return false;
        }
        r.wert.prompt_tokens = d.wert.prompt_tokens;
        return true;
    };
    if (endeBei) {
        const uint32_t w = *endeBei;
        ds.denk_tok = w;
        ds.antwort_tok = E - w;
        if (E < budget || erster.wert.abgebrochen)
            return r;
        const int64_t raum = int64_t(o) - int64_t(E - w);
        if (raum <= 0)
            return r;
        if (!antwortLauf(text, uint32_t(raum)))
            return r;
        ds.antwort_tok = (E - w) + antwortZaehler;
        return r;
    }
    ds.denk_tok = E;
    if (E < budget || erster.wert.abgebrochen)
        return r;
    ds.abgeschnitten = true;
    ErzeugEreignis zu;
    zu.text = DENKEN_ZU;
    if (!senke(zu))
        return r;
    if (!antwortLauf(text + DENKEN_ZU, o))
        return r;
    ds.antwort_tok = antwortZaehler;
    return r;
}

} // namespace engine::text_anfrage
