#include "kern-lauf.hpp"

#include "abschnitt.hpp"
#include "fehler.hpp"
#include "kanal.hpp"
#include "ressourcen.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-lauf";

struct Optionen {
    std::string modell;
    int dienst = 1;
    int ctx = 4096;
    int stueck = 512;
    std::vector<int> karten;
    std::vector<int32_t> eos = {248046, 248044};
};

std::vector<int32_t> liste(const std::string& s) {
    std::vector<int32_t> v;
    size_t p = 0;
    while (p <= s.size()) {
        size_t k = s.find(',', p);
        const std::string teil = s.substr(p, k == std::string::npos ? std::string::npos : k - p);
        if (!teil.empty())
            v.push_back(std::atoi(teil.c_str()));
        if (k == std::string::npos)
            break;
        p = k + 1;
    }
    return v;
}

// False with a message on standard error for an option this build does not serve.
bool optionenLesen(int argc, char** argv, Optionen& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], w = argv[i + 1];
        if (k == "--modell")
            o.modell = w;
        else if (k == "--dienst")
            o.dienst = std::atoi(w.c_str());
        else if (k == "--ctx")
            o.ctx = std::atoi(w.c_str());
        else if (k == "--stueck")
            o.stueck = std::atoi(w.c_str());
        else if (k == "--karten") {
            o.karten.clear();
            for (int32_t c : liste(w))
                o.karten.push_back(c);
        } else if (k == "--eos")
            o.eos = liste(w);
        else {
            std::fprintf(stderr, "Option %s wird von diesem Kern nicht verstanden\n", k.c_str());
            return false;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "Option %s ohne Wert\n", argv[argc - 1]);
        return false;
    }
    if (o.karten.empty())
        o.karten.push_back(0);
    if (o.dienst != 1 || o.karten.size() != 1) {
        std::fprintf(stderr, "dieser Kern dient nur mit --dienst 1 auf einer Karte\n");
        return false;
    }
    if (o.modell.empty() || o.ctx < 2 || o.ctx > MAXPOS) {
        std::fprintf(stderr, "--modell fehlt oder --ctx %d ausserhalb 2..%d\n", o.ctx, MAXPOS);
        return false;
    }
    return true;
}

double msSeit(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void hip(hipError_t f, const char* text, int zeile) {
    if (f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
}

// One generation of up to maxNeu tokens after the prompt; answers with the single-mode result line.
void generieren(Abschnitt& ab, Steuer* st, const Optionen& o, int maxNeu,
                const std::vector<int32_t>& prompt) {
    const int n = static_cast<int>(prompt.size());
    const int neu = std::max(0, std::min(maxNeu, o.ctx - n - 1));
    ab.zustandLeeren();
    hip(hipStreamSynchronize(ab.st), "hipStreamSynchronize(ab.st)", 102);
    st->fehler = 0;
    st->kartenWort = 0;
    st->nPrompt = n;
    std::memcpy(st->tok, prompt.data(), prompt.size() * sizeof(int32_t));
    st->n = n;
    const auto anfang = std::chrono::steady_clock::now();
    for (int p = 0; p < n - 1; ++p)
        ab.schritt();
    hip(hipStreamSynchronize(ab.st), "hipStreamSynchronize(ab.st)", 111);
    const double ppMs = msSeit(anfang);
    const auto tg = std::chrono::steady_clock::now();
    std::string aus;
    int schritte = 0;
    for (int i = 0; i < neu && st->fehler == 0; ++i) {
        ab.schritt();
        hip(hipStreamSynchronize(ab.st), "hipStreamSynchronize(ab.st)", 118);
        ++schritte;
        const int32_t t = st->tok[n + i];
        bool ende = false;
        for (int32_t e : o.eos)
            ende = ende || e == t;
        if (ende)
            break;
        if (!aus.empty())
            aus.push_back(',');
        aus.append(std::to_string(t));
    }
    kern::ausgeben("{\"nPrompt\":%d,\"ppMs\":%.1f,\"tgMs\":%.1f,\"schritte\":%d,\"fehler\":%d,\"wdh\":0,"
                   "\"fehlerAlt\":0,\"aus\":[%s]}\n",
                   n, ppMs, msSeit(tg), schritte, st->fehler, aus.c_str());
}

} // namespace

int zeltaKernLauf(int argc, char** argv) {
    Optionen o;
    if (!optionenLesen(argc, argv, o))
        return 2;
    const auto anfang = std::chrono::steady_clock::now();
    kern::GgufModell modell = kern::ggufOeffnen(o.modell);
    const kern::Modellform form = kern::hyperparameterLesen(modell);
    const int karte = o.karten[0];
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 145);
    Abschnitt ab;
    ab.karte = karte;
    if (!ab.einzelkarteLaden(modell, form, o.ctx))
        return 2;
    Steuer* st = ab.steuer;
    kern::ggufSchliessen(modell);
    const double ladenS = msSeit(anfang) / 1000;
    kern::ausgeben(
        "{\"karten\":[{\"karte\":%d,\"schichten\":[0,%d],\"gb\":%.3f,\"ladenS\":%.3f}],\"ladenS\":%.3f,"
        "\"vramGB\":%.3f}\n",
        karte, form.nL, double(ab.w.block.groesse) / 1e9, ladenS, ladenS, kern::eigeneBytes(karte) / 1e9);

    std::string zeile;
    while (kern::zeileLesen(zeile)) {
        while (!zeile.empty() && (zeile.back() == ' ' || zeile.back() == '\r'))
            zeile.pop_back();
        if (zeile == "ende")
            break;
        if (zeile.empty())
            continue;
        if (zeile.rfind("lp ", 0) == 0) {
            kern::ausgeben("{\"fehler\":\"lp: in diesem Kern nicht gebaut\"}\n");
            continue;
        }
        const size_t blank = zeile.find(' ');
        const int maxNeu = std::atoi(zeile.c_str());
        const std::vector<int32_t> prompt =
            blank == std::string::npos ? std::vector<int32_t>{}
                                       : liste(zeile.substr(blank + 1, zeile.find('\t') - blank - 1));
        if (prompt.empty() || o.ctx < int(prompt.size()) + 2) {
            kern::ausgeben("{\"fehler\":\"Prompt %d Token, ctx %d\"}\n", int(prompt.size()), o.ctx);
            continue;
        }
        // Lines from standard input are not checked by a session: a token outside the vocabulary would
        // read beyond the embedding table.
        bool ausserhalb = false;
        for (int32_t t : prompt)
            ausserhalb = ausserhalb || t < 0 || t >= form.nVok;
        if (ausserhalb) {
            kern::ausgeben("{\"fehler\":\"Token ausserhalb des Wortschatzes\"}\n");
            continue;
        }
        generieren(ab, st, o, maxNeu, prompt);
    }
    return 0;
}
