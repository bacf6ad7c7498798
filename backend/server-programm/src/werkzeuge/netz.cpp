// The page reader: the address check against the own network, requests pinned to the checked
// address at every redirect, the 8 MB body limit, PDF text and HTML as plain text.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "basis/http_grund.hpp"
#include "eigen_sh/muster.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge::netz {

namespace {

constexpr size_t KOERPER_MAX = 8'000'000;
constexpr int ANFRAGEN_MAX = 6;
constexpr auto PDF_ZEIT = std::chrono::seconds(30);
constexpr size_t PDF_AUSGABE_MAX = 8u << 20;

std::string klein(std::string t) {
    for (auto& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

struct UrlLoeschen {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlZeiger = std::unique_ptr<CURLU, UrlLoeschen>;

std::optional<std::string> teil(CURLU* u, CURLUPart p) {
    char* wert = nullptr;
    if (curl_url_get(u, p, &wert, 0) != CURLUE_OK || !wert)
        return std::nullopt;
    std::string t(wert);
    curl_free(wert);
    return t;
}

std::string adresse_text(const sockaddr* sa) {
    char puffer[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, puffer, sizeof puffer);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, puffer, sizeof puffer);
    return puffer;
}

struct Antwort {
    long status = 0;
    std::string ort, art, koerper;
    bool gekuerzt = false;
    size_t grenze = KOERPER_MAX;
};

size_t koerper_nehmen(char* daten, size_t groesse, size_t n, void* ziel) {
    auto* a = static_cast<Antwort*>(ziel);
    size_t laenge = groesse * n;
    if (a->koerper.size() + laenge > a->grenze) {
        a->koerper.append(daten, a->grenze - a->koerper.size());
        a->gekuerzt = true;
        return 0; // stop reading: the rest of the body is not fetched
    }
    a->koerper.append(daten, laenge);
    return laenge;
}

size_t kopf_nehmen(char* daten, size_t groesse, size_t n, void* ziel) {
    auto* a = static_cast<Antwort*>(ziel);
    std::string_view z(daten, groesse * n);
    auto doppel = z.find(':');
    if (doppel != std::string_view::npos) {
        std::string name = klein(std::string(z.substr(0, doppel)));
        std::string wert(lib::trimmen(z.substr(doppel + 1)));
        if (!lib::sichtbar(wert))
            wert.clear();
        if (name == "location")
            a->ort = wert;
        else if (name == "content-type")
            a->art = klein(wert);
    } else if (z.starts_with("HTTP/")) {
        a->ort.clear(); // a new answer head (after 100 Continue)
        a->art.clear();
    }
    return groesse * n;
}

const char* grund(long status) {
    return basis::http_grund(status);
}

// The character reference at `pos` ("&amp;", "&#39;", "&#x263A;" …) and the position after it; empty
// when there is none there.
std::string entitaet_lesen(std::string_view html, size_t pos, size_t& ende) {
    size_t semi = html.find(';', pos);
    if (semi == std::string_view::npos || semi - pos > 10)
        return {};
    std::string_view name = html.substr(pos + 1, semi - pos - 1);
    ende = semi + 1;
    if (name == "amp")
        return "&";
    if (name == "lt")
        return "<";
    if (name == "gt")
        return ">";
    if (name == "quot")
        return "\"";
    if (name == "apos" || name == "#39")
        return "'";
    if (name == "nbsp")
        return " ";
    if (name.starts_with('#')) {
        uint32_t c = 0;
        try {
            c = name.size() > 1 && (name[1] == 'x' || name[1] == 'X')
                    ? static_cast<uint32_t>(std::stoul(std::string(name.substr(2)), nullptr, 16))
                    : static_cast<uint32_t>(std::stoul(std::string(name.substr(1))));
        } catch (...) {
            return {};
        }
        std::string u;
        if (c < 0x110000)
            eigen_sh::muster::utf8_anhaengen(u, c);
        return u;
    }
    return {};
}

} // namespace

namespace {

std::variant<GepruefteAdresse, std::string>
adresse_pruefen_fuer(std::string_view text, const std::vector<std::string>& ausnahmen, bool intern_erlaubt) {
    using E = std::variant<GepruefteAdresse, std::string>;
    UrlZeiger u(curl_url());
    std::string roh(lib::trimmen(text));
    if (!u || curl_url_set(u.get(), CURLUPART_URL, roh.c_str(), 0) != CURLUE_OK)
        return E(std::in_place_index<1>, fmt::format("Adresse „{}“ ist ungültig.", roh));
    std::string schema = klein(teil(u.get(), CURLUPART_SCHEME).value_or(""));
    if (schema != "http" && schema != "https")
        return E(std::in_place_index<1>, "Nur http:// oder https:// Adressen.");
    auto host = teil(u.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return E(std::in_place_index<1>, "Adresse ohne Rechner.");
    GepruefteAdresse g;
    g.url = teil(u.get(), CURLUPART_URL).value_or(roh);
    g.host = klein(*host);
    g.port = schema == "https" ? 443 : 80;
    if (auto p = teil(u.get(), CURLUPART_PORT))
        g.port = static_cast<uint16_t>(std::stoi(*p));
    std::string nackt = g.host;
    if (nackt.starts_with('[') && nackt.ends_with(']'))
        nackt = nackt.substr(1, nackt.size() - 2);
    bool ausnahme =
        intern_erlaubt || std::any_of(ausnahmen.begin(), ausnahmen.end(), [&](const std::string& a) {
            std::string k = klein(std::string(lib::trimmen(a)));
            return k == g.host || k == fmt::format("{}:{}", g.host, g.port);
        });
    const std::string gesperrt =
        fmt::format("Gesperrt: {} liegt im eigenen Netz (Schutz eigenes Netz).", *host);
    if (!ausnahme && (g.host == "localhost" || g.host.ends_with(".localhost")))
        return E(std::in_place_index<1>, gesperrt);
    addrinfo hinweis{};
    hinweis.ai_socktype = SOCK_STREAM;
    addrinfo* liste = nullptr;
    int rc = ::getaddrinfo(nackt.c_str(), nullptr, &hinweis, &liste);
    if (rc != 0 || !liste)
        return E(std::in_place_index<1>, rc != 0
                                             ? fmt::format("{} nicht auflösbar: {}", *host, gai_strerror(rc))
                                             : fmt::format("{} nicht auflösbar.", *host));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> halter(liste, ::freeaddrinfo);
    for (addrinfo* a = liste; a; a = a->ai_next) {
        if (!ausnahme && lib::adresse_intern(a->ai_addr))
            return E(std::in_place_index<1>, gesperrt);
        if (g.ip.empty())
            g.ip = adresse_text(a->ai_addr);
    }
    return E(std::in_place_index<0>, std::move(g));
}

} // namespace

std::variant<GepruefteAdresse, std::string> adresse_pruefen(std::string_view text,
                                                            const std::vector<std::string>& ausnahmen) {
    return adresse_pruefen_fuer(text, ausnahmen, false);
}

std::variant<std::string, std::string> pdf_text(const std::string& bytes) {
    using E = std::variant<std::string, std::string>;
    // The extractor runs in a child: a malformed document that crashes it ends only the child,
    // and the time and output limits keep a hostile one from holding the reader.
    lib::ProzessAuftrag auftrag;
    auftrag.programm = "pdftotext";
    auftrag.argumente = {"-q", "-enc", "UTF-8", "-", "-"};
    auftrag.umgebung = lib::umgebung_uebernehmen({"PATH", "LANG", "LC_ALL", "HOME", "TMPDIR"});
    auftrag.eingabe = bytes;
    auftrag.zeitlimit = PDF_ZEIT;
    auftrag.zeile_max = PDF_AUSGABE_MAX;
    std::string aus;
    size_t gelesen = 0;
    auto zeile = [&](std::string_view roh) {
        gelesen += roh.size() + 1;
        if (gelesen > PDF_AUSGABE_MAX)
            return false;
        // Pages are parted by form feeds: each piece counts as a line of its own.
        size_t pos = 0;
        while (pos <= roh.size()) {
            size_t ff = roh.find('\f', pos);
            std::string_view stueck =
                roh.substr(pos, ff == std::string_view::npos ? std::string_view::npos : ff - pos);
            pos = ff == std::string_view::npos ? roh.size() + 1 : ff + 1;
            std::string gefaltet;
            bool luecke = false;
            for (char c : stueck) {
                if (std::isspace(static_cast<unsigned char>(c))) {
                    luecke = !gefaltet.empty();
                    continue;
                }
                if (luecke)
                    gefaltet += ' ';
                luecke = false;
                gefaltet += c;
            }
            if (gefaltet.empty())
                continue;
            if (!aus.empty())
                aus += '\n';
            aus += gefaltet;
        }
        return true;
    };
    auto r = lib::prozess_ausfuehren(auftrag, zeile, {});
    if (r.ende == lib::ProzessEnde::nicht_gestartet)
        return E(std::in_place_index<1>, fmt::format("PDF nicht lesbar: {}", r.fehler));
    if (r.ende == lib::ProzessEnde::zeitlimit)
        return E(std::in_place_index<1>, "PDF nicht lesbar: Zeitlimit (30 s)");
    if (r.signal != 0)
        return E(std::in_place_index<1>, "PDF nicht lesbar (Aufbau unbekannt).");
    if (r.exit_code != 0) {
        std::string meldung(lib::trimmen(utf8_ersetzen(r.fehlerausgabe)));
        if (meldung.empty())
            meldung = fmt::format("Exit-Code {}", r.exit_code);
        return E(std::in_place_index<1>, fmt::format("PDF nicht lesbar: {}", meldung));
    }
    return E(std::in_place_index<0>, utf8_ersetzen(aus));
}

std::string html_zu_text(std::string_view html) {
    static const std::vector<std::string_view> weglassen = {"script", "style",  "noscript", "nav",   "header",
                                                            "footer", "svg",    "template", "aside", "form",
                                                            "iframe", "button", "select"};
    static const std::vector<std::string_view> block = {
        "p",  "div", "br", "li",    "tr",      "h1",      "h2",    "h3",  "h4",         "h5",
        "h6", "ul",  "ol", "table", "section", "article", "title", "pre", "blockquote", "hr"};
    std::string aus;
    size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            if (html.substr(i, 4) == "<!--") {
                size_t e = html.find("-->", i + 4);
                i = e == std::string_view::npos ? html.size() : e + 3;
                continue;
            }
            size_t e = html.find('>', i);
            if (e == std::string_view::npos)
                break;
            std::string_view tag = html.substr(i + 1, e - i - 1);
            bool zu = tag.starts_with('/');
            if (zu)
                tag.remove_prefix(1);
            size_t n = 0;
            while (n < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[n]))))
                ++n;
            std::string name = klein(std::string(tag.substr(0, n)));
            i = e + 1;
            if (!zu && std::find(weglassen.begin(), weglassen.end(), name) != weglassen.end() &&
                !tag.ends_with('/')) {
                // Skip up to the matching close tag.
                std::string lower_rest;
                size_t such = i;
                std::string schluss = "</" + name;
                for (;;) {
                    size_t f = such;
                    // case-insensitive search for the close tag
                    while (f < html.size()) {
                        f = html.find("</", f);
                        if (f == std::string_view::npos)
                            break;
                        if (klein(std::string(html.substr(f, schluss.size()))) == schluss)
                            break;
                        f += 2;
                    }
                    if (f == std::string_view::npos || f >= html.size()) {
                        i = html.size();
                        break;
                    }
                    size_t g = html.find('>', f);
                    i = g == std::string_view::npos ? html.size() : g + 1;
                    break;
                }
                continue;
            }
            if (std::find(block.begin(), block.end(), name) != block.end() && !aus.empty() &&
                aus.back() != '\n')
                aus += '\n';
            continue;
        }
        if (c == '&') {
            size_t ende = i + 1;
            std::string e = entitaet_lesen(html, i, ende);
            if (!e.empty()) {
                aus += e;
                i = ende;
                continue;
            }
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!aus.empty() && aus.back() != ' ' && aus.back() != '\n')
                aus += ' ';
            ++i;
            continue;
        }
        aus += c;
        ++i;
    }
    // Tidy lines: no blanks at their ends, no empty lines.
    std::string sauber;
    size_t pos = 0;
    while (pos <= aus.size()) {
        size_t lf = aus.find('\n', pos);
        std::string_view z = lib::trimmen(
            std::string_view(aus).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos));
        pos = lf == std::string::npos ? aus.size() + 1 : lf + 1;
        if (z.empty())
            continue;
        if (!sauber.empty())
            sauber += '\n';
        sauber += z;
    }
    return sauber;
}

bool nur_skript_seite(std::string_view html, std::string_view text) {
    size_t n = 0;
    bool luecke = false;
    for (char c : lib::trimmen(text)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            luecke = true;
            continue;
        }
        if (luecke)
            ++n;
        luecke = false;
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return n <= 199 && klein(std::string(html)).find("<script") != std::string::npos;
}

std::string auszug_zur_frage(std::string_view text, std::string_view frage, size_t grenze) {
    if (lib::zeichen_zaehlen(text) <= grenze)
        return std::string(text);
    std::vector<std::string> woerter;
    std::string wort;
    for (char c : lib::klein_unicode(frage) + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80)) {
            wort += c;
        } else {
            if (wort.size() >= 3)
                woerter.push_back(wort);
            wort.clear();
        }
    }
    struct Absatz {
        size_t nr;
        std::string_view text;
        size_t punkte;
    };
    std::vector<Absatz> absaetze;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find("\n\n", pos);
        std::string_view a = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
        pos = e == std::string_view::npos ? text.size() : e + 2;
        if (lib::trimmen(a).empty())
            continue;
        std::string k = lib::klein_unicode(a);
        size_t p = 0;
        for (const auto& w : woerter)
            for (size_t f = k.find(w); f != std::string::npos; f = k.find(w, f + w.size()))
                ++p;
        absaetze.push_back({absaetze.size(), a, p});
    }
    std::vector<Absatz> sortiert = absaetze;
    std::stable_sort(sortiert.begin(), sortiert.end(),
                     [](const Absatz& a, const Absatz& b) { return a.punkte > b.punkte; });
    std::vector<size_t> gewaehlt;
    size_t zeichen = 0;
    for (const auto& a : sortiert) {
        size_t n = lib::zeichen_zaehlen(a.text) + 2;
        if (zeichen + n > grenze)
            continue;
        zeichen += n;
        gewaehlt.push_back(a.nr);
    }
    std::sort(gewaehlt.begin(), gewaehlt.end());
    std::string aus;
    for (size_t nr : gewaehlt) {
        if (!aus.empty())
            aus += "\n\n";
        aus += absaetze[nr].text;
    }
    if (aus.empty())
        aus = lib::zeichen_anfang(text, grenze);
    return aus;
}

namespace {

struct Geholt {
    Antwort a;
    std::string final_url;
};

// GET with every address (redirects too) checked and pinned, 6 requests at most, `grenze` bytes of
// body; the answer of the first request that is no redirect, whatever its status.
std::variant<Geholt, std::string> holen_roh(const std::string& url, const std::vector<std::string>& ausnahmen,
                                            size_t grenze, bool intern_erlaubt) {
    using E = std::variant<Geholt, std::string>;
    std::string aktuell = url;
    std::string final_url;
    Antwort a;
    for (int anfragen = 0;;) {
        auto geprueft = adresse_pruefen_fuer(aktuell, ausnahmen, intern_erlaubt);
        if (auto* t = std::get_if<std::string>(&geprueft))
            return E(std::in_place_index<1>, *t);
        const auto& g = std::get<GepruefteAdresse>(geprueft);
        if (anfragen == ANFRAGEN_MAX)
            return E(std::in_place_index<1>, "Zu viele Umleitungen.");
        ++anfragen;
        a = Antwort{};
        a.grenze = grenze;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
        // Connect to exactly the address that was checked: no second lookup can swap it.
        std::string host = g.host;
        if (host.starts_with('[') && host.ends_with(']'))
            host = host.substr(1, host.size() - 2);
        std::string pin = fmt::format("{}:{}:{}", host, g.port,
                                      g.ip.find(':') != std::string::npos ? "[" + g.ip + "]" : g.ip);
        curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_halter(resolve,
                                                                                   curl_slist_free_all);
        curl_easy_setopt(easy.get(), CURLOPT_URL, g.url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy.get(), CURLOPT_USERAGENT,
                         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) ZELTA-OS/0.1");
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, koerper_nehmen);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &a);
        curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, kopf_nehmen);
        curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &a);
        CURLcode rc = curl_easy_perform(easy.get());
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && a.gekuerzt))
            return E(std::in_place_index<1>,
                     fmt::format("Seite nicht erreichbar: {}", curl_easy_strerror(rc)));
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &a.status);
        final_url = g.url;
        if (a.status >= 300 && a.status <= 399) {
            if (a.ort.empty())
                return E(std::in_place_index<1>, "Umleitung ohne Ziel.");
            UrlZeiger basis(curl_url());
            if (curl_url_set(basis.get(), CURLUPART_URL, g.url.c_str(), 0) != CURLUE_OK ||
                curl_url_set(basis.get(), CURLUPART_URL, a.ort.c_str(), 0) != CURLUE_OK)
                return E(std::in_place_index<1>, "Umleitung mit ungültigem Ziel.");
            aktuell = teil(basis.get(), CURLUPART_URL).value_or("");
            continue;
        }
        return Geholt{std::move(a), std::move(final_url)};
    }
}

// The same with the page reader's limit, 2xx only.
std::variant<Geholt, std::string> holen(const std::string& url, const std::vector<std::string>& ausnahmen) {
    using E = std::variant<Geholt, std::string>;
    auto g = holen_roh(url, ausnahmen, KOERPER_MAX, false);
    if (auto* geholt = std::get_if<Geholt>(&g)) {
        const long status = geholt->a.status;
        if (status < 200 || status > 299)
            return E(std::in_place_index<1>, fmt::format("Seite antwortet mit {} {}", status, grund(status)));
    }
    return g;
}

} // namespace

std::variant<Abruf, std::string> abrufen(const std::string& url, const std::vector<std::string>& ausnahmen,
                                         bool intern_erlaubt, size_t grenze) {
    auto g = holen_roh(url, ausnahmen, grenze, intern_erlaubt);
    if (auto* f = std::get_if<std::string>(&g))
        return std::move(*f);
    Antwort& a = std::get<Geholt>(g).a;
    return Abruf{a.status, std::move(a.koerper), a.gekuerzt};
}

std::variant<std::string, std::string> seite_lesen(const std::string& url,
                                                   const std::optional<std::string>& frage,
                                                   const std::vector<std::string>& ausnahmen) {
    using E = std::variant<std::string, std::string>;
    auto geholt = holen(url, ausnahmen);
    if (auto* f = std::get_if<std::string>(&geholt))
        return E(std::in_place_index<1>, std::move(*f));
    Antwort& a = std::get<Geholt>(geholt).a;
    const std::string& final_url = std::get<Geholt>(geholt).final_url;
    std::string text;
    if (a.art.find("pdf") != std::string::npos || a.koerper.starts_with("%PDF")) {
        if (a.gekuerzt)
            return E(std::in_place_index<1>, "PDF größer als 8 MB – nicht geladen.");
        auto p = pdf_text(a.koerper);
        if (p.index() == 1)
            return p;
        text = "[PDF]\n" + std::get<0>(p);
    } else {
        text = utf8_ersetzen(a.koerper);
        std::string_view ohne = text;
        while (!ohne.empty() && std::isspace(static_cast<unsigned char>(ohne.front())))
            ohne.remove_prefix(1);
        if (a.art.find("html") != std::string::npos || ohne.starts_with('<')) {
            std::string html = std::move(text);
            text = html_zu_text(html);
            if (nur_skript_seite(html, text))
                text += "\n\nHinweis: Diese Seite baut ihren Inhalt mit JavaScript. In der Desktop-App mit "
                        "browser_oeffnen + browser_lesen lesen.";
        }
    }
    if (frage && !lib::trimmen(*frage).empty())
        text = auszug_zur_frage(text, lib::trimmen(*frage), 12000);
    if (a.gekuerzt)
        text += "\n… (Seite größer als 8 MB, nur der Anfang gelesen)";
    auto ohne_schraeg = [](std::string t) {
        t = std::string(lib::trimmen(t));
        while (!t.empty() && t.back() == '/')
            t.pop_back();
        return t;
    };
    std::string quelle =
        ohne_schraeg(final_url) != ohne_schraeg(url) ? final_url : std::string(lib::trimmen(url));
    return E(std::in_place_index<0>, ausgabe_kuerzen(fmt::format("Quelle: {}\n\n{}", quelle, text)));
}

namespace {

using nlohmann::json;

constexpr const char* DUCKDUCKGO = "https://html.duckduckgo.com";
constexpr auto CACHE_DAUER = std::chrono::seconds(600);
constexpr auto ANFRAGE_GRENZE = std::chrono::seconds(30);

using Liste = std::variant<std::vector<Treffer>, std::string>;

Liste fehlschlag(std::string text) {
    return Liste(std::in_place_index<1>, std::move(text));
}

// Answers by key, and the keys in the order they were stored: the oldest stand in front.
constexpr size_t CACHE_MAX = 2000;
std::mutex cache_mutex;
std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>> cache;
std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> cache_folge;

// Stores the answer; expired entries go first, then the oldest while more than the limit stay.
void antwort_speichern(const std::string& schluessel, std::string antwort) {
    const auto jetzt = std::chrono::steady_clock::now();
    std::lock_guard sperre(cache_mutex);
    cache[schluessel] = {jetzt, std::move(antwort)};
    cache_folge.emplace_back(jetzt, schluessel);
    while (!cache_folge.empty()) {
        auto& [zeit, k] = cache_folge.front();
        auto it = cache.find(k);
        // A key stored anew stands further back too: its front place is only a leftover.
        const bool gilt = it != cache.end() && it->second.first == zeit;
        if (gilt && jetzt - zeit < CACHE_DAUER && cache.size() <= CACHE_MAX)
            break;
        if (gilt)
            cache.erase(it);
        cache_folge.pop_front();
    }
}
std::mutex takt_mutex;
std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> fenster;

std::string kodieren(std::string_view text) {
    char* k = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string aus = k ? k : "";
    curl_free(k);
    return aus;
}

std::string status_text(long status) {
    return fmt::format("{} {}", status, grund(status));
}

std::string ohne_tags(std::string text) {
    static const RE2 tag("(?s)<[^>]+>");
    RE2::GlobalReplace(&text, tag, "");
    return text;
}

std::string text_von(const json& e, const char* key) {
    return e.is_object() && e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
}

Liste brave(const SuchAnbieter& a, std::string_view b, const std::string& frage) {
    modelle::HttpAnfrage r;
    r.methode = "GET";
    r.url = fmt::format("{}/res/v1/web/search?q={}&count=8", b, kodieren(frage));
    r.kopf = {{"X-Subscription-Token", a.schluessel.value_or("")}, {"Accept", "application/json"}};
    auto h = modelle::http_holen(r, ANFRAGE_GRENZE);
    if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler)
        return fehlschlag(fmt::format("Brave nicht erreichbar: {}", h.fehler));
    if (h.status < 200 || h.status > 299)
        return fehlschlag(fmt::format("Brave antwortet mit {}", status_text(h.status)));
    json j = json::parse(h.koerper, nullptr, false);
    if (j.is_discarded())
        return fehlschlag(h.fehler.empty() ? "Antwort nicht lesbar" : h.fehler);
    std::vector<Treffer> t;
    const json* liste = j.contains("web") && j["web"].is_object() && j["web"].contains("results") &&
                                j["web"]["results"].is_array()
                            ? &j["web"]["results"]
                            : nullptr;
    for (size_t i = 0; liste && i < liste->size() && i < 8; ++i) {
        const json& e = (*liste)[i];
        std::string url = text_von(e, "url");
        if (url.empty())
            continue;
        t.push_back({entitaeten_aufloesen(ohne_tags(text_von(e, "title"))), std::move(url),
                     entitaeten_aufloesen(ohne_tags(text_von(e, "description")))});
    }
    return t;
}

Liste cloud(const SuchAnbieter& a, std::string_view b, const std::string& frage) {
    modelle::HttpAnfrage r;
    r.methode = "POST";
    r.url = fmt::format("{}/api/v1/suche", b);
    r.kopf = {{"Authorization", "Bearer " + a.schluessel.value_or("")}, {"Content-Type", "application/json"}};
    r.koerper = json{{"frage", frage}}.dump();
    auto h = modelle::http_holen(r, ANFRAGE_GRENZE);
    if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler)
        return fehlschlag(fmt::format("Cloud-Suche nicht erreichbar: {}", h.fehler));
    json j = json::parse(h.koerper, nullptr, false);
    if (j.is_discarded())
        j = nullptr;
    if (h.status < 200 || h.status > 299) {
        std::string meldung = text_von(j, "meldung");
        return fehlschlag("Cloud-Suche: " + (meldung.empty()
                                                 ? fmt::format("antwortet mit {}", status_text(h.status))
                                                 : meldung));
    }
    std::vector<Treffer> t;
    if (j.is_object() && j.contains("treffer") && j["treffer"].is_array())
        for (const auto& e : j["treffer"]) {
            if (!e.is_array() || e.size() < 2 || !e[0].is_string() || !e[1].is_string() ||
                e[1].get_ref<const std::string&>().empty())
                continue;
            t.push_back({e[0].get<std::string>(), e[1].get<std::string>(),
                         e.size() > 2 && e[2].is_string() ? e[2].get<std::string>() : std::string()});
        }
    return t;
}

Liste searxng(std::string_view b, const std::string& frage) {
    modelle::HttpAnfrage r;
    r.methode = "GET";
    r.url = fmt::format("{}/search?q={}&format=json", b, kodieren(frage));
    auto h = modelle::http_holen(r, ANFRAGE_GRENZE);
    if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler)
        return fehlschlag(fmt::format("SearXNG nicht erreichbar: {}", h.fehler));
    if (h.status < 200 || h.status > 299)
        return fehlschlag(fmt::format("SearXNG antwortet mit {}", status_text(h.status)));
    json j = json::parse(h.koerper, nullptr, false);
    if (j.is_discarded())
        return fehlschlag(fmt::format("SearXNG: Antwort nicht lesbar ({})", h.fehler));
    std::vector<Treffer> t;
    if (j.is_object() && j.contains("results") && j["results"].is_array())
        for (size_t i = 0; i < j["results"].size() && i < 8; ++i) {
            const json& e = j["results"][i];
            std::string url = text_von(e, "url");
            if (!url.empty())
                t.push_back({text_von(e, "title"), std::move(url), text_von(e, "content")});
        }
    if (t.empty() && j.is_object() && j.contains("unresponsive_engines") &&
        j["unresponsive_engines"].is_array() && !j["unresponsive_engines"].empty()) {
        std::string namen;
        const json& u = j["unresponsive_engines"];
        for (size_t i = 0; i < u.size() && i < 4; ++i) {
            auto teil = [&](size_t k) {
                return u[i].is_array() && u[i].size() > k && u[i][k].is_string() ? u[i][k].get<std::string>()
                                                                                 : std::string("?");
            };
            namen += (i ? ", " : "") + fmt::format("{} ({})", teil(0), teil(1));
        }
        return fehlschlag("SearXNG: Suchmaschinen antworten nicht: " + namen);
    }
    return t;
}

Liste duckduckgo(std::string_view b, const std::string& frage) {
    modelle::HttpAnfrage r;
    r.methode = "GET";
    r.url = fmt::format("{}/html/?q={}", b, kodieren(frage));
    auto h = modelle::http_holen(r, ANFRAGE_GRENZE);
    if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler)
        return fehlschlag(fmt::format("Suche nicht erreichbar: {}", h.fehler));
    if (h.status < 200 || h.status > 299)
        return fehlschlag(fmt::format("Suche antwortet mit {}", status_text(h.status)));
    return ddg_seite_auswerten(static_cast<uint16_t>(h.status), h.koerper);
}

std::string ohne_schraegstriche(std::string b) {
    while (!b.empty() && b.back() == '/')
        b.pop_back();
    return b;
}

std::string trimmen(std::string t) {
    return std::string(lib::trimmen_unicode(t));
}

} // namespace

std::string entitaeten_aufloesen(std::string_view text) {
    std::string aus;
    aus.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            size_t ende = i;
            if (std::string e = entitaet_lesen(text, i, ende); !e.empty()) {
                aus += e;
                i = ende;
                continue;
            }
        }
        aus += text[i++];
    }
    return aus;
}

std::string prozent_dekodieren(std::string_view text) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string aus;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
            aus += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            aus += text[i] == '+' ? ' ' : text[i];
        }
    }
    return utf8_ersetzen(aus);
}

std::vector<Treffer> ddg_treffer_lesen(std::string_view seite) {
    static const RE2 link("(?is)<a[^>]*class=\"result__a\"[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>");
    static const RE2 auszug("(?is)class=\"result__snippet\"[^>]*>(.*?)</(?:a|div|td)>");
    std::vector<std::string> auszuege;
    re2::StringPiece rest(seite.data(), seite.size());
    std::string teil;
    while (RE2::FindAndConsume(&rest, auszug, &teil))
        auszuege.push_back(entitaeten_aufloesen(ohne_tags(teil)));
    std::vector<Treffer> t;
    rest = re2::StringPiece(seite.data(), seite.size());
    std::string adresse, titel;
    while (t.size() < 8 && RE2::FindAndConsume(&rest, link, &adresse, &titel)) {
        std::string url = entitaeten_aufloesen(adresse);
        if (size_t p = url.find("uddg="); p != std::string::npos) {
            size_t ende = url.find('&', p + 5);
            url = prozent_dekodieren(
                url.substr(p + 5, ende == std::string::npos ? std::string::npos : ende - p - 5));
        }
        if (url.starts_with("//"))
            url = "https:" + url;
        const size_t i = t.size();
        t.push_back({entitaeten_aufloesen(trimmen(ohne_tags(titel))), std::move(url),
                     i < auszuege.size() ? trimmen(auszuege[i]) : std::string()});
    }
    return t;
}

std::variant<std::vector<Treffer>, std::string> ddg_seite_auswerten(uint16_t status, std::string_view seite) {
    if (status != 200 || seite.find("anomaly") != std::string_view::npos ||
        klein(std::string(seite)).find("captcha") != std::string::npos)
        return fehlschlag("DuckDuckGo verlangt eine Bot-Prüfung (Suche gesperrt)");
    auto t = ddg_treffer_lesen(seite);
    if (t.empty() && seite.find("no-results") == std::string_view::npos &&
        seite.find("No results") == std::string_view::npos &&
        seite.find("Keine Ergebnisse") == std::string_view::npos)
        return fehlschlag("DuckDuckGo: Antwort nicht lesbar (keine Trefferliste)");
    return t;
}

std::vector<SuchAnbieter> such_anbieter_liste(const Werkzeugumgebung& u) {
    std::vector<SuchAnbieter> liste = u.such_anbieter;
    liste.push_back(
        {"duckduckgo", u.suche_basis.empty() ? std::string(DUCKDUCKGO) : u.suche_basis, std::nullopt});
    return liste;
}

bool takt_pruefen(const std::string& schluessel, uint32_t je_minute) {
    if (je_minute == 0)
        return true;
    const auto jetzt = std::chrono::steady_clock::now();
    std::lock_guard sperre(takt_mutex);
    auto& q = fenster[schluessel];
    while (!q.empty() && jetzt - q.front() > std::chrono::seconds(60))
        q.pop_front();
    if (q.size() >= je_minute)
        return false;
    q.push_back(jetzt);
    return true;
}

std::variant<SuchErgebnis, std::string> web_suchen(const Werkzeugumgebung& u, std::string_view frage_roh) {
    using E = std::variant<SuchErgebnis, std::string>;
    const std::string frage = lib::trimmen_unicode(frage_roh);
    if (frage.empty())
        return E(std::in_place_index<1>, "Feld „frage“ fehlt.");
    const auto kette = such_anbieter_liste(u);
    std::string etiketten;
    for (const auto& a : kette)
        etiketten += (etiketten.empty() ? "" : ",") + fmt::format("{}@{}", a.name, a.basis);
    std::string normal;
    {
        const std::string klein_frage = lib::klein_unicode(frage);
        std::string_view rest = klein_frage;
        while (!rest.empty()) {
            size_t a = rest.find_first_not_of(" \t\r\n\f\v");
            if (a == std::string_view::npos)
                break;
            size_t e = rest.find_first_of(" \t\r\n\f\v", a);
            normal += (normal.empty() ? "" : " ") + std::string(rest.substr(a, e - a));
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
        }
    }
    // The cloud search answers with the account's own sign-in: its hits belong to that account.
    const bool mit_cloud =
        std::any_of(kette.begin(), kette.end(), [](const SuchAnbieter& a) { return a.name == "cloud"; });
    const std::string schluessel = etiketten + "|" + (mit_cloud ? u.konto + "|" : std::string()) + normal;
    {
        std::lock_guard sperre(cache_mutex);
        if (auto it = cache.find(schluessel);
            it != cache.end() && std::chrono::steady_clock::now() - it->second.first < CACHE_DAUER) {
            SuchErgebnis e;
            e.aus_zwischenspeicher = true;
            json j = json::parse(it->second.second, nullptr, false);
            e.anbieter = text_von(j, "anbieter");
            if (j.is_object() && j.contains("treffer"))
                e.treffer = treffer_aus_json(j["treffer"]).value_or(std::vector<Treffer>{});
            return e;
        }
    }
    std::vector<std::string> fehler;
    for (const auto& a : kette) {
        const std::string dienst = fmt::format("{}@{}", a.name, a.basis);
        if (!takt_pruefen(dienst, u.takt_je_minute)) {
            fehler.push_back(
                fmt::format("{}: Takt-Grenze ({} je Minute) erreicht", a.name, u.takt_je_minute));
            continue;
        }
        const std::string b = ohne_schraegstriche(a.basis);
        Liste r = a.name == "brave"     ? brave(a, b, frage)
                  : a.name == "cloud"   ? cloud(a, b, frage)
                  : a.name == "searxng" ? searxng(b, frage)
                                        : duckduckgo(b, frage);
        if (r.index() == 1) {
            fehler.push_back(fmt::format("{}: {}", a.name, std::get<1>(r)));
            continue;
        }
        auto& t = std::get<0>(r);
        if (t.empty()) {
            fehler.push_back(fmt::format("{}: keine Treffer", a.name));
            continue;
        }
        json treffer = json::array();
        for (const auto& x : t)
            treffer.push_back({x.titel, x.url, x.auszug});
        antwort_speichern(schluessel, json{{"treffer", treffer}, {"anbieter", a.name}}.dump());
        return SuchErgebnis{std::move(t), a.name, false};
    }
    if (std::all_of(fehler.begin(), fehler.end(),
                    [](const std::string& f) { return f.ends_with("keine Treffer"); }))
        return SuchErgebnis{{}, kette.back().name, false};
    std::string liste;
    for (const auto& f : fehler)
        liste += (liste.empty() ? "" : "; ") + f;
    return E(std::in_place_index<1>, fmt::format("Suche fehlgeschlagen ({}).", liste));
}

std::optional<std::vector<Treffer>> treffer_aus_json(const json& wert) {
    if (!wert.is_array())
        return std::nullopt;
    std::vector<Treffer> t;
    for (const auto& e : wert) {
        if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string())
            return std::nullopt;
        t.push_back({e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()});
    }
    return t;
}

std::optional<std::string> bild_modell_waehlen(const std::vector<std::string>& ids) {
    // The model order of the chats ("imagine" before all, then the model key) picks among them.
    const std::string* beste = nullptr;
    for (const auto& id : ids) {
        const std::string k = klein(id);
        if (k.find("image") == std::string::npos || k.find("embed") != std::string::npos)
            continue;
        if (!beste || modelle::bildmodelle_vergleichen(id, *beste))
            beste = &id;
    }
    if (!beste)
        return std::nullopt;
    return *beste;
}

std::string bild_anfrage(const Bildmodell& zugang) {
    const std::string vorgabe = zugang.anbieter == "xai" ? "grok-2-image" : "gpt-image-1";
    if (!zugang.modell.empty())
        return zugang.modell;
    modelle::HttpAnfrage r;
    r.methode = "GET";
    r.url = zugang.basis + "/models";
    r.kopf = {{"Authorization", "Bearer " + zugang.schluessel}};
    auto h = modelle::http_holen(r, std::chrono::seconds(30));
    std::vector<std::string> ids;
    if (h.ausgang == modelle::HttpHolen::Ausgang::fertig && h.status >= 200 && h.status <= 299) {
        json j = json::parse(h.koerper, nullptr, false);
        if (j.is_object() && j.contains("data") && j["data"].is_array())
            for (const auto& e : j["data"])
                if (e.is_object() && e.contains("id") && e["id"].is_string())
                    ids.push_back(e["id"].get<std::string>());
    }
    return bild_modell_waehlen(ids).value_or(vorgabe);
}

namespace {

constexpr const char* KEIN_BILD = "Bild-Anbieter lieferte kein Bild.";

// Only bytes that begin as a PNG, JPEG, GIF or WebP file are a picture: an error page or an empty
// answer never lands in the work folder under an image name.
bool ist_bild(std::string_view b) {
    return b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("\xFF\xD8\xFF") || b.starts_with("GIF87a") ||
           b.starts_with("GIF89a") || (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP");
}

} // namespace

std::variant<std::string, std::string> bild_erzeugen(const Bildmodell& zugang,
                                                     const std::string& beschreibung,
                                                     const std::vector<std::string>& ausnahmen) {
    using E = std::variant<std::string, std::string>;
    json koerper = {{"model", bild_anfrage(zugang)}, {"prompt", beschreibung}, {"n", 1}};
    if (zugang.anbieter == "xai")
        koerper["response_format"] = "b64_json";
    modelle::HttpAnfrage r;
    r.url = zugang.basis + "/images/generations";
    r.kopf = {{"Authorization", "Bearer " + zugang.schluessel}, {"Content-Type", "application/json"}};
    r.koerper = koerper.dump();
    auto h = modelle::http_holen(r, std::chrono::seconds(180), 64u << 20);
    if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler)
        return E(std::in_place_index<1>, fmt::format("Bild-Anbieter nicht erreichbar: {}", h.fehler));
    if (h.status < 200 || h.status > 299)
        return E(std::in_place_index<1>,
                 fmt::format("Bild-Anbieter antwortet mit {} {}: {}", h.status, grund(h.status),
                             lib::zeichen_anfang(utf8_ersetzen(h.koerper), 300)));
    json j = json::parse(h.koerper, nullptr, false);
    if (j.is_discarded())
        return E(std::in_place_index<1>, "Antwort des Bild-Anbieters ist kein JSON.");
    const json::json_pointer b64("/data/0/b64_json"), url("/data/0/url");
    if (j.contains(b64) && j[b64].is_string()) {
        auto bytes = geheim::base64_lesen(j[b64].get_ref<const std::string&>());
        if (!bytes)
            return E(std::in_place_index<1>, "Bild-Anbieter: Base64 nicht lesbar.");
        if (!ist_bild(*bytes))
            return E(std::in_place_index<1>, KEIN_BILD);
        return E(std::in_place_index<0>, std::move(*bytes));
    }
    if (j.contains(url) && j[url].is_string()) {
        // The address comes from outside: it is checked and pinned like a page.
        auto geholt = holen(j[url].get<std::string>(), ausnahmen);
        if (auto* f = std::get_if<std::string>(&geholt))
            return E(std::in_place_index<1>, std::move(*f));
        auto& a = std::get<Geholt>(geholt).a;
        if (a.gekuerzt)
            return E(std::in_place_index<1>, "Bild größer als 8 MB – nicht geladen.");
        if (!ist_bild(a.koerper))
            return E(std::in_place_index<1>, KEIN_BILD);
        return E(std::in_place_index<0>, std::move(a.koerper));
    }
    return E(std::in_place_index<1>, KEIN_BILD);
}

} // namespace werkzeuge::netz
