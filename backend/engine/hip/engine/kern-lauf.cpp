#include "kern-lauf.hpp"

#include "abschnitt.hpp"
#include "bremse.hpp"
#include "fehler.hpp"
#include "gewichte.hpp"
#include "kanal.hpp"
#include "kern-sample.hpp"
#include "kern-simd.hpp"
#include "kern-stempel.hpp"
#include "mess-ffn.hpp"
#include "ressourcen.hpp"
#include "schnittstelle.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-lauf";

void hip(hipError_t f, const char* text, int zeile) {
    if (f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
}

std::mutex pufferSperre;
std::vector<void*>& pufferListe() {
    static std::vector<void*> liste;
    return liste;
}

// ---------------------------------------------------------------------------------------------------
// Options

struct Optionen {
    std::string modell = "/opt/zelta/modelle/modell-q8_0.gguf";
    std::vector<int> karten;
    bool kartenGegeben = false;
    std::vector<double> anteile;
    int ctx = 4096;
    int stueck = 0;
    std::string kv = "f16";
    std::string kvK, kvV;
    bool kvKGegeben = false, kvVGegeben = false;
    int tp = 0;
    int dienst = 0;
    int folgen = 1;
    int batch = 0;
    int mtp = 0;
    int pipdec = 0;
    int graph = 0;
    bool dnChunk = true;
    std::vector<std::vector<int32_t>> prompts;
    int gen = 32;
    int wdh = 1;
    std::vector<int32_t> eos = {248046, 248044};
    int profil = -1;
    int nurPlan = 0;
    std::string imatrix, logitsAus, entwurf;
    int entwurfK = 3;
    int entwurfKarte = -1;
    int faeden = 0; // threads of the kernel bodies; 0: ZELTA_KERN_FAEDEN or the process's CPUs
};

std::vector<int32_t> ganzListe(const std::string& s) {
    std::vector<int32_t> v;
    size_t p = 0;
    while (p <= s.size()) {
        const size_t k = s.find(',', p);
        const std::string teil = s.substr(p, k == std::string::npos ? std::string::npos : k - p);
        if (!teil.empty())
            v.push_back(std::atoi(teil.c_str()));
        if (k == std::string::npos)
            break;
        p = k + 1;
    }
    return v;
}

void promptsAnhaengen(Optionen& o, const std::string& wert) {
    size_t p = 0;
    while (true) {
        const size_t k = wert.find(';', p);
        o.prompts.push_back(ganzListe(wert.substr(p, k == std::string::npos ? std::string::npos : k - p)));
        if (k == std::string::npos)
            break;
        p = k + 1;
    }
}

std::string dateiLesen(const std::string& pfad) {
    std::string inhalt;
    FILE* f = std::fopen(pfad.c_str(), "rb");
    if (!f)
        return inhalt;
    std::vector<char> stueck(65536);
    size_t n;
    while ((n = std::fread(stueck.data(), 1, stueck.size(), f)) > 0)
        inhalt.append(stueck.data(), n);
    std::fclose(f);
    return inhalt;
}

// False after a name that is none of the options (message written).
bool optionenLesen(int argc, char** argv, Optionen& o) {
    if (argc <= 2)
        return true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        std::string w = argv[i + 1];
        while (!w.empty() && (w.back() == '\r' || w.back() == '\n'))
            w.pop_back();
        const int zahl = std::atoi(w.c_str());
        if (k == "--modell")
            o.modell = w;
        else if (k == "--karten") {
            o.karten.clear();
            for (int32_t c : ganzListe(w))
                o.karten.push_back(c);
            o.kartenGegeben = true;
        } else if (k == "--anteile") {
            size_t p = 0;
            while (p < w.size()) {
                const size_t e = w.find(',', p);
                const std::string teil = w.substr(p, e == std::string::npos ? std::string::npos : e - p);
                o.anteile.push_back(teil.empty() ? 0.0 : std::atof(teil.c_str()));
                if (e == std::string::npos)
                    break;
                p = e + 1;
            }
        } else if (k == "--ctx")
            o.ctx = zahl;
        else if (k == "--stueck")
            o.stueck = zahl;
        else if (k == "--kv")
            o.kv = w;
        else if (k == "--kv-k") {
            o.kvK = w;
            o.kvKGegeben = true;
        } else if (k == "--kv-v") {
            o.kvV = w;
            o.kvVGegeben = true;
        } else if (k == "--tp")
            o.tp = zahl;
        else if (k == "--dienst")
            o.dienst = zahl;
        else if (k == "--folgen")
            o.folgen = zahl;
        else if (k == "--batch")
            o.batch = zahl;
        else if (k == "--mtp")
            o.mtp = zahl;
        else if (k == "--pipdec")
            o.pipdec = zahl;
        else if (k == "--graph")
            o.graph = zahl;
        else if (k == "--dn")
            o.dnChunk = w != "token";
        else if (k == "--toks")
            promptsAnhaengen(o, w);
        else if (k == "--toks-datei")
            promptsAnhaengen(o, dateiLesen(w));
        else if (k == "--gen")
            o.gen = zahl;
        else if (k == "--wdh")
            o.wdh = zahl;
        else if (k == "--eos")
            o.eos = ganzListe(w);
        else if (k == "--profil")
            o.profil = zahl;
        else if (k == "--nur-plan")
            o.nurPlan = zahl;
        else if (k == "--imatrix")
            o.imatrix = w;
        else if (k == "--logits-aus")
            o.logitsAus = w;
        else if (k == "--entwurf")
            o.entwurf = w;
        else if (k == "--entwurf-k")
            o.entwurfK = zahl;
        else if (k == "--entwurf-karte")
            o.entwurfKarte = zahl;
        else if (k == "--mess-ffn")
            kern::messFfnStarten(w.c_str());
        else if (k == "--faeden")
            o.faeden = zahl;
        else {
            std::fprintf(stderr, "unbekannt: %s\n", k.c_str());
            return false;
        }
    }
    return true;
}

bool karteTaugt(int karte) {
    int bus = -1;
    return hipDeviceGetAttribute(&bus, hipDeviceAttributePciBusId, karte) == hipSuccess && bus >= 0;
}

// KV form by name: 0 f16, 1 q8, 2 q5, 3 q4; -1 unknown.
int kvFormAus(const std::string& s) {
    static const char* const namen[] = {"f16", "q8", "q5", "q4"};
    for (int i = 0; i < 4; ++i)
        if (s == namen[i])
            return i;
    return -1;
}

const char* kvName(int f) {
    static const char* const namen[] = {"f16", "q8", "q5", "q4"};
    return namen[f];
}

// A text as a JSON string (file paths may hold quotes and backslashes).
void json_text(const std::string& t, std::string& aus) {
    aus.push_back('"');
    for (unsigned char c : t) {
        if (c == '"' || c == '\\') {
            aus.push_back('\\');
            aus.push_back(char(c));
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            aus += b;
        } else
            aus.push_back(char(c));
    }
    aus.push_back('"');
}

int ablehnen(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    return 2;
}

// ---------------------------------------------------------------------------------------------------
// The loaded run

struct Lauf {
    Optionen o;
    kern::GgufModell modell;
    kern::Modellform form;
    std::vector<int> grenzen;
    Steuer* steuer = nullptr;
    uint8_t* einb = nullptr;
    int einbTyp = 8;
    std::vector<Uebergabe*> ueb;
    TpRing* ring = nullptr;
    std::vector<std::unique_ptr<Abschnitt>> ab;
    // Staging of the prefill blocks between neighbouring cards: per card except the last, one pinned
    // buffer and one event per block number.
    std::vector<std::vector<float*>> zw;
    std::vector<std::vector<hipEvent_t>> ev;
    int N = 0;
    // Importance sums per section, layer and matrix (ein, aus, gu, runter), and the token count.
    std::vector<std::vector<double>> imatSumme;
    int64_t imatToken = 0;
    // The draft model of speculative decoding: its file, form and section on one card, and a copy of
    // its DeltaNet states at the start of a speculative step.
    kern::GgufModell eModell;
    kern::Modellform eForm;
    std::unique_ptr<Abschnitt> E;
    std::vector<float*> eS, eConv;
    // Rows of the images of the current request, read by the embedding at image positions.
    float* bildPuffer = nullptr;
    // The pipeline set of pipelined decoding: one section a card over the layer split, beside the
    // tensor-parallel group, with the batch hand-over records between neighbours and its own staging
    // of the prefill blocks.
    std::vector<std::unique_ptr<Abschnitt>> pip;
    std::vector<UebB*> uebB;
    std::vector<std::vector<float*>> zwP;
    std::vector<std::vector<hipEvent_t>> evP;
    // The pipeline set's own block size; with a block smaller than --stueck its staging Z/E and the
    // rows of the last --stueck block on its last card (restCli), which the group's first card takes.
    int stk = 0;
    std::vector<std::vector<float*>> Z;
    std::vector<std::vector<hipEvent_t>> EZ;
    float* restCli = nullptr;
    // The copy engine between cards: a fixed pinned buffer, or a host vector with KVT_UMKOPIE_ALT.
    uint8_t* umPin = nullptr;
    std::vector<uint8_t> umHost;
};

using Satz = std::vector<std::unique_ptr<Abschnitt>>;

std::vector<Abschnitt*> zeiger(const Satz& satz) {
    std::vector<Abschnitt*> z;
    for (const auto& a : satz)
        z.push_back(a.get());
    return z;
}

void satzWarten(Satz& satz) {
    for (auto& a : satz)
        hip(hipStreamSynchronize(a->st), "hipStreamSynchronize(a.st)", 256);
}

void allesSynchron(Lauf& L) {
    for (auto& a : L.ab) {
        hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 250);
        hip(hipDeviceSynchronize(), "hipDeviceSynchronize()", 251);
    }
}

void stroemeWarten(Lauf& L) {
    satzWarten(L.ab);
}

void zaehlerSetzen(Lauf& L, int32_t wert) {
    for (Uebergabe* u : L.ueb) {
        std::atomic_ref<int32_t>(u->gesendet).store(wert, std::memory_order_seq_cst);
        std::atomic_ref<int32_t>(u->empfangen).store(wert, std::memory_order_seq_cst);
    }
}

// Writes the prompt into the main control block.
void steuerVorbereiten(Lauf& L, const std::vector<int32_t>& prompt) {
    Steuer* st = L.steuer;
    st->fehler = 0;
    st->bestaetigt = 0;
    st->nPrompt = int32_t(prompt.size());
    std::memcpy(st->tok, prompt.data(), prompt.size() * sizeof(int32_t));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<int32_t>(st->n).store(int32_t(prompt.size()), std::memory_order_seq_cst);
}

// Clears the sections and writes the prompt into the control block.
void sequenzVorbereiten(Lauf& L, const std::vector<int32_t>& prompt) {
    allesSynchron(L);
    for (Satz* satz : {&L.ab, &L.pip})
        for (auto& a : *satz) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 268);
            a->zustandLeeren();
            hip(hipStreamSynchronize(a->st), "hipStreamSynchronize(a.st)", 270);
        }
    zaehlerSetzen(L, 0);
    steuerVorbereiten(L, prompt);
}

bool pfSync() {
    static const bool an = [] {
        const char* e = std::getenv("KVT_PF_SYNC");
        return !(e && std::strcmp(e, "0") == 0);
    }();
    return an;
}

// The prefill of positions 0 .. n - 1 in blocks of a (--stueck unless given) over the sections of a
// layer split: every card takes each block after the previous card, through the staging buffers zw and
// events ev; with sync each card waits for its block (KVT_PF_SYNC). With rest the last card also keeps
// the rows from position restAb on there.
void satzPrefill(Lauf& L, const std::vector<Abschnitt*>& satz, std::vector<std::vector<float*>>& zw,
                 std::vector<std::vector<hipEvent_t>>& ev, int n, int a = 0, bool sync = pfSync(),
                 float* rest = nullptr, int restAb = 0) {
    if (a < 1)
        a = L.o.stueck;
    const int dim = L.form.dim;
    const int c = (n + a - 1) / a;
    const int S = int(satz.size());
    for (int i = 0; i < c + S - 1; ++i)
        for (int j = 0; j < S; ++j) {
            const int k = i - j;
            if (k < 0 || k >= c)
                continue;
            Abschnitt& s = *satz[size_t(j)];
            const int p0 = a * k, m = std::min(a, n - p0);
            hip(hipSetDevice(s.karte), "hipSetDevice(a.karte)", 311);
            if (j > 0) {
                hip(hipEventSynchronize(ev[size_t(j - 1)][size_t(k)]), "hipEventSynchronize(ev[i - 1][s2])",
                    313);
                hip(hipMemcpyAsync(s.x, zw[size_t(j - 1)][size_t(k)], size_t(m) * dim * 4,
                                   hipMemcpyHostToDevice, s.st),
                    "hipMemcpyAsync(a.x, zw[i - 1][s2], (size_t)m * c.dim * 4, hipMemcpyHostToDevice, a.st)",
                    316);
            }
            s.prefill(p0, m, L.o.dnChunk);
            if (j < S - 1) {
                hip(hipMemcpyAsync(zw[size_t(j)][size_t(k)], s.x, size_t(m) * dim * 4, hipMemcpyDeviceToHost,
                                   s.st),
                    "hipMemcpyAsync(zw[i][s2], a.x, (size_t)m * c.dim * 4, hipMemcpyDeviceToHost, a.st)",
                    321);
                hip(hipEventRecord(ev[size_t(j)][size_t(k)], s.st), "hipEventRecord(ev[i][s2], a.st)", 322);
            }
            if (rest && j == S - 1 && p0 + m > restAb) {
                const int lo = std::max(restAb, p0);
                hip(hipMemcpyAsync(rest + int64_t(lo - restAb) * dim, s.x + int64_t(lo - p0) * dim,
                                   size_t(p0 + m - lo) * dim * 4, hipMemcpyDeviceToDevice, s.st),
                    "hipMemcpyAsync(restCli + (size_t)(lo - kStart) * c.dim, a.x + (size_t)(lo - p0) * "
                    "c.dim, "
                    "(size_t)(p0 + m - lo) * c.dim * 4, hipMemcpyDeviceToDevice, a.st)",
                    324);
            }
            (void)hipStreamQuery(s.st);
            if (sync)
                hip(hipStreamSynchronize(s.st), "hipStreamSynchronize(a.st)", 326);
        }
}

// Executes and empties the list of copies between cards, on the decode streams of the main sections
// (after the work queued there), through pinned host memory; returns when every copy has arrived.
void umkopieren(Lauf& L, std::vector<kern_lauf::Umkopie>& liste) {
    static const bool alt = std::getenv("KVT_UMKOPIE_ALT") != nullptr;
    if (alt) {
        for (const kern_lauf::Umkopie& k : liste) {
            if (L.umHost.size() < k.by)
                L.umHost.resize(k.by);
            hip(hipSetDevice(L.ab[size_t(k.von)]->karte), "hipSetDevice(karten[k.von])", 330);
            hip(kern::kopieren(L.umHost.data(), k.q, k.by, hipMemcpyDeviceToHost),
                "hipMemcpy(umHost.data(), k.q, k.by, hipMemcpyDeviceToHost)", 331);
            hip(hipSetDevice(L.ab[size_t(k.nach)]->karte), "hipSetDevice(karten[k.nach])", 332);
            hip(kern::kopieren(k.z, L.umHost.data(), k.by, hipMemcpyHostToDevice),
                "hipMemcpy(k.z, umHost.data(), k.by, hipMemcpyHostToDevice)", 333);
        }
        liste.clear();
        allesSynchron(L);
        return;
    }
    if (!L.umPin)
        L.umPin = kern_lauf::hostPufferNeu<uint8_t>(kern_lauf::UM_PUFFER);
    const std::vector<kern_lauf::UmStueck> plan = kern_lauf::umkopiePlan(liste);
    liste.clear();
    std::vector<char> markiert(L.ab.size());
    auto warten = [&] {
        for (size_t i = 0; i < L.ab.size(); ++i)
            if (markiert[i]) {
                hip(hipStreamSynchronize(L.ab[i]->st), "hipStreamSynchronize(ab[i].st)", 340);
                markiert[i] = 0;
            }
    };
    for (size_t g0 = 0; g0 < plan.size();) {
        size_t g1 = g0;
        while (g1 < plan.size() && plan[g1].gruppe == plan[g0].gruppe)
            ++g1;
        for (size_t i = g0; i < g1; ++i) {
            const kern_lauf::UmStueck& p = plan[i];
            Abschnitt& a = *L.ab[size_t(p.k.von)];
            hip(hipSetDevice(a.karte), "hipSetDevice(ab[k.von].karte)", 345);
            hip(hipMemcpyAsync(L.umPin + p.ofs, p.k.q, p.k.by, hipMemcpyDeviceToHost, a.st),
                "hipMemcpyAsync(umPin + ofs[i - i0], k.q, k.by, hipMemcpyDeviceToHost, ab[k.von].st)", 346);
            markiert[size_t(p.k.von)] = 1;
        }
        warten();
        for (size_t i = g0; i < g1; ++i) {
            const kern_lauf::UmStueck& p = plan[i];
            Abschnitt& a = *L.ab[size_t(p.k.nach)];
            hip(hipSetDevice(a.karte), "hipSetDevice(ab[k.nach].karte)", 350);
            hip(hipMemcpyAsync(p.k.z, L.umPin + p.ofs, p.k.by, hipMemcpyHostToDevice, a.st),
                "hipMemcpyAsync(k.z, umPin + ofs[i - i0], k.by, hipMemcpyHostToDevice, ab[k.nach].st)", 351);
            markiert[size_t(p.k.nach)] = 1;
        }
        warten();
        g0 = g1;
    }
}

// The copies that carry positions 0 .. n - 1 between the pipeline set and the tensor-parallel group,
// layer by layer: each group card's KV heads, its value heads of the DeltaNet state and window, and the
// window's query and key channels, which every group card holds whole (back to the set they come from
// the card with value head 0). With platz < 0 the sections' own buffers, else the slot's buffers; zurPip
// turns the direction from the group to the set.
void satzKopien(Lauf& L, int n, int platz, bool zurPip, std::vector<kern_lauf::Umkopie>& liste) {
    const kern::Modellform& f = L.form;
    const size_t b = size_t(platz);
    auto kv = [&](Abschnitt& a, bool k, size_t i) {
        return reinterpret_cast<uint8_t*>(platz < 0 ? (k ? a.kc[i] : a.vc[i])
                                                    : (k ? a.kcB[b][i] : a.vcB[b][i]));
    };
    auto zustand = [&](Abschnitt& a, bool s, size_t i) {
        return platz < 0 ? (s ? a.S[i] : a.conv[i]) : (s ? a.SB[b][i] : a.convB[b][i]);
    };
    auto kopie = [&](int qi, int ri, void* pipSeite, void* gruppenSeite, uint64_t by) {
        if (!by)
            return;
        if (zurPip)
            liste.push_back({ri, qi, gruppenSeite, pipSeite, by});
        else
            liste.push_back({qi, ri, pipSeite, gruppenSeite, by});
    };
    const int64_t qkBreite = 2 * int64_t(f.nKH) * f.dK;
    for (int l = 0; l < f.nL; ++l) {
        int qi = 0;
        while (l >= L.pip[size_t(qi)]->w.bis)
            ++qi;
        Abschnitt& q = *L.pip[size_t(qi)];
        const size_t i = size_t(l - q.w.von);
        for (size_t ri = 0; ri < L.ab.size(); ++ri) {
            Abschnitt& r = *L.ab[ri];
            const TpAnteil& t = r.tt;
            if (f.istAttn[size_t(l)]) {
                const int64_t kopf = int64_t(f.hd) * 2;
                for (int h = 0; h < t.kvKoepfe; ++h) {
                    const int64_t qv = int64_t(t.kvKopf0 + h) * q.maxPos * kopf,
                                  zv = int64_t(h) * r.maxPos * kopf;
                    for (bool k : {true, false})
                        kopie(qi, int(ri), kv(q, k, i) + qv, kv(r, k, size_t(l)) + zv, uint64_t(kopf) * n);
                }
                continue;
            }
            const int64_t kopfS = int64_t(f.dK) * f.dV;
            kopie(qi, int(ri), zustand(q, true, i) + t.vKopf0 * kopfS, zustand(r, true, size_t(l)),
                  uint64_t(kopfS) * t.vKoepfe * 4);
            const int64_t qZeile = qkBreite + int64_t(f.dV) * f.nVH,
                          rZeile = qkBreite + int64_t(f.dV) * t.vKoepfe;
            float* qc = zustand(q, false, i);
            float* rc = zustand(r, false, size_t(l));
            for (int z = 0; z + 1 < f.convK; ++z) {
                if (!zurPip || t.vKopf0 == 0)
                    kopie(qi, int(ri), qc + z * qZeile, rc + z * rZeile, uint64_t(qkBreite) * 4);
                kopie(qi, int(ri), qc + z * qZeile + qkBreite + int64_t(t.vKopf0) * f.dV,
                      rc + z * rZeile + qkBreite, uint64_t(f.dV) * t.vKoepfe * 4);
            }
        }
    }
}

// The results of a prefill of positions 0 .. n - 1 over the pipeline set into the tensor-parallel
// group: each card's KV heads, its DeltaNet value heads of state and window, the window's query and key
// channels, and the last rows (from rows, else from the last pipeline section) into the first card's x.
// The sections of extra (a prefill beside decoding on the set's caches) are waited for as well.
void umverteilen(Lauf& L, int n, const float* zeilen, Satz* extra = nullptr) {
    satzWarten(L.pip);
    satzWarten(L.ab);
    if (extra)
        satzWarten(*extra);
    const kern::Modellform& f = L.form;
    std::vector<kern_lauf::Umkopie> liste;
    satzKopien(L, n, -1, false, liste);
    const int letzte = (n - 1) % L.o.stueck + 1;
    liste.push_back({int(L.pip.size()) - 1, 0, zeilen ? zeilen : L.pip.back()->x, L.ab[0]->x,
                     uint64_t(letzte) * f.dim * 4});
    umkopieren(L, liste);
    for (auto& a : L.ab) {
        hip(hipSetDevice(a->karte), "hipSetDevice(t.karte)", 370);
        kern_sample::posSetzen(a->pos, n, a->st);
        hip(hipStreamSynchronize(a->st), "hipStreamSynchronize(t.st)", 372);
    }
}

// The prefill of positions 0 .. n - 1 over the sections in blocks of --stueck: a layer split through
// the staging buffers; a tensor-parallel group runs every block on every card, or, with the pipeline
// set beside it, the set prefills in its own blocks as a pipeline and the results move into the group.
void pipelinePrefill(Lauf& L, int n) {
    const int a = L.o.stueck;
    if (!L.pip.empty()) {
        static const bool zeit = std::getenv("KVT_PF_ZEIT") != nullptr;
        const int64_t t0 = kern::jetztNs();
        const bool eigen = L.stk < a;
        const int m = n - 1 - (n - 1) % a;
        satzPrefill(L, zeiger(L.pip), eigen ? L.Z : L.zwP, eigen ? L.EZ : L.evP, n, eigen ? L.stk : a, false,
                    eigen ? L.restCli : nullptr, m);
        double pipMs = 0;
        if (zeit) {
            satzWarten(L.pip);
            pipMs = kern::msSeit(t0);
        }
        const int64_t t1 = kern::jetztNs();
        umverteilen(L, n, eigen ? L.restCli : nullptr);
        if (zeit)
            std::fprintf(
                stderr,
                "pfprofil prefill n=%d pipeline %.1f ms (Schleife bis Stromende) umverteilen %.1f ms\n", n,
                pipMs, kern::msSeit(t1));
        return;
    }
    if (L.o.tp) {
        for (int p0 = 0; p0 < n; p0 += a) {
            for (auto& s : L.ab) {
                hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 294);
                s->prefill(p0, std::min(a, n - p0), L.o.dnChunk);
                (void)hipStreamQuery(s->st);
            }
            if (pfSync())
                stroemeWarten(L);
        }
        return;
    }
    satzPrefill(L, zeiger(L.ab), L.zw, L.ev, n);
}

// Prefill of the prompt in the control block: blocks with --stueck, else one decode step per position.
void prefillen(Lauf& L, int n) {
    if (L.o.stueck < 1) {
        for (int p = 0; p < n; ++p)
            for (auto& a : L.ab) {
                a->schritt();
                (void)hipStreamQuery(a->st);
            }
    } else
        pipelinePrefill(L, n);
    stroemeWarten(L);
    if (L.o.stueck > 0)
        zaehlerSetzen(L, n);
    if (const char* d = std::getenv("KVT_X_DUMP"))
        for (auto& a : L.pip.empty() || L.o.stueck < 1 ? L.ab : L.pip) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 382);
            a->xDumpZeigen(std::atoi(d));
        }
}

void dekodieren(Lauf& L, int schritte) {
    for (int i = 0; i < schritte; ++i)
        for (auto& a : L.ab) {
            if (L.o.graph)
                a->graphStarten();
            else {
                a->schritt();
                (void)hipStreamQuery(a->st);
            }
        }
    stroemeWarten(L);
}

// c tensor-parallel steps from position n + schritte through the step graph of every card.
void tpDekodieren(Lauf& L, int n, int schritte, int c) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<int32_t>(L.steuer->n).store(n + schritte + 1, std::memory_order_seq_cst);
    for (auto& a : L.ab) {
        hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 392);
        kern_sample::posSetzen(a->pos, n + schritte, a->st);
    }
    for (int i = 0; i < c; ++i)
        for (auto& a : L.ab) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 397);
            a->tpGraphStarten();
        }
    stroemeWarten(L);
}

// The stamp report of every section after decoding (KVT_TP_STEMPEL): the mean milliseconds of each
// phase over the slots of up to 58 tokens after the first four, summed over the layers. B = 0 for a
// single run.
void stempelBericht(Lauf& L, int n, int gen, int B) {
    if (!std::getenv("KVT_TP_STEMPEL") || gen <= 5)
        return;
    const int S = std::min(gen - 5, 58);
    const int nL = L.form.nL;
    static const char* const einzel[] = {"ein",     "mischer", "aus",       "abgleich1",
                                         "gu+silu", "down",    "abgleich2", "luecke"};
    static const char* const batch[] = {"ein",  "mischer", "aus",       "abgleich1", "gu",
                                        "silu", "down",    "abgleich2", "einbetten", "kopf"};
    const int phasen = B ? 10 : 8;
    for (auto& a : L.ab) {
        if (!a->stempelBuf)
            continue;
        hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 420);
        std::vector<int64_t> b(size_t(64) * STB);
        hip(kern::kopieren(b.data(), a->stempelBuf, b.size() * 8, hipMemcpyDeviceToHost),
            "hipMemcpy(b.data(), a.stempelBuf, b.size() * 8, hipMemcpyDeviceToHost)", 423);
        std::vector<double> summe(size_t(phasen), 0.0);
        for (int k = 0; k < S; ++k) {
            const int64_t* w = b.data() + size_t((n + 4 + k) % 64) * STB;
            auto ms = [&](int hinten, int vorn) { return double(w[hinten] - w[vorn]) / 100000.0; };
            for (int l = 0; l < nL; ++l) {
                const int w0 = 1 + 8 * l;
                for (int j = 0; j < 7; ++j)
                    summe[size_t(j)] += ms(w0 + j + 1, w0 + j);
                if (B)
                    summe[7] += ms(w0 + 8, w0 + 7);
                else if (l + 1 < nL)
                    summe[7] += ms(w0 + 8, w0 + 7);
            }
            if (B) {
                summe[8] += ms(1, 0);
                summe[9] += ms(2 + 8 * nL, 1 + 8 * nL);
            }
        }
        std::string zeile =
            B ? "stempel karte " + std::to_string(a->karte) + " B=" + std::to_string(B) + " (" +
                    std::to_string(S) + " Schritte):"
              : "stempel karte " + std::to_string(a->karte) + " (" + std::to_string(S) + " Token):";
        double gesamt = 0;
        char teil[64];
        for (int j = 0; j < phasen; ++j) {
            std::snprintf(teil, sizeof teil, " %s %.2f", B ? batch[j] : einzel[j], summe[size_t(j)] / S);
            zeile += teil;
            gesamt += summe[size_t(j)] / S;
        }
        std::fprintf(stderr, "%s | summe %.2f ms\n", zeile.c_str(), gesamt);
    }
}

// The clock report of the ring waits (KVT_TP_UHR): per card the time spent waiting and the span of the
// last exchanges, per token of 129 exchanges.
void uhrBericht(Lauf& L, int gen) {
    if (!std::getenv("KVT_TP_UHR") || !L.ring || L.ab.empty())
        return;
    int32_t s1 = 0;
    hip(hipSetDevice(L.ab[0]->karte), "hipSetDevice(a.karte)", 466);
    hip(kern::kopieren(&s1, L.ab[0]->seq, 4, hipMemcpyDeviceToHost),
        "hipMemcpy(&s1, ab[0].seq, 4, hipMemcpyDeviceToHost)", 468);
    const int W = std::min({gen * 129, 8000, int(s1)});
    if (W < 1)
        return;
    for (size_t c = 0; c < L.ab.size(); ++c) {
        // The records of the exchanges this run made: numbers s1 - W .. s1 - 1.
        auto eintrag = [&](int32_t k) {
            return reinterpret_cast<const int64_t*>(L.ring->bytes + tpUhrBereich + int64_t(c) * 262144) +
                   2 * (k % 16384);
        };
        // Only the exchanges with a stamped wait count; the span runs from the first to the last of them.
        double warten = 0;
        int64_t erster = 0, letzter = 0;
        for (int32_t e = s1 - W; e < s1; ++e)
            if (eintrag(e)[0] > 0) {
                warten += double(eintrag(e)[1] - eintrag(e)[0]) / 100000.0;
                if (!erster)
                    erster = eintrag(e)[0];
                letzter = eintrag(e)[1];
            }
        const double spanne = double(letzter - erster) / 100000.0;
        std::fprintf(stderr,
                     "uhr karte %d: Warten %.3f ms je Token, Spanne %.3f ms je Token (%d Abgleiche)\n",
                     L.ab[c]->karte, warten * 129 / W, spanne / W * 129, W);
    }
}

// Line mode decodes a tensor-parallel group through the step graph unless KVT_DIENST1_GRAPH=0 asks for
// one verification pass per token.
bool zeilenTpGraph() {
    static const bool an = [] {
        const char* e = std::getenv("KVT_DIENST1_GRAPH");
        return !e || std::atoi(e) != 0;
    }();
    return an;
}

bool istEnde(const Lauf& L, int32_t t) {
    return std::find(L.o.eos.begin(), L.o.eos.end(), t) != L.o.eos.end();
}

int fehlerWdh() {
    static const int n = [] {
        const char* e = std::getenv("KVT_FEHLER_WDH");
        return e ? std::atoi(e) : 3;
    }();
    return n;
}

// The fault probe: the chunk that finds the counter at 0 corrupts its last token and reports fault 9,
// once per process.
std::atomic<int>& probeZaehler() {
    static std::atomic<int> z{[] {
        const char* e = std::getenv("KVT_FEHLER_PROBE");
        return e ? std::atoi(e) : -1;
    }()};
    return z;
}

// The NaN watch of the line mode's caches (KVT_KV_NANPRUEF), over every main section.
void kvNanPruefen(Lauf& L, int n, const char* name) {
    static const bool an = std::getenv("KVT_KV_NANPRUEF") != nullptr;
    if (an)
        for (auto& a : L.ab)
            a->kvNanPruefen(n, name);
}

void pruefDekodieren(Lauf& L, int p0, int c);

// One line-mode request after its checks.
void anfrage(Lauf& L, int maxNeu, const std::vector<int32_t>& prompt) {
    const int n = int(prompt.size());
    const int max = std::max(0, std::min(L.o.ctx - n - 1, maxNeu));
    Steuer* st = L.steuer;
    int wdh = 0, fehlerAlt = 0, schritte = 0;
    double ppMs = 0, tgMs = 0;
    std::vector<int32_t> aus;
    for (int a = 0;; ++a) {
        sequenzVorbereiten(L, prompt);
        const int64_t t0 = kern::jetztNs();
        prefillen(L, n);
        ppMs = kern::msSeit(t0);
        kvNanPruefen(L, n, "nach-prefill");
        const int64_t t1 = kern::jetztNs();
        schritte = 0;
        int r = 0;
        aus.clear();
        while (true) {
            bool ende = false;
            for (; r <= schritte && r < max; ++r) {
                const int32_t t = st->tok[n + r];
                if (istEnde(L, t)) {
                    ende = true;
                    break;
                }
                aus.push_back(t);
            }
            if (ende || r >= max)
                break;
            const int c = std::min(max - schritte, 16);
            if (L.o.tp && zeilenTpGraph())
                tpDekodieren(L, n, schritte, c);
            else if (L.o.tp)
                pruefDekodieren(L, n + schritte, c);
            else
                dekodieren(L, c);
            schritte += c;
            if (a == 0) {
                int erwartet = probeZaehler().load();
                while (erwartet >= 0 && !probeZaehler().compare_exchange_weak(erwartet, erwartet - 1)) {
                }
                if (erwartet == 0) {
                    int32_t& t = st->tok[n + schritte];
                    t = (t + 1) % 1000;
                    st->fehler = 9;
                }
            }
            if (st->fehler != 0)
                break;
        }
        tgMs = kern::msSeit(t1);
        kvNanPruefen(L, n + schritte, "nach-decode");
        if (st->fehler == 0 || a >= fehlerWdh())
            break;
        std::fprintf(stderr, "fehler %d nach %d Schritten: verworfen, Versuch %d\n", st->fehler, schritte,
                     a + 2);
        fehlerAlt = st->fehler;
        wdh = a + 1;
    }
    std::string liste;
    for (size_t i = 0; i < aus.size(); ++i) {
        if (i)
            liste.push_back(',');
        liste.append(std::to_string(aus[i]));
    }
    kern::ausgeben("{\"nPrompt\":%d,\"ppMs\":%.1f,\"tgMs\":%.1f,\"schritte\":%d,\"fehler\":%d,\"wdh\":%d,"
                   "\"fehlerAlt\":%d,\"aus\":[%s]}\n",
                   n, ppMs, tgMs, schritte, st->fehler, wdh, fehlerAlt, liste.c_str());
}

void lpAnfrage(Lauf& L, const std::string& zeile);

int zeilenModus(Lauf& L) {
    std::string zeile;
    while (kern::zeileLesen(zeile)) {
        while (!zeile.empty() && (zeile.back() == ' ' || zeile.back() == '\r'))
            zeile.pop_back();
        if (zeile == "ende") {
            if (std::getenv("KVT_KV_KANARIE")) {
                uint64_t summe = 0;
                for (auto& a : L.ab)
                    summe += abschnitt::kanariePruefen(*a);
                std::fprintf(stderr, "KANARIE gesamt %zu Bytes ueberschrieben\n", size_t(summe));
            }
            break;
        }
        if (zeile.rfind("lp ", 0) == 0) {
            lpAnfrage(L, zeile);
            continue;
        }
        const size_t tab = zeile.find('\t');
        const std::string kopf = zeile.substr(0, tab);
        // Every field after the head other than the sampling line is the path of an image.
        std::vector<std::string> pfade;
        for (size_t p = tab; p != std::string::npos;) {
            const size_t e = zeile.find('\t', p + 1);
            const std::string feld =
                zeile.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
            if (!feld.empty() && feld.rfind("z=", 0) != 0)
                pfade.push_back(feld);
            p = e;
        }
        const size_t blank = kopf.find(' ');
        const int maxNeu = std::atoi(kopf.c_str());
        const std::vector<int32_t> prompt =
            blank == std::string::npos ? std::vector<int32_t>{} : ganzListe(kopf.substr(blank + 1));
        const int n = int(prompt.size());
        if (n == 0 || L.o.ctx < n + 2) {
            kern::ausgeben("{\"fehler\":\"Prompt %d Token, ctx %d\"}\n", n, L.o.ctx);
            continue;
        }
        // Lines from standard input are not checked by a session: a token outside the vocabulary would
        // read beyond the embedding table.
        bool ausserhalb = false;
        for (int32_t t : prompt)
            ausserhalb = ausserhalb || t < 0 || t >= L.form.nVok;
        if (ausserhalb) {
            kern::ausgeben("{\"fehler\":\"Token ausserhalb des Wortschatzes\"}\n");
            continue;
        }
        allesSynchron(L);
        const bool ohnePuffer = L.bildPuffer == nullptr;
        const std::string fehler =
            kern_lauf::bilderEinlesen(L.steuer, L.o.ctx, L.form.dim, prompt, pfade, &L.bildPuffer);
        if (ohnePuffer && L.bildPuffer)
            for (auto& a : L.ab)
                a->einbZusatz = static_cast<const float*>(kern_lauf::geraeteZeiger(L.bildPuffer));
        if (!fehler.empty()) {
            std::string text;
            json_text(fehler, text);
            kern::ausgeben("{\"fehler\":%s}\n", text.c_str());
            continue;
        }
        anfrage(L, maxNeu, prompt);
    }
    return 0;
}

// A number of a result line: JSON has no NaN or infinity, so those are written as null.
std::string jsonZahl(double v, const char* form) {
    if (!std::isfinite(v))
        return "null";
    char z[64];
    std::snprintf(z, sizeof z, form, v);
    return z;
}

std::string zahlenListe(const int32_t* v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i)
            s.push_back(',');
        s.append(std::to_string(v[i]));
    }
    return s;
}

// ---------------------------------------------------------------------------------------------------
// Log-probabilities, logit files and the importance matrix

// The logits left in the heads' buffers: the last section's whole row, or every tensor-parallel
// card's slice at its place.
void logitsHolen(Lauf& L, std::vector<float>& aus) {
    aus.assign(size_t(L.form.nVok), 0.0f);
    if (L.o.tp) {
        for (auto& a : L.ab) {
            hip(hipMemcpyAsync(aus.data() + a->tt.v0, a->logits, size_t(a->tt.nV) * 4, hipMemcpyDeviceToHost,
                               a->st),
                "hipMemcpyAsync(L.data() + tt.v0, a.logits, tt.nV * 4, hipMemcpyDeviceToHost, a.st)", 400);
            hip(hipStreamSynchronize(a->st), "hipStreamSynchronize(a.st)", 401);
        }
        return;
    }
    Abschnitt& a = *L.ab.back();
    hip(hipMemcpyAsync(aus.data(), a.logits, aus.size() * 4, hipMemcpyDeviceToHost, a.st),
        "hipMemcpyAsync(L.data(), a.logits, nVok * 4, hipMemcpyDeviceToHost, a.st)", 406);
    hip(hipStreamSynchronize(a.st), "hipStreamSynchronize(a.st)", 407);
}

// log(sum exp(logit)) with the sum in double precision around the largest logit.
double logSummeExp(const std::vector<float>& l) {
    float m = -INFINITY;
    for (float x : l)
        m = std::max(m, x);
    double s = 0;
    for (float x : l)
        s += std::exp(double(x) - double(m));
    return std::log(s) + double(m);
}

bool imWortschatz(const Lauf& L, const std::vector<int32_t>& t) {
    for (int32_t x : t)
        if (x < 0 || x >= L.form.nVok)
            return false;
    return true;
}

// The "lp" request: log-probabilities of the given tokens, top candidates and chosen alternatives.
void lpAnfrage(Lauf& L, const std::string& zeile) {
    const std::string rest = zeile.substr(3);
    const size_t blank = rest.find(' ');
    const int k = std::atoi(rest.c_str());
    const std::string danach = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
    const size_t strich = danach.find('|');
    const std::vector<int32_t> toks = ganzListe(danach.substr(0, strich));
    std::vector<std::vector<int32_t>> gruppen;
    if (strich != std::string::npos && strich + 1 < danach.size()) {
        const std::string wahl = danach.substr(strich + 1);
        size_t p = 0;
        while (true) {
            const size_t e = wahl.find(';', p);
            gruppen.push_back(ganzListe(wahl.substr(p, e == std::string::npos ? std::string::npos : e - p)));
            if (e == std::string::npos)
                break;
            p = e + 1;
        }
    }
    const int n = int(toks.size());
    if (n < 2 || L.o.ctx < n + 2) {
        kern::ausgeben("{\"fehler\":\"lp: %d Token, ctx %d\"}\n", n, L.o.ctx);
        return;
    }
    // k and every id index the logit row: beyond the vocabulary they are refused, not read.
    bool ausserhalb = !imWortschatz(L, toks) || k < 0 || k > L.form.nVok;
    for (const auto& g : gruppen)
        ausserhalb = ausserhalb || !imWortschatz(L, g);
    if (ausserhalb) {
        kern::ausgeben("{\"fehler\":\"lp: k oder Token ausserhalb des Wortschatzes %d\"}\n", L.form.nVok);
        return;
    }
    sequenzVorbereiten(L, toks);
    const int64_t t0 = kern::jetztNs();
    std::string lp, top, wahl;
    std::vector<float> lg;
    std::vector<int32_t> index(size_t(L.form.nVok));
    char z[64];
    for (int v = 0; v + 1 < n; ++v) {
        for (auto& a : L.ab) {
            a->schritt();
            (void)hipStreamQuery(a->st);
        }
        logitsHolen(L, lg);
        const double lse = logSummeExp(lg);
        lp += v ? "," : "";
        lp += jsonZahl(double(lg[size_t(toks[size_t(v + 1)])]) - lse, "%.6f");
        if (size_t(v) < gruppen.size()) {
            wahl += v ? ",[" : "[";
            for (size_t i = 0; i < gruppen[size_t(v)].size(); ++i) {
                wahl += i ? "," : "";
                wahl += jsonZahl(double(lg[size_t(gruppen[size_t(v)][i])]) - lse, "%.5f");
            }
            wahl += "]";
        }
        if (k > 0) {
            for (size_t i = 0; i < index.size(); ++i)
                index[i] = int32_t(i);
            std::partial_sort(index.begin(), index.begin() + k, index.end(),
                              [&](int32_t a, int32_t b) { return lg[size_t(a)] > lg[size_t(b)]; });
            top += v ? ",[" : "[";
            for (int i = 0; i < k; ++i) {
                std::snprintf(z, sizeof z, "%s[%d,", i ? "," : "", index[size_t(i)]);
                top += z;
                top += jsonZahl(double(lg[size_t(index[size_t(i)])]) - lse, "%.5f") + "]";
            }
            top += "]";
        }
    }
    stroemeWarten(L);
    kern::ausgeben("{\"lp\":[%s],\"top\":[%s],\"wahl\":[%s],\"ms\":%.1f,\"fehler\":%d}\n", lp.c_str(),
                   top.c_str(), wahl.c_str(), kern::msSeit(t0), L.steuer->fehler);
}

// The log-probability file measurement of a single run over the hidden rows the prefill kept.
// Returns false when a file cannot be written or an id lies outside the vocabulary.
bool lpDateiMessen(Lauf& L, size_t j, int n) {
    const char* ids = std::getenv("KVT_LP_IDS");
    if (!ids)
        return true;
    const char* ausName = std::getenv("KVT_LP_AUS");
    if (!ausName) {
        std::fprintf(stderr, "KVT_LP_IDS ohne KVT_LP_AUS: lp-Messung uebersprungen\n");
        return true;
    }
    if (L.o.stueck < n)
        return true;
    const std::string inhalt = dateiLesen(ids + std::to_string(j) + ".txt");
    std::vector<std::vector<int32_t>> zeilen;
    size_t p = 0;
    while (p < inhalt.size()) {
        const size_t e = inhalt.find('\n', p);
        zeilen.push_back(ganzListe(inhalt.substr(p, e == std::string::npos ? std::string::npos : e - p)));
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    for (const auto& z : zeilen)
        if (!imWortschatz(L, z)) {
            std::fprintf(stderr, "KVT_LP_IDS: Token ausserhalb des Wortschatzes %d\n", L.form.nVok);
            return false;
        }
    FILE* aus = std::fopen((ausName + std::to_string(j) + ".txt").c_str(), "wb");
    if (!aus) {
        std::fprintf(stderr, "KVT_LP_AUS: Datei nicht schreibbar\n");
        return false;
    }
    FILE* dump = nullptr;
    if (const char* d = std::getenv("KVT_LOGIT_DUMP")) {
        dump = std::fopen((std::string(d) + "/lg" + std::to_string(j) + ".f32").c_str(), "wb");
        if (!dump)
            std::fprintf(stderr, "logit-dump: Datei nicht schreibbar\n");
    }
    std::vector<float> lg;
    // Hidden rows of the block that held the last position stay in x; with one block all of them.
    for (int r = 0; r + 1 < n && size_t(r) < zeilen.size(); ++r) {
        if (L.o.tp)
            for (auto& a : L.ab) {
                hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 505);
                a->kopfZeile(r);
            }
        else
            L.ab.back()->kopfZeile(r);
        logitsHolen(L, lg);
        if (dump)
            std::fwrite(lg.data(), 4, lg.size(), dump);
        const double lse = logSummeExp(lg);
        std::string zeile;
        char z[32];
        for (size_t i = 0; i < zeilen[size_t(r)].size(); ++i) {
            std::snprintf(z, sizeof z, "%s%.6f", i ? "," : "",
                          double(lg[size_t(zeilen[size_t(r)][i])]) - lse);
            zeile += z;
        }
        zeile += "\n";
        std::fwrite(zeile.data(), 1, zeile.size(), aus);
    }
    std::fclose(aus);
    if (dump)
        std::fclose(dump);
    return true;
}

void imatrixSammeln(Lauf& L, int n) {
    size_t v = 0;
    std::vector<float> h;
    for (auto& a : L.ab) {
        hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 530);
        for (float* p : a->imat) {
            std::vector<double>& summe = L.imatSumme[v++];
            h.resize(summe.size());
            hip(hipMemcpyAsync(h.data(), p, h.size() * 4, hipMemcpyDeviceToHost, a->st),
                "hipMemcpyAsync(h.data(), p, h.size() * 4, hipMemcpyDeviceToHost, a.st)", 535);
            hip(hipMemsetAsync(p, 0, h.size() * 4, a->st), "hipMemsetAsync(p, 0, h.size() * 4, a.st)", 536);
            hip(hipStreamSynchronize(a->st), "hipStreamSynchronize(a.st)", 537);
            for (size_t i = 0; i < h.size(); ++i)
                summe[i] += double(h[i]);
        }
    }
    L.imatToken += n;
}

bool imatrixSchreiben(Lauf& L) {
    FILE* f = std::fopen(L.o.imatrix.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "--imatrix: Datei nicht schreibbar: %s\n", L.o.imatrix.c_str());
        return false;
    }
    const int32_t kopf[2] = {L.form.nL, int32_t(L.o.prompts.size())};
    std::fwrite(kopf, 4, 2, f);
    std::fwrite(&L.imatToken, 8, 1, f);
    for (const auto& v : L.imatSumme)
        std::fwrite(v.data(), 8, v.size(), f);
    std::fclose(f);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Speculative decoding with a draft model

int pruefZeilen(const Optionen& o) {
    return std::clamp(o.entwurfK, 1, 3) + 1;
}

void entwurfLaden(Lauf& L) {
    const Optionen& o = L.o;
    const int64_t t0 = kern::jetztNs();
    L.eModell = kern::ggufOeffnen(o.entwurf);
    L.eForm = kern::hyperparameterLesen(L.eModell);
    if (L.eForm.nVok != L.form.nVok || L.eForm.nL != L.form.nL || L.eForm.dim != L.form.dim) {
        std::fprintf(stderr, "--entwurf: anderes Modell (Vokabel/Schichten/Breite)\n");
        kern::beenden(2, 20);
    }
    L.E = std::make_unique<Abschnitt>();
    Abschnitt& E = *L.E;
    E.karte = o.entwurfKarte >= 0 ? o.entwurfKarte : o.karten.back();
    E.maxTok = std::max(o.stueck, 1);
    hip(hipSetDevice(E.karte), "hipSetDevice(E.karte)", 700);
    if (!E.einzelkarteLaden(L.eModell, L.eForm, o.ctx))
        kern::beenden(2, 20);
    for (size_t i = 0; i < E.S.size(); ++i) {
        L.eS.push_back(E.S[i] ? static_cast<float*>(kern_lauf::geraetPuffer(E.sGroesse())) : nullptr);
        L.eConv.push_back(E.conv[i] ? static_cast<float*>(kern_lauf::geraetPuffer(E.convGroesse()))
                                    : nullptr);
    }
    std::fprintf(stderr, "entwurf: %s auf Karte %d, %.2f GB, %.1f s\n", o.entwurf.c_str(), E.karte,
                 double(E.w.block.groesse) / 1e9, kern::msSeit(t0) / 1000);
}

void entwurfZustand(Lauf& L, bool sichern) {
    Abschnitt& E = *L.E;
    for (size_t i = 0; i < E.S.size(); ++i) {
        if (!E.S[i])
            continue;
        float* zielS = sichern ? L.eS[i] : E.S[i];
        float* zielC = sichern ? L.eConv[i] : E.conv[i];
        hip(hipMemcpyAsync(zielS, sichern ? E.S[i] : L.eS[i], size_t(E.sGroesse()) * 4,
                           hipMemcpyDeviceToDevice, E.st),
            "hipMemcpyAsync(eS[i], E.S[i], E.sGroesse() * 4, hipMemcpyDeviceToDevice, E.st)", 722);
        hip(hipMemcpyAsync(zielC, sichern ? E.conv[i] : L.eConv[i], size_t(E.convGroesse()) * 4,
                           hipMemcpyDeviceToDevice, E.st),
            "hipMemcpyAsync(eConv[i], E.conv[i], E.convGroesse() * 4, hipMemcpyDeviceToDevice, E.st)", 725);
    }
}

// The verification pass of t rows from position p on the main sections: every card of a tensor-parallel
// group at once, the cards of a layer split one after the other with the rows handed over through the
// first staging buffer of each boundary.
void hauptPruefen(Lauf& L, int p, int t) {
    if (L.o.tp || L.ab.size() == 1) {
        for (auto& a : L.ab) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 735);
            a->pruefen(p, t);
        }
        stroemeWarten(L);
        return;
    }
    const int dim = L.form.dim;
    for (size_t i = 0; i < L.ab.size(); ++i) {
        Abschnitt& a = *L.ab[i];
        hip(hipSetDevice(a.karte), "hipSetDevice(a.karte)", 743);
        if (i > 0)
            hip(hipMemcpyAsync(a.x, L.zw[i - 1][0], size_t(t) * dim * 4, hipMemcpyHostToDevice, a.st),
                "hipMemcpyAsync(a.x, zw[i - 1][0], (size_t)t * c.dim * 4, hipMemcpyHostToDevice, a.st)", 746);
        a.pruefen(p, t);
        if (i + 1 < L.ab.size())
            hip(hipMemcpyAsync(L.zw[i][0], a.x, size_t(t) * dim * 4, hipMemcpyDeviceToHost, a.st),
                "hipMemcpyAsync(zw[i][0], a.x, (size_t)t * c.dim * 4, hipMemcpyDeviceToHost, a.st)", 750);
        hip(hipStreamSynchronize(a.st), "hipStreamSynchronize(a.st)", 751);
    }
}

// c tokens from position p0 on through one verification pass of one row per position: the choice after
// position p becomes the token at p + 1.
void pruefDekodieren(Lauf& L, int p0, int c) {
    for (int p = p0; p < p0 + c; ++p) {
        hauptPruefen(L, p, 1);
        L.steuer->tok[p + 1] = L.steuer->wahl[p];
    }
}

// Decodes after the main prefill of n tokens with drafts of the draft model; returns the tokens from
// position n on (the prefill's choice first).
std::vector<int32_t> entwurfDekodieren(Lauf& L, int n, int gen, int& schritte, int& angenommen) {
    const Optionen& o = L.o;
    const int k = std::clamp(o.entwurfK, 1, 3), t = k + 1;
    Abschnitt& E = *L.E;
    Steuer* haupt = L.steuer;
    Steuer* entwurf = E.steuer;
    stroemeWarten(L);
    hip(hipSetDevice(E.karte), "hipSetDevice(E.karte)", 765);
    hip(hipDeviceSynchronize(), "hipDeviceSynchronize()", 766);
    E.zustandLeeren();
    std::memcpy(entwurf->tok, haupt->tok, size_t(n) * 4);
    entwurf->fehler = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    entwurf->n = n;
    for (int p0 = 0; p0 < n; p0 += E.maxTok)
        E.prefill(p0, std::min(E.maxTok, n - p0), o.dnChunk);
    hip(hipStreamSynchronize(E.st), "hipStreamSynchronize(E.st)", 774);
    int32_t f = haupt->tok[n];
    std::vector<int32_t> T = {f};
    schritte = angenommen = 0;
    int p = n;
    auto ende = [&](int32_t x) { return std::find(o.eos.begin(), o.eos.end(), x) != o.eos.end(); };
    while (int(T.size()) <= gen) {
        if (ende(T.back()) || k + p + 3 >= o.ctx)
            break;
        hip(hipSetDevice(E.karte), "hipSetDevice(E.karte)", 783);
        entwurfZustand(L, true);
        entwurf->tok[p] = f;
        for (int i = 0; i < k; ++i) {
            E.pruefen(p + i, 1);
            hip(hipStreamSynchronize(E.st), "hipStreamSynchronize(E.st)", 788);
            entwurf->tok[p + i + 1] = entwurf->wahl[p + i];
        }
        std::memcpy(haupt->tok + p, entwurf->tok + p, size_t(t) * 4);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        hauptPruefen(L, p, t);
        ++schritte;
        int B = 0;
        while (B < k && haupt->wahl[p + B] == entwurf->tok[p + B + 1])
            ++B;
        for (int i = 1; i <= B; ++i)
            T.push_back(entwurf->tok[p + i]);
        const int32_t korrektur = haupt->wahl[p + B];
        T.push_back(korrektur);
        angenommen += B;
        const int neu = p + B + 1;
        if (B < k)
            for (auto& a : L.ab) {
                hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 805);
                a->zustandZurueck(neu, B);
            }
        hip(hipSetDevice(E.karte), "hipSetDevice(E.karte)", 808);
        if (B == k)
            E.pruefen(p + k, 1);
        else if (B < k - 1) {
            entwurfZustand(L, false);
            E.pruefen(p, B + 1);
        }
        kern_sample::posSetzen(E.pos, neu, E.st);
        hip(hipStreamSynchronize(E.st), "hipStreamSynchronize(E.st)", 816);
        f = korrektur;
        haupt->tok[neu] = korrektur;
        entwurf->tok[neu] = korrektur;
        stroemeWarten(L);
        p = neu;
    }
    if (int(T.size()) > gen + 1)
        T.resize(size_t(gen + 1));
    return T;
}

// ---------------------------------------------------------------------------------------------------
// Multi-token prediction of one request

// The section with the MTP layer: the first card of a tensor-parallel group, else the last card.
Abschnitt& mtpAbschnitt(Lauf& L) {
    return L.o.tp ? *L.ab.front() : *L.ab.back();
}

int mtpK(const Optionen& o) {
    return std::clamp(o.mtp, 1, 3);
}

// Draft slot d, checked: a token outside the vocabulary or a non-finite logit never reaches the token
// list.
int32_t entwurfPruefen(Lauf& L, int d, int32_t ersatz, const char* wo, const Steuer* st = nullptr) {
    if (!st)
        st = L.steuer;
    const int32_t t = st->wahl[MAXPOS - 1 - d];
    const float w = st->wert[MAXPOS - 1 - d];
    if (t >= 0 && t < L.form.nVok && std::isfinite(w))
        return t;
    std::fprintf(stderr, "MTP-Entwurf ungueltig (%s): Token %d, Logit %g -> Ersatz %d\n", wo, t, double(w),
                 ersatz);
    kern::ausgeben("{\"warnung\":\"mtp-entwurf\",\"wo\":\"%s\",\"token\":%d,\"logitEndlich\":%d}\n", wo, t,
                   std::isfinite(w) ? 1 : 0);
    std::fflush(stdout);
    return ersatz >= 0 && ersatz < L.form.nVok ? ersatz : 0;
}

// k chained drafts behind position p from the hidden row h.
void mtpEntwurf(Lauf& L, int p, const float* h) {
    Abschnitt& a = mtpAbschnitt(L);
    Steuer* st = L.steuer;
    const int k = mtpK(L.o);
    hip(hipSetDevice(a.karte), "hipSetDevice(a.karte)", 900);
    for (int i = 0; i < k; ++i) {
        a.mtpSchritt(p + i, h, true, i);
        if (i + 1 < k) {
            hip(hipStreamSynchronize(a.st), "hipStreamSynchronize(L.st)", 904);
            st->tok[p + i + 1] = entwurfPruefen(L, i, st->tok[p], "einzel");
            std::atomic_thread_fence(std::memory_order_seq_cst);
            h = a.mtpX;
        }
    }
    hip(hipStreamSynchronize(a.st), "hipStreamSynchronize(L.st)", 910);
    for (int j = 0; j < k; ++j)
        st->tok[p + j + 1] = entwurfPruefen(L, j, st->tok[p], "einzel");
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The MTP layer of a request prefilled in the sections' own buffers, warmed up for its batch slot:
// its cache over the window of the last prefill block, the first draft behind position n, and the
// control block marked with that pending draft (the other candidates empty).
// The MTP layer warmed up for a request of n prompt tokens in the control block st (host view; device
// view stDev): its cache over positions erste .. n - 1, whose hidden rows are those of the previous
// positions, row r of zeilen holding position zeile0 + r, and the first draft behind position n.
void mtpWarmlaufen(Lauf& L, Steuer* st, Steuer* stDev, int n, int erste, const float* zeilen, int zeile0,
                   const char* wo) {
    Abschnitt& a = mtpAbschnitt(L);
    stroemeWarten(L);
    hip(hipSetDevice(a.karte), "hipSetDevice(a.karte)", 1094);
    Steuer* eigen = a.steuer;
    a.steuer = stDev;
    a.mtpLeeren();
    a.mtpErste = erste;
    for (int p = erste; p <= n; ++p)
        a.mtpSchritt(p, zeilen + int64_t(p - 1 - zeile0) * L.form.dim, p == n, 0);
    hip(hipStreamSynchronize(a.st), "hipStreamSynchronize(L.st)", 1102);
    a.steuer = eigen;
    const int32_t d = entwurfPruefen(L, 0, st->tok[n], wo, st);
    st->tok[n + 1] = d;
    st->bestaetigt = n;
    st->mtp[1] = d;
    for (int c = 2; c < 5; ++c)
        st->mtp[c] = -1;
    st->mtp[0] = 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The same for a request prefilled in the sections' own buffers: the last prefill block of `stueck`
// positions holds positions n - 1 - t .. n - 1 as rows 0 .. t of the MTP section's x.
void mtpPlatzVorbereiten(Lauf& L, int n, int stueck) {
    Abschnitt& a = mtpAbschnitt(L);
    const int t = (n - 1) % stueck;
    mtpWarmlaufen(L, L.steuer, a.steuer, n, std::max(n - t, n - 128), a.x, n - 1 - t, "platz0");
}

// One batch step with drafts on every section. The sections without the MTP layer read the drafts it
// published at the start of their next step: in a group of several cards the step ends on all cards
// before the next begins.
void mtpBatchRunde(Lauf& L) {
    for (auto& s : L.ab) {
        hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1116);
        s->mtpBatchGraphStarten(true);
    }
    if (L.ab.size() > 1)
        stroemeWarten(L);
}

std::vector<int32_t> mtpDekodieren(Lauf& L, int n, int gen, int& schritte, int& angenommen) {
    const Optionen& o = L.o;
    const int k = mtpK(o);
    Abschnitt& a = mtpAbschnitt(L);
    Steuer* st = L.steuer;
    const int dim = L.form.dim;
    stroemeWarten(L);
    hip(hipSetDevice(a.karte), "hipSetDevice(a.karte)", 922);
    a.mtpLeeren();
    // The last prefill block holds positions n - 1 - t .. n - 1 as rows 0 .. t of x.
    const int t = (n - 1) % o.stueck;
    a.mtpErste = std::max(n - t, n - 128);
    for (int p = a.mtpErste; p < n; ++p)
        a.mtpSchritt(p, a.x + int64_t(p - n + t) * dim, false, 0);
    mtpEntwurf(L, n, a.x + int64_t(t) * dim);
    std::vector<int32_t> T = {st->tok[n]};
    schritte = angenommen = 0;
    int p = n;
    auto ende = [&](int32_t x) { return std::find(o.eos.begin(), o.eos.end(), x) != o.eos.end(); };
    static const bool mtpCpu = std::getenv("KVT_MTP_CPU") != nullptr;
    if (o.tp && k == 1 && !mtpCpu) {
        // The card-resident path: the cards check and draft on their own, the host reads the confirmed
        // position every 8 steps.
        for (auto& s : L.ab)
            s->mtpGraphStarten(false);
        st->bestaetigt = n;
        st->mtp[1] = st->tok[n + 1];
        st->mtp[2] = 0;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        st->mtp[0] = 1;
        for (auto& s : L.ab) {
            hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1030);
            kern_sample::posSetzen(s->mSchrittDev, 0, s->st);
            kern_sample::posSetzen(s->pos, n, s->st);
        }
        stroemeWarten(L);
        static const bool mtpDebug = std::getenv("KVT_MTP_DEBUG") != nullptr;
        int P = n;
        while (int(T.size()) <= gen) {
            if (st->bestaetigt + 20 >= o.ctx)
                break;
            for (int i = 0; i < 8; ++i)
                for (auto& s : L.ab) {
                    hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1042);
                    s->mtpGraphStarten(true);
                }
            stroemeWarten(L);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (st->fehler != 0)
                break;
            const int neuP = st->bestaetigt;
            if (mtpDebug)
                for (int q = P; q <= neuP; ++q)
                    std::fprintf(stderr, "p %d tok %d top %d wert %.4f\n", q, st->tok[q], st->wahl[q],
                                 double(st->wert[q]));
            schritte += 8;
            angenommen += neuP - P - 8;
            bool eos = false;
            for (int q = P + 1; q <= neuP && !eos; ++q) {
                T.push_back(st->tok[q]);
                eos = ende(st->tok[q]);
            }
            P = neuP;
            if (eos)
                break;
        }
        if (int(T.size()) > gen + 1)
            T.resize(size_t(gen + 1));
        return T;
    }
    while (int(T.size()) <= gen) {
        if (ende(T.back()) || p + k + 3 >= o.ctx)
            break;
        hauptPruefen(L, p, k + 1);
        ++schritte;
        int an = 0;
        while (an < k && st->wahl[p + an] == st->tok[p + 1 + an])
            ++an;
        for (int i = 1; i <= an; ++i)
            T.push_back(st->tok[p + i]);
        const int32_t korrektur = st->wahl[p + an];
        T.push_back(korrektur);
        angenommen += an;
        if (an < k)
            for (auto& s : L.ab) {
                hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 947);
                s->zustandZurueck(p + an + 1, an);
            }
        hip(hipSetDevice(a.karte), "hipSetDevice(a.karte)", 950);
        for (int i = 1; i <= an; ++i)
            a.mtpSchritt(p + i, a.x + int64_t(i - 1) * dim, false, 0);
        p += an + 1;
        st->tok[p] = korrektur;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        mtpEntwurf(L, p, a.x + int64_t(an) * dim);
        stroemeWarten(L);
    }
    if (int(T.size()) > gen + 1)
        T.resize(size_t(gen + 1));
    return T;
}

int einzelLaeufe(Lauf& L) {
    int ergebnis = 0;
    Steuer* st = L.steuer;
    for (size_t j = 0; j < L.o.prompts.size(); ++j) {
        const std::vector<int32_t>& prompt = L.o.prompts[j];
        const int n = int(prompt.size());
        if (n == 0)
            continue;
        double ppMs = 0, tgMs = 0;
        int gen = L.o.gen;
        std::string statistik;
        for (int r = 0; r < std::max(1, L.o.wdh); ++r) {
            sequenzVorbereiten(L, prompt);
            const int64_t t0 = kern::jetztNs();
            prefillen(L, n);
            ppMs = kern::msSeit(t0);
            // The logits file first: the row measurement below reuses the head's buffer.
            if (r + 1 == std::max(1, L.o.wdh) && !L.o.logitsAus.empty()) {
                std::vector<float> lg;
                logitsHolen(L, lg);
                const std::string name = L.o.logitsAus + "-" + std::to_string(j) + ".f32";
                FILE* f = std::fopen(name.c_str(), "wb");
                if (!f) {
                    std::fprintf(stderr, "--logits-aus: Datei nicht schreibbar: %s\n", L.o.logitsAus.c_str());
                    return 2;
                }
                std::fwrite(lg.data(), 4, lg.size(), f);
                std::fclose(f);
            }
            if (!lpDateiMessen(L, j, n))
                return 2;
            if (!L.o.entwurf.empty() && !L.E) {
                if (L.o.stueck < 1) {
                    std::fprintf(stderr, "--entwurf braucht --stueck\n");
                    return 2;
                }
                entwurfLaden(L);
            }
            const int64_t t1 = kern::jetztNs();
            if (L.E) {
                int schritte = 0, angenommen = 0;
                const std::vector<int32_t> T = entwurfDekodieren(L, n, L.o.gen, schritte, angenommen);
                std::memcpy(st->tok + n, T.data(), T.size() * 4);
                gen = int(T.size()) - 1;
                statistik = "\"entwurfSchritte\":" + std::to_string(schritte) +
                            ",\"entwurfAngenommen\":" + std::to_string(angenommen) +
                            ",\"entwurfK\":" + std::to_string(L.o.entwurfK) + ",";
            } else if (L.o.mtp > 0) {
                int schritte = 0, angenommen = 0;
                const std::vector<int32_t> T = mtpDekodieren(L, n, L.o.gen, schritte, angenommen);
                std::memcpy(st->tok + n, T.data(), T.size() * 4);
                gen = int(T.size()) - 1;
                statistik = "\"mtpSchritte\":" + std::to_string(schritte) +
                            ",\"mtpAngenommen\":" + std::to_string(angenommen) +
                            ",\"mtpErzeugt\":" + std::to_string(gen) + ",";
            } else if (L.o.tp && std::getenv("KVT_TP_ALT")) {
                pruefDekodieren(L, n, L.o.gen);
            } else if (L.o.tp) {
                tpDekodieren(L, n, 0, L.o.gen);
                stempelBericht(L, n, L.o.gen, 0);
                uhrBericht(L, L.o.gen);
            } else
                dekodieren(L, L.o.gen);
            tgMs = kern::msSeit(t1);
        }
        kern::ausgeben(
            "{\"prompt\":%d,\"nPrompt\":%d,\"ppMs\":%.1f,\"pp\":%.2f,\"gen\":%d,\"tgMs\":%.1f,\"tg\":%.2f,%s"
            "\"fehler\":%d,\"top\":[%s],\"erzeugt\":[%s],\"wertLetzt\":%s}\n",
            int(j), n, ppMs, ppMs > 0 ? n * 1000.0 / ppMs : 0.0, gen, tgMs,
            gen > 0 && tgMs > 0 ? gen * 1000.0 / tgMs : 0.0, statistik.c_str(), st->fehler,
            zahlenListe(st->wahl, n).c_str(), zahlenListe(st->tok + n, gen + 1).c_str(),
            jsonZahl(double(st->wert[n - 1]), "%.4f").c_str());
        ergebnis |= st->fehler;
        if (!L.o.imatrix.empty())
            imatrixSammeln(L, n);
    }
    if (!L.o.imatrix.empty() && !imatrixSchreiben(L))
        return 2;
    return ergebnis != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------
// Load

// The pipeline set is formed beside a tensor-parallel load whose FFN weights are K-quants or raw types,
// unless KVT_TP_PREFILL asks for none. The pipeline service prefills on its own sequences, and runs that
// read the prefill's logits, hidden rows or importance sums from the group's sections keep their prefill
// there.
bool pipSatzGewollt(const Lauf& L) {
    if (!L.o.tp || std::getenv("KVT_TP_PREFILL") || L.o.dienst == 3)
        return false;
    if (!L.o.pipdec && (!L.o.logitsAus.empty() || !L.o.imatrix.empty() || std::getenv("KVT_LP_IDS")))
        return false;
    const auto it = L.modell.tensoren.find("blk.0.ffn_up.weight");
    if (it == L.modell.tensoren.end())
        return false;
    const int typ = int(it->second.typ);
    return typ == 12 || typ == 13 || typ == 14 || kern_roh::rohTyp(typ);
}

int laden(Lauf& L) {
    const Optionen& o = L.o;
    const kern::Modellform& f = L.form;
    const int N = L.N;
    L.steuer = kern_lauf::hostPufferNeu<Steuer>();
    L.steuer->wortschatz = f.nVok;
    for (int i = 0; i < MAXPOS; ++i)
        L.steuer->posT[i] = L.steuer->posH[i] = L.steuer->posW[i] = i;
    const kern::GgufTensor& t = kern::tensorHolen(L.modell, "token_embd.weight");
    if (t.typ != 8 && t.typ != 30 && (t.typ < 10 || t.typ > 14)) {
        std::fprintf(stderr, "token_embd: Typ %s nicht unterstuetzt\n", kern::typName(t.typ));
        return 2;
    }
    L.einb = kern_lauf::hostPufferNeu<uint8_t>(t.bytes);
    std::memcpy(L.einb, t.daten, t.bytes);
    L.einbTyp = int(t.typ);
    for (int i = 0; i + 1 < N; ++i)
        L.ueb.push_back(kern_lauf::hostPufferNeu<Uebergabe>());

    if (o.tp && !((N == 2 || N == 3) && o.stueck > 0)) {
        std::fprintf(stderr, "--tp braucht 2..%d Karten und --stueck\n", 3);
        return 2;
    }
    if (kvFormAus(o.kv) < 0 || kvFormAus(o.kv) > 1)
        return ablehnen("--kv nur f16 oder q8");
    if (o.ctx > MAXPOS) {
        std::fprintf(stderr, "--ctx %d groesser als MAXPOS %d - abgelehnt\n", o.ctx, MAXPOS);
        return 2;
    }
    if ((o.kvKGegeben && kvFormAus(o.kvK) < 0) || (o.kvVGegeben && kvFormAus(o.kvV) < 0))
        return ablehnen("--kv-k/--kv-v nur f16, q8, q5 oder q4");
    int kForm = kvFormAus(o.kv), vForm = kForm;
    if (o.kvKGegeben)
        kForm = kvFormAus(o.kvK);
    if (o.kvVGegeben)
        vForm = kvFormAus(o.kvV);
    std::fprintf(stderr, "KV: K %s, V %s, Anlage %s\n", kvName(kForm), kvName(vForm),
                 kern::kvGenau() ? "genau" : "f16-Groesse");
    if ((kForm || vForm) &&
        !(o.dienst >= 1 && (N == 1 || o.tp) && o.mtp == 0 && o.pipdec == 0 && o.profil < 0))
        return ablehnen("--kv q8 nur mit --dienst, einer Karte oder --tp, ohne --mtp/--pipdec/--profil");
    if (o.tp) {
        L.ring = kern_lauf::hostPufferNeu<TpRing>();
    }

    double gb = 0, ladeS = 0;
    for (int i = 0; i < N; ++i) {
        auto a = std::make_unique<Abschnitt>();
        a->karte = o.karten[size_t(i)];
        a->c = &f;
        a->erste = o.tp ? true : i == 0;
        a->maxPos = o.ctx;
        a->maxTok = std::max(1, o.stueck);
        // A batch step with drafts runs up to two rows per request (four with a tree) and the MTP
        // layer's joined rows through the activation buffers.
        if (o.mtp && (o.dienst == 2 || o.batch >= 1))
            a->maxTok = std::max(a->maxTok, Abschnitt::mtpBatchZeilen(o.batch));
        a->kForm = kForm;
        a->vForm = vForm;
        if (o.tp) {
            a->w.von = 0;
            a->w.bis = f.nL;
            a->w.letzte = true;
            a->w.tpK = uint32_t(i);
            a->w.tpN = N;
            a->tpIndex = i;
            a->tpN = N;
            a->tt = tpTeil(f, i, N);
            a->w.mtpKopf = o.mtp > 0;
            a->w.mtp = i == 0 && o.mtp != 0;
        } else {
            a->w.von = L.grenzen[size_t(i)];
            a->w.bis = L.grenzen[size_t(i + 1)];
            a->w.letzte = i == N - 1;
            a->w.mtp = a->w.letzte && o.mtp != 0;
        }
        hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 520);
        int takt = 0;
        if (hipDeviceGetAttribute(&takt, hipDeviceAttributeWallClockRate, a->karte) == hipSuccess &&
            takt != 100000)
            std::fprintf(stderr, "Warnung: wall_clock %d kHz statt 100000 (Warte-Grenze stimmt nicht)\n",
                         takt);
        gewichte::hochladen(L.modell, f, a->w);
        a->kvAnlegen();
        if (a->w.mtp)
            a->mtpAnlegen();
        if (o.tp)
            a->ring = static_cast<TpRing*>(kern_lauf::geraeteZeiger(L.ring));
        a->steuer = static_cast<Steuer*>(kern_lauf::geraeteZeiger(L.steuer));
        a->einb = static_cast<const uint8_t*>(kern_lauf::geraeteZeiger(L.einb));
        a->einbTyp = L.einbTyp;
        if (!o.tp) {
            if (i > 0)
                a->ueIn = static_cast<Uebergabe*>(kern_lauf::geraeteZeiger(L.ueb[size_t(i - 1)]));
            if (i < N - 1)
                a->ueAus = static_cast<Uebergabe*>(kern_lauf::geraeteZeiger(L.ueb[size_t(i)]));
        }
        gb += double(a->w.block.groesse) / 1e9;
        ladeS += a->w.ladeMs / 1000;
        L.ab.push_back(std::move(a));
    }
    // Pipelined decoding runs on a second set: the layers split over the same cards, f16 caches, no
    // prediction layer; neighbours hand their batch rows over through pinned records.
    if (pipSatzGewollt(L)) {
        // The results move into the group's caches as f16 rows.
        if (kForm || vForm)
            return ablehnen("--kv q8 mit --tp nur mit KVT_TP_PREFILL=1 (ohne Pipeline-Prefill-Satz)");
        for (int i = 0; i < N; ++i) {
            auto a = std::make_unique<Abschnitt>();
            a->karte = o.karten[size_t(i)];
            a->c = &f;
            a->erste = i == 0;
            a->maxPos = o.ctx;
            a->maxTok = std::max(1, o.stueck);
            a->w.von = L.grenzen[size_t(i)];
            a->w.bis = L.grenzen[size_t(i + 1)];
            a->w.letzte = i == N - 1;
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 1440);
            gewichte::hochladen(L.modell, f, a->w);
            a->kvAnlegen();
            a->steuer = static_cast<Steuer*>(kern_lauf::geraeteZeiger(L.steuer));
            a->einb = static_cast<const uint8_t*>(kern_lauf::geraeteZeiger(L.einb));
            a->einbTyp = L.einbTyp;
            gb += double(a->w.block.groesse) / 1e9;
            ladeS += a->w.ladeMs / 1000;
            L.pip.push_back(std::move(a));
        }
        for (int i = 0; i + 1 < N; ++i)
            L.uebB.push_back(static_cast<UebB*>(kern_lauf::geraeteZeiger(kern_lauf::hostPufferNeu<UebB>())));
        for (int i = 0; i < N; ++i) {
            if (i > 0)
                L.pip[size_t(i)]->uebEin = L.uebB[size_t(i - 1)];
            if (i + 1 < N)
                L.pip[size_t(i)]->uebAus = L.uebB[size_t(i)];
        }
    }
    if (const char* b = std::getenv("KVT_BALLAST_GB")) {
        const std::string s = b;
        size_t p = 0;
        for (int i = 0; i < N && p <= s.size(); ++i) {
            const size_t e = s.find(',', p);
            const double g =
                std::atof(s.substr(p, e == std::string::npos ? std::string::npos : e - p).c_str());
            if (g > 0) {
                hip(hipSetDevice(L.ab[size_t(i)]->karte), "hipSetDevice(a.karte)", 548);
                void* z = nullptr;
                hip(kern::anlegen(&z, uint64_t(g * 1e9)), "hipMalloc(&ballast, gb * 1e9)", 550);
                hip(kern::fuellen(z, 0, uint64_t(g * 1e9)), "hipMemset(ballast, 0, gb * 1e9)", 551);
                std::fprintf(stderr, "Ausgleichspuffer Karte %d: %.2f GB\n", L.ab[size_t(i)]->karte, g);
            }
            if (e == std::string::npos)
                break;
            p = e + 1;
        }
    }
    if (!std::getenv("KVT_HOST_BEHALTEN")) {
        kern::ggufSchliessen(L.modell);
        std::fprintf(stderr, "GGUF-Abbild im RAM freigegeben\n");
    }
    std::string zeile = "{\"karten\":[";
    char teil[160];
    for (size_t i = 0; i < L.ab.size(); ++i) {
        const Abschnitt& a = *L.ab[i];
        std::snprintf(teil, sizeof teil, "%s{\"karte\":%d,\"schichten\":[%d,%d],\"gb\":%.2f,\"ladenS\":%.1f}",
                      i ? "," : "", a.karte, a.w.von, a.w.bis, double(a.w.block.groesse) / 1e9,
                      a.w.ladeMs / 1000);
        zeile += teil;
    }
    std::snprintf(teil, sizeof teil, "],\"ladenS\":%.1f,\"vramGB\":%.2f}\n", ladeS, gb);
    zeile += teil;
    kern::ausgeben("%s", zeile.c_str());
    std::fflush(stdout);

    // Staging of the prefill blocks between the neighbours of a layer split (of the main set, or of the
    // pipeline set beside a tensor-parallel group).
    auto stufen = [&](std::vector<std::vector<float*>>& zw, std::vector<std::vector<hipEvent_t>>& ev) {
        const int E = (o.ctx + o.stueck - 1) / o.stueck;
        for (int i = 0; i + 1 < N; ++i) {
            hip(hipSetDevice(L.ab[size_t(i)]->karte), "hipSetDevice(a.karte)", 578);
            zw.emplace_back();
            ev.emplace_back();
            for (int e = 0; e < E; ++e) {
                zw.back().push_back(kern_lauf::hostPufferNeu<float>(uint64_t(o.stueck) * f.dim));
                hipEvent_t x = nullptr;
                hip(kern::ereignisAnlegen(&x, hipEventDisableTiming),
                    "hipEventCreateWithFlags(&ev[i][e], hipEventDisableTiming)", 584);
                ev.back().push_back(x);
            }
        }
    };
    if (o.stueck >= 1 && !o.tp)
        stufen(L.zw, L.ev);
    if (o.stueck >= 1 && !L.pip.empty()) {
        stufen(L.zwP, L.evP);
        const char* pf = std::getenv("KVT_PF_STUECK");
        L.stk = kern_lauf::pipBlock(o.stueck, pf ? std::atoi(pf) : 128);
        // Pipelined decoding prefills its own slots in blocks of --stueck.
        if (o.pipdec)
            L.stk = o.stueck;
        if (L.stk < o.stueck) {
            const int E = (o.ctx + L.stk - 1) / L.stk;
            for (int i = 0; i + 1 < N; ++i) {
                hip(hipSetDevice(L.pip[size_t(i)]->karte), "hipSetDevice(a.karte)", 590);
                L.Z.emplace_back();
                L.EZ.emplace_back();
                for (int e = 0; e < E; ++e) {
                    L.Z.back().push_back(kern_lauf::hostPufferNeu<float>(uint64_t(L.stk) * f.dim));
                    hipEvent_t x = nullptr;
                    hip(kern::ereignisAnlegen(&x, hipEventDisableTiming),
                        "hipEventCreateWithFlags(&E[i][e], hipEventDisableTiming)", 594);
                    L.EZ.back().push_back(x);
                }
            }
            hip(hipSetDevice(L.pip.back()->karte), "hipSetDevice(a.karte)", 597);
            L.restCli = static_cast<float*>(kern_lauf::geraetPuffer(int64_t(o.stueck) * f.dim));
        }
    }
    if (o.mtp && o.stueck < 1)
        return ablehnen("--mtp braucht --stueck");
    if (!o.imatrix.empty() && o.stueck < 1)
        return ablehnen("--imatrix braucht --stueck");
    if (!o.imatrix.empty())
        for (auto& a : L.ab) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 600);
            a->imatAnlegen();
            for (const Schicht& sch : a->w.schichten)
                for (const Matrix* m : {&sch.ein, &sch.aus, &sch.gu, &sch.runter})
                    L.imatSumme.emplace_back(size_t(m->K), 0.0);
        }
    if (o.graph)
        for (auto& a : L.ab) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 591);
            a->graphAufnehmen();
        }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Service mode 2: batched requests over the tensor-parallel group

// One request of the service; the waiting queue, the active list and the prefill job hold copies.
struct Anfrage {
    std::string id;
    int platz = -1;
    int nPrompt = 0;
    int max = 0;
    int erzeugt = 0;
    int stueckNr = 0;
    std::vector<int32_t> prompt;
    std::vector<std::string> felder;
    bool abbruch = false;
    double ppMs = 0;
    int64_t tgStart = 0;
    int64_t annahme = 0;
    int64_t eingang = kern::jetztNs();
    std::string fertig;
    int wdh = 0;
    int abweich = 0;
    std::vector<int32_t> gesendet;
    double z[7] = {0, 1, 0, 0, 0, 1, 0}; // temperature, top_p, top_k, min_p, presence, repetition, seed
    int art = 0;                         // the set it decodes on: 0 the group, 1 the pipeline set
};

const char* artName(int art) {
    return art ? "pip" : "tp";
}

// A prefill job: 0 free, 1 running, 2 done, 3 its copy into the group is in flight. Beside decoding
// it runs over the prefill sections in blocks that travel from card to card through a ring of four
// staging slots per card boundary; the service's own prefill uses the job as its record only.
struct PrefillAuftrag {
    static constexpr int R = 4; // staging slots per card boundary
    static constexpr int K = 3; // most cards of a pipeline set
    std::atomic<int> zustand{0};
    std::atomic<bool> abgebrochen{false};
    std::atomic<int> gestartet{0};
    Anfrage a;
    int stuecke = 0;
    int folge = 0;
    int stueck = 0;
    bool zustandBehalten = true; // continues on the sections' own states: the first block clears none
    bool zusatzEinb = false;     // the job's sections take the image rows
    Steuer* steuer = nullptr;    // device view of the control block the prefill writes into
    bool verwerfen = false;
    bool neben = false;      // runs on the prefill sections beside decoding, not by the scheduler
    bool restWunsch = false; // the last hidden rows are kept in rest for the prediction layer
    float* rest = nullptr;   // 129 rows on the last card
    int restBase = 0;
    std::vector<std::vector<uint16_t*>> kcJ, vcJ;
    std::vector<std::vector<float*>> SJ, convJ;
    std::vector<int32_t*> pos;
    std::vector<std::array<float*, R>> zwJ;
    std::vector<std::array<hipEvent_t, R>> evAb, evAuf;
    hipEvent_t evEnde = nullptr;
    std::atomic<int> fortschritt[K] = {};
    bool beschaeftigt() const { return zustand.load() != 0; }
};

// Lines from the reader thread; shared with it, since outside library mode the thread is detached and
// may outlive the service.
struct ZeilenSchlange {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> zeilen;
};

// The reader thread: every line of standard input into the queue, "ende" at the end of input.
void leserStarten(std::thread& leser, const std::shared_ptr<ZeilenSchlange>& schlange) {
    kern::fadenLoesen(leser, std::thread([schlange] {
                          std::string z;
                          while (kern::zeileLesen(z)) {
                              std::lock_guard l(schlange->m);
                              schlange->zeilen.push_back(z);
                              schlange->cv.notify_all();
                          }
                          std::lock_guard l(schlange->m);
                          schlange->zeilen.push_back("ende");
                          schlange->cv.notify_all();
                      }));
}

bool planModusGueltig(const std::string& m) {
    return m == "auto" || m == "tg" || m == "pp" || m == "ausgewogen";
}

KartenGewichte gewichteLeihen(const KartenGewichte& w);

struct Dienst2 {
    Lauf& L;
    const int B;
    std::vector<Steuer*> platzSteuer; // host views of the slot control blocks
    std::vector<Steuer*> platzGeraet; // and their device views
    std::deque<Anfrage> warteschlange;
    std::vector<Anfrage> aktiv;
    std::vector<int> freiePlaetze;
    std::vector<std::unique_ptr<PrefillAuftrag>> jobs;
    // Prefill beside decoding: with the pipeline set the prompts are prefilled by jobs over copies of
    // its sections (own streams and activation buffers, the same weights, caches and states) while the
    // group decodes; in ticks between decode passes, or with KVT_PF_WEG=neben on a thread of their own.
    bool nebenher = false;
    bool fadenModus = false;
    Satz pipNeben;
    // Slot releases put off while jobs run beside decoding: (slot, set).
    std::vector<std::pair<int, int>> aufgeschoben;
    int jobZaehler = 0;
    std::shared_ptr<ZeilenSchlange> schlange;
    std::thread pfFaden;
    std::atomic<bool> pfStopp{false};
    std::mutex jobSperre;
    std::condition_variable jobCv;
    std::atomic<int> freigabe{0}, gestartetGesamt{0};
    std::exception_ptr pfFehler;
    // The planner: its switches and the key of the last plan line written.
    double haltZiel = 300;
    int taktStueck = 128;
    double reserve = 1.5;
    std::string letzterPlan;
    // The copy of a slot prefilled on the pipeline set into the group: per card a copy stream and its
    // event, the pinned staging buffer, the uploads still to issue, the prediction layer's rows.
    struct Hoch {
        int k;
        uint64_t off;
        void* z;
        uint64_t by;
    };
    struct TpKopie {
        int zustand = 0; // 0 idle, 1 downloads in flight, 2 uploads in flight
        PrefillAuftrag* job = nullptr;
        std::vector<Hoch> hoch;
        int64_t start = 0;
    } kopie;
    std::vector<hipStream_t> cpSt;
    std::vector<hipEvent_t> cpEv;
    uint8_t* stg = nullptr;
    uint64_t stgBy = 0;
    float* mtpRestBuf = nullptr;
    bool ende = false;
    bool tpGeaendert = true;
    bool pipGeaendert = true;
    // "pipweg" frees the pipeline set's weights once no request decodes there and no prefill runs.
    bool pipwegGewollt = false;
    bool pipwegFertig = false;
    bool umzugSofort = false;
    bool warteGemeldet = false;
    std::string planModus = "auto";
    int pipab = 8;
    int64_t start = kern::jetztNs();
    std::FILE* zeitLog = nullptr;
    int stueck; // the prefill chunk: --stueck, or smaller while the power brake is on

    explicit Dienst2(Lauf& l) : L(l), B(l.o.batch), stueck(l.o.stueck) {}

    bool pipDa() const { return !L.pip.empty() && !pipwegFertig; }
    // The scheduler prefills itself without prefill beside decoding and once the pipeline set is gone.
    bool selbst() const { return !nebenher || pipwegFertig; }
    bool taktModus() const { return nebenher && !fadenModus && !pipwegFertig; }

    int beschaeftigt() const {
        int n = 0;
        for (const auto& j : jobs)
            n += j->beschaeftigt() ? 1 : 0;
        return n;
    }
    // A busy job of a request for the pipeline set, other than `ausser`.
    bool pipJob(const PrefillAuftrag* ausser = nullptr) const {
        for (const auto& j : jobs)
            if (j.get() != ausser && j->beschaeftigt() && j->a.art == 1)
                return true;
        return false;
    }
    // The running jobs beside decoding, in the order they were made.
    std::vector<PrefillAuftrag*> laufende() const {
        std::vector<PrefillAuftrag*> l;
        for (const auto& j : jobs)
            if (j->zustand.load() == 1 && j->neben)
                l.push_back(j.get());
        std::sort(l.begin(), l.end(), [](auto* a, auto* b) { return a->folge < b->folge; });
        return l;
    }
    // Blocks of the running jobs not yet started.
    int restStuecke() const {
        int r = 0;
        for (const PrefillAuftrag* j : laufende())
            r += j->stuecke - j->gestartet.load();
        return r;
    }

    Satz& satzVon(int art) { return art ? L.pip : L.ab; }

    void satzStroeme(Satz& satz) {
        for (auto& a : satz) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 1300);
            hip(hipStreamSynchronize(a->st), "hipStreamSynchronize(a.st)", 1301);
        }
    }

    void alleWarten() {
        satzStroeme(L.pip);
        satzStroeme(L.ab);
    }

    void geaendert(int art) { (art ? pipGeaendert : tpGeaendert) = true; }

    // The free memory of every group card, as the start line and the pipweg line give it.
    std::string freiText() {
        std::string frei;
        for (size_t i = 0; i < L.ab.size(); ++i) {
            hip(hipSetDevice(L.ab[i]->karte), "hipSetDevice(a.karte)", 1685);
            size_t f = 0, ges = 0;
            hip(hipMemGetInfo(&f, &ges), "hipMemGetInfo(&frei, &ges)", 1687);
            char teil[64];
            std::snprintf(teil, sizeof teil, "%s\"%d\":%.1f", i ? "," : "", L.ab[i]->karte, double(f) / 1e9);
            frei += teil;
        }
        return frei;
    }

    void fertigMelden(const Anfrage& a) {
        const double tgMs = kern::msSeit(a.tgStart);
        // Invalid drafts are counted by the card-resident prediction, which this service does not run.
        const int ungueltig = a.platz >= 0 && a.platz < B ? 0 : -1;
        kern::ausgeben(
            "{\"id\":\"%s\",\"fertig\":\"%s\",\"art\":\"%s\",\"nPrompt\":%d,\"erzeugt\":%d,\"ppMs\":%.1f,"
            "\"tgMs\":%.1f,\"tg\":%.2f,\"wdh\":%d,\"abweich\":%d,\"ungueltig\":%d}\n",
            a.id.c_str(), a.fertig.c_str(), artName(a.art), a.nPrompt, a.erzeugt, a.ppMs, tgMs,
            a.erzeugt * 1000.0 / std::max(tgMs, 1.0), a.wdh, a.abweich, ungueltig);
    }

    void platzLoesen(int platz, int art) {
        for (auto& a : satzVon(art))
            a->platzFreigeben(platz);
    }

    // While more than `grenze` jobs run beside decoding the release waits for a pass without jobs:
    // their prefill sections write into slots of the same sets meanwhile.
    void platzLoesenSpaeter(int platz, int art, int grenze = 0) {
        if (nebenher && beschaeftigt() > grenze)
            aufgeschoben.emplace_back(platz, art);
        else
            platzLoesen(platz, art);
    }

    void platzZurueck(int platz, int art) {
        freiePlaetze.push_back(platz);
        platzLoesenSpaeter(platz, art);
    }

    bool platzInGebrauch(int platz, int art) const {
        for (const Anfrage& a : aktiv)
            if (a.platz == platz && a.art == art)
                return true;
        for (const auto& j : jobs)
            if (j->beschaeftigt() && j->a.platz == platz && (j->a.art == art || (j->restWunsch && art == 1)))
                return true;
        return false;
    }

    bool platzHolen(int platz, int art) {
        for (auto& a : satzVon(art))
            if (!a->platzReservieren(platz)) {
                platzLoesen(platz, art);
                return false;
            }
        return true;
    }

    // Positions 0 .. p - 1 of the slot from the group into the same slot of the pipeline set, whose
    // memory is reserved; the slot's group memory is released.
    void umziehen(Anfrage& a, int p, bool sofort) {
        std::vector<kern_lauf::Umkopie> liste;
        satzKopien(L, p, a.platz, true, liste);
        umkopieren(L, liste);
        if (sofort)
            platzLoesen(a.platz, 0);
        else
            platzLoesenSpaeter(a.platz, 0);
        Steuer* st = platzSteuer[size_t(a.platz)];
        st->nPrompt = std::min(st->nPrompt, int32_t(p));
        std::atomic_ref<int32_t>(st->n).store(p + 1, std::memory_order_seq_cst);
        a.art = 1;
    }

    // The current position of a request: its last confirmed token, whose row the next step computes.
    int aktuellePos(const Anfrage& a) const {
        return std::atomic_ref<const int32_t>(platzSteuer[size_t(a.platz)]->n).load() - 1;
    }

    // Every request decoding on the group follows onto the pipeline set, where a new request is about
    // to decode; a request whose slot the set cannot hold stays on the group.
    void alleUmziehen() {
        const int64_t t0 = kern::jetztNs();
        bool gewartet = false;
        for (Anfrage& a : aktiv) {
            if (a.art != 0 || !a.fertig.empty())
                continue;
            if (!platzHolen(a.platz, 1))
                continue;
            if (!gewartet) {
                alleWarten();
                gewartet = true;
            }
            const int p = aktuellePos(a);
            umziehen(a, p, false);
            tpGeaendert = pipGeaendert = true;
            std::string idText;
            json_text(a.id, idText);
            kern::ausgeben("{\"id\":%s,\"umzug\":\"pip\",\"pos\":%d,\"ms\":%.1f}\n", idText.c_str(), p,
                           kern::msSeit(t0));
        }
    }

    static Anfrage wiederholung(const Anfrage& a) {
        Anfrage w;
        w.id = a.id;
        w.nPrompt = a.nPrompt;
        w.max = a.max;
        w.prompt = a.prompt;
        w.felder = a.felder;
        std::copy(std::begin(a.z), std::end(a.z), std::begin(w.z));
        w.eingang = a.eingang;
        w.abweich = a.abweich;
        w.gesendet = a.gesendet;
        w.wdh = a.wdh + 1;
        return w;
    }

    void zeileBehandeln(std::string zeile) {
        while (!zeile.empty() && (zeile.back() == ' ' || zeile.back() == '\r'))
            zeile.pop_back();
        if (zeile.empty())
            return;
        if (zeile == "ende") {
            ende = true;
            return;
        }
        if (zeile == "pipweg") {
            if (L.pip.empty() || pipwegFertig)
                kern::ausgeben("{\"pipweg\":0,\"grund\":\"%s\"}\n",
                               pipwegFertig ? "schon frei" : "kein zweiter Satz");
            else
                pipwegGewollt = true;
            return;
        }
        if (zeile.rfind("modus ", 0) == 0) {
            const std::string m = zeile.substr(6);
            if (planModusGueltig(m)) {
                planModus = m;
                letzterPlan.clear();
                kern::ausgeben("{\"planModus\":\"%s\"}\n", m.c_str());
            } else
                kern::ausgeben("{\"fehler\":\"modus: auto|tg|pp|ausgewogen\"}\n");
            return;
        }
        if (zeile.rfind("ab ", 0) == 0) {
            const std::string id = zeile.substr(3);
            for (auto it = warteschlange.begin(); it != warteschlange.end(); ++it)
                if (it->id == id) {
                    it->fertig = "ab";
                    it->tgStart = kern::jetztNs();
                    fertigMelden(*it);
                    warteschlange.erase(it);
                    break;
                }
            for (Anfrage& a : aktiv)
                if (a.id == id)
                    a.abbruch = true;
            for (auto& j : jobs)
                if (j->beschaeftigt() && j->a.id == id) {
                    j->a.abbruch = true;
                    j->abgebrochen = true;
                }
            return;
        }
        if (zeile.rfind("neu ", 0) == 0) {
            neuBehandeln(zeile);
            return;
        }
        std::string text;
        json_text(zeile.substr(0, 40), text);
        kern::ausgeben("{\"fehler\":%s}\n", ("\"unbekannt: " + text.substr(1)).c_str());
    }

    void neuBehandeln(const std::string& zeile) {
        std::vector<std::string> teile;
        for (size_t p = 0;;) {
            const size_t e = zeile.find('\t', p);
            teile.push_back(zeile.substr(p, e == std::string::npos ? std::string::npos : e - p));
            if (e == std::string::npos)
                break;
            p = e + 1;
        }
        const std::string& kopf = teile[0];
        const size_t b1 = kopf.find(' ', 4);
        const std::string id = kopf.substr(4, b1 == std::string::npos ? std::string::npos : b1 - 4);
        std::string idText;
        json_text(id, idText);
        const size_t b2 = b1 == std::string::npos ? std::string::npos : kopf.find(' ', b1 + 1);
        if (b2 == std::string::npos) {
            kern::ausgeben("{\"id\":%s,\"fehler\":\"Zeile: neu <id> <max> <tok,...>\"}\n", idText.c_str());
            return;
        }
        Anfrage a;
        a.id = id;
        a.max = std::atoi(kopf.substr(b1 + 1, b2 - b1 - 1).c_str());
        a.prompt = ganzListe(kopf.substr(b2 + 1));
        for (size_t i = 1; i < teile.size(); ++i) {
            if (teile[i].rfind("z=", 0) == 0) {
                // Each sampling field starts again from the defaults; the last one wins.
                const double vorgabe[7] = {0, 1, 0, 0, 0, 1, 0};
                std::copy(std::begin(vorgabe), std::end(vorgabe), std::begin(a.z));
                size_t p = 2;
                for (int k = 0; k < 7 && p <= teile[i].size(); ++k) {
                    const size_t e = teile[i].find(',', p);
                    const std::string w =
                        teile[i].substr(p, e == std::string::npos ? std::string::npos : e - p);
                    if (!w.empty())
                        a.z[k] = std::atof(w.c_str());
                    if (e == std::string::npos)
                        break;
                    p = e + 1;
                }
            } else if (!teile[i].empty())
                a.felder.push_back(teile[i]);
        }
        const int n = int(a.prompt.size());
        a.nPrompt = n;
        if (n == 0 || L.o.ctx < n + 24) {
            kern::ausgeben("{\"id\":%s,\"fehler\":\"Prompt %d Token, ctx %d\"}\n", idText.c_str(), n,
                           L.o.ctx);
            return;
        }
        // Lines from standard input are not checked by a session: a token outside the vocabulary would
        // read beyond the embedding table.
        for (int32_t t : a.prompt)
            if (t < 0 || t >= L.form.nVok) {
                kern::ausgeben("{\"id\":%s,\"fehler\":\"Token ausserhalb des Wortschatzes\"}\n",
                               idText.c_str());
                return;
            }
        a.max = std::max(1, std::min(a.max, L.o.ctx - n - 24));
        warteschlange.push_back(std::move(a));
    }

    void zeitZeile(const char* format, double a, const std::string& id = std::string()) {
        if (zeitLog)
            std::fprintf(zeitLog, format, kern::msSeit(start), a, id.c_str());
    }

    // Starts the copy of a slot prefilled on the pipeline set into the same slot of the group: what
    // stays on a card goes device to device, the rest down into the staging buffer and, once there,
    // up to its card, each on the cards' copy streams so that decoding goes on meanwhile.
    void tpKopieStarten(PrefillAuftrag& J) {
        const int p = J.a.nPrompt;
        std::vector<kern_lauf::Umkopie> liste;
        satzKopien(L, p, J.a.platz, false, liste);
        if (L.o.mtp)
            liste.push_back(
                {int(L.pip.size()) - 1, 0, J.rest, mtpRestBuf, uint64_t(p - J.restBase) * L.form.dim * 4});
        struct Ab {
            int k;
            const void* q;
            uint64_t off;
            uint64_t by;
        };
        std::vector<Ab> ab;
        kopie.hoch.clear();
        uint64_t w = 0;
        for (const kern_lauf::Umkopie& k : liste) {
            if (k.von == k.nach) {
                hip(hipSetDevice(L.ab[size_t(k.von)]->karte), "hipSetDevice(karten[von])", 1720);
                hip(hipMemcpyAsync(k.z, k.q, k.by, hipMemcpyDeviceToDevice, cpSt[size_t(k.von)]),
                    "hipMemcpyAsync(z, q, by, hipMemcpyDeviceToDevice, cpSt[von])", 1721);
                continue;
            }
            ab.push_back({k.von, k.q, w, k.by});
            kopie.hoch.push_back({k.nach, w, k.z, k.by});
            w += (k.by + 255) / 256 * 256;
        }
        if (stgBy < w) {
            if (stg)
                hip(kern::hostFreigeben(stg), "hipHostFree(stg)", 1730);
            stgBy = (w + kern_lauf::UM_PUFFER - 1) / kern_lauf::UM_PUFFER * kern_lauf::UM_PUFFER;
            void* h = nullptr;
            hip(kern::hostAnlegen(&h, stgBy, hipHostMallocPortable),
                "hipHostMalloc((void**)&stg, stgBy, hipHostMallocPortable)", 1733);
            stg = static_cast<uint8_t*>(h);
        }
        for (const Ab& d : ab) {
            hip(hipSetDevice(L.ab[size_t(d.k)]->karte), "hipSetDevice(karten[d.k])", 1736);
            hip(hipMemcpyAsync(stg + d.off, d.q, d.by, hipMemcpyDeviceToHost, cpSt[size_t(d.k)]),
                "hipMemcpyAsync(stg + d.off, d.q, d.by, hipMemcpyDeviceToHost, cpSt[d.k])", 1737);
        }
        kopieEreignisse();
        kopie.zustand = 1;
        kopie.job = &J;
        kopie.start = kern::jetztNs();
    }

    void kopieEreignisse() {
        for (size_t i = 0; i < cpSt.size(); ++i) {
            hip(hipSetDevice(L.ab[i]->karte), "hipSetDevice(karten[i])", 1745);
            hip(hipEventRecord(cpEv[i], cpSt[i]), "hipEventRecord(cpEv[i], cpSt[i])", 1746);
            (void)hipStreamQuery(cpSt[i]);
        }
    }

    // Advances the copy into the group; the job once its uploads have arrived.
    PrefillAuftrag* kopieWeiter() {
        if (kopie.zustand == 0)
            return nullptr;
        for (hipEvent_t e : cpEv)
            if (hipEventQuery(e) != hipSuccess)
                return nullptr;
        if (kopie.zustand == 2) {
            kopie.zustand = 0;
            zeitZeile("{\"t\":%.1f,\"kopie\":%.1f}\n", kern::msSeit(kopie.start));
            return kopie.job;
        }
        for (const Hoch& h : kopie.hoch) {
            hip(hipSetDevice(L.ab[size_t(h.k)]->karte), "hipSetDevice(karten[h.k])", 1760);
            hip(hipMemcpyAsync(h.z, stg + h.off, h.by, hipMemcpyHostToDevice, cpSt[size_t(h.k)]),
                "hipMemcpyAsync(h.z, stg + h.off, h.by, hipMemcpyHostToDevice, cpSt[h.k])", 1761);
        }
        kopieEreignisse();
        kopie.zustand = 2;
        return nullptr;
    }

    // The finished prefill enters its slot. A job on the sections' own buffers has the main control
    // block and those buffers copied into the slot; a job that prefilled the slot on the pipeline set
    // either decodes there or, for the group, is copied over and its prediction layer warmed up from
    // the kept rows. False while that copy runs on beside decoding.
    bool eintragen(PrefillAuftrag& J, bool nachKopie) {
        Anfrage& a = J.a;
        const int64_t t0 = kern::jetztNs();
        if (!nachKopie)
            a.ppMs = kern::msSeit(a.annahme);
        const int p = a.nPrompt;
        if (J.zustandBehalten) {
            // A request for the group prefilled over the pipeline set finds its results moved over first.
            if (pipDa() && a.art == 0)
                umverteilen(L, p, nebenher ? pipNeben.back()->x : nullptr, nebenher ? &pipNeben : nullptr);
            const bool mtp = L.o.mtp && a.art == 0;
            if (mtp)
                mtpPlatzVorbereiten(L, p, J.stueck);
            std::memcpy(platzSteuer[size_t(a.platz)], L.steuer, sizeof(Steuer));
            for (auto& s : satzVon(a.art)) {
                s->platzEinlagern(a.platz, p);
                if (mtp)
                    s->mtpPlatzEinlagern(a.platz);
            }
        } else {
            bool gruppe = false;
            if (J.restWunsch) {
                gruppe = !pipJob(&J) &&
                         std::all_of(aktiv.begin(), aktiv.end(), [](const Anfrage& x) { return x.art == 0; });
                if (!nachKopie && pipab > 0)
                    gruppe = gruppe && int(warteschlange.size()) + beschaeftigt() + int(aktiv.size()) < pipab;
                if (gruppe && !nachKopie) {
                    if (!platzHolen(a.platz, 0))
                        gruppe = false;
                    else {
                        const int64_t tk = kern::jetztNs();
                        tpKopieStarten(J);
                        static const bool neben = std::getenv("KVT_TPKOPIE_NEBEN") != nullptr;
                        if (neben) {
                            J.zustand = 3;
                            zeitZeile("{\"t\":%.1f,\"kopieStart\":%.1f,\"id\":\"%s\"}\n", kern::msSeit(tk),
                                      a.id);
                            return false;
                        }
                        const int64_t w0 = kern::jetztNs();
                        while (true) {
                            for (size_t i = 0; i < cpSt.size(); ++i) {
                                hip(hipSetDevice(L.ab[i]->karte), "hipSetDevice(karten[i])", 1800);
                                hip(hipStreamSynchronize(cpSt[i]), "hipStreamSynchronize(cpSt[i])", 1801);
                            }
                            if (kopieWeiter())
                                break;
                            if (kern::msSeit(w0) > 120000) {
                                std::fprintf(
                                    stderr, "Zeitgrenze: TP-Kopie nach 120 s nicht fertig, Dienst beendet\n");
                                kern::beenden(3, 24);
                            }
                        }
                        zeitZeile("{\"t\":%.1f,\"tpPlatzKopie\":%.1f}\n", kern::msSeit(tk));
                    }
                }
            }
            if (gruppe) {
                const int64_t tm = kern::jetztNs();
                if (L.o.mtp) {
                    const int w = p < 130 ? 1 : p - 128;
                    mtpWarmlaufen(L, platzSteuer[size_t(a.platz)], platzGeraet[size_t(a.platz)], p, w,
                                  mtpRestBuf, J.restBase, "tp-eigen");
                    for (auto& s : L.ab)
                        s->mtpPlatzEinlagern(a.platz);
                }
                platzLoesenSpaeter(a.platz, 1, 1);
                zeitZeile("{\"t\":%.1f,\"mtpVor\":%.1f}\n", kern::msSeit(tm));
                a.art = 0;
            } else {
                if (J.restWunsch && nachKopie)
                    platzLoesenSpaeter(a.platz, 0, 1);
                a.art = 1;
                for (auto& s : L.pip) {
                    hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1820);
                    kern_sample::posSetzen(s->posB + a.platz, p, s->st);
                    hip(hipStreamSynchronize(s->st), "hipStreamSynchronize(a.st)", 1822);
                }
            }
        }
        const double ms = kern::msSeit(t0);
        if (zeitLog)
            std::fprintf(zeitLog, "{\"t\":%.1f,\"eintragen\":%.1f,\"id\":\"%s\",\"art\":\"%s\"}\n",
                         kern::msSeit(start), ms, a.id.c_str(), artName(a.art));
        a.ppMs += ms;
        a.tgStart = kern::jetztNs();
        std::string idText;
        json_text(a.id, idText);
        kern::ausgeben("{\"id\":%s,\"angenommen\":1,\"art\":\"%s\",\"platz\":%d,\"ppMs\":%.1f}\n",
                       idText.c_str(), artName(a.art), a.platz, a.ppMs);
        geaendert(a.art);
        Anfrage eingetragen = a;
        if (umzugSofort && eingetragen.art == 0 && pipDa() && platzHolen(eingetragen.platz, 1)) {
            alleWarten();
            umziehen(eingetragen, p, true);
            pipGeaendert = true;
            kern::ausgeben("{\"id\":%s,\"umzug\":\"pip\",\"pos\":%d}\n", idText.c_str(), p);
        }
        aktiv.push_back(std::move(eingetragen));
        return true;
    }

    void auftragAbbrechen(PrefillAuftrag& J) {
        J.a.fertig = "ab";
        J.a.tgStart = kern::jetztNs();
        fertigMelden(J.a);
        J.zustand = 0;
        platzZurueck(J.a.platz, J.a.art);
        if (J.restWunsch)
            platzLoesenSpaeter(J.a.platz, 1);
    }

    void auftraegeEinsammeln() {
        if (PrefillAuftrag* J = kopieWeiter()) {
            if (J->a.abbruch)
                auftragAbbrechen(*J);
            else {
                eintragen(*J, true);
                J->zustand = 0;
            }
        }
        for (auto& jp : jobs) {
            PrefillAuftrag& J = *jp;
            if (J.zustand.load() != 2)
                continue;
            if (J.verwerfen && !J.a.abbruch) {
                J.verwerfen = false;
                J.zustand = 0;
                platzZurueck(J.a.platz, J.a.art);
                if (J.restWunsch)
                    platzLoesenSpaeter(J.a.platz, 1);
                if (J.a.wdh < 3) {
                    Anfrage w = wiederholung(J.a);
                    kern::ausgeben(
                        "{\"id\":\"%s\",\"wiederholung\":%d,\"fehlerCode\":-1,\"verworfenAb\":0}\n",
                        w.id.c_str(), w.wdh);
                    warteschlange.push_front(std::move(w));
                } else {
                    J.a.fertig = "fehler";
                    J.a.tgStart = kern::jetztNs();
                    fertigMelden(J.a);
                }
            } else if (J.a.abbruch) {
                J.verwerfen = false;
                auftragAbbrechen(J);
            } else if (!(J.restWunsch && kopie.zustand != 0)) {
                // One copy into the group at a time: a second such job waits for the first.
                if (eintragen(J, false))
                    J.zustand = 0;
            }
        }
    }

    // The set a request decodes on: the pipeline set for image requests and once the load reaches
    // pipab, else the set of the requests already decoding. The request is still at the front of the
    // queue and counts as waiting.
    int artWaehlen(const Anfrage& a) const {
        if (!pipDa())
            return 0;
        if (!a.felder.empty() || pipJob())
            return 1;
        if (pipab <= 0)
            return 0;
        if (int(warteschlange.size()) + beschaeftigt() + int(aktiv.size()) >= pipab)
            return 1;
        return aktiv.empty() ? 0 : aktiv.front().art;
    }

    // Admission of the front of the queue while a slot and a job record are free.
    void zulassen() {
        while (!warteschlange.empty() && !freiePlaetze.empty() && !ende) {
            const int busy = beschaeftigt();
            if (busy >= int(jobs.size()))
                return;
            // A job on the sections' own buffers and the main control block runs alone.
            for (const auto& j : jobs)
                if (j->beschaeftigt() && j->zustandBehalten && j->a.art == 0)
                    return;
            Anfrage a = warteschlange.front();
            a.art = artWaehlen(a);
            const bool restWunsch = taktModus() && a.art == 0 && pipDa();
            if (a.art == 0 && !restWunsch && busy > 0)
                return;
            // The image rows of one request at a time sit in the embedding's extra buffer.
            if (!a.felder.empty())
                for (const auto& j : jobs)
                    if (j->beschaeftigt() && j->a.art == 1 && !j->a.felder.empty())
                        return;
            if (kern::bremseStart() >= 1.5 && (!aktiv.empty() || busy > 0))
                return;
            warteschlange.pop_front();
            a.platz = freiePlaetze.back();
            freiePlaetze.pop_back();
            a.stueckNr = 0;
            a.annahme = kern::jetztNs();
            std::string idText;
            json_text(a.id, idText);
            if (a.art == 1)
                alleUmziehen();
            if (!platzHolen(a.platz, a.art == 1 || restWunsch ? 1 : 0)) {
                freiePlaetze.push_back(a.platz);
                if (!aktiv.empty() || beschaeftigt() > 0) {
                    if (!warteGemeldet)
                        kern::ausgeben("{\"id\":%s,\"warte\":\"speicher\"}\n", idText.c_str());
                    warteGemeldet = true;
                    a.platz = -1;
                    warteschlange.push_front(std::move(a));
                    return;
                }
                kern::ausgeben("{\"id\":%s,\"fehler\":\"Speicher: Reserve je Karte nicht erreichbar\"}\n",
                               idText.c_str());
                continue;
            }
            PrefillAuftrag* frei = nullptr;
            for (auto& j : jobs)
                if (!frei && !j->beschaeftigt())
                    frei = j.get();
            PrefillAuftrag& J = *frei;
            const int n = a.nPrompt;
            const bool neben = nebenher && !pipwegFertig && (a.art == 1 || restWunsch);
            int c = stueck;
            if (taktModus() && (a.art == 1 || restWunsch))
                c = kern::bremseStart() >= 0.5 ? 64 : aktiv.empty() ? L.stk : taktStueck;
            // Never more rows than the sections' activation buffers and staging slots hold.
            c = std::clamp(c, 1, L.o.stueck);
            J.stueck = c;
            J.stuecke = (n + c - 1) / c;
            J.folge = jobZaehler;
            J.zustandBehalten = !neben;
            J.zusatzEinb = !a.felder.empty();
            J.restWunsch = restWunsch;
            J.restBase = n < 130 ? 0 : n - 129;
            J.gestartet = 0;
            J.abgebrochen = false;
            J.verwerfen = false;
            for (auto& f : J.fortschritt)
                f = 0;
            if (J.zustandBehalten)
                sequenzVorbereiten(L, a.prompt);
            else
                steuerVorbereiten(L, a.prompt);
            kern_sample::abtastungSetzen(L.steuer, a.z[0], a.z[1], a.z[2], a.z[3], a.z[4], a.z[5], a.z[6]);
            const bool ohnePuffer = L.bildPuffer == nullptr;
            const std::string fehler =
                kern_lauf::bilderEinlesen(L.steuer, L.o.ctx, L.form.dim, a.prompt, a.felder, &L.bildPuffer);
            if (ohnePuffer && L.bildPuffer)
                for (Satz* satz : {&L.ab, &L.pip})
                    for (auto& s : *satz)
                        s->einbZusatz = static_cast<const float*>(kern_lauf::geraeteZeiger(L.bildPuffer));
            if (!fehler.empty()) {
                std::string text;
                json_text(fehler, text);
                kern::ausgeben("{\"id\":%s,\"fehler\":%s}\n", idText.c_str(), text.c_str());
                platzZurueck(a.platz, a.art);
                if (restWunsch)
                    platzLoesenSpaeter(a.platz, 1);
                continue;
            }
            const int platz = a.platz;
            J.a = std::move(a);
            J.neben = !selbst();
            if (selbst())
                J.zustand = 1;
            else {
                J.kcJ.clear();
                J.vcJ.clear();
                J.SJ.clear();
                J.convJ.clear();
                for (auto& s : L.pip) {
                    J.kcJ.push_back(J.zustandBehalten ? s->kc : s->kcB[size_t(platz)]);
                    J.vcJ.push_back(J.zustandBehalten ? s->vc : s->vcB[size_t(platz)]);
                    J.SJ.push_back(J.zustandBehalten ? s->S : s->SB[size_t(platz)]);
                    J.convJ.push_back(J.zustandBehalten ? s->conv : s->convB[size_t(platz)]);
                }
                if (J.zustandBehalten)
                    J.steuer = L.pip.front()->steuer;
                else {
                    std::memcpy(platzSteuer[size_t(platz)], L.steuer, sizeof(Steuer));
                    J.steuer = platzGeraet[size_t(platz)];
                }
                std::lock_guard l(jobSperre);
                J.zustand = 1;
                jobCv.notify_all();
            }
            ++jobZaehler;
            warteGemeldet = false;
        }
    }

    // Block s of job J on pipeline card i, on that card's prefill section pointed at the job's caches,
    // states, position and control block. The thread mode orders the cards by events; the ticks wait
    // for the streams and keep the last rows for the prediction layer.
    void blockAusgeben(PrefillAuftrag& J, int i, int s, bool faden) {
        Abschnitt& a = *pipNeben[size_t(i)];
        const int S = int(pipNeben.size());
        const int dim = L.form.dim;
        const int n = J.a.nPrompt, p0 = s * J.stueck, m = std::min(J.stueck, n - p0);
        const size_t r = size_t(s % PrefillAuftrag::R);
        hip(hipSetDevice(a.karte), "hipSetDevice(a.karte)", 1900);
        a.kc = J.kcJ[size_t(i)];
        a.vc = J.vcJ[size_t(i)];
        a.S = J.SJ[size_t(i)];
        a.conv = J.convJ[size_t(i)];
        a.pos = J.pos[size_t(i)];
        a.steuer = J.steuer;
        a.einbZusatz = J.zusatzEinb ? L.pip[size_t(i)]->einbZusatz : nullptr;
        if (s == 0 && !J.zustandBehalten)
            for (size_t l = 0; l < a.S.size(); ++l)
                if (a.S[l]) {
                    hip(hipMemsetAsync(a.S[l], 0, size_t(a.sGroesse()) * 4, a.st),
                        "hipMemsetAsync(a.S[l], 0, a.sGroesse() * 4, a.st)", 1910);
                    hip(hipMemsetAsync(a.conv[l], 0, size_t(a.convGroesse()) * 4, a.st),
                        "hipMemsetAsync(a.conv[l], 0, a.convGroesse() * 4, a.st)", 1912);
                }
        if (i > 0) {
            hip(hipMemcpyAsync(a.x, J.zwJ[size_t(i - 1)][r], size_t(m) * dim * 4, hipMemcpyHostToDevice,
                               a.st),
                "hipMemcpyAsync(a.x, A->zwJ[i - 1][s2 % R], (size_t)m * c.dim * 4, hipMemcpyHostToDevice, "
                "a.st)",
                1916);
            if (faden)
                hip(hipEventRecord(J.evAuf[size_t(i - 1)][r], a.st),
                    "hipEventRecord(A->evAuf[i - 1][s2 % R], a.st)", 1918);
        }
        a.prefill(p0, m, L.o.dnChunk);
        if (i + 1 < S) {
            hip(hipMemcpyAsync(J.zwJ[size_t(i)][r], a.x, size_t(m) * dim * 4, hipMemcpyDeviceToHost, a.st),
                "hipMemcpyAsync(A->zwJ[i][s2 % R], a.x, (size_t)m * c.dim * 4, hipMemcpyDeviceToHost, a.st)",
                1922);
            if (faden)
                hip(hipEventRecord(J.evAb[size_t(i)][r], a.st), "hipEventRecord(A->evAb[i][s2 % R], a.st)",
                    1924);
        } else if (faden) {
            if (s == J.stuecke - 1)
                hip(hipEventRecord(J.evEnde, a.st), "hipEventRecord(A->evEnde, a.st)", 1927);
        } else if (J.restWunsch && p0 + m > J.restBase) {
            const int lo = std::max(J.restBase, p0), hi = p0 + m;
            hip(hipMemcpyAsync(J.rest + int64_t(lo - J.restBase) * dim, a.x + int64_t(lo - p0) * dim,
                               size_t(hi - lo) * dim * 4, hipMemcpyDeviceToDevice, a.st),
                "hipMemcpyAsync(A->rest + (size_t)(lo - A->restBase) * c.dim, a.x + (size_t)(lo - p0) * "
                "c.dim, "
                "(size_t)(hi - lo) * c.dim * 4, hipMemcpyDeviceToDevice, a.st)",
                1930);
        }
        (void)hipStreamQuery(a.st);
        ++J.fortschritt[i];
    }

    // One tick of the running jobs: at most one block per card, each card taking the first job whose
    // next block the previous card finished in an earlier tick and whose ring slot the next card has
    // read; then every prefill stream is waited for, so a block moves one card per tick.
    bool auftragTakt() {
        const std::vector<PrefillAuftrag*> lauf = laufende();
        if (lauf.empty())
            return false;
        const int S = int(pipNeben.size());
        std::vector<std::array<int, PrefillAuftrag::K>> bild(lauf.size());
        for (size_t k = 0; k < lauf.size(); ++k)
            for (int i = 0; i < S; ++i)
                bild[k][size_t(i)] = lauf[k]->fortschritt[i];
        bool ausgegeben = false;
        for (int i = 0; i < S; ++i)
            for (size_t k = 0; k < lauf.size(); ++k) {
                PrefillAuftrag& J = *lauf[k];
                const int s = J.fortschritt[i];
                if (J.abgebrochen || s >= J.stuecke || (i > 0 && s >= bild[k][size_t(i - 1)]) ||
                    (i + 1 < S && s >= bild[k][size_t(i + 1)] + PrefillAuftrag::R))
                    continue;
                blockAusgeben(J, i, s, false);
                if (i == 0)
                    ++J.gestartet;
                ausgegeben = true;
                break;
            }
        satzStroeme(pipNeben);
        for (PrefillAuftrag* J : lauf)
            if (J->abgebrochen || J->fortschritt[S - 1] >= J->stuecke)
                J->zustand = 2;
        return ausgegeben;
    }

    // The prefill thread: blocks of the running jobs as soon as their previous card's event says the
    // rows are staged and the next card has read the ring slot, card 0 within the allowance the
    // planner grants; it never waits for a stream.
    void prefillFaden() {
        (void)setpriority(PRIO_PROCESS, 0, -5);
        const int S = int(pipNeben.size());
        try {
            while (!pfStopp.load()) {
                const std::vector<PrefillAuftrag*> lauf = laufende();
                if (lauf.empty()) {
                    std::unique_lock l(jobSperre);
                    jobCv.wait_for(l, std::chrono::milliseconds(50),
                                   [&] { return pfStopp.load() || !laufende().empty(); });
                    continue;
                }
                bool ausgegeben = false;
                for (int i = 0; i < S; ++i)
                    for (PrefillAuftrag* J : lauf) {
                        const int s = J->fortschritt[i];
                        if (J->abgebrochen || s >= J->stuecke)
                            continue;
                        const size_t r = size_t(s % PrefillAuftrag::R);
                        const bool bereit = i == 0
                                                ? gestartetGesamt.load() < freigabe.load()
                                                : s < J->fortschritt[i - 1].load() &&
                                                      hipEventQuery(J->evAb[size_t(i - 1)][r]) == hipSuccess;
                        const bool platzFrei = i + 1 == S || s < PrefillAuftrag::R ||
                                               (s - PrefillAuftrag::R < J->fortschritt[i + 1].load() &&
                                                hipEventQuery(J->evAuf[size_t(i)][r]) == hipSuccess);
                        if (!bereit || !platzFrei)
                            continue;
                        blockAusgeben(*J, i, s, true);
                        if (i == 0) {
                            ++J->gestartet;
                            ++gestartetGesamt;
                        }
                        ausgegeben = true;
                        break;
                    }
                for (PrefillAuftrag* J : lauf) {
                    bool fertig = false;
                    if (J->fortschritt[S - 1].load() >= J->stuecke) {
                        fertig = hipEventQuery(J->evEnde) == hipSuccess;
                        if (!fertig && !J->abgebrochen)
                            continue;
                    }
                    if (J->abgebrochen && !fertig) {
                        // Blocks already queued run to their end; those never started leave the pacing sum.
                        satzStroeme(pipNeben);
                        gestartetGesamt += J->stuecke - J->gestartet.load();
                        fertig = true;
                    }
                    if (fertig) {
                        {
                            std::lock_guard l(schlange->m);
                            J->zustand = 2;
                        }
                        schlange->cv.notify_all();
                    }
                }
                if (!ausgegeben)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        } catch (...) {
            pfFehler = std::current_exception();
            pfStopp = true;
        }
    }

    // How much prefill this pass may run while requests decode: a ticks in tick mode, else blocks.
    int planen(int a) {
        if (a < 1)
            return 0;
        const int laufend = int(aktiv.size());
        const int imPrefill = beschaeftigt();
        int64_t wartendTok = 0;
        double aeltesteMs = 0;
        for (const PrefillAuftrag* J : laufende()) {
            wartendTok += std::max(0, J->a.nPrompt - J->gestartet.load() * J->stueck);
            aeltesteMs = std::max(aeltesteMs, kern::msSeit(J->a.eingang));
        }
        for (const Anfrage& w : warteschlange) {
            wartendTok += w.nPrompt;
            aeltesteMs = std::max(aeltesteMs, kern::msSeit(w.eingang));
        }
        double freiGB = 1000000000.0;
        for (auto& s : L.pip) {
            hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 2000);
            size_t f = 0, g2 = 0;
            hip(hipMemGetInfo(&f, &g2), "hipMemGetInfo(&f, &g2)", 2001);
            freiGB = std::min(freiGB, double(f) / 1e9);
        }
        const bool takt = taktModus();
        const int jeTakt = std::max(1, stueck / taktStueck);
        int h;
        if (takt && laufend > 0 && planModus == "auto") {
            int w = int(warteschlange.size()) + imPrefill;
            if (w < 3)
                w = 1;
            const double f = aeltesteMs > 4000 ? 1.5 : 1.0;
            h = int(w * f * haltZiel / std::max(150.0, 1.0));
            if (h < 2)
                h = 1;
            if (freiGB < reserve + 1.0)
                h = 1;
        } else if (laufend == 0)
            h = a;
        else if (planModus == "ausgewogen")
            h = takt ? jeTakt : 1;
        else if (planModus == "pp")
            h = a;
        else if (planModus == "tg")
            h = aeltesteMs > 8000 ? (takt ? jeTakt : 1) : 0;
        else {
            h = laufend < 3 ? a
                            : 2 + (aeltesteMs > 1500 ? 1 : 0) + (wartendTok > 4 * int64_t(stueck) ? 1 : 0);
            if (laufend >= 3 && aeltesteMs > 5000)
                h = a;
            if (freiGB < reserve + 1.0)
                h = 1;
        }
        int r = std::min(a, h);
        if (r < 1)
            r = 0;
        const std::string schluessel = planModus + "/" + std::to_string(laufend) + "/" + std::to_string(r);
        if (schluessel != letzterPlan) {
            char zeile[256];
            std::snprintf(zeile, sizeof zeile,
                          "{\"plan\":{\"modus\":\"%s\",\"laufend\":%d,\"imPrefill\":%d,\"wartendTok\":%d,"
                          "\"aeltesteMs\":%.0f,\"freiGB\":%.1f,\"%s\":%d}}\n",
                          planModus.c_str(), laufend, imPrefill, int(wartendTok), aeltesteMs, freiGB,
                          takt ? "takte" : "stueckTok", takt ? r : stueck * r);
            kern::ausgeben("%s", zeile);
            letzterPlan = schluessel;
        }
        return r;
    }

    // The prefill of this pass; false when the pass ends here (the serial wait of the thread mode).
    bool prefillArbeit() {
        if (!selbst()) {
            if (beschaeftigt() == 0)
                return true;
            if (!fadenModus) {
                const int g = planen(restStuecke() - 1 + int(L.pip.size()));
                for (int k = 0; k < g; ++k) {
                    const int64_t t0 = kern::jetztNs();
                    const bool ausgegeben = auftragTakt();
                    kern::bremsePause(kern::msSeit(t0));
                    if (!ausgegeben)
                        break;
                }
                auftraegeEinsammeln();
                return true;
            }
            const int g = planen(restStuecke());
            if (freigabe.load() < gestartetGesamt.load() + g)
                freigabe = gestartetGesamt.load() + g;
            static const bool seriell = std::getenv("KVT_PF_SERIELL") != nullptr;
            if (!seriell)
                return true;
            freigabe = 1073741824;
            const int64_t w0 = kern::jetztNs();
            while (!laufende().empty()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (kern::msSeit(w0) > 600000) {
                    std::fprintf(stderr,
                                 "Zeitgrenze: Prefill-Jobs nach 600 s nicht fertig, Dienst beendet\n");
                    kern::beenden(3, 24);
                }
            }
            return false;
        }
        for (auto& j : jobs)
            if (j->zustand.load() == 1) {
                prefillStueck(*j);
                break;
            }
        return true;
    }

    // One chunk of the scheduler's own prefill: over the pipeline set card by card, else on every card
    // of the group.
    void prefillStueck(PrefillAuftrag& job) {
        Anfrage& a = job.a;
        const int n = a.nPrompt;
        const int s0 = a.stueckNr * job.stueck, m = std::min(n - s0, job.stueck);
        const int64_t t0 = kern::jetztNs();
        if (pipDa()) {
            // Card by card over the pipeline set; the rows cross each boundary through its staging
            // buffer of this block number (the cards wait for each other, so a reused buffer is free).
            const int dim = L.form.dim;
            for (size_t i = 0; i < L.pip.size(); ++i) {
                Abschnitt& s = *L.pip[i];
                hip(hipSetDevice(s.karte), "hipSetDevice(a.karte)", 1495);
                if (i > 0) {
                    const auto& zw = L.zwP[i - 1];
                    hip(hipMemcpyAsync(s.x, zw[size_t(a.stueckNr) % zw.size()], size_t(m) * dim * 4,
                                       hipMemcpyHostToDevice, s.st),
                        "hipMemcpyAsync(a.x, zw[i - 1][s2], (size_t)m * c.dim * 4, hipMemcpyHostToDevice, "
                        "a.st)",
                        1497);
                }
                s.prefill(s0, m, L.o.dnChunk);
                if (i + 1 < L.pip.size()) {
                    const auto& zw = L.zwP[i];
                    hip(hipMemcpyAsync(zw[size_t(a.stueckNr) % zw.size()], s.x, size_t(m) * dim * 4,
                                       hipMemcpyDeviceToHost, s.st),
                        "hipMemcpyAsync(zw[i][s2], a.x, (size_t)m * c.dim * 4, hipMemcpyDeviceToHost, a.st)",
                        1499);
                }
                hip(hipStreamSynchronize(s.st), "hipStreamSynchronize(a.st)", 1501);
            }
        } else {
            for (auto& s : L.ab) {
                hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1500);
                s->prefill(s0, m, L.o.dnChunk);
                (void)hipStreamQuery(s->st);
            }
            satzStroeme(L.ab);
        }
        kern::bremsePause(kern::msSeit(t0));
        std::string idText;
        json_text(a.id, idText);
        kern::ausgeben("{\"id\":%s,\"pp\":%d,\"von\":%d}\n", idText.c_str(), std::min(s0 + m, n), n);
        if (++a.stueckNr >= job.stuecke) {
            eintragen(job, false);
            job.zustand = 0;
        }
    }

    // Eight batch steps of every set with active requests, then errors, retries and the new tokens.
    void dekodieren(int& probe) {
        std::vector<int> plaetze[2];
        std::vector<int32_t> positionen[2];
        bool rope[2] = {false, false};
        for (const Anfrage& a : aktiv) {
            plaetze[a.art].push_back(a.platz);
            positionen[a.art].push_back(aktuellePos(a));
            rope[a.art] = rope[a.art] || !a.felder.empty();
        }
        const int64_t t0 = kern::jetztNs();
        double belegenMs = 0;
        const bool bremse = kern::bremseStart() > 0;
        // Steps of one set; with the brake every step is waited for and paused after.
        auto schritte = [&](Satz& satz, const std::function<void()>& schritt) {
            for (int k = 0; k < 8; ++k) {
                const int64_t ts = kern::jetztNs();
                schritt();
                if (bremse) {
                    satzStroeme(satz);
                    kern::bremsePause(kern::msSeit(ts));
                }
            }
        };
        // A set whose requests changed packs them anew on every section and has its graphs made ready.
        auto belegenSatz = [&](int art, bool& geaendert, const std::function<void(Abschnitt&)>& graphen) {
            if (!geaendert)
                return;
            const int64_t tb = kern::jetztNs();
            for (auto& s : satzVon(art)) {
                s->ropeTab = rope[art] ? 1 : 0;
                s->belegen(plaetze[art], positionen[art]);
                hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1530);
                graphen(*s);
            }
            geaendert = false;
            belegenMs += kern::msSeit(tb);
        };
        if (!plaetze[0].empty()) {
            belegenSatz(0, tpGeaendert, [&](Abschnitt& s) {
                if (L.o.mtp)
                    s.mtpBatchGraphStarten(false);
                else
                    s.batchGraphStarten(false);
            });
            schritte(L.ab, [&] {
                if (L.o.mtp)
                    mtpBatchRunde(L);
                else
                    for (auto& s : L.ab) {
                        hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1540);
                        s->batchGraphStarten(true);
                    }
            });
        }
        if (!plaetze[1].empty()) {
            const auto gruppen = kern_lauf::gruppenTeilen(int(L.pip.size()), int(plaetze[1].size()));
            belegenSatz(1, pipGeaendert, [&](Abschnitt& s) {
                for (size_t g = 0; g < gruppen.size(); ++g)
                    s.gruppenGraphStarten(int(g), gruppen[g].first, gruppen[g].second, false);
            });
            schritte(L.pip, [&] {
                for (size_t g = 0; g < gruppen.size(); ++g)
                    for (auto& s : L.pip) {
                        hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1548);
                        s->gruppenGraphStarten(int(g), gruppen[g].first, gruppen[g].second, true);
                    }
            });
        }
        alleWarten();
        if (kern::messFfnAn())
            kern::messFfnSchliessen();
        if (zeitLog)
            std::fprintf(zeitLog,
                         "{\"t\":%.1f,\"runde\":%.1f,\"belegen\":%.1f,\"tp\":%d,\"pip\":%d,\"pf\":%d}\n",
                         kern::msSeit(start), kern::msSeit(t0), belegenMs, int(plaetze[0].size()),
                         int(plaetze[1].size()), beschaeftigt());
        fehlerBehandeln(probe);
        tokensAusgeben();
    }

    void fehlerBehandeln(int& probe) {
        if (probe >= 0 && probe-- == 0 && !aktiv.empty()) {
            Steuer* st = platzSteuer[size_t(aktiv.front().platz)];
            const int q = std::atomic_ref<int32_t>(st->n).load() - 1;
            st->tok[q] = (st->tok[q] + 1) % 1000;
            (std::getenv("KVT_FEHLER_PROBE_GLOBAL") ? L.steuer : st)->fehler = 9;
        }
        const int g = L.steuer->fehler;
        bool irgendeiner = g != 0;
        for (const Anfrage& a : aktiv)
            irgendeiner = irgendeiner || platzSteuer[size_t(a.platz)]->fehler != 0;
        if (!irgendeiner)
            return;
        allesSynchron(L);
        std::vector<Anfrage> neu;
        for (size_t i = 0; i < aktiv.size();) {
            Anfrage& a = aktiv[i];
            Steuer* st = platzSteuer[size_t(a.platz)];
            const int eigen = st->fehler;
            const int code = eigen != 0 ? eigen : g;
            if (code == 0) {
                ++i;
                continue;
            }
            st->fehler = 0;
            if (a.abbruch)
                a.fertig = "ab";
            else if (a.wdh < fehlerWdh()) {
                Anfrage w = wiederholung(a);
                kern::ausgeben("{\"id\":\"%s\",\"wiederholung\":%d,\"fehlerCode\":%d,\"verworfenAb\":%d}\n",
                               w.id.c_str(), w.wdh, code, a.erzeugt);
                std::fprintf(stderr, "fehler %d (%s): Runde verworfen, Anfrage %s neu (Versuch %d)\n", code,
                             eigen != 0 ? "Anfrage" : "global", w.id.c_str(), w.wdh + 1);
                geaendert(a.art);
                neu.push_back(std::move(w));
                const int platz = a.platz, art = a.art;
                aktiv.erase(aktiv.begin() + std::ptrdiff_t(i));
                platzZurueck(platz, art);
                continue;
            } else
                a.fertig = "fehler";
            ++i;
        }
        if (g != 0)
            for (auto& j : jobs)
                if (j->zustand.load() == 1) {
                    j->verwerfen = true;
                    j->abgebrochen = true;
                }
        L.steuer->fehler = 0;
        for (auto it = neu.rbegin(); it != neu.rend(); ++it)
            warteschlange.push_front(std::move(*it));
    }

    void tokensAusgeben() {
        for (Anfrage& a : aktiv) {
            if (!a.fertig.empty())
                continue;
            const Steuer* st = platzSteuer[size_t(a.platz)];
            const int cur = std::atomic_ref<const int32_t>(st->n).load() - 1;
            std::string liste;
            for (int q = a.nPrompt + a.erzeugt; q <= cur && a.erzeugt < a.max; ++q) {
                const int32_t t = st->tok[q];
                if (size_t(a.erzeugt) >= a.gesendet.size()) {
                    if (!liste.empty())
                        liste.push_back(',');
                    liste.append(std::to_string(t));
                    a.gesendet.push_back(t);
                } else if (t != a.gesendet[size_t(a.erzeugt)])
                    ++a.abweich;
                ++a.erzeugt;
                if (istEnde(L, t)) {
                    a.fertig = "eos";
                    break;
                }
            }
            if (a.fertig.empty()) {
                if (a.erzeugt >= a.max)
                    a.fertig = "max";
                else if (cur + 20 >= L.o.ctx)
                    a.fertig = "ctx";
            }
            if (!liste.empty()) {
                std::string idText;
                json_text(a.id, idText);
                kern::ausgeben("{\"id\":%s,\"toks\":[%s]}\n", idText.c_str(), liste.c_str());
            }
        }
    }

    // The pipeline set's weights freed for good; from now on every request prefills and decodes on
    // the group.
    void pipwegAusfuehren() {
        allesSynchron(L);
        for (const auto& [platz, art] : aufgeschoben)
            platzLoesen(platz, art);
        aufgeschoben.clear();
        for (auto& s : L.pip) {
            hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1600);
            hip(kern::freigeben(s->w.block.basis), "hipFree(a.w.block.basis)", 1601);
            s->w.block.basis = nullptr;
            hip(hipDeviceSynchronize(), "hipDeviceSynchronize()", 1603);
        }
        pipwegFertig = true;
        pipwegGewollt = false;
        kern::ausgeben("{\"pipweg\":1,\"freiGB\":{%s}}\n", freiText().c_str());
    }

    // The prefill sections beside decoding, one per pipeline card: the card's weights, caches and
    // states, their own low-priority stream and activation buffers. And the job records' staging.
    void nebenAnlegen() {
        for (auto& p : L.pip) {
            auto a = std::make_unique<Abschnitt>();
            a->karte = p->karte;
            a->c = p->c;
            a->erste = p->erste;
            a->maxPos = p->maxPos;
            a->maxTok = p->maxTok;
            a->kForm = p->kForm;
            a->vForm = p->vForm;
            a->w = gewichteLeihen(p->w);
            a->einb = p->einb;
            a->einbTyp = p->einbTyp;
            a->steuer = p->steuer;
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 2100);
            a->st = abschnitt::strom(false);
            a->aktivierungAnlegen();
            a->kc = p->kc;
            a->vc = p->vc;
            a->S = p->S;
            a->conv = p->conv;
            hip(hipDeviceSynchronize(), "hipDeviceSynchronize()", 2108);
            pipNeben.push_back(std::move(a));
        }
        const int S = int(L.pip.size());
        const int dim = L.form.dim;
        auto ereignis = [](const char* text) {
            hipEvent_t e = nullptr;
            hip(kern::ereignisAnlegen(&e, hipEventDisableTiming), text, 2114);
            return e;
        };
        for (auto& J : jobs) {
            J->zwJ.resize(size_t(S));
            J->evAb.resize(size_t(S));
            J->evAuf.resize(size_t(S));
            for (int i = 0; i < S; ++i) {
                hip(hipSetDevice(L.pip[size_t(i)]->karte), "hipSetDevice(a.karte)", 2120);
                J->pos.push_back(static_cast<int32_t*>(kern_lauf::geraetPuffer(1)));
                for (int r = 0; r < PrefillAuftrag::R; ++r)
                    J->evAb[size_t(i)][size_t(r)] =
                        ereignis("hipEventCreateWithFlags(&evAb[i][r], hipEventDisableTiming)");
                if (i + 1 < S) {
                    for (int r = 0; r < PrefillAuftrag::R; ++r)
                        J->zwJ[size_t(i)][size_t(r)] =
                            kern_lauf::hostPufferNeu<float>(uint64_t(L.o.stueck) * dim);
                    hip(hipSetDevice(L.pip[size_t(i + 1)]->karte), "hipSetDevice(a.karte)", 2127);
                    for (int r = 0; r < PrefillAuftrag::R; ++r)
                        J->evAuf[size_t(i)][size_t(r)] =
                            ereignis("hipEventCreateWithFlags(&evAuf[i][r], hipEventDisableTiming)");
                } else {
                    J->evEnde = ereignis("hipEventCreateWithFlags(&evEnde, hipEventDisableTiming)");
                    J->rest = static_cast<float*>(kern_lauf::geraetPuffer(int64_t(129) * dim));
                }
            }
        }
        if (L.o.mtp) {
            hip(hipSetDevice(L.ab[0]->karte), "hipSetDevice(a.karte)", 2137);
            mtpRestBuf = static_cast<float*>(kern_lauf::geraetPuffer(int64_t(129) * dim));
        }
    }

    int laufen() {
        // The slot control blocks: pinned, mapped, coherent, one per slot.
        for (int b = 0; b < B; ++b) {
            Steuer* st = kern_lauf::hostPufferNeu<Steuer>();
            platzSteuer.push_back(st);
            platzGeraet.push_back(static_cast<Steuer*>(kern_lauf::geraeteZeiger(st)));
        }
        if (kern::bremseStarten(L.o.karten)) {
            std::fprintf(stderr, "Leistungsbremse an\n");
            // Smaller chunks keep the pauses after each prefill pass short.
            const char* e = std::getenv("KVT_BREMSE_STUECK");
            const int v = e ? std::atoi(e) : 128;
            if (v >= 64 && v < stueck)
                stueck = v & ~63;
        }
        for (auto& s : L.ab) {
            s->batchAnlegen(B, platzGeraet, true);
            if (L.o.mtp)
                s->mtpBatchAnlegen();
        }
        for (auto& s : L.pip)
            s->batchAnlegen(B, platzGeraet, true);
        if (const char* z = std::getenv("KVT_ZEIT_LOG"))
            zeitLog = std::fopen(z, "w");
        start = kern::jetztNs();
        const char* vorab = std::getenv("KVT_GRAPH_VORAB");
        if (!(vorab && std::atoi(vorab) == 0)) {
            // Every graph for 1 .. B rows ahead, so that no admission pays for a capture.
            const int64_t t0 = kern::jetztNs();
            for (int b = 1; b <= B; ++b) {
                const auto gruppen = kern_lauf::gruppenTeilen(int(L.pip.size()), b);
                for (auto& s : L.pip) {
                    hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1655);
                    s->bA = b;
                    for (size_t g = 0; g < gruppen.size(); ++g)
                        s->gruppenGraphStarten(int(g), gruppen[g].first, gruppen[g].second, false);
                    s->bA = 0;
                }
                for (auto& s : L.ab) {
                    hip(hipSetDevice(s->karte), "hipSetDevice(a.karte)", 1660);
                    s->bA = b;
                    if (L.o.mtp)
                        s->mtpBatchGraphStarten(false);
                    else
                        s->batchGraphStarten(false);
                    s->bA = 0;
                }
            }
            if (zeitLog)
                std::fprintf(zeitLog, "{\"graphenMs\":%.1f}\n", kern::msSeit(t0));
        }
        schlange = std::make_shared<ZeilenSchlange>();
        std::thread leser;
        leserStarten(leser, schlange);
        for (int b = B - 1; b >= 0; --b)
            freiePlaetze.push_back(b);
        if (const char* p = std::getenv("KVT_PIPAB"))
            pipab = std::atoi(p);
        umzugSofort = std::getenv("KVT_UMZUG_SOFORT") != nullptr;
        const std::string frei = freiText();
        nebenher = !L.pip.empty() && !std::getenv("KVT_PREFILL_SYNC");
        for (int j = 0; j < (nebenher ? 3 : 1); ++j)
            jobs.push_back(std::make_unique<PrefillAuftrag>());
        if (nebenher)
            nebenAnlegen();
        const char* weg = std::getenv("KVT_PF_WEG");
        fadenModus = nebenher && weg && std::strcmp(weg, "neben") == 0;
        if (fadenModus)
            pfFaden = std::thread([this] { prefillFaden(); });
        if (const char* e = std::getenv("KVT_HALT_ZIEL"))
            haltZiel = std::atof(e);
        {
            const char* e = std::getenv("KVT_TAKT_STUECK");
            int t = std::min(e ? std::atoi(e) : 128, stueck);
            if (t < 65)
                t = 64;
            taktStueck = t & ~63;
        }
        if (const char* m = std::getenv("KVT_PLAN_MODUS"); m && planModusGueltig(m))
            planModus = m;
        if (const char* e = std::getenv("KVT_RESERVE_GB"))
            reserve = std::atof(e);
        kern::ausgeben("{\"dienst\":2,\"batch\":%d,\"mtp\":%d,\"pipab\":%d,\"pipeline\":%d,\"nebenher\":%d,"
                       "\"planModus\":\"%s\",\"freiGB\":{%s}}\n",
                       B, L.o.mtp, pipab, L.pip.empty() ? 0 : 1, nebenher ? int(jobs.size()) : 0,
                       planModus.c_str(), frei.c_str());
        for (auto& a : L.ab) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 2200);
            hipStream_t s = nullptr;
            hip(kern::stromAnlegen(&s, hipStreamNonBlocking),
                "hipStreamCreateWithFlags(&cpSt[i], hipStreamNonBlocking)", 2202);
            cpSt.push_back(s);
            hipEvent_t e = nullptr;
            hip(kern::ereignisAnlegen(&e, hipEventDisableTiming),
                "hipEventCreateWithFlags(&cpEv[i], hipEventDisableTiming)", 2205);
            cpEv.push_back(e);
        }
        int probe = probeZaehler().exchange(-1);
        while (true) {
            std::vector<std::string> zeilen;
            {
                std::unique_lock l(schlange->m);
                if (aktiv.empty() && warteschlange.empty() && beschaeftigt() == 0 && !ende)
                    schlange->cv.wait(l, [&] { return !schlange->zeilen.empty(); });
                else if (fadenModus && aktiv.empty() && beschaeftigt() > 0 &&
                         freigabe.load() >= gestartetGesamt.load() + restStuecke())
                    // The prefill thread announces a finished job on the same condition variable.
                    schlange->cv.wait_for(l, std::chrono::milliseconds(5), [&] {
                        return !schlange->zeilen.empty() ||
                               std::any_of(jobs.begin(), jobs.end(),
                                           [](auto& j) { return j->zustand.load() == 2; });
                    });
                zeilen.assign(schlange->zeilen.begin(), schlange->zeilen.end());
                schlange->zeilen.clear();
            }
            for (std::string& z : zeilen)
                zeileBehandeln(std::move(z));
            if (ende) {
                for (Anfrage& a : aktiv)
                    a.abbruch = true;
                for (Anfrage& a : warteschlange) {
                    a.fertig = "ab";
                    a.tgStart = kern::jetztNs();
                    fertigMelden(a);
                }
                warteschlange.clear();
                for (auto& j : jobs)
                    if (j->beschaeftigt()) {
                        j->a.abbruch = true;
                        j->abgebrochen = true;
                    }
            }
            for (size_t i = 0; i < aktiv.size();) {
                Anfrage& a = aktiv[i];
                if (a.abbruch && a.fertig.empty())
                    a.fertig = "ab";
                if (a.fertig.empty()) {
                    ++i;
                    continue;
                }
                fertigMelden(a);
                alleWarten();
                geaendert(a.art);
                const int platz = a.platz, art = a.art;
                aktiv.erase(aktiv.begin() + std::ptrdiff_t(i));
                platzZurueck(platz, art);
            }
            if (selbst())
                for (auto& j : jobs)
                    if (j->zustand.load() == 1 && (j->a.abbruch || j->verwerfen))
                        j->zustand = 2;
            auftraegeEinsammeln();
            if (pipwegGewollt && !pipwegFertig && beschaeftigt() == 0 && kopie.zustand == 0 &&
                std::none_of(aktiv.begin(), aktiv.end(), [](const Anfrage& a) { return a.art == 1; }))
                pipwegAusfuehren();
            if (nebenher && beschaeftigt() == 0 && !aufgeschoben.empty()) {
                for (const auto& [platz, art] : aufgeschoben)
                    if (!platzInGebrauch(platz, art))
                        platzLoesen(platz, art);
                aufgeschoben.clear();
            }
            if (ende && aktiv.empty() && beschaeftigt() == 0)
                break;
            zulassen();
            if (!prefillArbeit())
                continue;
            if (!aktiv.empty())
                dekodieren(probe);
            else if (kopie.zustand != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (pfFaden.joinable()) {
            {
                std::lock_guard l(jobSperre);
                pfStopp = true;
            }
            jobCv.notify_all();
            pfFaden.join();
        }
        kern::bremseStoppen();
        if (stg)
            hip(kern::hostFreigeben(stg), "hipHostFree(stg)", 2260);
        if (zeitLog)
            std::fclose(zeitLog);
        kern::laufFadenBeenden(leser);
        if (pfFehler)
            std::rethrow_exception(pfFehler);
        return 0;
    }
};

int dienst2(Lauf& L) {
    Dienst2 d(L);
    return d.laufen();
}

// ---------------------------------------------------------------------------------------------------
// Service mode 3: up to eight sequences over the layer split, their steps interleaved

// The weights record of a section lent to another section on the same card: the same weights, without
// taking over the parts arrays the original owns.
KartenGewichte gewichteLeihen(const KartenGewichte& w) {
    KartenGewichte k;
    k.von = w.von;
    k.bis = w.bis;
    k.letzte = w.letzte;
    k.schichten = w.schichten;
    k.out = w.out;
    k.outNorm = w.outNorm;
    k.outVoll = w.outVoll;
    k.tpK = w.tpK;
    k.tpN = w.tpN;
    k.mtp = w.mtp;
    k.mtpKopf = w.mtpKopf;
    k.mtpSchicht = w.mtpSchicht;
    k.ehProj = w.ehProj;
    k.eNorm = w.eNorm;
    k.hNorm = w.hNorm;
    k.kopfNorm = w.kopfNorm;
    k.block = w.block;
    k.ladeMs = w.ladeMs;
    return k;
}

// A switch that is on unless it reads as 0.
bool schalterAn(const char* name) {
    const char* e = std::getenv(name);
    return !(e && std::atoi(e) == 0);
}

struct Folge {
    Steuer* steuer = nullptr;
    std::vector<Uebergabe*> ueb;
    std::vector<Abschnitt*> abschnitte;
    Satz eigene; // the sections of every Folge but the first
    bool belegt = false;
    bool unterwegs = false;
    std::string id;
    int n = 0;
    int max = 0;
    int schritte = 0;
    int ausgegeben = 0;
    int block = 0;
    int wdh = 0;
    double ppMs = 0;
    int64_t tgStart = 0;
    std::vector<int32_t> prompt;
};

struct Wartend {
    std::string id;
    int max = 0;
    std::vector<int32_t> toks;
    int wdh = 0;
};

int dienst3(Lauf& L) {
    const Optionen& o = L.o;
    const int F = std::clamp(o.folgen, 1, 8);
    const bool geteilt = schalterAn("KVT_FOLGEN_GETEILT");
    const bool graphen = schalterAn("KVT_FOLGEN_GRAPH");
    int B = 8;
    if (const char* e = std::getenv("KVT_FOLGEN_BLOCK"))
        B = std::max(1, std::atoi(e));
    std::vector<Folge> folgen(static_cast<size_t>(F));
    folgen[0].steuer = L.steuer;
    folgen[0].ueb = L.ueb;
    folgen[0].abschnitte = zeiger(L.ab);
    for (int f = 1; f < F; ++f) {
        Folge& g = folgen[size_t(f)];
        g.steuer = kern_lauf::hostPufferNeu<Steuer>();
        g.steuer->wortschatz = L.form.nVok;
        for (int i = 0; i < MAXPOS; ++i)
            g.steuer->posT[i] = g.steuer->posH[i] = g.steuer->posW[i] = i;
        for (int i = 0; i + 1 < L.N; ++i)
            g.ueb.push_back(kern_lauf::hostPufferNeu<Uebergabe>());
        for (int i = 0; i < L.N; ++i) {
            const Abschnitt& vorbild = *L.ab[size_t(i)];
            auto a = std::make_unique<Abschnitt>();
            a->karte = vorbild.karte;
            a->c = vorbild.c;
            a->erste = vorbild.erste;
            a->maxPos = vorbild.maxPos;
            a->maxTok = vorbild.maxTok;
            a->kForm = vorbild.kForm;
            a->vForm = vorbild.vForm;
            a->w = gewichteLeihen(vorbild.w);
            a->einbTyp = vorbild.einbTyp;
            a->einbZusatz = vorbild.einbZusatz;
            if (geteilt)
                a->st = vorbild.st;
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 1960);
            a->kvAnlegen();
            a->steuer = static_cast<Steuer*>(kern_lauf::geraeteZeiger(g.steuer));
            a->einb = vorbild.einb;
            if (i > 0)
                a->ueIn = static_cast<Uebergabe*>(kern_lauf::geraeteZeiger(g.ueb[size_t(i - 1)]));
            if (i + 1 < L.N)
                a->ueAus = static_cast<Uebergabe*>(kern_lauf::geraeteZeiger(g.ueb[size_t(i)]));
            g.abschnitte.push_back(a.get());
            g.eigene.push_back(std::move(a));
        }
    }
    if (graphen)
        for (Folge& g : folgen)
            for (Abschnitt* a : g.abschnitte) {
                hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 1975);
                a->graphAufnehmen();
            }
    std::fprintf(stderr, "dienst 3: %d Folgen bereit\n", F);
    kern::ausgeben("{\"dienst\":3,\"folgen\":%d}\n", F);
    std::fflush(stdout);
    auto schlange = std::make_shared<ZeilenSchlange>();
    std::thread leser;
    leserStarten(leser, schlange);
    std::deque<Wartend> warten;
    bool haelt = false;
    auto ende = [&](int32_t t) { return std::find(o.eos.begin(), o.eos.end(), t) != o.eos.end(); };
    auto fertig = [&](Folge& g) {
        std::string id, aus;
        json_text(g.id, id);
        for (int j = 0; j < g.ausgegeben; ++j)
            aus += (j ? "," : "") + std::to_string(g.steuer->tok[g.n + j]);
        kern::ausgeben("{\"id\":%s,\"nPrompt\":%d,\"ppMs\":%.1f,\"tgMs\":%.1f,\"schritte\":%d,\"fehler\":%d,"
                       "\"wdh\":%d,\"aus\":[%s]}\n",
                       id.c_str(), g.n, g.ppMs, kern::msSeit(g.tgStart), g.schritte, g.steuer->fehler, g.wdh,
                       aus.c_str());
        std::fflush(stdout);
        g.belegt = false;
    };
    // A request starts on an idle Folge: its sections cleared, the prompt prefilled over them.
    auto starten = [&](Folge& g, Wartend w) {
        const int n = int(w.toks.size());
        if (n == 0 || o.ctx < n + 2) {
            std::string id;
            json_text(w.id, id);
            kern::ausgeben("{\"id\":%s,\"fehler\":\"Prompt %d Token, ctx %d\"}\n", id.c_str(), n, o.ctx);
            std::fflush(stdout);
            return;
        }
        g.id = w.id;
        g.wdh = w.wdh;
        g.prompt = w.toks;
        g.n = n;
        g.max = std::max(0, std::min(o.ctx - n - 1, w.max));
        for (Abschnitt* a : g.abschnitte) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 2030);
            hip(hipStreamSynchronize(a->st), "hipStreamSynchronize(a.st)", 2031);
            a->zustandLeeren();
        }
        auto zaehler = [&](int32_t wert) {
            for (Uebergabe* u : g.ueb) {
                std::atomic_ref<int32_t>(u->gesendet).store(wert, std::memory_order_seq_cst);
                std::atomic_ref<int32_t>(u->empfangen).store(wert, std::memory_order_seq_cst);
            }
        };
        zaehler(0);
        Steuer* st = g.steuer;
        st->fehler = 0;
        st->bestaetigt = 0;
        st->nPrompt = n;
        std::memcpy(st->tok, w.toks.data(), size_t(n) * sizeof(int32_t));
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::atomic_ref<int32_t>(st->n).store(n, std::memory_order_seq_cst);
        const int64_t t0 = kern::jetztNs();
        satzPrefill(L, g.abschnitte, L.zw, L.ev, n);
        for (Abschnitt* a : g.abschnitte)
            hip(hipStreamSynchronize(a->st), "hipStreamSynchronize(a.st)", 2047);
        g.ppMs = kern::msSeit(t0);
        zaehler(n);
        g.schritte = 0;
        g.ausgegeben = 0;
        g.belegt = true;
        g.unterwegs = false;
        g.tgStart = kern::jetztNs();
    };
    while (true) {
        bool getan = false;
        {
            std::lock_guard l(schlange->m);
            while (!haelt && !schlange->zeilen.empty()) {
                std::string z = std::move(schlange->zeilen.front());
                schlange->zeilen.pop_front();
                getan = true;
                while (!z.empty() && (z.back() == ' ' || z.back() == '\r'))
                    z.pop_back();
                if (z == "ende") {
                    haelt = true;
                    break;
                }
                if (z.rfind("neu ", 0) != 0)
                    continue;
                const size_t b1 = z.find(' ', 4);
                const size_t b2 = b1 == std::string::npos ? std::string::npos : z.find(' ', b1 + 1);
                if (b2 == std::string::npos) {
                    kern::ausgeben("{\"fehler\":\"neu: Zeile unvollstaendig\"}\n");
                    std::fflush(stdout);
                    continue;
                }
                Wartend w;
                w.id = z.substr(4, b1 - 4);
                w.max = std::atoi(z.substr(b1 + 1, b2 - b1 - 1).c_str());
                // This mode reads no fields: a tab ends the token list, so that a field is never read
                // as tokens.
                w.toks = ganzListe(z.substr(b2 + 1, z.find('\t', b2 + 1) - (b2 + 1)));
                warten.push_back(std::move(w));
            }
        }
        const bool einer = std::any_of(folgen.begin(), folgen.end(), [](const Folge& g) { return g.belegt; });
        if (haelt && warten.empty() && !einer)
            break;
        for (Folge& g : folgen)
            if (!g.belegt && !warten.empty()) {
                Wartend w = std::move(warten.front());
                warten.pop_front();
                starten(g, std::move(w));
                getan = true;
            }
        bool laeuft = false;
        for (const Folge& g : folgen)
            if (g.belegt && g.unterwegs)
                for (const Abschnitt* a : g.abschnitte)
                    laeuft = laeuft || hipStreamQuery(a->st) != hipSuccess;
        std::vector<Folge*> liste;
        if (!laeuft) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            for (Folge& g : folgen) {
                if (!g.belegt)
                    continue;
                if (g.unterwegs) {
                    g.schritte += g.block;
                    g.unterwegs = false;
                }
                bool endeGesehen = false;
                if (!o.eos.empty()) {
                    for (int j = g.ausgegeben; j < g.max && j <= g.schritte; ++j) {
                        if (ende(g.steuer->tok[g.n + j])) {
                            endeGesehen = true;
                            break;
                        }
                        g.ausgegeben = j + 1;
                    }
                } else
                    g.ausgegeben = std::min(g.schritte + 1, g.max);
                if (!endeGesehen && g.ausgegeben < g.max && g.steuer->fehler == 0) {
                    g.block = std::min(g.max - g.schritte, B);
                    g.unterwegs = true;
                    liste.push_back(&g);
                } else if (g.steuer->fehler != 0 && g.wdh <= 2) {
                    std::fprintf(stderr, "fehler %d (%s) nach %d Schritten: verworfen, Versuch %d\n",
                                 g.steuer->fehler, g.id.c_str(), g.schritte, g.wdh + 2);
                    warten.push_front({g.id, g.max, g.prompt, g.wdh + 1});
                    g.belegt = false;
                } else
                    fertig(g);
                getan = true;
            }
        }
        for (int s = 0; s < B; ++s)
            for (Folge* g : liste)
                if (g->block > s)
                    for (Abschnitt* a : g->abschnitte) {
                        hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 2120);
                        if (graphen)
                            a->graphStarten();
                        else
                            a->schritt();
                        (void)hipStreamQuery(a->st);
                    }
        if (!getan)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    kern::laufFadenBeenden(leser);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Batch runs and the decode-step profile

// The B batch slots of a set filled: slot control blocks, batch setup (with drafts on the main set
// when --mtp asks), and prompt b prefilled over the set and moved into slot b. Returns the prefill
// milliseconds.
double platzeFuellen(Lauf& L, Satz& satz, std::vector<Steuer*>& platzSteuer) {
    const Optionen& o = L.o;
    const int B = o.batch;
    const bool mtp = o.mtp && &satz == &L.ab;
    std::vector<Steuer*> geraet;
    for (int b = 0; b < B; ++b) {
        platzSteuer.push_back(kern_lauf::hostPufferNeu<Steuer>());
        geraet.push_back(static_cast<Steuer*>(kern_lauf::geraeteZeiger(platzSteuer.back())));
    }
    for (auto& a : satz) {
        a->batchAnlegen(B, geraet, false);
        if (mtp)
            a->mtpBatchAnlegen();
    }
    const bool nullen = std::getenv("KVT_PIP_NULL") != nullptr;
    double ppMs = 0;
    for (int b = 0; b < B; ++b) {
        const std::vector<int32_t>& prompt = o.prompts[size_t(b)];
        const int n = int(prompt.size());
        sequenzVorbereiten(L, prompt);
        if (nullen)
            for (Satz* s : {&L.ab, &L.pip})
                for (auto& a : *s) {
                    hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 1910);
                    hip(hipDeviceSynchronize(), "hipDeviceSynchronize()", 1911);
                    for (size_t i = 0; i < a->kc.size(); ++i)
                        if (a->kc[i]) {
                            hip(kern::fuellen(a->kc[i], 0, a->kvBytesK()),
                                "hipMemset(a.kc[i], 0, a.kvBytesK())", 1914);
                            hip(kern::fuellen(a->vc[i], 0, a->kvBytesV()),
                                "hipMemset(a.vc[i], 0, a.kvBytesV())", 1915);
                        }
                }
        const int64_t t0 = kern::jetztNs();
        if (&satz == &L.ab)
            prefillen(L, n);
        else {
            // The pipeline set exists only beside a tensor-parallel group, which always has blocks.
            satzPrefill(L, zeiger(satz), L.zwP, L.evP, n);
            satzWarten(satz);
        }
        if (mtp)
            mtpPlatzVorbereiten(L, n, L.o.stueck);
        ppMs += kern::msSeit(t0);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::memcpy(platzSteuer[size_t(b)], L.steuer, sizeof(Steuer));
        for (auto& a : satz) {
            a->platzEinlagern(b, n);
            if (mtp)
                a->mtpPlatzEinlagern(b);
        }
    }
    return ppMs;
}

// The pipelined-decode run: the first B prompts prefilled over the pipeline set one after the other
// into its B batch slots, then decoded in groups of consecutive slots that flow through the cards, so
// that the cards work on different groups at once.
int pipdecLaeufe(Lauf& L) {
    const Optionen& o = L.o;
    const int B = o.batch;
    std::vector<Steuer*> platzSteuer;
    const double ppMs = platzeFuellen(L, L.pip, platzSteuer);
    const auto gruppen = kern_lauf::gruppenTeilen(int(L.pip.size()), B);
    for (size_t g = 0; g < gruppen.size(); ++g)
        for (auto& a : L.pip) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 2030);
            a->gruppenGraphStarten(int(g), gruppen[g].first, gruppen[g].second, false);
        }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // One step: every group in order through every section in pipeline order; a card waits only for the
    // hand-over of the group it works on.
    auto schritt = [&] {
        for (size_t g = 0; g < gruppen.size(); ++g)
            for (auto& a : L.pip) {
                hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 2038);
                a->gruppenGraphStarten(int(g), gruppen[g].first, gruppen[g].second, true);
            }
        satzWarten(L.pip);
    };
    if (o.gen >= 1)
        schritt();
    const int64_t t1 = kern::jetztNs();
    for (int k = 1; k < o.gen; ++k)
        schritt();
    const double tgMs = kern::msSeit(t1);
    const int zeitSchritte = std::max(0, o.gen - 1);
    const double tg = zeitSchritte > 0 && tgMs > 0 ? zeitSchritte * 1000.0 / tgMs : 0.0;
    int ergebnis = 0;
    for (int b = 0; b < B; ++b) {
        const Steuer* st = platzSteuer[size_t(b)];
        const int n = int(o.prompts[size_t(b)].size());
        const int fehler = st->fehler | L.steuer->fehler;
        kern::ausgeben(
            "{\"prompt\":%d,\"batch\":%d,\"pipdec\":1,\"gruppen\":%d,\"nPrompt\":%d,\"gen\":%d,"
            "\"tgMs\":%.1f,\"tg\":%.2f,\"tgGesamt\":%.2f,\"ppMs\":%.1f,\"fehler\":%d,\"erzeugt\":[%s]}\n",
            b, B, int(gruppen.size()), n, o.gen, tgMs, tg, tg * B, ppMs, fehler,
            zahlenListe(st->tok + n, o.gen + 1).c_str());
        ergebnis |= fehler;
    }
    std::fflush(stdout);
    return ergebnis != 0 ? 1 : 0;
}

// The batch run with drafts: rounds of 8 steps until every slot confirmed --gen tokens; one report
// line per slot with its steps and confirmed tokens.
int mtpBatchLaeufe(Lauf& L, const std::vector<Steuer*>& platzSteuer, double ppMs) {
    const Optionen& o = L.o;
    const int B = o.batch;
    std::vector<int> plaetze;
    std::vector<int32_t> positionen;
    for (int b = 0; b < B; ++b) {
        plaetze.push_back(b);
        positionen.push_back(int32_t(o.prompts[size_t(b)].size()));
    }
    for (auto& a : L.ab) {
        a->belegen(plaetze, positionen);
        hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 1905);
        a->mtpBatchGraphStarten(false);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int64_t t0 = kern::jetztNs();
    int schritte = 0;
    auto bestaetigt = [&](int b) {
        return std::atomic_ref<int32_t>(platzSteuer[size_t(b)]->bestaetigt).load();
    };
    while (true) {
        bool alle = true, rand = false, fehler = false;
        for (int b = 0; b < B; ++b) {
            const int n = int(o.prompts[size_t(b)].size());
            alle = alle && bestaetigt(b) >= n + o.gen;
            rand = rand || bestaetigt(b) + 20 >= o.ctx;
        }
        if (alle || rand)
            break;
        for (int k = 0; k < 8; ++k)
            mtpBatchRunde(L);
        stroemeWarten(L);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        schritte += 8;
        // A wait across the cards that gave up stores its code in the main block.
        fehler = L.steuer->fehler != 0;
        for (int b = 0; b < B; ++b)
            fehler = fehler || platzSteuer[size_t(b)]->fehler != 0;
        if (fehler)
            break;
    }
    const double tgMs = kern::msSeit(t0);
    const double tg = o.gen > 0 && tgMs > 0 ? o.gen * 1000.0 / tgMs : 0.0;
    int ergebnis = 0;
    for (int b = 0; b < B; ++b) {
        const Steuer* st = platzSteuer[size_t(b)];
        const int n = int(o.prompts[size_t(b)].size());
        kern::ausgeben("{\"prompt\":%d,\"batch\":%d,\"mtp\":1,\"nPrompt\":%d,\"gen\":%d,\"schritte\":%d,"
                       "\"erzeugtGesamt\":%d,\"tgMs\":%.1f,\"tg\":%.2f,\"tgGesamt\":%.2f,\"ppMs\":%.1f,"
                       "\"fehler\":%d,\"erzeugt\":[%s]}\n",
                       b, B, n, o.gen, schritte, st->bestaetigt - n, tgMs, tg, tg * B, ppMs,
                       st->fehler | L.steuer->fehler, zahlenListe(st->tok + n, o.gen + 1).c_str());
        ergebnis |= st->fehler | L.steuer->fehler;
    }
    std::fflush(stdout);
    return ergebnis != 0 ? 1 : 0;
}

// The first B prompts prefilled one after the other into B batch slots and decoded together; one
// report line per slot.
int batchLaeufe(Lauf& L) {
    const Optionen& o = L.o;
    const int B = o.batch;
    if (!L.pip.empty())
        return pipdecLaeufe(L);
    std::vector<Steuer*> platzSteuer;
    const double ppMs = platzeFuellen(L, L.ab, platzSteuer);
    if (o.mtp)
        return mtpBatchLaeufe(L, platzSteuer, ppMs);
    // The first step captures the graphs and runs untimed; the rates count the steps after it.
    for (auto& a : L.ab) {
        hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 1927);
        a->batchGraphStarten(false);
    }
    auto schritt = [&] {
        for (auto& a : L.ab) {
            hip(hipSetDevice(a->karte), "hipSetDevice(a.karte)", 1932);
            a->batchGraphStarten(true);
        }
    };
    if (o.gen >= 1)
        schritt();
    stroemeWarten(L);
    const int64_t t1 = kern::jetztNs();
    for (int k = 1; k < o.gen; ++k)
        schritt();
    stroemeWarten(L);
    const double tgMs = kern::msSeit(t1);
    stempelBericht(L, int(o.prompts[0].size()), o.gen, B);
    const int zeitSchritte = std::max(0, o.gen - 1);
    const double tg = zeitSchritte > 0 && tgMs > 0 ? zeitSchritte * 1000.0 / tgMs : 0.0;
    int ergebnis = 0;
    for (int b = 0; b < B; ++b) {
        const Steuer* st = platzSteuer[size_t(b)];
        const int n = int(o.prompts[size_t(b)].size());
        kern::ausgeben("{\"prompt\":%d,\"batch\":%d,\"nPrompt\":%d,\"gen\":%d,\"tgMs\":%.1f,\"tg\":%.2f,"
                       "\"tgGesamt\":%.2f,\"ppMs\":%.1f,\"fehler\":%d,\"erzeugt\":[%s]}\n",
                       b, B, n, o.gen, tgMs, tg, tg * B, ppMs, st->fehler | L.steuer->fehler,
                       zahlenListe(st->tok + n, o.gen + 1).c_str());
        ergebnis |= st->fehler | L.steuer->fehler;
    }
    std::fflush(stdout);
    return ergebnis != 0 ? 1 : 0;
}

// The kernel groups of one decode step at position P on every section; groups in parentheses are
// comparisons and do not count into the sums.
int profilAusgeben(Lauf& L) {
    std::string zeile = "{\"profilPos\":" + std::to_string(L.o.profil) + ",\"abschnitte\":[";
    double gesamt = 0;
    char teil[256];
    for (size_t i = 0; i < L.ab.size(); ++i) {
        const auto gruppen = L.ab[i]->profil(L.o.profil, 20);
        std::snprintf(teil, sizeof teil, "%s{\"karte\":%d,\"gruppen\":{", i ? "," : "", L.ab[i]->karte);
        zeile += teil;
        double summe = 0;
        for (size_t g = 0; g < gruppen.size(); ++g) {
            std::string name;
            json_text(gruppen[g].first, name);
            std::snprintf(teil, sizeof teil, "%s%s:%.3f", g ? "," : "", name.c_str(), gruppen[g].second);
            zeile += teil;
            if (gruppen[g].first.rfind('(', 0) != 0)
                summe += gruppen[g].second;
        }
        std::snprintf(teil, sizeof teil, "},\"summeMs\":%.3f}", summe);
        zeile += teil;
        gesamt += summe;
    }
    std::snprintf(teil, sizeof teil, "],\"summeMs\":%.3f,\"tokSOhneUebergabe\":%.2f}\n", gesamt,
                  gesamt > 0 ? 1000.0 / gesamt : 0.0);
    zeile += teil;
    kern::ausgeben("%s", zeile.c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Helpers

namespace kern_lauf {

std::vector<int> schichtenTeilen(const std::vector<double>& b, double R, int N,
                                 const std::vector<double>& anteile) {
    const int L = int(b.size());
    double T = R;
    for (double x : b)
        T += x;
    double S = 0;
    for (double x : anteile)
        S += x;
    const bool mitAnteilen = int(anteile.size()) == N && S > 0;
    std::vector<int> B = {0};
    double c = 0;
    for (int l = 0; l < L && int(B.size()) < N; ++l) {
        const size_t j = B.size();
        double ziel;
        if (mitAnteilen) {
            double s = 0;
            for (size_t k = 0; k < j; ++k)
                s += anteile[k];
            ziel = s * T / S;
        } else
            ziel = double(j) * T / N;
        c += b[size_t(l)];
        if (c >= ziel)
            B.push_back(l + 1);
    }
    while (int(B.size()) < N)
        B.push_back(L);
    B.push_back(L);
    return B;
}

namespace {

void teilenSuchen(int pos, int c, int rest, int grenze, std::vector<int>& jetzt, std::vector<int>& best) {
    if (pos == c) {
        if (rest == 0 && (best.empty() || jetzt[0] < best[0]))
            best = jetzt;
        return;
    }
    for (int g : {8, 6, 4, 3, 2, 1}) {
        if (g > std::min(grenze, rest))
            continue;
        jetzt.push_back(g);
        teilenSuchen(pos + 1, c, rest - g, g, jetzt, best);
        jetzt.pop_back();
    }
}

} // namespace

int pipBlock(int stueck, int pfStueck) {
    const int b = std::min(pfStueck, stueck);
    return std::max(b, 64) & ~63;
}

std::vector<UmStueck> umkopiePlan(const std::vector<Umkopie>& liste) {
    std::vector<UmStueck> plan;
    for (const Umkopie& k : liste)
        for (uint64_t o = 0; o < k.by; o += UM_PUFFER) {
            UmStueck s;
            s.k = k;
            s.k.q = static_cast<const uint8_t*>(k.q) + o;
            s.k.z = static_cast<uint8_t*>(k.z) + o;
            s.k.by = std::min(k.by - o, UM_PUFFER);
            plan.push_back(s);
        }
    // A group takes pieces while they fit into the buffer at 256-byte aligned offsets.
    int gruppe = 0;
    uint64_t belegt = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (i > 0 && belegt + plan[i].k.by > UM_PUFFER) {
            ++gruppe;
            belegt = 0;
        }
        plan[i].gruppe = gruppe;
        plan[i].ofs = belegt;
        belegt += (plan[i].k.by + 255) / 256 * 256;
    }
    return plan;
}

std::vector<std::pair<int, int>> gruppenTeilen(int abschnitte, int a) {
    std::vector<std::pair<int, int>> gruppen;
    const int c = std::min(a, abschnitte);
    if (c <= 0)
        return gruppen;
    std::vector<int> jetzt, best;
    teilenSuchen(0, c, a, 8, jetzt, best);
    if (best.empty())
        for (int i = 0; i < c; ++i)
            best.push_back(a / c + (i < a % c ? 1 : 0));
    int erste = 0;
    for (int g : best) {
        gruppen.emplace_back(erste, g);
        erste += g;
    }
    return gruppen;
}

void* hostPufferRoh(uint64_t bytes) {
    void* p = nullptr;
    hip(kern::hostAnlegen(&p, std::max<uint64_t>(bytes, 1),
                          hipHostMallocPortable | hipHostMallocMapped | hipHostMallocCoherent),
        "hipHostMalloc((void**)&p, n * sizeof(T), hipHostMallocPortable | hipHostMallocMapped | "
        "hipHostMallocCoherent)",
        640);
    std::memset(p, 0, std::max<uint64_t>(bytes, 1));
    std::lock_guard l(pufferSperre);
    pufferListe().push_back(p);
    return p;
}

int hostPufferFreigeben() {
    std::vector<void*> liste;
    {
        std::lock_guard l(pufferSperre);
        liste.swap(pufferListe());
    }
    int frei = 0;
    for (void* p : liste)
        frei += kern::hostFreigeben(p) == hipSuccess ? 1 : 0;
    kern::bremseStoppen();
    return frei;
}

std::string bilderEinlesen(Steuer* st, int kontext, int dim, const std::vector<int32_t>& toks,
                           const std::vector<std::string>& pfade, float** puffer) {
    const int L = std::min(kontext, MAXPOS);
    const int n = int(toks.size());
    for (int q = 0; q < L; ++q)
        st->bild[q] = 0;
    // A pad token without its image would embed a row nobody filled.
    if (pfade.empty() && std::find(toks.begin(), toks.end(), BILD_TOKEN) != toks.end())
        return "Bild-Token ohne Bild";
    int idx = 0, s = 0, w = 0, k = 0;
    while (idx < n) {
        int i = 0;
        while (idx + i < n && toks[size_t(idx + i)] != BILD_TOKEN) {
            st->posT[idx + i] = st->posH[idx + i] = st->posW[idx + i] = i + s;
            ++i;
        }
        if (idx + i >= n) {
            s += i;
            break;
        }
        if (k >= int(pfade.size()))
            return "mehr Bild-Token als Bilder";
        const std::string& pfad = pfade[size_t(k)];
        FILE* f = std::fopen(pfad.c_str(), "rb");
        char magie[4];
        int32_t a = 0, b = 0;
        if (!f || std::fread(magie, 1, 4, f) != 4 || std::fread(&a, 4, 1, f) != 1 ||
            std::fread(&b, 4, 1, f) != 1 || std::memcmp(magie, "KVTB", 4) != 0) {
            if (f)
                std::fclose(f);
            return "Bild-Datei unlesbar: " + pfad;
        }
        int r = 0;
        while (idx + i + r < n && toks[size_t(idx + i + r)] == BILD_TOKEN)
            ++r;
        const int zeilen = a / 2, spalten = b / 2;
        const int64_t e = int64_t(std::max(zeilen, 0)) * std::max(spalten, 0);
        if (r != e) {
            std::fclose(f);
            return "Bild " + std::to_string(k) + ": " + std::to_string(r) + " Pad-Token, erwartet " +
                   std::to_string(e);
        }
        if (w + e > kontext) {
            std::fclose(f);
            return "Bild-Datei zu kurz";
        }
        if (!*puffer)
            *puffer = hostPufferNeu<float>(uint64_t(std::max(kontext, 1)) * uint64_t(dim));
        const size_t gelesen = std::fread(*puffer + int64_t(w) * dim, 4, size_t(e) * size_t(dim), f);
        std::fclose(f);
        if (gelesen != size_t(e) * size_t(dim))
            return "Bild-Datei zu kurz";
        for (int j = 0; j < e; ++j) {
            const int p = idx + i + j;
            st->bild[p] = w + j + 1;
            st->posT[p] = i + s;
            st->posH[p] = i + s + j / spalten;
            st->posW[p] = i + s + j % spalten;
        }
        idx += i + int(e);
        s += i + std::max(zeilen, spalten);
        w += int(e);
        ++k;
    }
    for (int q = n; q < L; ++q)
        st->posT[q] = st->posH[q] = st->posW[q] = s + (q - n);
    return "";
}

void* geraeteZeiger(void* h) {
    void* d = nullptr;
    hip(hipHostGetDevicePointer(&d, h, 0), "hipHostGetDevicePointer((void**)&d, (void*)h, 0)", 662);
    return d;
}

void* geraetPuffer(int64_t n) {
    void* p = nullptr;
    hip(kern::anlegen(&p, uint64_t(std::max<int64_t>(n, 1)) * 4), "hipMalloc((void**)&p2, n * 4)", 668);
    hip(kern::fuellen(p, 0, uint64_t(std::max<int64_t>(n, 1)) * 4), "hipMemset(p2, 0, n * 4)", 669);
    return p;
}

namespace {

void absturz(int signal, siginfo_t* info, void* kontext) {
    (void)kontext;
    void* adresse = info ? info->si_addr : nullptr;
    // The faulting instruction is not at hand without decoding the context; the accessed address is
    // reported with the module that contains it.
    Dl_info modul{};
    const bool gefunden = adresse && dladdr(adresse, &modul) != 0 && modul.dli_fname;
    const uintptr_t basis = gefunden ? reinterpret_cast<uintptr_t>(modul.dli_fbase) : 0;
    char zeile[512];
    const int n = std::snprintf(zeile, sizeof zeile, "ABSTURZ code %08lx adresse %p (+%llx) modul %s\n",
                                static_cast<unsigned long>(signal), adresse,
                                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(adresse) - basis),
                                gefunden ? modul.dli_fname : "?");
    if (n > 0)
        (void)!write(2, zeile, size_t(std::min<int>(n, int(sizeof zeile) - 1)));
    if (info) {
        const int m = std::snprintf(zeile, sizeof zeile, "  zugriff art %llu auf %p\n",
                                    static_cast<unsigned long long>(info->si_code), info->si_addr);
        if (m > 0)
            (void)!write(2, zeile, size_t(std::min<int>(m, int(sizeof zeile) - 1)));
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void absturzFilterSetzen() {
    struct sigaction sa {};
    sa.sa_sigaction = absturz;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

} // namespace kern_lauf

namespace kern {

int64_t jetztNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double msSeit(int64_t ns) {
    return double(jetztNs() - ns) / 1e6;
}

void fadenLoesen(std::thread& slot, std::thread t) {
    slot = std::move(t);
    if (!bibliotheksModus() && slot.joinable())
        slot.detach();
}

void laufFadenBeenden(std::thread& slot) {
    if (!slot.joinable())
        return;
    if (Kanal* k = kanal())
        k->schliessen();
    slot.join();
}

} // namespace kern

// ---------------------------------------------------------------------------------------------------
// Run entry

int zeltaKernLauf(int argc, char** argv) {
    if (!kern::bibliotheksModus())
        kern_lauf::absturzFilterSetzen();
    Lauf L;
    Optionen& o = L.o;
    if (const char* m = std::getenv("KVT_MESS_FFN"); m && *m)
        kern::messFfnStarten(m);
    if (!optionenLesen(argc, argv, o))
        return 2;
    if (!kern::bibliotheksModus()) {
        const char* leise = std::getenv("KVT_LEISE");
        if (leise && std::strcmp(leise, "1") == 0) {
            (void)setpriority(PRIO_PROCESS, 0, 10);
            cpu_set_t menge;
            CPU_ZERO(&menge);
            for (int c = 16; c < 32; ++c)
                CPU_SET(c, &menge);
            (void)sched_setaffinity(0, sizeof menge, &menge);
        } else
            (void)setpriority(PRIO_PROCESS, 0, -10); // refused without the right; the run goes on
    }
    // The kernels' threads: the option, else the engine's setting or the CPUs of the process (after the
    // affinity above); a run without the option goes back to that rule.
    geraet::faedenSetzen(o.faeden);
    std::fprintf(stderr, "Rechenfaeden: %d\n", geraet::faeden());
    std::fprintf(stderr, "Vektorstufe: %s\n", kern_simd::stufeName(kern_simd::stufe()));
    int sichtbar = 0;
    if (hipGetDeviceCount(&sichtbar) != hipSuccess)
        sichtbar = 0;
    if (!o.kartenGegeben) {
        for (int k = 0; k < sichtbar && int(o.karten.size()) < 3; ++k)
            if (karteTaugt(k))
                o.karten.push_back(k);
    } else
        for (int k : o.karten)
            if (k < 0 || k >= sichtbar || !karteTaugt(k)) {
                std::fprintf(stderr, "Karte %d unbekannt (nur %d Karten sichtbar)\n", k, sichtbar);
                return 2;
            }
    L.N = int(o.karten.size());
    if (L.N == 0)
        return ablehnen("keine Karte sichtbar");
    // The draft card names an entry of the card list, so that its sections are where the run drives.
    if (o.entwurfKarte >= 0 &&
        (o.entwurfKarte >= sichtbar || !karteTaugt(o.entwurfKarte) ||
         std::find(o.karten.begin(), o.karten.end(), o.entwurfKarte) == o.karten.end())) {
        std::fprintf(stderr, "--entwurf-karte %d unbekannt\n", o.entwurfKarte);
        return 2;
    }
    if (o.dienst == 0 && o.profil < 0 && (o.prompts.empty() || o.prompts[0].empty()))
        return ablehnen("--toks fehlt");
    for (const auto& p : o.prompts)
        if (int64_t(p.size()) + o.gen >= std::min(o.ctx, MAXPOS))
            return ablehnen("zu lang fuer --ctx");

    L.modell = kern::ggufOeffnen(o.modell);
    L.form = kern::hyperparameterLesen(L.modell);
    // A prompt token outside the vocabulary is refused before anything is put on a card: the
    // embedding would otherwise only zero its row and the whole run would compute on it.
    for (const auto& p : o.prompts)
        if (const kern::Pruefung t = kern::tokenBereichPruefen(p.data(), int32_t(p.size()), L.form.nVok);
            t.code != 0)
            return ablehnen(t.text.c_str());
    {
        std::vector<double> b;
        for (int l = 0; l < L.form.nL; ++l)
            b.push_back(double(gewichte::planen(L.modell, L.form, l, l + 1, false)));
        const double R = double(gewichte::planen(L.modell, L.form, 0, 0, true));
        L.grenzen = kern_lauf::schichtenTeilen(b, R, L.N, o.anteile);
        if (o.nurPlan) {
            double T = R;
            for (double x : b)
                T += x;
            std::string zeile = "{\"nurPlan\":true,\"karten\":[";
            char teil[200];
            for (int i = 0; i < L.N; ++i) {
                double bytes = i == L.N - 1 ? R : 0;
                for (int l = L.grenzen[size_t(i)]; l < L.grenzen[size_t(i + 1)]; ++l)
                    bytes += b[size_t(l)];
                std::snprintf(teil, sizeof teil,
                              "%s{\"karte\":%d,\"l0\":%d,\"l1\":%d,\"gewichteGB\":%.3f,\"anteil\":%.3f}",
                              i ? "," : "", o.karten[size_t(i)], L.grenzen[size_t(i)],
                              L.grenzen[size_t(i + 1)], bytes / 1e9, T > 0 ? bytes / T : 0.0);
                zeile += teil;
            }
            std::snprintf(teil, sizeof teil, "],\"summeGB\":%.3f}\n", T / 1e9);
            zeile += teil;
            kern::ausgeben("%s", zeile.c_str());
            std::fflush(stdout);
            return 0;
        }
    }
    // Modes and options this build does not serve are refused before anything is put on a card.
    if (o.dienst == 2) {
        if (o.tp == 0 || o.batch < 1 || o.batch > 16 || o.mtp > 1 || (o.mtp != 0 && o.batch > 8) ||
            o.stueck < 1)
            return ablehnen("--dienst 2 braucht --tp 1, --batch 1..16 (mit MTP 1..8), --stueck, --mtp 0/1");
    }
    if (o.dienst == 0 && o.batch >= 1) {
        // Pipelined decode runs on the pipeline set, which only K-quant or raw FFN weights form.
        if (o.pipdec && (o.mtp || !pipSatzGewollt(L)))
            return ablehnen("--pipdec braucht --tp 1 mit Q4_K/Q6_K (Pipeline-Prefill), ohne --mtp");
        if (o.tp == 0 || o.mtp > 1 || o.batch > 16 || (o.mtp != 0 && o.batch > 8) ||
            int(o.prompts.size()) < o.batch || (o.mtp != 0 && o.stueck < 1))
            return ablehnen("--batch braucht --tp, --mtp 0/1 (mit --stueck), 1..8 und so viele Prompts");
    }
    // The profile writes the cache rows of its position: it must lie inside the context.
    if (o.dienst == 0 && o.profil >= o.ctx) {
        std::fprintf(stderr, "--profil %d ausserhalb von --ctx %d\n", o.profil, o.ctx);
        return 2;
    }
    if (o.dienst == 3 && (o.graph != 0 || o.tp != 0 || o.stueck < 1 || o.mtp != 0 || o.batch > 0 || L.N < 2))
        return ablehnen("--dienst 3 braucht die Pipeline (ohne --tp/--mtp/--batch/--graph), --stueck und "
                        "mindestens 2 Karten");
    // A verification pass writes k + 1 rows into the activation and staging buffers of --stueck rows.
    if (!o.entwurf.empty() && o.stueck >= 1 && o.stueck < pruefZeilen(o)) {
        std::fprintf(stderr, "--stueck %d kleiner als die %d Pruefzeilen\n", o.stueck, pruefZeilen(o));
        return 2;
    }
    if (o.mtp && o.stueck >= 1 && o.stueck < mtpK(o) + 1) {
        std::fprintf(stderr, "--stueck %d kleiner als die %d Pruefzeilen\n", o.stueck, mtpK(o) + 1);
        return 2;
    }
    if (const int r = laden(L); r != 0)
        return r;
    if (o.dienst == 2)
        return dienst2(L);
    if (o.dienst == 3)
        return dienst3(L);
    if (o.dienst == 0 && o.profil >= 0)
        return profilAusgeben(L);
    if (o.dienst == 0 && o.batch >= 1)
        return batchLaeufe(L);
    if (o.dienst != 0)
        return zeilenModus(L);
    return einzelLaeufe(L);
}
