// Folder clean-up: a plan sorts the files lying directly in one folder by a rule into subfolders
// (or renames them with their date) and is stored as one JSON file; carrying it out moves every
// file or none, and an executed plan can be undone. Execute and undo of one plan run one at a time.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/docx.hpp"
#include "buero/listen.hpp"
#include "buero/unicode.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero::aufraeumen {

namespace {

constexpr size_t TEXT_MAX_BYTES = 2'000'000;
constexpr size_t VORSCHAU_SCHRITTE = 200;
constexpr size_t LISTE_MAX = 20;

const std::vector<std::pair<std::string, std::vector<std::string>>>& standard_stichworte() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> liste = {
        {"Rechnungen", {"rechnung", "invoice", "betrag", "mwst", "ust"}},
        {"Verträge", {"vertrag", "vereinbarung", "contract"}},
        {"Protokolle", {"protokoll", "besprechung", "teilnehmer"}},
        {"Angebote", {"angebot", "offer", "kostenvoranschlag"}},
    };
    return liste;
}

std::string_view art_ordner(std::string_view endung) {
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> arten = {
        {"Bilder", {"jpg", "png", "gif", "svg", "bmp", "jpeg", "webp", "heic"}},
        {"PDF", {"pdf"}},
        {"Dokumente", {"md", "doc", "odt", "rtf", "txt", "docx"}},
        {"Tabellen", {"xls", "ods", "csv", "xlsx"}},
        {"Präsentationen", {"ppt", "odp", "pptx"}},
        {"Archive", {"7z", "gz", "zip", "rar", "tar"}},
        {"Audio", {"mp3", "wav", "m4a", "ogg", "flac"}},
        {"Videos", {"mp4", "mov", "mkv", "avi", "webm"}},
    };
    for (const auto& [ordner, endungen] : arten)
        if (std::find(endungen.begin(), endungen.end(), endung) != endungen.end())
            return ordner;
    return "Sonstiges";
}

std::string plan_ordner_text() {
    return ".zelta/aufraeumen";
}

fs::path plan_datei(const fs::path& arbeitsordner, std::string_view id) {
    return arbeitsordner / ".zelta" / "aufraeumen" / (std::string(id) + ".json");
}

std::string text_von(const json& o, const char* name) {
    if (!o.is_object())
        return {};
    const auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::pair<std::string, std::string>> schritte_von(const json& plan) {
    std::vector<std::pair<std::string, std::string>> aus;
    if (!plan.is_object())
        return aus;
    const auto it = plan.find("schritte");
    if (it == plan.end() || !it->is_array())
        return aus;
    for (const auto& s : *it)
        aus.push_back(verschiebung_lesen(s));
    return aus;
}

Ergebnis<fs::path> aufloesen(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad) {
    if (pfad.empty())
        return u.arbeitsordner;
    return pfad_ergebnis(u, pfad);
}

// Both paths of a step, "von" first; the first refusal of the path guard.
Ergebnis<std::pair<fs::path, fs::path>> schritt_aufloesen(const werkzeuge::Werkzeugumgebung& u,
                                                          std::string_view von, std::string_view nach) {
    auto a = aufloesen(u, von);
    if (auto* f = fehler_von(a))
        return *f;
    auto b = aufloesen(u, nach);
    if (auto* f = fehler_von(b))
        return *f;
    return std::pair{std::move(std::get<fs::path>(a)), std::move(std::get<fs::path>(b))};
}

// The change time in the machine's local time zone, now when it cannot be read.
std::tm aenderungszeit(const fs::path& pfad) {
    std::time_t t = std::time(nullptr);
    std::error_code ec;
    const auto zeit = fs::last_write_time(pfad, ec);
    if (!ec)
        t = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::file_clock::to_sys(zeit)));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string zeit_format(const std::tm& tm, const char* format) {
    char puffer[32];
    const size_t n = std::strftime(puffer, sizeof puffer, format, &tm);
    return std::string(puffer, n);
}

std::string datei_inhalt(const fs::path& pfad) {
    return lib::datei_lesen(pfad).value_or(std::string());
}

// The text the rule "inhalt" searches; a file no reader understands gives the empty text.
std::string inhalt_text(const fs::path& pfad, std::string_view endung) {
    const std::string bytes = datei_inhalt(pfad);
    if (endung == "pdf") {
        auto r = pdf_seiten_lesen(bytes);
        if (fehler_von(r))
            return {};
        std::string aus;
        for (const auto& s : std::get<std::vector<std::string>>(r))
            aus += (aus.empty() ? "" : "\n") + s;
        return aus;
    }
    if (endung == "docx") {
        auto r = docx::lesen(bytes);
        return fehler_von(r) ? std::string() : std::get<std::string>(r);
    }
    if (endung == "xlsx") {
        auto r = xlsx::lesen(bytes);
        return fehler_von(r) ? std::string()
                             : std::get<json>(r).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (bytes.size() >= TEXT_MAX_BYTES || bytes.find('\0') != std::string::npos)
        return {};
    return utf8_text(code_punkte(bytes));
}

std::string stichwort_ordner(const std::vector<std::pair<std::string, std::vector<std::string>>>& liste,
                             const fs::path& pfad, const std::string& name, std::string_view endung) {
    const std::string inhalt = lib::klein_unicode(inhalt_text(pfad, endung));
    const std::string klein = lib::klein_unicode(name);
    for (const auto& [ordner, worte] : liste)
        for (const auto& w : worte)
            if (inhalt.find(w) != std::string::npos || klein.find(w) != std::string::npos)
                return ordner;
    return "Sonstiges";
}

// "{stem} ({n}){.ext}" of the first target.
fs::path nummeriert(const fs::path& ziel, size_t n) {
    const std::string name = ziel.filename().string();
    const std::string endung = datei_endung(name);
    std::string stamm = name;
    std::string teil;
    if (!endung.empty()) {
        const size_t punkt = name.rfind('.');
        stamm = name.substr(0, punkt);
        teil = name.substr(punkt);
    }
    if (stamm.empty())
        stamm = "datei";
    return ziel.parent_path() / fmt::format("{} ({}){}", stamm, n, teil);
}

bool vorhanden(const fs::path& pfad) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(pfad, ec));
}

bool dieselbe(const fs::path& a, const fs::path& b) {
    if (a == b)
        return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

std::string systemfehler(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// One lock per plan file: execute and undo of one plan run one after the other.
std::shared_ptr<std::mutex> plan_sperre(const fs::path& datei) {
    static std::mutex schutz;
    static std::map<std::string, std::weak_ptr<std::mutex>> sperren;
    std::lock_guard g(schutz);
    auto& eintrag = sperren[datei.lexically_normal().string()];
    auto m = eintrag.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        eintrag = m;
    }
    // Drop the entries nobody holds any more, so the table does not grow with every plan.
    for (auto it = sperren.begin(); it != sperren.end();)
        it = it->second.expired() ? sperren.erase(it) : std::next(it);
    return m;
}

std::string plan_json_text(const json& plan) {
    return plan.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace

std::string relativer_pfad(const fs::path& basis, const fs::path& pfad) {
    auto rest = [](const fs::path& b, const fs::path& p) -> std::optional<fs::path> {
        auto pi = p.begin();
        for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
            if (bi->empty() && std::next(bi) == b.end())
                break;
            if (pi == p.end() || *pi != *bi)
                return std::nullopt;
        }
        fs::path r;
        for (; pi != p.end(); ++pi)
            r /= *pi;
        return r;
    };
    auto r = rest(basis, pfad);
    if (!r) {
        std::error_code ec;
        const fs::path kanon = fs::weakly_canonical(basis, ec);
        if (!ec)
            r = rest(kanon, pfad);
    }
    std::string text = utf8_text(code_punkte((r ? *r : pfad).string()));
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

Ergebnis<json> plan_erstellen(const werkzeuge::Werkzeugumgebung& u, const std::string& ordner,
                              const std::string& regel, const std::optional<json>& woerter) {
    auto o = aufloesen(u, ordner);
    if (auto* f = fehler_von(o))
        return *f;
    const fs::path& wurzel = std::get<fs::path>(o);
    std::error_code ec;
    if (!fs::is_directory(wurzel, ec))
        return Fehler{fmt::format("Ordner „{}“ gibt es nicht.", ordner)};
    auto stichworte = standard_stichworte();
    if (woerter && woerter->is_object() && !woerter->empty())
        stichworte = stichwort_regeln(*woerter);

    std::vector<fs::path> dateien;
    fs::directory_iterator it(wurzel, ec);
    if (ec)
        return Fehler{ec.message()};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code e2;
        if (!it->is_regular_file(e2) || it->is_symlink(e2))
            continue;
        const std::string name = it->path().filename().string();
        if (!lib::utf8_gueltig(name) || name.starts_with('.') ||
            name.find(".sicherung-") != std::string::npos)
            continue;
        dateien.push_back(it->path());
    }
    if (regel != "monat" && regel != "art" && regel != "inhalt" && regel != "datum_name")
        return Fehler{fmt::format("Regel „{}“ unbekannt (monat, art, inhalt, datum_name).", regel)};
    std::sort(dateien.begin(), dateien.end());

    json schritte = json::array();
    std::vector<fs::path> vergeben;
    for (const auto& datei : dateien) {
        const std::string name = datei.filename().string();
        const std::string endung = datei_endung(name);
        fs::path ziel;
        if (regel == "art") {
            ziel = wurzel / std::string(art_ordner(endung)) / name;
        } else if (regel == "monat") {
            ziel = wurzel / zeit_format(aenderungszeit(datei), "%Y-%m") / name;
        } else if (regel == "inhalt") {
            ziel = wurzel / stichwort_ordner(stichworte, datei, name, endung) / name;
        } else {
            const std::string praefix = zeit_format(aenderungszeit(datei), "%Y-%m-%d_");
            if (name.starts_with(praefix))
                continue;
            ziel = wurzel / (praefix + name);
        }
        fs::path kandidat = ziel;
        for (size_t n = 2;; ++n) {
            const bool belegt = vorhanden(kandidat) && !dieselbe(kandidat, datei);
            if (!belegt && std::find(vergeben.begin(), vergeben.end(), kandidat) == vergeben.end())
                break;
            kandidat = nummeriert(ziel, n);
        }
        if (kandidat == datei)
            continue;
        vergeben.push_back(kandidat);
        schritte.push_back({{"von", relativer_pfad(u.arbeitsordner, datei)},
                            {"nach", relativer_pfad(u.arbeitsordner, kandidat)}});
    }

    json plan = {{"id", "a" + lib::zufall_kennung(5)},
                 {"ordner", relativer_pfad(u.arbeitsordner, wurzel)},
                 {"regel", regel},
                 {"schritte", std::move(schritte)},
                 {"zustand", "vorschau"},
                 {"erstellt_at", lib::jetzt_text()}};
    fs::create_directories(u.arbeitsordner / plan_ordner_text(), ec);
    if (ec)
        return Fehler{ec.message()};
    if (auto f = plan_speichern(u.arbeitsordner, plan))
        return Fehler{*f};
    return plan;
}

Ergebnis<json> plan_laden(const fs::path& arbeitsordner, const std::string& id) {
    for (unsigned char c : id)
        if (!std::isalnum(c) || c >= 0x80)
            return Fehler{"Kennung ungültig."};
    const auto text = lib::datei_lesen(plan_datei(arbeitsordner, id));
    if (!text)
        return Fehler{fmt::format("Plan „{}“ gibt es nicht.", id)};
    try {
        return json::parse(*text);
    } catch (const json::parse_error& e) {
        return Fehler{e.what()};
    }
}

std::optional<std::string> plan_speichern(const fs::path& arbeitsordner, const json& plan) {
    const json& id = plan.is_object() && plan.contains("id") ? plan["id"] : json();
    const fs::path ziel = plan_datei(arbeitsordner, id.is_string() ? id.get<std::string>() : "x");
    // The whole file is replaced at once (a synced new file renamed over it): a reader sees the old
    // state or the new one, never half.
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = arbeitsordner;
    if (auto f = werkzeuge::datei_ersetzen(u, ziel, plan_json_text(plan)))
        return std::move(f->text);
    return std::nullopt;
}

std::vector<json> plaene_auflisten(const fs::path& arbeitsordner) {
    std::vector<json> plaene;
    std::error_code ec;
    fs::directory_iterator it(arbeitsordner / plan_ordner_text(), ec);
    if (ec)
        return plaene;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code e2;
        if (!it->is_regular_file(e2))
            continue;
        const auto text = lib::datei_lesen(it->path());
        if (!text)
            continue;
        json plan = json::parse(*text, nullptr, false);
        if (!plan.is_discarded())
            plaene.push_back(std::move(plan));
    }
    auto zeit = [](const json& p) -> const std::string* {
        if (!p.is_object())
            return nullptr;
        const auto it = p.find("erstellt_at");
        return it != p.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    std::stable_sort(plaene.begin(), plaene.end(), [&](const json& a, const json& b) {
        const auto *za = zeit(a), *zb = zeit(b);
        if (za && zb)
            return *za > *zb;
        return za && !zb;
    });
    if (plaene.size() > LISTE_MAX)
        plaene.resize(LISTE_MAX);
    return plaene;
}

std::string vorschau_text(const json& plan) {
    const auto schritte = schritte_von(plan);
    std::string aus = fmt::format("Plan {} (Regel {}, {} Dateien) – noch nichts geändert:\n",
                                  text_von(plan, "id"), text_von(plan, "regel"), schritte.size());
    for (size_t i = 0; i < schritte.size() && i < VORSCHAU_SCHRITTE; ++i)
        aus += fmt::format("{} → {}\n", schritte[i].first, schritte[i].second);
    aus += "Ausführen mit buero_aufraeumen_ausfuehren (fragt den Nutzer) oder in der Datei-Ansicht.";
    return aus;
}

std::optional<std::string> verschieben(const fs::path& von, const fs::path& nach) {
    std::error_code ec;
    if (nach.has_parent_path()) {
        fs::create_directories(nach.parent_path(), ec);
        if (ec)
            return ec.message();
    }
    if (vorhanden(nach))
        return std::string("Ziel gibt es schon");
    // No replace even when the target appears between the check and the rename.
    if (::renameat2(AT_FDCWD, von.c_str(), AT_FDCWD, nach.c_str(), RENAME_NOREPLACE) == 0)
        return std::nullopt;
    const int e = errno;
    if (e == EEXIST)
        return std::string("Ziel gibt es schon");
    if (e != EINVAL && e != ENOSYS)
        return systemfehler(e);
    if (::rename(von.c_str(), nach.c_str()) != 0)
        return systemfehler(errno);
    return std::nullopt;
}

void leere_ordner_entfernen(const fs::path& basis, const std::vector<fs::path>& pfade) {
    auto innen = [&](const fs::path& p) {
        if (p == basis)
            return false;
        auto pi = p.begin();
        for (auto bi = basis.begin(); bi != basis.end(); ++bi, ++pi) {
            if (bi->empty() && std::next(bi) == basis.end())
                break;
            if (pi == p.end() || *pi != *bi)
                return false;
        }
        return pi != p.end();
    };
    std::vector<fs::path> ordner;
    for (const auto& p : pfade)
        if (const fs::path o = p.parent_path(); innen(o))
            ordner.push_back(o);
    auto tiefe = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(ordner.begin(), ordner.end(),
                     [&](const fs::path& a, const fs::path& b) { return tiefe(a) > tiefe(b); });
    ordner.erase(std::unique(ordner.begin(), ordner.end()), ordner.end());
    for (const auto& o : ordner)
        ::rmdir(o.c_str());
}

Ergebnis<json> ausfuehren(const werkzeuge::Werkzeugumgebung& u, const std::string& id) {
    const auto sperre = plan_sperre(plan_datei(u.arbeitsordner, id));
    std::lock_guard halten(*sperre);
    auto geladen = plan_laden(u.arbeitsordner, id);
    if (auto* f = fehler_von(geladen))
        return *f;
    json plan = std::move(std::get<json>(geladen));
    const std::string zustand = text_von(plan, "zustand");
    if (zustand != "vorschau")
        return Fehler{fmt::format("Plan ist schon „{}“.", zustand)};
    std::vector<std::pair<fs::path, fs::path>> gemacht;
    for (const auto& [von_text, nach_text] : schritte_von(plan)) {
        auto pfade = schritt_aufloesen(u, von_text, nach_text);
        if (auto* f = fehler_von(pfade))
            return *f;
        const auto& [von, nach] = std::get<std::pair<fs::path, fs::path>>(pfade);
        if (auto fehler = verschieben(von, nach)) {
            for (auto it = gemacht.rbegin(); it != gemacht.rend(); ++it)
                ::rename(it->second.c_str(), it->first.c_str());
            auto o = aufloesen(u, text_von(plan, "ordner"));
            if (auto* f = fehler_von(o))
                return *f;
            std::vector<fs::path> ziele;
            for (const auto& g : gemacht)
                ziele.push_back(g.second);
            leere_ordner_entfernen(std::get<fs::path>(o), ziele);
            return Fehler{fmt::format("{} → {}: {}. Nichts geändert (alles zurückgestellt).", von_text,
                                      nach_text, *fehler)};
        }
        gemacht.emplace_back(von, nach);
    }
    plan["zustand"] = "ausgefuehrt";
    plan["ausgefuehrt_at"] = lib::jetzt_text();
    if (auto f = plan_speichern(u.arbeitsordner, plan))
        return Fehler{*f};
    return plan;
}

Ergebnis<json> rueckgaengig(const werkzeuge::Werkzeugumgebung& u, const std::string& id) {
    const auto sperre = plan_sperre(plan_datei(u.arbeitsordner, id));
    std::lock_guard halten(*sperre);
    auto geladen = plan_laden(u.arbeitsordner, id);
    if (auto* f = fehler_von(geladen))
        return *f;
    json plan = std::move(std::get<json>(geladen));
    if (text_von(plan, "zustand") != "ausgefuehrt")
        return Fehler{"Nur ein ausgeführter Plan kann rückgängig gemacht werden."};
    json fehler = json::array();
    std::vector<fs::path> ziele;
    const auto schritte = schritte_von(plan);
    for (auto it = schritte.rbegin(); it != schritte.rend(); ++it) {
        auto pfade = schritt_aufloesen(u, it->first, it->second);
        if (auto* f = fehler_von(pfade))
            return *f;
        const auto& [von, nach] = std::get<std::pair<fs::path, fs::path>>(pfade);
        if (auto f = verschieben(nach, von))
            fehler.push_back(fmt::format("{}: {}", it->second, *f));
        ziele.push_back(nach);
    }
    auto o = aufloesen(u, text_von(plan, "ordner"));
    if (auto* f = fehler_von(o))
        return *f;
    leere_ordner_entfernen(std::get<fs::path>(o), ziele);
    plan["zustand"] = fehler.empty() ? "rueckgaengig" : "teilweise";
    plan["fehler"] = std::move(fehler);
    if (auto f = plan_speichern(u.arbeitsordner, plan))
        return Fehler{*f};
    return plan;
}

} // namespace buero::aufraeumen
