// The routes of the office area: the workspace, one folder, one file down and up, the preview and
// the cell and text edits.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "artefakte/artefakte.hpp"
#include "buero/bereich.hpp"
#include "buero/datei.hpp"
#include "buero/xlsx.hpp"
#include "explorer/explorer.hpp"
#include "zugang/zugang.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero {

namespace {

constexpr size_t DATEI_GRENZE = 50ull * 1024 * 1024;

std::string schraegstriche(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

template <class T> T oder_fehler(Ergebnis<T> e) {
    if (auto f = fehler_von(e))
        throw fehler_zuordnen(f->text);
    return std::move(std::get<T>(e));
}

fs::path aufloesen(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad) {
    auto r = werkzeuge::pfad_aufloesen(u, pfad);
    if (auto t = std::get_if<std::string>(&r))
        throw fehler_zuordnen(*t);
    return std::get<fs::path>(r);
}

std::string utc_text(int64_t sekunden) {
    std::tm t{};
    const std::time_t s = static_cast<std::time_t>(sekunden);
    gmtime_r(&s, &t);
    char puffer[32];
    std::strftime(puffer, sizeof puffer, "%Y-%m-%dT%H:%M:%SZ", &t);
    return puffer;
}

// The entry as the listing shows it; links are not followed.
std::optional<json> eintrag_bauen(const fs::path& p, const werkzeuge::Werkzeugumgebung& u) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    const bool ordner = S_ISDIR(st.st_mode);
    return json{{"geaendert", utc_text(st.st_mtime)},
                {"groesse", ordner ? 0 : static_cast<uint64_t>(st.st_size)},
                {"name", p.filename().string()},
                {"ordner", ordner},
                {"pfad", anzeige_pfad(u, p)}};
}

bool eintraege_vergleichen(const json& a, const json& b) {
    auto rang = [](const json& e) {
        const auto it = e.find("ordner");
        if (it == e.end() || !it->is_boolean())
            return 2;
        return it->get<bool>() ? 0 : 1;
    };
    const int ra = rang(a), rb = rang(b);
    if (ra != rb)
        return ra < rb;
    auto name = [](const json& e) -> std::string {
        const auto it = e.find("name");
        return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return name_vor(name(a), name(b));
}

std::optional<std::string> chat_von(const BueroAbfrage& q) {
    if (q.chat && !q.chat->empty())
        return q.chat;
    return std::nullopt;
}

http::Antwort arbeitsbereich_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const BueroAbfrage q = abfrage_lesen(anfrage);
    const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat_von(q));
    const bool geraet = zustand.konfig().art == "lokal";
    json freigaben = json::array();
    for (const auto& f : u.freigegebene_ordner)
        freigaben.push_back(schraegstriche(f.string()));
    return http::Antwort::json({{"abgeschottet", false},
                                {"belegt", werkzeuge::ordner_groesse(u.arbeitsordner)},
                                {"freigaben", freigaben},
                                {"grenze", u.platz_grenze ? json(*u.platz_grenze) : json(nullptr)},
                                {"ort", geraet ? "geraet" : "server"},
                                {"pfad", geraet ? schraegstriche(u.arbeitsordner.string())
                                                : fmt::format("/nutzer/{}/arbeit", a.konto.id)}});
}

json eltern_von(const std::string& pfad, const werkzeuge::Werkzeugumgebung& u) {
    std::string_view p = pfad;
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    std::string_view innen = p;
    while (!innen.empty() && innen.front() == '/')
        innen.remove_prefix(1);
    if (innen.empty())
        return nullptr;
    for (const auto& f : u.freigegebene_ordner) {
        std::string t = schraegstriche(f.string());
        while (t.size() > 1 && t.back() == '/')
            t.pop_back();
        if (t == p)
            return nullptr;
    }
    const size_t s = p.rfind('/');
    return s == std::string_view::npos ? std::string() : std::string(p.substr(0, s));
}

http::Antwort ordner_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const BueroAbfrage q = abfrage_lesen(anfrage);
    const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat_von(q));
    if (const auto chat = chat_von(q))
        node_spiegeln(zustand, a.konto.id, u, *chat);
    const std::string pfad = q.pfad.value_or("");
    const fs::path ordner = aufloesen(u, pfad);
    std::error_code ec;
    fs::directory_iterator it(ordner, ec);
    if (ec)
        throw fehler_zuordnen(fmt::format("Ordner {} gibt es nicht: {}", pfad, ec.message()));
    std::vector<json> eintraege;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        if (name.starts_with("."))
            continue;
        if (auto e = eintrag_bauen(it->path(), u))
            eintraege.push_back(std::move(*e));
    }
    std::stable_sort(eintraege.begin(), eintraege.end(), eintraege_vergleichen);
    return http::Antwort::json({{"eintraege", eintraege}, {"eltern", eltern_von(pfad, u)}, {"pfad", pfad}});
}

http::Antwort datei_herunterladen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const BueroAbfrage q = abfrage_lesen(anfrage);
    const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat_von(q));
    node_datei_holen(zustand, a.konto.id, u, q.pfad.value_or(""), chat_von(q));
    auto gelesen = datei_lesen(u, q.pfad.value_or(""));
    if (auto f = fehler_von(gelesen))
        throw fehler_zuordnen(f->text);
    auto& d = std::get<GeleseneDatei>(gelesen);
    std::error_code ec;
    if (!fs::is_regular_file(d.pfad, ec))
        throw lib::fehler_nicht_gefunden();
    return datei_antwort(d.pfad.filename().string(), inhaltstyp_fuer_datei(d.pfad), std::move(d.bytes),
                         q.herunterladen.has_value());
}

http::Antwort datei_hochladen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const BueroAbfrage q = abfrage_lesen(anfrage);
    const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat_von(q));
    if (!q.pfad || lib::trimmen(*q.pfad).empty())
        throw lib::Fehler(400, "pfad_fehlt", "Dateiname fehlt.");
    const fs::path ziel = aufloesen(u, *q.pfad);
    std::error_code ec;
    if (fs::is_directory(ziel, ec))
        throw lib::fehler_ungueltig("ist_ordner", "Dort liegt ein Ordner.");
    const auto sicherung = oder_fehler(ergebnis_schreiben(u, ziel, anfrage.koerper));
    return http::Antwort::json({{"groesse", anfrage.koerper.size()},
                                {"pfad", anzeige_pfad(u, ziel)},
                                {"sicherung", sicherung ? json(*sicherung) : json(nullptr)}});
}

http::Antwort vorschau_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const BueroAbfrage q = abfrage_lesen(anfrage);
    const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat_von(q));
    node_datei_holen(zustand, a.konto.id, u, q.pfad.value_or(""), chat_von(q));
    auto v = vorschau_bauen(u, q.pfad.value_or(""));
    if (auto t = std::get_if<std::string>(&v))
        throw fehler_zuordnen(*t);
    json& j = std::get<json>(v);
    j["bearbeiten"] = wopi::adresse_lesen(zustand).has_value();
    return http::Antwort::json(j);
}

std::optional<std::string> opt_text(const json& j, const char* name) {
    return lib::text_feld_opt(j, name);
}

http::Antwort zelle_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const json body =
        lib::record_lesen(http::json_koerper(anfrage), {"pfad", "chat", "blatt", "zelle", "wert"});
    const std::string pfad = lib::text_feld(body, "pfad");
    const std::optional<std::string> chat = opt_text(body, "chat");
    const std::optional<std::string> blatt = opt_text(body, "blatt");
    const std::string zelle = lib::text_feld(body, "zelle");
    if (!body.contains("wert"))
        throw lib::TextFehler(422, "wert: Feld fehlt");
    const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat && !chat->empty() ? chat : std::nullopt);
    auto gesetzt = datei_zelle_setzen(u, pfad, blatt, zelle, body["wert"]);
    if (auto f = fehler_von(gesetzt))
        throw fehler_zuordnen(f->text);
    auto& neu = std::get<ZelleGeaendert>(gesetzt);
    const auto& sicherung = neu.sicherung;
    auto v = vorschau_bauen(u, pfad);
    if (auto t = std::get_if<std::string>(&v))
        throw fehler_zuordnen(*t);
    json& j = std::get<json>(v);
    j["blatt"] = neu.blatt;
    j["sicherung"] = sicherung ? json(*sicherung) : json(nullptr);
    return http::Antwort::json(j);
}

http::Antwort text_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const json body = lib::record_lesen(http::json_koerper(anfrage), {"pfad", "chat", "text"});
    const std::string pfad = lib::text_feld(body, "pfad");
    const std::optional<std::string> chat = opt_text(body, "chat");
    const std::string text = lib::text_feld(body, "text");
    const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat && !chat->empty() ? chat : std::nullopt);
    const fs::path ziel = aufloesen(u, pfad);
    const std::string ext = endung(ziel);
    if (ext == "pdf" || ext == "docx" || ext == "xlsx" || ext == "pptx")
        throw lib::Fehler(400, "nicht_als_text", "Diese Datei wird nicht als Text gespeichert.");
    const auto sicherung = oder_fehler(ergebnis_schreiben(u, ziel, text));
    auto v = vorschau_bauen(u, pfad);
    if (auto t = std::get_if<std::string>(&v))
        throw fehler_zuordnen(*t);
    json& j = std::get<json>(v);
    j["sicherung"] = sicherung ? json(*sicherung) : json(nullptr);
    return http::Antwort::json(j);
}

} // namespace

BueroAbfrage abfrage_lesen(const http::Anfrage& anfrage) {
    auto w = explorer::abfrage_felder(anfrage.abfrage, {"pfad", "chat", "herunterladen"});
    return {std::move(w[0]), std::move(w[1]), std::move(w[2])};
}

std::string endung(const fs::path& pfad) {
    const std::string name = pfad.filename().string();
    const size_t punkt = name.rfind('.');
    if (name == ".." || punkt == std::string::npos || punkt == 0)
        return {};
    const std::string e = name.substr(punkt + 1);
    if (!lib::utf8_gueltig(e))
        return {};
    return lib::klein_unicode(e);
}

std::string inhaltstyp_fuer_datei(const fs::path& pfad) {
    const std::string e = endung(pfad);
    if (e == "md")
        return "text/markdown; charset=utf-8";
    if (e == "csv")
        return "text/csv; charset=utf-8";
    if (e == "xlsx")
        return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (e == "docx")
        return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (e == "pptx")
        return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    // A page from the office area is never shown as a page on the server's own address.
    if (e == "html")
        return "text/plain; charset=utf-8";
    return artefakte::mime_typ(pfad.string());
}

http::Antwort datei_antwort(std::string_view name, std::string_view typ, std::string bytes,
                            bool herunterladen) {
    http::Antwort a;
    a.status = 200;
    a.kopf_setzen("content-type", std::string(typ));
    a.kopf_setzen("content-disposition",
                  fmt::format("{}; filename*=UTF-8''{}", herunterladen ? "attachment" : "inline",
                              artefakte::prozent_kodieren(name)));
    a.kopf_setzen("x-content-type-options", "nosniff");
    a.kopf_setzen("cache-control", "no-store");
    a.koerper = std::move(bytes);
    return a;
}

http::Router router() {
    http::Router r;
    const http::RoutenOptionen warten{.blockierend = true};
    const http::RoutenOptionen datei{.blockierend = true, .koerper_grenze = DATEI_GRENZE};
    r.route("GET", "/api/v1/buero/arbeitsbereich", arbeitsbereich_zeigen, warten);
    r.route("GET", "/api/v1/buero/ordner", ordner_zeigen, warten);
    r.route("GET", "/api/v1/buero/datei", datei_herunterladen, datei);
    r.route("PUT", "/api/v1/buero/datei", datei_hochladen, datei);
    r.route("GET", "/api/v1/buero/vorschau", vorschau_zeigen, warten);
    r.route("POST", "/api/v1/buero/zelle", zelle_aendern, warten);
    r.route("POST", "/api/v1/buero/text", text_speichern, warten);
    r.route("GET", "/api/v1/buero/freigabe/{chat}", freigabe_zeigen, warten);
    r.route("PUT", "/api/v1/buero/freigabe/{chat}", freigabe_setzen, warten);
    r.route("GET", "/api/v1/buero/ordnerwahl", ordnerwahl, warten);
    r.route("POST", "/api/v1/buero/export", antwort_exportieren, warten);
    return r;
}

} // namespace buero
