// The eight workspace tools at a place away from the server (the worker node or its dummy): each
// call resolves its paths against the place, runs the place's operations and words the answer as
// the local tools do. Nothing here touches the server's own disk.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>

#include "basis/basis.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

std::variant<nlohmann::json, std::string> Werkzeugort::bildschirm_aktion(const nlohmann::json&) const {
    return std::string("Dieser Ort hat keinen Bildschirm.");
}
std::variant<nlohmann::json, std::string> Werkzeugort::bildschirm_foto(const nlohmann::json&) const {
    return std::string("Dieser Ort hat keinen Bildschirm.");
}

std::optional<std::string> Werkzeugort::ordner_erstellen(std::string_view pfad) const {
    // Quotes are dropped, not escaped: the folder name stays one shell word in any case.
    std::string name;
    for (char c : pfad)
        if (c != '\'')
            name += c;
    auto r = shell_ausfuehren("mkdir -p -- '" + name + "'", 30);
    if (auto* t = std::get_if<std::string>(&r))
        return std::move(*t);
    const auto& e = std::get<BefehlErgebnis>(r);
    if (e.code != 0)
        return std::string(lib::trimmen(e.ausgabe + " " + e.fehlerausgabe));
    return std::nullopt;
}

} // namespace werkzeuge

namespace werkzeuge::node {

namespace {

using json = nlohmann::json;

constexpr const char* NUR_LESEN = "[nur_lesen] Auf diesen Projekt-Ordner hast du nur Lesezugriff. / You only "
                                  "have read access to this project folder.";
constexpr size_t GLOB_MAX = 500;
constexpr size_t GREP_DATEI_MAX = 5'000'000;

Ausfuehrung ok(std::string t) {
    return {std::move(t), false};
}
Ausfuehrung err(std::string t) {
    return {std::move(t), true};
}

bool schalter(const json& a, const char* key) {
    if (!a.is_object())
        return false;
    auto it = a.find(key);
    return it != a.end() && it->is_boolean() && it->get<bool>();
}

// A text that may be empty; none when the key holds no text.
std::optional<std::string> text_optional(const json& a, const char* key) {
    if (!a.is_object())
        return std::nullopt;
    auto it = a.find(key);
    if (it == a.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string verbinden(const std::vector<std::string>& teile) {
    std::string aus;
    for (const auto& t : teile) {
        if (!aus.empty())
            aus += '\n';
        aus += t;
    }
    return aus;
}

#define ORT_PFLICHT(var, key)                                                                                \
    std::string var;                                                                                         \
    {                                                                                                        \
        auto f_ = pflicht_feld_lesen(argumente, key);                                                        \
        if (f_.index() == 1)                                                                                 \
            return err(std::get<1>(std::move(f_)));                                                          \
        var = std::get<0>(std::move(f_));                                                                    \
    }
#define ORT_PFAD(var, text)                                                                                  \
    OrtPfad var;                                                                                             \
    {                                                                                                        \
        auto r_ = ort_pfad_aufloesen(ort, eingebunden, text);                                                \
        if (r_.index() == 1)                                                                                 \
            return err(std::get<1>(std::move(r_)));                                                          \
        var = std::get<0>(std::move(r_));                                                                    \
    }

// The target of a path: an absolute path of the owner's Windows PC on a place that takes them (then
// `windows` holds it and the place's Windows operations serve it), else the path as resolved above.
#define ORT_ZIEL(var, windows, text)                                                                         \
    const auto windows = windows_ziel(ort, text);                                                            \
    OrtPfad var{windows.value_or(""), &ort, true};                                                           \
    if (!windows) {                                                                                          \
        ORT_PFAD(aufgeloest_, text);                                                                         \
        var = std::move(aufgeloest_);                                                                        \
    }

// A key or a file of secrets: used (ssh -i), never read, written or shown.
std::string schluessel_text(std::string_view pfad) {
    return fmt::format(
        "[schluessel] {} ist ein Schlüssel oder eine Datei mit Geheimnissen: nur nutzen (z. B. ssh "
        "-i), nie lesen, schreiben oder ausgeben.",
        lib::trimmen_unicode(pfad));
}

Ausfuehrung glob(const Werkzeugort& ort, const json& argumente) {
    ORT_PFLICHT(muster, "muster");
    auto g = glob_uebersetzen(muster);
    if (g.index() == 1)
        return err(std::get<1>(std::move(g)));
    const RE2 re(std::get<0>(g));
    auto liste = ort.alle_dateien();
    if (liste.index() == 1)
        return err(std::get<1>(std::move(liste)));
    std::vector<std::string> treffer;
    for (auto& p : std::get<0>(liste)) {
        if (!RE2::FullMatch(p, re))
            continue;
        treffer.push_back(std::move(p));
        if (treffer.size() == GLOB_MAX)
            break;
    }
    if (treffer.empty())
        return ok("Keine Treffer.");
    std::sort(treffer.begin(), treffer.end());
    return ok(verbinden(treffer));
}

Ausfuehrung grep(const Werkzeugort& ort, const json& argumente) {
    const bool egal = schalter(argumente, "gross_klein_egal");
    ORT_PFLICHT(muster, "muster");
    RE2::Options opt;
    opt.set_case_sensitive(!egal);
    opt.set_log_errors(false);
    // Compiled even when the place searches itself, so a broken pattern gets the same answer everywhere.
    const RE2 re(muster, opt);
    if (!re.ok())
        return err(fmt::format("Muster ungültig: {}", re.error()));
    const auto glob_text = text_optional(argumente, "glob");
    if (auto eigen = ort.suchen(muster, egal, glob_text))
        return {eigen->index() == 0 ? std::get<0>(std::move(*eigen)) : std::get<1>(std::move(*eigen)),
                eigen->index() == 1};
    std::optional<RE2> filter;
    if (glob_text && !glob_text->empty()) {
        auto g = glob_uebersetzen(*glob_text);
        if (g.index() == 1)
            return err(std::get<1>(std::move(g)));
        filter.emplace(std::get<0>(g));
    }
    auto liste = ort.alle_dateien();
    if (liste.index() == 1)
        return err(std::get<1>(std::move(liste)));
    auto& pfade = std::get<0>(liste);
    std::sort(pfade.begin(), pfade.end());
    std::string aus;
    size_t treffer = 0;
    for (const auto& p : pfade) {
        if (filter && !RE2::FullMatch(p, *filter))
            continue;
        auto bytes = ort.bytes_lesen(p);
        if (bytes.index() == 1)
            continue;
        const auto& b = std::get<0>(bytes);
        if (b.size() > GREP_DATEI_MAX || b.find('\0') != std::string::npos)
            continue;
        if (!treffer_anhaengen(p, utf8_ersetzen(b), re, aus, treffer))
            break;
    }
    if (aus.empty())
        return ok("Keine Treffer.");
    return ok(ausgabe_kuerzen(std::move(aus)));
}

Ausfuehrung shell(const Werkzeugort& ort, const json& argumente) {
    ORT_PFLICHT(befehl, "befehl");
    if (ist_download_befehl(befehl) && ort.existiert(DOWNLOAD_PAUSE))
        return err(fmt::format("Downloads auf der NODE sind gerade pausiert ({} ist gesetzt). Befehl nicht "
                               "ausgeführt. Ohne Download weiterarbeiten oder später erneut versuchen.",
                               DOWNLOAD_PAUSE));
    const uint64_t grenze = ort.zeitlimit_s();
    auto r = ort.shell_ausfuehren(befehl, grenze);
    if (auto* t = std::get_if<std::string>(&r))
        return err(std::move(*t));
    auto& e = std::get<BefehlErgebnis>(r);
    // A node command ended by its own time limit says so in its output.
    if (e.code == 124 || e.code == 137)
        e.ausgabe += fmt::format("\nZeitlimit {} s überschritten, Befehl auf der NODE beendet (Exit {}).",
                                 grenze, e.code);
    return {shell_text(e.ausgabe, e.fehlerausgabe, e.code, ort.ortsname()), e.code != 0};
}

// An absolute path of the owner's Windows PC on a place that takes them: the place's own operations
// then serve it, mounted folders play no part.
std::optional<std::string> windows_ziel(const Werkzeugort& ort, const std::string& pfad) {
    if (!ort.ist_windows())
        return std::nullopt;
    return windows_pfad(pfad);
}

Ausfuehrung lesen(const Werkzeugort& ort, const std::vector<EingebundenerOrdner>& eingebunden,
                  const json& argumente) {
    ORT_PFLICHT(pfad, "pfad");
    if (ist_app_datenpfad(pfad))
        return err(schluessel_text(pfad));
    ORT_ZIEL(ziel, windows, pfad);
    auto bytes = windows ? ort.windows_lesen(*windows) : ziel.ort->bytes_lesen(ziel.pfad);
    if (bytes.index() == 1)
        return err(std::get<1>(std::move(bytes)));
    const uint64_t ab = zahl_feld_lesen(argumente, "ab").value_or(1);
    return ok(text_ausschneiden(utf8_ersetzen(std::get<0>(bytes)), ab == 0 ? 1 : ab,
                                zahl_feld_lesen(argumente, "anzahl")));
}

Ausfuehrung liste(const Werkzeugort& ort, const std::vector<EingebundenerOrdner>& eingebunden,
                  const json& argumente) {
    const std::string pfad = text_optional(argumente, "pfad").value_or("");
    ORT_ZIEL(ziel, windows, pfad);
    auto namen = windows ? ort.windows_ordner_lesen(*windows) : ziel.ort->ordner_lesen(ziel.pfad);
    if (namen.index() == 1)
        return err(std::get<1>(std::move(namen)));
    auto& n = std::get<0>(namen);
    if (n.empty())
        return ok("(leer)");
    std::sort(n.begin(), n.end());
    return ok(verbinden(n));
}

Ausfuehrung aendern(const Werkzeugort& ort, const std::vector<EingebundenerOrdner>& eingebunden,
                    const json& argumente) {
    ORT_PFLICHT(pfad, "pfad");
    if (ist_app_datenpfad(pfad))
        return err(schluessel_text(pfad));
    ORT_ZIEL(ziel, windows, pfad);
    if (!ziel.schreibbar)
        return err(NUR_LESEN);
    if (basis::im_git_ordner(ziel.pfad))
        return err(git_ordner_text(ziel.pfad));
    ORT_PFLICHT(alt, "alt");
    const auto neu = text_optional(argumente, "neu");
    if (!neu)
        return err("Feld „neu“ fehlt.");
    auto bytes = windows ? ort.windows_lesen(*windows) : ziel.ort->bytes_lesen(ziel.pfad);
    if (bytes.index() == 1)
        return err(std::get<1>(std::move(bytes)));
    const auto& text = std::get<0>(bytes);
    if (!lib::utf8_gueltig(text))
        return err(fmt::format("{} ist keine Textdatei.", ziel.pfad));
    const size_t n = vorkommen_zaehlen(text, alt);
    const bool alle = schalter(argumente, "alle");
    if (n == 0)
        return err(fmt::format("„alt“ kommt in {} nicht vor.", ziel.pfad));
    if (n > 1 && !alle)
        return err(fmt::format("„alt“ kommt {}-mal vor. Mehr Umfeld angeben oder `alle`: true.", n));
    const std::string geaendert = ersetzen(text, alt, *neu, alle);
    if (auto f = windows ? ort.windows_schreiben(*windows, geaendert)
                         : ziel.ort->datei_schreiben(ziel.pfad, geaendert))
        return err(std::move(*f));
    return ok(fmt::format("{}: {} Stelle(n) ersetzt.", ziel.pfad, alle ? n : 1));
}

Ausfuehrung schreiben(const Werkzeugort& ort, const std::vector<EingebundenerOrdner>& eingebunden,
                      const json& argumente) {
    ORT_PFLICHT(pfad, "pfad");
    if (ist_app_datenpfad(pfad))
        return err(schluessel_text(pfad));
    ORT_ZIEL(ziel, windows, pfad);
    if (!ziel.schreibbar)
        return err(NUR_LESEN);
    if (basis::im_git_ordner(ziel.pfad))
        return err(git_ordner_text(ziel.pfad));
    const auto inhalt = text_optional(argumente, "inhalt");
    if (!inhalt)
        return err("Feld „inhalt“ fehlt.");
    if (auto f = windows ? ort.windows_schreiben(*windows, *inhalt)
                         : ziel.ort->datei_schreiben(ziel.pfad, *inhalt))
        return err(std::move(*f));
    return ok(fmt::format("{} geschrieben ({} Bytes).", ziel.pfad, inhalt->size()));
}

Ausfuehrung ordner_anlegen(const Werkzeugort& ort, const std::vector<EingebundenerOrdner>& eingebunden,
                           const json& argumente) {
    ORT_PFLICHT(pfad, "pfad");
    ORT_PFAD(ziel, pfad);
    if (!ziel.schreibbar)
        return err(NUR_LESEN);
    if (basis::im_git_ordner(ziel.pfad))
        return err(git_ordner_text(ziel.pfad));
    if (auto f = ziel.ort->ordner_erstellen(ziel.pfad))
        return err(std::move(*f));
    return ok(fmt::format("Ordner {} angelegt.", ziel.pfad));
}

} // namespace

bool ist_app_datenpfad(std::string_view pfad) {
    std::string p = lib::klein_unicode(pfad);
    for (char& c : p)
        if (c == '/')
            c = '\\';
    std::vector<std::string_view> teile;
    for (size_t a = 0; a <= p.size();) {
        const size_t e = std::min(p.find('\\', a), p.size());
        teile.push_back(std::string_view(p).substr(a, e - a));
        a = e + 1;
    }
    for (auto t : teile)
        if (t == ".ssh" || t == ".gnupg" || t == ".aws" || t == ".azure" || t == ".kube" || t == "keys")
            return true;
    if (p.find("\\appdata\\roaming\\zelta os") != std::string::npos &&
        p.find("\\zelta os\\arbeit") == std::string::npos)
        return true;
    const std::string_view name = teile.back();
    for (std::string_view a : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", ".env", "credentials"})
        if (name.starts_with(a))
            return true;
    for (std::string_view e : {".pem", ".key", ".pfx", ".p12", ".ppk", ".kdbx", ".jks", ".keystore"})
        if (name.ends_with(e))
            return true;
    return name == ".git-credentials" || name == ".netrc";
}

std::variant<OrtPfad, std::string> ort_pfad_aufloesen(const Werkzeugort& ort,
                                                      const std::vector<EingebundenerOrdner>& eingebunden,
                                                      std::string_view pfad_roh) {
    using Antwort = std::variant<OrtPfad, std::string>;
    std::string pfad = lib::trimmen_unicode(pfad_roh);
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    for (const auto& e : eingebunden) {
        if (!e.ort)
            continue;
        std::string_view name = e.name;
        while (name.ends_with('/'))
            name.remove_suffix(1);
        if (name.empty())
            continue;
        if (pfad == name)
            return OrtPfad{"", e.ort.get(), e.schreibbar};
        if (pfad.size() > name.size() && pfad.starts_with(name) && pfad[name.size()] == '/') {
            auto rest = relativen_pfad_normalisieren(std::string_view(pfad).substr(name.size() + 1));
            if (rest.index() == 1)
                return Antwort(std::in_place_index<1>, ausserhalb_text(pfad));
            return OrtPfad{std::get<0>(std::move(rest)), e.ort.get(), e.schreibbar};
        }
    }
    // An absolute path inside a folder granted to the account stays absolute, read only unless
    // the grant may be written.
    if (const auto* raum = ort.konto_arbeitsraum();
        raum && pfad.starts_with('/') && ("/" + pfad + "/").find("/../") == std::string::npos) {
        std::string ohne = pfad;
        while (ohne.size() > 1 && ohne.back() == '/')
            ohne.pop_back();
        for (const auto& f : raum->freigaben) {
            std::string g = f.pfad;
            while (!g.empty() && g.back() == '/')
                g.pop_back();
            if (!g.empty() && (ohne == g || ohne.starts_with(g + "/")))
                return OrtPfad{std::move(ohne), &ort, f.schreiben};
        }
    }
    auto relativ = pfad_relativ_pruefen(ort.wurzel_pfad(), pfad);
    if (relativ.index() == 1)
        return Antwort(std::in_place_index<1>, std::get<1>(std::move(relativ)));
    return OrtPfad{std::get<0>(std::move(relativ)), &ort, true};
}

std::optional<std::string> windows_pfad(std::string_view pfad) {
    std::string p(pfad);
    std::replace(p.begin(), p.end(), '/', '\\');
    const char buchstabe = p.empty() ? '\0' : p[0];
    const bool laufwerk = (buchstabe >= 'a' && buchstabe <= 'z') || (buchstabe >= 'A' && buchstabe <= 'Z');
    if (p.size() < 2 || !laufwerk || p[1] != ':' || (p.size() > 2 && p[2] != '\\'))
        return std::nullopt;
    size_t a = 2;
    while (a < p.size() && p[a] == '\\')
        ++a;
    const std::string_view rest = std::string_view(p).substr(a);
    for (size_t s = 0; s <= rest.size();) {
        const size_t e = std::min(rest.find('\\', s), rest.size());
        if (rest.substr(s, e - s) == "..")
            return std::nullopt;
        s = e + 1;
    }
    return fmt::format("{}:\\{}", static_cast<char>(std::toupper(static_cast<unsigned char>(buchstabe))),
                       rest);
}

bool ist_download_befehl(std::string_view befehl) {
    static const RE2 regel(R"((^|[\s;|&(])(cargo\s+(fetch|install|update|build|test|run|check)|(npm|pnpm)\s+)"
                           R"((install|i|ci|add|update)|yarn(\s+(install|add))?(\s|$)|npx\s|pip3?\s+install|)"
                           R"(git\s+(clone|fetch|pull|submodule)|curl|wget))");
    return regel.ok() && RE2::PartialMatch(lib::klein_unicode(befehl), regel);
}

std::string suchbefehl(const std::string& muster, bool gross_klein_egal,
                       const std::optional<std::string>& glob) {
    const std::string i = gross_klein_egal ? " -i" : "";
    std::string g, n;
    if (glob && !glob->empty()) {
        g = " -g " + shell_zitieren(*glob);
        n = " --include=" + shell_zitieren(*glob);
    }
    const std::string m = shell_zitieren(muster);
    return fmt::format("{{ if command -v rg >/dev/null 2>&1; then rg -n --no-heading --color never{}{} -e {} "
                       ".; else grep -rnE{}{} --exclude-dir=.git --exclude-dir=node_modules "
                       "--exclude-dir=target -e {} .; fi; }} 2>/dev/null | sed 's#^\\./##' | head -n 300 | "
                       "cut -c1-300; true",
                       i, g, m, i, n, m);
}

std::optional<Ausfuehrung> datei_werkzeug_starten(const Werkzeugort& ort, std::string_view name,
                                                  const json& argumente,
                                                  const std::vector<EingebundenerOrdner>& eingebunden) {
    if (name == "glob")
        return glob(ort, argumente);
    if (name == "grep")
        return grep(ort, argumente);
    if (name == "shell")
        return shell(ort, argumente);
    if (name == "lesen")
        return lesen(ort, eingebunden, argumente);
    if (name == "liste")
        return liste(ort, eingebunden, argumente);
    if (name == "aendern")
        return aendern(ort, eingebunden, argumente);
    if (name == "schreiben")
        return schreiben(ort, eingebunden, argumente);
    if (name == "ordner_anlegen")
        return ordner_anlegen(ort, eingebunden, argumente);
    return std::nullopt;
}

} // namespace werkzeuge::node
