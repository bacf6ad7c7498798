// The project guess for one chat from the evidence it carries: its manager, its parent chat, its
// run description, keywords in its title or first user message.
#include "projekte/chat_ordnung.hpp"

#include <SQLiteCpp/Statement.h>

#include "db/db.hpp"
#include "lib/lib.hpp"

namespace projekt_liste {

namespace {

std::optional<std::string> spalte_lesen(SQLite::Database& v, const char* sql, const std::string& wert) {
    SQLite::Statement s(v, sql);
    s.bind(1, wert);
    if (!s.executeStep())
        return std::nullopt;
    return db::optional_text(s.getColumn(0));
}

} // namespace

std::string ordner_schluessel(std::string_view pfad) {
    std::string p(pfad);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (auto stelle = p.rfind('/'); stelle != std::string::npos)
        p.erase(0, stelle + 1);
    return lib::klein_unicode(p);
}

ProjektIndex projekt_index(SQLite::Database& v, const std::string& konto_id,
                           const std::map<std::string, std::pair<std::string, std::string>>& projekte) {
    ProjektIndex index;
    for (const auto& [id, name_art] : projekte)
        if (name_art.second != "sammel") {
            index.ids.insert(id);
            index.namen.emplace(lib::klein_unicode(name_art.first), id);
        }
    SQLite::Statement s(v, "SELECT id, ordner FROM projekte WHERE konto_id=?1");
    s.bind(1, konto_id);
    while (s.executeStep()) {
        std::string id = s.getColumn(0).getString();
        if (!index.ids.contains(id))
            continue;
        std::string schluessel = ordner_schluessel(s.getColumn(1).getString());
        if (!schluessel.empty())
            index.ordner.emplace(std::move(schluessel), std::move(id));
    }
    return index;
}

std::optional<std::string> erste_nutzer_nachricht(SQLite::Database& v, const std::string& chat_id) {
    return spalte_lesen(
        v,
        "SELECT substr(text,1,600) FROM nachrichten WHERE chat_id=?1 AND rolle='nutzer' ORDER "
        "BY ts LIMIT 1",
        chat_id);
}

std::optional<std::string> stichwort_projekt_text(std::string text, const ProjektIndex& index) {
    return chat_ordnung::stichwort_projekt(text, index);
}

std::optional<std::string> projekt_raten(const ProjektIndex& index, SQLite::Database& v,
                                         const std::string& chat_id) {
    std::string titel;
    std::optional<std::string> lauf_text, manager, eltern;
    {
        SQLite::Statement s(
            v, "SELECT COALESCE(titel,''), lauf, manager_id, eltern_chat_id FROM chats WHERE id=?1");
        s.bind(1, chat_id);
        if (!s.executeStep())
            return std::nullopt;
        titel = s.getColumn(0).getString();
        lauf_text = db::optional_text(s.getColumn(1));
        manager = db::optional_text(s.getColumn(2));
        eltern = db::optional_text(s.getColumn(3));
    }
    const auto bekannt = [&](const std::optional<std::string>& p) { return p && index.ids.contains(*p); };
    if (manager)
        if (auto p = spalte_lesen(v, "SELECT projekt_id FROM agenten WHERE id=?1", *manager); bekannt(p))
            return p;
    if (eltern)
        if (auto p = spalte_lesen(v, "SELECT projekt_id FROM chats WHERE id=?1", *eltern); bekannt(p))
            return p;
    if (lauf_text) {
        auto lauf = nlohmann::json::parse(*lauf_text, nullptr, false);
        if (lauf.is_object()) {
            if (auto it = lauf.find("projekt");
                it != lauf.end() && it->is_string() && index.ids.contains(it->get<std::string>()))
                return it->get<std::string>();
            for (const char* glied : {"node_ordner", "ordner", "arbeitsordner", "cwd"}) {
                auto it = lauf.find(glied);
                if (it == lauf.end() || !it->is_string())
                    continue;
                if (auto f = index.ordner.find(ordner_schluessel(it->get<std::string>()));
                    f != index.ordner.end())
                    return f->second;
            }
        }
    }
    if (auto p = chat_ordnung::stichwort_projekt(titel, index))
        return p;
    auto text = erste_nutzer_nachricht(v, chat_id);
    if (!text)
        return std::nullopt;
    return chat_ordnung::stichwort_projekt(*text, index);
}

} // namespace projekt_liste
