// Handing a draft over to code: a new branch receives the screens as pages and a task text, the
// components the screens use are matched against the classes of the branch's stylesheets, and the
// page built there is read back with its local stylesheets inlined.
//
// The branch's files are written by agents: the page and its sheets are handed out as they are and
// shown by clients only in a sandboxed frame; what this module writes into the branch never goes
// through a link planted there.
#include "design/design.hpp"
#include "design/inhalt.hpp"
#include "design/muster.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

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

bool bildschirm_id_gueltig(std::string_view id) {
    if (id.empty() || id.size() > 30)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

namespace {

// ---------------------------------------------------------------- component detection

// Stylesheets larger than this are not read.
constexpr uintmax_t CSS_MAX = 2'000'000;
// Files on deeper levels below the root are not seen.
constexpr int TIEFE_MAX = 6;

struct Klasse {
    std::string name;
    std::string datei;
};

// The classes the stylesheets define, each with the first file that defines it.
class Bestand {
  public:
    void aufnehmen(std::string_view css, const std::string& datei) {
        static const RE2 klasse("\\.([a-zA-Z][" DESIGN_WORT_ZEICHEN "-]*)" DESIGN_LEER
                                "*[{,:" DESIGN_LEER_ZEICHEN "]");
        re2::StringPiece rest(css.data(), css.size()), name;
        while (RE2::FindAndConsume(&rest, klasse, &name)) {
            auto [it, neu] = index_.try_emplace(std::string(name.data(), name.size()), liste_.size());
            if (neu)
                liste_.push_back({it->first, datei});
        }
    }
    const std::vector<Klasse>& liste() const { return liste_; }
    const Klasse* finden(const std::string& name) const {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &liste_[it->second];
    }

  private:
    std::vector<Klasse> liste_;
    std::unordered_map<std::string, size_t> index_;
};

bool ausgeschlossen(const std::string& name) {
    return name.starts_with('.') || name == "target" || name == "entwurf" || name == "node_modules";
}

// The extension is what follows the last dot, unless that dot opens the name.
bool css_datei(const std::string& name) {
    const size_t punkt = name.rfind('.');
    return punkt != std::string::npos && punkt != 0 && name.compare(punkt + 1, std::string::npos, "css") == 0;
}

void bestand_sammeln(const fs::path& wurzel, const fs::path& ordner, int ebene, Bestand& bestand) {
    std::error_code ec;
    fs::directory_iterator it(ordner, ec), ende;
    for (; !ec && it != ende; it.increment(ec)) {
        const fs::path& pfad = it->path();
        const std::string name = pfad.filename().string();
        if (ausgeschlossen(name))
            continue;
        std::error_code fehler;
        const fs::file_status art = it->symlink_status(fehler);
        if (fehler)
            continue;
        if (fs::is_directory(art)) {
            if (ebene < TIEFE_MAX)
                bestand_sammeln(wurzel, pfad, ebene + 1, bestand);
            continue;
        }
        if (!fs::is_regular_file(art) || !css_datei(name))
            continue;
        const uintmax_t groesse = fs::file_size(pfad, fehler);
        if (fehler || groesse > CSS_MAX)
            continue;
        const auto text = lib::utf8_datei_lesen(pfad.string());
        if (!text)
            continue;
        fs::path rel = pfad.lexically_relative(wurzel);
        if (rel.empty() || *rel.begin() == "..")
            rel = pfad;
        std::string anzeige = werkzeuge::utf8_ersetzen(rel.string());
        std::replace(anzeige.begin(), anzeige.end(), '\\', '/');
        bestand.aufnehmen(*text, anzeige);
    }
}

// The matches of `muster` from left to right without overlap that lie on a Unicode word boundary,
// the test RE2's ASCII \b cannot make: before group 1 when the pattern has it, else at the end. A
// match without it does not count, and the search goes on from its next byte.
size_t treffer_zaehlen(std::string_view text, const RE2& muster) {
    size_t anzahl = 0, pos = 0;
    re2::StringPiece g[3];
    while (pos < text.size() && muster.Match(text, pos, text.size(), RE2::UNANCHORED, g, 3)) {
        const size_t anfang = static_cast<size_t>(g[0].data() - text.data());
        const size_t ende = anfang + g[0].size();
        bool grenze;
        if (g[1].data()) // a class value ending in the word: a boundary before the word
            grenze = !muster::wort_vor(text, static_cast<size_t>(g[1].data() - text.data()));
        else // a tag name: a boundary after it
            grenze = !muster::wort_am(text, ende);
        if (grenze) {
            ++anzahl;
            pos = ende;
        } else {
            pos = anfang + 1;
        }
    }
    return anzahl;
}

struct Bausteinart {
    const char* art;
    const char* baustein;
    const RE2& muster;
    std::vector<std::string_view> woerter;
};

// The class fits the word: equal to it, or the word and "-" at its start (ASCII case folded).
bool passt(const std::string& name, std::string_view wort) {
    const std::string klein = basis::ascii_klein(name);
    return klein == wort ||
           (klein.size() > wort.size() && klein.starts_with(wort) && klein[wort.size()] == '-');
}

} // namespace

json bausteine_erkennen(const json& bildschirme, const fs::path& wurzel) {
    std::string markup;
    bool erstes = true;
    if (bildschirme.is_array())
        for (const json& b : bildschirme)
            if (b.is_object())
                if (auto h = b.find("html"); h != b.end() && h->is_string()) {
                    if (!erstes)
                        markup += '\n';
                    markup += h->get_ref<const std::string&>();
                    erstes = false;
                }
    json zuordnung = json::array();
    if (markup.empty()) // nothing to find, whatever the stylesheets hold
        return zuordnung;

    Bestand bestand;
    bestand_sammeln(wurzel, wurzel, 1, bestand);

    static const RE2 knopf("(?i)<button");
    static const RE2 feld("(?i)<(?:input|textarea|select)");
    static const RE2 karte("(?i)class=\"[^\"]*(karte|card)\"|<article");
    const Bausteinart arten[] = {{"knopf", "Knopf", knopf, {"knopf", "button", "btn"}},
                                 {"feld", "Feld", feld, {"feld", "eingabe", "input"}},
                                 {"karte", "Karte", karte, {"karte", "card"}}};
    for (const Bausteinart& art : arten) {
        const size_t anzahl = treffer_zaehlen(markup, art.muster);
        if (anzahl == 0)
            continue;
        json klassen = json::array();
        for (const Klasse& k : bestand.liste()) {
            if (klassen.size() == 5)
                break;
            if (std::any_of(art.woerter.begin(), art.woerter.end(), [&](auto w) { return passt(k.name, w); }))
                klassen.push_back(fmt::format(".{} ({})", k.name, k.datei));
        }
        const bool neu = klassen.empty();
        zuordnung.push_back({{"anzahl", anzahl},
                             {"art", art.art},
                             {"baustein", art.baustein},
                             {"klassen", klassen},
                             {"neu", neu}});
    }

    static const RE2 attribut("class=\"([^\"]+)\"");
    json gleich = json::array();
    re2::StringPiece rest(markup.data(), markup.size()), stueck_g;
    while (RE2::FindAndConsume(&rest, attribut, &stueck_g)) {
        const std::string_view wert(stueck_g.data(), stueck_g.size());
        size_t p = 0;
        while (p < wert.size()) {
            if (size_t l = muster::leer_laenge(wert, p)) {
                p += l;
                continue;
            }
            size_t e = p;
            while (e < wert.size() && muster::leer_laenge(wert, e) == 0)
                ++e;
            const std::string stueck(wert.substr(p, e - p));
            p = e;
            if (const Klasse* k = bestand.finden(stueck)) {
                std::string text = fmt::format(".{} ({})", stueck, k->datei);
                if (std::find(gleich.begin(), gleich.end(), text) == gleich.end())
                    gleich.push_back(std::move(text));
            }
        }
    }
    if (!gleich.empty())
        zuordnung.push_back({{"anzahl", gleich.size()},
                             {"art", "klassen"},
                             {"baustein", "Gleiche Klassen"},
                             {"klassen", gleich},
                             {"neu", false}});
    return zuordnung;
}

namespace {

// ---------------------------------------------------------------- hand-over

// Writes the whole file, replacing one of that name; never through a link at its place. The
// system's text when the write failed.
std::optional<std::string> datei_ersetzen(const fs::path& ziel, std::string_view bytes) {
    const int fd = ::open(ziel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::strerror(errno);
    size_t ab = 0;
    int fehler = 0;
    while (!fehler && ab < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + ab, bytes.size() - ab);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fehler = n < 0 ? errno : EIO;
        else
            ab += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !fehler)
        fehler = errno;
    if (fehler)
        return std::strerror(fehler);
    return std::nullopt;
}

const std::string* text_von(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto e = objekt.find(name);
    return e != objekt.end() && e->is_string() ? &e->get_ref<const std::string&>() : nullptr;
}

// "Knopf → .btn (css/app.css); Feld → neu bauen", or "keine erkannt".
std::string bausteine_text(const json& zuordnung) {
    std::string aus;
    for (const json& e : zuordnung) {
        const std::string* baustein = text_von(e, "baustein");
        std::string ziel;
        if (e.is_object() && e.value("neu", json()) == json(true)) {
            ziel = "neu bauen";
        } else if (e.is_object() && e.contains("klassen") && e["klassen"].is_array()) {
            for (const json& k : e["klassen"])
                if (k.is_string())
                    ziel += (ziel.empty() ? "" : ", ") + k.get<std::string>();
        }
        aus += fmt::format("{}{} → {}", aus.empty() ? "" : "; ", baustein ? *baustein : "", ziel);
    }
    return aus.empty() ? "keine erkannt" : aus;
}

http::Antwort entwurf_uebergeben(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const http::Kopfzeilen kopf = anfrage.kopfzeilen;
    const std::string id = anfrage.param("id");
    const json k = koerper_lesen(anfrage, {{"projekt_id", Art::text, Pflicht::optional}});

    Entwurf e;
    json inhalt;
    std::string ziel_projekt;
    {
        auto db = zustand.lesen();
        e = entwurf_lesen(db, id, a.konto.id);
        inhalt = variante_lesen(db, id, e.version);
        ziel_projekt = k.contains("projekt_id") ? k["projekt_id"].get<std::string>() : e.projekt_id;
        projekt_name_lesen(db, ziel_projekt, a.konto.id);
    }
    const workflows::NeuerZweig zweig = workflows::zweig_anlegen(zustand, a.konto.id, ziel_projekt, "design",
                                                                 id, "Entwurf umsetzen: " + e.titel);
    const bool objekt = inhalt.is_object();
    const json bildschirme = objekt && inhalt.contains("bildschirme") && inhalt["bildschirme"].is_array()
                                 ? inhalt["bildschirme"]
                                 : json::array();
    const json zuordnung = bausteine_erkennen(bildschirme, zweig.ordner);
    json eigen;
    {
        auto db = zustand.lesen();
        eigen = design_werte_lesen(db, e.projekt_id);
    }
    const json regler =
        objekt && inhalt.contains("regler") && inhalt["regler"].is_array() ? inhalt["regler"] : json::array();
    const json werte = objekt && inhalt.contains("werte") ? inhalt["werte"] : json();

    const fs::path ablage = zweig.ordner / "entwurf";
    std::error_code ec;
    fs::create_directories(ablage, ec);
    // A link committed under that name would carry the pages out of the branch.
    if (!ec && fs::is_symlink(ablage, ec))
        throw lib::Fehler(500, "intern", "entwurf ist im Zweig ein Verweis, kein Ordner.");
    if (ec)
        throw lib::Fehler(500, "intern", ec.message());

    std::string namen;
    for (const json& b : bildschirme) {
        const std::string* bid = text_von(b, "id");
        const std::string datei = bid ? *bid : "b";
        const std::string* name = text_von(b, "name");
        if (name)
            namen += (namen.empty() ? "" : ", ") + *name;
        // The stored id was checked when the variant came in; it names a file here, so again.
        if (!bildschirm_id_gueltig(datei))
            continue;
        const std::string* html = text_von(b, "html");
        // A page that cannot be written is left out; the hand-over goes on.
        datei_ersetzen(ablage / (datei + ".html"),
                       seite_html(eigen, regler, werte, name ? *name : "", html ? *html : ""));
    }
    const std::string aufgabe =
        fmt::format("Entwurf „{}“ (Version {}) umsetzen: {} Bildschirm(e) ({}). Vorlage liegt im Zweig unter "
                    "entwurf/. Bausteine: {}.",
                    e.titel, e.version, bildschirme.size(), namen, bausteine_text(zuordnung));
    const json aufgabe_datei = {
        {"aufgabe", aufgabe}, {"entwurf", id}, {"version", e.version}, {"zuordnung", zuordnung}};
    datei_ersetzen(ablage / "aufgabe.json", aufgabe_datei.dump(2));

    const std::string uid = lib::zufall_kennung(6);
    {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO design_uebergaben(id, konto_id, entwurf_id, projekt_id, zweig_id, aufgabe, "
                   "zuordnung, erstellt_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
        s.bind(1, uid);
        s.bind(2, a.konto.id);
        s.bind(3, id);
        s.bind(4, ziel_projekt);
        s.bind(5, zweig.id);
        s.bind(6, aufgabe);
        s.bind(7, lib::json_schreiben(zuordnung));
        s.bind(8, lib::jetzt_text());
        s.exec();
    }
    ereignisse::senden(zustand, a.konto.id, {{"art", "laufzeit"}, {"stand", true}});
    json ansicht = entwurf_ansicht(zustand, a.konto.id, id, kopf);
    ansicht["uebergabe"] = {
        {"aufgabe", aufgabe}, {"id", uid}, {"zuordnung", zuordnung}, {"zweig_id", zweig.id}};
    return http::Antwort::json(ansicht, 201);
}

// ---------------------------------------------------------------- the built page

// Whether `pfad` lies in `wurzel`, component by component.
bool liegt_in(const fs::path& pfad, const fs::path& wurzel) {
    std::error_code e1, e2;
    const fs::path p = fs::weakly_canonical(pfad, e1), w = fs::weakly_canonical(wurzel, e2);
    if (e1 || e2)
        return false;
    auto it = p.begin();
    for (const auto& teil : w) {
        if (teil.empty())
            continue;
        if (it == p.end() || *it != teil)
            return false;
        ++it;
    }
    return true;
}

// Every link to a local stylesheet replaced by the sheet's text; a link that leads nowhere readable
// inside the branch disappears.
std::string blaetter_einbetten(std::string_view seite, const fs::path& basis, const fs::path& ordner) {
    static const RE2 verweis("(?i)<link[^>]+href=\"([^\"]+\\.css)\"[^>]*>");
    std::string aus;
    size_t pos = 0;
    re2::StringPiece g[2];
    while (pos <= seite.size() && verweis.Match(seite, pos, seite.size(), RE2::UNANCHORED, g, 2)) {
        const size_t anfang = static_cast<size_t>(g[0].data() - seite.data());
        aus.append(seite.substr(pos, anfang - pos));
        auto r = werkzeuge::pfad_unter_wurzel(basis, std::string_view(g[1].data(), g[1].size()));
        if (const fs::path* p = std::get_if<fs::path>(&r); p && liegt_in(*p, ordner))
            if (auto css = lib::utf8_datei_lesen(p->string()))
                aus.append("<style>").append(*css).append("</style>");
        pos = anfang + g[0].size();
    }
    aus.append(seite.substr(std::min(pos, seite.size())));
    return aus;
}

http::Antwort gebaut_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    auto felder = explorer::abfrage_felder(anfrage.abfrage, {"datei"});
    Uebergabe u;
    {
        auto db = zustand.lesen();
        u = uebergabe_lesen(db, id, a.konto.id);
    }
    const std::string datei = felder[0] ? std::move(*felder[0]) : "index.html";
    auto r = werkzeuge::pfad_unter_wurzel(u.ordner, datei);
    const fs::path* seite = std::get_if<fs::path>(&r);
    if (!seite)
        throw lib::fehler_nicht_gefunden();
    const auto text = lib::utf8_datei_lesen(seite->string());
    if (!text)
        throw lib::Fehler(404, "nicht_gebaut", fmt::format("Im Zweig gibt es noch kein {}.", datei));
    const fs::path basis = seite->has_parent_path() ? seite->parent_path() : u.ordner;
    return http::Antwort::json({{"datei", datei}, {"html", blaetter_einbetten(*text, basis, u.ordner)}});
}

// ---------------------------------------------------------------- the comparison

// The most bytes the three-panel canvas of a comparison may take.
constexpr uint64_t LEINWAND_GRENZE = 192ull << 20;

Rasterbild bild_lesen(const std::string& text) {
    auto r = png_lesen(bild_pruefen(text));
    if (auto* f = std::get_if<std::string>(&r))
        throw lib::Fehler(400, "bild_ungueltig", std::move(*f));
    return std::move(std::get<Rasterbild>(r));
}

http::Antwort uebergabe_abgleichen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    json k = koerper_lesen(anfrage,
                           {{"entwurf_png", Art::text, Pflicht::ja}, {"gebaut_png", Art::text, Pflicht::ja}});
    {
        auto db = zustand.lesen();
        uebergabe_lesen(db, id, a.konto.id);
    }
    // The draft's picture is checked completely before the built one.
    const Rasterbild entwurf = bild_lesen(k["entwurf_png"].get_ref<const std::string&>());
    const Rasterbild gebaut = bild_lesen(k["gebaut_png"].get_ref<const std::string&>());
    k = nullptr;
    const uint64_t breite = 3 * uint64_t{std::max(entwurf.breite, gebaut.breite)};
    const uint64_t hoehe = std::max(entwurf.hoehe, gebaut.hoehe);
    if (vergleich_bytes(entwurf, gebaut) > LEINWAND_GRENZE)
        throw lib::Fehler(400, "bild_ungueltig",
                          fmt::format("Vergleichsbild zu groß: {} × {} Pixel, höchstens {} MiB RGBA", breite,
                                      hoehe, LEINWAND_GRENZE >> 20));
    const Bildvergleich v = bilder_vergleichen(entwurf, gebaut);

    const fs::path ordner = workflows::arbeitswurzel(zustand, a.konto.id) / ".design";
    std::error_code ec;
    fs::create_directories(ordner, ec);
    if (ec)
        throw lib::Fehler(500, "intern", ec.message());
    const fs::path datei = ordner / ("abgleich-" + id + ".png");
    // Written beside and moved into place, so the picture route never reads half a file.
    const fs::path neu = ordner / (".abgleich-" + id + "-" + lib::zufall_kennung(4) + ".png");
    if (auto f = datei_ersetzen(neu, v.bild)) {
        fs::remove(neu, ec);
        throw lib::Fehler(500, "intern", std::move(*f));
    }
    fs::rename(neu, datei, ec);
    if (ec) {
        std::error_code weg;
        fs::remove(neu, weg);
        throw lib::Fehler(500, "intern", ec.message());
    }
    {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE design_uebergaben SET abweichung=?1, bild=?2 WHERE id=?3");
        s.bind(1, v.abweichung);
        s.bind(2, werkzeuge::utf8_ersetzen(datei.string()));
        s.bind(3, id);
        s.exec();
    }
    return http::Antwort::json({{"abweichung", v.abweichung},
                                {"bild", "/api/v1/design/uebergaben/" + id + "/bild"},
                                {"breite", breite},
                                {"hoehe", hoehe}});
}

http::Antwort abgleich_bild_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> pfad;
    {
        auto db = zustand.lesen();
        auto& s = db.sql("SELECT bild FROM design_uebergaben WHERE id=?1 AND konto_id=?2");
        s.bind(1, anfrage.param("id"));
        s.bind(2, a.konto.id);
        if (s.executeStep())
            pfad = db::optional_text(s.getColumn(0));
    }
    std::optional<std::string> bytes = pfad ? artefakte::ganz_lesen(*pfad) : std::nullopt;
    if (!bytes)
        throw lib::fehler_nicht_gefunden();
    http::Antwort r;
    r.koerper = std::move(*bytes);
    r.kopf_setzen("content-type", "image/png");
    r.kopf_setzen("cache-control", "no-cache");
    return r;
}

} // namespace

http::Router uebergabe_routen() {
    // Git, the stylesheet scan and the file reads block: the requests run on the worker pool.
    const http::RoutenOptionen warten = routen_optionen(true);
    http::Router r;
    r.route("POST", "/api/v1/design/entwuerfe/{id}/uebergabe", entwurf_uebergeben, warten);
    r.route("GET", "/api/v1/design/uebergaben/{id}/gebaut", gebaut_lesen, warten);
    // Decoding, comparing and encoding take the worker for a while.
    r.route("POST", "/api/v1/design/uebergaben/{id}/abgleich", uebergabe_abgleichen, warten);
    r.route("GET", "/api/v1/design/uebergaben/{id}/bild", abgleich_bild_holen, warten);
    return r;
}

} // namespace design
