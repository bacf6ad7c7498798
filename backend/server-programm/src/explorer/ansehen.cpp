// The explorer's reading requests: listing one folder and reading one file of the place where the
// account's work happens (PC mirror, main PC, PC run, VM, worker node, server disk).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "explorer/explorer.hpp"
#include "lib/lib.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace explorer {

namespace {

constexpr uint64_t LESE_GRENZE = 2097152;
constexpr size_t LISTE_MAX = 2000;

bool ohne_projekt(const PfadAbfrage& q) {
    return !q.projekt || lib::trimmen_unicode(*q.projekt).empty();
}

json eintrag(std::string name, std::string pfad, bool ordner, std::optional<uint64_t> groesse,
             std::string recht) {
    return json{{"groesse", groesse ? json(*groesse) : json(nullptr)},
                {"name", std::move(name)},
                {"ordner", ordner},
                {"pfad", std::move(pfad)},
                {"recht", std::move(recht)}};
}

// Rows of PC and VM listings ("name", "ordner/") below the base path.
json zeilen_eintraege(const std::vector<std::string>& zeilen, const std::string& basis) {
    std::vector<json> aus;
    for (const auto& z : zeilen) {
        std::string_view name = z;
        while (!name.empty() && name.back() == '/')
            name.remove_suffix(1);
        if (name.empty())
            continue;
        const bool ordner = z.back() == '/';
        aus.push_back(eintrag(std::string(name),
                              basis.empty() ? std::string(name) : basis + "/" + std::string(name), ordner,
                              std::nullopt, "lesen"));
    }
    eintraege_sortieren(aus);
    return json(std::move(aus));
}

std::vector<std::string> text_zeilen(const json& antwort, const char* feld) {
    std::vector<std::string> aus;
    if (!antwort.is_object())
        return aus;
    const auto it = antwort.find(feld);
    if (it == antwort.end() || !it->is_array())
        return aus;
    for (const auto& z : *it)
        if (z.is_string())
            aus.push_back(z.get<std::string>());
    return aus;
}

std::string text_von(const json& antwort, const char* feld) {
    if (!antwort.is_object())
        return {};
    const auto it = antwort.find(feld);
    return it != antwort.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json pc_antwort(json eintraege, const std::string& kopf, std::optional<std::string> wurzel) {
    json a = {{"basis", ""},    {"eintraege", std::move(eintraege)},
              {"kopf", kopf},   {"lauf", {{"ort", "pc"}, {"text", werkzeuge::ort_benennen("pc", kopf)}}},
              {"ort", "pc"},    {"projekt", nullptr},
              {"rechner", "PC"}};
    if (wurzel)
        a["wurzel"] = *wurzel;
    return a;
}

json pc_lauf_liste(const Dienste& d, const std::string& konto, const std::string& nachricht,
                   const std::string& rel, const std::string& gesendet, bool spiegel) {
    if (!d.pc_befehl)
        throw pc_fehler("Der PC ist nicht erreichbar.");
    auto r = d.pc_befehl(konto, nachricht, "liste", {{"pfad", gesendet}}, 30);
    if (auto* t = std::get_if<std::string>(&r)) {
        if (spiegel && rel.empty() && t->find("os error") != std::string::npos)
            return pc_antwort(json::array(), "", std::nullopt);
        throw pc_fehler(*t);
    }
    const json& a = std::get<json>(r);
    return pc_antwort(zeilen_eintraege(text_zeilen(a, "eintraege"), rel), text_von(a, "ordner"),
                      std::nullopt);
}

json haupt_pc_liste(const Dienste& d, const std::string& konto, const std::optional<std::string>& pfad) {
    std::string p = pc_pfad(pfad.value_or(""));
    if (!p.empty() && p.back() == ':')
        p += '/';
    if (!d.pc_pfad_befehl)
        throw pc_fehler("Der PC ist nicht erreichbar.");
    auto r = d.pc_pfad_befehl(konto, "pc.liste", p);
    if (auto* t = std::get_if<std::string>(&r))
        throw pc_fehler(*t);
    const json& a = std::get<json>(r);
    std::string basis = p;
    while (!basis.empty() && basis.back() == '/')
        basis.pop_back();
    std::vector<json> aus;
    if (a.is_object())
        if (auto it = a.find("eintraege"); it != a.end() && it->is_array())
            for (const auto& e : *it) {
                if (!e.is_object())
                    continue;
                auto pf = e.find("pfad");
                if (pf == e.end() || !pf->is_string())
                    continue;
                std::string_view t = pf->get_ref<const std::string&>();
                while (!t.empty() && t.back() == '/')
                    t.remove_suffix(1);
                const size_t s = t.rfind('/');
                const std::string name(s == std::string_view::npos ? t : t.substr(s + 1));
                if (name.empty())
                    continue;
                auto o = e.find("ordner");
                const bool ordner = o != e.end() && o->is_boolean() && o->get<bool>();
                aus.push_back(eintrag(name, basis + "/" + name, ordner, std::nullopt, "lesen"));
            }
    eintraege_sortieren(aus);
    return pc_antwort(json(std::move(aus)), p, std::string(PC_ARBEITSORDNER));
}

json vm_liste(const Dienste& d, const ereignisse::ServerZustand& zustand, const std::string& konto,
              const std::string& chat, const std::optional<std::string>& pfad) {
    const std::string rel = pfad_normalisieren(pfad.value_or(""));
    auto ort = vm_nicht_bereit_melden(d, zustand, konto, chat);
    auto r = ort->ordner_lesen(rel);
    if (auto* t = std::get_if<std::string>(&r))
        throw lib::Fehler(400, "vm_fehler", *t);
    return json{{"basis", ""},     {"eintraege", zeilen_eintraege(std::get<0>(r), rel)},
                {"kopf", "Cloud"}, {"lauf", {{"ort", "vm"}, {"text", "Cloud"}}},
                {"ort", "vm"},     {"projekt", nullptr},
                {"rechner", "VM"}};
}

std::string anzeige_wurzel(db::Datenbank::Sperre& db) {
    if (auto w = db::einstellung_lesen(db.verbindung(), "explorer.anzeige_wurzel"))
        return *w;
    auto ohne_strich = [](std::optional<std::string> v, std::string vorgabe) {
        std::string t = v.value_or(vorgabe);
        while (!t.empty() && t.back() == '/')
            t.pop_back();
        return t;
    };
    return ohne_strich(lib::umgebung_lesen("ZELTA_NODE_KONTEN"), "/srv/users") + "/" +
           ohne_strich(lib::umgebung_lesen("ZELTA_NODE_ENTWICKLUNG"), "ostrid") + "/workspace";
}

std::string letzter_abschnitt(std::string_view pfad) {
    const size_t s = pfad.rfind('/');
    return std::string(s == std::string_view::npos ? pfad : pfad.substr(s + 1));
}

json server_liste(ereignisse::ServerZustand& zustand, const std::string& konto, const ExplorerWurzel& w,
                  const std::optional<std::string>& pfad, json lauf) {
    std::error_code ec;
    fs::create_directories(w.wurzel, ec);
    const std::string rel = projekt_relativ(w, pfad.value_or(""));
    const fs::path ordner = lokal_pfad(w.wurzel, rel);
    struct Zeile {
        std::string name;
        unsigned char typ;
        std::optional<uint64_t> groesse;
    };
    std::vector<Zeile> zeilen;
    // The scan gives type and size itself; a link counts as neither folder nor file.
    if (DIR* dir = ::opendir(ordner.c_str())) {
        const int dfd = ::dirfd(dir);
        while (zeilen.size() < LISTE_MAX) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e)
                break;
            const std::string_view n = e->d_name;
            if (n == "." || n == "..")
                continue;
            unsigned char typ = e->d_type;
            std::optional<uint64_t> groesse;
            struct stat st {};
            if (typ == DT_UNKNOWN || typ == DT_REG) {
                if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                typ = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
                if (typ == DT_REG)
                    groesse = static_cast<uint64_t>(st.st_size);
            }
            zeilen.push_back({std::string(n), typ, groesse});
        }
        ::closedir(dir);
    }
    const std::string basis_rel = rel.empty() ? std::string() : rel + "/";
    std::vector<json> aus;
    std::string kopf;
    {
        auto db = zustand.db();
        kopf = anzeige_wurzel(db);
        if (!w.ordner.empty()) {
            while (!kopf.empty() && kopf.back() == '/')
                kopf.pop_back();
            kopf += "/" + letzter_abschnitt(w.ordner);
        }
        for (auto& z : zeilen) {
            if (z.name == ".git")
                continue;
            std::string name = werkzeuge::utf8_ersetzen(z.name);
            const std::string p = recht_schluessel(w.ordner, basis_rel + name);
            std::string recht = datei_recht_lesen(db, konto, p);
            aus.push_back(eintrag(std::move(name), p, z.typ == DT_DIR, z.groesse, std::move(recht)));
        }
    }
    eintraege_sortieren(aus);
    return json{{"basis", w.ordner}, {"eintraege", json(std::move(aus))},
                {"kopf", kopf},      {"lauf", std::move(lauf)},
                {"ort", "node"},     {"projekt", w.projekt}};
}

json node_liste(ereignisse::ServerZustand& zustand, const std::string& konto, const ExplorerWurzel& w,
                const NodeOrt& ort, const std::optional<std::string>& pfad, json lauf) {
    const std::string rel = projekt_relativ(w, pfad.value_or(""));
    std::vector<ListenEintrag> zeilen;
    const bool mit_tabelle = ort.einbindungen && !ort.einbindungen->einbindungen.empty();
    bool sammlung = false;
    if (mit_tabelle) {
        const auto o = werkzeuge::arbeitsraum::eingebundenen_ordner_finden(*ort.einbindungen, rel);
        if (auto* a = std::get_if<werkzeuge::arbeitsraum::OrtAbgelehnt>(&o))
            throw lib::Fehler(400, "pfad_ungueltig", a->text);
        if (std::holds_alternative<werkzeuge::arbeitsraum::EinbindungsListe>(o)) {
            sammlung = true;
            for (auto& [name, e] : werkzeuge::arbeitsraum::eingebundene_ordner(*ort.einbindungen))
                zeilen.push_back({name, true, std::nullopt});
        }
    }
    if (!sammlung) {
        const std::string p = ort_pfad(ort, rel);
        auto r = befehl_ausgabe(ort, fmt::format("find {} -mindepth 1 -maxdepth 1 -printf '%y\\t%s\\t%f\\n' "
                                                 "2>/dev/null | head -n {}",
                                                 shell_zitieren(p), LISTE_MAX));
        if (auto* t = std::get_if<1>(&r))
            throw node_fehler_text(*t);
        const std::string text = werkzeuge::utf8_ersetzen(std::get<0>(r));
        size_t i = 0;
        while (i < text.size()) {
            size_t ende = text.find('\n', i);
            if (ende == std::string::npos)
                ende = text.size();
            std::string_view z = std::string_view(text).substr(i, ende - i);
            if (!z.empty() && z.back() == '\r')
                z.remove_suffix(1);
            if (auto e = listen_zeile_lesen(z))
                zeilen.push_back(std::move(*e));
            i = ende + 1;
        }
        if (rel.empty() && mit_tabelle)
            zeilen.push_back({"eingebunden", true, std::nullopt});
    }
    std::vector<json> aus;
    {
        auto db = zustand.db();
        for (auto& z : zeilen) {
            if (z.name == ".git")
                continue;
            if (w.ordner.empty() && rel.empty() && z.name.starts_with('_'))
                continue;
            const std::string weg = rel.empty() ? z.name : rel + "/" + z.name;
            const std::string p = recht_schluessel(w.ordner, weg);
            std::string recht;
            if (mit_tabelle) {
                const auto o = werkzeuge::arbeitsraum::eingebundenen_ordner_finden(*ort.einbindungen, weg);
                if (std::holds_alternative<werkzeuge::arbeitsraum::EinbindungsListe>(o))
                    recht = "lesen";
                else if (auto* e = std::get_if<werkzeuge::arbeitsraum::EingebundenerOrt>(&o);
                         e && !e->schreiben)
                    recht = "lesen";
            }
            if (recht.empty())
                recht = datei_recht_lesen(db, konto, p);
            aus.push_back(
                eintrag(z.name, p, z.ordner, z.ordner ? std::nullopt : z.groesse, std::move(recht)));
        }
    }
    eintraege_sortieren(aus);
    return json{{"basis", w.ordner},  {"eintraege", json(std::move(aus))},
                {"kopf", ort.wurzel}, {"lauf", std::move(lauf)},
                {"ort", "node"},      {"projekt", w.projekt},
                {"rechner", "NODE"}};
}

// ---------------------------------------------------------------- reading

json inhalt_form(std::string bytes, uint64_t groesse, bool schreibbar) {
    if (groesse > LESE_GRENZE)
        return json{{"groesse", groesse}, {"schreibbar", schreibbar}, {"zu_gross", true}};
    if (!lib::utf8_gueltig(bytes))
        return json{{"binaer", true}, {"groesse", groesse}, {"schreibbar", schreibbar}};
    return json{{"groesse", groesse}, {"inhalt", std::move(bytes)}, {"schreibbar", schreibbar}};
}

std::string daten_lesen(const json& antwort) {
    const std::string daten = text_von(antwort, "daten");
    auto bytes = geheim::base64_lesen(daten);
    if (!bytes)
        throw lib::Fehler(400, "pc_fehler", "Gerät schickte keine gültigen Daten.");
    return std::move(*bytes);
}

json pc_lauf_lesen(const Dienste& d, const std::string& konto, const std::string& nachricht,
                   const std::string& pfad) {
    const std::string rel = pfad_normalisieren(pfad);
    if (!d.pc_befehl)
        throw pc_fehler("Der PC ist nicht erreichbar.");
    auto r = d.pc_befehl(konto, nachricht, "lesen", {{"pfad", rel}}, 30);
    if (auto* t = std::get_if<std::string>(&r))
        throw pc_fehler(*t);
    std::string bytes = daten_lesen(std::get<json>(r));
    const uint64_t n = bytes.size();
    return inhalt_form(std::move(bytes), n, false);
}

json haupt_pc_lesen(const Dienste& d, const std::string& konto, const std::optional<std::string>& pfad) {
    const std::string p = pc_pfad(pfad.value_or(""));
    if (werkzeuge::node::ist_app_datenpfad(p))
        throw lib::Fehler(400, "pc_fehler", "Schlüssel und Dateien mit Geheimnissen werden nicht angezeigt.");
    if (!d.pc_pfad_befehl)
        throw pc_fehler("Der PC ist nicht erreichbar.");
    auto r = d.pc_pfad_befehl(konto, "pc.lesen", p);
    if (auto* t = std::get_if<std::string>(&r))
        throw pc_fehler(*t);
    std::string bytes = daten_lesen(std::get<json>(r));
    const uint64_t n = bytes.size();
    json a = inhalt_form(std::move(bytes), n, false);
    if (auto it = a.find("inhalt"); it != a.end())
        *it = geheim::geheimnisse_schwaerzen(it->get_ref<const std::string&>());
    return a;
}

} // namespace

json ordner_auflisten(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto,
                      const PfadAbfrage& q) {
    if (auto spiegel = pc_projekt_spiegel(d, zustand, konto, q.projekt)) {
        const std::string rel = pfad_normalisieren(q.pfad.value_or(""));
        return pc_lauf_liste(d, konto, spiegel->first, rel,
                             rel.empty() ? spiegel->second : spiegel->second + "/" + rel, true);
    }
    if (ohne_projekt(q)) {
        if (auto n = letzter_ort_pc(zustand, konto)) {
            if (haupt_pc_direkt(d, zustand, konto, *n))
                return haupt_pc_liste(d, konto, q.pfad);
            const std::string rel = pfad_normalisieren(q.pfad.value_or(""));
            return pc_lauf_liste(d, konto, *n, rel, rel, false);
        }
        if (auto chat = letzter_ort_vm(zustand, konto))
            return vm_liste(d, zustand, konto, *chat, q.pfad);
    }
    const ExplorerWurzel w = projekt_ordner_lesen(zustand, konto, q.projekt);
    json lauf = letzter_lauf(zustand, konto);
    if (auto ort = node_ort(d, zustand, konto, w.ordner))
        return node_liste(zustand, konto, w, *ort, q.pfad, std::move(lauf));
    return server_liste(zustand, konto, w, q.pfad, std::move(lauf));
}

json datei_lesen(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto,
                 const PfadAbfrage& q) {
    if (auto spiegel = pc_projekt_spiegel(d, zustand, konto, q.projekt)) {
        const std::string rel = pfad_normalisieren(q.pfad.value_or(""));
        return pc_lauf_lesen(d, konto, spiegel->first,
                             rel.empty() ? spiegel->second : spiegel->second + "/" + rel);
    }
    if (ohne_projekt(q)) {
        if (auto n = letzter_ort_pc(zustand, konto)) {
            if (haupt_pc_direkt(d, zustand, konto, *n))
                return haupt_pc_lesen(d, konto, q.pfad);
            return pc_lauf_lesen(d, konto, *n, q.pfad.value_or(""));
        }
        if (auto chat = letzter_ort_vm(zustand, konto)) {
            const std::string rel = pfad_normalisieren(q.pfad.value_or(""));
            auto r = vm_nicht_bereit_melden(d, zustand, konto, *chat)->bytes_lesen(rel);
            if (auto* t = std::get_if<1>(&r))
                throw lib::Fehler(400, "vm_fehler", *t);
            std::string bytes = std::get<0>(std::move(r));
            const uint64_t n = bytes.size();
            return inhalt_form(std::move(bytes), n, false);
        }
    }
    const ExplorerWurzel w = projekt_ordner_lesen(zustand, konto, q.projekt);
    const auto ort = node_ort(d, zustand, konto, w.ordner);
    const std::string rel = projekt_relativ(w, q.pfad.value_or(""));
    json a;
    if (ort) {
        const std::string p = shell_zitieren(ort_pfad(*ort, rel));
        auto g = befehl_ausgabe(*ort, fmt::format("test -f {} && stat -c %s -- {}", p, p));
        if (g.index() == 1)
            throw lib::fehler_nicht_gefunden();
        const uint64_t groesse =
            lib::dezimal_lesen(lib::trimmen_unicode(werkzeuge::utf8_ersetzen(std::get<0>(g)))).value_or(0);
        if (groesse > LESE_GRENZE) {
            a = inhalt_form({}, groesse, false);
        } else {
            auto r = befehl_ausgabe(*ort, "cat -- " + p);
            if (auto* t = std::get_if<1>(&r))
                throw node_fehler_text(*t);
            a = inhalt_form(std::get<0>(std::move(r)), groesse, false);
        }
    } else {
        const fs::path datei = lokal_pfad(w.wurzel, rel);
        struct stat st {};
        if (::stat(datei.c_str(), &st) != 0)
            throw lib::fehler_nicht_gefunden();
        if (S_ISDIR(st.st_mode))
            throw lib::Fehler(400, "keine_datei", "Das ist keine Datei.");
        const uint64_t groesse = static_cast<uint64_t>(st.st_size);
        a = groesse > LESE_GRENZE ? inhalt_form({}, groesse, false)
                                  : inhalt_form(node_datei_lesen(datei), groesse, false);
    }
    a["schreibbar"] = !ort_schreibgeschuetzt(ort, rel) && !datei_gesperrt(zustand, konto, w.ordner, rel);
    return a;
}

} // namespace explorer
