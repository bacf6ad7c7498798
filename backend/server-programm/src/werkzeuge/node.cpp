#include "werkzeuge/werkzeuge.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"
#include "verwaltung/verwaltung.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace werkzeuge::node {

namespace {

// Built-in access for an installation that has not named its node.
constexpr const char* ADRESSE_VORGABE = "node";
constexpr const char* NUTZER_VORGABE = "zelta";

std::optional<std::string> einstellung(SQLite::Database& verbindung, const char* schluessel) {
    auto wert = db::einstellung_lesen(verbindung, schluessel);
    if (!wert)
        return std::nullopt;
    std::string getrimmt(lib::trimmen(*wert));
    if (getrimmt.empty())
        return std::nullopt;
    return getrimmt;
}

// The dummy node: every operation works in a local folder in place of the node folder.
class AttrappenOrt final : public Werkzeugort {
  public:
    AttrappenOrt(std::filesystem::path lokal, std::optional<std::string> knoten,
                 std::shared_ptr<const std::atomic<bool>> pause, bool live_lauf)
        : lokaler_ordner_(std::move(lokal)), knoten_ordner_(std::move(knoten)),
          pause_merker_(std::move(pause)), live_lauf_(live_lauf) {}

    // Only a live-run folder below the dummy's base goes at the end of its run: never the base
    // itself, nor a lasting folder.
    void lauf_beenden() const override {
        if (!live_lauf_ || knoten_ordner_)
            return;
        std::error_code ec;
        std::filesystem::remove_all(lokaler_ordner_, ec);
    }

    // Only the pause marker exists here, and only while its flag is set, whatever the local disk holds.
    bool existiert(std::string_view pfad) const override {
        return pfad == DOWNLOAD_PAUSE && pause_merker_->load();
    }

    std::variant<BefehlErgebnis, std::string> shell_ausfuehren(const std::string& befehl,
                                                               uint64_t zeitlimit_s) const override {
        std::error_code ec;
        std::filesystem::create_directories(lokaler_ordner_, ec);
        if (ec)
            return ec.message();
        return befehl_im_ordner(lokaler_ordner_, befehl, std::chrono::seconds(zeitlimit_s));
    }

    std::variant<std::string, std::string> bytes_lesen(std::string_view pfad) const override {
        using Antwort = std::variant<std::string, std::string>;
        auto ziel = pfad_unter_wurzel(lokaler_ordner_, pfad);
        if (auto* t = std::get_if<std::string>(&ziel))
            return Antwort(std::in_place_index<1>, fmt::format("Kann {} nicht lesen: {}", pfad, *t));
        auto bytes = lib::datei_lesen(std::get<std::filesystem::path>(ziel));
        if (!bytes)
            return Antwort(std::in_place_index<1>,
                           fmt::format("Kann {} nicht lesen: {}", pfad,
                                       std::error_code(errno, std::generic_category()).message()));
        return Antwort(std::in_place_index<0>, std::move(*bytes));
    }

    std::optional<std::string> datei_schreiben(std::string_view pfad, std::string_view bytes) const override {
        // The substitute folder may not exist before the first write into it.
        std::error_code ec;
        std::filesystem::create_directories(lokaler_ordner_, ec);
        auto ziel = pfad_unter_wurzel(lokaler_ordner_, pfad);
        if (auto* t = std::get_if<std::string>(&ziel))
            return *t;
        const auto& datei = std::get<std::filesystem::path>(ziel);
        std::filesystem::create_directories(datei.parent_path(), ec);
        std::ofstream aus(datei, std::ios::binary | std::ios::trunc);
        if (!aus || !aus.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
            return fmt::format("Kann {} nicht schreiben: {}", pfad,
                               std::error_code(errno, std::generic_category()).message());
        return std::nullopt;
    }

    std::variant<std::vector<std::string>, std::string> ordner_lesen(std::string_view pfad) const override {
        using Antwort = std::variant<std::vector<std::string>, std::string>;
        std::error_code ec;
        std::filesystem::create_directories(lokaler_ordner_, ec);
        if (ec)
            return Antwort(std::in_place_index<1>, ec.message());
        auto ziel = pfad_unter_wurzel(lokaler_ordner_, pfad);
        if (auto* t = std::get_if<std::string>(&ziel))
            return Antwort(std::in_place_index<1>, fmt::format("Ordner {}: {}", pfad, *t));
        std::filesystem::directory_iterator it(std::get<std::filesystem::path>(ziel), ec);
        if (ec)
            return Antwort(std::in_place_index<1>, fmt::format("Ordner {}: {}", pfad, ec.message()));
        std::vector<std::string> namen;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            std::string name = utf8_ersetzen(it->path().filename().string());
            // A link to a folder is an entry, not a folder to walk into.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                name += '/';
            namen.push_back(std::move(name));
        }
        return Antwort(std::in_place_index<0>, std::move(namen));
    }

    // Unlike the node, .git, node_modules and target are listed too: the dummy stands in for a
    // folder, not for the node's search rules.
    std::variant<std::vector<std::string>, std::string> alle_dateien() const override {
        std::vector<std::string> pfade;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator
                 it(lokaler_ordner_, std::filesystem::directory_options::skip_permission_denied, ec),
             ende;
             !ec && it != ende; it.increment(ec)) {
            std::error_code e2;
            if (it->symlink_status(e2).type() != std::filesystem::file_type::regular || e2)
                continue;
            pfade.push_back(pfad_relativieren(lokaler_ordner_, it->path()));
        }
        return pfade;
    }

    std::string beschreibung() const override { return utf8_ersetzen(lokaler_ordner_.string()); }
    std::string ortsname() const override { return ort_benennen("node", ""); }
    std::optional<std::string> wurzel_pfad() const override { return knoten_ordner_; }

  private:
    std::filesystem::path lokaler_ordner_;
    std::optional<std::string> knoten_ordner_;
    std::shared_ptr<const std::atomic<bool>> pause_merker_;
    bool live_lauf_ = false;
};

// "_laeufe/live/<name>": one live-run folder, its name neither empty, "." nor ".." nor "_cache".
bool ist_live_lauf(std::string_view rest) {
    constexpr std::string_view LIVE = "_laeufe/live/";
    if (!rest.starts_with(LIVE))
        return false;
    std::string_view name = rest.substr(LIVE.size());
    while (name.ends_with('/'))
        name.remove_suffix(1);
    return !name.empty() && name != "." && name != ".." && name != "_cache" &&
           name.find('/') == std::string_view::npos;
}

} // namespace

std::shared_ptr<const Werkzeugort> attrappe_bauen(const std::filesystem::path& einstellung,
                                                  std::string_view knoten_ordner,
                                                  std::shared_ptr<const std::atomic<bool>> pause_merker) {
    if (!pause_merker)
        pause_merker = std::make_shared<std::atomic<bool>>(false);
    std::string_view rest = knoten_ordner;
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    std::filesystem::path lokal = rest.empty() ? einstellung : einstellung / std::string(rest);
    std::optional<std::string> knoten;
    std::string ohne(knoten_ordner);
    while (ohne.size() > 1 && ohne.back() == '/')
        ohne.pop_back();
    if (ohne.starts_with('/') && ohne.size() > 1)
        knoten = std::move(ohne);
    const bool live = ist_live_lauf(rest);
    return std::make_shared<AttrappenOrt>(std::move(lokal), std::move(knoten), std::move(pause_merker), live);
}

std::variant<NodePfad, std::string> pfad_aufloesen(const Werkzeugort& ort,
                                                   const std::vector<std::string>& freigegeben,
                                                   std::string_view pfad_roh) {
    std::string pfad(lib::trimmen(pfad_roh));
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    const bool ohne_zurueck = ("/" + pfad + "/").find("/../") == std::string::npos;
    if (pfad.starts_with('/') && ohne_zurueck) {
        std::string ohne = pfad;
        while (ohne.size() > 1 && ohne.back() == '/')
            ohne.pop_back();
        for (std::string f : freigegeben) {
            while (!f.empty() && f.back() == '/')
                f.pop_back();
            // The root "/" as a released folder would open the whole node: it admits nothing.
            if (!f.empty() && (ohne == f || ohne.starts_with(f + "/")))
                return NodePfad{std::move(ohne), std::nullopt};
        }
    }
    const auto wurzel = ort.wurzel_pfad();
    auto relativ = pfad_relativ_pruefen(wurzel, pfad);
    if (relativ.index() == 1)
        return std::get<1>(std::move(relativ));
    return NodePfad{std::get<0>(std::move(relativ)), wurzel};
}

std::shared_ptr<const Werkzeugort> konto_ort(SQLite::Database& verbindung, const std::string& konto_id) {
    auto ordner = einstellung(verbindung, "node.attrappe_ordner");
    auto wurzel = node_wurzel(verbindung, konto_id);
    if (ordner)
        return attrappe_bauen(*ordner, wurzel.value_or(""));
    if (wurzel) {
        auto zugang = node_umgebung(verbindung, *wurzel, "");
        // The sandbox then sees the account's home and its granted folders, and nothing else.
        zugang.konto_arbeitsraum = konto_arbeitsraum_lesen(verbindung, konto_id);
        return ssh_ort_bauen(std::move(zugang));
    }
    return nullptr;
}

std::variant<std::string, std::string> arbeitsraum_pfad_pruefen(std::string_view roh) {
    using Antwort = std::variant<std::string, std::string>;
    std::string p = lib::trimmen_unicode(roh);
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    const std::string konten = ordner::node_konto_ordner("");
    const std::string_view wurzel = std::string_view(konten).substr(0, konten.size() - 1);
    bool gut = p.starts_with('/') && p.find("//") == std::string::npos &&
               std::all_of(p.begin(), p.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-' || c == '/';
               });
    for (size_t a = 1; gut && a <= p.size();) {
        const size_t e = std::min(p.find('/', a), p.size());
        const std::string_view teil = std::string_view(p).substr(a, e - a);
        gut = teil != "." && teil != "..";
        a = e + 1;
    }
    constexpr std::string_view PROJEKTE = "/srv/kvt/";
    if (gut && (ordner::unter_node_konten(p) || (p.starts_with(PROJEKTE) && p.size() > PROJEKTE.size())))
        return Antwort(std::in_place_index<0>, std::move(p));
    return Antwort(
        std::in_place_index<1>,
        fmt::format("Pfad „{0}“ nicht erlaubt: nur /srv/kvt/<Projekt> oder {1} (Buchstaben, Ziffern, "
                    ". _ - /). / Path „{0}“ not allowed: only /srv/kvt/<project> or {1}.",
                    roh, wurzel));
}

std::string arbeitsraum_schluessel(std::string_view konto_id) {
    return "arbeitsraum.konto." + verwaltung::sicherer_name(konto_id);
}

KontoArbeitsraum konto_arbeitsraum_lesen(SQLite::Database& verbindung, const std::string& konto_id) {
    KontoArbeitsraum raum{ordner::node_konto_ordner(verwaltung::sicherer_name(konto_id))};
    auto wert = db::einstellung_lesen(verbindung, arbeitsraum_schluessel(konto_id));
    if (!wert)
        return raum;
    const auto gespeichert = nlohmann::json::parse(*wert, nullptr, false);
    if (!gespeichert.is_object() || !gespeichert.contains("pfade") || !gespeichert["pfade"].is_array())
        return raum;
    for (const auto& e : gespeichert["pfade"]) {
        const auto pfad = e.is_object() && e.contains("pfad") && e["pfad"].is_string()
                              ? e["pfad"].get<std::string>()
                              : std::string();
        auto geprueft = arbeitsraum_pfad_pruefen(pfad);
        if (geprueft.index() != 0)
            continue;
        const auto schreiben = e.find("schreiben");
        raum.freigaben.push_back({std::get<0>(std::move(geprueft)), schreiben == e.end() ||
                                                                        !schreiben->is_boolean() ||
                                                                        schreiben->get<bool>()});
    }
    return raum;
}

std::optional<std::string> node_wurzel(SQLite::Database& verbindung, const std::string& konto_id) {
    auto wurzel = einstellung(verbindung, "node.wurzel");
    auto konto = einstellung(verbindung, "node.konto");
    if (!wurzel || !konto || *konto != konto_id)
        return std::nullopt;
    while (!wurzel->empty() && wurzel->back() == '/')
        wurzel->pop_back();
    if (wurzel->empty() || wurzel->front() != '/')
        return std::nullopt;
    return wurzel;
}

NodeUmgebung node_umgebung(SQLite::Database& verbindung, const std::string& wurzel,
                           const std::string& unterordner) {
    NodeUmgebung u;
    u.adresse = einstellung(verbindung, "node.adresse").value_or(ADRESSE_VORGABE);
    u.nutzer = einstellung(verbindung, "node.nutzer").value_or(NUTZER_VORGABE);
    u.schluessel_pfad = einstellung(verbindung, "node.schluessel_pfad");
    u.known_hosts = einstellung(verbindung, "node.known_hosts");
    u.ordner = wurzel + "/" + unterordner;
    while (u.ordner.size() > 1 && u.ordner.back() == '/')
        u.ordner.pop_back();
    return u;
}

std::variant<std::string, std::string> node_befehl(const NodeUmgebung& umgebung, const std::string& befehl,
                                                   const NodeGrenzen& grenzen) {
    using Ergebnis = std::variant<std::string, std::string>;
    // A settings value must never be read by ssh as one of its own options.
    if (umgebung.adresse.starts_with('-') || umgebung.nutzer.starts_with('-') ||
        umgebung.nutzer.find('@') != std::string::npos)
        return Ergebnis(std::in_place_index<1>, "ungültige Node-Adresse");
    lib::ProzessAuftrag auftrag;
    auftrag.programm = "ssh";
    auftrag.argumente = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
    if (umgebung.schluessel_pfad) {
        auftrag.argumente.push_back("-i");
        auftrag.argumente.push_back(*umgebung.schluessel_pfad);
    }
    auftrag.argumente.push_back("--");
    auftrag.argumente.push_back(umgebung.nutzer + "@" + umgebung.adresse);
    auftrag.argumente.push_back(befehl);
    auftrag.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "SSH_AUTH_SOCK", "LANG"});
    auftrag.zeitlimit = grenzen.zeitlimit;

    std::string ausgabe;
    bool zu_gross = false;
    auto ergebnis = lib::prozess_ausfuehren(
        auftrag,
        [&](std::string_view zeile) {
            if (ausgabe.size() + zeile.size() + 1 > grenzen.ausgabe_max) {
                zu_gross = true;
                return false;
            }
            ausgabe.append(zeile).push_back('\n');
            return true;
        },
        std::stop_token{});
    if (!ergebnis.fehler.empty())
        return Ergebnis(std::in_place_index<1>, "ssh nicht startbar: " + ergebnis.fehler);
    if (ergebnis.ende != lib::ProzessEnde::beendet)
        return Ergebnis(std::in_place_index<1>, "Zeitlimit überschritten");
    if (zu_gross)
        return Ergebnis(std::in_place_index<1>, "Antwort zu groß");
    if (ergebnis.exit_code != 0) {
        std::string text(lib::trimmen(ergebnis.fehlerausgabe));
        return Ergebnis(std::in_place_index<1>,
                        text.empty() ? fmt::format("ssh endete mit {}", ergebnis.exit_code) : text);
    }
    return Ergebnis(std::in_place_index<0>, std::move(ausgabe));
}

} // namespace werkzeuge::node
