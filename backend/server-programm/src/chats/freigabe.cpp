// Tool calls of a running answer that wait for the user's consent: the waiter a tool step
// registers in the answer's registry entry, the list of open questions and the route that answers
// one.
#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <nlohmann/json.hpp>

namespace chats {

std::shared_ptr<ereignisse::FreigabeWarter> freigabe_anmelden(ereignisse::ServerZustand& zustand,
                                                              const std::string& chat_id,
                                                              const std::string& aufruf_id) {
    std::shared_ptr<ereignisse::Freigabetabelle> tabelle;
    {
        auto laeufe = zustand.laeufe->sperren();
        auto it = laeufe->find(chat_id);
        if (it == laeufe->end())
            return nullptr;
        tabelle = it->second.freigaben;
    }
    auto warter = std::make_shared<ereignisse::FreigabeWarter>();
    warter->chat_id = chat_id;
    std::lock_guard sperre(tabelle->mutex);
    tabelle->wert[aufruf_id] = warter;
    return warter;
}

std::vector<std::string> freigaben_offen(const ereignisse::LaufEintrag& eintrag) {
    std::vector<std::string> ids;
    std::lock_guard sperre(eintrag.freigaben->mutex);
    for (const auto& [id, warter] : eintrag.freigaben->wert)
        if (!warter.expired())
            ids.push_back(id);
    return ids;
}

// POST /api/v1/chats/{id}/freigabe
http::Antwort freigabe_beantworten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& chat_id = anfrage.param("id");
    auto koerper = http::json_koerper(anfrage);
    auto aufruf = koerper.is_object() ? koerper.find("aufruf_id") : koerper.end();
    auto erlauben = koerper.is_object() ? koerper.find("erlauben") : koerper.end();
    if (!koerper.is_object() || aufruf == koerper.end() || !aufruf->is_string() ||
        erlauben == koerper.end() || !erlauben->is_boolean())
        throw lib::TextFehler(422, "Ungültige Anfrage: „aufruf_id“ (Text) und „erlauben“ (ja/nein) fehlen.");
    ereignisse::FreigabeEntscheidung entscheidung;
    entscheidung.erlauben = erlauben->get<bool>();
    if (auto immer = koerper.find("immer"); immer != koerper.end()) {
        if (!immer->is_boolean() && !immer->is_null())
            throw lib::TextFehler(422, "Ungültige Anfrage: „immer“ muss ja oder nein sein.");
        // A refusal is never remembered as "always".
        entscheidung.immer = entscheidung.erlauben && immer->is_boolean() && immer->get<bool>();
    }
    if (auto grund = koerper.find("grund"); grund != koerper.end()) {
        if (grund->is_string())
            entscheidung.grund = grund->get<std::string>();
        else if (!grund->is_null())
            throw lib::TextFehler(422, "Ungültige Anfrage: „grund“ muss ein Text sein.");
    }
    {
        auto db = zustand.db();
        try {
            chat_laden(db, wer.konto.id, chat_id);
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    const auto vorbei = lib::Fehler(409, "freigabe_vorbei", "Diese Frage ist nicht mehr offen.");
    std::shared_ptr<ereignisse::Freigabetabelle> tabelle;
    {
        auto laeufe = zustand.laeufe->sperren();
        auto it = laeufe->find(chat_id);
        if (it == laeufe->end())
            throw vorbei;
        tabelle = it->second.freigaben;
    }
    std::weak_ptr<ereignisse::FreigabeWarter> eintrag;
    {
        // Taken out before it is answered, so of two answers to one question only one arrives.
        std::lock_guard sperre(tabelle->mutex);
        auto it = tabelle->wert.find(aufruf->get<std::string>());
        if (it == tabelle->wert.end())
            throw vorbei;
        eintrag = std::move(it->second);
        tabelle->wert.erase(it);
    }
    auto warter = eintrag.lock();
    if (!warter || (!warter->chat_id.empty() && warter->chat_id != chat_id))
        throw vorbei;
    try {
        warter->zusage.set_value(std::move(entscheidung));
    } catch (const std::future_error&) {
        throw vorbei;
    }
    return http::Antwort::json({{"ok", true}});
}

} // namespace chats
