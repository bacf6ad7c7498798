// The account folders on the worker node: five shell commands over ssh whose output forms and exit
// codes (3: too big, 4: not a regular file) are all the server relies on.
#include <fmt/format.h>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "frist/frist.hpp"
#include "frist/knoten.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace frist_knoten {

namespace {

using Bytes = std::variant<std::string, std::string>;

const char* const AUSSCHLUSS =
    "\\( -type d \\( -name .git -o -name node_modules -o -name target \\) \\) -prune";

std::vector<std::string> nul_saetze(const std::string& text) {
    std::vector<std::string> aus;
    size_t a = 0;
    while (a < text.size()) {
        size_t e = text.find('\0', a);
        if (e == std::string::npos)
            e = text.size();
        if (e > a)
            aus.push_back(text.substr(a, e - a));
        a = e + 1;
    }
    return aus;
}

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::optional<std::string> wurzel_pruefen(std::string wurzel) {
    while (!wurzel.empty() && wurzel.back() == '/')
        wurzel.pop_back();
    size_t teile = 0;
    bool gut = wurzel.starts_with('/') && wurzel.find("..") == std::string::npos &&
               wurzel.find('\0') == std::string::npos;
    for (size_t a = 1; gut && a <= wurzel.size();) {
        size_t e = std::min(wurzel.find('/', a), wurzel.size());
        if (e == a)
            gut = false;
        ++teile;
        a = e + 1;
    }
    if (gut && teile >= 2)
        return std::nullopt;
    return fmt::format("Konten-Wurzel „{}“ ist nicht erlaubt", wurzel);
}

Bytes befehl_ausfuehren(const NodeKontenOrdner& o, const std::string& name, const std::string& befehl,
                        uint64_t sekunden) {
    if (auto f = wurzel_pruefen(o.wurzel))
        return Bytes(std::in_place_index<1>, *f);
    auto r = werkzeuge::node::ssh_ausfuehren(o.zugang, befehl, std::nullopt, sekunden);
    if (r.index() == 1)
        return Bytes(std::in_place_index<1>, std::get<1>(std::move(r)));
    auto& e = std::get<0>(r);
    if (e.code == 0)
        return Bytes(std::in_place_index<0>, std::move(e.ausgabe));
    const std::string fehler = lib::trimmen_unicode(e.fehlerausgabe);
    if (e.code == 3)
        return Bytes(std::in_place_index<1>,
                     fmt::format("{}: Datei ist groesser als {} MB", name, o.grenze / 1048576));
    if (e.code == 4)
        return Bytes(std::in_place_index<1>, fmt::format("{}: keine normale Datei", name));
    return Bytes(std::in_place_index<1>,
                 fmt::format("{}: Exit {}{}", name, e.code, fehler.empty() ? "" : " (" + fehler + ")"));
}

std::string NodeKontenOrdner::chats_ordner(const std::string& konto) const {
    std::string w = wurzel;
    while (!w.empty() && w.back() == '/')
        w.pop_back();
    return fmt::format("{}/{}/live/chats", w, verwaltung::sicherer_name(konto));
}

std::variant<frist::Dateiliste, std::string> NodeKontenOrdner::dateiliste(const std::string& konto) {
    auto r = befehl_ausfuehren(*this, "Dateiliste",
                               fmt::format("d={}; if [ -d \"$d\" ]; then find \"$d\" {} -o -type f -printf "
                                           "'%P\\t%s\\0'; fi",
                                           werkzeuge::shell_zitieren(chats_ordner(konto)), AUSSCHLUSS),
                               180);
    if (r.index() == 1)
        return std::variant<frist::Dateiliste, std::string>(std::in_place_index<1>, std::get<1>(r));
    frist::Dateiliste liste;
    for (const auto& satz : nul_saetze(std::get<0>(r))) {
        if (!lib::utf8_gueltig(satz))
            continue;
        const size_t tab = satz.rfind('\t');
        if (tab == std::string::npos)
            continue;
        const std::string pfad = satz.substr(0, tab);
        std::string_view zahl = std::string_view(satz).substr(tab + 1);
        if (zahl.starts_with('+'))
            zahl.remove_prefix(1);
        uint64_t groesse = 0;
        bool gut = !zahl.empty();
        for (char c : zahl) {
            if (c < '0' || c > '9' || groesse > (UINT64_MAX - 9) / 10) {
                gut = false;
                break;
            }
            groesse = groesse * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!gut)
            groesse = 0;
        const size_t strich = pfad.find('/');
        if (strich == std::string::npos || strich == 0)
            continue;
        const std::string rel = pfad.substr(strich + 1);
        if (!frist::relativer_pfad_ok(rel))
            continue;
        liste[pfad.substr(0, strich)].emplace_back(rel, groesse);
    }
    return liste;
}

std::variant<std::string, std::string>
NodeKontenOrdner::datei_lesen(const std::string& konto, const std::string& chat, const std::string& pfad) {
    if (!frist::relativer_pfad_ok(pfad))
        return Bytes(std::in_place_index<1>, "Pfad ungueltig");
    const std::string datei = frist::lauf_ordner(wurzel, konto, chat) + "/" + pfad;
    return befehl_ausfuehren(
        *this, pfad,
        fmt::format("f={}; [ \"$(realpath -e -- \"$f\" 2>/dev/null)\" = \"$f\" ] && [ -f \"$f\" "
                    "] || exit 4; s=$(stat -c %s -- \"$f\") && [ \"$s\" -le {} ] || exit 3; cat "
                    "-- \"$f\"",
                    werkzeuge::shell_zitieren(datei), grenze),
        900);
}

std::variant<std::optional<frist::Pruefsummen>, std::string>
NodeKontenOrdner::pruefsummen(const std::string& konto, const std::string& chat) {
    using Ergebnis = std::variant<std::optional<frist::Pruefsummen>, std::string>;
    auto r = befehl_ausfuehren(
        *this, "Pruefsummen",
        fmt::format("d={}; [ \"$(realpath -e -- \"$d\" 2>/dev/null)\" = \"$d\" ] || exit 0; cd "
                    "\"$d\" && find . {} -o -type f -print0 | xargs -0 -r sha256sum -z",
                    werkzeuge::shell_zitieren(frist::lauf_ordner(wurzel, konto, chat)), AUSSCHLUSS),
        900);
    if (r.index() == 1)
        return Ergebnis(std::in_place_index<1>, std::get<1>(r));
    frist::Pruefsummen summen;
    for (const auto& satz : nul_saetze(std::get<0>(r))) {
        if (!lib::utf8_gueltig(satz) || satz.size() <= 66)
            continue;
        bool gut = true;
        for (size_t i = 0; i < 64; ++i)
            gut = gut && hex(satz[i]);
        if (!gut)
            continue;
        std::string pfad = satz.substr(66);
        if (pfad.starts_with("./"))
            pfad.erase(0, 2);
        if (!frist::relativer_pfad_ok(pfad))
            continue;
        summen[pfad] = satz.substr(0, 64);
    }
    return Ergebnis(std::in_place_index<0>, std::move(summen));
}

std::optional<std::string> NodeKontenOrdner::datei_loeschen(const std::string& konto, const std::string& chat,
                                                            const std::string& pfad) {
    if (!frist::relativer_pfad_ok(pfad))
        return "Pfad ungueltig";
    const std::string datei = frist::lauf_ordner(wurzel, konto, chat) + "/" + pfad;
    auto r = befehl_ausfuehren(
        *this, pfad,
        fmt::format("f={}; p=$(dirname -- \"$f\"); [ \"$(realpath -e -- \"$p\" 2>/dev/null)\" = "
                    "\"$p\" ] || exit 0; rm -f -- \"$f\"",
                    werkzeuge::shell_zitieren(datei)),
        60);
    if (r.index() == 1)
        return std::get<1>(r);
    return std::nullopt;
}

void NodeKontenOrdner::aufraeumen(const std::string& konto, const std::string& chat) {
    auto r = befehl_ausfuehren(
        *this, "Aufraeumen",
        fmt::format(
            "d={}; [ \"$(realpath -e -- \"$d\" 2>/dev/null)\" = \"$d\" ] || exit 0; if [ -z \"$(find \"$d\" "
            "{} "
            "-o -type f -print -quit)\" ]; then rm -r -- \"$d\"; else find \"$d\" -depth -type d -empty "
            "-delete; fi",
            werkzeuge::shell_zitieren(frist::lauf_ordner(wurzel, konto, chat)), AUSSCHLUSS),
        300);
    if (r.index() == 1)
        frist::melden(fmt::format("frist: {}", std::get<1>(r)));
}

} // namespace frist_knoten

namespace frist {

std::unique_ptr<LaufOrte> lauf_orte_bauen(ereignisse::ServerZustand& zustand) {
    const std::string wurzel = konten_wurzel();
    std::unique_ptr<KontenOrdner> ordner;
    std::optional<werkzeuge::node::NodeUmgebung> zugang;
    std::error_code f;
    // A link to a folder counts as a folder here: the accounts root may be mounted through one.
    const bool lokal = fs::is_directory(fs::status(wurzel, f)) && !f;
    if (!lokal) {
        auto db = zustand.db();
        // Only a node someone set up is asked: an installation without one (the desktop app's own
        // server) must not try to reach a host of the default name every hour.
        const auto adresse = db::einstellung_lesen(db.verbindung(), "node.adresse");
        if (adresse && !lib::trimmen_unicode(*adresse).empty())
            zugang = werkzeuge::node::node_umgebung(db.verbindung(), wurzel, "");
    }
    if (zugang) {
        auto k = std::make_unique<frist_knoten::NodeKontenOrdner>();
        k->zugang = std::move(*zugang);
        k->wurzel = wurzel;
        ordner = std::move(k);
    } else {
        // Without a node the run folders can only be on this disk; a missing root lists nothing.
        ordner = std::make_unique<LokaleKontenOrdner>(wurzel);
    }
    return std::make_unique<LaufOrte>(
        *zustand.datenbank, zustand.konfig().artefakte.value_or(fs::path("artefakte")), std::move(ordner));
}

} // namespace frist
