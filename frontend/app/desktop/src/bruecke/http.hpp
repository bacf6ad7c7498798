#pragma once
// One plain HTTP request of the desktop app outside the paired server's own transport: the relay to
// the local server and the tool downloads.
#include <cstdint>
#include <string>
#include <vector>

namespace desktop::http {

struct Anfrage {
    std::string url;
    std::vector<std::string> kopf;        // "Name: wert"
    const std::string* koerper = nullptr; // POST body when given, else GET
    long sekunden = 30;
    bool umleitungen = false;         // follow redirects (to https only)
    uint64_t hoechstens = UINT64_MAX; // bytes of the answer taken; more ends the transfer
    bool ohne_proxy = false;          // ignore the system's proxy settings
};

struct Antwort {
    bool verbunden = false; // the transfer ran without a transport error
    long status = 0;        // 0 when no answer head came
    std::string koerper;
    std::string fehler; // the transport's error text
};

Antwort ausfuehren(const Anfrage& anfrage);

} // namespace desktop::http
