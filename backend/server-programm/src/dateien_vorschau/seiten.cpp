// One page of a PDF or office file as a PNG image. The file is resolved like every office request;
// with a chat whose folder lives on the worker node the node's copy is read. Everything the
// converters make goes into a cache folder named after the content (never into the work folder),
// so a page shown once is answered again without any child program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "buero/buero.hpp"
#include "dateien_vorschau/dateien_vorschau.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace dateien_vorschau {

namespace {

constexpr auto GRENZE = std::chrono::seconds(60);

struct SeitenAnfrage {
    std::string pfad;
    std::optional<std::string> chat;
    uint32_t seite = 1;
};

SeitenAnfrage anfrage_lesen(const http::Anfrage& anfrage) {
    SeitenAnfrage q;
    for (auto& [name, wert] : http::abfrage_paare(anfrage.abfrage)) {
        if (name == "pfad") {
            q.pfad = wert;
        } else if (name == "chat") {
            q.chat = wert;
        } else if (name == "seite") {
            const auto n = lib::dezimal_lesen(wert);
            if (!n || *n > UINT32_MAX)
                throw lib::TextFehler(
                    400, "Failed to deserialize query string: seite: invalid digit found in string");
            q.seite = *n == 0 ? 1 : static_cast<uint32_t>(*n);
        }
    }
    return q;
}

lib::Fehler vorschau_fehler(std::string text) {
    return lib::Fehler(400, "vorschau_fehler", std::move(text));
}

// The lower-cased extension of the last component; empty for a name whose only "." leads.
std::string endung(const fs::path& p) {
    const std::string name = p.filename().string();
    const size_t punkt = name.rfind('.');
    if (punkt == std::string::npos || punkt == 0)
        return "";
    return basis::ascii_klein(std::string_view(name).substr(punkt + 1));
}

bool existiert(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Written beside its place and renamed over it, so that a second request for the same content
// never reads half a file.
void schreiben(const fs::path& ziel, std::string_view bytes) {
    const fs::path neu = ziel.string() + "." + lib::zufall_kennung(6) + ".neu";
    {
        std::ofstream aus(neu, std::ios::binary | std::ios::trunc);
        aus.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        aus.close();
        if (!aus) {
            std::error_code ec;
            fs::remove(neu, ec);
            throw vorschau_fehler("Vorschau nicht schreibbar: " +
                                  std::string(std::strerror(errno ? errno : EIO)));
        }
    }
    std::error_code ec;
    fs::rename(neu, ziel, ec);
    if (ec) {
        fs::remove(neu, ec);
        throw vorschau_fehler("Vorschau nicht schreibbar: " + ec.message());
    }
}

// A folder only this user can enter, its parents made as needed.
void ordner_anlegen(const fs::path& ordner) {
    std::error_code ec;
    fs::create_directories(ordner, ec);
    if (ec)
        throw vorschau_fehler("Vorschau-Ordner nicht anlegbar: " + ec.message());
    if (::chmod(ordner.c_str(), 0700) != 0)
        throw vorschau_fehler("Vorschau-Ordner nicht anlegbar: " + std::string(std::strerror(errno)));
}

// The child's environment: the search path and language of the server, nothing else of it, and a
// home of its own.
lib::ProzessAuftrag auftrag(std::string programm, std::vector<std::string> argumente, const fs::path& heim) {
    lib::ProzessAuftrag a;
    a.programm = std::move(programm);
    a.argumente = std::move(argumente);
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "LANG"});
    a.umgebung.push_back("HOME=" + heim.string());
    a.umgebung.push_back("TMPDIR=" + heim.string());
    a.zeitlimit = GRENZE;
    return a;
}

// A fresh, empty folder for one converter call; removed with the object.
struct FrischerOrdner {
    fs::path pfad;
    explicit FrischerOrdner(const fs::path& in) {
        std::string vorlage = (in / "profil-XXXXXX").string();
        if (!::mkdtemp(vorlage.data()))
            throw vorschau_fehler("Vorschau-Ordner nicht anlegbar: " + std::string(std::strerror(errno)));
        pfad = vorlage;
    }
    ~FrischerOrdner() {
        std::error_code ec;
        fs::remove_all(pfad, ec);
    }
};

// The file from the chat's folder on the worker node, when the node is in use and has it.
std::optional<std::string> node_bytes(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                      const std::string& chat, std::string_view pfad) {
    const auto rel = werkzeuge::relativer_pfad(pfad);
    if (rel.index() != 0)
        return std::nullopt;
    std::shared_ptr<const werkzeuge::Werkzeugort> ort;
    try {
        auto db = zustand.db();
        if (!buero::node_aktiv(db))
            return std::nullopt;
        const auto agent = buero::agent_des_chats(db, chat);
        const auto ordner = buero::arbeitsordner_bestimmen(db, konto_id, chat, agent);
        ort = buero::node_ordner_befehl(db, ordner.pfad);
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    if (!ort)
        return std::nullopt;
    auto bytes = ort->bytes_lesen(std::get<0>(rel));
    if (bytes.index() != 0)
        return std::nullopt;
    return std::move(std::get<0>(bytes));
}

uint32_t seiten_zaehlen(const fs::path& cache, const fs::path& pdf) {
    const fs::path zahl_datei = cache / "seiten.txt";
    if (auto text = lib::datei_lesen(zahl_datei))
        if (auto n = lib::dezimal_lesen(basis::trimmen(*text)); n && *n <= UINT32_MAX)
            return static_cast<uint32_t>(*n);
    FrischerOrdner heim(cache);
    std::string ausgabe;
    auto a = auftrag("pdfinfo", {pdf.string()}, heim.pfad);
    const auto e = lib::prozess_ausfuehren(a,
                                           [&ausgabe](std::string_view zeile) {
                                               ausgabe.append(zeile);
                                               ausgabe += '\n';
                                               return true;
                                           },
                                           {});
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        throw vorschau_fehler("pdfinfo fehlt: " + e.fehler);
    if (e.ende == basis::ProzessEnde::zeitlimit)
        throw vorschau_fehler("Die PDF-Datei konnte nicht gelesen werden (Zeitgrenze).");
    if (e.ende != basis::ProzessEnde::beendet || e.exit_code != 0)
        throw vorschau_fehler("Die PDF-Datei lässt sich nicht lesen.");
    std::optional<uint32_t> seiten;
    size_t anfang = 0;
    const std::string text = werkzeuge::utf8_ersetzen(ausgabe);
    while (anfang < text.size() && !seiten) {
        size_t ende = text.find('\n', anfang);
        if (ende == std::string::npos)
            ende = text.size();
        const std::string_view zeile = std::string_view(text).substr(anfang, ende - anfang);
        if (zeile.starts_with("Pages:"))
            if (auto n = lib::dezimal_lesen(basis::trimmen(zeile.substr(6))); n && *n <= UINT32_MAX)
                seiten = static_cast<uint32_t>(*n);
        anfang = ende + 1;
    }
    if (!seiten)
        throw vorschau_fehler("Die PDF-Datei hat keine Seitenangabe.");
    std::ofstream(zahl_datei, std::ios::binary | std::ios::trunc) << *seiten;
    return *seiten;
}

json seite_zeigen(const ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                  const SeitenAnfrage& q) {
    const auto chat = q.chat && !q.chat->empty() ? q.chat : std::nullopt;
    const auto u = buero::arbeitsbereich_oeffnen(zustand, wer.konto.id, chat);
    std::optional<std::string> vom_node;
    if (chat)
        vom_node = node_bytes(zustand, wer.konto.id, *chat, q.pfad);
    const auto aufgeloest = werkzeuge::pfad_aufloesen(u, q.pfad);
    if (auto* t = std::get_if<std::string>(&aufgeloest))
        throw buero::fehler_zuordnen(*t);
    const fs::path datei = std::get<fs::path>(aufgeloest);
    const std::string art = endung(datei);
    if (art != "pdf" && art != "docx" && art != "xlsx" && art != "xlsm" && art != "pptx")
        throw lib::fehler_ungueltig("art_ohne_seiten", "Von dieser Dateiart gibt es keine Seiten-Vorschau.");
    std::string bytes;
    if (vom_node) {
        bytes = std::move(*vom_node);
    } else {
        std::error_code ec;
        if (!fs::exists(datei, ec) || fs::is_directory(datei, ec))
            throw lib::fehler_nicht_gefunden();
        auto gelesen = lib::datei_lesen(datei);
        if (!gelesen)
            throw lib::fehler_ungueltig("lesen", "Kann die Datei nicht lesen: " +
                                                     std::string(std::strerror(errno ? errno : EIO)));
        bytes = std::move(*gelesen);
    }
    const uint32_t seite = q.seite;

    const fs::path wurzel = fs::temp_directory_path() / "zelta-seiten-vorschau";
    ordner_anlegen(wurzel);
    const fs::path cache = wurzel / inhalt_hash(bytes);
    ordner_anlegen(cache);
    const fs::path pdf = cache / "seiten.pdf";
    if (!existiert(pdf)) {
        if (art == "pdf") {
            schreiben(pdf, bytes);
        } else {
            const fs::path quelle = cache / ("quelle." + art);
            schreiben(quelle, bytes);
            FrischerOrdner profil(cache);
            auto a =
                auftrag("soffice",
                        {"--headless", "--norestore", "-env:UserInstallation=file://" + profil.pfad.string(),
                         "--convert-to", "pdf", "--outdir", cache.string(), quelle.string()},
                        profil.pfad);
            if (auto f = befehl_ausfuehren(std::move(a), "Die Umwandlung in PDF"))
                throw vorschau_fehler(*f);
            std::error_code ec;
            fs::rename(cache / "quelle.pdf", pdf, ec);
            if (ec)
                throw vorschau_fehler("Die Umwandlung hat keine PDF-Datei erzeugt.");
        }
    }
    const uint32_t seiten = seiten_zaehlen(cache, pdf);
    const bool bearbeiten = buero::wopi::adresse_lesen(zustand).has_value();
    if (seiten == 0)
        return json{{"bearbeiten", bearbeiten}, {"png", nullptr}, {"seite", seite}, {"seiten", 0}};
    if (seite > seiten)
        throw vorschau_fehler(fmt::format("Die Datei hat nur {} Seiten.", seiten));
    const fs::path bild = cache / fmt::format("seite-{}.png", seite);
    if (!existiert(bild)) {
        FrischerOrdner heim(cache);
        const std::string n = std::to_string(seite);
        auto a = auftrag("pdftoppm",
                         {"-r", "110", "-png", "-f", n, "-l", n, "-singlefile", pdf.string(),
                          (cache / fmt::format("seite-{}", seite)).string()},
                         heim.pfad);
        if (auto f = befehl_ausfuehren(std::move(a), "Die Seitenvorschau"))
            throw vorschau_fehler(*f);
    }
    const auto png = lib::datei_lesen(bild);
    if (!png)
        throw vorschau_fehler("Die Seitenvorschau ist nicht entstanden.");
    return json{
        {"bearbeiten", bearbeiten}, {"png", basis::base64(*png)}, {"seite", seite}, {"seiten", seiten}};
}

} // namespace

std::string inhalt_hash(std::string_view bytes) {
    return lib::sha256_hex(bytes);
}

std::optional<std::string> befehl_ausfuehren(lib::ProzessAuftrag a, std::string_view name) {
    if (a.zeitlimit.count() == 0 || a.zeitlimit > GRENZE)
        a.zeitlimit = GRENZE;
    const auto e = lib::prozess_ausfuehren(a, [](std::string_view) { return true; }, {});
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return fmt::format("{} konnte nicht gestartet werden: {}", name, e.fehler);
    if (e.ende == basis::ProzessEnde::zeitlimit)
        return fmt::format("{} hat länger als 60 Sekunden gedauert und wurde abgebrochen.", name);
    if (e.ende != basis::ProzessEnde::beendet || e.exit_code != 0)
        return fmt::format("{} ist fehlgeschlagen.", name);
    return std::nullopt;
}

http::Antwort seiten_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const SeitenAnfrage q = anfrage_lesen(anfrage);
    return http::Antwort::json(seite_zeigen(zustand, wer, q));
}

} // namespace dateien_vorschau
