#pragma once
// What the routes of the extension share inside this folder.
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace browser_ext {

// The Origin header when every byte is visible ASCII or a tab; else the empty text.
std::string herkunft(const http::Anfrage& anfrage);
// Equal lengths are compared over all bytes, so the time does not tell where they differ.
bool gleich(std::string_view a, std::string_view b);
// The request came from this machine (a loopback peer) and names this server by a loopback host with
// the port it came in on: 127.0.0.1, localhost or [::1], case ignored.
bool host_ist_lokal(const http::Anfrage& anfrage);
// What the desktop-only routes answer on another deployment.
inline constexpr const char* NUR_APP =
    "Das geht nur mit verbundener Zelta-App auf dem Gerät; Desktop-App öffnen und anmelden.";

// The routes, each as its handler.
http::Antwort app_link(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort pc_link(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort koppeln(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort pc_koppeln(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort browser_status(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort vorbereiten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort oeffnen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort pc_status(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort relay(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort paket_info(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort paket_zip(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort app_windows_info(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort app_windows_datei(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

} // namespace browser_ext
