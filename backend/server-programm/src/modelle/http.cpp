#include "modelle/http.hpp"

#include <curl/curl.h>

#include "lib/lib.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace modelle {

Zeitgrenzen& zeitgrenzen() {
    static Zeitgrenzen grenzen;
    return grenzen;
}

namespace {

// The shared part of the client: connection cache, DNS cache and TLS sessions of all calls.
struct Gemeinsam {
    CURLSH* teilen = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> sperren;
};

void sperren(CURL*, curl_lock_data daten, curl_lock_access, void* nutzer) {
    static_cast<Gemeinsam*>(nutzer)->sperren[daten].lock();
}
void entsperren(CURL*, curl_lock_data daten, void* nutzer) {
    static_cast<Gemeinsam*>(nutzer)->sperren[daten].unlock();
}

std::mutex bau_mutex;
Gemeinsam* gemeinsam = nullptr;

// Built on first use; a failure leaves it unbuilt so that the next use tries again.
Gemeinsam& http_client() {
    std::lock_guard sperre(bau_mutex);
    if (gemeinsam)
        return *gemeinsam;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error("HTTP-Client");
    auto neu = std::make_unique<Gemeinsam>();
    neu->teilen = curl_share_init();
    if (!neu->teilen)
        throw std::runtime_error("HTTP-Client");
    curl_share_setopt(neu->teilen, CURLSHOPT_LOCKFUNC, sperren);
    curl_share_setopt(neu->teilen, CURLSHOPT_UNLOCKFUNC, entsperren);
    curl_share_setopt(neu->teilen, CURLSHOPT_USERDATA, neu.get());
    curl_share_setopt(neu->teilen, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(neu->teilen, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(neu->teilen, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    gemeinsam = neu.release();
    return *gemeinsam;
}

// After the receiver has all it wants (a stream's end marker), the rest of the body is read and
// dropped for a short while, so that the connection ends cleanly and the next call to the provider
// reuses it instead of opening a new one (a TLS handshake per call to a remote provider). A rest
// that is long or does not come in time closes the connection as before.
constexpr std::chrono::milliseconds AUSKLANG_ZEIT{100};
constexpr size_t AUSKLANG_MAX = 64 * 1024;

struct Transfer {
    CURL* easy = nullptr;
    const KopfEmpfang* kopf_empfang = nullptr;
    const StueckEmpfang* stueck_empfang = nullptr;
    Kopfzeilen kopf;
    bool kopf_gemeldet = false;
    bool vom_empfaenger_beendet = false;
    std::chrono::steady_clock::time_point letztes_stueck;
    std::chrono::steady_clock::time_point ausklang_bis; // set when the body receiver ended
    size_t ausklang = 0;                                // bytes dropped since

    // Hands the head over once; false when the receiver wants no body.
    bool kopf_melden() {
        if (kopf_gemeldet)
            return true;
        kopf_gemeldet = true;
        letztes_stueck = std::chrono::steady_clock::now();
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (!(*kopf_empfang)(status, kopf)) {
            vom_empfaenger_beendet = true;
            return false;
        }
        return true;
    }
};

size_t kopf_zeile(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto& t = *static_cast<Transfer*>(nutzer);
    std::string_view zeile(daten, groesse * anzahl);
    if (zeile.starts_with("HTTP/")) {
        t.kopf.clear(); // a new response (after an interim 1xx) starts afresh
        return zeile.size();
    }
    auto doppelpunkt = zeile.find(':');
    if (doppelpunkt == std::string_view::npos)
        return zeile.size();
    std::string name(zeile.substr(0, doppelpunkt));
    for (auto& z : name)
        z = static_cast<char>(std::tolower(static_cast<unsigned char>(z)));
    auto wert = zeile.substr(doppelpunkt + 1);
    while (!wert.empty() && (wert.front() == ' ' || wert.front() == '\t'))
        wert.remove_prefix(1);
    while (!wert.empty() && (wert.back() == '\r' || wert.back() == '\n'))
        wert.remove_suffix(1);
    t.kopf[std::move(name)] = std::string(wert);
    return zeile.size();
}

size_t koerper_stueck(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto& t = *static_cast<Transfer*>(nutzer);
    size_t laenge = groesse * anzahl;
    if (t.vom_empfaenger_beendet) {
        t.ausklang += laenge;
        return t.ausklang > AUSKLANG_MAX ? 0 : laenge;
    }
    if (!t.kopf_melden())
        return 0;
    t.letztes_stueck = std::chrono::steady_clock::now();
    if (laenge == 0)
        return 0;
    if (!(*t.stueck_empfang)(std::string_view(daten, laenge))) {
        t.vom_empfaenger_beendet = true;
        t.ausklang_bis = t.letztes_stueck + AUSKLANG_ZEIT;
        return laenge;
    }
    return laenge;
}

struct EasyLoeschen {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiLoeschen {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListeLoeschen {
    void operator()(curl_slist* liste) const { curl_slist_free_all(liste); }
};

// One multi handle per thread, kept between calls: building one opens a socket pair for its
// wake-up each time. A call made while the thread's handle is in use gets a handle of its own.
struct MultiAusleihe {
    MultiAusleihe() {
        thread_local std::unique_ptr<CURLM, MultiLoeschen> eigen;
        thread_local bool belegt = false;
        if (belegt) {
            einzeln.reset(curl_multi_init());
            multi = einzeln.get();
            return;
        }
        if (!eigen)
            eigen.reset(curl_multi_init());
        multi = eigen.get();
        if (multi) {
            belegt = true;
            frei_geben = &belegt;
        }
    }
    ~MultiAusleihe() {
        if (frei_geben)
            *frei_geben = false;
    }
    MultiAusleihe(const MultiAusleihe&) = delete;
    MultiAusleihe& operator=(const MultiAusleihe&) = delete;

    CURLM* multi = nullptr;
    std::unique_ptr<CURLM, MultiLoeschen> einzeln;
    bool* frei_geben = nullptr;
};

} // namespace

HttpErgebnis http_streamen(const HttpAnfrage& anfrage, const KopfEmpfang& kopf, const StueckEmpfang& stueck,
                           std::chrono::milliseconds leerlauf, std::stop_token stopp) {
    // A run stopped before its call sends nothing: on a kept connection the whole request would be
    // out with the first step of the transfer.
    if (stopp.stop_requested())
        return {HttpAusgang::gestoppt, {}};
    Gemeinsam& client = http_client();
    std::unique_ptr<CURL, EasyLoeschen> easy(curl_easy_init());
    MultiAusleihe multi;
    if (!easy || !multi.multi)
        throw std::runtime_error("HTTP-Client");

    Transfer t;
    t.easy = easy.get();
    t.kopf_empfang = &kopf;
    t.stueck_empfang = &stueck;

    std::unique_ptr<curl_slist, ListeLoeschen> liste;
    auto anhaengen = [&](const std::string& zeile) {
        curl_slist* neu = curl_slist_append(liste.get(), zeile.c_str());
        if (!neu)
            throw std::runtime_error("HTTP-Client");
        (void)liste.release();
        liste.reset(neu);
    };
    // curl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
    for (const auto& [name, wert] : anfrage.kopf)
        anhaengen(wert.empty() ? name + ";" : name + ": " + wert);
    anhaengen("Expect:");

    std::array<char, CURL_ERROR_SIZE> fehlertext{};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, anfrage.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, client.teilen);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, fehlertext.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, liste.get());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, anfrage.methode.c_str());
    if (anfrage.methode == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, anfrage.koerper.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(anfrage.koerper.size()));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, kopf_zeile);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, koerper_stueck);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    CURLM* m = multi.multi;
    curl_multi_add_handle(m, e);
    // The handle leaves the kept multi handle on every way out, exceptions included.
    struct Abmelden {
        CURLM* m;
        CURL* e;
        ~Abmelden() { curl_multi_remove_handle(m, e); }
    } abmelden{m, e};

    // A stop wakes the poll below at once.
    std::stop_callback wecker(stopp, [m] { curl_multi_wakeup(m); });

    HttpErgebnis ergebnis;
    bool ende_durch_uns = false;
    while (true) {
        int laufend = 0;
        CURLMcode mc = curl_multi_perform(m, &laufend);
        if (mc != CURLM_OK) {
            ergebnis = {t.vom_empfaenger_beendet ? HttpAusgang::fertig
                        : t.kopf_gemeldet        ? HttpAusgang::lese_fehler
                                                 : HttpAusgang::netz_fehler,
                        t.vom_empfaenger_beendet ? std::string() : curl_multi_strerror(mc)};
            ende_durch_uns = true;
            break;
        }
        if (laufend == 0)
            break;
        if (t.vom_empfaenger_beendet) {
            // The answer is complete: neither a stop nor the idle limit turns it into an error now.
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                t.ausklang_bis - std::chrono::steady_clock::now());
            if (rest.count() <= 0 || stopp.stop_requested()) {
                ergebnis = {HttpAusgang::fertig, {}};
                ende_durch_uns = true;
                break;
            }
            curl_multi_poll(m, nullptr, 0, static_cast<int>(rest.count()), nullptr);
            continue;
        }
        if (stopp.stop_requested()) {
            ergebnis = {HttpAusgang::gestoppt, {}};
            ende_durch_uns = true;
            break;
        }
        int warten_ms = 1000;
        if (t.kopf_gemeldet) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                t.letztes_stueck + leerlauf - std::chrono::steady_clock::now());
            if (rest.count() <= 0) {
                ergebnis = {HttpAusgang::still, {}};
                ende_durch_uns = true;
                break;
            }
            warten_ms = static_cast<int>(std::min<int64_t>(rest.count(), 1000));
        }
        curl_multi_poll(m, nullptr, 0, warten_ms, nullptr);
    }

    if (!ende_durch_uns) {
        CURLcode code = CURLE_OK;
        int rest = 0;
        while (CURLMsg* nachricht = curl_multi_info_read(m, &rest))
            if (nachricht->msg == CURLMSG_DONE)
                code = nachricht->data.result;
        if (t.vom_empfaenger_beendet) {
            ergebnis = {HttpAusgang::fertig, {}};
        } else if (code != CURLE_OK) {
            std::string text = fehlertext[0] ? std::string(fehlertext.data()) : curl_easy_strerror(code);
            ergebnis = {t.kopf_gemeldet ? HttpAusgang::lese_fehler : HttpAusgang::netz_fehler,
                        std::move(text)};
        } else {
            // A response without any body piece still reports its head.
            t.kopf_melden();
            ergebnis = {HttpAusgang::fertig, {}};
        }
    }
    return ergebnis;
}

namespace {

// Before the request goes out on a connection: refused when its peer is internal.
int ziel_pruefen(void*, char* peer, char*, int, int) {
    return peer && lib::adresse_intern(std::string_view(peer)) ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

struct Sammler {
    std::string koerper;
    size_t max = 0;
    bool zu_gross = false;
};

size_t sammeln(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto& s = *static_cast<Sammler*>(nutzer);
    size_t laenge = groesse * anzahl;
    if (s.koerper.size() + laenge > s.max) {
        s.zu_gross = true;
        return 0;
    }
    s.koerper.append(daten, laenge);
    return laenge;
}

} // namespace

HttpHolen http_holen(const HttpAnfrage& anfrage, std::chrono::milliseconds grenze, size_t koerper_max) {
    HttpHolen ergebnis;
    try {
        Gemeinsam& client = http_client();
        std::unique_ptr<CURL, EasyLoeschen> easy(curl_easy_init());
        if (!easy)
            throw std::runtime_error("HTTP-Client");
        std::unique_ptr<curl_slist, ListeLoeschen> liste;
        for (const auto& [name, wert] : anfrage.kopf) {
            std::string zeile = wert.empty() ? name + ";" : name + ": " + wert;
            curl_slist* neu = curl_slist_append(liste.get(), zeile.c_str());
            if (!neu)
                throw std::runtime_error("HTTP-Client");
            (void)liste.release();
            liste.reset(neu);
        }
        std::array<char, CURL_ERROR_SIZE> fehlertext{};
        Sammler sammler;
        sammler.max = koerper_max;
        long grenze_ms = std::max<long>(1, static_cast<long>(grenze.count()));
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, anfrage.url.c_str());
        curl_easy_setopt(e, CURLOPT_SHARE, client.teilen);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, grenze_ms);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(grenze_ms, 15000L));
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, anfrage.umleitungen_folgen ? 1L : 0L);
        if (anfrage.umleitungen_folgen) {
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
            // Never from https down to plain http.
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                             anfrage.url.starts_with("https:") ? "https" : "http,https");
        }
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, fehlertext.data());
        if (anfrage.ohne_proxy || anfrage.intern_sperren)
            curl_easy_setopt(e, CURLOPT_PROXY, "");
        // Called on a new and on a reused connection alike, before the request is sent.
        if (anfrage.intern_sperren)
            curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, ziel_pruefen);
        if (liste)
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, liste.get());
        if (anfrage.methode == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, anfrage.methode.c_str());
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, anfrage.koerper.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(anfrage.koerper.size()));
        }
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sammeln);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &sammler);
        CURLcode code = curl_easy_perform(e);
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &ergebnis.status);
        if (sammler.zu_gross) {
            ergebnis.ausgang = HttpHolen::Ausgang::zu_gross;
            ergebnis.fehler = "Antwort zu groß";
        } else if (code != CURLE_OK) {
            ergebnis.ausgang =
                ergebnis.status == 0 ? HttpHolen::Ausgang::netz_fehler : HttpHolen::Ausgang::lese_fehler;
            ergebnis.fehler = fehlertext[0] ? std::string(fehlertext.data()) : curl_easy_strerror(code);
        }
        ergebnis.koerper = std::move(sammler.koerper);
    } catch (const std::exception& e) {
        ergebnis.ausgang = HttpHolen::Ausgang::netz_fehler;
        ergebnis.fehler = e.what();
    }
    return ergebnis;
}

ZeilenPuffer::Stand ZeilenPuffer::stueck(std::string_view daten,
                                         const std::function<bool(std::string_view)>& zeile) {
    puffer_.append(daten);
    size_t anfang = 0;
    for (;;) {
        auto lf = puffer_.find('\n', anfang);
        if (lf == std::string::npos)
            break;
        bool weiter = zeile(std::string_view(puffer_).substr(anfang, lf - anfang));
        anfang = lf + 1;
        if (!weiter) {
            puffer_.erase(0, anfang);
            return Stand::beendet;
        }
    }
    puffer_.erase(0, anfang);
    return puffer_.size() > max_ ? Stand::zu_lang : Stand::weiter;
}

} // namespace modelle
