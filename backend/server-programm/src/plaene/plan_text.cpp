// The plan as agents read it: the whole text, one step or a page of it, the plan tools of a chat and
// the plan commands of the command line.
#include "plaene/plaene.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "plaene/plan_hilfen.hpp"

namespace plaene {

using nlohmann::json;

namespace {

constexpr size_t SEITE_MAX = 16000;
constexpr std::string_view TRENNER = "\n---\n";

using hilfen::reihenfolge;
using hilfen::text_von;
using hilfen::verbinden;

std::vector<std::string> liste_von(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return {};
    auto it = objekt.find(name);
    return it == objekt.end() ? std::vector<std::string>{} : liste_lesen(*it);
}

// The members of a list key that is a non-empty array, else none.
const json* reihe(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

std::string gross(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

void zeile(std::string& aus, std::string_view label, const std::string& wert) {
    if (!wert.empty())
        aus += fmt::format("{}: {}\n", label, wert);
}

void nummeriert(std::string& aus, std::string_view label, const std::vector<std::string>& punkte) {
    if (punkte.empty())
        return;
    aus += fmt::format("{}:\n", label);
    for (size_t i = 0; i < punkte.size(); ++i)
        aus += fmt::format("{}. {}\n", i + 1, punkte[i]);
}

json wert_oder_null(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return json();
    auto it = objekt.find(name);
    return it == objekt.end() ? json() : *it;
}

bool startbar(const json& schritt, const json& kopf, const std::vector<json>& schritte,
              const std::set<std::string>& fertig) {
    if (text_von(schritt, "status") != "offen")
        return false;
    if (const json* bereiche = reihe(kopf, "bereiche")) {
        const json eigener = wert_oder_null(schritt, "bereich");
        for (const auto& b : *bereiche) {
            if (wert_oder_null(b, "id") != eigener)
                continue;
            for (const auto& vorher : liste_von(b, "haengt_an"))
                for (const auto& anderer : schritte) {
                    auto it = anderer.is_object() ? anderer.find("bereich") : anderer.end();
                    if (anderer.is_object() && it != anderer.end() && it->is_string() && *it == vorher &&
                        text_von(anderer, "status") != "fertig")
                        return false;
                }
            break;
        }
    }
    const auto eigene = liste_von(schritt, "haengt_an");
    if (eigene.empty())
        return true;
    if (fertig.empty())
        return false;
    return std::all_of(eigene.begin(), eigene.end(),
                       [&](const std::string& id) { return fertig.contains(id); });
}

std::string schritt_block(const json& s) {
    std::string aus = fmt::format("\n---\n## [{}] {} · {}\n", text_von(s, "id"), text_von(s, "titel"),
                                  gross(text_von(s, "status")));
    zeile(aus, "Bereich", text_von(s, "bereich"));
    zeile(aus, "Ziel", text_von(s, "ziel"));
    zeile(aus, "Haengt an", verbinden(liste_von(s, "haengt_an"), ", "));
    zeile(aus, "Modell", text_von(s, "modell"));
    zeile(aus, "Arbeitsort", text_von(s, "ort"));
    if (const json* dateien = reihe(s, "dateien")) {
        aus += "Dateien:\n";
        for (const auto& d : *dateien) {
            std::string stelle;
            if (d.is_object())
                if (auto it = d.find("stelle"); it != d.end() && it->is_string())
                    stelle = " – Stelle: " + it->get<std::string>();
            aus += fmt::format("- {} ({}){}\n", text_von(d, "pfad"), text_von(d, "was"), stelle);
        }
    }
    const json* code = reihe(s, "code");
    if (code) {
        aus += "Code-Aufbau:\n";
        for (const auto& c : *code)
            aus += fmt::format("- `{}` in {}: {}\n", text_von(c, "funktion"), text_von(c, "datei"),
                               text_von(c, "verhalten"));
    }
    const auto anleitung = liste_von(s, "anleitung");
    if (text_von(s, "status") != "fertig" && anleitung.empty() && !code)
        aus += "ACHTUNG: noch keine Bauanleitung. Zuerst den Schritt in der Plan-Datei ausarbeiten (Dateien, "
               "Code, Anleitung, Pruefen), plan-laden, dann bauen.\n";
    nummeriert(aus, "Anleitung", anleitung);
    if (const json* pruefen = reihe(s, "pruefen")) {
        aus += "Pruefen:\n";
        for (const auto& p : *pruefen)
            aus += fmt::format("- `{}` → erwartet: {}\n", text_von(p, "befehl"), text_von(p, "erwartet"));
    }
    nummeriert(aus, "Fertig wenn", liste_von(s, "fertig_wenn"));
    nummeriert(aus, "Nicht tun", liste_von(s, "nicht_tun"));
    zeile(aus, "Beleg", text_von(s, "beleg"));
    zeile(aus, "Zuletzt", lib::trimmen_unicode(text_von(s, "von") + " " + text_von(s, "zeit")));
    return aus;
}

// Trims blanks, then every bracket at both ends: "[S2]" names S2.
std::string schritt_kennung(const std::string& roh) {
    std::string id = lib::trimmen_unicode(roh);
    size_t a = 0, e = id.size();
    while (a < e && (id[a] == '[' || id[a] == ']'))
        ++a;
    while (e > a && (id[e - 1] == '[' || id[e - 1] == ']'))
        --e;
    return id.substr(a, e - a);
}

std::vector<std::string> abschnitte(std::string_view rest) {
    std::vector<std::string> aus;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t ende = rest.find(TRENNER, pos);
        std::string_view teil =
            rest.substr(pos, ende == std::string_view::npos ? std::string_view::npos : ende - pos);
        if (!lib::trimmen_unicode(teil).empty())
            aus.emplace_back(teil);
        if (ende == std::string_view::npos)
            break;
        pos = ende + TRENNER.size();
    }
    return aus;
}

std::optional<std::string> abschnitt_id(const std::string& abschnitt) {
    if (!abschnitt.starts_with("## ["))
        return std::nullopt;
    size_t zu = abschnitt.find(']', 4);
    if (zu == std::string::npos)
        return std::nullopt;
    return abschnitt.substr(4, zu - 4);
}

std::string arg_text(const json& args, const char* name) {
    return text_von(args, name);
}

} // namespace

Antwort plan_text(db::Datenbank& datenbank, const std::string& name, bool nur_offen) {
    auto gefunden = artefakt_nach_name(datenbank, name);
    if (auto* fehler = std::get_if<std::string>(&gefunden))
        return {false, std::move(*fehler)};
    const Artefakt a = std::get<Artefakt>(gefunden);
    std::optional<json> kopf;
    for (auto& e : sammlung_lesen(datenbank, a.id, "plan"))
        if (e.doc_id == "kopf") {
            kopf = std::move(e.wert);
            break;
        }
    if (!kopf)
        return {false, "Plan hat keinen Kopf (plan-laden fehlt)"};
    std::vector<json> schritte;
    for (auto& e : sammlung_lesen(datenbank, a.id, "schritte"))
        schritte.push_back(std::move(e.wert));
    std::stable_sort(schritte.begin(), schritte.end(),
                     [](const json& x, const json& y) { return reihenfolge(x) < reihenfolge(y); });
    std::map<std::string, json> antworten;
    for (auto& e : sammlung_lesen(datenbank, a.id, "antworten"))
        antworten.emplace(std::move(e.doc_id), std::move(e.wert));
    std::set<std::string> fertig;
    size_t fertig_zahl = 0;
    for (const auto& s : schritte)
        if (text_von(s, "status") == "fertig" && s.is_object() && s.contains("id") && s["id"].is_string()) {
            fertig.insert(s["id"].get<std::string>());
            ++fertig_zahl;
        }

    std::string aus = fmt::format("# PLAN {} – {}\n\n", name, text_von(*kopf, "titel"));
    aus += fmt::format("Ziel: {}\nStand: {} · {} von {} Schritten fertig\n\n", text_von(*kopf, "ziel"),
                       text_von(*kopf, "geaendert"), fertig_zahl, schritte.size());
    aus += "## So arbeitest du (jeder Agent, jedes Modell)\n";
    aus += "1. Nimm EINEN Schritt mit Status `offen`, dessen `haengt_an` alle `fertig` sind (Liste „Jetzt "
           "startbar“).\n";
    aus += fmt::format("2. Melde ihn sofort: `zelta-server artefakt plan-setzen {} <id> laeuft \"<dein "
                       "Name>\"`.\n",
                       name);
    aus += "3. Arbeite die Anleitung Zeile fuer Zeile ab. Aendere nur die genannten Dateien. Nichts aus "
           "„Nicht tun“.\n";
    aus += "4. Fuehre jeden Pruef-Befehl aus. Erst wenn jedes Ergebnis passt und jedes „Fertig wenn“ "
           "stimmt, weiter.\n";
    aus += fmt::format("5. Melde: `zelta-server artefakt plan-setzen {} <id> fertig \"<Nachweis>\"`. Klemmt "
                       "es: Status `blockiert` mit Grund in einem Satz.\n",
                       name);
    aus +=
        "6. Nachweis = ein einfacher Satz, was der Owner jetzt kann oder was noch fehlt (z. B. „Login geht "
        "jetzt“). Keine Commits, Dateinamen, Befehle oder Zahlenkolonnen – Technik gehört in den "
        "Commit.\n\n";
    for (const auto& regel : liste_von(*kopf, "regeln"))
        aus += fmt::format("- Regel: {}\n", regel);
    std::vector<std::string> jetzt;
    for (const auto& s : schritte)
        if (startbar(s, *kopf, schritte, fertig))
            jetzt.push_back(text_von(s, "id"));
    aus += fmt::format("\nJetzt startbar (parallel): {}\n", jetzt.empty() ? "–" : verbinden(jetzt, ", "));
    if (const json* fragen = reihe(*kopf, "fragen")) {
        aus += "\n## Owner-Fragen und Antworten\n";
        std::vector<std::string> zeilen;
        for (const auto& f : *fragen) {
            const std::string id = text_von(f, "id");
            std::string antwort;
            if (auto it = antworten.find(id); it != antworten.end())
                antwort =
                    lib::trimmen_unicode(text_von(it->second, "wahl") + " " + text_von(it->second, "anders"));
            if (antwort.empty())
                antwort = "NOCH OFFEN – nicht darauf bauen";
            zeilen.push_back(fmt::format("- {} [{}]: {}", text_von(f, "frage"), id, antwort));
        }
        aus += verbinden(zeilen, "\n") + "\n";
    }
    for (const auto& s : schritte)
        if (!nur_offen || text_von(s, "status") != "fertig")
            aus += schritt_block(s);
    return {true, std::move(aus)};
}

Antwort plan_anzeigen(db::Datenbank& datenbank, const std::string& name, bool nur_offen,
                      const std::optional<std::string>& schritt, const std::optional<int64_t>& seite) {
    std::string id = schritt ? schritt_kennung(*schritt) : std::string();
    auto text = plan_text(datenbank, name, schritt ? false : nur_offen);
    if (!text.ok)
        return text;
    const std::string& t = text.text;
    const size_t kopf_ende = t.find("\n---\n## [");
    const std::string kopf = t.substr(0, kopf_ende);
    const auto teile = kopf_ende == std::string::npos ? std::vector<std::string>{}
                                                      : abschnitte(std::string_view(t).substr(kopf_ende));

    if (!id.empty()) {
        const std::string anfang = fmt::format("## [{}]", id);
        std::vector<std::string> ids;
        for (const auto& a : teile) {
            if (a.starts_with(anfang))
                return {true, fmt::format("# PLAN {} – Schritt {}\n\n---\n{}", name, id, a)};
            if (auto k = abschnitt_id(a))
                ids.push_back(*k);
        }
        return {false, fmt::format("Schritt „{}“ gibt es im Plan {} nicht. Schritte: {}.", id, name,
                                   verbinden(ids, ", "))};
    }
    if (!seite && lib::zeichen_zaehlen(t) <= SEITE_MAX)
        return text;

    std::vector<std::string> seiten{kopf};
    std::vector<size_t> laengen{lib::zeichen_zaehlen(kopf)};
    for (const auto& a : teile) {
        std::string stueck = std::string(TRENNER) + a;
        const size_t n = lib::zeichen_zaehlen(stueck);
        if (!seiten.back().empty() && laengen.back() + n > SEITE_MAX) {
            seiten.push_back(std::move(stueck));
            laengen.push_back(n);
        } else {
            seiten.back() += stueck;
            laengen.back() += n;
        }
    }
    const int64_t anzahl = static_cast<int64_t>(seiten.size());
    int64_t p = seite.value_or(1);
    if (p < 1)
        p = 1;
    if (p > anzahl)
        p = anzahl;
    const int64_t naechste = p < anzahl ? p + 1 : 1;
    return {true, fmt::format("{}\n\n[Seite {} von {}. Weiter: plan_lesen name={} seite={}; ein einzelner "
                              "Schritt: plan_lesen name={} schritt=<id>]",
                              seiten[static_cast<size_t>(p - 1)], p, anzahl, name, naechste, name)};
}

namespace {

// The plan's name of a tool call: the first of the keys that holds a text not blank, trimmed.
// `plan_lesen` also takes `id`, which for `plan_setzen` names the step.
std::optional<std::string> werkzeug_plan_name(const json& args, bool mit_id) {
    if (!args.is_object())
        return std::nullopt;
    for (const char* schluessel : {"name", "plan", "id", "plan_name", "plan_id"}) {
        if (!mit_id && std::string_view(schluessel) == "id")
            continue;
        auto it = args.find(schluessel);
        if (it == args.end() || !it->is_string())
            continue;
        std::string t = lib::trimmen_unicode(it->get<std::string>());
        if (!t.empty())
            return t;
    }
    return std::nullopt;
}

Antwort plan_name_fehlt(db::Datenbank& datenbank, const std::string& konto_id) {
    return {false, fmt::format("Feld „name“ fehlt: Name des Plans angeben. Deine Pläne: {}.",
                               verbinden(plaene_auflisten(datenbank, konto_id), ", "))};
}

// A page: a JSON integer not below zero, or a text of decimal digits (at most one leading "+")
// that fits 64 bits; anything else asks for no page.
std::optional<int64_t> seite_lesen(const json& args) {
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find("seite");
    if (it == args.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                   ? std::optional<int64_t>(static_cast<int64_t>(it->get<uint64_t>()))
                   : std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>() >= 0 ? std::optional<int64_t>(it->get<int64_t>()) : std::nullopt;
    if (!it->is_string())
        return std::nullopt;
    std::string_view t = lib::trimmen(it->get_ref<const std::string&>());
    if (t.starts_with('+'))
        t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t wert = 0;
    auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), wert);
    if (fehler != std::errc() || ende != t.data() + t.size())
        return std::nullopt;
    return wert;
}

} // namespace

Antwort plan_lesen_werkzeug(db::Datenbank& datenbank, const std::string& konto_id, const json& args) {
    const auto name = werkzeug_plan_name(args, true);
    if (!name)
        return plan_name_fehlt(datenbank, konto_id);
    if (auto fehler = plan_pruefen(datenbank, konto_id, *name))
        return {false, *fehler};
    std::optional<std::string> schritt;
    if (std::string t = lib::trimmen_unicode(arg_text(args, "schritt")); !t.empty())
        schritt = std::move(t);
    bool nur_offen = false;
    if (auto it = args.find("nur_offen"); it != args.end() && it->is_boolean())
        nur_offen = it->get<bool>();
    return plan_anzeigen(datenbank, *name, nur_offen, schritt, seite_lesen(args));
}

Antwort plan_setzen_werkzeug(db::Datenbank& datenbank, const std::string& konto_id, const json& args) {
    const auto name = werkzeug_plan_name(args, false);
    if (!name)
        return plan_name_fehlt(datenbank, konto_id);
    // The check and the write name the same artefact: a plan of that name the account cannot see
    // is never written.
    auto plan = plan_finden(datenbank, konto_id, *name);
    if (auto* fehler = std::get_if<std::string>(&plan))
        return {false, *fehler};
    std::string von = "os-agent";
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("SELECT email FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            von = fmt::format("os-agent ({})", s.getColumn(0).getString());
        s.reset();
    } catch (const std::exception&) {
    }
    return schritt_setzen(datenbank, std::get<Artefakt>(plan), *name, arg_text(args, "id"),
                          arg_text(args, "status"), arg_text(args, "beleg"), von);
}

std::optional<Antwort>
artefakt_befehl(db::Datenbank& datenbank, const std::vector<std::string>& w,
                const std::function<std::optional<std::string>(const char*)>& umgebung) {
    const std::string befehl = w.empty() ? std::string() : w[0];
    if (befehl == "plan-laden" && w.size() == 3)
        return plan_laden(datenbank, w[1], w[2], false);
    if (befehl == "plan-projekt" && (w.size() == 3 || (w.size() == 4 && w[3] == "--ersetzen"))) {
        const auto konto = umgebung("ZELTA_KONTO");
        if (!konto)
            return Antwort{false, "Konto fehlt (ZELTA_KONTO): der Plan gehört zum Projekt eines Kontos"};
        auto name = plan_anlegen(datenbank, *konto, w[1]);
        if (!name.ok)
            return name;
        return plan_laden(datenbank, name.text, w[2], w.size() == 4);
    }
    if (befehl == "plan-setzen" && (w.size() == 4 || w.size() == 5)) {
        const std::string beleg = w.size() == 5 ? w[4] : std::string();
        const std::string von = umgebung("ZELTA_AGENT").value_or("");
        const auto konto = umgebung("ZELTA_KONTO");
        if (!konto)
            return schritt_setzen(datenbank, w[1], w[2], w[3], beleg, von);
        // Set for an agent's account: only a plan that account sees, written where the check found it.
        std::string konto_id;
        try {
            auto db = datenbank.sperren();
            auto& s = db.sql("SELECT id FROM konten WHERE id=?1 OR email_norm=lower(?1)");
            s.bind(1, *konto);
            if (s.executeStep())
                konto_id = s.getColumn(0).getString();
            s.reset();
        } catch (const std::exception&) {
        }
        if (konto_id.empty())
            return Antwort{false, fmt::format("Konto {} nicht gefunden", *konto)};
        auto plan = plan_finden(datenbank, konto_id, w[1]);
        if (auto* fehler = std::get_if<std::string>(&plan))
            return Antwort{false, std::move(*fehler)};
        return schritt_setzen(datenbank, std::get<Artefakt>(plan), w[1], w[2], w[3], beleg, von);
    }
    if (befehl == "plan" && w.size() >= 2) {
        const bool nur_offen = std::find(w.begin() + 2, w.end(), "--offen") != w.end();
        return plan_text(datenbank, w[1], nur_offen);
    }
    return std::nullopt;
}

} // namespace plaene
