// The PC file search: breadth first through shared or named folders, by name pattern and content.
#include "pc_dateien/pc_dateien.hpp"

#include "lib/text.hpp"

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <unicode/unistr.h>

namespace desktop::pc_dateien {

namespace {

using nlohmann::json;

std::optional<uint64_t> ganzzahl(const json& args, const char* name) {
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find(name);
    if (it == args.end())
        return std::nullopt;
    return ganze_zahl(*it);
}

std::string text_arg(const json& args, const char* name) {
    if (!args.is_object())
        return {};
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? lib::trimmen_unicode(it->get<std::string>()) : std::string();
}

std::u32string zeichen(const std::string& utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
    std::u32string aus;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        aus.push_back(char32_t(c));
        i += U16_LENGTH(c);
    }
    return aus;
}

bool ist_nie_gelesen(const std::string& endung) {
    static const char* const NIE[] = {"jpeg", "flac", "pdf", "exe", "dll", "zip",    "rar", "iso", "png",
                                      "jpg",  "gif",  "mp3", "mp4", "mkv", "avi",    "mov", "wav", "bin",
                                      "dat",  "psd",  "xls", "doc", "ppt", "sqlite", "7z",  "db"};
    for (const char* e : NIE)
        if (endung == e)
            return true;
    return false;
}

bool ist_office(const std::string& endung) {
    return endung == "docx" || endung == "xlsx" || endung == "pptx" || endung == "odt" || endung == "ods" ||
           endung == "odp";
}

bool nie_betreten(const std::string& name) {
    static const char* const NIE[] = {".git",
                                      ".svn",
                                      "target",
                                      "windows",
                                      "appdata",
                                      "recovery",
                                      "windows.old",
                                      "programdata",
                                      "$windows.~bt",
                                      "node_modules",
                                      "$recycle.bin",
                                      "program files",
                                      "program files (x86)",
                                      "system volume information"};
    for (const char* n : NIE)
        if (name == n)
            return true;
    return false;
}

// The text of a file for the content search, or none.
std::optional<std::string> datei_text(const fs::path& pfad, uint64_t groesse) {
    std::string endung = pfad.extension().string();
    if (!endung.empty())
        endung = lib::klein_unicode(endung.substr(1));
    if (ist_office(endung)) {
        if (groesse > 26214400)
            return std::nullopt;
        return office_text(pfad, endung);
    }
    if (groesse > 2097152 || ist_nie_gelesen(endung))
        return std::nullopt;
    std::ifstream ein(pfad, std::ios::binary);
    if (!ein)
        return std::nullopt;
    std::stringstream inhalt;
    inhalt << ein.rdbuf();
    std::string bytes = inhalt.str();
    if (bytes.substr(0, 8192).find('\0') != std::string::npos)
        return std::nullopt;
    std::string text;
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(text);
    return text;
}

} // namespace

NamensMuster muster_bauen(const std::string& name) {
    NamensMuster m;
    m.klein = lib::klein_unicode(name);
    m.zeichen = zeichen(m.klein);
    m.platzhalter = m.klein.find_first_of("*?") != std::string::npos;
    return m;
}

bool name_passt(const NamensMuster& muster, const std::string& name) {
    const std::string klein = lib::klein_unicode(name);
    if (!muster.platzhalter)
        return klein.find(muster.klein) != std::string::npos;
    const std::u32string n = zeichen(klein);
    const std::u32string& p = muster.zeichen;
    size_t pi = 0, ni = 0, stern = std::u32string::npos, merk = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == U'*') {
            stern = pi++;
            merk = ni;
        } else if (stern != std::u32string::npos) {
            pi = stern + 1;
            ni = ++merk;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*')
        ++pi;
    return pi == p.size();
}

Ergebnis suchen(const PcKontext& k, const json& args, bool bypass, const FrageRueckruf& fragen,
                int64_t sekunden) {
    const std::string ordner = text_arg(args, "ordner");
    const std::string name = text_arg(args, "name");
    const std::string inhalt = text_arg(args, "inhalt");
    const uint64_t max = std::clamp<uint64_t>(ganzzahl(args, "max").value_or(30), 1, 200);
    const uint64_t tiefe = std::clamp<uint64_t>(ganzzahl(args, "tiefe").value_or(12), 1, 30);
    if (name.empty() && inhalt.empty())
        return std::string("Suchen braucht `name` (Dateiname oder Muster wie *.docx) und/oder `inhalt` (Text "
                           "in der Datei).");
    std::vector<fs::path> wurzeln;
    if (!ordner.empty()) {
        auto a = ordner_aufloesen(k, ordner);
        if (auto* f = std::get_if<std::string>(&a))
            return *f;
        wurzeln = std::get<std::vector<fs::path>>(a);
    } else {
        std::vector<std::string> freigaben;
        {
            std::lock_guard l(freigaben_sperre());
            freigaben = freigaben_laden(k.app_ordner);
        }
        if (freigaben.empty())
            return std::string("[nicht_freigegeben] Es ist noch kein Ordner am PC freigegeben. Gib `ordner` "
                               "an (z. B. Desktop, "
                               "Dokumente, Downloads oder einen Pfad wie /home/name/Schreibtisch); die "
                               "Zelta-App fragt dann den Nutzer.");
        for (const auto& f : freigaben) {
            std::error_code e;
            fs::path kanon = fs::canonical(f, e);
            if (!e)
                wurzeln.push_back(kanon);
        }
        if (wurzeln.empty())
            return std::string("Die freigegebenen Ordner gibt es nicht mehr. Bitte `ordner` angeben.");
    }
    std::string aktion = "Suchen";
    if (!name.empty())
        aktion += " nach Dateiname „" + name + "“";
    if (!inhalt.empty())
        aktion += " nach Text „" + inhalt + "“";
    for (const auto& w : wurzeln) {
        std::error_code f;
        if (!fs::is_directory(w, f))
            return pfad_text(w) + " ist kein Ordner. Eine Datei liest pc_lesen.";
        if (auto grund = gesperrt_grund(k, w))
            return "[gesperrt] " + pfad_text(w) + " wird nie gelesen: " + *grund + ".";
        if (auto abgelehnt = zugriff_pruefen(k, w, aktion, bypass, fragen))
            return *abgelehnt;
    }
    std::optional<NamensMuster> muster;
    if (!name.empty())
        muster = muster_bauen(name);
    const std::string inhalt_klein = lib::klein_unicode(inhalt);
    const auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(sekunden);
    json treffer = json::array();
    uint64_t geprueft = 0;
    json abgebrochen = nullptr;
    std::deque<std::pair<fs::path, uint64_t>> schlange;
    for (const auto& w : wurzeln)
        schlange.emplace_back(w, 0);
    while (!schlange.empty() && abgebrochen.is_null()) {
        auto [ordner_pfad, stufe] = schlange.front();
        schlange.pop_front();
        std::error_code f;
        fs::directory_iterator it(ordner_pfad, f);
        if (f)
            continue;
        for (; it != fs::directory_iterator(); it.increment(f)) {
            if (f)
                break;
            if (std::chrono::steady_clock::now() >= frist) {
                abgebrochen = "zeit";
                break;
            }
            std::error_code e;
            if (it->is_symlink(e))
                continue;
            const fs::path voll = it->path();
            if (gesperrt_grund(k, voll))
                continue;
            ++geprueft;
            const std::string eintrag_name = voll.filename().string();
            const bool ist_ordner = it->is_directory(e);
            if (!ist_ordner) {
                if (muster && !name_passt(*muster, eintrag_name))
                    continue;
                json eintrag = eintrag_json(voll, *it);
                if (!inhalt.empty()) {
                    const uint64_t groesse = it->file_size(e);
                    auto text = datei_text(voll, e ? 0 : groesse);
                    if (!text)
                        continue;
                    std::istringstream zeilen(*text);
                    std::string zeile;
                    uint64_t nr = 0;
                    bool gefunden = false;
                    while (std::getline(zeilen, zeile)) {
                        ++nr;
                        if (!zeile.empty() && zeile.back() == '\r')
                            zeile.pop_back();
                        if (lib::klein_unicode(zeile).find(inhalt_klein) != std::string::npos) {
                            eintrag["zeile"] = {
                                {"nr", nr}, {"text", lib::zeichen_anfang(lib::trimmen_unicode(zeile), 240)}};
                            gefunden = true;
                            break;
                        }
                    }
                    if (!gefunden)
                        continue;
                }
                treffer.push_back(std::move(eintrag));
            } else {
                if (stufe < tiefe && !nie_betreten(lib::klein_unicode(eintrag_name)))
                    schlange.emplace_back(voll, stufe + 1);
                if (inhalt.empty() && muster && name_passt(*muster, eintrag_name))
                    treffer.push_back(eintrag_json(voll, *it));
            }
            if (treffer.size() >= max) {
                abgebrochen = "treffer";
                break;
            }
        }
    }
    json gesucht = json::array();
    std::string betreff;
    for (const auto& w : wurzeln) {
        gesucht.push_back(pfad_text(w));
        betreff += (betreff.empty() ? "" : ", ") + pfad_text(w);
    }
    protokollieren(k.app_ordner, "suchen", betreff,
                   "name=" + name + " inhalt=" + inhalt + ": " + std::to_string(treffer.size()) +
                       " Treffer, " + std::to_string(geprueft) + " geprüft");
    return json{{"abgebrochen", abgebrochen},
                {"geprueft", geprueft},
                {"ordner", gesucht},
                {"sekunden", sekunden},
                {"treffer", std::move(treffer)}};
}

} // namespace desktop::pc_dateien
