// The chat's folder on the worker node and its mirror in the office area: the node's files come
// into the local workspace, a file the user changed here since the mirror wrote it stays.
#include <algorithm>

#include <fmt/format.h>

#include "buero/bereich.hpp"
#include "buero/datei.hpp"
#include "verwaltung/verwaltung.hpp"

#include "ordner.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero {

namespace {

std::string_view ohne_schraegstriche(std::string_view s) {
    while (!s.empty() && s.front() == '/')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

// A relative path of plain names and "." only (backslashes count as "/"); no root, drive or "..".
bool node_pfad_ok(std::string_view pfad) {
    std::string p(pfad);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.empty() || p.front() == '/' || (p.size() > 1 && p[1] == ':'))
        return false;
    size_t anfang = 0;
    while (anfang <= p.size()) {
        size_t ende = p.find('/', anfang);
        if (ende == std::string::npos)
            ende = p.size();
        if (std::string_view(p).substr(anfang, ende - anfang) == "..")
            return false;
        anfang = ende + 1;
    }
    return true;
}

} // namespace

std::optional<std::string> fester_node_wurzel(db::Datenbank::Sperre& db, const std::string& konto_id) {
    std::string w = lib::trimmen_unicode(db::einstellung_lesen(db.verbindung(), "node.wurzel").value_or(""));
    while (!w.empty() && w.back() == '/')
        w.pop_back();
    if (w.size() < 2 || w.front() != '/')
        return std::nullopt;
    if (lib::trimmen_unicode(db::einstellung_lesen(db.verbindung(), "node.konto").value_or("")) != konto_id)
        return std::nullopt;
    return w;
}

std::string node_chat_ordner(std::string_view konto_id, std::string_view chat_id) {
    return ordner::node_chat_ordner(verwaltung::sicherer_name(konto_id), verwaltung::sicherer_name(chat_id));
}

NodeOrdner node_arbeitsordner(db::Datenbank::Sperre& db, const std::string& konto_id,
                              const std::string& chat_id, const Arbeitskontext& kontext) {
    auto wurzel = fester_node_wurzel(db, konto_id);
    if (wurzel && kontext.art != Kontextart::keine) {
        if (kontext.projekt_id) {
            if (kontext.projekt_ordner && node_pfad_ok(*kontext.projekt_ordner)) {
                auto o = ohne_schraegstriche(*kontext.projekt_ordner);
                if (!o.empty())
                    return {*wurzel + "/" + std::string(o), NodeFall::projekt};
            }
        } else if (kontext.art == Kontextart::manager) {
            return {*wurzel, NodeFall::wurzel};
        }
    }
    return {node_chat_ordner(konto_id, chat_id), NodeFall::chat};
}

NodeOrdner arbeitsordner_bestimmen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                   const std::string& chat_id, const std::optional<ChatAgent>& agent) {
    Arbeitskontext k;
    if (agent) {
        k.art = agent->art == "manager" ? Kontextart::manager : Kontextart::andere;
        k.projekt_id = agent->projekt_id;
        k.projekt_ordner = agent->ordner;
    } else {
        try {
            auto& s = db.sql("SELECT lauf FROM chats WHERE id=?1 AND konto_id=?2");
            s.bind(1, chat_id);
            s.bind(2, konto_id);
            std::optional<std::string> lauf;
            if (s.executeStep() && !s.getColumn(0).isNull())
                lauf = s.getColumn(0).getString();
            s.reset();
            auto j = lauf ? nlohmann::json::parse(*lauf, nullptr, false) : nlohmann::json();
            if (j.is_object() && j.contains("rolle") && j["rolle"].is_string() && j.contains("projekt") &&
                j["projekt"].is_string()) {
                const std::string projekt = j["projekt"].get<std::string>();
                auto& p = db.sql("SELECT ordner FROM projekte WHERE id=?1 AND konto_id=?2");
                p.bind(1, projekt);
                p.bind(2, konto_id);
                if (p.executeStep() && !p.getColumn(0).isNull()) {
                    k.projekt_id = projekt;
                    k.projekt_ordner = p.getColumn(0).getString();
                    k.art = Kontextart::andere;
                }
                p.reset();
            }
        } catch (const std::exception&) {
            k = {};
        }
    }
    return node_arbeitsordner(db, konto_id, chat_id, k);
}

std::shared_ptr<const werkzeuge::Werkzeugort> node_ordner_befehl(db::Datenbank::Sperre& db,
                                                                 const std::string& node_pfad) {
    const std::string ersatz =
        lib::trimmen_unicode(db::einstellung_lesen(db.verbindung(), "node.attrappe_ordner").value_or(""));
    if (ersatz.empty())
        return nullptr;
    return werkzeuge::node::attrappe_bauen(ersatz, node_pfad);
}

namespace {

// The hashes of the files the mirror wrote, by path relative to the work folder.
constexpr const char* SPIEGEL_DATEI = ".zelta/node_spiegel.json";

json spiegel_lesen(const fs::path& ordner) {
    const auto text = lib::utf8_datei_lesen((ordner / SPIEGEL_DATEI).string());
    json j = text ? lib::json_fremd_lesen(*text) : json();
    return j.is_object() ? j : json::object();
}

void spiegel_schreiben(const werkzeuge::Werkzeugumgebung& u, const json& hashes) {
    (void)werkzeuge::datei_ersetzen(u, u.arbeitsordner / SPIEGEL_DATEI, hashes.dump(), true);
}

// The node place of the chat's folder; none while chat folders do not live on the node. The lock
// is released before the caller talks to the node.
std::shared_ptr<const werkzeuge::Werkzeugort>
node_ort(const ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& chat_id) {
    auto db = zustand.db();
    if (!node_aktiv(db))
        return nullptr;
    std::optional<ChatAgent> agent;
    try {
        agent = agent_des_chats(db, chat_id);
    } catch (const SQLite::Exception&) {
    }
    return node_ordner_befehl(db, arbeitsordner_bestimmen(db, konto_id, chat_id, agent).pfad);
}

// Takes one node file into the office area. A local file is replaced only while it still holds
// what the mirror wrote there; one the user made or changed stays. Whether the hashes changed.
bool uebernehmen(const werkzeuge::Werkzeugumgebung& u, const std::string& rel, const std::string& bytes,
                 json& hashes) {
    const auto r = werkzeuge::pfad_aufloesen(u, rel);
    if (r.index() != 0)
        return false;
    const fs::path& ziel = std::get<fs::path>(r);
    const std::string neu = basis::sha256_hex(bytes);
    uint64_t zuwachs = bytes.size();
    std::error_code ec;
    if (fs::exists(ziel, ec)) {
        auto lokal = datei_lesen(u, rel);
        if (fehler_von(lokal))
            return false;
        const std::string& alt = std::get<GeleseneDatei>(lokal).bytes;
        const std::string alt_hash = basis::sha256_hex(alt);
        if (alt_hash == neu) {
            const bool neu_vermerkt = !hashes.contains(rel) || hashes[rel] != neu;
            hashes[rel] = neu;
            return neu_vermerkt;
        }
        const auto it = hashes.find(rel);
        if (it == hashes.end() || !it->is_string() || it->get<std::string>() != alt_hash)
            return false;
        zuwachs = bytes.size() > alt.size() ? bytes.size() - alt.size() : 0;
    }
    if (werkzeuge::platz_pruefen(u, zuwachs) || werkzeuge::datei_ersetzen(u, ziel, bytes, true))
        return false;
    hashes[rel] = neu;
    return true;
}

bool spiegelbar(std::string_view rel) {
    return !rel.empty() && !rel.starts_with('/') && rel.find("..") == std::string_view::npos &&
           rel.find(':') == std::string_view::npos && !rel.starts_with(".zelta/");
}

} // namespace

void node_spiegeln(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                   const werkzeuge::Werkzeugumgebung& u, const std::string& chat_id) {
    const auto ort = node_ort(zustand, konto_id, chat_id);
    if (!ort)
        return;
    const auto liste = ort->alle_dateien();
    if (liste.index() != 0)
        return;
    json hashes = spiegel_lesen(u.arbeitsordner);
    bool geaendert = false;
    for (const auto& rel : std::get<0>(liste)) {
        if (!spiegelbar(rel))
            continue;
        const auto bytes = ort->bytes_lesen(rel);
        if (bytes.index() == 0)
            geaendert |= uebernehmen(u, rel, std::get<0>(bytes), hashes);
    }
    if (geaendert)
        spiegel_schreiben(u, hashes);
}

void node_datei_holen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                      const werkzeuge::Werkzeugumgebung& u, std::string_view pfad,
                      const std::optional<std::string>& chat_id) {
    if (!chat_id || chat_id->empty())
        return;
    // Files of released folders are never pulled.
    const auto rel = werkzeuge::relativer_pfad(pfad);
    if (rel.index() != 0 || !spiegelbar(std::get<0>(rel)))
        return;
    const auto ort = node_ort(zustand, konto_id, *chat_id);
    if (!ort)
        return;
    const auto bytes = ort->bytes_lesen(std::get<0>(rel));
    if (bytes.index() != 0)
        return;
    json hashes = spiegel_lesen(u.arbeitsordner);
    if (uebernehmen(u, std::get<0>(rel), std::get<0>(bytes), hashes))
        spiegel_schreiben(u, hashes);
}

} // namespace buero
