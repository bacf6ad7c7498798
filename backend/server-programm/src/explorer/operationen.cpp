// Operations the explorer handlers share: failure texts of node and PC commands, the free target,
// copying a tree, node listing lines, the order of entries, node commands, the VM place that says
// why it is not ready, and the file access of the office workspace on either kind of location.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "explorer/explorer.hpp"
#include "lib/lib.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace explorer {

lib::Fehler node_fehler_text(std::string_view text) {
    return lib::Fehler(400, "datei_fehler", "NODE: " + lib::zeichen_anfang(text, 300));
}

lib::Fehler node_fehler(std::string_view text) {
    if (text.find("existiert") != std::string_view::npos)
        return lib::Fehler(400, "existiert", "Dort liegt schon etwas mit diesem Namen.");
    if (text.find("fehlt") != std::string_view::npos)
        return lib::Fehler(400, "pfad_ungueltig", "Quelle oder Ziel ungültig.");
    return node_fehler_text(text);
}

lib::Fehler pc_fehler(std::string_view text) {
    if (text.starts_with("[ordner_fehlt]"))
        return lib::Fehler(400, "pc_ordner_fehlt", "Ordner auf dem PC nicht mehr vorhanden.");
    return lib::Fehler(400, "pc_fehler", std::string(text));
}

void ziel_frei_pruefen(const fs::path& pfad) {
    struct stat st {};
    if (::lstat(pfad.c_str(), &st) == 0)
        throw lib::Fehler(400, "existiert", "Dort liegt schon etwas mit diesem Namen.");
}

std::error_code ordner_kopieren(const fs::path& von, const fs::path& nach) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(von, ec);
    if (!ec && fs::is_symlink(st))
        return {}; // a link is never copied: it could lead out of the root
    if (!ec && fs::is_directory(st)) {
        fs::create_directories(nach, ec);
        if (ec)
            return ec;
        fs::directory_iterator it(von, ec);
        if (ec)
            return ec;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                return ec;
            if (auto f = ordner_kopieren(it->path(), nach / it->path().filename()))
                return f;
        }
        return ec;
    }
    fs::copy_file(von, nach, fs::copy_options::overwrite_existing, ec);
    return ec;
}

std::optional<ListenEintrag> listen_zeile_lesen(std::string_view zeile) {
    const size_t t1 = zeile.find('\t');
    if (t1 == std::string_view::npos)
        return std::nullopt;
    const size_t t2 = zeile.find('\t', t1 + 1);
    if (t2 == std::string_view::npos)
        return std::nullopt;
    ListenEintrag e;
    e.name = std::string(zeile.substr(t2 + 1));
    e.ordner = zeile.substr(0, t1) == "d";
    if (!e.ordner)
        e.groesse = lib::dezimal_lesen(zeile.substr(t1 + 1, t2 - t1 - 1));
    return e;
}

namespace {

bool ist_ordner(const json& e) {
    const auto it = e.find("ordner");
    return it != e.end() && it->is_boolean() && it->get<bool>();
}

std::string name_klein(const json& e) {
    const auto it = e.find("name");
    return it != e.end() && it->is_string() ? lib::klein_unicode(it->get_ref<const std::string&>())
                                            : std::string();
}

} // namespace

bool eintrag_vor(const json& a, const json& b) {
    const bool oa = ist_ordner(a), ob = ist_ordner(b);
    if (oa != ob)
        return oa;
    return name_klein(a) < name_klein(b);
}

void eintraege_sortieren(std::vector<json>& eintraege) {
    if (eintraege.size() < 2)
        return;
    // The lower-case names once per entry, not once per comparison.
    std::vector<std::pair<std::pair<bool, std::string>, size_t>> schluessel;
    schluessel.reserve(eintraege.size());
    for (size_t i = 0; i < eintraege.size(); ++i)
        schluessel.push_back({{!ist_ordner(eintraege[i]), name_klein(eintraege[i])}, i});
    std::stable_sort(schluessel.begin(), schluessel.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<json> aus;
    aus.reserve(eintraege.size());
    for (auto& [k, i] : schluessel)
        aus.push_back(std::move(eintraege[i]));
    eintraege = std::move(aus);
}

std::variant<std::string, std::string> befehl_ausgabe(const NodeOrt& ort, const std::string& befehl,
                                                      const std::optional<std::string>& eingabe) {
    using E = std::variant<std::string, std::string>;
    auto r = werkzeuge::node::ssh_ausfuehren(ort.zugang, befehl, eingabe, 60, werkzeuge::node::AUSGABE_MAX);
    if (auto* t = std::get_if<std::string>(&r))
        return E(std::in_place_index<1>, std::move(*t));
    auto& e = std::get<werkzeuge::node::SshErgebnis>(r);
    if (e.code != 0) {
        std::string text = lib::trimmen_unicode(e.fehlerausgabe);
        if (text.empty())
            text = fmt::format("Befehl endete mit Code {}.", e.code);
        return E(std::in_place_index<1>, std::move(text));
    }
    return E(std::in_place_index<0>, std::move(e.ausgabe));
}

// ---------------------------------------------------------------- the VM place

namespace {

class FehlerOrt final : public werkzeuge::Werkzeugort {
  public:
    explicit FehlerOrt(std::string meldung) : meldung_(std::move(meldung)) {}
    std::variant<werkzeuge::BefehlErgebnis, std::string> shell_ausfuehren(const std::string&,
                                                                          uint64_t) const override {
        return meldung_;
    }
    std::variant<std::string, std::string> bytes_lesen(std::string_view) const override {
        return std::variant<std::string, std::string>(std::in_place_index<1>, meldung_);
    }
    std::optional<std::string> datei_schreiben(std::string_view, std::string_view) const override {
        return meldung_;
    }
    std::variant<std::vector<std::string>, std::string> ordner_lesen(std::string_view) const override {
        return meldung_;
    }
    std::variant<std::vector<std::string>, std::string> alle_dateien() const override { return meldung_; }
    std::optional<std::string> ordner_erstellen(std::string_view) const override { return meldung_; }
    std::string beschreibung() const override { return "VM (nicht bereit)"; }
    std::string ortsname() const override { return werkzeuge::ort_benennen("vm", ""); }

  private:
    std::string meldung_;
};

} // namespace

std::shared_ptr<const werkzeuge::Werkzeugort> fehler_ort(std::string meldung) {
    return std::make_shared<const FehlerOrt>(std::move(meldung));
}

std::shared_ptr<const werkzeuge::Werkzeugort> vm_nicht_bereit_melden(const Dienste& d,
                                                                     const ereignisse::ServerZustand& zustand,
                                                                     const std::string& konto_id,
                                                                     const std::string& chat_id) {
    std::string grund = "Die VM ist nicht eingerichtet (Einstellung vm.adresse).";
    if (d.vm_ort_bauen) {
        auto r = d.vm_ort_bauen(zustand, konto_id, chat_id);
        if (auto* ort = std::get_if<0>(&r); ort && *ort)
            return std::move(*ort);
        if (auto* t = std::get_if<1>(&r))
            grund = std::move(*t);
    }
    return fehler_ort(fmt::format(
        "[vm_nicht_bereit] {} Der Lauf bleibt in der VM und weicht nicht auf Server oder NODE aus.", grund));
}

// ---------------------------------------------------------------- files of the office workspace

bool node_datei_existiert(const DateiOrt& ort) {
    if (!ort.node)
        return node_datei_existiert(fs::path(ort.pfad));
    return befehl_ausgabe(*ort.node, "test -f " + shell_zitieren(ort.pfad)).index() == 0;
}

std::string node_datei_lesen(const DateiOrt& ort) {
    if (!ort.node)
        return node_datei_lesen(fs::path(ort.pfad));
    auto r = befehl_ausgabe(*ort.node, "cat -- " + shell_zitieren(ort.pfad));
    if (auto* t = std::get_if<1>(&r))
        throw node_fehler_text(*t);
    return std::get<0>(std::move(r));
}

void node_datei_schreiben(const DateiOrt& ort, const std::string& pfad, std::string_view bytes) {
    if (!ort.node) {
        node_datei_schreiben(fs::path(pfad), bytes);
        return;
    }
    const std::string q = shell_zitieren(pfad);
    auto r = befehl_ausgabe(*ort.node, fmt::format("mkdir -p \"$(dirname {})\" && cat > {}", q, q),
                            std::string(bytes));
    if (auto* t = std::get_if<1>(&r))
        throw node_fehler(*t);
}

std::string nachbar_pfad(const DateiOrt& ort, std::string_view name) {
    const size_t trenner = ort.node ? ort.pfad.find_last_of('/') : ort.pfad.find_last_of("/\\");
    if (trenner == std::string::npos)
        return std::string(name);
    return ort.pfad.substr(0, trenner + 1) + std::string(name);
}

bool node_datei_existiert(const fs::path& datei) {
    std::error_code ec;
    return fs::is_regular_file(datei, ec);
}

std::string node_datei_lesen(const fs::path& datei) {
    auto bytes = lib::datei_lesen(datei);
    if (!bytes) {
        // Only the opening can fail with these: the file is not there.
        if (errno == ENOENT || errno == ENOTDIR)
            throw lib::fehler_nicht_gefunden();
        throw lib::Fehler(400, "datei_fehler", fmt::format("Lesen: {}", std::strerror(errno)));
    }
    return std::move(*bytes);
}

void node_datei_schreiben(const fs::path& ziel, std::string_view bytes) {
    std::error_code ec;
    if (ziel.has_parent_path()) {
        fs::create_directories(ziel.parent_path(), ec);
        if (ec)
            throw lib::Fehler(400, "datei_fehler", fmt::format("Ordner: {}", ec.message()));
    }
    const fs::path tmp =
        nachbar_pfad(ziel, "." + ziel.filename().string() + ".neu-" + lib::zufall_kennung(4));
    if (const int fehler = lib::datei_ersetzen(ziel, tmp, bytes, true))
        throw lib::Fehler(400, "datei_fehler", fmt::format("Schreiben: {}", std::strerror(fehler)));
}

fs::path nachbar_pfad(const fs::path& datei, std::string_view name) {
    const std::string p = datei.string();
    const size_t trenner = p.find_last_of('/');
    if (trenner == std::string::npos)
        return fs::path(std::string(name));
    return fs::path(p.substr(0, trenner + 1) + std::string(name));
}

} // namespace explorer
