// The folders of the PC a user releases to a chat on the desktop install, and the folder choice
// that offers them.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "buero/bereich.hpp"
#include "buero/unicode.hpp"
#include "explorer/explorer.hpp"
#include "zugang/zugang.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero {

namespace plattform {

namespace {
bool laufwerk(std::string_view p) {
    return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}
} // namespace

bool absolut(std::string_view pfad) {
    if (laufwerk(pfad))
        return pfad.size() >= 3 && (pfad[2] == '/' || pfad[2] == '\\');
    // "/…" here; on the desktop's own system also UNC, verbatim and device forms ("\\…").
    return !pfad.empty() && (pfad[0] == '/' || pfad.starts_with("\\\\"));
}

std::string normalform(std::string_view pfad) {
    std::string p(pfad);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

bool wurzel(std::string_view pfad) {
    const std::string n = normalform(pfad);
    return n == "/" || (n.size() == 2 && laufwerk(n)) || (n.size() == 3 && laufwerk(n) && n[2] == '/');
}

std::vector<Startpunkt> startpunkte() {
    std::vector<Startpunkt> aus;
    if (auto heim = lib::umgebung_lesen("HOME")) {
        std::string h = *heim;
        std::replace(h.begin(), h.end(), '\\', '/');
        aus.push_back({h, h});
    }
    aus.push_back({"/", "/"});
    return aus;
}

bool verknuepfung(const fs::path& pfad) {
    struct stat st {};
    return ::lstat(pfad.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace plattform

namespace {

bool ist_ordner(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string schraegstriche(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

json freigabe_antwort(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                      const std::string& chat_id) {
    chat_pruefen(zustand, chat_id, konto_id);
    const bool geraet = zustand.konfig().art == "lokal";
    json ordner = json::array();
    std::string arbeitsordner = fmt::format("/nutzer/{}/arbeit", konto_id);
    if (geraet) {
        std::vector<fs::path> liste;
        {
            auto db = zustand.db();
            liste = ordner_freigabe_lesen(db, chat_id);
        }
        for (const auto& p : liste)
            ordner.push_back(schraegstriche(p.string()));
        arbeitsordner = schraegstriche(explorer::konto_wurzel(zustand, konto_id).string());
    }
    return json{{"arbeitsordner", arbeitsordner}, {"ordner", ordner}, {"ort", geraet ? "geraet" : "server"}};
}

} // namespace

std::vector<fs::path> ordner_freigabe_lesen(db::Datenbank::Sperre& db, const std::string& chat_id) {
    std::string text = "[]";
    try {
        auto& s = db.sql("SELECT ordner_freigabe FROM chats WHERE id=?1");
        s.bind(1, chat_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            text = s.getColumn(0).getString();
        s.reset();
    } catch (const SQLite::Exception&) {
    }
    const json liste = lib::json_fremd_lesen(text);
    std::vector<fs::path> aus;
    if (!liste.is_array())
        return aus;
    for (const auto& e : liste)
        if (!e.is_string())
            return {};
    for (const auto& e : liste) {
        fs::path p(e.get<std::string>());
        if (ist_ordner(p))
            aus.push_back(std::move(p));
    }
    return aus;
}

int ordner_freigabe_speichern(db::Datenbank::Sperre& db, const std::string& liste,
                              const std::string& chat_id) {
    auto& s = db.sql("UPDATE chats SET ordner_freigabe=?1 WHERE id=?2");
    s.bind(1, liste);
    s.bind(2, chat_id);
    const int n = s.exec();
    s.reset();
    return n;
}

void ordner_freigaben_anwenden(const ereignisse::ServerZustand& zustand, const std::string& chat_id,
                               werkzeuge::Werkzeugumgebung& u, std::string& prompt) {
    if (zustand.konfig().art != "lokal")
        return;
    std::vector<fs::path> liste;
    {
        auto db = zustand.db();
        liste = ordner_freigabe_lesen(db, chat_id);
    }
    if (liste.empty())
        return;
    u.arbeitsordner = liste.front();
    u.freigegebene_ordner = liste;
    std::string namen;
    for (const auto& p : liste) {
        if (!namen.empty())
            namen += ", ";
        namen += schraegstriche(p.string());
    }
    prompt +=
        fmt::format("\n\nFreigegebene Ordner dieser Aufgabe (nur dort arbeiten; relative Pfade gelten im "
                    "ersten, die anderen mit vollem Pfad): {}",
                    namen);
}

http::Antwort freigabe_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    return http::Antwort::json(freigabe_antwort(zustand, a.konto.id, anfrage.param("chat")));
}

http::Antwort freigabe_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& chat_id = anfrage.param("chat");
    const json body = lib::record_lesen(http::json_koerper(anfrage), {"ordner"});
    if (!body.contains("ordner") || !body["ordner"].is_array())
        throw lib::TextFehler(422, "ordner: Liste von Texten erwartet");
    for (const auto& e : body["ordner"])
        if (!e.is_string())
            throw lib::TextFehler(422, "ordner: Liste von Texten erwartet");
    chat_pruefen(zustand, chat_id, a.konto.id);
    if (zustand.konfig().art != "lokal")
        throw lib::Fehler(
            403, "nur_desktop",
            "Ordner freigeben geht nur in der Desktop-App. Im Web gilt dein Arbeitsordner auf dem "
            "Server.");
    std::vector<std::string> liste;
    for (const auto& e : body["ordner"]) {
        const std::u32string punkte = code_punkte(e.get_ref<const std::string&>());
        size_t von = 0, bis = punkte.size();
        while (von < bis && leerraum(punkte[von]))
            ++von;
        while (bis > von && leerraum(punkte[bis - 1]))
            --bis;
        const std::string eintrag = utf8_text(std::u32string_view(punkte).substr(von, bis - von));
        if (eintrag.empty())
            continue;
        if (!plattform::absolut(eintrag) || !ist_ordner(fs::path(eintrag)))
            throw lib::Fehler(400, "ordner_fehlt", fmt::format("Ordner „{}“ gibt es nicht.", eintrag));
        // A whole drive would hand the agents every file of the machine.
        if (plattform::wurzel(eintrag))
            throw lib::Fehler(400, "ordner_gesperrt", "Ein ganzes Laufwerk lässt sich nicht freigeben.");
        std::string norm = plattform::normalform(eintrag);
        if (std::find(liste.begin(), liste.end(), norm) == liste.end())
            liste.push_back(std::move(norm));
    }
    if (liste.size() > 10)
        throw lib::Fehler(400, "zu_viele", "Höchstens 10 Ordner.");
    try {
        auto db = zustand.db();
        ordner_freigabe_speichern(db, json(liste).dump(), chat_id);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json(freigabe_antwort(zustand, a.konto.id, chat_id));
}

bool name_vor(std::string_view a, std::string_view b) {
    return lib::klein_unicode(a) < lib::klein_unicode(b);
}

http::Antwort ordnerwahl(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    const BueroAbfrage q = abfrage_lesen(anfrage);
    if (zustand.konfig().art != "lokal")
        throw lib::Fehler(403, "nur_desktop", "Ordner freigeben geht nur in der Desktop-App.");
    const std::string pfad = q.pfad.value_or("");
    if (pfad.empty()) {
        json ordner = json::array();
        for (const auto& s : plattform::startpunkte())
            if (ist_ordner(fs::path(s.pfad)))
                ordner.push_back({{"name", s.name}, {"pfad", s.pfad}});
        return http::Antwort::json({{"eltern", nullptr}, {"ordner", ordner}, {"pfad", ""}});
    }
    std::error_code ec;
    fs::directory_iterator it(fs::path(pfad), ec);
    if (ec)
        throw lib::Fehler(400, "ordner_fehlt", fmt::format("Ordner „{}“: {}", pfad, ec.message()));
    std::vector<std::pair<std::string, std::string>> gefunden;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (name.empty() || name[0] == '$' || name[0] == '.')
            continue;
        std::error_code e2;
        if (plattform::verknuepfung(p) || !it->is_directory(e2) || e2)
            continue;
        std::string voll = schraegstriche(p.string());
        for (size_t i; (i = voll.find("//")) != std::string::npos;)
            voll.erase(i, 1);
        gefunden.emplace_back(name, std::move(voll));
    }
    std::stable_sort(gefunden.begin(), gefunden.end(),
                     [](const auto& x, const auto& y) { return name_vor(x.first, y.first); });
    if (gefunden.size() > 500)
        gefunden.resize(500);
    json ordner = json::array();
    for (auto& [name, voll] : gefunden)
        ordner.push_back({{"name", name}, {"pfad", voll}});
    const std::string anzeige = schraegstriche(pfad);
    json eltern = nullptr;
    if (!plattform::wurzel(anzeige)) {
        std::string n = plattform::normalform(anzeige);
        const size_t s = n.find_last_of('/');
        if (s != std::string::npos) {
            // The parent of "/a" is "/", of "C:/a" the drive's root "C:/".
            const bool laufwerk = s == 2 && n[1] == ':';
            eltern = s == 0 ? std::string("/") : n.substr(0, laufwerk ? s + 1 : s);
        }
    }
    return http::Antwort::json({{"eltern", eltern}, {"ordner", ordner}, {"pfad", anzeige}});
}

} // namespace buero
