// The bookkeeping of a batch step with drafts: B sequences with u drafted rows each (rows = B (u + 1)),
// row r of sequence r / (u + 1). With u = 1 row 1 is the single draft; with u >= 2 (tree mode) rows
// 1 .. u are alternative candidates for the position after row 0.
//
// lokalB per sequence (MTP_LB ints): 0 .. 3 the draft or candidates of the check, lbOffen 1 while they
// are valid, lbWahl + j the model's choice after row j. selB: 0 when no draft held, else the accepted
// row j (1 .. u); mB: the accepted rows, 1 or 2. The DeltaNet snapshots follow dnConvB/dnSchrittB:
// with u = 1 slot 0 holds the state after row 0 and is restored when the draft failed; in tree mode
// the live state is the one after row 0 and slot j - 1 the one after candidate j, restored when it
// held. The prediction head's row that joins the hidden row of position i with the embedding of token
// i + 1 stands at position i + 1; the control block's mtp[0] = 1 marks pending drafts in mtp[1 .. u],
// also in wahl[MAXPOS - 1 - c].
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_batch_mtp {

// Begins the step of every sequence: the pending drafts from the control block into lokalB (or none),
// the first draft into tok[pos + 1] for the embedding, the step counter advanced.
void mtpStartB(Steuer* const* list, int32_t* schrittB, int32_t* posB, int32_t* lokalB, int B, int u,
               hipStream_t s);
// Embeds the rows: row r of sequence s takes the token of its position (tokPos[r], else pos[s] + r %
// nTok) from the control block; tree candidates take their token from kandidaten.
void einbettenNDevB(const uint8_t* tabelle, int n, Steuer* const* list, const BatchZ* z, int rows, float* x,
                    hipStream_t s, int typ = 8);
// Decides every sequence's check, appends the accepted tokens (card 0 only) and advances posB.
void mtpAnnahmeB(Steuer* const* list, int32_t* posB, const int32_t* lokalB, int32_t* mB, int32_t* selB,
                 int karte, int B, int u, hipStream_t s);
// Per sequence: copies anzahl floats from the snapshot slot that selB names back into ziele[s].
void kopWennB(float* const* ziele, float* const* quellen, uint64_t anzahl, const int32_t* selB, int u, int B,
              hipStream_t s);
// Tree mode: the accepted candidate's key and value rows into the sequence's caches (f16, head-major,
// positions from 0) at the position after row 0.
void kvBaumB(uint16_t* const* kc, uint16_t* const* vc, const uint16_t* baumK, const uint16_t* baumV,
             const int32_t* posB, const int32_t* selB, int nTok, int nKv, int hd, int maxPos, int B,
             hipStream_t s);
// The u best tokens of each sequence's row of logits (lowest id on ties) as its next candidates.
void topkB(const float* logits, int V, int B, int u, int32_t* lokalB, hipStream_t s);
// The positions of the prediction head's two rows per sequence.
void mtpPosB(int32_t* posMR, const int32_t* posB, const int32_t* mB, int B, hipStream_t s);
// The head's two hidden rows per sequence: row 0 of the step and the accepted row.
void mtpEingangB(const float* x, int n, const int32_t* selB, int nTok, float* out, int B, hipStream_t s);
// Row r of out: row r of a followed by row r of b.
void verketten(const float* a, const float* b, int n, int rows, float* out, hipStream_t s);
// Row r of out: row 2r + 1 of in.
void jedeZweite(const float* in, int n, int rows, float* out, hipStream_t s);
// Finishes each sequence's argmax over its 256 partials as its next single draft.
void entwurfB(const float* teilB, const int32_t* teilIdxB, int B, int32_t* lokalB, hipStream_t s);
// Publishes each sequence's draft or candidates to its control block.
void mtpVeroeffB(Steuer* const* list, const int32_t* posB, const int32_t* lokalB, int B, int u,
                 hipStream_t s);
// The pipeline hand-over of a batch, counted by the cards' own counters.
void sendenB(const float* x, int anzahl, UebB* ueb, int32_t* zaehlS, Steuer* st, hipStream_t s);
void empfangenB(UebB* ueb, int anzahl, int32_t* zaehlE, float* x, Steuer* st, hipStream_t s);
// Finishes each row's argmax and takes the winner into list[r] at pos[r] as the greedy choice does.
void argmaxSchreibenB(const float* teilB, const int32_t* teilIdxB, Steuer* const* list, const int32_t* pos,
                      int rows, hipStream_t s);

} // namespace kern_batch_mtp
