// The update check: asks the source for a newer version, streams the package into a file beside the
// program (at most 512 MiB), tests it and hands it to the installation; then waits for the PC's runs
// and asks the event loop to restart.
#include "update/selbst.hpp"

#include "fassung.hpp"
#include "lib/json.hpp"
#include "lokal/lokal.hpp"
#include "update/protokoll.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace desktop::update {

namespace {

std::atomic<bool> laeuft{false};

constexpr size_t ANTWORT_GRENZE = 1 << 20;

struct Abruf {
    long status = 0;
    std::string fehler; // transport failure, empty when the transfer ended
};

struct Ziel {
    std::string* text = nullptr;
    std::ofstream* datei = nullptr;
    uint64_t grenze = 0;
    uint64_t menge = 0;
    bool zu_gross = false;
    bool schreibfehler = false;
};

size_t schreiben(char* daten, size_t, size_t n, void* nutzer) {
    auto* z = static_cast<Ziel*>(nutzer);
    if (z->menge + n > z->grenze) {
        z->zu_gross = true;
        return 0;
    }
    z->menge += n;
    if (z->text)
        z->text->append(daten, n);
    else if (!z->datei->write(daten, static_cast<std::streamsize>(n))) {
        z->schreibfehler = true;
        return 0;
    }
    return n;
}

Abruf holen(const std::string& adresse, Ziel& ziel) {
    Abruf a;
    CURL* c = curl_easy_init();
    if (!c) {
        a.fehler = "HTTP-Client nicht verfügbar";
        return a;
    }
    char puffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, adresse.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "zelta-os");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, puffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, schreiben);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ziel);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ziel.grenze));
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    if (ziel.zu_gross || rc == CURLE_FILESIZE_EXCEEDED)
        a.fehler = fmt::format("mehr als {} MiB", ziel.grenze >> 20);
    else if (ziel.schreibfehler)
        a.fehler = "Paketdatei nicht schreibbar";
    else if (rc != CURLE_OK)
        a.fehler = puffer[0] ? puffer : curl_easy_strerror(rc);
    curl_easy_cleanup(c);
    return a;
}

std::string text_von(const nlohmann::json& antwort, const char* name) {
    auto it = antwort.find(name);
    return it != antwort.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where the package lies while it is tested and put in place: beside the program file, so the
// installation renames within one file system.
std::filesystem::path paket_pfad() {
    return programm_pfad().parent_path() / ".zelta-paket";
}

} // namespace

bool update_laeuft() {
    return laeuft.load();
}

std::string stand_skript(std::string_view stand) {
    return fmt::format("window.zeltaUpdate && window.zeltaUpdate({})",
                       nlohmann::json(std::string(stand)).dump());
}

void stand_melden(const Schleife& schleife, std::string_view stand) {
    if (schleife.skript)
        schleife.skript(stand_skript(stand));
}

std::string quelle_waehlen(std::string_view basis, bool basis_ist_lokal) {
    const char* wert = std::getenv("ZELTA_UPDATE_QUELLE");
    if (wert && *wert)
        return wert;
    if (basis_ist_lokal)
        return std::string(HERSTELLER_QUELLE);
    // Request paths are appended to the source, which therefore ends without "/".
    while (basis.ends_with('/'))
        basis.remove_suffix(1);
    return std::string(basis);
}

void update_starten(std::string_view basis, bool basis_ist_lokal, Schleife schleife, bool still) {
    if (laeuft.exchange(true))
        return;
    std::string quelle = quelle_waehlen(basis, basis_ist_lokal);
    std::thread(update_faden, std::move(quelle), std::move(schleife), still).detach();
}

void update_starten(const std::string& basis, main::Proxy proxy, bool still) {
    Schleife schleife;
    schleife.skript = [proxy](std::string skript) {
        proxy.senden({main::Art::Skript, false, std::move(skript)});
    };
    schleife.neustart = [proxy] { proxy.senden({main::Art::UpdateNeustart}); };
    update_starten(basis, lokal::ist_lokale_adresse(basis), std::move(schleife), still);
}

void update_faden(std::string quelle, Schleife schleife, bool still) {
    Pruefergebnis r = pruefen_und_laden(quelle, schleife, still);
    if (!r.fehler && !r.installiert) {
        laeuft = false;
        return;
    }
    if (r.fehler) {
        laeuft = false;
        std::fputs(fmt::format("Update: {}\n", *r.fehler).c_str(), stderr);
        protokoll_schreiben(*r.fehler);
        if (!still)
            stand_melden(schleife, "fehler");
        return;
    }
    auto anzahl = [&] { return schleife.laeufe_anzahl ? schleife.laeufe_anzahl() : size_t{0}; };
    size_t gemeldet = anzahl();
    if (gemeldet != 0) {
        stand_melden(schleife, fmt::format("wartet:{}", gemeldet));
        while (true) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            size_t jetzt = anzahl();
            if (jetzt == 0)
                break;
            if (jetzt != gemeldet) {
                gemeldet = jetzt;
                stand_melden(schleife, fmt::format("wartet:{}", gemeldet));
            }
        }
    }
    stand_melden(schleife, "neustart");
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    if (schleife.neustart)
        schleife.neustart();
}

Pruefergebnis pruefen_und_laden(const std::string& quelle, const Schleife& schleife, bool still) {
    std::string text;
    Ziel ziel{&text, nullptr, ANTWORT_GRENZE};
    Abruf a =
        holen(fmt::format("{}/api/v1/updates/{}?von={}", quelle, desktop::PLATTFORM, desktop::FASSUNG), ziel);
    if (!a.fehler.empty())
        return {fmt::format("Update-Server: {}", a.fehler)};
    if (a.status >= 400 && a.status <= 599)
        return {fmt::format("Update-Server: HTTP {}", a.status)};
    nlohmann::json antwort = lib::json_fremd_lesen(text, 64);
    if (antwort.is_discarded())
        return {"Update-Server: Antwort ist kein JSON"};
    std::string version = antwort.is_object() ? text_von(antwort, "version") : std::string();
    // Only a newer version is taken: an offer of the same or an older one is no update.
    bool neu = antwort.is_object() && antwort.contains("neu") && antwort["neu"].is_boolean() &&
               antwort["neu"].get<bool>() && ist_neuer(version, desktop::FASSUNG);
    if (!neu)
        return still ? Pruefergebnis{} : Pruefergebnis{"keine neuere Fassung"};
    if (!still)
        stand_melden(schleife, "laedt");

    std::filesystem::path paket = paket_pfad();
    Abruf l;
    {
        std::ofstream aus(paket, std::ios::binary | std::ios::trunc);
        if (!aus)
            return {fmt::format("Laden: {} nicht schreibbar", paket.string())};
        Ziel datei{nullptr, &aus, PAKET_GRENZE};
        l = holen(quelle + text_von(antwort, "adresse"), datei);
        aus.close();
        if (l.fehler.empty() && !aus)
            l.fehler = "Paketdatei nicht schreibbar";
    }
    auto weg = [&] {
        std::error_code f;
        std::filesystem::remove(paket, f);
    };
    if (!l.fehler.empty() || (l.status >= 400 && l.status <= 599)) {
        weg();
        return {fmt::format("Laden: {}", l.fehler.empty() ? fmt::format("HTTP {}", l.status) : l.fehler)};
    }
    Fehltext f = paket_pruefen(version, paket, text_von(antwort, "sha256"), text_von(antwort, "signatur"),
                               pruefschluessel());
    if (!f)
        f = einsetzen(version, paket);
    weg();
    if (f)
        return {f};
    Pruefergebnis gut;
    gut.installiert = true;
    return gut;
}

} // namespace desktop::update
