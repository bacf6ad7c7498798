// Reading plan artefacts and the short status of the plans an agent works on.
#include "plaene/plaene.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "plaene/plan_hilfen.hpp"

namespace plaene {

namespace {

size_t zeichen_zahl(std::string_view text) {
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The name as one single-quoted word of a POSIX shell, so that a copied command line names the plan
// whatever characters its name holds.
std::string shell_wort(std::string_view text) {
    std::string aus = "'";
    for (char c : text)
        aus += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return aus + "'";
}

} // namespace

std::vector<std::string> plaene_auflisten(db::Datenbank& datenbank, const std::string& konto_id) {
    std::vector<std::string> namen;
    try {
        auto db = datenbank.sperren();
        auto& s =
            db.sql("SELECT a.name FROM artefakte a WHERE EXISTS(SELECT 1 FROM artefakt_daten d WHERE "
                   "d.artefakt_id=a.id "
                   "AND d.sammlung='plan' AND d.doc_id='kopf') AND (a.konto_id=?1 OR EXISTS(SELECT 1 FROM "
                   "artefakt_freigaben f WHERE f.artefakt_id=a.id AND f.konto_id=?1) OR EXISTS(SELECT 1 FROM "
                   "konten k "
                   "WHERE k.id=?1 AND k.rolle='staff' AND k.hauptnutzer=1)) ORDER BY a.name");
        s.bind(1, konto_id);
        while (s.executeStep())
            namen.push_back(s.getColumn(0).getString());
    } catch (const std::exception&) {
        return {};
    }
    // Byte order, whatever the column's collation.
    std::sort(namen.begin(), namen.end());
    return namen;
}

std::variant<Artefakt, std::string> artefakt_nach_name(db::Datenbank& datenbank, const std::string& name) {
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("SELECT id, konto_id FROM artefakte WHERE name=?1");
        s.bind(1, name);
        if (s.executeStep())
            return Artefakt{s.getColumn(0).getString(), s.getColumn(1).getString()};
    } catch (const std::exception&) {
    }
    return fmt::format("Artefakt {} nicht gefunden (zuerst veroeffentlichen)", name);
}

std::vector<DatenEintrag> sammlung_lesen(db::Datenbank& datenbank, const std::string& artefakt_id,
                                         const std::string& sammlung) {
    std::vector<DatenEintrag> eintraege;
    try {
        auto db = datenbank.sperren();
        auto& s =
            db.sql("SELECT doc_id, wert FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung=?2 ORDER BY "
                   "doc_id");
        s.bind(1, artefakt_id);
        s.bind(2, sammlung);
        while (s.executeStep()) {
            auto wert = nlohmann::json::parse(s.getColumn(1).getString(), nullptr, false);
            eintraege.push_back(
                {s.getColumn(0).getString(), wert.is_discarded() ? nlohmann::json() : std::move(wert)});
        }
    } catch (const std::exception&) {
        return {};
    }
    return eintraege;
}

std::optional<std::string> plan_kurzstand(db::Datenbank& datenbank, const std::string& konto_id,
                                          const std::vector<std::string>& bereiche,
                                          const std::string& auftrag, size_t offen_max) {
    const std::string auftrag_klein = lib::klein_unicode(auftrag);
    std::vector<std::string> texte;
    for (const auto& name : plaene_auflisten(datenbank, konto_id)) {
        auto artefakt = artefakt_nach_name(datenbank, name);
        if (!std::holds_alternative<Artefakt>(artefakt))
            continue;
        std::vector<nlohmann::json> schritte;
        for (auto& e : sammlung_lesen(datenbank, std::get<Artefakt>(artefakt).id, "schritte"))
            schritte.push_back(std::move(e.wert));
        if (!bereiche.empty()) {
            std::erase_if(schritte, [&](const nlohmann::json& s) {
                if (!s.is_object() || !s.contains("bereich") || !s["bereich"].is_string())
                    return true;
                const std::string b = lib::klein_unicode(s["bereich"].get<std::string>());
                return std::find(bereiche.begin(), bereiche.end(), b) == bereiche.end();
            });
        } else if (zeichen_zahl(name) < 3 ||
                   auftrag_klein.find(lib::klein_unicode(name)) == std::string::npos) {
            continue;
        }
        if (schritte.empty())
            continue;
        std::stable_sort(schritte.begin(), schritte.end(),
                         [](const nlohmann::json& a, const nlohmann::json& b) {
                             return hilfen::reihenfolge(a) < hilfen::reihenfolge(b);
                         });
        std::vector<const nlohmann::json*> offen;
        for (const auto& s : schritte)
            if (hilfen::text_von(s, "status") != "fertig")
                offen.push_back(&s);
        std::string text = fmt::format("## Plan-Kurzstand {}: {} von {} Schritten fertig", name,
                                       schritte.size() - offen.size(), schritte.size());
        if (offen.empty()) {
            text += ", nichts offen";
        } else {
            text += "\nOffen (ID, Titel):";
            for (size_t i = 0; i < offen.size() && i < offen_max; ++i)
                text +=
                    fmt::format("\n- {} {} [{}]", hilfen::text_von(*offen[i], "id"),
                                hilfen::text_von(*offen[i], "titel"), hilfen::text_von(*offen[i], "status"));
            if (offen.size() > offen_max)
                text += fmt::format("\n- \u2026 und {} weitere", offen.size() - offen_max);
            text +=
                fmt::format("\nVolltext bei Bedarf: zelta-server artefakt plan {} --offen", shell_wort(name));
        }
        texte.push_back(std::move(text));
    }
    if (texte.empty())
        return std::nullopt;
    std::string aus;
    for (const auto& t : texte)
        aus += (aus.empty() ? "" : "\n\n") + t;
    return aus;
}

} // namespace plaene
