// The explorer's changing requests inside one root (work folder or project folder, on the server's
// disk or the worker node): creating folders, writing, moving or copying, deleting; and the two
// requests that only store: a path's right and a project's folder on the PC.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "explorer/explorer.hpp"
#include "lib/lib.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace explorer {

namespace {

// The checks before any change: never on the PC or in the VM, only for accounts that may store
// here, then the root of the request.
ExplorerWurzel aenderung_pruefen(const Dienste& d, ereignisse::ServerZustand& zustand,
                                 const std::string& konto, const std::optional<std::string>& projekt) {
    if (!projekt || lib::trimmen_unicode(*projekt).empty()) {
        if (letzter_ort_pc(zustand, konto))
            throw lib::Fehler(400, "pc_nur_ansehen", "Auf dem PC kannst du hier nur ansehen.");
        if (letzter_ort_vm(zustand, konto))
            throw lib::Fehler(400, "vm_nur_ansehen", "In der VM kannst du hier nur ansehen.");
    }
    if (zustand.konfig().art == "cloud" && d.cloud_speichern_erlaubt &&
        !d.cloud_speichern_erlaubt(zustand, konto))
        throw lib::Fehler(403, "nur_lokal",
                          "Wird nur noch lokal in der App gespeichert. Öffne die Desktop-App.");
    return projekt_ordner_lesen(zustand, konto, projekt);
}

bool gleicher_pfad(const fs::path& a, const fs::path& b) {
    return a.lexically_normal() == b.lexically_normal();
}

const json OK = {{"ok", true}};

void datei_fehler(const char* schritt, int fehler) {
    throw lib::Fehler(400, "datei_fehler", fmt::format("{}: {}", schritt, std::strerror(fehler)));
}

void ordner_fuer(const fs::path& ziel) {
    if (!ziel.has_parent_path())
        return;
    std::error_code ec;
    fs::create_directories(ziel.parent_path(), ec);
    if (ec)
        throw lib::Fehler(400, "datei_fehler", fmt::format("Ordner: {}", ec.message()));
}

bool ist_verknuepfung(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

json ordner_anlegen(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto,
                    const Schreiben& s) {
    const ExplorerWurzel w = aenderung_pruefen(d, zustand, konto, s.projekt);
    const std::string rel = projekt_relativ(w, s.pfad);
    if (auto ort = node_ort(d, zustand, konto, w.ordner)) {
        eingebunden_pruefen(*ort, rel);
        const std::string q = shell_zitieren(ort_pfad(*ort, rel));
        auto r = befehl_ausgabe(
            *ort, fmt::format("test ! -e {} || {{ echo existiert >&2; exit 3; }}; mkdir -p {}", q, q));
        if (auto* t = std::get_if<1>(&r))
            throw node_fehler(*t);
        return OK;
    }
    const fs::path ziel = lokal_pfad(w.wurzel, rel);
    ziel_frei_pruefen(ziel);
    std::error_code ec;
    fs::create_directories(ziel, ec);
    if (ec)
        throw lib::Fehler(400, "datei_fehler", fmt::format("Ordner: {}", ec.message()));
    return OK;
}

json datei_schreiben(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto,
                     const Schreiben& s) {
    const ExplorerWurzel w = aenderung_pruefen(d, zustand, konto, s.projekt);
    if (datei_gesperrt(zustand, konto, w.ordner, s.pfad))
        throw lib::Fehler(403, "datei_nur_lesen",
                          "Diese Datei ist nur zum Lesen (Tresorsperre oder gesperrt).");
    const std::string rel = projekt_relativ(w, s.pfad);
    const bool neu = !s.inhalt.has_value();
    if (auto ort = node_ort(d, zustand, konto, w.ordner)) {
        if (rel.empty())
            throw lib::Fehler(400, "pfad_ungueltig", "Bitte einen Dateinamen angeben.");
        eingebunden_pruefen(*ort, rel);
        const std::string q = shell_zitieren(ort_pfad(*ort, rel));
        std::string befehl = neu ? fmt::format("test ! -e {} || {{ echo existiert >&2; exit 3; }}; ", q) : "";
        befehl += fmt::format("mkdir -p \"$(dirname {})\" && cat > {}", q, q);
        auto r = befehl_ausgabe(*ort, befehl, s.inhalt.value_or(""));
        if (auto* t = std::get_if<1>(&r))
            throw node_fehler(*t);
        return OK;
    }
    const fs::path ziel = lokal_pfad(w.wurzel, rel);
    if (gleicher_pfad(ziel, w.wurzel))
        throw lib::Fehler(400, "pfad_ungueltig", "Bitte einen Dateinamen angeben.");
    if (neu)
        ziel_frei_pruefen(ziel);
    ordner_fuer(ziel);
    // A link at the target is never written through.
    const int fd = ::open(ziel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        datei_fehler("Schreiben", errno);
    if (const int fehler =
            lib::alles_schreiben(fd, s.inhalt ? std::string_view(*s.inhalt) : std::string_view())) {
        ::close(fd);
        datei_fehler("Schreiben", fehler);
    }
    if (::close(fd) != 0)
        datei_fehler("Schreiben", errno);
    return OK;
}

json verschieben(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto,
                 const Verschieben& v) {
    const ExplorerWurzel w = aenderung_pruefen(d, zustand, konto, v.projekt);
    const lib::Fehler ungueltig(400, "pfad_ungueltig", "Quelle oder Ziel ungültig.");
    if (auto ort = node_ort(d, zustand, konto, w.ordner)) {
        const std::string vr = projekt_relativ(w, v.von);
        const std::string nr = projekt_relativ(w, v.nach);
        if (vr.empty() || nr.empty() || vr == nr || nr.starts_with(vr + "/"))
            throw ungueltig;
        if (!v.kopieren)
            eingebunden_pruefen(*ort, vr);
        eingebunden_pruefen(*ort, nr);
        const std::string q = shell_zitieren(ort_pfad(*ort, vr));
        const std::string z = shell_zitieren(ort_pfad(*ort, nr));
        auto r = befehl_ausgabe(
            *ort,
            fmt::format("test -e {} || {{ echo fehlt >&2; exit 3; }}; test ! -e {} || {{ echo existiert >&2; "
                        "exit 3; }}; mkdir -p \"$(dirname {})\" && {} -- {} {}",
                        q, z, z, v.kopieren ? "cp -r" : "mv", q, z));
        if (auto* t = std::get_if<1>(&r))
            throw node_fehler(*t);
        return OK;
    }
    const fs::path von = lokal_pfad(w.wurzel, projekt_relativ(w, v.von));
    const fs::path nach = lokal_pfad(w.wurzel, projekt_relativ(w, v.nach));
    std::error_code ec;
    // Links are never moved or copied: their target could lie outside the root.
    if (gleicher_pfad(von, w.wurzel) || gleicher_pfad(nach, w.wurzel) || !fs::exists(von, ec) ||
        ist_verknuepfung(von))
        throw ungueltig;
    {
        const fs::path a = von.lexically_normal(), b = nach.lexically_normal();
        auto i = b.begin();
        bool drin = true;
        for (auto j = a.begin(); j != a.end(); ++j, ++i)
            if (i == b.end() || *i != *j) {
                drin = false;
                break;
            }
        if (drin)
            throw lib::Fehler(400, "pfad_ungueltig", "Ein Ordner kann nicht in sich selbst.");
    }
    ziel_frei_pruefen(nach);
    ordner_fuer(nach);
    if (v.kopieren) {
        if (auto f = ordner_kopieren(von, nach))
            throw lib::Fehler(400, "datei_fehler", fmt::format("Verschieben: {}", f.message()));
    } else if (::rename(von.c_str(), nach.c_str()) != 0) {
        datei_fehler("Verschieben", errno);
    }
    return OK;
}

json loeschen(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto,
              const PfadAbfrage& q) {
    const ExplorerWurzel w = aenderung_pruefen(d, zustand, konto, q.projekt);
    const std::string rel = projekt_relativ(w, q.pfad.value_or(""));
    const lib::Fehler wurzel_bleibt(400, "pfad_ungueltig", "Die Wurzel kann nicht gelöscht werden.");
    if (auto ort = node_ort(d, zustand, konto, w.ordner)) {
        if (rel.empty())
            throw wurzel_bleibt;
        eingebunden_pruefen(*ort, rel);
        const std::string p = shell_zitieren(ort_pfad(*ort, rel));
        if (befehl_ausgabe(*ort, fmt::format("test -e {} && rm -rf -- {}", p, p)).index() == 1)
            throw lib::fehler_nicht_gefunden();
        return OK;
    }
    const fs::path ziel = lokal_pfad(w.wurzel, rel, true);
    if (gleicher_pfad(ziel, w.wurzel))
        throw wurzel_bleibt;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(ziel, ec);
    if (ec || !fs::exists(st))
        throw lib::fehler_nicht_gefunden();
    // A link is removed as one entry; what it points to stays.
    if (fs::is_directory(st))
        fs::remove_all(ziel, ec);
    else
        fs::remove(ziel, ec);
    if (ec)
        throw lib::Fehler(400, "datei_fehler", fmt::format("Löschen: {}", ec.message()));
    return OK;
}

json recht_setzen(ereignisse::ServerZustand& zustand, const std::string& konto, const Recht& r) {
    if (r.recht != "lesen" && r.recht != "schreiben" && r.recht != "gesperrt")
        throw lib::Fehler(400, "recht_ungueltig", "Recht: lesen, schreiben oder gesperrt.");
    const ExplorerWurzel w = projekt_ordner_lesen(zustand, konto, r.projekt);
    const std::string schluessel = recht_schluessel(w.ordner, projekt_relativ(w, r.pfad));
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO datei_rechte(konto_id, pfad, recht, geaendert_at) VALUES (?1,?2,?3,?4) ON "
                   "CONFLICT(konto_id, pfad) DO UPDATE SET recht=excluded.recht, "
                   "geaendert_at=excluded.geaendert_at");
        s.bind(1, konto);
        s.bind(2, schluessel);
        s.bind(3, r.recht);
        s.bind(4, lib::jetzt_text());
        s.exec();
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return json{{"ok", true}, {"recht", r.recht}};
}

json lokal_setzen(ereignisse::ServerZustand& zustand, const std::string& konto, const std::string& projekt_id,
                  const Lokal& l) {
    std::optional<std::string> wert;
    if (l.pfad) {
        std::string p = lib::trimmen_unicode(*l.pfad);
        std::replace(p.begin(), p.end(), '\\', '/');
        if (!p.empty()) {
            const bool absolut = p.front() == '/' || (p.size() >= 3 && p[1] == ':');
            if (!absolut || p.find("..") != std::string::npos || p.size() > 400)
                throw lib::Fehler(400, "pfad_ungueltig",
                                  "Bitte einen vollständigen Pfad auf dem PC angeben.");
            wert = std::move(p);
        }
    }
    int geaendert = 0;
    try {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE projekte SET lokal_pfad=?1 WHERE id=?2 AND konto_id=?3");
        if (wert)
            s.bind(1, *wert);
        else
            s.bind(1);
        s.bind(2, projekt_id);
        s.bind(3, konto);
        geaendert = s.exec();
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (geaendert == 0)
        throw lib::fehler_nicht_gefunden();
    ereignisse::senden(zustand, konto, json{{"art", "laufzeit"}, {"stand", true}});
    return json{{"lokal_pfad", wert ? json(*wert) : json(nullptr)}, {"ok", true}};
}

} // namespace explorer
