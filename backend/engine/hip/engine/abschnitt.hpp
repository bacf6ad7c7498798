// One card's share of the model for decoding: its weights, KV caches, DeltaNet states, activation
// buffers and stream, and the decode step of one token that runs entirely on the card's stream.
#pragma once

#include "formen.hpp"
#include "gewichte.hpp"
#include "hip-geraet.hpp"
#include "modellform.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// KVT_TP_ALLEIN (read once): the linear layer of a tensor-parallel card adds only its own partial
// product, so the cards' results part; for looking at one card's share.
bool tpAllein();

struct Abschnitt {
    int karte = 0;
    hipStream_t st = nullptr;
    KartenGewichte w;
    const kern::Modellform* c = nullptr;
    int maxPos = 0;
    int maxTok = 1; // rows of the activation buffers: the largest prefill block
    int kForm = 0;
    int vForm = 0;
    bool erste = true;

    float* x = nullptr;       // residual stream, dim floats
    float* proj = nullptr;    // projection row
    float* attnAus = nullptr; // rotated queries
    float* convAus = nullptr;
    float* dnAus = nullptr;
    int8_t* xq = nullptr;
    float* xs = nullptr;
    float* xroh = nullptr; // f32 twin of xq for BF16 models
    float* teil = nullptr;
    int32_t* teilIdx = nullptr;
    int32_t* pos = nullptr;
    float* logits = nullptr;
    float* attnTeil = nullptr;
    double* invFreq = nullptr;
    std::vector<uint16_t*> kc, vc;
    std::vector<float*> S, conv;

    // Tensor parallelism (tpN of 2 or more): the card's share, the group's ring, the exchange counter
    // and the partial-result buffer of the split products.
    int tpIndex = 0;
    int tpN = 1;
    TpAnteil tt{};
    TpRing* ring = nullptr;
    int32_t* seq = nullptr;
    float* tpSumme = nullptr;

    // Layer split: the hand-over blocks to the previous and the next card (null at the ends).
    Uebergabe* ueIn = nullptr;
    Uebergabe* ueAus = nullptr;

    Steuer* steuer = nullptr;          // device view of the control block
    const uint8_t* einb = nullptr;     // embedding table in pinned host memory
    const float* einbZusatz = nullptr; // image rows taken at image positions
    int einbTyp = 8;

    // Verification passes: the positions of their rows and one keep slot per row of every DeltaNet
    // layer's state and window.
    static constexpr int PRUEF_ZEILEN = 4;
    int32_t* posR = nullptr;
    std::vector<float*> Smerk, convMerk;

    // Multi-token prediction: the MTP layer's cache, its rows and position, the first position its
    // attention covers.
    uint16_t* kcM = nullptr;
    uint16_t* vcM = nullptr;
    float* mtpE = nullptr;
    float* mtpEH = nullptr;
    float* mtpX = nullptr;
    int32_t* posM = nullptr;
    int mtpErste = 0;

    // Importance accumulators of the prefill, four per layer (ein, aus, gu, runter), K floats each.
    std::vector<float*> imat;

    hipGraphExec_t graph = nullptr;
    bool aufnahme = false; // a step is being captured into `graph`

    // Batch slots: up to B requests decoding together. A slot holds one request's caches and states for
    // every layer of the section; belegen packs the active slots into rows 0 .. bA - 1 of the device
    // tables, which the batch step reads, so a captured step never needs the slot numbers.
    int B = 0;
    int bA = 0;
    std::vector<std::vector<uint16_t*>> kcB, vcB;
    std::vector<std::vector<float*>> SB, convB;
    std::vector<void*> platzBlock;
    uint16_t** kcTabB = nullptr;
    uint16_t** vcTabB = nullptr;
    float** STabB = nullptr;
    float** convTabB = nullptr;
    std::vector<Steuer*> steuerB;
    Steuer** steuerTabB = nullptr;
    int32_t* posB = nullptr;
    float* attnTeilB = nullptr;
    float* logitsB = nullptr;
    float* teilB = nullptr;
    int32_t* teilIdxB = nullptr;
    int ropeTab = 0; // 1 when an active request carries its own rotary position table
    uint8_t* belegH = nullptr;
    uint64_t belegKap = 0;
    hipGraphExec_t batchGraphB[2][17] = {};

    uint64_t kvBytesK() const;
    uint64_t kvBytesV() const;
    // One-time batch setup for at most B requests with their control blocks (device addresses); with
    // ohnePlatz the slots stay empty until platzReservieren.
    void batchAnlegen(int anzahl, const std::vector<Steuer*>& steuerListe, bool ohnePlatz);
    // Slot b's buffers as one block when the card keeps its reserve afterwards; false, with nothing
    // allocated, when it would not.
    bool platzReservieren(int b);
    void platzFreigeben(int b);
    // The single-request caches and states into slot b, whose next position becomes pos; waits.
    void platzEinlagern(int b, int p);
    // The active slots in row order with their positions; fills and uploads the tables, waits.
    void belegen(const std::vector<int>& aktiv, std::vector<int32_t> p);
    // One step of every active row, queued on st.
    void batchSchritt();
    // Makes sure the graph of the current (ropeTab, bA) exists; with starten also launches it.
    void batchGraphStarten(bool starten);
    // The layers of a batch pass over `zeilen` rows of `folgen` requests from row r0 on: z carries
    // everything but the layer's own tables, which are taken per layer; with stempel the phase stamps
    // are taken. A section without the output head leaves its last layer's sum unnormed.
    // With einzeln the mixers run row by row with the single-request kernels on the rows' slots.
    void batchSchichten(int zeilen, int folgen, const BatchZ& z, bool stempel, int r0 = 0,
                        bool einzeln = false);
    // The slot of batch row r: as belegen packed it, or r itself before any belegen.
    int zeilenPlatz(int r) const;
    void zeileMischen(const Schicht& s, size_t i, int r, const AttnForm& af, const DnForm& df);
    void batchSchrittEinzeln();

    // Pipeline decoding over a layer split: the batch is cut into groups of consecutive rows so that
    // the cards work on different groups at once. The hand-over records to the previous and the next
    // card, the counts of this section's sends and receives, one graph per (group, bA).
    UebB* uebEin = nullptr;
    UebB* uebAus = nullptr;
    int32_t* zaehlS = nullptr;
    int32_t* zaehlE = nullptr;
    hipGraphExec_t gruppenGraphB[3][17] = {};
    // The step of rows r0 .. r0 + n - 1: embedded on the first section or received from the previous
    // one, through the section's layers, then chosen on the last section or sent on.
    void gruppenSchritt(int r0, int n);
    // Makes sure the graph of (g, bA), captured for rows r0 .. r0 + n - 1, exists; with starten also
    // launches it. The same (g, bA) must always come with the same rows.
    void gruppenGraphStarten(int g, int r0, int n, bool starten);

    // Batch multi-token prediction: every step checks each request's drafts (one per request, or a
    // tree of alternative candidates while a single request is active) and drafts again with the MTP
    // layer on the section that holds it. Keeps of the DeltaNet states per draft row, the per-row
    // draft bookkeeping, the tree rows of the attention layers, the MTP layer's cache per slot and
    // its row buffers.
    bool mtpBatch = false;
    std::vector<float*> SmerkH, convMerkH;
    float** SmerkTabB = nullptr;
    float** convMerkTabB = nullptr;
    int32_t* schrittB = nullptr;
    int32_t* lokalB = nullptr;
    int32_t* mB = nullptr;
    int32_t* selB = nullptr;
    int32_t* posMR = nullptr;
    int32_t* startB = nullptr;
    std::vector<uint16_t*> baumK, baumV;
    std::vector<uint16_t*> kcMB, vcMB;
    uint16_t** kcMTabB = nullptr;
    uint16_t** vcMTabB = nullptr;
    float* mbE = nullptr;
    float* mbCE = nullptr;
    float* mbCH = nullptr;
    float* mbCat = nullptr;
    float* mbX = nullptr;
    float* mbH = nullptr;
    float* mbLog = nullptr;
    // Host side, per slot: the MTP window start and the step counter; the slots of the current rows.
    std::vector<int32_t> startH, schrittH;
    std::vector<int> belegt;
    hipGraphExec_t batchMtpGraphB[2][17] = {};
    // Candidates per request with bA active requests: 1 with two or more, the tree width with one.
    int baumBreite(int aktive) const;
    // Rows of the activation buffers a batch step with drafts needs for B requests.
    static int mtpBatchZeilen(int anzahl);
    // Setup after batchAnlegen, before any graph is captured.
    void mtpBatchAnlegen();
    // After platzEinlagern of a request prefilled with multi-token prediction: its MTP-layer cache
    // and window start into slot b, the slot's step counter cleared; waits.
    void mtpPlatzEinlagern(int b);
    void mtpBatchSchritt();
    void mtpBatchGraphStarten(bool starten);

    // The tensor-parallel step of the single request, captured once into tpGraph and then relaunched;
    // the measurement of the FFN rows runs the step directly.
    hipGraphExec_t tpGraph = nullptr;
    // Card time stamps of the step phases (KVT_TP_STEMPEL): 64 slots of STB stamps, slot by position.
    int64_t* stempelBuf = nullptr;
    void stempelAnlegen();
    void stempeln(const int32_t* p, int index);
    void tpSchritt();
    void tpGraphStarten();

    // The mean milliseconds of each kernel group of one decode step at position p over n passes, in
    // the group order of the profile; the position is set back to 0 afterwards.
    std::vector<std::pair<std::string, double>> profil(int p, int n);

    // Allocates the buffers, caches and states of the section on its card (current) and uploads the
    // rope table; every allocation is zero-filled.
    void kvAnlegen();
    // The two halves of kvAnlegen: the activation and scratch buffers for maxTok rows with the
    // position and the rope table, and the KV caches and DeltaNet states. A section that works on
    // another's caches (a prefill beside decoding) takes only the first.
    void aktivierungAnlegen();
    void cachesAnlegen();
    // The whole model on the current card as one section: weights, buffers, control block and
    // embedding table. False when the embedding table's type is not converted.
    bool einzelkarteLaden(const kern::GgufModell& modell, const kern::Modellform& form, int kontext);
    // The sequence's control block (pinned, positions as identity, the vocabulary size) and the
    // embedding table copied into pinned host memory; false for a table type the embedding does not
    // convert.
    bool sequenzAnlegen(const kern::GgufModell& modell);
    // Clears every DeltaNet state and window and the position: a new sequence starts from zero.
    void zustandLeeren();
    // KV heads the section's caches hold (its share in a tensor-parallel group).
    int kvKoepfe() const;
    // With KVT_KV_GENAU=0 a quantised cache is allocated at the f16 size; with KVT_KV_KANARIE the bytes
    // behind its exact size are filled with 0xFF, and abschnitt::kanariePruefen counts those changed.
    bool kanarieAn() const;
    // Counts the KV rows of positions 0 .. n - 1 holding NaN or Inf and prints one line under the name.
    void kvNanPruefen(int n, const char* name);
    // One decode step of the token at *pos, queued on st.
    void schritt();
    // Captures one step into a graph; graphStarten replays it.
    void graphAufnehmen();
    // Captures the work of koerper on st (thread-local capture, so other threads' launches stay out) into
    // ziel; the text names the instantiation in a failure report.
    void aufnehmen(hipGraphExec_t& ziel, const char* instanziierenText, const std::function<void()>& koerper);
    // The mixer of one row of layer i: attention with rope, or the three DeltaNet steps.
    void mischer1(const Schicht& s, size_t i, const AttnForm& af, const DnForm& df);
    // A product added into the residual stream: directly on one card, through the partial buffer and
    // the ring sum with a group.
    void linear1(const Matrix& m);
    // The same for n rows through the tile products.
    void linear(const Matrix& m, int n);
    void graphStarten();
    // Runs the prompt positions p0 .. p0 + n - 1 (n <= maxTok) through the section in one pass per layer;
    // on entry x holds the n input rows unless the section is first, on return the n output rows, and
    // on the last section the token after the block is chosen. dnChunk: block-wise delta rule.
    void prefill(int p0, int n, bool dnChunk);
    // Prefill diagnostics: the first row after every layer (KVT_X_DUMP) and its print up to a layer, and
    // the NaN watch of the last row (KVT_NAN_SCHICHT).
    float* dbgX = nullptr;
    void xDumpZeigen(int grenze);
    void nanPruefen(int l, int p0, int n);
    // The FFN dump of one layer (KVT_FFN_DUMP, KVT_FFN_SCHICHT): the normalised FFN input and the FFN's
    // contribution to the residual stream of every prefilled row, as bf16.
    float* ffnIn = nullptr;
    float* ffnX0 = nullptr;
    int ffnKap = 0;
    void ffnVorbereiten(int n);
    void ffnSchreiben(int n);
    // The importance accumulators on the card and the f32 rows the prefill squares into them.
    void imatAnlegen();
    // The logits of row r of x (kept by the last prefill) on this section's head, written to `logits`.
    void kopfZeile(int r);
    // Verification pass of `anzahl` rows (1 to 4) from position p: the tokens from the control block,
    // the choice after every row into wahl/wert at its position, the state after row j kept in slot j.
    void pruefen(int p, int anzahl);
    // The DeltaNet states of every layer from keep slot `platz`; the position becomes p.
    void zustandZurueck(int p, int platz);
    // A product over n rows added into the residual stream with the decode step's row products.
    void linearZeilen(const Matrix& m, int n);
    // The MTP layer's buffers on the section's card.
    void mtpAnlegen();
    // The attention form of the MTP layer: every head of the model, f16 cache, window from mtpErste.
    AttnForm mtpAttnForm() const;
    void mtpLeeren();
    uint64_t kvBytesM() const;
    // One MTP pass at position p from the hidden row h (the row of position p - 1); with kopf the draft
    // goes to draft slot d (wahl and wert at MAXPOS - 1 - d).
    void mtpSchritt(int p, const float* h, bool kopf, int d);
    // The MTP pass after its embedding and position: with zielWahl the draft argmax over the first vokab
    // vocabulary rows (0: all) goes to zielWahl/zielWert.
    void mtpKoerper(const float* h, int32_t* zielWahl, float* zielWert, int vokab);
    // The MTP pass with the token and position taken on the card (posM); with kopf the draft goes to
    // lokal[2] and wertM.
    void mtpKarteSchritt(const float* h, bool kopf);
    // The verification positions and the keep slots of every DeltaNet layer, made on first use.
    void merkAnlegen();

    // The card-resident MTP step of a tensor-parallel group, captured into mtpGraph (again when the
    // window start changed).
    int32_t* mDev = nullptr;
    int32_t* lokal = nullptr;
    int32_t* mSchrittDev = nullptr;
    float* hSel = nullptr;
    float* wertM = nullptr;
    // The prediction layer's hidden row summed over the cards (KVT_MTP_VOKALLE), and the zero row the
    // cards without the layer add.
    float* mtpH = nullptr;
    float* mtpNull = nullptr;
    hipGraphExec_t mtpGraph = nullptr;
    int mtpGraphErste = -1;
    void mtpGraphKoerper();
    void mtpGraphStarten(bool starten);

    int64_t sGroesse() const;
    int64_t convGroesse() const;
    AttnForm attnForm() const;
    DnForm dnForm() const;
};

namespace abschnitt {
// The compute-unit mask of a prefill stream: of n units (2n taken in pairs with paar) the share f,
// spread evenly over the card; gewaehlt counts the chosen units. Empty when f is not inside (0, 1).
std::vector<uint32_t> cuMaske(int n, double f, bool paar, int& gewaehlt);
// A stream of a section on the current card: a decode stream (hoch) at the greatest priority, a
// prefill stream at the least or on a share of the units (KVT_PF_CU); KVT_PRIO=0 makes plain
// non-blocking streams.
hipStream_t strom(bool hoch);
// Overwritten canary bytes of the section's caches, each buffer reported on standard error; 0 when the
// canary check is off.
uint64_t kanariePruefen(Abschnitt& a);
} // namespace abschnitt
