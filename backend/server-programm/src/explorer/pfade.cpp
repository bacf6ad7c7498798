// The roots of explorer requests and the path rules: relative paths, PC paths, the link-aware guard
// of server paths, node places and the account's latest place.
#include <sys/stat.h>

#include <fmt/format.h>

#include "explorer/explorer.hpp"
#include "lib/lib.hpp"

#include "basis/basis.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace explorer {

namespace {

lib::Fehler ausserhalb() {
    return lib::Fehler(400, "pfad_ungueltig", "Pfad liegt außerhalb des Arbeitsordners.");
}

bool ist_ascii_buchstabe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether `innen` equals `aussen` or lies below it, compared part by part.
bool liegt_in(const fs::path& innen, const fs::path& aussen) {
    auto i = innen.begin();
    for (auto a = aussen.begin(); a != aussen.end(); ++a, ++i) {
        if (a->empty() && std::next(a) == aussen.end())
            break; // a trailing separator
        if (i == innen.end() || *i != *a)
            return false;
    }
    return true;
}

fs::path aufgeloest(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

} // namespace

fs::path arbeitsordner_wurzel(const ereignisse::ServerKonfig& konfig, const std::optional<fs::path>& lokal) {
    if (konfig.art == "lokal" && lokal)
        return *lokal;
    if (konfig.arbeit)
        return *konfig.arbeit;
    std::error_code fehler;
    auto tmp = fs::temp_directory_path(fehler);
    return (fehler ? fs::path("/tmp") : tmp) / "zelta-arbeit";
}

fs::path konto_wurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    const auto& k = zustand.konfig();
    if (k.art == "lokal" && k.workspace)
        return *k.workspace;
    return arbeitsordner_wurzel(k, std::nullopt) / konto_id;
}

std::string pfad_normalisieren(std::string_view pfad) {
    const std::string rein = lib::trimmen_unicode(pfad);
    std::string aus;
    size_t i = 0;
    bool erster = true;
    while (i <= rein.size()) {
        size_t ende = i;
        while (ende < rein.size() && rein[ende] != '/' && rein[ende] != '\\')
            ++ende;
        const std::string_view teil = std::string_view(rein).substr(i, ende - i);
        i = ende + 1;
        if (teil.empty() || teil == ".")
            continue;
        if (teil == "..")
            throw ausserhalb();
        if (erster && teil.size() >= 2 && ist_ascii_buchstabe(teil[0]) && teil[1] == ':')
            throw ausserhalb();
        erster = false;
        if (!aus.empty())
            aus += '/';
        aus += teil;
    }
    return aus;
}

std::string projekt_relativ(const ExplorerWurzel& w, std::string_view pfad) {
    std::string rel = pfad_normalisieren(pfad);
    if (!w.ordner.empty() && rel.size() > w.ordner.size() && rel.starts_with(w.ordner) &&
        rel[w.ordner.size()] == '/')
        rel.erase(0, w.ordner.size() + 1);
    return rel;
}

std::string pc_pfad(std::string_view pfad) {
    const std::string rein = lib::trimmen_unicode(pfad);
    std::string kandidat(PC_ARBEITSORDNER);
    if (werkzeuge::node::windows_pfad(rein)) {
        kandidat = rein;
    } else if (!rein.empty()) {
        kandidat += '/';
        kandidat += pfad_normalisieren(rein);
    }
    auto win = werkzeuge::node::windows_pfad(kandidat);
    if (!win)
        throw lib::Fehler(400, "pfad_ungueltig", "Pfad ungültig.");
    std::string aus = *win;
    std::replace(aus.begin(), aus.end(), '\\', '/');
    while (!aus.empty() && aus.back() == '/')
        aus.pop_back();
    return aus;
}

fs::path lokal_pfad_bilden(const fs::path& ordner, std::string_view pfad) {
    const std::string rein = pfad_normalisieren(pfad);
    return rein.empty() ? ordner : ordner / rein;
}

fs::path lokal_pfad(const fs::path& wurzel, std::string_view pfad, bool letzte_verknuepfung) {
    const std::string rel = pfad_normalisieren(pfad);
    const fs::path ziel = rel.empty() ? wurzel : wurzel / rel;
    if (rel.empty())
        return ziel;
    const fs::path echte_wurzel = aufgeloest(wurzel);
    // The nearest part of the way that exists decides; what is still missing gets made below it.
    fs::path da = letzte_verknuepfung ? ziel.parent_path() : ziel;
    while (true) {
        struct stat st {};
        if (::lstat(da.c_str(), &st) == 0)
            break;
        if (da == wurzel || !da.has_relative_path() || da.parent_path() == da) {
            da = wurzel;
            break;
        }
        da = da.parent_path();
    }
    if (!liegt_in(aufgeloest(da), echte_wurzel))
        throw ausserhalb();
    return ziel;
}

ExplorerWurzel projekt_ordner_lesen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                    const std::optional<std::string>& projekt_id) {
    const fs::path wurzel = konto_wurzel(zustand, konto_id);
    if (!projekt_id || projekt_id->empty())
        return {wurzel, "", nullptr};
    std::optional<std::string> name, ordner, lokal;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT name, ordner, lokal_pfad FROM projekte WHERE id=?1 AND konto_id=?2");
            s.bind(1, *projekt_id);
            s.bind(2, konto_id);
            if (s.executeStep()) {
                name = s.getColumn(0).getString();
                ordner = s.getColumn(1).getString();
                if (!s.getColumn(2).isNull())
                    lokal = s.getColumn(2).getString();
            }
            s.reset();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    if (!ordner)
        throw lib::fehler_nicht_gefunden();
    ExplorerWurzel w;
    w.ordner = pfad_normalisieren(*ordner);
    json projekt = {
        {"id", *projekt_id}, {"name", *name}, {"lokal_pfad", lokal ? json(*lokal) : json(nullptr)}};
    if (zustand.konfig().art == "lokal" && lokal) {
        w.wurzel = *lokal;
        projekt["ort"] = "pc";
    } else {
        w.wurzel = w.ordner.empty() ? wurzel : wurzel / w.ordner;
    }
    w.projekt = std::move(projekt);
    return w;
}

// ---------------------------------------------------------------- node places

std::optional<std::string> node_wurzel_lesen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    return werkzeuge::node::node_wurzel(db.verbindung(), konto_id);
}

NodeOrt node_ort_bauen(db::Datenbank::Sperre& db, const std::string& node_wurzel, const std::string& ordner) {
    std::string_view o = ordner;
    while (!o.empty() && o.front() == '/')
        o.remove_prefix(1);
    while (!o.empty() && o.back() == '/')
        o.remove_suffix(1);
    NodeOrt ort;
    ort.zugang = werkzeuge::node::node_umgebung(db.verbindung(), node_wurzel, std::string(o));
    ort.wurzel = ort.zugang.ordner;
    return ort;
}

std::optional<NodeOrt> node_ort(const Dienste& d, const ereignisse::ServerZustand& zustand,
                                const std::string& konto_id, const std::string& ordner) {
    if (zustand.konfig().art == "lokal")
        return std::nullopt;
    auto db = zustand.db();
    if (ordner.empty() && d.node_aktiv && d.node_aktiv(db)) {
        const auto raum = werkzeuge::node::konto_arbeitsraum_lesen(db.verbindung(), konto_id);
        if (!raum.wurzel.empty())
            return node_ort_bauen(db, raum.wurzel, "");
    }
    if (auto wurzel = node_wurzel_lesen(db, konto_id))
        return node_ort_bauen(db, *wurzel, ordner);
    return std::nullopt;
}

std::string ort_pfad(const NodeOrt& ort, std::string_view pfad) {
    const std::string rel = pfad_normalisieren(pfad);
    if (!ort.einbindungen || ort.einbindungen->einbindungen.empty())
        return rel.empty() ? ort.wurzel : ort.wurzel + "/" + rel;
    using namespace werkzeuge::arbeitsraum;
    Arbeitsraum raum = *ort.einbindungen;
    raum.wurzel = ort.wurzel;
    const ArbeitsraumOrt o = eingebundenen_ordner_finden(raum, rel);
    if (std::holds_alternative<EinbindungsListe>(o))
        throw lib::Fehler(400, "keine_datei", "Das ist ein Sammel-Ordner, keine Datei.");
    if (auto* a = std::get_if<OrtAbgelehnt>(&o))
        throw lib::Fehler(400, "pfad_ungueltig", a->text);
    if (auto* e = std::get_if<EingebundenerOrt>(&o))
        return e->pfad;
    return std::get<NormalerOrt>(o).pfad;
}

void eingebunden_pruefen(const NodeOrt& ort, std::string_view pfad) {
    const std::string rel = pfad_normalisieren(pfad);
    if (!ort.einbindungen || ort.einbindungen->einbindungen.empty())
        return;
    using namespace werkzeuge::arbeitsraum;
    const ArbeitsraumOrt o = eingebundenen_ordner_finden(*ort.einbindungen, rel);
    if (auto* a = std::get_if<OrtAbgelehnt>(&o))
        throw lib::Fehler(400, "pfad_ungueltig", a->text);
    const auto* e = std::get_if<EingebundenerOrt>(&o);
    if (std::holds_alternative<EinbindungsListe>(o) || (e && e->ist_wurzel))
        throw lib::Fehler(400, "pfad_ungueltig", "Eingebundene Ordner selbst kannst du hier nicht ändern.");
    if (e && !e->schreiben)
        throw lib::Fehler(403, "eingebunden_nur_lesen", "Dieser Ordner ist nur zum Lesen eingebunden.");
}

bool ort_schreibgeschuetzt(const std::optional<NodeOrt>& ort, std::string_view rel) {
    if (!ort || !ort->einbindungen || ort->einbindungen->einbindungen.empty())
        return false;
    using namespace werkzeuge::arbeitsraum;
    const ArbeitsraumOrt o = eingebundenen_ordner_finden(*ort->einbindungen, rel);
    if (std::holds_alternative<EinbindungsListe>(o))
        return true;
    if (auto* e = std::get_if<EingebundenerOrt>(&o))
        return !e->schreiben;
    return false;
}

// ---------------------------------------------------------------- the account's latest place

namespace {

// (place, message id, chat id) of the account's latest message with a place.
std::optional<std::array<std::string, 3>> letzter_ort(const ereignisse::ServerZustand& zustand,
                                                      const std::string& konto_id) {
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT n.ort, n.id, n.chat_id FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE "
                   "c.konto_id=?1 AND n.ort IS NOT NULL AND n.ort<>'' ORDER BY n.ts DESC LIMIT 1");
        s.bind(1, konto_id);
        std::optional<std::array<std::string, 3>> r;
        if (s.executeStep())
            r = std::array<std::string, 3>{s.getColumn(0).getString(), s.getColumn(1).getString(),
                                           s.getColumn(2).getString()};
        s.reset();
        return r;
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> letzter_ort_pc(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id) {
    auto r = letzter_ort(zustand, konto_id);
    if (r && (*r)[0] == "pc")
        return (*r)[1];
    return std::nullopt;
}

std::optional<std::string> letzter_ort_vm(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id) {
    auto r = letzter_ort(zustand, konto_id);
    if (r && (*r)[0] == "vm")
        return (*r)[2];
    return std::nullopt;
}

json letzter_lauf(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    auto r = letzter_ort(zustand, konto_id);
    if (!r)
        return nullptr;
    const std::string& ort = (*r)[0];
    std::string name;
    if (ort == "pc" || ort == "geraet") {
        name = konto_wurzel(zustand, konto_id).string();
        std::replace(name.begin(), name.end(), '\\', '/');
    }
    return json{{"ort", ort}, {"text", werkzeuge::ort_benennen(ort, name)}};
}

bool ort_ist_pc(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    return letzter_ort_pc(zustand, konto_id).has_value();
}

bool ort_ist_vm(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    return letzter_ort_vm(zustand, konto_id).has_value();
}

bool haupt_pc_direkt(const Dienste& d, const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                     const std::string& nachricht_id) {
    if (!d.haupt_pc)
        return false;
    auto db = zustand.db();
    std::optional<std::string> agent;
    try {
        auto& s = db.sql("SELECT c.agent_id FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE n.id=?1");
        s.bind(1, nachricht_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            agent = s.getColumn(0).getString();
        s.reset();
    } catch (const SQLite::Exception&) {
        agent.reset();
    }
    return d.haupt_pc(db, konto_id, agent, "pc");
}

std::optional<std::pair<std::string, std::string>>
pc_projekt_spiegel(const Dienste& d, const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                   const std::optional<std::string>& projekt) {
    if (!projekt || lib::trimmen_unicode(*projekt).empty())
        return std::nullopt;
    const auto nachricht = letzter_ort_pc(zustand, konto_id);
    if (!nachricht || haupt_pc_direkt(d, zustand, konto_id, *nachricht))
        return std::nullopt;
    std::optional<std::string> ordner;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT ordner FROM projekte WHERE id=?1 AND konto_id=?2");
        s.bind(1, *projekt);
        s.bind(2, konto_id);
        if (s.executeStep())
            ordner = s.getColumn(0).getString();
        s.reset();
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    if (!ordner)
        return std::nullopt;
    const size_t schnitt = ordner->rfind('/');
    const std::string letzter = schnitt == std::string::npos ? *ordner : ordner->substr(schnitt + 1);
    try {
        std::string name = pfad_normalisieren(letzter);
        if (name.empty())
            return std::nullopt;
        return std::pair(*nachricht, std::move(name));
    } catch (const lib::Fehler&) {
        return std::nullopt;
    }
}

} // namespace explorer
