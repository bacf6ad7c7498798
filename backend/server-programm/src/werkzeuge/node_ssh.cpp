// The worker node over ssh: one runner for every command, and the node as the place of tools.
#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "ordner.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge::node {

namespace {

// A final error text, or the standard error of a passing fault (index 2) worth another attempt.
using Versuch = std::variant<SshErgebnis, std::string, std::string>;

Versuch ssh_versuch(const NodeUmgebung& zugang, const std::string& befehl,
                    const std::optional<std::string>& eingabe, uint64_t zeitlimit, size_t ausgabe_max) {
    basis::ProzessAuftrag a;
    a.programm = "ssh";
    if (!eingabe)
        a.argumente.push_back("-n");
    auto rest = ssh_argumente(zugang, fernbefehl_bauen(befehl, zeitlimit, eingabe.has_value()));
    a.argumente.insert(a.argumente.end(), rest.begin(), rest.end());
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "SSH_AUTH_SOCK", "LANG", "USER", "LOGNAME"});
    if (eingabe) {
        a.eingabe = basis::Eingabe::text;
        a.eingabe_text = *eingabe;
    }
    // One byte past the cap tells a command that gave too much; the read then stops.
    if (ausgabe_max != SIZE_MAX)
        a.ausgabe_max = ausgabe_max + 1;
    // The node ends the command at the limit itself; the extra time covers connecting and the kill.
    a.zeitlimit = std::chrono::seconds(zeitlimit + 20);
    basis::ProzessErgebnis e = basis::prozess_ausfuehren(a);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return Versuch(std::in_place_index<1>,
                       fmt::format("SSH zur NODE nicht startbar: {}", e.fehler.message()));
    if (e.ende == basis::ProzessEnde::zeitlimit)
        return Versuch(std::in_place_index<1>,
                       fmt::format("Zeitlimit {} s überschritten, Befehl auf der NODE beendet.", zeitlimit));
    if (e.ende != basis::ProzessEnde::beendet || e.fehler)
        return Versuch(std::in_place_index<1>,
                       fmt::format("SSH zur NODE: {}", e.fehler ? e.fehler.message() : "abgebrochen"));
    if (ausgabe_max != SIZE_MAX && e.ausgabe.size() > ausgabe_max)
        return Versuch(
            std::in_place_index<1>,
            fmt::format("Ausgabe der NODE zu groß (über {} MB) – Befehl abgebrochen.", ausgabe_max >> 20));
    std::string fehler = utf8_ersetzen(e.fehlerausgabe);
    // A signal has no exit code; ssh counts it as its own failure.
    const int32_t code = e.signal != 0 ? 255 : e.exit_code;
    if (code == 255) {
        if (ssh_voruebergehend(fehler))
            return Versuch(std::in_place_index<2>, std::move(fehler));
        return Versuch(std::in_place_index<1>, fmt::format("NODE nicht erreichbar ({}@{}): {}", zugang.nutzer,
                                                           zugang.adresse, lib::trimmen(fehler)));
    }
    return SshErgebnis{std::move(e.ausgabe), code, std::move(fehler)};
}

// The non-empty lines of a command's output, a carriage return before the line feed dropped.
std::vector<std::string> zeilen(const std::string& text) {
    std::vector<std::string> aus;
    for (size_t a = 0; a < text.size();) {
        size_t e = std::min(text.find('\n', a), text.size());
        std::string zeile = text.substr(a, e - a);
        if (!zeile.empty() && zeile.back() == '\r')
            zeile.pop_back();
        if (!zeile.empty())
            aus.push_back(std::move(zeile));
        a = e + 1;
    }
    return aus;
}

class SshOrt final : public Werkzeugort {
  public:
    explicit SshOrt(NodeUmgebung zugang) : zugang_(std::move(zugang)) {}

    std::variant<BefehlErgebnis, std::string> shell_ausfuehren(const std::string& befehl,
                                                               uint64_t zeitlimit_s) const override {
        auto r =
            ssh_ausfuehren(zugang_, shell_im_sandkasten(zugang_.ordner, befehl, zugang_.konto_arbeitsraum),
                           std::nullopt, zeitlimit_s, AUSGABE_MAX);
        if (auto* t = std::get_if<std::string>(&r))
            return std::move(*t);
        auto& e = std::get<SshErgebnis>(r);
        return BefehlErgebnis{utf8_ersetzen(e.ausgabe), e.code, std::move(e.fehlerausgabe)};
    }

    std::variant<std::string, std::string> bytes_lesen(std::string_view pfad) const override {
        using Antwort = std::variant<std::string, std::string>;
        // Sized before it is read: a file past the output cap is refused on the node.
        const std::string p = shell_zitieren(pfad.empty() ? "." : pfad);
        auto r = fuer_ausgabe(
            fmt::format("if [ -f {0} ] && [ \"$(stat -c %s -- {0})\" -gt {1} ]; then echo \"Datei ist "
                        "größer als {2} MB\" >&2; exit 3; fi; cat -- {0}",
                        p, AUSGABE_MAX, AUSGABE_MAX >> 20),
            std::nullopt);
        if (r.index() == 1)
            return Antwort(std::in_place_index<1>,
                           fmt::format("Kann {} nicht lesen: {}", pfad, std::get<1>(r)));
        return r;
    }

    std::optional<std::string> datei_schreiben(std::string_view pfad, std::string_view bytes) const override {
        const std::string p = shell_zitieren(pfad.empty() ? "." : pfad);
        auto r = fuer_ausgabe(fmt::format("mkdir -p \"$(dirname {0})\" && cat > {0}", p), std::string(bytes));
        if (r.index() == 1)
            return fmt::format("Kann {} nicht schreiben: {}", pfad, std::get<1>(r));
        return std::nullopt;
    }

    std::variant<std::vector<std::string>, std::string> ordner_lesen(std::string_view pfad) const override {
        using Antwort = std::variant<std::vector<std::string>, std::string>;
        auto r = fuer_ausgabe(fmt::format("cd {} && ls -1Ap", shell_zitieren(pfad.empty() ? "." : pfad)),
                              std::nullopt);
        if (r.index() == 1)
            return Antwort(std::in_place_index<1>, fmt::format("Ordner {}: {}", pfad, std::get<1>(r)));
        return Antwort(std::in_place_index<0>, zeilen(utf8_ersetzen(std::get<0>(r))));
    }

    std::variant<std::vector<std::string>, std::string> alle_dateien() const override {
        using Antwort = std::variant<std::vector<std::string>, std::string>;
        auto r = fuer_ausgabe(
            "find . \\( -name .git -o -name node_modules -o -name target \\) -prune -o -type f -print",
            std::nullopt);
        if (r.index() == 1)
            return Antwort(std::in_place_index<1>, std::get<1>(std::move(r)));
        std::vector<std::string> pfade;
        for (auto& zeile : zeilen(utf8_ersetzen(std::get<0>(r)))) {
            std::string_view p = zeile;
            while (p.starts_with("./"))
                p.remove_prefix(2);
            if (!p.empty())
                pfade.emplace_back(p);
        }
        return Antwort(std::in_place_index<0>, std::move(pfade));
    }

    bool existiert(std::string_view pfad) const override {
        // An absolute path on the node, not one inside the work folder.
        auto r = ssh_ausfuehren(zugang_, "test -e " + shell_zitieren(pfad), std::nullopt, 20);
        return r.index() == 0 && std::get<0>(r).code == 0;
    }

    std::optional<std::variant<std::string, std::string>>
    suchen(const std::string& muster, bool gross_klein_egal,
           const std::optional<std::string>& glob) const override {
        using Antwort = std::variant<std::string, std::string>;
        auto r = fuer_ausgabe(suchbefehl(muster, gross_klein_egal, glob), std::nullopt);
        if (r.index() == 1)
            return r;
        std::string text = utf8_ersetzen(std::get<0>(r));
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        if (text.empty())
            return Antwort(std::in_place_index<0>, "Keine Treffer.");
        return Antwort(std::in_place_index<0>, ausgabe_kuerzen(std::move(text)));
    }

    std::string beschreibung() const override {
        return fmt::format("{}@{}:{}", zugang_.nutzer, zugang_.adresse, zugang_.ordner);
    }
    std::string ortsname() const override { return ort_benennen("node", ""); }
    std::optional<std::string> wurzel_pfad() const override {
        if (zugang_.ordner.empty() || !zugang_.dauerhaft)
            return std::nullopt;
        return zugang_.ordner;
    }
    const KontoArbeitsraum* konto_arbeitsraum() const override {
        return zugang_.konto_arbeitsraum ? &*zugang_.konto_arbeitsraum : nullptr;
    }

    // A live run's own folder goes with its run, in a thread of its own that nobody waits for; a
    // lasting folder, an account's workspace and anything but one folder in the live-run place stay.
    void lauf_beenden() const override {
        if (zugang_.dauerhaft || zugang_.konto_arbeitsraum || !ordner::ist_node_lauf_ordner(zugang_.ordner))
            return;
        basis::ProzessAuftrag a;
        a.programm = "ssh";
        a.argumente.push_back("-n");
        auto rest = ssh_argumente(zugang_, "rm -rf -- " + shell_zitieren(zugang_.ordner));
        a.argumente.insert(a.argumente.end(), rest.begin(), rest.end());
        a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "SSH_AUTH_SOCK", "LANG", "USER", "LOGNAME"});
        a.zeitlimit = std::chrono::seconds(120);
        std::thread([a = std::move(a)] { (void)basis::prozess_ausfuehren(a); }).detach();
    }

  private:
    // A short command of the place itself: its output with exit code 0, else its trimmed error text.
    std::variant<std::string, std::string> fuer_ausgabe(const std::string& befehl,
                                                        const std::optional<std::string>& eingabe) const {
        using Antwort = std::variant<std::string, std::string>;
        auto r = ssh_ausfuehren(zugang_, im_sandkasten(zugang_.ordner, befehl, zugang_.konto_arbeitsraum),
                                eingabe, 60, AUSGABE_MAX);
        if (auto* t = std::get_if<std::string>(&r))
            return Antwort(std::in_place_index<1>, std::move(*t));
        auto& e = std::get<SshErgebnis>(r);
        if (e.code != 0)
            return Antwort(std::in_place_index<1>, std::string(lib::trimmen(e.fehlerausgabe)));
        return Antwort(std::in_place_index<0>, std::move(e.ausgabe));
    }

    NodeUmgebung zugang_;
};

} // namespace

std::string fernbefehl_bauen(const std::string& befehl, uint64_t zeitlimit, bool mit_eingabe) {
    const std::string q = shell_zitieren(befehl);
    return fmt::format(
        "{}if command -v timeout >/dev/null 2>&1; then exec timeout --kill-after=10 {} sh -c {}; fi; "
        "exec sh -c {}",
        mit_eingabe ? "" : "exec </dev/null; ", zeitlimit, q, q);
}

std::vector<std::string> ssh_argumente(const NodeUmgebung& zugang, const std::string& fernzeile) {
    std::vector<std::string> a;
    if (zugang.schluessel_pfad) {
        a.push_back("-i");
        a.push_back(*zugang.schluessel_pfad);
    }
    // With a known hosts file of the node the host key is checked against it, never learnt.
    std::vector<std::string> optionen = {"BatchMode=yes"};
    if (zugang.known_hosts) {
        optionen.push_back("StrictHostKeyChecking=yes");
        optionen.push_back("UserKnownHostsFile=" + *zugang.known_hosts);
    } else {
        optionen.push_back("StrictHostKeyChecking=accept-new");
    }
    optionen.push_back("ConnectTimeout=10");
    optionen.push_back("ServerAliveInterval=15");
    for (const auto& o : optionen) {
        a.push_back("-o");
        a.push_back(o);
    }
    // A settings value must never be read by ssh as one of its own options.
    a.push_back("--");
    a.push_back(zugang.nutzer + "@" + zugang.adresse);
    a.push_back(fernzeile);
    return a;
}

bool ssh_voruebergehend(std::string_view fehlerausgabe) {
    const std::string klein = lib::klein_unicode(fehlerausgabe);
    for (std::string_view t :
         {"connection reset", "kex_exchange_identification", "banner exchange", "timed out",
          "connection refused", "connection closed by", "broken pipe", "mux_client"})
        if (klein.find(t) != std::string::npos)
            return true;
    return false;
}

std::variant<SshErgebnis, std::string> ssh_ausfuehren(const NodeUmgebung& zugang, const std::string& befehl,
                                                      const std::optional<std::string>& eingabe,
                                                      uint64_t zeitlimit, size_t ausgabe_max) {
    using Ergebnis = std::variant<SshErgebnis, std::string>;
    if (zugang.adresse.starts_with('-') || zugang.nutzer.starts_with('-') ||
        zugang.nutzer.find('@') != std::string::npos)
        return Ergebnis(std::in_place_index<1>, "ungültige Node-Adresse");
    std::string zuletzt;
    for (int versuch = 0; versuch < 3; ++versuch) {
        if (versuch > 0)
            std::this_thread::sleep_for(std::chrono::seconds(3 * versuch + 2));
        auto r = ssh_versuch(zugang, befehl, eingabe, zeitlimit, ausgabe_max);
        if (auto* e = std::get_if<0>(&r))
            return std::move(*e);
        if (auto* t = std::get_if<1>(&r))
            return Ergebnis(std::in_place_index<1>, std::move(*t));
        zuletzt = std::get<2>(std::move(r));
    }
    return Ergebnis(
        std::in_place_index<1>,
        fmt::format("Die NODE ist gerade stark ausgelastet – bitte nochmal versuchen. (3 Versuche, "
                    "zuletzt: {})",
                    lib::trimmen(zuletzt)));
}

std::shared_ptr<const Werkzeugort> ssh_ort_bauen(NodeUmgebung zugang) {
    while (!zugang.ordner.empty() && zugang.ordner.back() == '/')
        zugang.ordner.pop_back();
    return std::make_shared<SshOrt>(std::move(zugang));
}

namespace {

std::string ohne_schraegstriche(std::string_view ordner) {
    while (!ordner.empty() && ordner.back() == '/')
        ordner.remove_suffix(1);
    return std::string(ordner);
}

std::string eintrag_text(const ArbeitsraumOrdner& o) {
    return o.schreiben ? o.pfad : o.pfad + ":ro";
}

} // namespace

bool pfade_getrennt(std::string_view a, std::string_view b) {
    auto innen = [](std::string_view x, std::string_view y) {
        return x.size() > y.size() && x.starts_with(y) && x[y.size()] == '/';
    };
    return a != b && !innen(b, a) && !innen(a, b);
}

std::string im_sandkasten(const std::string& ordner, const std::string& befehl,
                          const std::optional<KontoArbeitsraum>& arbeitsraum) {
    const std::string p = shell_zitieren(ordner), c = shell_zitieren(befehl), w = ohne_schraegstriche(ordner);
    const std::string ober = w == "/srv/kvt" ? "KVT_OBERPROJEKT=1 " : "";
    auto form_a = [&] { return fmt::format("mkdir -p {} && {}{} {} {}", p, ober, SANDKASTEN, p, c); };
    if (!arbeitsraum)
        return form_a();
    const std::string& r = arbeitsraum->wurzel;
    if (ordner.starts_with(r + "/")) {
        std::string extra;
        if (!arbeitsraum->freigaben.empty()) {
            std::string liste;
            for (const auto& f : arbeitsraum->freigaben)
                liste += (liste.empty() ? "" : " ") + eintrag_text(f);
            extra = "KVT_EXTRA_PFADE=" + shell_zitieren(liste) + " ";
        }
        return fmt::format("mkdir -p {} && KVT_ARBEITSRAUM={} {}{} {} {}", p, shell_zitieren(r), extra,
                           SANDKASTEN, p, c);
    }
    if (pfade_getrennt(w, r)) {
        std::string liste = r;
        for (const auto& f : arbeitsraum->freigaben)
            if (pfade_getrennt(ohne_schraegstriche(f.pfad), w))
                liste += " " + eintrag_text(f);
        return fmt::format("mkdir -p {} {} && {}KVT_EXTRA_PFADE={} {} {} {}", p, shell_zitieren(r), ober,
                           shell_zitieren(liste), SANDKASTEN, p, c);
    }
    return form_a();
}

std::string shell_im_sandkasten(const std::string& ordner, const std::string& befehl,
                                const std::optional<KontoArbeitsraum>& arbeitsraum) {
    // Risky commands in the top project folder stay in the sandbox too: the marker tells it where
    // they run, a bare shell would let them reach every project.
    return im_sandkasten(ordner, befehl, arbeitsraum);
}

} // namespace werkzeuge::node
