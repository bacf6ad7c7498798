#pragma once
// The app's version text: sent to the server child, compared with a running server's "app", printed
// by the probe and written into every desktop log line and laeuft.json.
namespace desktop {
inline constexpr const char* FASSUNG = "0.3.50";
// The platform word of this build (laeuft.json, the start script, the update path).
inline constexpr const char* PLATTFORM = "linux";
} // namespace desktop
