// Deployable states: the main user sees the kept states and names the one the deployment step
// outside the server shall switch to. The server only writes the wish; it never switches itself.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "betrieb/betrieb.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace staende {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t HOECHSTENS = 10;

lib::Fehler nur_hauptnutzer() {
    return lib::Fehler(403, "nur_hauptnutzer", "Das darf nur der Hauptnutzer.");
}

// One activation at a time writes the temporary file, so no move can carry another one's half.
std::mutex& wunsch_sperre() {
    static std::mutex m;
    return m;
}

std::string getrimmt_lesen(const fs::path& pfad) {
    auto text = lib::utf8_datei_lesen(pfad.string());
    return text ? lib::trimmen_unicode(*text) : std::string();
}

// The wish written to "<file>.neu" and moved onto the file, so that a reader sees the old or the
// new id, never a part.
void wunsch_schreiben(const std::string& id) {
    const fs::path datei = wunsch_datei();
    fs::path neu = datei;
    neu.replace_extension("neu");
    std::lock_guard sperre(wunsch_sperre());
    if (const int fehler = lib::datei_ersetzen(datei, neu, id + "\n", false))
        throw lib::Fehler(
            500, "speichern",
            fmt::format("Wunsch nicht gespeichert: {}", std::generic_category().message(fehler)));
}

http::Antwort liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (!wer.konto.hauptnutzer)
        throw nur_hauptnutzer();
    const fs::path wurzel = ordner();
    json antwort = json::object();
    antwort["aktiv"] = getrimmt_lesen(wurzel / "aktiv");
    antwort["ergebnis"] = nullptr;
    if (auto text = lib::utf8_datei_lesen((wurzel / "ergebnis.json").string())) {
        json wert = lib::json_fremd_lesen(*text, 64);
        if (!wert.is_discarded())
            antwort["ergebnis"] = std::move(wert);
    }
    const std::string wunsch = getrimmt_lesen(wunsch_datei());
    antwort["wunsch"] = wunsch.empty() ? json(nullptr) : json(wunsch);
    antwort["staende"] = staende_lesen(wurzel);
    return http::Antwort::json(antwort);
}

http::Antwort aktivieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    if (!wer.konto.hauptnutzer)
        throw nur_hauptnutzer();
    // The id becomes a folder name: it is checked before any path is built from it.
    if (!id_gueltig(id))
        throw lib::fehler_nicht_gefunden();
    std::error_code f;
    if (!fs::is_regular_file(ordner() / id / "stand.json", f))
        throw lib::fehler_nicht_gefunden();
    wunsch_schreiben(id);
    {
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), std::string(), wer.konto.id, "stand_zurueck", id,
                                   std::string());
    }
    return http::Antwort::json({{"ok", true}, {"id", id}});
}

} // namespace

fs::path ordner() {
    return lib::umgebung_lesen("ZELTA_STAENDE").value_or("/opt/kvt/zelta-os/staende");
}

fs::path wunsch_datei() {
    if (auto pfad = lib::umgebung_lesen("ZELTA_STAND_WUNSCH"))
        return *pfad;
    const fs::path db = lib::umgebung_lesen("ZELTA_DB").value_or("zelta.db");
    return db.parent_path() / "stand-wunsch";
}

bool id_gueltig(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    });
}

std::optional<json> stand_lesen(const fs::directory_entry& eintrag) {
    std::error_code f;
    if (!eintrag.is_directory(f))
        return std::nullopt;
    auto text = lib::utf8_datei_lesen((eintrag.path() / "stand.json").string());
    if (!text)
        return std::nullopt;
    json wert = lib::json_fremd_lesen(*text, 64);
    if (!wert.is_object())
        return std::nullopt;
    auto id = wert.find("id");
    if (id == wert.end() || !id->is_string() || !id_gueltig(id->get_ref<const std::string&>()))
        return std::nullopt;
    return wert;
}

std::vector<json> staende_lesen(const fs::path& wurzel) {
    std::vector<json> staende;
    std::error_code f;
    fs::directory_iterator it(wurzel, f);
    if (f)
        return staende;
    for (const fs::directory_iterator ende; it != ende; it.increment(f)) {
        if (f)
            break;
        if (auto stand = stand_lesen(*it))
            staende.push_back(std::move(*stand));
    }
    static const std::string leer;
    auto zeit = [](const json& stand) -> const std::string& {
        auto z = stand.find("zeit");
        return z != stand.end() && z->is_string() ? z->get_ref<const std::string&>() : leer;
    };
    std::stable_sort(staende.begin(), staende.end(),
                     [&](const json& a, const json& b) { return zeit(a) > zeit(b); });
    if (staende.size() > HOECHSTENS)
        staende.resize(HOECHSTENS);
    return staende;
}

http::Router routen() {
    http::Router router;
    router.route("GET", "/api/v1/verwaltung/staende", liste, {.blockierend = true});
    router.route("POST", "/api/v1/verwaltung/staende/{id}/aktivieren", aktivieren, {.blockierend = true});
    return router;
}

} // namespace staende
