// The bookkeeping of one step of multi-token prediction on the card: the step checks two rows at once,
// the token chosen last (at pos) and the pending draft (at pos + 1), keeps the draft when the model's
// own choice after the first row equals it, repairs the DeltaNet states when it did not, feeds the
// prediction head and publishes its new draft. Everything lives in card memory and the control block,
// so the step replays as one graph.
//
// Control block: mtp[0] = 1 marks a pending draft in mtp[1] (the host seeds it the same way); the
// published draft c also stands in wahl[MAXPOS - 1 - c]. lokal: [0] the choice after row 0, [1] after
// row 1, [2] the new draft, [3] the draft checked in this step (-1 when none was pending). mDev: the
// number of accepted rows, 1 or 2. The prediction head's row that joins the hidden row of position i
// with the embedding of token i + 1 stands at position i + 1 in the head's cache.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_mtp_karte {

// Begins the step: posR = (pos, pos + 1), the pending draft into lokal[3] and tok[pos + 1] (without
// raising n), the step counter advanced.
void mtpStart(Steuer* st, int32_t* mSchritt, int32_t* pos, int32_t* posR, int32_t* lokal3, hipStream_t s);
// Embeds tok[pos[0] + r] into row r of x for r < anzahl.
void einbettenNDev(const uint8_t* tabelle, int n, Steuer* st, const int32_t* pos, int anzahl, float* x,
                   hipStream_t s, int typ = 8);
// Compares the draft with lokal[0], appends the accepted tokens, advances pos by mDev. Only card 0
// writes the control block; every card advances its own pos and mDev.
void mtpAnnahme(Steuer* st, int32_t* pos, const int32_t* lokal, int32_t* mDev, int karte, hipStream_t s);
// Copies anzahl floats from quelle to ziel when the draft was rejected (mDev 1).
void kopWenn(float* ziel, const float* quelle, uint64_t anzahl, const int32_t* mDev, hipStream_t s);
// The prediction head's position for its first (welche 0) or second (welche 1) pass.
void mtpPos(int32_t* mtpPos, const int32_t* pos, const int32_t* mDev, int welche, hipStream_t s);
// Copies row mDev - 1 of x (n floats a row) into hSel.
void zeile(const float* x, int n, const int32_t* mDev, float* hSel, hipStream_t s);
// Publishes the new draft: pending in mtp[0..1] and in wahl[MAXPOS - 1], then counts the published
// steps up in mtp[2].
void mtpVeroeff(Steuer* st, const int32_t* pos, const int32_t* entwurf, hipStream_t s);
// On a card without the prediction layer: waits until the step before this one has published its draft
// (mtp[2] reaches the steps this card began, *mSchritt), so that every card checks the same draft.
// A wait beyond one second of the cards' clock stores fehler 3 and gives up.
void entwurfAbwarten(Steuer* st, const int32_t* mSchritt, hipStream_t s);

} // namespace kern_mtp_karte
