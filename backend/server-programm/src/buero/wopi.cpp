// The server as WOPI host: the edit address for the online office server, its access tokens and
// the three file routes it calls back (CheckFileInfo, GetFile, PutFile).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include <fmt/format.h>

#include "artefakte/artefakte.hpp"
#include "buero/bereich.hpp"
#include "explorer/explorer.hpp"
#include "zugang/zugang.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero::wopi {

namespace {

using Schluessel = std::array<unsigned char, 32>;

constexpr std::string_view ZWECK_WOPI = "wopi-zugriff"; // 12 bytes
constexpr int64_t LEBENSDAUER = 36000;
constexpr size_t INHALT_GRENZE = 64ull * 1024 * 1024;
constexpr const char* TOKEN_FALSCH = "Der Zugriff ist abgelaufen oder gehört nicht zu dieser Datei.";

Schluessel hmac(const unsigned char* schluessel, size_t laenge, std::string_view nachricht) {
    Schluessel aus{};
    unsigned int n = 0;
    HMAC(EVP_sha256(), schluessel, static_cast<int>(laenge),
         reinterpret_cast<const unsigned char*>(nachricht.data()), nachricht.size(), aus.data(), &n);
    return aus;
}

std::string base64url(std::string_view bytes) {
    std::string s = basis::base64(bytes);
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    for (char& c : s)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

std::optional<std::string> base64url_lesen(std::string_view text) {
    std::string s(text);
    for (char c : s)
        if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
    for (char& c : s)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    if (s.size() % 4 == 1)
        return std::nullopt;
    while (s.size() % 4)
        s += '=';
    return basis::base64_lesen(s);
}

const Schluessel& server_schluessel(const ereignisse::ServerZustand& zustand) {
    if (!zustand.schluessel)
        throw lib::Fehler(500, "intern", "Der Schlüssel des Servers fehlt.");
    return *zustand.schluessel;
}

int64_t jetzt_sek() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string version(std::string_view inhalt) {
    return basis::sha256_hex(inhalt).substr(0, 16);
}

std::string basisname(std::string_view pfad) {
    const size_t s = pfad.rfind('/');
    return std::string(s == std::string_view::npos ? pfad : pfad.substr(s + 1));
}

struct ZielDatei {
    fs::path pfad;
    bool schreibbar = false;
};

// The file of the target inside its folder: a link that leads out of the folder is refused.
ZielDatei ziel_aufloesen(const ereignisse::ServerZustand& zustand, const std::string& konto,
                         const std::optional<std::string>& projekt, const std::string& pfad) {
    const bool mit_projekt = projekt && !lib::trimmen(*projekt).empty();
    if (!mit_projekt && (explorer::ort_ist_pc(zustand, konto) || explorer::ort_ist_vm(zustand, konto)))
        throw lib::Fehler(
            400, "bearbeiten_nicht_hier",
            "Bearbeiten geht nur im Arbeitsordner auf dem Server, nicht bei PC- oder VM-Ordnern.");
    const std::string rein = explorer::pfad_bereinigen(pfad);
    if (rein.empty())
        throw lib::Fehler(400, "pfad_ungueltig", "Bitte eine Datei angeben.");
    const auto ordner = explorer::projekt_ordner_lesen(zustand, konto, mit_projekt ? projekt : std::nullopt);
    const bool gesperrt = explorer::pfad_gesperrt(zustand, konto, ordner.wurzel, rein);
    const fs::path datei = explorer::lokal_pfad_bilden(ordner.wurzel, rein);
    std::error_code ec;
    const fs::path echt_ordner = fs::weakly_canonical(ordner.wurzel, ec);
    const fs::path echt = fs::weakly_canonical(datei, ec);
    if (ec)
        throw lib::Fehler(403, "pfad_gesperrt", "Pfad liegt außerhalb des Arbeitsordners.");
    auto o = echt_ordner.begin();
    auto d = echt.begin();
    for (; o != echt_ordner.end(); ++o, ++d)
        if (d == echt.end() || *o != *d)
            throw lib::Fehler(403, "pfad_gesperrt",
                              "Pfad führt über eine Verknüpfung aus dem Arbeitsordner.");
    return {datei, !gesperrt};
}

// Every request of the office server checks its token and that the account may still work.
Ziel pruefen(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage) {
    std::string token;
    for (auto& [k, v] : http::abfrage_paare(anfrage.abfrage))
        if (k == "access_token") {
            token = v;
            break;
        }
    const Schluessel zweck = artefakte::hmac_zeichen(server_schluessel(zustand), ZWECK_WOPI);
    Ziel z = token_pruefen(zweck, anfrage.param("id"), token, jetzt_sek());
    bool gueltig = false;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT gesperrt_at IS NULL FROM konten WHERE id=?1");
        s.bind(1, z.k);
        gueltig = s.executeStep() && s.getColumn(0).getInt() == 1;
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (!gueltig)
        throw lib::Fehler(401, "wopi_token_ungueltig", TOKEN_FALSCH);
    return z;
}

http::Antwort bearbeiten_url(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> pfad, projekt, chat;
    for (auto& [k, v] : http::abfrage_paare(anfrage.abfrage)) {
        auto* f = k == "pfad" ? &pfad : k == "projekt" ? &projekt : k == "chat" ? &chat : nullptr;
        if (!f)
            continue;
        if (f->has_value())
            throw lib::TextFehler(400, fmt::format("Ungültige Abfrage: „{}“ doppelt.", k));
        *f = v;
    }
    if (!pfad)
        throw lib::TextFehler(400, "Ungültige Abfrage: „pfad“ fehlt.");
    const auto adresse = adresse_lesen(zustand);
    if (!adresse)
        throw lib::Fehler(404, "bearbeiten_aus", "Bearbeiten ist auf diesem Server nicht eingerichtet.");
    const size_t punkt = pfad->rfind('.');
    const std::string art = basis::ascii_klein(punkt == std::string::npos ? *pfad : pfad->substr(punkt + 1));
    if (art != "docx" && art != "xlsx" && art != "pptx")
        throw lib::Fehler(400, "dateityp_nicht_unterstuetzt",
                          "Bearbeiten geht nur bei Word-, Excel- und PowerPoint-Dateien.");
    if (chat)
        chat_pruefen(zustand, *chat, a.konto.id);
    const ZielDatei datei = ziel_aufloesen(zustand, a.konto.id, projekt, *pfad);
    if (!explorer::node_datei_existiert(datei.pfad))
        throw lib::fehler_nicht_gefunden();
    if (!datei.schreibbar)
        throw lib::Fehler(403, "datei_nur_lesen", "Diese Datei ist nur zum Lesen.");
    const std::string* host = anfrage.kopf("host");
    bool host_gut = host && !host->empty();
    for (size_t i = 0; host_gut && i < host->size(); ++i) {
        const char c = (*host)[i];
        host_gut = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.';
    }
    if (!host_gut)
        throw lib::Fehler(400, "host_ungueltig", "Die Serveradresse ist ungültig.");
    const std::string id = ziel_kodieren({a.konto.id, projekt, *pfad, chat});
    const std::string token =
        token_erstellen(artefakte::hmac_zeichen(server_schluessel(zustand), ZWECK_WOPI), id, jetzt_sek());
    const std::string quelle = "https://" + *host + "/api/v1/wopi/files/" + id;
    const std::string url = *adresse +
                            "/browser/dist/cool.html?WOPISrc=" + artefakte::prozent_kodieren(quelle) +
                            "&access_token=" + artefakte::prozent_kodieren(token) + "&access_token_ttl=0";
    return http::Antwort::json({{"url", url}, {"gueltig_sek", LEBENSDAUER}, {"pfad", *pfad}});
}

http::Antwort datei_info(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Ziel z = pruefen(zustand, anfrage);
    const ZielDatei datei = ziel_aufloesen(zustand, z.k, z.p, z.f);
    const std::string inhalt = explorer::node_datei_lesen(datei.pfad);
    json j = json::object();
    j["BaseFileName"] = basisname(z.f);
    j["OwnerId"] = z.k;
    j["UserId"] = z.k;
    j["UserFriendlyName"] = z.k;
    j["Size"] = inhalt.size();
    j["Version"] = version(inhalt);
    j["UserCanWrite"] = datei.schreibbar;
    j["ReadOnly"] = !datei.schreibbar;
    j["SupportsUpdate"] = true;
    j["SupportsLocks"] = false;
    j["SupportsCoauth"] = false;
    j["UserCanNotWriteRelative"] = true;
    j["PostMessageOrigin"] = adresse_lesen(zustand).value_or("");
    return http::Antwort::json(j);
}

http::Antwort datei_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Ziel z = pruefen(zustand, anfrage);
    const ZielDatei datei = ziel_aufloesen(zustand, z.k, z.p, z.f);
    http::Antwort a;
    a.koerper = explorer::node_datei_lesen(datei.pfad);
    a.kopf_setzen("content-type", "application/octet-stream");
    a.kopf_setzen("x-wopi-itemversion", version(a.koerper));
    return a;
}

void chat_hinweis(db::Datenbank::Sperre& db, const std::string& chat_id, const std::string& pfad) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    try {
        auto& s = db.sql(
            "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES (?1, ?2, 'system', ?3, "
            "'fertig', ?4)");
        s.bind(1, fmt::format("sys-{:x}", ns));
        s.bind(2, chat_id);
        s.bind(3, fmt::format("[Datei geändert vom Nutzer] {} – in Collabora bearbeitet. Mit dieser Fassung "
                              "weiterarbeiten.",
                              basisname(pfad)));
        s.bind(4, lib::jetzt_text());
        s.exec();
        s.reset();
    } catch (const SQLite::Exception& e) {
        fmt::print(stderr, "wopi: Hinweis im Chat fehlgeschlagen: {}\n", e.what());
    }
}

http::Antwort datei_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Ziel z = pruefen(zustand, anfrage);
    const ZielDatei datei = ziel_aufloesen(zustand, z.k, z.p, z.f);
    if (!datei.schreibbar)
        throw lib::Fehler(403, "datei_nur_lesen", "Diese Datei ist nur zum Lesen.");
    const std::string art = endung(datei.pfad);
    // An office file is a ZIP package: anything else would leave a file no program opens.
    if ((art == "docx" || art == "xlsx" || art == "pptx") && !anfrage.koerper.starts_with("PK\x03\x04"))
        throw lib::Fehler(400, "datei_ungueltig", "Das ist keine gültige Office-Datei.");
    // The space of the account's work folder applies to saves of the office server too.
    {
        const auto u = arbeitsbereich_oeffnen(zustand, z.k, std::nullopt);
        std::error_code ec;
        const auto alt = fs::file_size(datei.pfad, ec);
        const uint64_t zuwachs =
            ec ? anfrage.koerper.size() : (anfrage.koerper.size() > alt ? anfrage.koerper.size() - alt : 0);
        if (auto f = werkzeuge::platz_pruefen(u, zuwachs))
            throw fehler_zuordnen(*f);
    }
    if (explorer::node_datei_existiert(datei.pfad)) {
        const std::string alt = explorer::node_datei_lesen(datei.pfad);
        explorer::node_datei_schreiben(explorer::nachbar_pfad(datei.pfad, sicherung_name(z.f)), alt);
    }
    explorer::node_datei_schreiben(datei.pfad, anfrage.koerper);
    if (z.c) {
        auto db = zustand.db();
        chat_hinweis(db, *z.c, z.f);
    }
    http::Antwort a;
    a.kopf_setzen("x-wopi-itemversion", version(anfrage.koerper));
    return a;
}

} // namespace

std::string ziel_kodieren(const Ziel& ziel) {
    auto opt = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
    const std::string text = fmt::format("{{\"k\":{},\"p\":{},\"f\":{},\"c\":{}}}", json(ziel.k).dump(),
                                         opt(ziel.p).dump(), json(ziel.f).dump(), opt(ziel.c).dump());
    return base64url(text);
}

std::string token_erstellen(const Schluessel& schluessel, std::string_view id, int64_t jetzt) {
    const int64_t ablauf = jetzt + LEBENSDAUER;
    const auto mac = hmac(schluessel.data(), schluessel.size(), fmt::format("{}|{}", id, ablauf));
    return fmt::format("{}.{}", ablauf,
                       basis::hex(std::string_view(reinterpret_cast<const char*>(mac.data()), 32)));
}

Ziel token_pruefen(const Schluessel& zweck_schluessel, std::string_view id, std::string_view token,
                   int64_t jetzt) {
    const lib::Fehler falsch(401, "wopi_token_ungueltig", TOKEN_FALSCH);
    const size_t punkt = token.find('.');
    if (punkt == std::string_view::npos)
        throw falsch;
    const auto ablauf = lib::ganzzahl_lesen(token.substr(0, punkt));
    const std::string_view hex = token.substr(punkt + 1);
    if (!ablauf || hex.size() % 2 != 0)
        throw falsch;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int h = basis::hex_wert(hex[i]), l = basis::hex_wert(hex[i + 1]);
        if (h < 0 || l < 0)
            throw falsch;
        bytes += static_cast<char>(h * 16 + l);
    }
    if (*ablauf < jetzt)
        throw falsch;
    const auto mac =
        hmac(zweck_schluessel.data(), zweck_schluessel.size(), fmt::format("{}|{}", id, *ablauf));
    if (bytes.size() != mac.size() || CRYPTO_memcmp(bytes.data(), mac.data(), mac.size()) != 0)
        throw falsch;
    const auto text = base64url_lesen(id);
    if (!text)
        throw lib::fehler_nicht_gefunden();
    const json j = lib::json_fremd_lesen(*text);
    auto opt = [&](const char* k) -> std::optional<std::string> {
        const auto it = j.find(k);
        if (it == j.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string())
            throw lib::fehler_nicht_gefunden();
        return it->get<std::string>();
    };
    if (!j.is_object() || !j.contains("k") || !j["k"].is_string() || !j.contains("f") || !j["f"].is_string())
        throw lib::fehler_nicht_gefunden();
    return Ziel{j["k"].get<std::string>(), opt("p"), j["f"].get<std::string>(), opt("c")};
}

std::string sicherung_name(std::string_view pfad) {
    const std::string name = basisname(pfad);
    const size_t punkt = name.rfind('.');
    if (punkt == std::string::npos || punkt == 0)
        return name + ".vor-bearbeiten";
    return name.substr(0, punkt) + ".vor-bearbeiten." + name.substr(punkt + 1);
}

std::optional<std::string> adresse_lesen(const ereignisse::ServerZustand& zustand) {
    std::optional<std::string> wert;
    {
        auto db = zustand.db();
        wert = db::einstellung_lesen(db.verbindung(), "collabora.url");
    }
    if (!wert)
        return std::nullopt;
    std::string t(lib::trimmen(*wert));
    while (!t.empty() && t.back() == '/')
        t.pop_back();
    if (t.empty())
        return std::nullopt;
    return t;
}

} // namespace buero::wopi

namespace buero {

http::Router wopi_router() {
    http::Router r;
    const http::RoutenOptionen warten{.blockierend = true};
    const http::RoutenOptionen inhalt{.blockierend = true, .koerper_grenze = wopi::INHALT_GRENZE};
    r.route("GET", "/api/v1/dateien/bearbeiten-url", wopi::bearbeiten_url, warten);
    r.route("GET", "/api/v1/wopi/files/{id}", wopi::datei_info, warten);
    r.route(
        "GET,POST", "/api/v1/wopi/files/{id}/contents",
        [](http::Anfrage& a, ereignisse::ServerZustand& z) {
            return a.methode == "POST" ? wopi::datei_speichern(a, z) : wopi::datei_holen(a, z);
        },
        inhalt);
    return r;
}

} // namespace buero
