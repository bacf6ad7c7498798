// Tool search of a run that keeps part of its tools searchable: the search text, the indirect call
// of a found tool as a step of its own, and the script directory of the owner's managers.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

// Bytes of the UTF-8 character whose first byte is `b` (1 for a stray byte, so nothing stalls).
size_t zeichen_laenge(unsigned char b) {
    if (b >= 0xF0 && b < 0xF8)
        return 4;
    if (b >= 0xE0)
        return b < 0xF0 ? 3 : 1;
    if (b >= 0xC0)
        return 2;
    return 1;
}

// The words of a text split at white space characters (Unicode white space).
std::vector<std::string> an_leerraum_teilen(std::string_view text) {
    std::vector<std::string> aus;
    std::string wort;
    for (size_t i = 0; i < text.size();) {
        const size_t n = std::min(zeichen_laenge(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::string_view z = text.substr(i, n);
        if (lib::trimmen_unicode(z).empty()) {
            if (!wort.empty())
                aus.push_back(std::move(wort));
            wort.clear();
        } else {
            wort += z;
        }
        i += n;
    }
    if (!wort.empty())
        aus.push_back(std::move(wort));
    return aus;
}

// Maximal runs of letters, digits and "_", each longer than 2 bytes.
std::vector<std::string> suchwoerter(std::string_view text) {
    std::vector<std::string> aus;
    std::string wort;
    auto abschliessen = [&] {
        if (wort.size() > 2)
            aus.push_back(wort);
        wort.clear();
    };
    for (size_t i = 0; i < text.size();) {
        const size_t n = std::min(zeichen_laenge(static_cast<unsigned char>(text[i])), text.size() - i);
        if (text[i] == '_' || lib::alnum_am(text, i))
            wort += text.substr(i, n);
        else
            abschliessen();
        i += n;
    }
    abschliessen();
    return aus;
}

bool enthaelt_eines(std::string_view text, const std::vector<std::string>& woerter) {
    for (const auto& w : woerter)
        if (text.find(w) != std::string_view::npos)
            return true;
    return false;
}

const WerkzeugAlias* alias_von(std::string_view name) {
    const std::string aufgeloest = werkzeug_name_aufloesen(name);
    for (const auto& a : werkzeug_aliase())
        if (a.name == aufgeloest)
            return &a;
    return nullptr;
}

std::string bezeichnung(std::string_view name, bool en) {
    if (const auto* a = alias_von(name))
        return std::string(en ? a->englisch : a->deutsch);
    return std::string(name);
}

std::string text_oder_leer(const json& objekt, const char* schluessel) {
    if (!objekt.is_object())
        return {};
    auto it = objekt.find(schluessel);
    return it != objekt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool manager_des_owners(const LaufKontext& k) {
    std::optional<std::string> konto;
    if (!k.konto_id.empty())
        konto = k.konto_id;
    auto db = k.zustand.db();
    return manager_und_owner(db, konto, k.agent_id);
}

} // namespace

std::string werkzeug_kurzfassung(std::string_view beschreibung) {
    const auto ende = beschreibung.find_first_of(".(");
    return lib::trimmen_unicode(lib::zeichen_anfang(beschreibung.substr(0, ende), 90));
}

std::string werkzeug_kategorien(const std::vector<modelle::WerkzeugDefinition>& werkzeuge,
                                std::string_view frage, std::string_view sprache) {
    const bool en = sprache == "en";
    const auto woerter = suchwoerter(lib::klein_unicode(frage));
    if (!woerter.empty()) {
        std::vector<const modelle::WerkzeugDefinition*> treffer;
        for (const auto& w : werkzeuge) {
            if (treffer.size() == 6)
                break;
            if (enthaelt_eines(lib::klein_unicode(w.name + " " + w.beschreibung), woerter))
                treffer.push_back(&w);
        }
        if (!treffer.empty()) {
            std::string aus;
            for (const auto* w : treffer) {
                if (!aus.empty())
                    aus += "\n\n";
                aus += fmt::format("{}: {}\nargs: {}", bezeichnung(w->name, en), w->beschreibung,
                                   w->parameter.text());
            }
            return aus;
        }
    }
    std::string aus = "Werkzeuge (Parameter mit werkzeug_suchen frage=<name>):\n";
    for (const auto& g : werkzeug_gruppen()) {
        std::string zeilen;
        for (const auto& w : werkzeuge) {
            const auto* a = alias_von(w.name);
            if ((a ? a->gruppe : std::string_view("sonst")) != g.schluessel)
                continue;
            zeilen +=
                fmt::format("- {}: {}\n", bezeichnung(w.name, en), werkzeug_kurzfassung(w.beschreibung));
        }
        if (!zeilen.empty())
            aus += fmt::format("{}:\n{}", en ? g.englisch : g.deutsch, zeilen);
    }
    return aus;
}

bool manager_und_owner(db::Datenbank::Sperre& db, const std::optional<std::string>& konto_id,
                       const std::optional<std::string>& agent_id) {
    if (!konto_id || !agent_id)
        return false;
    try {
        auto& s = db.sql("SELECT art FROM agenten WHERE id=?1 AND konto_id=?2");
        s.bind(1, *agent_id);
        s.bind(2, *konto_id);
        const bool manager = s.executeStep() && s.getColumn(0).getString() == "manager";
        s.reset();
        return manager && laufzeit::ist_owner(db.verbindung(), *konto_id);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<nlohmann::json> skripte_lesen(db::Datenbank::Sperre& db) {
    auto wert = db::einstellung_lesen(db.verbindung(), "skripte");
    if (!wert)
        return {};
    json liste = json::parse(*wert, nullptr, false);
    if (!liste.is_array())
        return {};
    return liste.get<std::vector<json>>();
}

std::string skripte_liste_text(const std::vector<nlohmann::json>& eintraege, std::string_view frage) {
    const std::string klein = lib::klein_unicode(frage);
    const auto woerter = an_leerraum_teilen(klein);
    std::string zeilen;
    for (const auto& e : eintraege) {
        if (!e.is_object())
            continue;
        const std::string name = text_oder_leer(e, "name"), zweck = text_oder_leer(e, "zweck");
        if (!woerter.empty() && !enthaelt_eines(lib::klein_unicode(name + " " + zweck), woerter))
            continue;
        if (!zeilen.empty())
            zeilen += "\n";
        zeilen += fmt::format("- skript:{} – {} · ein: {} · aus: {}", name, zweck, text_oder_leer(e, "ein"),
                              text_oder_leer(e, "aus"));
    }
    if (zeilen.empty())
        return {};
    return fmt::format(
        "\nSkripte (werkzeug_nutzen name=skript:<name>, args {{ein: \"…\"}}; Skript nicht lesen):\n{}\n",
        zeilen);
}

std::optional<std::string> skript_angaben_lesen(std::vector<nlohmann::json>& eintraege,
                                                const nlohmann::json& args) {
    const std::string name = lib::trimmen_unicode(text_oder_leer(args, "name"));
    const std::string pfad = lib::trimmen_unicode(text_oder_leer(args, "pfad"));
    if (name.empty() || pfad.empty() || an_leerraum_teilen(name).size() != 1)
        return "name (ohne Leerzeichen) und pfad sind Pflicht";
    std::erase_if(eintraege, [&](const json& e) {
        return e.is_object() && e.contains("name") && e["name"].is_string() && e["name"] == name;
    });
    eintraege.push_back({{"name", name},
                         {"pfad", pfad},
                         {"ein", text_oder_leer(args, "ein")},
                         {"aus", text_oder_leer(args, "aus")},
                         {"zweck", text_oder_leer(args, "zweck")}});
    return std::nullopt;
}

WerkzeugErgebnis kombiwerkzeug_ausfuehren(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    auto aufl = werkzeuge::sammel_aktion_aufloesen(aufruf.name, aufruf.args);
    if (auto* ab = std::get_if<werkzeuge::AufloesungAbgelehnt>(&aufl))
        return {ab->text, true};
    const auto& schritt = k.schritt ? k.schritt : werkzeug_schritt;
    WerkzeugErgebnis e;
    if (auto* z = std::get_if<werkzeuge::AufloesungZiel>(&aufl))
        e = schritt(k, {aufruf.id, std::move(z->name), std::move(z->argumente)});
    else
        e = schritt(k, aufruf);
    e.text = lauf_nachrichten_zustellen(k, std::move(e.text));
    return e;
}

std::optional<WerkzeugErgebnis> werkzeug_suche_schritt(const LaufKontext& k,
                                                       const modelle::WerkzeugAnfrage& anfrage) {
    if (!k.weitere_werkzeuge || (anfrage.name != "werkzeug_suchen" && anfrage.name != "werkzeug_nutzen"))
        return std::nullopt;
    if (anfrage.name == "werkzeug_suchen") {
        const std::string frage = text_oder_leer(anfrage.args, "frage");
        std::string text = werkzeug_kategorien(*k.weitere_werkzeuge, frage, k.sprache);
        if (manager_des_owners(k)) {
            std::vector<json> skripte;
            {
                auto db = k.zustand.db();
                skripte = skripte_lesen(db);
            }
            text += skripte_liste_text(skripte, frage);
            text += "\n- skript_eintragen: Skript ins Verzeichnis (args name, pfad, ein, aus, zweck)";
        }
        return WerkzeugErgebnis{std::move(text), false};
    }

    const std::string ziel =
        werkzeug_name_aufloesen(lib::trimmen_unicode(text_oder_leer(anfrage.args, "name")));
    json args = json::object();
    if (anfrage.args.is_object())
        if (auto it = anfrage.args.find("args"); it != anfrage.args.end() && !it->is_null()) {
            if (it->is_string()) {
                json gelesen = json::parse(it->get<std::string>(), nullptr, false);
                if (!gelesen.is_discarded())
                    args = std::move(gelesen);
            } else {
                args = *it;
            }
        }

    const bool skript = ziel.starts_with("skript:");
    if (skript || ziel == "skript_eintragen") {
        if (!manager_des_owners(k))
            return WerkzeugErgebnis{fmt::format("Werkzeug „{}“ gibt es nicht.", ziel), true};
        std::vector<json> skripte;
        {
            auto db = k.zustand.db();
            skripte = skripte_lesen(db);
        }
        if (skript) {
            const std::string name = ziel.substr(7);
            const json* eintrag = nullptr;
            for (const auto& e : skripte)
                if (e.is_object() && e.contains("name") && e["name"].is_string() && e["name"] == name) {
                    eintrag = &e;
                    break;
                }
            if (!eintrag)
                return WerkzeugErgebnis{
                    fmt::format("Skript „{}“ gibt es nicht – werkzeug_suchen zeigt die Liste.", name), true};
            // The input is one quoted word, so it cannot add commands of its own to the line.
            const std::string ein = text_oder_leer(args, "ein");
            std::string befehl = text_oder_leer(*eintrag, "pfad");
            if (!ein.empty())
                befehl += " " + werkzeuge::shell_zitieren(ein);
            return kombiwerkzeug_ausfuehren(
                k, {anfrage.id,
                    "shell",
                    {{"befehl", lib::trimmen_unicode(befehl)}, {"erklaerung", "Skript " + name}}});
        }
        if (auto fehler = skript_angaben_lesen(skripte, args))
            return WerkzeugErgebnis{std::move(*fehler), true};
        try {
            auto db = k.zustand.db();
            db::einstellung_setzen(db.verbindung(), "skripte", json(skripte).dump());
        } catch (const std::exception& f) {
            return WerkzeugErgebnis{fmt::format("Speichern fehlgeschlagen: {}", f.what()), true};
        }
        return WerkzeugErgebnis{"Eingetragen.", false};
    }

    for (const auto& w : *k.weitere_werkzeuge)
        if (w.name == ziel)
            return kombiwerkzeug_ausfuehren(k, {anfrage.id, ziel, std::move(args)});
    return WerkzeugErgebnis{fmt::format("Werkzeug „{}“ gibt es hier nicht – erst werkzeug_suchen.", ziel),
                            true};
}

} // namespace agent
