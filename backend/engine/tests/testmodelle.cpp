#include "testmodelle.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace testgguf {

namespace {

const char* spezial[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>",
                         "<think>",       "</think>",     "<|vision_pad|>"};

// The printable stand-in of a byte, as byte-level BPE vocabularies write it.
std::string byteZeichen(int b) {
    int cp;
    if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255))
        cp = b;
    else {
        int n = 0;
        for (int x = 0; x < b; ++x)
            if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174 && x <= 255)))
                ++n;
        cp = 256 + n;
    }
    std::string s;
    if (cp < 0x80)
        s += static_cast<char>(cp);
    else {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

struct Bau {
    Schreiber& s;
    Speicher art;
    Zufall z;
    double faktor = 1.0; // scale of the matrices being written

    std::vector<float> werte(size_t n, double skala, double mitte = 0) {
        std::vector<float> w(n);
        for (auto& x : w)
            x = static_cast<float>(mitte + skala * z.gleich());
        return w;
    }
    // A weight matrix of `zeilen` rows of `spalten` columns in the model's storage form.
    void matrix(const std::string& name, int spalten, int zeilen) {
        auto w = werte(size_t(spalten) * zeilen, faktor / std::sqrt(double(spalten)));
        std::vector<uint64_t> dims = {uint64_t(spalten), uint64_t(zeilen)};
        const uint32_t typ = art == Speicher::Q8_0   ? 8
                             : art == Speicher::Bf16 ? 30
                             : art == Speicher::Roh  ? rohTyp(name)
                                                     : kquantTyp(name);
        if (typ != 8 && typ != 30 && (typ < 12 || typ > 14)) {
            s.tensor(name, typ, dims,
                     alsRoh(typ, size_t(zeilen), size_t(spalten), faktor / std::sqrt(double(spalten)), z));
            return;
        }
        if (typ == 8)
            s.tensor(name, 8, dims, alsQ8_0(w, size_t(spalten)));
        else if (typ == 30)
            s.tensor(name, 30, dims, alsBf16(w));
        else
            s.tensor(name, typ, dims, alsKQuant(w, typ));
    }
    struct Zuordnung {
        const char* endung;
        uint32_t typ;
    };
    // The type of the first entry whose name ending matches; Q8_0 for the rest.
    template <size_t N> static uint32_t typNachName(const std::string& name, const Zuordnung (&z)[N]) {
        for (const Zuordnung& e : z) {
            const std::string endung = e.endung;
            if (name.size() >= endung.size() &&
                name.compare(name.size() - endung.size(), endung.size(), endung) == 0)
                return e.typ;
        }
        return 8;
    }
    static uint32_t rohTyp(const std::string& name) {
        static const Zuordnung z[] = {
            {"attn_q.weight", 2},      {"attn_k.weight", 20},    {"attn_v.weight", 8},
            {"attn_output.weight", 6}, {"attn_qkv.weight", 7},   {"attn_gate.weight", 3},
            {"ssm_beta.weight", 10},   {"ssm_alpha.weight", 11}, {"ssm_out.weight", 23},
            {"ffn_gate.weight", 10},   {"ffn_up.weight", 11},    {"ffn_down.weight", 23},
            {"eh_proj.weight", 2},     {"output.weight", 7},     {"token_embd.weight", 10},
        };
        return typNachName(name, z);
    }
    static uint32_t kquantTyp(const std::string& name) {
        static const Zuordnung z[] = {
            {"attn_q.weight", 12},      {"attn_k.weight", 14},    {"attn_v.weight", 8},
            {"attn_output.weight", 13}, {"attn_qkv.weight", 13},  {"attn_gate.weight", 12},
            {"ssm_beta.weight", 14},    {"ssm_alpha.weight", 14}, {"ssm_out.weight", 12},
            {"ffn_gate.weight", 12},    {"ffn_up.weight", 13},    {"ffn_down.weight", 14},
            {"eh_proj.weight", 12},     {"output.weight", 14},    {"token_embd.weight", 13},
        };
        return typNachName(name, z);
    }
    void f32(const std::string& name, std::vector<uint64_t> dims, double skala, double mitte) {
        size_t n = 1;
        for (auto d : dims)
            n *= d;
        s.tensor(name, 0, dims, alsF32(werte(n, skala, mitte)));
    }
    void attention(const Form& f, const std::string& p) {
        matrix(p + "attn_q.weight", f.dim, 2 * f.nH * f.hd);
        matrix(p + "attn_k.weight", f.dim, f.nKv * f.hd);
        matrix(p + "attn_v.weight", f.dim, f.nKv * f.hd);
        matrix(p + "attn_output.weight", f.nH * f.hd, f.dim);
        f32(p + "attn_q_norm.weight", {uint64_t(f.hd)}, 0.1, 1.0);
        f32(p + "attn_k_norm.weight", {uint64_t(f.hd)}, 0.1, 1.0);
    }
    void deltanet(const Form& f, const std::string& p) {
        int dInner = f.nVH * f.dV;
        int conv = 2 * f.nKH * f.dK + dInner;
        matrix(p + "attn_qkv.weight", f.dim, conv);
        matrix(p + "attn_gate.weight", f.dim, dInner);
        matrix(p + "ssm_beta.weight", f.dim, f.nVH);
        matrix(p + "ssm_alpha.weight", f.dim, f.nVH);
        matrix(p + "ssm_out.weight", dInner, f.dim);
        f32(p + "ssm_conv1d.weight", {uint64_t(f.convK), uint64_t(conv)}, 0.5, 0);
        // Stored as the negative decay rate, -exp(A_log).
        std::vector<float> a(static_cast<size_t>(f.nVH));
        for (auto& x : a)
            x = -static_cast<float>(std::exp(z.gleich()));
        s.tensor(p + "ssm_a", 0, {uint64_t(f.nVH)}, alsF32(a));
        f32(p + "ssm_dt.bias", {uint64_t(f.nVH)}, 0.5, 0);
        f32(p + "ssm_norm.weight", {uint64_t(f.dV)}, 0.1, 1.0);
    }
    void ffn(const Form& f, const std::string& p) {
        f32(p + "attn_norm.weight", {uint64_t(f.dim)}, 0.1, 1.0);
        f32(p + "post_attention_norm.weight", {uint64_t(f.dim)}, 0.1, 1.0);
        matrix(p + "ffn_gate.weight", f.dim, f.ffn);
        matrix(p + "ffn_up.weight", f.dim, f.ffn);
        matrix(p + "ffn_down.weight", f.ffn, f.dim);
    }
};

void metadaten(Schreiber& s, const Form& f, bool mitSsm, const std::vector<std::string>& tok,
               const std::vector<std::string>& merges) {
    const std::string a = "qwen35.";
    s.text("general.architecture", "qwen35");
    s.text("general.name", "zelta-testmodell");
    s.u32("general.alignment", 32);
    s.u32(a + "block_count", static_cast<uint32_t>(f.attn.size() + f.nMtp));
    s.u32(a + "nextn_predict_layers", static_cast<uint32_t>(f.nMtp));
    s.u32(a + "context_length", 4096);
    s.u32(a + "embedding_length", static_cast<uint32_t>(f.dim));
    s.u32(a + "feed_forward_length", static_cast<uint32_t>(f.ffn));
    s.u32(a + "attention.head_count", static_cast<uint32_t>(f.nH));
    s.u32(a + "attention.head_count_kv", static_cast<uint32_t>(f.nKv));
    s.u32(a + "attention.key_length", static_cast<uint32_t>(f.hd));
    s.u32(a + "attention.value_length", static_cast<uint32_t>(f.hd));
    s.u32(a + "rope.dimension_count", static_cast<uint32_t>(f.nRot));
    s.f32(a + "rope.freq_base", 10000000.0f);
    s.ganzzahlen(a + "rope.dimension_sections", {11, 11, 10, 0});
    s.f32(a + "attention.layer_norm_rms_epsilon", 1e-6f);
    s.u32(a + "full_attention_interval", 4);
    if (mitSsm) {
        s.u32(a + "ssm.conv_kernel", static_cast<uint32_t>(f.convK));
        s.u32(a + "ssm.state_size", static_cast<uint32_t>(f.dK));
        s.u32(a + "ssm.group_count", static_cast<uint32_t>(f.nKH));
        s.u32(a + "ssm.time_step_rank", static_cast<uint32_t>(f.nVH));
        s.u32(a + "ssm.inner_size", static_cast<uint32_t>(f.nVH * f.dV));
    }
    std::vector<int32_t> arten(tok.size(), 1);
    for (size_t i = tok.size() - std::size(spezial); i < tok.size(); ++i)
        arten[i] = 3;
    // As in real vocabularies, the thinking marks of the chat model are user-defined tokens: they stay
    // in the decoded text, where the answer writer finds the end of the thinking.
    if (!f.lerntext.empty())
        for (size_t i = 0; i < tok.size(); ++i)
            if (tok[i] == "<think>" || tok[i] == "</think>")
                arten[i] = 4;
    s.text("tokenizer.ggml.model", "gpt2");
    s.text("tokenizer.ggml.pre", "qwen35");
    s.texte("tokenizer.ggml.tokens", tok);
    s.ganzzahlen("tokenizer.ggml.token_type", arten);
    s.texte("tokenizer.ggml.merges", merges);
    s.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(tok.size() - 4));
    s.u32("tokenizer.ggml.padding_token_id", static_cast<uint32_t>(tok.size() - 6));
    s.wahr("tokenizer.ggml.add_bos_token", false);
}

// The chain: "</think>", then the first `kette` learned words of a space and at least four ASCII
// letters, then "<|im_end|>".
std::vector<int32_t> kettenIds(const Form& f, const std::vector<std::string>& tok) {
    std::vector<int32_t> k;
    if (f.kette <= 0)
        return k;
    const auto id = [&](const char* text) {
        return static_cast<int32_t>(std::find(tok.begin(), tok.end(), std::string(text)) - tok.begin());
    };
    k.push_back(id("</think>"));
    for (size_t i = 256; i < tok.size() && static_cast<int>(k.size()) <= f.kette; ++i) {
        const std::string& t = tok[i];
        if (t.size() < 6 || t.compare(0, 2, "\xc4\xa0") != 0)
            continue;
        if (std::all_of(t.begin() + 2, t.end(),
                        [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            k.push_back(static_cast<int32_t>(i));
    }
    k.push_back(id("<|im_end|>"));
    return k;
}

// Embedding and output of a model that follows the chain. Every token outside the chain carries a
// mark in its first eight dimensions, which only the output row of "</think>" reads; the output row of
// each chain token is the embedding of the token before it, so with small layers the best next token is
// "</think>" after any token outside the chain and the chain's next token after one in it.
void ketteSchreiben(Schreiber& s, const Form& f, const std::vector<int32_t>& kette, Zufall& z) {
    constexpr int MARKE = 8;
    constexpr float HOEHE = 3.0f;
    const size_t d = static_cast<size_t>(f.dim);
    std::vector<bool> inKette(static_cast<size_t>(f.nVok), false);
    for (int32_t t : kette)
        inKette[static_cast<size_t>(t)] = true;
    std::vector<float> e(d * static_cast<size_t>(f.nVok));
    for (size_t t = 0; t < static_cast<size_t>(f.nVok); ++t)
        for (size_t i = 0; i < d; ++i)
            e[t * d + i] = i < MARKE ? (inKette[t] ? 0.0f : HOEHE) : static_cast<float>(z.gleich());
    std::vector<float> o(e.size());
    for (auto& x : o)
        x = static_cast<float>(z.gleich());
    for (size_t i = 0; i < d; ++i)
        o[static_cast<size_t>(kette[0]) * d + i] = i < MARKE ? HOEHE : 0.0f;
    for (size_t k = 1; k < kette.size(); ++k)
        std::copy_n(e.begin() + static_cast<long>(static_cast<size_t>(kette[k - 1]) * d), d,
                    o.begin() + static_cast<long>(static_cast<size_t>(kette[k]) * d));
    const std::vector<uint64_t> dims = {uint64_t(f.dim), uint64_t(f.nVok)};
    s.tensor("token_embd.weight", 8, dims, alsQ8_0(e, d));
    s.tensor("output.weight", 8, dims, alsQ8_0(o, d));
}

Schreiber modell(const Form& f, Speicher art, uint64_t saat, bool mitSsm, bool mitOutput) {
    Schreiber s;
    std::vector<std::string> merges;
    const auto tok =
        f.lerntext.empty() ? vokabular(f.nVok, &merges) : gelerntesVokabular(f.nVok, f.lerntext, &merges);
    metadaten(s, f, mitSsm, tok, merges);
    Bau b{s, art, Zufall(saat)};
    const std::vector<int32_t> kette = kettenIds(f, tok);
    if (kette.empty())
        b.matrix("token_embd.weight", f.dim, f.nVok);
    else
        ketteSchreiben(s, f, kette, b.z);
    b.faktor = f.schichtSkala;
    const double normSkala = f.mtpFolgtHaupt ? 0.0 : 0.1;
    for (size_t n = 0; n < f.attn.size(); ++n) {
        std::string p = "blk." + std::to_string(n) + ".";
        b.ffn(f, p);
        if (f.attn[n])
            b.attention(f, p);
        else
            b.deltanet(f, p);
    }
    for (int m = 0; m < f.nMtp; ++m) {
        std::string p = "blk." + std::to_string(f.attn.size() + m) + ".";
        b.ffn(f, p);
        b.attention(f, p);
        if (f.mtpFolgtHaupt) {
            // [I | 0]: the normalised embedding of the newest token, the hidden row left out.
            std::vector<float> w(size_t(2) * f.dim * f.dim, 0.0f);
            for (int r = 0; r < f.dim; ++r)
                w[size_t(r) * 2 * f.dim + size_t(r)] = 1.0f;
            s.tensor(p + "nextn.eh_proj.weight", 8, {uint64_t(2 * f.dim), uint64_t(f.dim)},
                     alsQ8_0(w, size_t(2 * f.dim)));
        } else
            b.matrix(p + "nextn.eh_proj.weight", 2 * f.dim, f.dim);
        b.f32(p + "nextn.enorm.weight", {uint64_t(f.dim)}, normSkala, 1.0);
        b.f32(p + "nextn.hnorm.weight", {uint64_t(f.dim)}, normSkala, 1.0);
        b.f32(p + "nextn.shared_head_norm.weight", {uint64_t(f.dim)}, normSkala, 1.0);
    }
    b.faktor = 1.0;
    b.f32("output_norm.weight", {uint64_t(f.dim)}, normSkala, 1.0);
    if (mitOutput && kette.empty())
        b.matrix("output.weight", f.dim, f.nVok);
    return s;
}

template <class T> void anh(std::vector<uint8_t>& b, T v) {
    uint8_t r[sizeof(T)];
    std::memcpy(r, &v, sizeof(T));
    b.insert(b.end(), r, r + sizeof(T));
}

} // namespace

std::vector<std::string> vokabular(int nVok, std::vector<std::string>* merges) {
    std::vector<std::string> tok;
    for (int b = 0; b < 256; ++b)
        tok.push_back(byteZeichen(b));
    int nMerge = nVok - 256 - static_cast<int>(std::size(spezial));
    const std::string buchst = "etaoinshrdlucmfwypvbgkjqxz";
    for (int i = 0; i < nMerge; ++i) {
        std::string l(1, buchst[static_cast<size_t>(i) % 26]);
        std::string r(1, buchst[(static_cast<size_t>(i) / 26 + static_cast<size_t>(i) * 7 + 1) % 26]);
        if (i >= 26)
            l = "\xc4\xa0" + l; // the stand-in of a leading space
        if (merges)
            merges->push_back(l + " " + r);
        tok.push_back(l + r);
    }
    for (const char* s : spezial)
        tok.push_back(s);
    return tok;
}

namespace {

// The words of a text as the engine's pre-tokeniser cuts them, close enough for learning merges: a
// run of letters (every byte from 0x80 counts as one) with at most one space before it, one digit,
// a run of other marks with at most one space before it, a run of white space.
std::map<std::string, int64_t> woerter(const std::string& text) {
    auto buchstabe = [](unsigned char c) { return std::isalpha(c) || c >= 0x80; };
    auto ziffer = [](unsigned char c) { return c >= '0' && c <= '9'; };
    auto leer = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::map<std::string, int64_t> zahl;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        size_t j = i;
        auto c = static_cast<unsigned char>(text[i]);
        const bool mitLeer = c == ' ' && i + 1 < n && !leer(static_cast<unsigned char>(text[i + 1])) &&
                             !ziffer(static_cast<unsigned char>(text[i + 1]));
        if (mitLeer)
            c = static_cast<unsigned char>(text[++j]);
        if (buchstabe(c)) {
            while (j < n && buchstabe(static_cast<unsigned char>(text[j])))
                ++j;
        } else if (ziffer(c) || (!mitLeer && leer(c))) {
            if (ziffer(c))
                ++j;
            else
                while (j < n && leer(static_cast<unsigned char>(text[j])))
                    ++j;
        } else {
            while (j < n) {
                const auto d = static_cast<unsigned char>(text[j]);
                if (buchstabe(d) || ziffer(d) || leer(d))
                    break;
                ++j;
            }
        }
        ++zahl[text.substr(i, j - i)];
        i = j;
    }
    return zahl;
}

} // namespace

std::vector<std::string> gelerntesVokabular(int nVok, const std::string& text,
                                            std::vector<std::string>* merges) {
    std::vector<std::string> tok;
    for (int b = 0; b < 256; ++b)
        tok.push_back(byteZeichen(b));
    const size_t ziel = static_cast<size_t>(nVok) - std::size(spezial);
    std::unordered_map<std::string, int32_t> ids;
    for (size_t i = 0; i < tok.size(); ++i)
        ids.emplace(tok[i], static_cast<int32_t>(i));

    struct Wort {
        std::vector<int32_t> sym;
        int64_t zahl;
    };
    std::vector<Wort> w;
    for (const auto& [wort, zahl] : woerter(text)) {
        Wort x{{}, zahl};
        for (unsigned char b : wort)
            x.sym.push_back(b);
        w.push_back(std::move(x));
    }
    auto schluessel = [](int32_t l, int32_t r) { return (uint64_t(uint32_t(l)) << 32) | uint32_t(r); };
    std::unordered_map<uint64_t, int64_t> paare;
    std::unordered_map<uint64_t, std::unordered_set<size_t>> wo;
    // Highest count first; among equal counts the smaller pair, so that the result is fixed.
    using Eintrag = std::pair<int64_t, uint64_t>;
    auto vorher = [](const Eintrag& a, const Eintrag& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    };
    std::priority_queue<Eintrag, std::vector<Eintrag>, decltype(vorher)> schlange(vorher);
    auto zaehlen = [&](size_t k, int64_t vorzeichen) {
        const Wort& x = w[k];
        for (size_t i = 0; i + 1 < x.sym.size(); ++i) {
            const uint64_t p = schluessel(x.sym[i], x.sym[i + 1]);
            paare[p] += vorzeichen * x.zahl;
            if (vorzeichen > 0)
                wo[p].insert(k);
        }
    };
    for (size_t k = 0; k < w.size(); ++k)
        zaehlen(k, 1);
    for (const auto& [p, zahl] : paare)
        schlange.push({zahl, p});

    while (tok.size() < ziel && !schlange.empty()) {
        const auto [zahl, p] = schlange.top();
        schlange.pop();
        const auto f = paare.find(p);
        if (f == paare.end() || f->second != zahl)
            continue; // an outdated entry
        if (zahl < 2)
            break;
        const auto l = static_cast<int32_t>(p >> 32), r = static_cast<int32_t>(p & 0xffffffffu);
        const std::string neu = tok[static_cast<size_t>(l)] + tok[static_cast<size_t>(r)];
        if (merges)
            merges->push_back(tok[static_cast<size_t>(l)] + " " + tok[static_cast<size_t>(r)]);
        int32_t id;
        if (const auto g = ids.find(neu); g != ids.end())
            id = g->second;
        else {
            id = static_cast<int32_t>(tok.size());
            tok.push_back(neu);
            ids.emplace(neu, id);
        }
        std::unordered_set<uint64_t> geaendert;
        const std::unordered_set<size_t> betroffen = std::move(wo[p]);
        wo.erase(p);
        for (size_t k : betroffen) {
            Wort& x = w[k];
            for (size_t i = 0; i + 1 < x.sym.size(); ++i)
                geaendert.insert(schluessel(x.sym[i], x.sym[i + 1]));
            zaehlen(k, -1);
            std::vector<int32_t> s;
            for (size_t i = 0; i < x.sym.size(); ++i) {
                if (i + 1 < x.sym.size() && x.sym[i] == l && x.sym[i + 1] == r) {
                    s.push_back(id);
                    ++i;
                } else
                    s.push_back(x.sym[i]);
            }
            x.sym = std::move(s);
            zaehlen(k, 1);
            for (size_t i = 0; i + 1 < x.sym.size(); ++i)
                geaendert.insert(schluessel(x.sym[i], x.sym[i + 1]));
        }
        paare.erase(p);
        for (uint64_t q : geaendert)
            if (const auto g = paare.find(q); g != paare.end() && g->second > 0)
                schlange.push({g->second, q});
    }
    // A text too short to fill the vocabulary: entries no merge ever forms.
    for (size_t i = 0; tok.size() < ziel; ++i)
        tok.push_back("<|frei_" + std::to_string(i) + "|>");
    for (const char* s : spezial)
        tok.push_back(s);
    return tok;
}

Form chatForm(std::string lerntext) {
    Form f;
    f.nVok = 8192;
    f.lerntext = std::move(lerntext);
    f.kette = 300;
    f.schichtSkala = 0.02;
    f.mtpFolgtHaupt = true;
    return f;
}

std::vector<int32_t> antwortKette(const Form& f) {
    if (f.lerntext.empty())
        return {};
    return kettenIds(f, gelerntesVokabular(f.nVok, f.lerntext, nullptr));
}

std::vector<KaputtFall> kaputteFaelle() {
    return {
        {Kaputt::OhneSsm, "Metadatum fehlt: qwen35.ssm.conv_kernel"},
        {Kaputt::OhneOutput, "Tensor fehlt: output.weight"},
        {Kaputt::TabelleAbgeschnitten, "GGUF beschaedigt: Lesen ueber das Dateiende"},
        {Kaputt::Version1, "GGUF beschaedigt: Anzahl der Eintraege passt nicht in die Datei"},
        {Kaputt::FalscherTyp, "GGUF: unbekannter Typ"},
        {Kaputt::FeldAusFeldern, "GGUF: unbekannter Typ"},
    };
}

Form breiteForm() {
    Form f;
    f.nH = 6;
    f.nKv = 2;
    f.nVH = 6;
    f.dV = 128;
    f.ffn = 768;
    return f;
}

Form grosseForm() {
    Form f;
    f.dim = 1024;
    f.ffn = 4096;
    f.nH = 8;
    f.nKv = 2;
    f.hd = 128;
    f.nRot = 64;
    f.dK = 128;
    f.nKH = 4;
    f.nVH = 8;
    f.dV = 128;
    f.nVok = 8192;
    f.attn = {false, false, false, true, false, false};
    return f;
}

Schreiber testmodell(const Form& f, Speicher art, uint64_t saat) {
    return modell(f, art, saat, true, true);
}

std::vector<uint8_t> kaputtesModell(Kaputt art) {
    Form klein;
    klein.dim = 64;
    klein.ffn = 64;
    klein.hd = 32;
    klein.nRot = 16;
    klein.dK = 32;
    klein.dV = 32;
    switch (art) {
    case Kaputt::OhneSsm:
        return modell(klein, Speicher::Q8_0, 1, false, true).bytes();
    case Kaputt::OhneOutput:
        return modell(klein, Speicher::Q8_0, 1, true, false).bytes();
    case Kaputt::TabelleAbgeschnitten: {
        Schreiber s = modell(klein, Speicher::Q8_0, 1, true, true);
        auto b = s.bytes();
        // Cut in the middle of the tensor table: the header still promises every entry.
        b.resize(s.tabellenAnfang() + 100);
        return b;
    }
    case Kaputt::Version1: {
        // The first format: 32-bit counts and 32-bit string lengths.
        std::vector<uint8_t> b = {'G', 'G', 'U', 'F'};
        anh<uint32_t>(b, 1);
        anh<uint32_t>(b, 1);
        anh<uint32_t>(b, 1);
        std::string k = "general.architecture", v = "qwen35";
        anh<uint32_t>(b, static_cast<uint32_t>(k.size()));
        b.insert(b.end(), k.begin(), k.end());
        anh<uint32_t>(b, 8);
        anh<uint32_t>(b, static_cast<uint32_t>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
        std::string t = "output.weight";
        anh<uint32_t>(b, static_cast<uint32_t>(t.size()));
        b.insert(b.end(), t.begin(), t.end());
        anh<uint32_t>(b, 1);
        anh<uint32_t>(b, 32);
        anh<uint32_t>(b, 0);
        anh<uint64_t>(b, 0);
        b.resize(256, 0);
        return b;
    }
    case Kaputt::FalscherTyp: {
        Schreiber s;
        s.text("general.architecture", "qwen35");
        s.roh("qwen35.block_count", 13, {5, 0, 0, 0});
        return s.bytes();
    }
    case Kaputt::FeldAusFeldern: {
        Schreiber s;
        std::vector<uint8_t> w;
        anh<uint32_t>(w, 9);
        anh<uint64_t>(w, 0);
        s.roh("qwen35.rope.dimension_sections", 9, w);
        return s.bytes();
    }
    }
    return {};
}

} // namespace testgguf
