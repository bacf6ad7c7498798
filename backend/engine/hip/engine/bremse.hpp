// The power brake: pauses after compute steps so that the cards stay near a target board power. A
// sampler thread reads each card's board power every TAKT milliseconds through the board-power library
// (here the stand-in of `leistung`) and adapts one factor; after each step of t ms the engine sleeps
// t x factor ms. When the power cannot be measured the brake runs with the fixed factor festF
// (KVT_BREMSE_OHNE_ADL, default 0.5). Settings: KVT_BREMSE (0: off), KVT_BREMSE_SPITZE (380 W),
// KVT_BREMSE_MITTEL (330 W), KVT_BREMSE_TAKT (25 ms, at least 10), KVT_BREMSE_START (start factor),
// KVT_BREMSE_LOG (record file, written once a second; unset: no record).
#pragma once

#include <vector>

namespace kern {

// Starts the brake for the cards (HIP device indexes); true when the power sampler runs, false when
// the brake is off or runs with the fixed factor.
bool bremseStarten(const std::vector<int>& karten);
// Stops the sampler (waiting at most 2 s for it) and releases the library.
void bremseStoppen();
// The factor while the brake is on, else 0.
double bremseStart();
// The pause after a step of the given milliseconds: step x factor, at most 250 ms; none below a
// factor of 0.3 or a pause below 0.5 ms.
void bremsePause(double schrittMs);
double bremseFestF();
// One board power reading of card `karte` of the running brake in W; -1 when none of its adapters
// gives one in 0 .. 900.
double bremseKarteLesen(int karte);
// Milliseconds paused and number of pauses since the last start.
long bremsePausenMs();
long bremsePausenN();

// One pass of the sampler's rule: from the factor g, the largest power f of the pass (negative when no
// card answered) and the smoothed peak d (0 before the first pass), the next factor in 0 .. 3; d is
// updated.
double bremseRegel(double g, double f, double& d, double spitze, double mittel, int taktMs);

} // namespace kern
