#pragma once
// Small pure rules over provider and model names and provider texts: default context windows,
// the large Claude family, reset times of rate-limit headers, a context limit named in an error
// text and the quantisation label of a local model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace modelle {

// Display name of a provider key ("xai" → "Grok"); other keys come back unchanged.
std::string anbieter_anzeigename(std::string_view anbieter);
// Default context window in tokens of a provider's model.
uint32_t kontext_standard(std::string_view anbieter, std::string_view modell);
// Opus or Sonnet, but no Haiku (case ignored).
bool ist_opus_oder_sonnet(std::string_view modell);
// A reset value as providers send it (seconds, epoch seconds, RFC 3339 time or a duration such as
// "1h30m") as UTC text with milliseconds; nullopt when it cannot be read.
std::optional<std::string> reset_zeit_normalisieren(std::string_view wert);
// A context limit named in a provider's error text.
std::optional<uint32_t> kontext_grenze_aus_fehler(std::string_view fehler);
// "Q4", "Q8" ... from a model name; nullopt when the name carries no such label.
std::optional<std::string> quant_stufe(std::string_view modell);

// The highest thinking level the model family offers that is not above the requested one; always
// one of low, medium, high, xhigh.
std::string denkstufe_bestimmen(std::string_view modell, std::string_view stufe);

// Context size of the model the local engine has loaded, as last reported (0: not reported).
void engine_kontext_setzen(uint32_t tokens);
uint32_t engine_kontext();
// The context size of an engine load report ("/v1/laden") whose "status" (else "zustand") is
// "geladen" or "bereit" and whose "kontext" is a whole number from 1 to 4294967295.
std::optional<uint32_t> engine_kontext_lesen(const nlohmann::json& bericht);

} // namespace modelle
