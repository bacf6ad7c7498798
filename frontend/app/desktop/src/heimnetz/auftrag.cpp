// The executor of the home-network jobs: the job kind chosen by "aktion", the small jobs (TCP and
// HTTP probes, adb, measuring) carried out here, the others handed to their own files. Every job
// ends with exactly one outcome; nothing throws out of it.
#include "heimnetz/auftrag.hpp"
#include "heimnetz/heimnetz.hpp"

#include "basis/basis.hpp"
#include "geraet.hpp"
#include "lib/lib.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <curl/curl.h>
#include <fmt/format.h>

namespace desktop::heimnetz {

namespace {

using nlohmann::json;

constexpr size_t HTTP_KOERPER_MAX = 16000;

// ---- tcp ----

Ausgang tcp(const json& auftrag) {
    auto host = lib::text_getrimmt(auftrag, "host");
    if (!host)
        return misserfolg("host fehlt");
    auto geprueft = private_adresse(*host);
    if (auto* f = std::get_if<std::string>(&geprueft))
        return misserfolg(std::move(*f));
    const in_addr adresse = std::get<in_addr>(geprueft);
    const json* port = auftrag.contains("port") ? &auftrag["port"] : nullptr;
    // A whole JSON number: written with a fraction or exponent, or as text, it is no port.
    const int64_t wert = !port || !port->is_number_integer() ? 0
                         : port->is_number_unsigned()
                             ? int64_t(std::min<uint64_t>(port->get<uint64_t>(), 70000))
                             : port->get<int64_t>();
    if (wert < 1 || wert > 65535)
        return misserfolg("port fehlt");
    const uint16_t nummer = static_cast<uint16_t>(wert);
    const std::string ziel = punktform(adresse) + ":" + std::to_string(nummer);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nummer);
    sa.sin_addr = adresse;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return erfolg(ziel + " ist zu / nicht erreichbar (" + std::strerror(errno) + ")");
    int fehler = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fehler = errno;
        if (fehler == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int bereit = ::poll(&p, 1, 3000);
            if (bereit == 1) {
                socklen_t l = sizeof fehler;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &fehler, &l) != 0)
                    fehler = errno;
            } else {
                fehler = bereit == 0 ? ETIMEDOUT : errno;
            }
        }
    }
    ::close(fd);
    if (fehler == 0)
        return erfolg(ziel + " ist offen");
    return erfolg(ziel + " ist zu / nicht erreichbar (" + std::strerror(fehler) + ")");
}

// ---- http ----

// Visible ASCII and tab only; anything else makes the header count as missing.
bool kopf_sauber(std::string_view wert) {
    return std::all_of(wert.begin(), wert.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

struct HttpEmpfang {
    std::string kopf; // the head of the last answer (a 1xx head is replaced by the next)
    std::string koerper;
    size_t grenze = HTTP_KOERPER_MAX;
};

size_t kopf_zeile(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto* e = static_cast<HttpEmpfang*>(nutzer);
    const std::string_view zeile(daten, groesse * anzahl);
    if (zeile.starts_with("HTTP/"))
        e->kopf.clear();
    e->kopf.append(zeile);
    return zeile.size();
}

size_t koerper_teil(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto* e = static_cast<HttpEmpfang*>(nutzer);
    const size_t n = groesse * anzahl;
    const size_t platz = e->grenze - std::min(e->grenze, e->koerper.size());
    e->koerper.append(daten, std::min(n, platz));
    return n > platz ? 0 : n; // past the limit the transfer ends; what came stays
}

} // namespace

std::variant<HttpErgebnis, std::string> http_holen(const std::string& url, const std::string* post_koerper,
                                                   long sekunden, size_t grenze, const char* inhaltstyp) {
    CURL* c = curl_easy_init();
    if (!c)
        return std::string("HTTP-Client lässt sich nicht anlegen");
    HttpEmpfang e;
    e.grenze = grenze;
    char fehlertext[CURL_ERROR_SIZE] = {};
    curl_slist* koepfe = nullptr;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, sekunden);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, fehlertext);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, kopf_zeile);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &e);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, koerper_teil);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &e);
    if (post_koerper) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_koerper->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post_koerper->size()));
        // The body goes as it is: no content type of curl's own, no 100-continue wait.
        const std::string typ =
            std::string("Content-Type:") + (inhaltstyp ? " " : "") + (inhaltstyp ? inhaltstyp : "");
        koepfe = curl_slist_append(koepfe, typ.c_str());
        koepfe = curl_slist_append(koepfe, "Expect:");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, koepfe);
    }
    const CURLcode ergebnis = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    curl_slist_free_all(koepfe);
    // A body cut at the limit or broken off after the head is still an answer.
    if (status == 0 || (ergebnis != CURLE_OK && ergebnis != CURLE_WRITE_ERROR && e.kopf.empty()))
        return std::string(fehlertext[0] ? fehlertext : curl_easy_strerror(ergebnis));
    return HttpErgebnis{status, std::move(e.kopf), std::move(e.koerper)};
}

namespace {

Ausgang http(const json& auftrag) {
    auto url = lib::text_getrimmt(auftrag, "url");
    if (!url)
        return misserfolg("url fehlt");
    auto ziel = http_ziel_pruefen(*url);
    if (ziel.index() == 1)
        return misserfolg(std::get<1>(std::move(ziel)));
    std::string methode = lib::text_getrimmt(auftrag, "methode").value_or("GET");
    std::transform(methode.begin(), methode.end(), methode.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string koerper = lib::text_getrimmt(auftrag, "body").value_or("");
    if (methode != "GET" && methode != "POST")
        return misserfolg("Methode " + methode + " nicht erlaubt");
    auto antwort = http_holen(*url, methode == "POST" ? &koerper : nullptr, 15, HTTP_KOERPER_MAX);
    if (auto* f = std::get_if<std::string>(&antwort))
        return misserfolg("keine Antwort: " + *f);
    auto& a = std::get<HttpErgebnis>(antwort);
    std::string typ = kopf_wert(a.kopf, "content-type");
    if (!kopf_sauber(typ))
        typ.clear();
    std::string ort;
    if (std::string l = kopf_wert(a.kopf, "location"); !l.empty() && kopf_sauber(l))
        ort = "\nLocation: " + l;
    return erfolg(text_kuerzen(fmt::format("HTTP {} {}\nContent-Type: {}{}\n\n{}", a.status,
                                           statustext(a.status), typ, ort, utf8_ersetzt(a.koerper))));
}

// ---- adb ----

Ausgang adb(const json& auftrag) {
    auto befehl = lib::text_getrimmt(auftrag, "befehl");
    if (!befehl)
        return misserfolg("befehl fehlt");
    if (befehl->find_first_of("\n\r$&();<>\\`|") != std::string::npos)
        return misserfolg("Sonderzeichen im adb-Befehl nicht erlaubt");
    // The command's words become arguments one by one: no shell ever sees them.
    std::vector<std::string> woerter;
    for (size_t i = 0; i < befehl->size();) {
        while (i < befehl->size() && std::isspace(static_cast<unsigned char>((*befehl)[i])))
            ++i;
        const size_t anfang = i;
        while (i < befehl->size() && !std::isspace(static_cast<unsigned char>((*befehl)[i])))
            ++i;
        if (i > anfang)
            woerter.push_back(befehl->substr(anfang, i - anfang));
    }
    auto ziel = lib::text_getrimmt(auftrag, "ziel");
    if (!ziel)
        return adb_ausfuehren(woerter);
    const size_t d = ziel->find(':');
    const std::string host = ziel->substr(0, d);
    const std::string port = d == std::string::npos ? "5555" : ziel->substr(d + 1);
    auto geprueft = private_adresse(host);
    if (auto* f = std::get_if<std::string>(&geprueft))
        return misserfolg(std::move(*f));
    const std::string geraet = host + ":" + port;
    (void)adb_ausfuehren({"connect", geraet});
    woerter.insert(woerter.begin(), {"-s", geraet});
    return adb_ausfuehren(woerter);
}

// ---- messen ----

Ausgang messen() {
    // localtime_r reads the zone from TZ or /etc/localtime, both out of the tz database.
    const std::time_t jetzt = std::time(nullptr);
    std::tm t{};
    ::tzset();
    ::localtime_r(&jetzt, &t);
    std::vector<std::pair<std::string, std::string>> paare = {
        {"Uhrzeit", fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)},
        {"PC-Name", rechnername()}};
    for (auto& p : pc_daten())
        paare.push_back(std::move(p));
    std::string text;
    for (const auto& [name, wert] : paare)
        text += (text.empty() ? "" : "\n") + name + ": " + wert;
    return erfolg(std::move(text));
}

} // namespace

Ausgang adb_ausfuehren(const std::vector<std::string>& argumente) {
    auto befehl = geraet::befehl_neu("adb");
    befehl.argumente = argumente;
    befehl.umgebung = basis::umgebung_uebernehmen({"PATH", "HOME", "LANG", "TMPDIR", "ANDROID_SDK_HOME"});
    befehl.zeitlimit = std::chrono::seconds(30);
    befehl.behalten_max = size_t{1} << 20;
    const auto e = basis::prozess_ausfuehren(befehl);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return misserfolg("adb ist auf diesem PC nicht installiert (nicht im PATH).");
    if (e.ende != basis::ProzessEnde::beendet)
        return misserfolg("adb: Zeitlimit (30 s)");
    std::string text = text_kuerzen(utf8_ersetzt(e.ausgabe) + utf8_ersetzt(e.fehlerausgabe));
    return {e.exit_code == 0, std::move(text)};
}

Ausgang auftrag_ausfuehren(const json& auftrag) {
    const std::string aktion = lib::text_getrimmt(auftrag, "aktion").value_or("");
    try {
        if (aktion == "tcp")
            return tcp(auftrag);
        if (aktion == "http")
            return http(auftrag);
        if (aktion == "adb")
            return adb(auftrag);
        if (aktion == "messen")
            return messen();
        if (aktion == "scan")
            return scan_ausfuehren(auftrag);
        if (aktion == "shell")
            return shell_ausfuehren(auftrag);
        if (aktion == "engine_laden" || aktion == "engine_stand" || aktion == "engine_modelle" ||
            aktion == "engine_starten")
            return engine_auftrag(aktion, auftrag);
    } catch (const std::exception& e) {
        return misserfolg(e.what());
    }
    return misserfolg("Aktion „" + aktion + "“ unbekannt");
}

} // namespace desktop::heimnetz
