// Draft images in the account's work folder: served to the design area, varied by the image tool
// and kept in a project.
#include "design/inhalt.hpp"

#include <fmt/format.h>

#include "artefakte/artefakte.hpp"
#include "ereignisse/ereignisse.hpp"
#include "explorer/explorer.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "workflows/workflows.hpp"
#include "zugang/zugang.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace design {

namespace {

bool bild_endung(const fs::path& p) {
    std::string e = p.extension().string();
    for (char& c : e)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return e == ".png" || e == ".jpg" || e == ".jpeg" || e == ".gif" || e == ".webp";
}

// The draft image below the work folder (links followed, but not out of it), or none.
std::optional<fs::path> entwurf_pfad_finden(const fs::path& arbeitsordner, std::string_view pfad) {
    auto r = werkzeuge::pfad_unter_wurzel(arbeitsordner, pfad);
    if (r.index() != 0)
        return std::nullopt;
    const fs::path& p = std::get<0>(r);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || !bild_endung(p))
        return std::nullopt;
    return p;
}

http::Antwort bild_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto felder = explorer::abfrage_felder(anfrage.abfrage, {"pfad"});
    if (!felder[0])
        throw lib::TextFehler(400, "Ungültige Abfrage: „pfad“ fehlt.");
    const auto p = entwurf_pfad_finden(workflows::arbeitswurzel(zustand, a.konto.id), *felder[0]);
    if (!p)
        throw lib::fehler_nicht_gefunden();
    std::string e = p->extension().string();
    for (char& c : e)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const char* typ = e == ".jpg" || e == ".jpeg" ? "image/jpeg"
                      : e == ".gif"               ? "image/gif"
                      : e == ".webp"              ? "image/webp"
                                                  : "image/png";
    auto bytes = artefakte::ganz_lesen(*p);
    if (!bytes)
        throw lib::fehler_nicht_gefunden();
    http::Antwort antwort = http::Antwort::text(200, std::move(*bytes));
    antwort.kopf_setzen("content-type", typ);
    antwort.kopf_setzen("cache-control", "private, max-age=3600");
    return antwort;
}

http::Antwort bild_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    const json j =
        koerper_lesen(anfrage, {{"pfad", Art::text, Pflicht::ja}, {"projekt_id", Art::text, Pflicht::ja}});
    const auto quelle =
        entwurf_pfad_finden(workflows::arbeitswurzel(zustand, a.konto.id), j["pfad"].get<std::string>());
    if (!quelle)
        throw lib::fehler_nicht_gefunden();
    std::pair<std::string, std::string> projekt;
    {
        auto db = zustand.lesen();
        projekt = projekt_ordner_lesen(db, j["projekt_id"].get<std::string>(), a.konto.id);
    }
    // The name alone: the folders of the source path stay behind in the work folder.
    std::string name;
    const std::string roh = quelle->filename().string();
    for (std::string_view rest = roh; !rest.empty();) {
        const size_t n = lib::utf8_folge(rest);
        name += n ? rest.substr(0, n) : std::string_view("\xEF\xBF\xBD");
        rest.remove_prefix(n ? n : 1);
    }
    if (name.empty())
        name = "bild.png";
    const fs::path ziel = fs::path(projekt.second) / "bilder" / name;
    std::error_code ec;
    fs::create_directories(ziel.parent_path(), ec);
    if (!ec)
        fs::copy_file(*quelle, ziel, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw lib::Fehler(500, "intern", ec.message());
    return http::Antwort::json({{"datei", "bilder/" + name}, {"projekt", projekt.first}});
}

http::Antwort bild_variante(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    const json j = koerper_lesen(anfrage, {{"pfad", Art::text, Pflicht::ja},
                                           {"beschreibung", Art::text, Pflicht::ja},
                                           {"aenderung", Art::text, Pflicht::optional}});
    const std::string pfad = j["pfad"];
    const std::string beschreibung = j["beschreibung"];
    const std::string aenderung = j.value("aenderung", "");

    if (!entwurf_pfad_finden(workflows::arbeitswurzel(zustand, a.konto.id), pfad))
        throw lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
    const std::string_view b = lib::trimmen(beschreibung);
    if (b.empty())
        throw lib::Fehler(400, "beschreibung_fehlt", "Zu diesem Bild fehlt die Beschreibung.");
    const std::string_view aend = lib::trimmen(aenderung);
    // The source image is only looked for: the new one comes from the description alone.
    const std::string prompt =
        aend.empty() ? fmt::format("{} (andere Variante)", b) : fmt::format("{}. Änderung: {}", b, aend);
    auto u = workflows::suche_vorbereiten(zustand, a.konto.id);
    const std::string ziel = "bilder/bild-" + lib::zufall_kennung(4) + ".png";
    auto r = werkzeuge::werkzeug_ausfuehren("bild_erzeugen", u, {{"beschreibung", prompt}, {"datei", ziel}});
    if (r.fehler)
        throw lib::Fehler(409, "bild_fehler", r.text);
    return http::Antwort::json({{"art", aend.empty() ? "variante" : "geaendert"},
                                {"beschreibung", prompt},
                                {"meldung", r.text},
                                {"pfad", ziel}});
}

} // namespace

http::Router bild_routen() {
    http::Router r;
    // The image is drawn by a provider: the request waits for it.
    r.route("POST", "/api/v1/design/bild/variante", bild_variante, routen_optionen(true));
    // Files are read and copied off the I/O threads.
    r.route("GET", "/api/v1/design/bild", bild_holen, routen_optionen(true));
    r.route("POST", "/api/v1/design/bild/speichern", bild_speichern, routen_optionen(true));
    return r;
}

} // namespace design
