// Agent types: the stored templates of helper agents, their JSON view and the settings a helper chat
// is made from.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

namespace {

using json = nlohmann::json;

std::string text_spalte(SQLite::Statement& zeile, int i) {
    auto spalte = zeile.getColumn(i);
    if (spalte.getType() != SQLite::TEXT)
        throw std::runtime_error(
            fmt::format("agenten_typen: Spalte {} ist kein Text", zeile.getColumnName(i)));
    return spalte.getString();
}

std::optional<std::string> optionale_text_spalte(SQLite::Statement& zeile, int i) {
    if (zeile.getColumn(i).isNull())
        return std::nullopt;
    return text_spalte(zeile, i);
}

// Stored JSON is taken only when the whole text is one value.
json json_oder_null(const std::optional<std::string>& text) {
    if (!text)
        return nullptr;
    json wert = json::parse(*text, nullptr, false);
    return wert.is_discarded() ? json(nullptr) : wert;
}

std::string text_member(const json& typ, const char* name) {
    if (!typ.is_object())
        return {};
    auto it = typ.find(name);
    return it != typ.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t ganzzahl_saettigend(double wert) {
    if (std::isnan(wert))
        return 0;
    if (wert >= static_cast<double>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    if (wert <= static_cast<double>(std::numeric_limits<int64_t>::min()))
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(wert);
}

} // namespace

json agenten_typ_ansicht(SQLite::Statement& zeile) {
    const auto werkzeuge = optionale_text_spalte(zeile, 7);
    const auto budget = optionale_text_spalte(zeile, 9);
    const auto projekt = optionale_text_spalte(zeile, 1);
    json typ = json::object();
    typ["id"] = text_spalte(zeile, 0);
    typ["projekt_id"] = projekt ? json(*projekt) : json(nullptr);
    typ["name"] = text_spalte(zeile, 2);
    typ["beschreibung"] = text_spalte(zeile, 3);
    typ["system_text"] = text_spalte(zeile, 4);
    typ["anbieter"] = text_spalte(zeile, 5);
    typ["modell"] = text_spalte(zeile, 6);
    typ["werkzeuge"] = json_oder_null(werkzeuge);
    typ["rechte_modus"] = text_spalte(zeile, 8);
    typ["budget"] = json_oder_null(budget);
    typ["erstellt_at"] = text_spalte(zeile, 10);
    return typ;
}

std::optional<json> agenten_typ_nach_name(SQLite::Database& verbindung, const std::string& konto_id,
                                          const std::optional<std::string>& projekt_id,
                                          std::string_view name) {
    try {
        // The project's own type sorts first (`projekt_id IS NULL` is 0 for it).
        SQLite::Statement s(
            verbindung,
            fmt::format("SELECT {} FROM agenten_typen WHERE konto_id=?1 AND lower(name)=lower(?2) "
                        "AND (projekt_id IS NULL OR projekt_id=?3) ORDER BY projekt_id IS NULL "
                        "LIMIT 1",
                        TYP_SPALTEN));
        s.bind(1, konto_id);
        s.bind(2, lib::trimmen_unicode(name));
        if (projekt_id)
            s.bind(3, *projekt_id);
        else
            s.bind(3);
        if (!s.executeStep())
            return std::nullopt;
        return agenten_typ_ansicht(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

LaufVorgaben agenten_typ_aus_json(const json& typ) {
    LaufVorgaben v;
    v.anbieter = text_member(typ, "anbieter");
    v.modell = text_member(typ, "modell");
    const std::string anweisung = text_member(typ, "system_text");
    const std::string identitaet = fmt::format("Du bist der Agenten-Typ „{}“.", text_member(typ, "name"));
    v.system = anweisung.empty() ? identitaet : anweisung + "\n\n" + identitaet;
    if (!typ.is_object())
        return v;
    if (auto it = typ.find("rechte_modus"); it != typ.end() && it->is_string())
        v.rechte_modus = it->get<std::string>();
    if (auto it = typ.find("werkzeuge"); it != typ.end() && it->is_array()) {
        v.werkzeuge.emplace();
        for (const auto& w : *it)
            if (w.is_string())
                v.werkzeuge->push_back(w.get<std::string>());
    }
    if (auto b = typ.find("budget"); b != typ.end() && b->is_object())
        if (auto t = b->find("tokens"); t != b->end() && t->is_number())
            v.token_grenze = ganzzahl_saettigend(t->get<double>());
    return v;
}

} // namespace workflows
