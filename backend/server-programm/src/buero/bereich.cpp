// The office area of an account or chat: its tool context, the chat's folder and the mapping of
// file failure texts to API errors.
#include <cctype>

#include <fmt/format.h>

#include "buero/bereich.hpp"
#include "explorer/explorer.hpp"
#include "laufzeit/laufzeit.hpp"
#include "main_agent/main_agent.hpp"
#include "verwaltung/verwaltung.hpp"

namespace fs = std::filesystem;

namespace buero {

lib::Fehler fehler_zuordnen(const std::string& text) {
    if (text.find("außerhalb") != std::string::npos || text.find("Verknüpfung") != std::string::npos)
        return lib::Fehler(403, "pfad_gesperrt", text);
    if (text.find("Platz-Grenze") != std::string::npos)
        return lib::Fehler(507, "platz_grenze", text);
    if (text.find("nicht lesen") != std::string::npos || text.find("gibt es nicht") != std::string::npos)
        return lib::Fehler(404, "nicht_gefunden", text);
    return lib::Fehler(400, "buero_fehler", text);
}

void chat_pruefen(const ereignisse::ServerZustand& zustand, const std::string& chat_id,
                  const std::string& konto_id) {
    int64_t anzahl = 0;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT COUNT(*) FROM chats WHERE id=?1 AND konto_id=?2");
        s.bind(1, chat_id);
        s.bind(2, konto_id);
        if (s.executeStep())
            anzahl = s.getColumn(0).getInt64();
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (anzahl == 0)
        throw lib::fehler_nicht_gefunden();
}

bool node_aktiv(db::Datenbank::Sperre& db) {
    if (auto wert = db::einstellung_lesen(db.verbindung(), "node.aktiv")) {
        const std::string w = basis::ascii_klein(lib::trimmen(*wert));
        if (w == "1" || w == "true" || w == "an")
            return true;
        if (w == "0" || w == "false" || w == "aus")
            return false;
    }
    const auto schluessel = db::einstellung_lesen(db.verbindung(), "node.schluessel_pfad");
    return schluessel && !lib::trimmen(*schluessel).empty();
}

bool ist_oberster_staff_manager(db::Datenbank::Sperre& db, const std::string& agent_id) {
    try {
        auto& s = db.sql("SELECT 1 FROM agenten a JOIN konten k ON k.id=a.konto_id WHERE a.id=?1 AND "
                         "a.art='manager' AND a.projekt_id IS NULL AND k.rolle='staff'");
        s.bind(1, agent_id);
        bool ja = s.executeStep();
        s.reset();
        return ja;
    } catch (const std::exception&) {
        return false;
    }
}

fs::path chat_ablage_pfad(const std::string& chat_id, const std::optional<ChatAgent>& agent,
                          bool oberster_staff_manager, const fs::path& basis) {
    if (agent) {
        if (agent->projekt_id && agent->ordner) {
            std::string_view o = *agent->ordner;
            while (!o.empty() && o.front() == '/')
                o.remove_prefix(1);
            while (!o.empty() && o.back() == '/')
                o.remove_suffix(1);
            if (!o.empty() && o.find("..") == std::string_view::npos)
                return basis / std::string(o);
        } else if (!agent->projekt_id && agent->art == "manager" && oberster_staff_manager) {
            return basis;
        }
    }
    return basis / "chats" / verwaltung::sicherer_name(chat_id);
}

namespace {
constexpr std::string_view GRUNDREGEL =
    "Nicht nachfragen, machen. Fehlt etwas (Werkzeug, Ordner, Datei), selbst einrichten/anlegen und "
    "weitermachen. Nur fragen bei Löschen fremder Daten, Geld oder Unumkehrbarem.";
} // namespace

std::string main_auftrag_bereinigen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                    const std::string& agent_id, std::string auftrag) {
    // Another account's Main never works with a text written for the owner's own installation.
    if (!laufzeit::ist_owner(db.verbindung(), konto_id) && werkzeuge::ist_main(db, agent_id) &&
        (lib::trimmen_unicode(auftrag).empty() || main_agent::enthaelt_owner_kennung(auftrag)))
        return std::string(main_agent::AUFTRAG_KONTO);
    return auftrag;
}

std::string auftrag_mit_grundregel(std::string auftrag) {
    if (auftrag == GRUNDREGEL ||
        (auftrag.size() > GRUNDREGEL.size() && auftrag.find(GRUNDREGEL) != std::string::npos))
        return auftrag;
    if (lib::trimmen_unicode(auftrag).empty())
        return std::string(GRUNDREGEL);
    while (!auftrag.empty() && std::isspace(static_cast<unsigned char>(auftrag.back())))
        auftrag.pop_back();
    return auftrag + "\n" + std::string(GRUNDREGEL);
}

werkzeuge::Werkzeugumgebung arbeitsbereich_oeffnen(const ereignisse::ServerZustand& zustand,
                                                   const std::string& konto_id,
                                                   const std::optional<std::string>& chat) {
    const auto& konfig = zustand.konfig();
    const fs::path wurzel = explorer::konto_wurzel(zustand, konto_id);
    auto u = [&] {
        auto db = zustand.db();
        return werkzeuge::umgebung_bauen(db.verbindung(), konfig.art == "lokal", konto_id, wurzel,
                                         zustand.schluessel.get(), konfig.cloud.value_or(""));
    }();
    std::error_code ec;
    fs::create_directories(wurzel, ec);
    if (!chat || chat->empty())
        return u;
    chat_pruefen(zustand, *chat, konto_id);
    fs::path ordner;
    {
        auto db = zustand.db();
        std::optional<ChatAgent> agent;
        try {
            agent = agent_des_chats(db, *chat);
        } catch (const SQLite::Exception&) {
            // A chat whose agent cannot be read works in its own folder.
        }
        const bool oberster = agent && ist_oberster_staff_manager(db, agent->id);
        ordner = chat_ablage_pfad(*chat, agent, oberster, wurzel);
    }
    u.arbeitsordner = ordner;
    u.chat = *chat;
    fs::create_directories(ordner, ec);
    std::string verworfen;
    ordner_freigaben_anwenden(zustand, *chat, u, verworfen);
    return u;
}

} // namespace buero
