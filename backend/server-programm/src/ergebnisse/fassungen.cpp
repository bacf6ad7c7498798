// Artefact versions: the checks before a publication, the version number, the version's files
// below the artefacts folder and the rows of `artefakte` and `artefakt_fassungen`.
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "ergebnisse/ergebnisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

namespace ergebnisse {

namespace fs = std::filesystem;

namespace {

using artefakte::ARTEFAKT_SQL;

// The page "plan" was replaced by the per-project plans; a new page of that name points there.
const char* const PLAN_ABGELOEST =
    "Die Seite „plan“ ist abgelöst: der Plan steht je Projekt auf der Startseite „Mein Plan“. Stand melden "
    "mit                     `zelta-server artefakt plan-setzen <plan> <schritt> <status> [beleg]`, einen "
    "Plan einspielen mit `artefakt plan-projekt <projekt> <plan.json>`.";

std::optional<std::string> getrimmt(const std::optional<std::string>& wert) {
    if (!wert)
        return std::nullopt;
    std::string t = lib::trimmen_unicode(*wert);
    if (t.empty())
        return std::nullopt;
    return t;
}

} // namespace

std::optional<std::string> ordner_kopieren(const fs::path& quelle, const fs::path& ziel, uint64_t& dateien,
                                           uint64_t& bytes) {
    std::error_code f;
    fs::create_directories(ziel, f);
    if (f)
        return f.message();
    fs::directory_iterator it(quelle, f);
    if (f)
        return f.message();
    for (const auto& eintrag : it) {
        const std::string name = eintrag.path().filename().string();
        if (name.starts_with("."))
            continue;
        const auto art = eintrag.symlink_status(f);
        if (f)
            return f.message();
        if (fs::is_symlink(art))
            continue;
        if (fs::is_directory(art)) {
            if (auto fehler = ordner_kopieren(eintrag.path(), ziel / name, dateien, bytes))
                return fehler;
            continue;
        }
        // A pipe or a device would block the copy or read what is no file of the page.
        if (!fs::is_regular_file(art))
            continue;
        fs::copy_file(eintrag.path(), ziel / name, fs::copy_options::overwrite_existing, f);
        if (f)
            return f.message();
        const auto groesse = fs::file_size(ziel / name, f);
        if (f)
            return f.message();
        ++dateien;
        bytes += groesse;
    }
    return std::nullopt;
}

namespace {

fs::path artefakte_wurzel(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().artefakte.value_or(fs::path("artefakte"));
}

// The version's files are placed in a fresh folder beside the version folder and swapped in only
// once they are complete, so a failed publication never leaves a version row without its files.
struct Platz {
    fs::path ziel, neu;
    bool fertig = false;
    ~Platz() {
        if (!fertig) {
            std::error_code f;
            fs::remove_all(neu, f);
        }
    }
    std::optional<std::string> einsetzen() {
        std::error_code f;
        fs::remove_all(ziel, f);
        if (f)
            return f.message();
        fs::rename(neu, ziel, f);
        if (f)
            return f.message();
        fertig = true;
        return std::nullopt;
    }
};

Platz platz_anlegen(const ereignisse::ServerZustand& zustand, const std::string& name, int64_t nr) {
    const fs::path ordner = artefakte_wurzel(zustand) / name;
    return Platz{ordner / std::to_string(nr), ordner / fmt::format(".{}.neu-{}", nr, lib::zufall_kennung(6))};
}

void fassung_eintragen(db::Datenbank::Sperre& db, const std::string& artefakt_id, int64_t nr,
                       const std::string& notiz, uint64_t dateien, uint64_t groesse, const std::string& jetzt,
                       const Befund& befund, const Herkunft& herkunft, const std::string& art,
                       const std::optional<std::pair<std::string, std::string>>& datei) {
    auto& d = db.sql("DELETE FROM artefakt_fassungen WHERE artefakt_id=?1 AND nr=?2");
    d.bind(1, artefakt_id);
    d.bind(2, nr);
    d.exec();
    auto& s =
        db.sql("INSERT INTO artefakt_fassungen(artefakt_id, nr, notiz, dateien, groesse, erstellt_at, "
               "konto_id, projekt_id, chat_id, nachricht_id, rollenlauf_id, herkunft, quelle, datei, typ) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, (SELECT projekt_id FROM artefakte WHERE id=?1), ?8, "
               "?9, ?10, ?11, ?12, ?13, ?14)");
    s.bind(1, artefakt_id);
    s.bind(2, nr);
    s.bind(3, notiz);
    s.bind(4, static_cast<int64_t>(dateien));
    s.bind(5, static_cast<int64_t>(groesse));
    s.bind(6, jetzt);
    s.bind(7, befund.besitzer);
    db::binden(s, 8, befund.chat);
    db::binden(s, 9, befund.nachricht);
    db::binden(s, 10, getrimmt(herkunft.rollenlauf));
    s.bind(11, art);
    db::binden(s, 12, getrimmt(herkunft.quelle));
    if (datei) {
        s.bind(13, datei->first);
        s.bind(14, datei->second);
    } else {
        s.bind(13);
        s.bind(14);
    }
    s.exec();
}

void audit(db::Datenbank::Sperre& db, const Befund& befund, const std::string& name, int64_t nr) {
    verwaltung::protokollieren(db.verbindung(), befund.besitzer, befund.besitzer, "artefakt_veroeffentlicht",
                               fmt::format("{}@{}", name, nr), std::nullopt);
}

} // namespace

bool bilder_ordner(std::string_view name) {
    return name.starts_with("bilder") || name == "assets";
}

bool name_gueltig(std::string_view name) {
    return artefakte::name_gueltig(name);
}

bool dateiname_gueltig(std::string_view name) {
    if (name.empty() || name.size() > 120 || name.front() == '.')
        return false;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < name.size()) {
            const unsigned char n = static_cast<unsigned char>(name[i + 1]);
            if (n >= 0x80 && n <= 0x9f)
                return false;
        }
        ++i;
    }
    return true;
}

std::string ergebnis_name(std::string_view titel, std::string_view id) {
    std::string kurz;
    for (char c : id) {
        if (kurz.size() == 6)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            kurz += c;
        else if (c >= 'A' && c <= 'Z')
            kurz += static_cast<char>(c - 'A' + 'a');
    }
    const std::string klein = lib::klein_unicode(lib::trimmen_unicode(titel));
    std::string roh;
    for (size_t i = 0; i < klein.size();) {
        const size_t n = std::max<size_t>(1, lib::utf8_folge(std::string_view(klein).substr(i)));
        const std::string_view z = std::string_view(klein).substr(i, n);
        i += n;
        if (z.size() == 1 && ((z[0] >= 'a' && z[0] <= 'z') || (z[0] >= '0' && z[0] <= '9')))
            roh += z;
        else if (z == "ß")
            roh += "ss";
        else if (z == "ä")
            roh += "ae";
        else if (z == "ö")
            roh += "oe";
        else if (z == "ü")
            roh += "ue";
        else
            roh += '-';
    }
    std::string text;
    for (size_t a = 0; a <= roh.size();) {
        const size_t e = std::min(roh.find('-', a), roh.size());
        if (e > a) {
            if (!text.empty())
                text += '-';
            text += roh.substr(a, e - a);
        }
        a = e + 1;
    }
    if (!kurz.empty() && text.ends_with("-" + kurz))
        text.resize(text.size() - kurz.size() - 1);
    if (text.size() > 63 - kurz.size())
        text.resize(63 - kurz.size());
    while (!text.empty() && text.back() == '-')
        text.pop_back();
    if (text.empty())
        text = "ergebnis";
    return text + "-" + kurz;
}

std::variant<Befund, std::string> veroeffentlichung_pruefen(db::Datenbank::Sperre& db,
                                                            const std::string& name, const Herkunft& herkunft,
                                                            const std::optional<artefakte::Artefakt>& da,
                                                            std::string_view art) {
    if (!da && name == "plan")
        return std::string(PLAN_ABGELOEST);
    Befund b;
    if (auto konto = getrimmt(herkunft.konto)) {
        std::optional<std::string> gefunden;
        try {
            auto& s = db.sql("SELECT id FROM konten WHERE id=?1 OR email_norm=lower(?1)");
            s.bind(1, *konto);
            if (s.executeStep())
                gefunden = s.getColumn(0).getString();
        } catch (const std::exception&) {
        }
        if (!gefunden)
            return fmt::format("Konto {} nicht gefunden", *konto);
        if (da && da->konto_id != *gefunden)
            return fmt::format("Name {} gehört einem anderen Konto – bitte einen anderen Namen wählen", name);
        b.besitzer = *gefunden;
    } else if (da) {
        b.besitzer = da->konto_id;
    } else {
        return std::string("Konto fehlt (ZELTA_KONTO): eine neue Seite braucht ein Konto als Eigentümer");
    }
    if (da && da->art != art)
        return fmt::format("Name {} ist schon {} – bitte einen anderen Namen wählen", name,
                           da->art == "datei"  ? "eine Datei"
                           : da->art == "plan" ? "ein Plan"
                                               : "eine Seite");
    if (auto projekt = getrimmt(herkunft.projekt)) {
        bool gehoert = false;
        try {
            auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2)");
            s.bind(1, *projekt);
            s.bind(2, b.besitzer);
            gehoert = s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (const std::exception&) {
        }
        if (!gehoert)
            return fmt::format("Projekt {} gehört nicht zu diesem Konto", *projekt);
        b.projekt = projekt;
    }
    const auto besteht = [&](const char* sql, const std::string& id) {
        auto& s = db.sql(sql);
        s.bind(1, id);
        s.bind(2, b.besitzer);
        return s.executeStep() && s.getColumn(0).getInt() != 0;
    };
    try {
        if (auto chat = getrimmt(herkunft.chat)) {
            if (!besteht("SELECT EXISTS(SELECT 1 FROM chats WHERE id=?1 AND konto_id=?2)", *chat))
                return fmt::format("Chat {} gehört nicht zu diesem Konto", *chat);
            b.chat = chat;
        }
        if (auto antwort = getrimmt(herkunft.nachricht)) {
            if (!besteht(
                    "SELECT EXISTS(SELECT 1 FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE n.id=?1 "
                    "AND c.konto_id=?2)",
                    *antwort))
                return fmt::format("Antwort {} gehört nicht zu diesem Konto", *antwort);
            b.nachricht = antwort;
        }
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return b;
}

int64_t naechste_fassung(db::Datenbank::Sperre& db, const std::optional<artefakte::Artefakt>& da,
                         const std::optional<std::string>& nachricht) {
    if (!da)
        return 1;
    if (da->fassung <= 0 || !nachricht)
        return da->fassung + 1;
    try {
        auto& s = db.sql("SELECT nachricht_id = ?2 FROM artefakt_fassungen WHERE artefakt_id=?1 AND nr=?3");
        s.bind(1, da->id);
        s.bind(2, *nachricht);
        s.bind(3, da->fassung);
        if (s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() != 0)
            return da->fassung;
    } catch (const std::exception&) {
    }
    return da->fassung + 1;
}

std::variant<int64_t, std::string> fassung_veroeffentlichen(
    const ereignisse::ServerZustand& zustand, const std::string& name, const fs::path& quelle,
    const std::optional<std::string>& titel, const std::optional<std::string>& beschreibung,
    const std::optional<std::string>& gruppe, const Herkunft& herkunft, const std::string& notiz) {
    if (!name_gueltig(name))
        return std::string("Name: nur Kleinbuchstaben, Ziffern und Bindestrich (z. B. gesamtplan)");
    try {
        auto db = zustand.db();
        const std::string jetzt = lib::jetzt_text();
        const auto da = artefakte::artefakt_abfragen(db.sql(ARTEFAKT_SQL), name);
        auto geprueft = veroeffentlichung_pruefen(db, name, herkunft, da, "seite");
        if (auto* fehler = std::get_if<std::string>(&geprueft))
            return std::move(*fehler);
        const Befund& befund = std::get<Befund>(geprueft);
        const int64_t nr = naechste_fassung(db, da, befund.nachricht);

        Platz platz = platz_anlegen(zustand, name, nr);
        uint64_t dateien = 0, bytes = 0;
        std::error_code f;
        if (fs::is_directory(quelle, f)) {
            if (!fs::exists(quelle / "index.html", f))
                return std::string("Im Ordner fehlt index.html");
            if (auto fehler = ordner_kopieren(quelle, platz.neu, dateien, bytes))
                return std::move(*fehler);
        } else {
            fs::create_directories(platz.neu, f);
            if (f)
                return f.message();
            fs::copy_file(quelle, platz.neu / "index.html", fs::copy_options::overwrite_existing, f);
            if (f)
                return fmt::format("{}: {}", quelle.string(), f.message());
            dateien = 1;
            bytes = fs::file_size(platz.neu / "index.html", f);
            if (f)
                return f.message();
            if (quelle.has_parent_path()) {
                fs::directory_iterator it(quelle.parent_path(), f);
                if (f)
                    return f.message();
                for (const auto& eintrag : it) {
                    const std::string n = lib::utf8_gueltig(eintrag.path().filename().string())
                                              ? eintrag.path().filename().string()
                                              : werkzeuge::utf8_ersetzen(eintrag.path().filename().string());
                    if (!bilder_ordner(n) || !eintrag.is_directory(f) || eintrag.is_symlink(f))
                        continue;
                    if (auto fehler = ordner_kopieren(eintrag.path(), platz.neu / eintrag.path().filename(),
                                                      dateien, bytes))
                        return std::move(*fehler);
                }
            }
        }

        std::string titel_neu;
        if (auto t = artefakte::titel_aus_seite(titel, platz.neu))
            titel_neu = *t;
        else if (da)
            titel_neu = da->titel;
        else
            titel_neu = name;
        const std::string html = lib::datei_lesen(platz.neu / "index.html").value_or(std::string());
        std::string beschreibung_neu;
        if (beschreibung && !lib::trimmen_unicode(*beschreibung).empty())
            beschreibung_neu = *beschreibung;
        else if (auto m = artefakte::meta_inhalt(html, "description"))
            beschreibung_neu = *m;
        else if (da)
            beschreibung_neu = da->beschreibung;
        std::string gruppe_neu;
        if (gruppe && !lib::trimmen_unicode(*gruppe).empty())
            gruppe_neu = *gruppe;
        else if (auto m = artefakte::meta_inhalt(html, "zelta-gruppe"))
            gruppe_neu = *m;
        else if (da && !da->gruppe.empty())
            gruppe_neu = da->gruppe;
        else
            gruppe_neu = artefakte::gruppe_aus_name(name);

        db::Transaktion t(db.verbindung());
        std::string artefakt_id;
        if (da) {
            artefakt_id = da->id;
            auto& u = db.sql("UPDATE artefakte SET fassung=?1, titel=?2, geaendert_at=?3, beschreibung=?4, "
                             "gruppe=?5, projekt_id=COALESCE(?6, projekt_id) WHERE id=?7");
            u.bind(1, nr);
            u.bind(2, titel_neu);
            u.bind(3, jetzt);
            u.bind(4, beschreibung_neu);
            u.bind(5, gruppe_neu);
            db::binden(u, 6, befund.projekt);
            u.bind(7, artefakt_id);
            u.exec();
        } else {
            artefakt_id = lib::zufall_kennung(10);
            auto& i =
                db.sql("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at, "
                       "beschreibung, gruppe, projekt_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9)");
            i.bind(1, artefakt_id);
            i.bind(2, name);
            i.bind(3, titel_neu);
            i.bind(4, befund.besitzer);
            i.bind(5, nr);
            i.bind(6, jetzt);
            i.bind(7, beschreibung_neu);
            i.bind(8, gruppe_neu);
            db::binden(i, 9, befund.projekt);
            i.exec();
        }
        const std::string art = getrimmt(herkunft.herkunft).value_or("befehl");
        fassung_eintragen(db, artefakt_id, nr, notiz, dateien, bytes, jetzt, befund, herkunft, art,
                          std::nullopt);
        if (auto fehler = platz.einsetzen())
            return std::move(*fehler);
        t.commit();
        audit(db, befund, name, nr);
        return nr;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::variant<int64_t, std::string>
datei_fassung_veroeffentlichen(const ereignisse::ServerZustand& zustand, const std::string& name,
                               std::string_view inhalt, const std::string& dateiname,
                               const std::optional<std::string>& titel, const Herkunft& herkunft,
                               const std::string& notiz) {
    if (!name_gueltig(name))
        return std::string("Name: nur Kleinbuchstaben, Ziffern und Bindestrich");
    if (!dateiname_gueltig(dateiname))
        return fmt::format("Dateiname {} ist ungültig", dateiname);
    if (inhalt.size() > GROESSE_GRENZE)
        return std::string("Datei größer als 25 MB – nicht als Ergebnis abgelegt");
    try {
        auto db = zustand.db();
        const std::string jetzt = lib::jetzt_text();
        const auto da = artefakte::artefakt_abfragen(db.sql(ARTEFAKT_SQL), name);
        auto geprueft = veroeffentlichung_pruefen(db, name, herkunft, da, "datei");
        if (auto* fehler = std::get_if<std::string>(&geprueft))
            return std::move(*fehler);
        const Befund& befund = std::get<Befund>(geprueft);
        const int64_t nr = naechste_fassung(db, da, befund.nachricht);

        Platz platz = platz_anlegen(zustand, name, nr);
        std::error_code f;
        fs::create_directories(platz.neu, f);
        if (f)
            return f.message();
        {
            std::ofstream aus(platz.neu / dateiname, std::ios::binary | std::ios::trunc);
            aus.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
            aus.close();
            if (!aus)
                return std::string(std::strerror(errno));
        }
        std::string titel_neu;
        if (auto t = getrimmt(titel))
            titel_neu = *t;
        else if (da)
            titel_neu = da->titel;
        else
            titel_neu = dateiname;

        db::Transaktion t(db.verbindung());
        std::string artefakt_id;
        if (da) {
            artefakt_id = da->id;
            auto& u =
                db.sql("UPDATE artefakte SET fassung=?1, titel=?2, geaendert_at=?3, projekt_id=COALESCE(?4, "
                       "projekt_id) WHERE id=?5");
            u.bind(1, nr);
            u.bind(2, titel_neu);
            u.bind(3, jetzt);
            db::binden(u, 4, befund.projekt);
            u.bind(5, artefakt_id);
            u.exec();
        } else {
            artefakt_id = lib::zufall_kennung(10);
            auto& i =
                db.sql("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at, "
                       "beschreibung, gruppe, projekt_id, art) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, "
                       "'Dateien', ?8, 'datei')");
            i.bind(1, artefakt_id);
            i.bind(2, name);
            i.bind(3, titel_neu);
            i.bind(4, befund.besitzer);
            i.bind(5, nr);
            i.bind(6, jetzt);
            i.bind(7, dateiname);
            db::binden(i, 8, befund.projekt);
            i.exec();
        }
        const std::string art = getrimmt(herkunft.herkunft).value_or("werkzeug");
        fassung_eintragen(db, artefakt_id, nr, notiz, 1, inhalt.size(), jetzt, befund, herkunft, art,
                          std::make_pair(dateiname, artefakte::mime_typ(dateiname)));
        if (auto fehler = platz.einsetzen())
            return std::move(*fehler);
        t.commit();
        audit(db, befund, name, nr);
        return nr;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

} // namespace ergebnisse
