// Workflow definitions: the checked reading of one definition text, of a project's definition folder
// and of one definition by name. Every fault names the line of the key it concerns, so the editor can
// point at it.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "workflows/workflows.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace workflows {

namespace {

std::string klammer(std::string_view s) {
    return "„" + std::string(s) + "“";
}

// A positive number as a whole count: cut toward zero, held at the largest signed value.
int64_t ganz(const json& v) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(MAX) ? MAX : static_cast<int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<int64_t>();
    const double d = std::trunc(v.get<double>());
    return d >= 9223372036854775807.0 ? MAX : static_cast<int64_t>(d);
}

const RE2& platzhalter_muster() {
    static const RE2 re(R"(\{\{\s*([^}\s]+)\s*\}\})");
    return re;
}

// The reader's state: the raw text for the line of a fault.
struct Leser {
    std::string_view text;

    uint64_t zeile(std::optional<size_t> stelle) const {
        if (!stelle)
            return 1;
        return 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + *stelle, '\n'));
    }
    WorkflowFehler fehler(std::string meldung, std::optional<size_t> stelle) const {
        return {std::move(meldung), zeile(stelle)};
    }
    std::optional<size_t> stelle(std::string_view schluessel, size_t ab = 0) const {
        return schluessel_stelle(text, schluessel, ab);
    }
};

} // namespace

std::variant<Workflow, WorkflowFehler> definition_lesen(const std::string& name, std::string_view text) {
    const Leser l{text};
    json wurzel;
    try {
        wurzel = json::parse(text);
    } catch (const json::parse_error& e) {
        // The reader's text without its own prefix and position: the line is reported beside it.
        std::string_view was = e.what();
        if (auto p = was.find("parse error"); p != std::string_view::npos) {
            was.remove_prefix(p);
            if (auto doppelpunkt = was.find(": "); doppelpunkt != std::string_view::npos)
                was.remove_prefix(doppelpunkt + 2);
        }
        const size_t stelle = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        return l.fehler(fmt::format("Kein gültiges JSON ({})", was), stelle);
    }
    if (!wurzel.is_object())
        return WorkflowFehler{"Die Datei muss ein Objekt { … } sein.", 1};

    static constexpr std::string_view OBEN[] = {"name",      "beschreibung", "zweig",  "budget",
                                                "ausloeser", "schritte",     "ausgabe"};
    for (const auto& [k, v] : wurzel.items())
        if (std::find(std::begin(OBEN), std::end(OBEN), k) == std::end(OBEN))
            return l.fehler(
                fmt::format("Unbekanntes Feld {}. Erlaubt: {}.", klammer(k), fmt::join(OBEN, ", ")),
                l.stelle(k));

    Workflow w;
    w.name = name;
    if (auto it = wurzel.find("beschreibung"); it != wurzel.end()) {
        if (!it->is_string())
            return l.fehler("„beschreibung“ muss Text sein.", l.stelle("beschreibung"));
        w.beschreibung = it->get<std::string>();
    }
    if (auto it = wurzel.find("zweig"); it != wurzel.end()) {
        if (!it->is_boolean())
            return l.fehler("„zweig“ muss true oder false sein.", l.stelle("zweig"));
        w.zweig = it->get<bool>();
    }
    if (auto it = wurzel.find("budget"); it != wurzel.end()) {
        const auto ort = l.stelle("budget");
        if (!it->is_object())
            return l.fehler(
                R"(„budget“ muss ein Objekt sein: {"tokens": 5000, "kosten_usd": 1, "sekunden": 600, "agenten": 5}.)",
                ort);
        for (const auto& [k, v] : it->items()) {
            const auto eintrag = l.stelle(k, ort.value_or(0));
            if (!v.is_number() || !(v.get<double>() > 0))
                return WorkflowFehler{fmt::format("budget.{} muss eine Zahl größer 0 sein.", k),
                                      l.zeile(eintrag)};
            if (k == "tokens")
                w.budget.tokens = ganz(v);
            else if (k == "kosten_usd")
                w.budget.kosten_usd = v.get<double>();
            else if (k == "sekunden")
                w.budget.sekunden = ganz(v);
            else if (k == "agenten")
                w.budget.agenten = ganz(v);
            else
                return l.fehler(
                    fmt::format("Unbekanntes Budget {}. Erlaubt: tokens, kosten_usd, sekunden, agenten.",
                                klammer(k)),
                    eintrag);
        }
    }
    if (auto it = wurzel.find("ausloeser"); it != wurzel.end()) {
        const auto ort = l.stelle("ausloeser");
        if (!it->is_object())
            return l.fehler("„ausloeser“ muss ein Objekt sein.", ort);
        for (const auto& [k, v] : it->items()) {
            const auto eintrag = l.stelle(k, ort.value_or(0));
            auto fehler = [&](std::string meldung) { return l.fehler(std::move(meldung), eintrag); };
            if (k == "push" || k == "webhook") {
                if (!v.is_boolean())
                    return fehler(fmt::format("ausloeser.{} muss true oder false sein.", k));
                (k == "push" ? w.ausloeser.push : w.ausloeser.webhook) = v.get<bool>();
            } else if (k == "dateien") {
                if (!v.is_array())
                    return fehler(R"(ausloeser.dateien muss eine Liste von Mustern sein, z. B. ["src/**"].)");
                for (const auto& m : v) {
                    if (!m.is_string())
                        return fehler("ausloeser.dateien: jedes Muster ist Text.");
                    const auto& muster = m.get_ref<const std::string&>();
                    auto g = werkzeuge::glob_uebersetzen(muster);
                    if (g.index() == 1)
                        return fehler(fmt::format("ausloeser.dateien: Muster {} – {}", klammer(muster),
                                                  std::get<1>(g)));
                    w.ausloeser.dateien.push_back(muster);
                }
            } else if (k == "nach") {
                if (!v.is_string() || !name_gueltig(v.get_ref<const std::string&>()))
                    return fehler("ausloeser.nach muss der Name eines anderen Workflows sein.");
                if (v.get_ref<const std::string&>() == name)
                    return fehler("ausloeser.nach darf nicht der eigene Workflow sein (Endlos-Schleife).");
                w.ausloeser.nach = v.get<std::string>();
            } else {
                return fehler(fmt::format("Unbekannter Auslöser {}. Erlaubt: push, dateien, webhook, nach.",
                                          klammer(k)));
            }
        }
    }

    const auto schritte_ort = l.stelle("schritte");
    auto schritte = wurzel.find("schritte");
    if (schritte == wurzel.end() || !schritte->is_array() || schritte->empty())
        return l.fehler("„schritte“ fehlt oder ist leer: mindestens ein Schritt.", schritte_ort);
    if (schritte->size() > 50)
        return l.fehler("Höchstens 50 Schritte.", schritte_ort);

    std::set<std::string, std::less<>> frueher;
    size_t suche = schritte_ort.value_or(0);
    for (size_t k = 1; k <= schritte->size(); ++k) {
        const json& e = (*schritte)[k - 1];
        const size_t anker = l.stelle("id", suche).value_or(suche);
        suche = anker + 1;
        if (!e.is_object())
            return l.fehler(fmt::format("Schritt {} muss ein Objekt sein.", k), anker);
        auto id = e.find("id");
        if (id == e.end() || !id->is_string() || !name_gueltig(id->get_ref<const std::string&>()))
            return l.fehler(
                fmt::format("Schritt {}: „id“ fehlt oder ist ungültig (nur a-z, 0-9, - und _).", k), anker);
        WorkflowSchritt s;
        s.id = id->get<std::string>();
        const std::string label = "Schritt " + klammer(s.id);
        // A fault of a named key points at that key when it follows the step's id.
        auto bei = [&](std::string_view schluessel, std::string meldung) {
            return l.fehler(std::move(meldung), l.stelle(schluessel, anker).value_or(anker));
        };
        if (frueher.contains(s.id))
            return l.fehler(label + ": die id gibt es schon.", anker);

        static constexpr std::string_view ERLAUBT[] = {"id",     "auftrag", "typ",        "anbieter",
                                                       "modell", "wenn",    "fuer_jeden", "bei_fehler"};
        for (const auto& [schluessel, wert] : e.items())
            if (std::find(std::begin(ERLAUBT), std::end(ERLAUBT), schluessel) == std::end(ERLAUBT))
                return bei(schluessel, fmt::format("{}: unbekanntes Feld {}. Erlaubt: {}.", label,
                                                   klammer(schluessel), fmt::join(ERLAUBT, ", ")));

        auto auftrag = e.find("auftrag");
        if (auftrag != e.end() && auftrag->is_string())
            s.auftrag = lib::trimmen_unicode(auftrag->get_ref<const std::string&>());
        if (s.auftrag.empty())
            return bei("auftrag", label + ": „auftrag“ fehlt.");

        const std::pair<const char*, std::optional<std::string>*> felder[] = {
            {"typ", &s.typ}, {"anbieter", &s.anbieter}, {"modell", &s.modell}};
        for (auto [schluessel, feld] : felder) {
            auto it = e.find(schluessel);
            if (it == e.end() || it->is_null())
                continue;
            std::string wert = it->is_string() ? lib::trimmen_unicode(it->get_ref<const std::string&>()) : "";
            if (wert.empty())
                return bei(schluessel, fmt::format("{}: {} muss Text sein.", label, klammer(schluessel)));
            *feld = std::move(wert);
        }
        if (s.anbieter && !modelle::ist_anbieter(*s.anbieter))
            return bei("anbieter", fmt::format("{}: Anbieter {} gibt es nicht. Erlaubt: {}.", label,
                                               klammer(*s.anbieter), fmt::join(modelle::ANBIETER, ", ")));
        if (!s.typ && !(s.anbieter && s.modell))
            return l.fehler(label + ": braucht „typ“ (Agenten-Typ) oder „anbieter“ + „modell“.", anker);

        if (auto it = e.find("wenn"); it != e.end() && !it->is_null()) {
            if (!it->is_object())
                return bei("wenn",
                           label + R"(: „wenn“ muss ein Objekt sein: {"schritt": "a", "enthaelt": "OK"}.)");
            WorkflowBedingung b;
            if (auto sch = it->find("schritt"); sch != it->end() && sch->is_string())
                b.schritt = sch->get<std::string>();
            if (!frueher.contains(b.schritt))
                return bei("wenn", fmt::format("{}: wenn.schritt {} ist kein früherer Schritt.", label,
                                               klammer(b.schritt)));
            bool fremd = false;
            for (const auto& [schluessel, wert] : it->items()) {
                if (schluessel == "enthaelt" && wert.is_string())
                    b.enthaelt = wert.get<std::string>();
                else if (schluessel == "nicht_enthaelt" && wert.is_string())
                    b.nicht_enthaelt = wert.get<std::string>();
                else if (schluessel != "schritt" && schluessel != "enthaelt" &&
                         schluessel != "nicht_enthaelt")
                    fremd = true;
            }
            if (fremd || b.enthaelt.has_value() == b.nicht_enthaelt.has_value())
                return bei("wenn", label + ": wenn braucht genau eins von „enthaelt“ oder „nicht_enthaelt“.");
            s.wenn = std::move(b);
        }

        if (auto it = e.find("fuer_jeden"); it != e.end() && !it->is_null()) {
            if (it->is_array()) {
                for (const auto& x : *it) {
                    if (!x.is_string())
                        return bei("fuer_jeden", label + ": fuer_jeden – jeder Eintrag ist Text.");
                    s.fuer_jeden.eintraege.push_back(x.get<std::string>());
                }
                if (s.fuer_jeden.eintraege.empty() || s.fuer_jeden.eintraege.size() > 50)
                    return bei("fuer_jeden", label + ": fuer_jeden braucht 1 bis 50 Einträge.");
                s.fuer_jeden.art = FuerJeden::liste;
            } else if (it->is_string()) {
                const std::string t = lib::trimmen_unicode(it->get_ref<const std::string&>());
                std::string kandidat;
                if (t.size() >= 4 && t.starts_with("{{") && t.ends_with("}}"))
                    kandidat = lib::trimmen_unicode(std::string_view(t).substr(2, t.size() - 4));
                if (!frueher.contains(kandidat))
                    return bei("fuer_jeden",
                               label + ": fuer_jeden als Text muss {{<früherer Schritt>}} sein.");
                s.fuer_jeden.art = FuerJeden::schritt;
                s.fuer_jeden.schritt_id = std::move(kandidat);
            } else {
                return bei("fuer_jeden", label + ": fuer_jeden muss eine Liste oder {{schritt}} sein.");
            }
        }

        if (auto it = e.find("bei_fehler"); it != e.end() && !it->is_null()) {
            bool gut = false;
            if (it->is_string()) {
                const auto& t = it->get_ref<const std::string&>();
                gut = t == "abbrechen" || t == "weiter";
                s.bei_fehler.art = t == "weiter" ? BeiFehler::weiter : BeiFehler::abbrechen;
            } else if (it->is_object() && it->size() == 1 && it->contains("wiederholen")) {
                // Only a plain whole number counts: 2.0, -1 and 1e0 are refused.
                const json& n = (*it)["wiederholen"];
                if (n.is_number_unsigned() && n.get<uint64_t>() >= 1 && n.get<uint64_t>() <= 5) {
                    gut = true;
                    s.bei_fehler = {BeiFehler::wiederholen, static_cast<uint32_t>(n.get<uint64_t>())};
                }
            }
            if (!gut)
                return bei("bei_fehler",
                           label +
                               R"(: bei_fehler muss „abbrechen“, „weiter“ oder {"wiederholen": 1–5} sein.)");
        }

        re2::StringPiece rest(s.auftrag);
        std::string platzhalter;
        while (RE2::FindAndConsume(&rest, platzhalter_muster(), &platzhalter))
            if (platzhalter != "eingabe" && platzhalter != "eintrag" && !frueher.contains(platzhalter))
                return bei("auftrag", label + ": Platzhalter {{" + platzhalter +
                                          "}} ist weder eingabe, eintrag noch ein früherer Schritt.");

        frueher.insert(s.id);
        w.schritte.push_back(std::move(s));
    }

    if (auto it = wurzel.find("ausgabe"); it != wurzel.end()) {
        const auto ort = l.stelle("ausgabe");
        if (!it->is_array())
            return l.fehler("„ausgabe“ muss eine Liste von Schritt-ids sein.", ort);
        for (const auto& x : *it) {
            std::string id = x.is_string() ? x.get<std::string>() : "";
            if (!frueher.contains(id))
                return l.fehler(fmt::format("ausgabe: {} ist kein Schritt.", klammer(id)), ort);
            w.ausgabe.push_back(std::move(id));
        }
    }
    return w;
}

bool name_gueltig(std::string_view name) {
    return !name.empty() && name.size() <= 60 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<size_t> schluessel_stelle(std::string_view text, std::string_view schluessel, size_t ab) {
    const std::string gesucht = "\"" + std::string(schluessel) + "\"";
    for (size_t p = text.find(gesucht, std::min(ab, text.size())); p != std::string_view::npos;
         p = text.find(gesucht, p + 1)) {
        size_t q = p + gesucht.size();
        while (q < text.size() && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n' || text[q] == '\r'))
            ++q;
        if (q < text.size() && text[q] == ':')
            return p;
    }
    return std::nullopt;
}

std::vector<WorkflowEintrag> workflows_lesen(const fs::path& ordner) {
    std::vector<WorkflowEintrag> liste;
    std::error_code ec;
    fs::directory_iterator it(ordner / ".zelta" / "workflows", ec), ende;
    for (; !ec && it != ende; it.increment(ec)) {
        const std::string datei = it->path().filename().string();
        if (datei.size() < 5 || !datei.ends_with(".json"))
            continue;
        WorkflowEintrag e{datei.substr(0, datei.size() - 5), lib::utf8_datei_lesen(it->path()).value_or(""),
                          WorkflowFehler{}};
        e.ergebnis = definition_lesen(e.name, e.text);
        liste.push_back(std::move(e));
    }
    std::stable_sort(liste.begin(), liste.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return liste;
}

std::string auftrag_fuellen(std::string_view auftrag, const std::string& eingabe,
                            const std::optional<std::string>& eintrag,
                            const std::map<std::string, std::string>& ausgaben) {
    std::string aus;
    aus.reserve(auftrag.size());
    re2::StringPiece rest(auftrag.data(), auftrag.size());
    re2::StringPiece treffer[2];
    while (!rest.empty() && platzhalter_muster().Match(rest, 0, rest.size(), RE2::UNANCHORED, treffer, 2)) {
        aus.append(rest.data(), static_cast<size_t>(treffer[0].data() - rest.data()));
        const std::string name(treffer[1].data(), treffer[1].size());
        if (name == "eingabe")
            aus += eingabe;
        else if (name == "eintrag")
            aus += eintrag.value_or("");
        else if (auto it = ausgaben.find(name); it != ausgaben.end())
            aus += it->second;
        rest.remove_prefix(static_cast<size_t>(treffer[0].data() - rest.data()) + treffer[0].size());
    }
    aus.append(rest.data(), rest.size());
    return aus;
}

Workflow workflow_laden(const fs::path& ordner, const std::string& name) {
    if (!name_gueltig(name))
        throw lib::fehler_nicht_gefunden();
    auto text = lib::utf8_datei_lesen(ordner / ".zelta" / "workflows" / (name + ".json"));
    if (!text)
        throw lib::fehler_nicht_gefunden();
    auto ergebnis = definition_lesen(name, *text);
    if (auto* f = std::get_if<WorkflowFehler>(&ergebnis))
        throw lib::fehler_ungueltig("workflow_format", fmt::format("Zeile {}: {}", f->zeile, f->meldung));
    return std::get<Workflow>(std::move(ergebnis));
}

} // namespace workflows
