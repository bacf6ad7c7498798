// Attachment upload and serving, and the storage permission of cloud accounts.
#include "chats/anhaenge.hpp"

#include "chats/zeichen.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "workflows/workflows.hpp"
#include "zugang/zugang.hpp"

#include <array>
#include <fstream>

#include <fmt/format.h>

namespace chats {

bool cloud_inhalte_neu_an(std::string_view wert) {
    const std::string w = lib::klein_unicode(lib::trimmen_unicode(wert));
    return w == "1" || w == "ja" || w == "an" || w == "ein" || w == "true";
}

bool nur_lokal_speichern(SQLite::Database& verbindung, const std::string& konto_id) {
    if (laufzeit::ist_owner(verbindung, konto_id))
        return false;
    auto wert = db::einstellung_lesen(verbindung, fmt::format("konto.{}.speicher", konto_id));
    return wert && lib::klein_unicode(lib::trimmen_unicode(*wert)) == "lokal";
}

bool cloud_speichern_erlaubt(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    if (zustand.konfig().art != "cloud")
        return true;
    auto db = zustand.db();
    if (cloud_inhalte_neu_an(db::einstellung_lesen(db.verbindung(), "cloud.inhalte_neu").value_or("")))
        return true;
    return !nur_lokal_speichern(db.verbindung(), konto_id);
}

} // namespace chats

namespace anhaenge {

namespace fs = std::filesystem;

namespace {

// Steps 1 to 4 of the cleaning; the download checks a name against them.
std::string ohne_kuerzung(std::string_view name) {
    auto schnitt = name.find_last_of("/\\");
    if (schnitt != std::string_view::npos)
        name.remove_prefix(schnitt + 1);
    std::string aus;
    aus.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        auto [c, n] = chats::zeichen_lesen(name.substr(i));
        if (chats::buchstabe_oder_ziffer(c) || c == '.' || c == '-' || c == '_')
            aus.append(name.substr(i, n));
        else
            aus += '_';
        i += n;
    }
    size_t anfang = aus.find_first_not_of('.');
    if (anfang == std::string::npos)
        return "datei";
    size_t ende = aus.find_last_not_of('.');
    return aus.substr(anfang, ende - anfang + 1);
}

bool art_brauchbar(std::string_view art) {
    if (art.empty() || art == "application/octet-stream")
        return false;
    for (unsigned char c : art)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E)))
            return false;
    return true;
}

fs::path ablage(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    return workflows::arbeitswurzel(zustand, konto_id) / "anhaenge";
}

// Moves the received body file into place (replacing a file of that name); across file systems it
// is copied, still without holding it in memory.
void einlagern(const fs::path& quelle, const fs::path& ziel) {
    std::error_code ec;
    fs::rename(quelle, ziel, ec);
    if (!ec)
        return;
    fs::copy_file(quelle, ziel, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw lib::Fehler(500, "intern", ec.message());
    fs::remove(quelle, ec);
}

} // namespace

std::string dateiname_saeubern(std::string_view name) {
    return lib::zeichen_anfang(ohne_kuerzung(name), 80);
}

const char* mime_typ(std::string_view name) {
    auto punkt = name.rfind('.');
    const std::string endung =
        lib::klein_unicode(punkt == std::string_view::npos ? name : name.substr(punkt + 1));
    struct Zeile {
        std::string_view endung;
        const char* typ;
    };
    static constexpr std::array<Zeile, 21> TABELLE{{
        {"md", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/plain; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"pdf", "application/pdf"},
        {"json", "application/json"},
        {"zip", "application/zip"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xlsm", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"doc", "application/msword"},
        {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    }};
    for (const auto& z : TABELLE)
        if (z.endung == endung)
            return z.typ;
    return "application/octet-stream";
}

uint64_t grenze_bytes() {
    constexpr uint64_t VORGABE = 524'288'000;
    auto wert = lib::umgebung_lesen("ZELTA_ANHANG_GRENZE_MB");
    if (!wert || !lib::utf8_gueltig(*wert))
        return VORGABE;
    std::string_view t = lib::trimmen(*wert);
    if (t.starts_with('+'))
        t.remove_prefix(1);
    auto mb = lib::dezimal_lesen(t);
    if (!mb || *mb == 0 || *mb > UINT64_MAX / 1'048'576)
        return VORGABE;
    return *mb * 1'048'576;
}

// POST /api/v1/anhaenge?name=...
http::Antwort hochladen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> name;
    for (auto& [k, v] : http::abfrage_paare(anfrage.abfrage)) {
        if (k != "name")
            continue;
        if (name)
            throw lib::TextFehler(400, "Der Parameter name ist doppelt.");
        name = std::move(v);
    }
    if (!name)
        throw lib::TextFehler(400, "Der Parameter name fehlt.");
    std::error_code ec;
    uintmax_t groesse =
        anfrage.koerper_datei.empty() ? anfrage.koerper.size() : fs::file_size(anfrage.koerper_datei, ec);
    if (ec || groesse == 0)
        throw lib::Fehler(400, "anhang_leer", "Die Datei ist leer.");
    if (!chats::cloud_speichern_erlaubt(zustand, wer.konto.id))
        throw lib::Fehler(403, "nur_lokal",
                          "Wird nur noch lokal in der App gespeichert. Öffne die Desktop-App.");

    const std::string datei = lib::zufall_kennung(4) + "-" + dateiname_saeubern(*name);
    const fs::path ordner = ablage(zustand, wer.konto.id);
    fs::create_directories(ordner, ec);
    if (ec)
        throw lib::Fehler(500, "intern", ec.message());
    if (!anfrage.koerper_datei.empty()) {
        einlagern(anfrage.koerper_datei, ordner / datei);
    } else {
        std::ofstream aus(ordner / datei, std::ios::binary | std::ios::trunc);
        aus.write(anfrage.koerper.data(), static_cast<std::streamsize>(anfrage.koerper.size()));
        if (!aus)
            throw lib::Fehler(500, "intern", "Die Datei konnte nicht geschrieben werden.");
    }
    const std::string* kopf = anfrage.kopf("content-type");
    std::string art = kopf && art_brauchbar(*kopf) ? *kopf : std::string(mime_typ(datei));
    return http::Antwort::json({{"art", std::move(art)},
                                {"datei", datei},
                                {"groesse", static_cast<uint64_t>(groesse)},
                                {"name", *name},
                                {"pfad", "anhaenge/" + datei}},
                               201);
}

// GET /api/v1/anhaenge/{datei}
http::Antwort abrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& datei = anfrage.param("datei");
    if (datei.empty() || ohne_kuerzung(datei) != datei)
        throw lib::fehler_nicht_gefunden();
    std::ifstream ein(ablage(zustand, wer.konto.id) / datei, std::ios::binary);
    if (!ein)
        throw lib::fehler_nicht_gefunden();
    std::string inhalt((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
    if (ein.bad())
        throw lib::fehler_nicht_gefunden();
    const std::string typ = mime_typ(datei);
    http::Antwort antwort;
    antwort.koerper = std::move(inhalt);
    antwort.kopf_setzen("content-type", typ);
    antwort.kopf_setzen("cache-control", "private, max-age=86400");
    antwort.kopf_setzen("x-content-type-options", "nosniff");
    if (typ != "application/pdf")
        antwort.kopf_setzen("content-security-policy", "sandbox allow-scripts allow-forms allow-popups "
                                                       "allow-popups-to-escape-sandbox allow-downloads");
    return antwort;
}

http::Router router() {
    http::Router r;
    r.route("POST", "/api/v1/anhaenge", hochladen,
            {.blockierend = true,
             .koerper_grenze = static_cast<size_t>(grenze_bytes()),
             .koerper_als_datei = true});
    r.route("GET", "/api/v1/anhaenge/{datei}", abrufen, {.blockierend = true});
    return r;
}

} // namespace anhaenge
