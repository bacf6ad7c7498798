// The power brake: pauses after compute steps so that the cards stay near a target board power. This
// platform has no board-power library, so the brake always runs with the fixed factor festF
// (KVT_BREMSE_OHNE_ADL, default 0.5): each step of t ms is followed by a pause of t x festF ms.
#pragma once

#include <vector>

namespace kern {

// Starts the brake for the cards; true only when a power sampler runs, which it never does here.
bool bremseStarten(const std::vector<int>& karten);
void bremseStoppen();
// The factor while the brake is on, else 0.
double bremseStart();
// The pause after a step of the given milliseconds: step x factor, at most 250 ms; none below a
// factor of 0.3 or a pause below 0.5 ms.
void bremsePause(double schrittMs);
double bremseFestF();
// One board power reading in W; -1, since no card can be measured here.
double bremseKarteLesen(int karte);
// Milliseconds paused and number of pauses since the last start.
long bremsePausenMs();
long bremsePausenN();

} // namespace kern
