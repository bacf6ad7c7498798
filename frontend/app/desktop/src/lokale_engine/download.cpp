#include "lokale_engine/download.hpp"

#include "bruecke/bruecke.hpp"
#include "engine_kern/grafikkarte.hpp"
#include "lokale_engine/katalog.hpp"
#include "update/protokoll.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace desktop::lokale_engine {

std::atomic<bool> DOWNLOAD_LAEUFT{false};
std::atomic<bool> DOWNLOAD_ABBRECHEN{false};

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const NICHT_FREI = "Für dieses Konto ist die lokale Engine nicht freigegeben.";
const char* const STANDARD_ID = "qwen3.8-27b-lokal-q4";
constexpr size_t PUFFER = 1048576;
constexpr uint64_t RESERVE = 1073741824ull;
constexpr long FRIST_S = 15;

std::mutex stand_sperre;
DownloadStand stand_wert;

struct CurlLoescher {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlLoescher>;

struct KopfLoescher {
    void operator()(curl_slist* k) const { curl_slist_free_all(k); }
};
using Kopf = std::unique_ptr<curl_slist, KopfLoescher>;

struct DateiSchliesser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Datei = std::unique_ptr<std::FILE, DateiSchliesser>;

// A blocking client for one request to the paired server: TLS verified, no redirects (the token must
// not follow one to another host), 15 s to connect and at most 15 s without a byte.
std::variant<Curl, std::string> http_client(char* fehlerpuffer) {
    Curl c(curl_easy_init());
    if (!c)
        return std::string("Der HTTP-Client lässt sich nicht anlegen.");
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, FRIST_S);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, FRIST_S);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, fehlerpuffer);
    return c;
}

// The request head: the account's token, and the resume offset when there is one.
Kopf kopf_bauen(const std::string& token, uint64_t ab) {
    curl_slist* k = curl_slist_append(nullptr, fmt::format("authorization: Bearer {}", token).c_str());
    if (ab > 0)
        k = curl_slist_append(k, fmt::format("range: bytes={}-", ab).c_str());
    return Kopf(k);
}

std::string curl_text(CURLcode rc, const char* puffer) {
    return puffer[0] ? std::string(puffer) : std::string(curl_easy_strerror(rc));
}

int prozent(uint64_t teil, uint64_t gesamt) {
    const unsigned __int128 p = static_cast<unsigned __int128>(teil) * 100u / gesamt;
    return static_cast<int>(std::min<unsigned __int128>(p, 100u));
}

std::optional<uint64_t> dateigroesse(const fs::path& p) {
    std::error_code f;
    if (!fs::is_regular_file(p, f))
        return std::nullopt;
    const uint64_t n = fs::file_size(p, f);
    return f ? std::nullopt : std::optional<uint64_t>(n);
}

void zustand(const std::string& id, const char* art, int p) {
    stand_setzen(DownloadStand{id, std::nullopt, art, p});
}

// Replaces the stored catalogue through a temporary file and a rename, so that the state report never
// reads half of it. Failures are ignored: the stored copy only serves later reports.
void meta_schreiben(const json& antwort) {
    const fs::path ziel = meta_pfad();
    const fs::path neu = ziel.string() + ".neu";
    std::error_code f;
    fs::create_directories(ziel.parent_path(), f);
    {
        std::ofstream aus(neu, std::ios::binary | std::ios::trunc);
        aus << antwort.dump();
        aus.close();
        if (!aus) {
            fs::remove(neu, f);
            return;
        }
    }
    fs::rename(neu, ziel, f);
    if (f)
        fs::remove(neu, f);
}

size_t text_sammeln(char* daten, size_t g, size_t n, void* ziel) {
    auto* text = static_cast<std::string*>(ziel);
    if (text->size() + g * n > (64u << 20))
        return 0;
    text->append(daten, g * n);
    return g * n;
}

// One file's fetch into its partial file.
struct Abruf {
    CURL* c = nullptr;
    const ModellDatei* f = nullptr;
    fs::path teil;
    uint64_t have = 0;
    const std::string* id = nullptr;
    uint64_t erledigt = 0, gesamt = 1;
    std::vector<char>* puffer = nullptr;

    Datei datei;
    bool geoeffnet = false;
    long status = 0;
    uint64_t geschrieben = 0; // bytes in the partial file, flushed or buffered
    enum class Halt { nein, abgebrochen, zu_lang, status, schreiben, oeffnen } halt = Halt::nein;
    std::string fehler;

    bool oeffnen() {
        const bool anhaengen = status == 206;
        datei.reset(std::fopen(teil.c_str(), anhaengen ? "ab" : "wb"));
        if (!datei) {
            fehler = std::strerror(errno);
            halt = Halt::oeffnen;
            return false;
        }
        // The one 1 MiB buffer of the run carries the writes to disk.
        std::setvbuf(datei.get(), puffer->data(), _IOFBF, puffer->size());
        geoeffnet = true;
        geschrieben = anhaengen ? have : 0;
        zustand(*id, "laedt", prozent(geschrieben + erledigt, gesamt));
        return true;
    }
};

size_t teil_schreiben(char* daten, size_t g, size_t n, void* ziel) {
    auto* a = static_cast<Abruf*>(ziel);
    const size_t menge = g * n;
    if (!a->geoeffnet) {
        curl_easy_getinfo(a->c, CURLINFO_RESPONSE_CODE, &a->status);
        if (a->status != 200 && a->status != 206) {
            a->halt = Abruf::Halt::status;
            return 0;
        }
        if (!a->oeffnen())
            return 0;
    }
    if (DOWNLOAD_ABBRECHEN.load()) {
        a->halt = Abruf::Halt::abgebrochen;
        return 0;
    }
    // A server sending more than the catalogue lists is stopped here, before a byte too many lands.
    if (a->geschrieben + menge > a->f->bytes) {
        a->halt = Abruf::Halt::zu_lang;
        return 0;
    }
    if (std::fwrite(daten, 1, menge, a->datei.get()) != menge) {
        a->fehler = std::strerror(errno);
        a->halt = Abruf::Halt::schreiben;
        return 0;
    }
    a->geschrieben += menge;
    zustand(*a->id, "laedt", prozent(a->geschrieben + a->erledigt, a->gesamt));
    return menge;
}

int fortschritt_pruefen(void* ziel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* a = static_cast<Abruf*>(ziel);
    if (DOWNLOAD_ABBRECHEN.load()) {
        a->halt = Abruf::Halt::abgebrochen;
        return 1;
    }
    return 0;
}

std::string hex(const unsigned char* d, unsigned n) {
    static const char* const ZIFFERN = "0123456789abcdef";
    std::string aus;
    aus.reserve(2 * n);
    for (unsigned i = 0; i < n; ++i) {
        aus.push_back(ZIFFERN[d[i] >> 4]);
        aus.push_back(ZIFFERN[d[i] & 15]);
    }
    return aus;
}

std::optional<std::string> datei_holen(const std::string& basis, const std::string& token,
                                       const ModellDatei& f, const fs::path& ziel, const std::string& id,
                                       uint64_t erledigt, uint64_t gesamt, std::vector<char>& puffer) {
    const fs::path teil = ziel / fmt::format("{}.teil", f.name);
    uint64_t have = dateigroesse(teil).value_or(0);
    std::error_code ef;
    if (have > f.bytes) {
        fs::remove(teil, ef);
        have = 0;
    }
    if (have < f.bytes) {
        char fehlerpuffer[CURL_ERROR_SIZE] = {};
        auto client = http_client(fehlerpuffer);
        if (auto* text = std::get_if<std::string>(&client))
            return *text;
        CURL* c = std::get<Curl>(client).get();
        const std::string url = basis + "/api/v1/lokale-engine/datei/" + f.name;
        const Kopf kopf = kopf_bauen(token, have);
        puffer.resize(PUFFER);
        Abruf a;
        a.c = c;
        a.f = &f;
        a.teil = teil;
        a.have = have;
        a.id = &id;
        a.erledigt = erledigt;
        a.gesamt = gesamt;
        a.puffer = &puffer;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf.get());
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(PUFFER));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, teil_schreiben);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, fortschritt_pruefen);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &a);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        const CURLcode rc = curl_easy_perform(c);
        if (a.status == 0)
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
        // What arrived stays in the partial file for a later resume.
        if (a.datei && std::fflush(a.datei.get()) != 0 && a.halt == Abruf::Halt::nein) {
            a.fehler = std::strerror(errno);
            a.halt = Abruf::Halt::schreiben;
        }
        a.datei.reset();
        switch (a.halt) {
        case Abruf::Halt::abgebrochen:
            return std::string("abgebrochen");
        case Abruf::Halt::zu_lang:
            fs::remove(teil, ef);
            return fmt::format("Prüfsumme von {} stimmt nicht – Datei verworfen.", f.name);
        case Abruf::Halt::schreiben:
            return "Schreiben fehlgeschlagen: " + a.fehler;
        case Abruf::Halt::oeffnen:
            return a.fehler;
        case Abruf::Halt::status:
        case Abruf::Halt::nein:
            break;
        }
        if (a.status == 0)
            return "Server nicht erreichbar: " + curl_text(rc, fehlerpuffer);
        if (a.status == 403)
            return std::string(NICHT_FREI);
        if (a.status != 200 && a.status != 206)
            return fmt::format("Server lehnt den Download ab ({}).", a.status);
        if (rc != CURLE_OK)
            return "Download unterbrochen: " + curl_text(rc, fehlerpuffer);
        if (!a.geoeffnet) {
            // An empty body never opened the partial file.
            if (!a.oeffnen())
                return a.fehler;
            a.datei.reset();
        }
        if (a.geschrieben != f.bytes)
            return fmt::format("Download unvollständig ({} von {} Byte).", a.geschrieben, f.bytes);
    }

    // The check: a second pass over the file with the same buffer.
    Datei ein(std::fopen(teil.c_str(), "rb"));
    if (!ein)
        return std::string(std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return std::string("SHA-256 nicht verfügbar.");
    puffer.resize(PUFFER);
    uint64_t gehasht = 0;
    for (;;) {
        if (DOWNLOAD_ABBRECHEN.load())
            return std::string("abgebrochen");
        const size_t n = std::fread(puffer.data(), 1, PUFFER, ein.get());
        if (n == 0) {
            if (std::ferror(ein.get()))
                return std::string(std::strerror(errno));
            break;
        }
        EVP_DigestUpdate(md.get(), puffer.data(), n);
        gehasht += n;
        zustand(id, "pruefen", prozent(gehasht + erledigt, gesamt));
    }
    ein.reset();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned laenge = 0;
    EVP_DigestFinal_ex(md.get(), digest, &laenge);
    if (hex(digest, laenge) != f.sha256) {
        fs::remove(teil, ef);
        return fmt::format("Prüfsumme von {} stimmt nicht – Datei verworfen.", f.name);
    }
    fs::rename(teil, ziel / f.name, ef);
    if (ef)
        return "Umbenennen fehlgeschlagen: " + ef.message();
    return std::nullopt;
}

} // namespace

std::optional<DownloadStand> stand_lesen() {
    std::lock_guard l(stand_sperre);
    if (!stand_wert.modell)
        return std::nullopt;
    return stand_wert;
}

void stand_setzen(DownloadStand stand) {
    std::lock_guard l(stand_sperre);
    stand_wert = std::move(stand);
}

std::optional<uint64_t> freier_platz(const fs::path& ordner) {
    struct statvfs s {};
    if (::statvfs(ordner.c_str(), &s) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
}

std::optional<DownloadFehler> herunterladen(const std::string& server, const std::string& token,
                                            const fs::path& ziel, const std::string& modell) {
    std::string basis = server;
    while (!basis.empty() && basis.back() == '/')
        basis.pop_back();

    json antwort;
    {
        char fehlerpuffer[CURL_ERROR_SIZE] = {};
        auto client = http_client(fehlerpuffer);
        if (auto* text = std::get_if<std::string>(&client))
            return DownloadFehler{*text, "fehler"};
        CURL* c = std::get<Curl>(client).get();
        const std::string url = basis + "/api/v1/lokale-engine";
        const Kopf kopf = kopf_bauen(token, 0);
        std::string koerper;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf.get());
        curl_easy_setopt(c, CURLOPT_TIMEOUT, FRIST_S);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, text_sammeln);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &koerper);
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK)
            return DownloadFehler{"Server nicht erreichbar: " + curl_text(rc, fehlerpuffer), "fehler"};
        if (status == 403)
            return DownloadFehler{NICHT_FREI, "nicht_frei"};
        if (status < 200 || status > 299)
            return DownloadFehler{fmt::format("Server antwortet mit {}.", status), "fehler"};
        antwort = json::parse(koerper, nullptr, false);
        if (antwort.is_discarded())
            antwort = nullptr;
    }

    auto katalog = katalog_lesen(antwort);
    if (auto* text = std::get_if<std::string>(&katalog))
        return DownloadFehler{*text, "fehler"};
    const auto& modelle = std::get<std::vector<LokalesModell>>(katalog);
    auto gewaehlt = std::find_if(modelle.begin(), modelle.end(), [&](const LokalesModell& m) {
        return modell.empty() ? m.standard : m.id == modell;
    });
    if (gewaehlt == modelle.end())
        return DownloadFehler{fmt::format("Modell „{}“ bietet der Server nicht an.", modell), "fehler"};
    const std::string id = gewaehlt->id;
    zustand(id, "laedt", 0);
    meta_schreiben(antwort);

    std::error_code f;
    fs::create_directories(ziel, f);
    if (f)
        return DownloadFehler{
            fmt::format("Ordner {} lässt sich nicht anlegen: {}", ziel.string(), f.message()), "fehler"};

    std::vector<const ModellDatei*> holen;
    for (const ModellDatei& d : gewaehlt->dateien)
        if (dateigroesse(ziel / d.name) != std::optional<uint64_t>(d.bytes))
            holen.push_back(&d);
    uint64_t gesamt = 0, noetig = 0;
    for (const ModellDatei* d : holen) {
        gesamt += d->bytes;
        const uint64_t teil = dateigroesse(ziel / fmt::format("{}.teil", d->name)).value_or(0);
        noetig += teil > d->bytes ? 0 : d->bytes - teil;
    }
    if (gesamt == 0)
        gesamt = 1;
    if (auto frei = freier_platz(ziel); frei && *frei < noetig + RESERVE)
        return DownloadFehler{
            fmt::format("Zu wenig Platz: frei {:.1f} GB, nötig {:.1f} GB (inkl. 1 GB Reserve).",
                        static_cast<double>(*frei) / 1e9, static_cast<double>(noetig + RESERVE) / 1e9),
            "platz_fehlt"};

    std::vector<char> puffer(PUFFER);
    uint64_t erledigt = 0;
    for (const ModellDatei* d : holen) {
        if (auto text = datei_holen(basis, token, *d, ziel, id, erledigt, gesamt, puffer))
            return DownloadFehler{*text, *text == NICHT_FREI ? "nicht_frei" : "fehler"};
        erledigt += d->bytes;
    }
    return std::nullopt;
}

void download_faden(const std::string& modell) {
    std::optional<DownloadFehler> fehler;
    if (auto zugang = bruecke::zugang_lesen())
        fehler = herunterladen(zugang->first, zugang->second, modell_ordner(), modell);
    else
        fehler = DownloadFehler{"App ist nicht mit dem Konto verbunden.", "fehler"};
    if (!fehler || DOWNLOAD_ABBRECHEN.load()) {
        // A stopped download ends quietly; its partial file waits for the next start.
        stand_setzen(DownloadStand{});
    } else {
        update::protokoll_schreiben("lokale_engine: " + fehler->text);
        const std::optional<DownloadStand> jetzt = stand_lesen();
        stand_setzen(DownloadStand{jetzt ? jetzt->modell : std::optional<std::string>(modell), fehler->text,
                                   fehler->code, std::nullopt});
    }
    DOWNLOAD_LAEUFT.store(false);
}

void herunterladen_starten(const std::optional<std::string>& modell) {
    if (!karte().passt)
        return;
    if (DOWNLOAD_LAEUFT.exchange(true))
        return;
    DOWNLOAD_ABBRECHEN.store(false);
    std::string gezeigt = modell.value_or("");
    if (gezeigt.empty()) {
        gezeigt = STANDARD_ID;
        for (const LokalesModell& m : katalog_gespeichert_lesen())
            if (m.standard) {
                gezeigt = m.id;
                break;
            }
    }
    stand_setzen(DownloadStand{gezeigt, std::nullopt, "laedt", 0});
    try {
        std::thread(download_faden, modell.value_or("")).detach();
    } catch (const std::system_error& e) {
        // No thread would ever clear the flag: the start fails visibly instead of blocking every later one.
        const std::string text = std::string("Download-Faden startet nicht: ") + e.what();
        update::protokoll_schreiben("lokale_engine: " + text);
        stand_setzen(DownloadStand{gezeigt, text, "fehler", std::nullopt});
        DOWNLOAD_LAEUFT.store(false);
    }
}

} // namespace desktop::lokale_engine
