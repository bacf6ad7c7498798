// The PC file commands liste and lesen, the entry of the three pc.* commands and the entry object.
#include "pc_dateien/pc_dateien.hpp"

#include "bruecke/bruecke.hpp"
#include "lib/geheim.hpp"
#include "lib/text.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace desktop::pc_dateien {

namespace {

using nlohmann::json;

std::string pfad_arg(const json& args) {
    if (!args.is_object())
        return {};
    auto it = args.find("pfad");
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ist_link_ordner(const fs::directory_entry& e) {
    std::error_code f;
    return e.is_directory(f) && !e.is_symlink(f);
}

Ergebnis liste(const PcKontext& k, const json& args, bool bypass, const FrageRueckruf& fragen) {
    auto aufgeloest = ordner_aufloesen(k, pfad_arg(args));
    if (auto* f = std::get_if<std::string>(&aufgeloest))
        return *f;
    const auto& kandidaten = std::get<std::vector<fs::path>>(aufgeloest);
    fs::path gewaehlt = kandidaten.front();
    for (const auto& p : kandidaten) {
        std::error_code f;
        if (fs::is_directory(p, f) && fs::directory_iterator(p, f) != fs::directory_iterator()) {
            gewaehlt = p;
            break;
        }
    }
    const std::string t = pfad_text(gewaehlt);
    std::error_code f;
    if (!fs::is_directory(gewaehlt, f))
        return t + " ist eine Datei, kein Ordner. Zum Lesen pc_lesen benutzen.";
    if (auto grund = gesperrt_grund(k, gewaehlt))
        return "[gesperrt] " + t + " wird nie gelesen: " + *grund + ".";
    if (auto abgelehnt = zugriff_pruefen(k, gewaehlt, "Ordner anzeigen", bypass, fragen))
        return *abgelehnt;
    fs::directory_iterator it(gewaehlt, f);
    if (f)
        return "Ordner " + t + ": " + f.message();
    struct Satz {
        std::string schluessel;
        bool ordner;
        json eintrag;
    };
    std::vector<Satz> saetze;
    for (; it != fs::directory_iterator(); it.increment(f)) {
        if (f)
            break;
        const fs::path voll = it->path();
        if (gesperrt_grund(k, voll))
            continue;
        saetze.push_back(
            {lib::klein_unicode(voll.filename().string()), ist_link_ordner(*it), eintrag_json(voll, *it)});
    }
    std::stable_sort(saetze.begin(), saetze.end(), [](const Satz& a, const Satz& b) {
        if (a.ordner != b.ordner)
            return a.ordner;
        return a.schluessel < b.schluessel;
    });
    json eintraege = json::array();
    for (size_t i = 0; i < saetze.size() && i < 500; ++i)
        eintraege.push_back(std::move(saetze[i].eintrag));
    protokollieren(k.app_ordner, "liste", t, std::to_string(saetze.size()) + " Einträge");
    return json{{"eintraege", std::move(eintraege)},
                {"gekuerzt", saetze.size() > 500},
                {"gesamt", saetze.size()},
                {"ordner", t}};
}

Ergebnis lesen(const PcKontext& k, const json& args, bool bypass, const FrageRueckruf& fragen) {
    auto aufgeloest = ordner_aufloesen(k, pfad_arg(args));
    if (auto* f = std::get_if<std::string>(&aufgeloest))
        return *f;
    const auto& kandidaten = std::get<std::vector<fs::path>>(aufgeloest);
    if (kandidaten.empty())
        return std::string("Pfad fehlt.");
    const fs::path datei = kandidaten.front();
    const std::string t = pfad_text(datei);
    std::error_code f;
    if (!fs::is_regular_file(datei, f))
        return t + " ist keine Datei. Ordner zeigt pc_liste.";
    if (auto grund = gesperrt_grund(k, datei))
        return "[gesperrt] " + t + " wird nie gelesen: " + *grund + ".";
    if (!datei.has_parent_path() || datei.parent_path() == datei)
        return std::string("Die Datei hat keinen Ordner.");
    const fs::path eltern = datei.parent_path();
    if (auto grund = gesperrt_grund(k, eltern))
        return "[gesperrt] " + pfad_text(eltern) + " wird nie gelesen: " + *grund + ".";
    if (auto abgelehnt =
            zugriff_pruefen(k, eltern, "Datei lesen: " + datei.filename().string(), bypass, fragen))
        return *abgelehnt;
    const auto groesse = fs::file_size(datei, f);
    if (f)
        return "Kann " + t + " nicht lesen: " + f.message();
    const auto geaendert = fs::last_write_time(datei, f);
    if (f)
        return "Kann " + t + " nicht lesen: " + f.message();
    if (groesse > 8388608)
        return "[zu_gross] " + t + " ist " + std::to_string(groesse / 1048576) +
               " MB groß; gelesen wird bis 8 MB.";
    std::ifstream ein(datei, std::ios::binary);
    std::stringstream inhalt;
    inhalt << ein.rdbuf();
    if (!ein && !ein.eof())
        return "Kann " + t + " nicht lesen: " + std::strerror(errno);
    const std::string bytes = inhalt.str();
    protokollieren(k.app_ordner, "lesen", t, std::to_string(bytes.size()) + " Bytes");
    return json{{"daten", geheim::base64(bytes)},
                {"geaendert", zeit_text(geaendert)},
                {"groesse", bytes.size()},
                {"name", datei.filename().string()},
                {"pfad", t}};
}

// Full access without asking needs the person at the PC to have switched it on in the app window.
bool voller_zugriff_an() {
    const json werte = desktop::bruecke::datei_lesen();
    return werte.is_object() && werte.contains("voller_zugriff") && werte["voller_zugriff"] == json(true);
}

} // namespace

std::string zeit_text(fs::file_time_type zeit) {
    const auto system = std::chrono::file_clock::to_sys(zeit);
    long long sekunden = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    if (sekunden < 0)
        sekunden = 0;
    const auto tage = sekunden / 86400;
    const auto rest = sekunden % 86400;
    const auto d = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(tage)));
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld UTC", int(d.year()), unsigned(d.month()),
                  unsigned(d.day()), rest / 3600, (rest % 3600) / 60);
    return text;
}

json eintrag_json(const fs::path& pfad, const fs::directory_entry& eintrag) {
    std::error_code f;
    const bool ordner = ist_link_ordner(eintrag);
    json groesse = nullptr;
    if (!ordner) {
        // Links report their own size, not that of their target.
        struct stat st {};
        groesse = ::lstat(pfad.c_str(), &st) == 0 ? uint64_t(st.st_size) : uint64_t(0);
    }
    const auto zeit = eintrag.last_write_time(f);
    return {{"geaendert", f ? std::string("1970-01-01 00:00 UTC") : zeit_text(zeit)},
            {"groesse", groesse},
            {"ordner", ordner},
            {"pfad", pfad_text(pfad)}};
}

Ergebnis aktion_ausfuehren(const PcKontext& k, const std::string& aktion, const json& args, bool bypass,
                           const FrageRueckruf& fragen) {
    if (aktion == "suchen") {
        int64_t sekunden = 20;
        if (args.is_object() && args.contains("sekunden"))
            if (auto s = ganze_zahl(args["sekunden"]))
                sekunden = int64_t(std::clamp<uint64_t>(*s, 1, 60));
        return suchen(k, args, bypass, fragen, sekunden);
    }
    if (aktion == "liste")
        return liste(k, args, bypass, fragen);
    if (aktion == "lesen")
        return lesen(k, args, bypass, fragen);
    return "PC-Aktion „" + aktion + "“ gibt es nicht.";
}

Ergebnis befehl_ausfuehren(const std::string& typ, const json& nachricht) {
    if (desktop::bruecke::not_aus.load())
        return std::string("Not-Aus in der App ist gedrückt.");
    std::string aktion = typ;
    if (aktion.size() > 2 && aktion.starts_with("pc."))
        aktion = aktion.substr(3);
    const bool obj = nachricht.is_object();
    const bool bypass = obj && nachricht.contains("modus") && nachricht["modus"] == json("bypass");
    const bool voll = obj && nachricht.contains("voll") && nachricht["voll"] == json(true);
    const json args = obj && nachricht.contains("args") ? nachricht["args"] : json(nullptr);
    const PcKontext k = kontext_bauen();
    if (bypass && voll && voller_zugriff_an())
        return aktion_ausfuehren(k, aktion, args, false, ohne_frage_erlauben);
    return aktion_ausfuehren(k, aktion, args, bypass, nutzer_fragen);
}

} // namespace desktop::pc_dateien
