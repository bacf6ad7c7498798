// The notice bar (`--hinweis`): while an agent operates the screen, a bar at the top of the primary
// monitor says so and offers a stop button. The server's screen tool reads "stopp" from its standard
// output and ends it with the line "ende" on its standard input.
#pragma once

#include <string>
#include <string_view>

namespace desktop::hinweis {

inline constexpr std::string_view STANDARD_TEXT = "Zelta steuert den Bildschirm";
inline constexpr std::string_view STANDARD_KNOPF = "Stopp";

// The mode: runs the bar until "ende", the end of input or a close request (exit code 0); 1 with a
// line on standard error when the window or its web view cannot be built.
int hinweis_modus(const std::string& text, const std::string& knopf);

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; quotes stay.
std::string html_maskieren(std::string_view text);

// The bar's page with both texts escaped.
std::string seite_bauen(std::string_view text, std::string_view knopf);

} // namespace desktop::hinweis
