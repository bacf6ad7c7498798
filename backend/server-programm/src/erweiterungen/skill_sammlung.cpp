// The skills of a chat: skill folders of the project, the account, the enabled plugins and the
// built-in set, read fresh on every call; and the text a model gets of one skill.
#include "agent/agent.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "explorer/explorer.hpp"
#include "lib/lib.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace erweiterungen {

namespace {

// Whether the path, resolved, lies inside the resolved root (or is it).
bool liegt_unter(const fs::path& pfad, const fs::path& wurzel) {
    std::error_code f;
    const fs::path echt = fs::canonical(pfad, f);
    if (f)
        return false;
    const fs::path basis = fs::canonical(wurzel, f);
    if (f)
        return false;
    auto [ende, _] = std::mismatch(basis.begin(), basis.end(), echt.begin(), echt.end());
    return ende == basis.end();
}

// A path as text, each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string als_text(const fs::path& pfad) {
    const std::string roh = pfad.generic_string();
    if (lib::utf8_gueltig(roh))
        return roh;
    std::string t;
    for (size_t i = 0; i < roh.size();) {
        const size_t n = lib::utf8_folge(std::string_view(roh).substr(i));
        if (n == 0) {
            t += "\xEF\xBF\xBD";
            ++i;
        } else {
            t.append(roh, i, n);
            i += n;
        }
    }
    return t;
}

} // namespace

SkillMd skill_md_lesen(std::string_view inhalt) {
    std::string text(inhalt);
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    size_t bom = 0;
    while (std::string_view(text).substr(bom).starts_with(BOM))
        bom += BOM.size();
    text.erase(0, bom);
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p))
        text.erase(p, 1);
    SkillMd aus;
    if (!text.starts_with("---\n")) {
        aus.anleitung = std::move(text);
        return aus;
    }
    const size_t ende = text.find("\n---", 4);
    if (ende == std::string::npos) {
        aus.anleitung = std::move(text);
        return aus;
    }
    const std::string_view kopf = std::string_view(text).substr(4, ende - 4);
    size_t i = 0;
    while (i <= kopf.size()) {
        size_t zeilen_ende = kopf.find('\n', i);
        if (zeilen_ende == std::string_view::npos)
            zeilen_ende = kopf.size();
        const std::string_view zeile = kopf.substr(i, zeilen_ende - i);
        i = zeilen_ende + 1;
        const size_t doppelpunkt = zeile.find(':');
        if (doppelpunkt == std::string_view::npos)
            continue;
        const std::string schluessel = lib::trimmen_unicode(zeile.substr(0, doppelpunkt));
        std::string wert = lib::trimmen_unicode(zeile.substr(doppelpunkt + 1));
        const size_t a = wert.find_first_not_of('"');
        wert = a == std::string::npos ? std::string() : wert.substr(a, wert.find_last_not_of('"') - a + 1);
        if (schluessel == "name")
            aus.name = std::move(wert);
        else if (schluessel == "description" || schluessel == "beschreibung")
            aus.beschreibung = std::move(wert);
    }
    std::string_view rumpf = std::string_view(text).substr(ende + 4);
    while (!rumpf.empty() && (rumpf.front() == '-' || rumpf.front() == '\n'))
        rumpf.remove_prefix(1);
    aus.anleitung = std::string(rumpf);
    return aus;
}

std::vector<std::string> zusatz_dateien_lesen(const fs::path& ordner) {
    std::vector<std::string> aus;
    std::error_code f;
    fs::recursive_directory_iterator it(ordner, fs::directory_options::skip_permission_denied, f);
    if (f)
        return aus;
    for (; it != fs::recursive_directory_iterator(); it.increment(f)) {
        if (f)
            break;
        std::error_code g;
        const auto art = it->symlink_status(g);
        if (g || !fs::is_regular_file(art) || it->path().filename() == "SKILL.md")
            continue;
        const fs::path relativ = it->path().lexically_relative(ordner);
        std::string text = relativ.empty() || *relativ.begin() == ".." ? std::string() : als_text(relativ);
        std::replace(text.begin(), text.end(), '\\', '/');
        aus.push_back(std::move(text));
        if (aus.size() >= 50)
            break;
    }
    return aus;
}

void skill_ordner_lesen(const fs::path& wurzel, const std::string& quelle, std::vector<Skill>& liste,
                        const std::vector<std::string>* nur) {
    std::error_code f;
    fs::directory_iterator it(wurzel, f);
    if (f)
        return;
    std::vector<fs::path> ordner;
    for (; it != fs::directory_iterator(); it.increment(f)) {
        if (f)
            break;
        // Skill folders are never reached through a link: one could lead anywhere on the disk.
        std::error_code g;
        const auto art = it->symlink_status(g);
        if (g || !fs::is_directory(art))
            continue;
        if (nur && std::find(nur->begin(), nur->end(), it->path().filename().string()) == nur->end())
            continue;
        ordner.push_back(it->path());
    }
    std::sort(ordner.begin(), ordner.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    for (const auto& o : ordner) {
        if (!liegt_unter(o, wurzel))
            continue;
        const fs::path md = o / "SKILL.md";
        std::error_code g;
        if (!fs::is_regular_file(fs::symlink_status(md, g)))
            continue;
        auto inhalt = lib::utf8_datei_lesen(md.string());
        if (!inhalt)
            continue;
        auto gelesen = skill_md_lesen(*inhalt);
        Skill s;
        s.name = gelesen.name ? std::move(*gelesen.name) : als_text(o.filename());
        if (std::any_of(liste.begin(), liste.end(), [&](const Skill& k) { return k.name == s.name; }))
            continue;
        s.beschreibung = std::move(gelesen.beschreibung);
        s.anleitung = std::move(gelesen.anleitung);
        s.dateien = zusatz_dateien_lesen(o);
        std::sort(s.dateien.begin(), s.dateien.end());
        s.ordner = o;
        s.quelle = quelle;
        liste.push_back(std::move(s));
    }
}

std::optional<fs::path> projekt_ordner_lesen(const ereignisse::ServerZustand& zustand,
                                             const std::string& konto_id, const std::string& projekt_id) {
    // A project that is not the account's, or a database that cannot be read, has no skills here.
    try {
        auto eintrag = explorer::projekt_ordner_lesen(zustand, konto_id, projekt_id);
        if (!eintrag.projekt.is_null())
            return std::move(eintrag.wurzel);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::vector<Skill> skills_sammeln(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  const std::optional<std::string>& projekt_id, bool plugins_geprueft) {
    if (!plugins_geprueft)
        plugins_pruefen(zustand, konto_id);
    std::vector<Skill> liste;
    if (projekt_id)
        if (auto ordner = projekt_ordner_lesen(zustand, konto_id, *projekt_id))
            skill_ordner_lesen(*ordner / ".zelta" / "skills", "projekt", liste);
    skill_ordner_lesen(explorer::konto_wurzel(zustand, konto_id) / ".zelta" / "skills", "konto", liste);
    std::vector<std::string> plugins;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT name FROM plugins WHERE konto_id=?1 AND an=1 ORDER BY name");
        s.bind(1, konto_id);
        while (s.executeStep())
            plugins.push_back(s.getColumn(0).getString());
        s.reset();
    } catch (const std::exception&) {
        plugins.clear();
    }
    for (const auto& name : plugins)
        skill_ordner_lesen(plugin_ordner(zustand, konto_id, name) / "skills", fmt::format("plugin:{}", name),
                           liste);
    if (auto eingebaut = eingebaute_skills_schreiben(zustand))
        skill_ordner_lesen(*eingebaut, "eingebaut", liste, &eingebaute_skill_namen());
    return liste;
}

std::string skill_text(const Skill& skill) {
    std::string text = fmt::format("# Skill {}\n{}\n\n{}", skill.name, skill.beschreibung,
                                   lib::trimmen_unicode(skill.anleitung));
    if (!skill.dateien.empty())
        text += fmt::format("\n\nZusatz-Dateien (mit skill_laden name + datei laden): {}",
                            fmt::join(skill.dateien, ", "));
    return text;
}

} // namespace erweiterungen
