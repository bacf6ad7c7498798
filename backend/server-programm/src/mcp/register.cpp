// The MCP servers of an account in table mcp_server: the routes to list, create, switch single tools
// of, test and delete them, the server test with its stored lists, the tool lookup and connection
// data for a call, the MCP branch of the extension tool executor and the tools offered to chats.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"
#include "mcp/kanal.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace mcp {

namespace {

using nlohmann::json;
using Sperre = db::Datenbank::Sperre;

constexpr const char* SPALTEN =
    "id, projekt_id, plugin_id, name, art, befehl, adresse, umgebung_namen, werkzeuge, "
    "ressourcen, aus, zustand, meldung, geprueft_at, erstellt_at";

std::string kompakt(const json& wert) {
    return wert.dump(-1, ' ', false, json::error_handler_t::replace);
}

json json_spalte(SQLite::Statement& s, int stelle) {
    auto spalte = s.getColumn(stelle);
    if (spalte.isNull())
        return nullptr;
    if (!spalte.isText())
        throw SQLite::Exception("Spalte ist kein Text");
    json wert = lib::json_fremd_lesen(spalte.getString());
    return wert.is_discarded() ? json(nullptr) : wert;
}

json text_oder_null(SQLite::Statement& s, int stelle) {
    auto spalte = s.getColumn(stelle);
    return spalte.isNull() ? json(nullptr) : json(spalte.getString());
}

std::string text_pflicht(SQLite::Statement& s, int stelle) {
    auto spalte = s.getColumn(stelle);
    if (spalte.isNull())
        throw SQLite::Exception("Spalte ist NULL");
    return spalte.getString();
}

std::vector<std::string> textliste(const json& wert) {
    std::vector<std::string> liste;
    if (wert.is_array())
        for (const auto& e : wert)
            if (e.is_string())
                liste.push_back(e.get<std::string>());
    return liste;
}

// Only a list of texts and nothing else counts.
std::optional<std::vector<std::string>> nur_textliste(std::string_view text) {
    json wert = lib::json_fremd_lesen(text);
    if (!wert.is_array())
        return std::nullopt;
    std::vector<std::string> liste;
    for (const auto& e : wert) {
        if (!e.is_string())
            return std::nullopt;
        liste.push_back(e.get<std::string>());
    }
    return liste;
}

json werkzeug_ansicht(const json& gespeichert, const std::vector<std::string>& aus) {
    json v = {{"name", nullptr}, {"beschreibung", nullptr}, {"lesend", nullptr}, {"an", true}};
    if (!gespeichert.is_object())
        return v;
    for (const char* k : {"name", "beschreibung", "lesend"})
        if (auto i = gespeichert.find(k); i != gespeichert.end())
            v[k] = *i;
    if (v["name"].is_string())
        v["an"] = std::find(aus.begin(), aus.end(), v["name"].get<std::string>()) == aus.end();
    return v;
}

json server_ansicht(SQLite::Statement& s) {
    auto aus = textliste(json_spalte(s, 10));
    json werkzeuge = json::array();
    if (auto liste = json_spalte(s, 8); liste.is_array())
        for (const auto& w : liste)
            werkzeuge.push_back(werkzeug_ansicht(w, aus));
    return json{{"id", text_pflicht(s, 0)},
                {"projekt_id", text_oder_null(s, 1)},
                {"plugin_id", text_oder_null(s, 2)},
                {"name", text_pflicht(s, 3)},
                {"art", text_pflicht(s, 4)},
                {"befehl", json_spalte(s, 5)},
                {"adresse", text_oder_null(s, 6)},
                {"umgebung_namen", json_spalte(s, 7)},
                {"werkzeuge", std::move(werkzeuge)},
                {"ressourcen", json_spalte(s, 9)},
                {"zustand", text_pflicht(s, 11)},
                {"meldung", text_oder_null(s, 12)},
                {"geprueft_at", text_oder_null(s, 13)},
                {"erstellt_at", text_pflicht(s, 14)}};
}

json ansicht_lesen(Sperre& db, const std::string& id) {
    try {
        auto& s = db.sql(fmt::format("SELECT {} FROM mcp_server WHERE id=?1", SPALTEN));
        s.bind(1, id);
        if (!s.executeStep())
            throw lib::datenbank_fehler("keine Zeile");
        return server_ansicht(s);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

bool name_gueltig(const std::string& name) {
    if (name.empty() || name.size() > 40)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
    return true;
}

bool name_belegt(Sperre& db, const std::string& konto_id, const std::string& name,
                 const std::optional<std::string>& projekt_id) {
    auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM mcp_server WHERE konto_id=?1 AND name=?2 AND "
                     "COALESCE(projekt_id,'')=COALESCE(?3,''))");
    s.bind(1, konto_id);
    s.bind(2, name);
    db::binden(s, 3, projekt_id);
    s.executeStep();
    return s.getColumn(0).getInt() != 0;
}

bool intern_erlaubt(const ereignisse::ServerZustand& zustand, Sperre& db) {
    auto wert = db::einstellung_lesen(db.verbindung(), "mcp.interne_ziele");
    if (wert == "1")
        return true;
    if (wert == "0")
        return false;
    return zustand.konfig().art == "lokal";
}

// --- routes ---

// The row of the account's server, the statement standing on it; 404 when there is none.
SQLite::Statement& eigene_zeile(Sperre& db, const std::string& sql, const std::string& id,
                                const std::string& konto_id) {
    auto& s = db.sql(sql);
    s.bind(1, id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return s;
}

http::Antwort server_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    json server = json::array();
    try {
        auto& s = db.sql(fmt::format(
            "SELECT {} FROM mcp_server WHERE konto_id=?1 ORDER BY projekt_id IS NOT NULL, name", SPALTEN));
        s.bind(1, wer.konto.id);
        while (s.executeStep())
            server.push_back(server_ansicht(s));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    bool darf = kontrolle::befehle_erlaubt(zustand, db, wer.konto.id);
    return http::Antwort::json({{"darf_stdio", darf}, {"server", std::move(server)}});
}

// The JSON body reader of these routes: members of the wrong type are refused before any work.
void typ_pruefen(const json& k, const char* name, bool (json::*pruefung)() const noexcept, bool null_ok) {
    auto i = k.find(name);
    if (i == k.end() || (null_ok && i->is_null()))
        return;
    if (!((*i).*pruefung)())
        throw lib::TextFehler(422, fmt::format("Feld „{}“ hat den falschen Typ.", name));
}

http::Antwort server_neu(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json k = http::json_koerper(anfrage);
    if (!k.is_object())
        throw lib::TextFehler(422, "Der Inhalt muss ein JSON-Objekt sein.");
    for (const char* pflicht : {"name", "art"})
        if (!k.contains(pflicht))
            throw lib::TextFehler(422, fmt::format("Feld „{}“ fehlt.", pflicht));
    typ_pruefen(k, "name", &json::is_string, false);
    typ_pruefen(k, "art", &json::is_string, false);
    typ_pruefen(k, "adresse", &json::is_string, true);
    typ_pruefen(k, "umgebung", &json::is_object, false);
    typ_pruefen(k, "projekt_id", &json::is_string, true);

    McpAnlage anlage;
    anlage.name = k["name"].get<std::string>();
    anlage.art = k["art"].get<std::string>();
    if (auto a = k.find("adresse"); a != k.end() && a->is_string())
        anlage.adresse = a->get<std::string>();
    if (auto p = k.find("projekt_id"); p != k.end() && p->is_string())
        anlage.projekt_id = p->get<std::string>();
    anlage.befehl = befehl_zerlegen(k.value("befehl", json(nullptr)));
    if (auto u = k.find("umgebung"); u != k.end())
        for (const auto& [name, wert] : u->items()) {
            std::string n = lib::trimmen_unicode(name);
            if (!n.empty())
                anlage.umgebung[n] = wert; // the name that sorts last wins
        }

    auto db = zustand.db();
    std::string id = server_anlegen(zustand, db, wer.konto.id, anlage);
    verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto.id, "mcp_neu", anlage.name,
                               std::nullopt);
    return http::Antwort::json(ansicht_lesen(db, id), 201);
}

http::Antwort werkzeug_schalten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    json k = http::json_koerper(anfrage);
    if (!k.is_object() || !k.contains("werkzeug") || !k.contains("an"))
        throw lib::TextFehler(422, "Felder „werkzeug“ und „an“ werden gebraucht.");
    typ_pruefen(k, "werkzeug", &json::is_string, false);
    typ_pruefen(k, "an", &json::is_boolean, false);
    const std::string werkzeug = k["werkzeug"].get<std::string>();
    const bool an = k["an"].get<bool>();

    auto db = zustand.db();
    try {
        auto& s =
            eigene_zeile(db, "SELECT aus FROM mcp_server WHERE id=?1 AND konto_id=?2", id, wer.konto.id);
        auto aus = nur_textliste(s.getColumn(0).getString()).value_or(std::vector<std::string>{});
        s.reset();
        std::erase(aus, werkzeug);
        if (!an)
            aus.push_back(werkzeug);
        auto& u = db.sql("UPDATE mcp_server SET aus=?1 WHERE id=?2");
        u.bind(1, kompakt(json(aus)));
        u.bind(2, id);
        u.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json(ansicht_lesen(db, id));
}

http::Antwort server_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    auto db = zustand.db();
    try {
        auto& s = eigene_zeile(db, "SELECT plugin_id FROM mcp_server WHERE id=?1 AND konto_id=?2", id,
                               wer.konto.id);
        bool plugin = !s.getColumn(0).isNull();
        s.reset();
        if (plugin)
            throw lib::Fehler(409, "gehoert_zu_plugin",
                              "Dieser Server gehört zu einem Plugin – bitte das Plugin ausschalten.");
        auto& d = db.sql("DELETE FROM mcp_server WHERE id=?1");
        d.bind(1, id);
        d.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    verbindung_vergessen(id);
    return http::Antwort::json({{"ok", true}});
}

http::Antwort server_testen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    {
        auto db = zustand.db();
        try {
            eigene_zeile(db, "SELECT 1 FROM mcp_server WHERE id=?1 AND konto_id=?2", id, wer.konto.id)
                .reset();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    auto fehler = server_pruefen(zustand, wer.konto.id, id);
    auto db = zustand.db();
    json ansicht = ansicht_lesen(db, id);
    ansicht["ok"] = !fehler.has_value();
    return http::Antwort::json(ansicht);
}

// --- the test ---

struct Listen {
    std::vector<McpWerkzeug> werkzeuge;
    json ressourcen = json::array();
    json server_info;
};

Ausgang<Listen> listen_holen(McpKanal& kanal) {
    Listen l;
    std::optional<std::string> cursor;
    for (int seite = 0; seite < 20; ++seite) {
        json params = cursor ? json{{"cursor", *cursor}} : json::object();
        auto r = rpc_anfrage(kanal, "tools/list", params, grenzen().kurz, 20);
        if (!r.ok())
            return Ausgang<Listen>::schlecht(r.fehler);
        const json& e = *r.wert;
        if (e.is_object())
            if (auto t = e.find("tools"); t != e.end() && t->is_array())
                for (const auto& w : *t)
                    if (auto gelesen = werkzeug_lesen(w))
                        l.werkzeuge.push_back(std::move(*gelesen));
        cursor.reset();
        if (e.is_object())
            if (auto c = e.find("nextCursor"); c != e.end() && c->is_string())
                cursor = c->get<std::string>();
        if (!cursor)
            break;
    }
    if (kanal.capabilities.is_object() && kanal.capabilities.contains("resources")) {
        auto r = rpc_anfrage(kanal, "resources/list", json::object(), grenzen().kurz, 20);
        if (r.ok() && r.wert->is_object())
            if (auto liste = r.wert->find("resources"); liste != r.wert->end() && liste->is_array())
                for (const auto& e : *liste) {
                    auto feld = [&](const char* n) {
                        if (!e.is_object())
                            return json(nullptr);
                        auto i = e.find(n);
                        return i == e.end() ? json(nullptr) : *i;
                    };
                    l.ressourcen.push_back({{"beschreibung", feld("description")},
                                            {"name", feld("name")},
                                            {"uri", feld("uri")}});
                }
    }
    l.server_info = kanal.server_info;
    return Ausgang<Listen>::gut(std::move(l));
}

Ausgang<Listen> server_abfragen(const std::string& id, const std::string& name,
                                const McpVerbindung& verbindung) {
    auto slot = verbindung_holen(id);
    Slot::Halter halter(*slot);
    halter.kanal().reset();
    auto kanal = verbindung_sichern(halter.kanal(), name, verbindung);
    if (!kanal.ok())
        return Ausgang<Listen>::schlecht(kanal.fehler);
    auto listen = listen_holen(**kanal.wert);
    if (!listen.ok())
        halter.kanal().reset();
    return listen;
}

std::string info_text(const json& info, const char* name) {
    if (!info.is_object())
        return {};
    auto i = info.find(name);
    return i != info.end() && i->is_string() ? i->get<std::string>() : std::string();
}

} // namespace

http::Router router() {
    http::Router r;
    http::RoutenOptionen blockierend{.blockierend = true};
    r.route("GET", "/api/v1/mcp", server_liste);
    r.route("POST", "/api/v1/mcp", server_neu);
    r.route("PATCH", "/api/v1/mcp/{id}", werkzeug_schalten);
    r.route("DELETE", "/api/v1/mcp/{id}", server_loeschen);
    r.route("POST", "/api/v1/mcp/{id}/testen", server_testen, blockierend);
    return r;
}

std::vector<std::string> befehl_zerlegen(const json& wert) {
    std::vector<std::string> liste;
    if (wert.is_array()) {
        for (const auto& e : wert)
            if (e.is_string() && !e.get_ref<const std::string&>().empty())
                liste.push_back(e.get<std::string>());
        return liste;
    }
    if (!wert.is_string())
        return liste;
    const std::string& text = wert.get_ref<const std::string&>();
    std::string wort;
    bool in_quote = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t n = lib::utf8_folge(rest);
        if (n == 0)
            n = 1;
        std::string_view zeichen = rest.substr(0, n);
        rest.remove_prefix(n);
        if (zeichen == "\"") {
            in_quote = !in_quote;
        } else if (!in_quote && lib::trimmen_unicode(zeichen).empty()) {
            if (!wort.empty())
                liste.push_back(std::move(wort));
            wort.clear();
        } else {
            wort.append(zeichen);
        }
    }
    if (!wort.empty())
        liste.push_back(std::move(wort));
    return liste;
}

std::string server_anlegen(const ereignisse::ServerZustand& zustand, Sperre& db, const std::string& konto_id,
                           const McpAnlage& anlage) {
    const std::string name = lib::trimmen_unicode(anlage.name);
    if (!name_gueltig(name))
        throw lib::fehler_ungueltig("name_ungueltig",
                                    "Name: nur Buchstaben a–z, Zahlen, - und _ (höchstens 40).");
    std::string adresse;
    if (anlage.art == "http") {
        adresse = lib::trimmen_unicode(anlage.adresse.value_or(""));
        if (!adresse.starts_with("http://") && !adresse.starts_with("https://"))
            throw lib::fehler_ungueltig("adresse_ungueltig",
                                        "Adresse muss mit http:// oder https:// beginnen.");
    } else if (anlage.art == "stdio") {
        if (anlage.befehl.empty())
            throw lib::fehler_ungueltig("befehl_fehlt", "Bitte den Befehl angeben (z. B. node server.js).");
        if (!kontrolle::befehle_erlaubt(zustand, db, konto_id))
            throw lib::Fehler(
                403, "mcp_stdio_nur_staff",
                "Auf dem Server dürfen nur Staff-Konten Befehls-Server (stdio) anlegen. Adresse "
                "(HTTP) geht für alle.");
    } else {
        throw lib::fehler_ungueltig("art_ungueltig", "Art: stdio (Befehl) oder http (Adresse).");
    }
    try {
        if (anlage.projekt_id) {
            auto& s = db.sql("SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2");
            s.bind(1, *anlage.projekt_id);
            s.bind(2, konto_id);
            if (!s.executeStep())
                throw lib::fehler_nicht_gefunden();
        }
        if (name_belegt(db, konto_id, name, anlage.projekt_id))
            throw lib::Fehler(409, "name_vergeben", "Einen MCP-Server mit diesem Namen gibt es schon.");

        json namen = json::array();
        json werte = json::object();
        for (const auto& [n, w] : anlage.umgebung) {
            namen.push_back(n);
            werte[n] = w.is_string() ? w : json(kompakt(w));
        }
        std::optional<std::string> umgebung;
        if (!anlage.umgebung.empty())
            umgebung = geheim::versiegeln(*zustand.schluessel, kompakt(werte));
        const std::string id = lib::zufall_kennung(8);
        std::optional<std::string> befehl, adresse_spalte;
        if (anlage.art == "stdio")
            befehl = kompakt(json(anlage.befehl));
        else
            adresse_spalte = adresse;
        auto& s =
            db.sql("INSERT INTO mcp_server(id, konto_id, projekt_id, plugin_id, name, art, befehl, adresse, "
                   "ordner, umgebung, umgebung_namen, erstellt_at) VALUES "
                   "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
        s.bind(1, id);
        s.bind(2, konto_id);
        db::binden(s, 3, anlage.projekt_id);
        db::binden(s, 4, anlage.plugin_id);
        s.bind(5, name);
        s.bind(6, anlage.art);
        db::binden(s, 7, befehl);
        db::binden(s, 8, adresse_spalte);
        db::binden(s, 9, anlage.ordner);
        db::binden(s, 10, umgebung);
        s.bind(11, kompakt(namen));
        s.bind(12, lib::jetzt_text());
        s.exec();
        return id;
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

std::optional<McpWerkzeug> werkzeug_lesen(const json& e) {
    if (!e.is_object())
        return std::nullopt;
    auto n = e.find("name");
    if (n == e.end() || !n->is_string())
        return std::nullopt;
    McpWerkzeug w;
    w.name = n->get<std::string>();
    if (auto d = e.find("description"); d != e.end() && d->is_string())
        w.beschreibung = d->get<std::string>();
    else if (auto t = e.find("title"); t != e.end() && t->is_string())
        w.beschreibung = t->get<std::string>();
    if (auto s = e.find("inputSchema"); s != e.end() && s->is_object())
        w.schema = *s;
    else
        w.schema = {{"type", "object"}};
    static const json::json_pointer hinweis("/annotations/readOnlyHint");
    w.lesend = e.contains(hinweis) && e.at(hinweis).is_boolean() && e.at(hinweis).get<bool>();
    return w;
}

json werkzeug_als_json(const McpWerkzeug& w) {
    return {{"beschreibung", w.beschreibung}, {"lesend", w.lesend}, {"name", w.name}, {"schema", w.schema}};
}

std::optional<McpWerkzeug> werkzeug_aus_json(const json& e) {
    if (!e.is_object())
        return std::nullopt;
    auto n = e.find("name");
    if (n == e.end() || !n->is_string())
        return std::nullopt;
    McpWerkzeug w;
    w.name = n->get<std::string>();
    if (auto d = e.find("beschreibung"); d != e.end() && d->is_string())
        w.beschreibung = d->get<std::string>();
    if (auto s = e.find("schema"); s != e.end() && s->is_object())
        w.schema = *s;
    else
        w.schema = {{"type", "object"}};
    if (auto l = e.find("lesend"); l != e.end() && l->is_boolean())
        w.lesend = l->get<bool>();
    return w;
}

std::string werkzeug_name_bauen(std::string_view server, std::string_view werkzeug) {
    auto reinigen = [](std::string_view text, std::string& aus) {
        while (!text.empty()) {
            size_t n = std::max<size_t>(lib::utf8_folge(text), 1);
            char c = text[0];
            if (n == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
                aus += c;
            else
                aus += '_';
            text.remove_prefix(n);
        }
    };
    std::string name = "mcp__";
    reinigen(server, name);
    name += "__";
    reinigen(werkzeug, name);
    if (name.size() > 64)
        name.resize(64);
    return name;
}

std::optional<std::string> server_pruefen(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id, const std::string& server_id) {
    auto geladen = server_verbindung_laden(zustand, konto_id, server_id);
    if (!geladen.ok())
        return geladen.fehler;
    auto listen = server_abfragen(server_id, geladen.wert->first, geladen.wert->second);
    const std::string zeit = lib::jetzt_text();
    auto db = zustand.db();
    try {
        if (listen.ok()) {
            json werkzeuge = json::array();
            for (const auto& w : listen.wert->werkzeuge)
                werkzeuge.push_back(werkzeug_als_json(w));
            std::string meldung = lib::trimmen_unicode(info_text(listen.wert->server_info, "name") + " " +
                                                       info_text(listen.wert->server_info, "version"));
            auto& s = db.sql("UPDATE mcp_server SET werkzeuge=?1, ressourcen=?2, zustand='ok', meldung=?3, "
                             "geprueft_at=?4 WHERE id=?5");
            s.bind(1, kompakt(werkzeuge));
            s.bind(2, kompakt(listen.wert->ressourcen));
            db::binden(s, 3, meldung.empty() ? std::nullopt : std::optional<std::string>(meldung));
            s.bind(4, zeit);
            s.bind(5, server_id);
            s.exec();
        } else {
            auto& s =
                db.sql("UPDATE mcp_server SET zustand='fehler', meldung=?1, geprueft_at=?2 WHERE id=?3");
            s.bind(1, geheim::geheimnisse_schwaerzen(listen.fehler));
            s.bind(2, zeit);
            s.bind(3, server_id);
            s.exec();
        }
    } catch (const SQLite::Exception&) {
    }
    if (listen.ok())
        return std::nullopt;
    return geheim::geheimnisse_schwaerzen(listen.fehler);
}

std::optional<std::string> server_werkzeug_suchen(Sperre& db, const std::string& konto_id,
                                                  const std::string& server_id, const std::string& werkzeug) {
    std::string werkzeuge, aus, zustand;
    try {
        auto& s = db.sql("SELECT werkzeuge, aus, zustand FROM mcp_server WHERE id=?1 AND konto_id=?2");
        s.bind(1, server_id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            return "Dieser MCP-Server ist nicht mehr da.";
        werkzeuge = s.getColumn(0).getString();
        aus = s.getColumn(1).getString();
        zustand = s.getColumn(2).getString();
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
    auto aus_liste = nur_textliste(aus).value_or(std::vector<std::string>{});
    if (std::find(aus_liste.begin(), aus_liste.end(), werkzeug) != aus_liste.end())
        return fmt::format("Das MCP-Werkzeug „{}“ ist ausgeschaltet.", werkzeug);
    bool da = false;
    if (json liste = lib::json_fremd_lesen(werkzeuge); liste.is_array())
        for (const auto& e : liste)
            if (e.is_object())
                if (auto n = e.find("name"); n != e.end() && n->is_string() && *n == werkzeug)
                    da = true;
    if (!da || zustand == "neu")
        return fmt::format("Das MCP-Werkzeug „{}“ gibt es nicht (Verbindung testen?).", werkzeug);
    return std::nullopt;
}

Ausgang<std::pair<std::string, McpVerbindung>>
server_verbindung_laden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& server_id) {
    using R = Ausgang<std::pair<std::string, McpVerbindung>>;
    auto db = zustand.db();
    std::string name, art;
    std::optional<std::string> befehl, adresse, ordner, umgebung;
    try {
        auto& s =
            db.sql("SELECT name, art, befehl, adresse, ordner, umgebung FROM mcp_server WHERE id=?1 AND "
                   "konto_id=?2");
        s.bind(1, server_id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            return R::schlecht("MCP-Server gibt es nicht mehr.");
        name = s.getColumn(0).getString();
        art = s.getColumn(1).getString();
        auto opt = [&](int i) {
            auto c = s.getColumn(i);
            return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
        };
        befehl = opt(2);
        adresse = opt(3);
        ordner = opt(4);
        umgebung = opt(5);
    } catch (const SQLite::Exception& e) {
        return R::schlecht(e.what());
    }
    Paare paare;
    if (umgebung) {
        // A server whose stored values cannot be opened is not contacted without them.
        auto offen = geheim::oeffnen(*zustand.schluessel, *umgebung);
        json wert =
            offen ? lib::json_fremd_lesen(lib::trimmen_unicode(*offen)) : json(json::value_t::discarded);
        bool gut = wert.is_object();
        if (gut)
            for (const auto& [n, w] : wert.items())
                gut = gut && w.is_string();
        if (!gut)
            return R::schlecht(fmt::format("MCP-Server „{}“: gespeicherte Werte lassen sich nicht öffnen – "
                                           "bitte den Server neu anlegen.",
                                           name));
        for (const auto& [n, w] : wert.items())
            paare.emplace_back(n, w.get<std::string>());
    }
    McpVerbindung v;
    if (art == "stdio") {
        StdioDaten d;
        if (befehl)
            if (auto liste = nur_textliste(*befehl))
                d.befehl = std::move(*liste);
        d.umgebung = std::move(paare);
        d.ordner = ordner ? std::filesystem::path(*ordner)
                          : agent::arbeitsordner_wurzel(zustand.konfig(), std::nullopt) / konto_id;
        v.daten = std::move(d);
    } else {
        HttpDaten d;
        d.adresse = adresse.value_or("");
        d.umgebung = std::move(paare);
        d.intern_erlaubt = intern_erlaubt(zustand, db);
        v.daten = std::move(d);
    }
    return R::gut({std::move(name), std::move(v)});
}

std::vector<McpChatWerkzeug> werkzeuge_fuer_chat(Sperre& db, const std::string& konto_id,
                                                 const std::optional<std::string>& projekt_id) {
    std::vector<McpChatWerkzeug> liste;
    try {
        auto& s =
            db.sql("SELECT id, name, werkzeuge, aus FROM mcp_server WHERE konto_id=?1 AND zustand='ok' AND "
                   "(projekt_id IS NULL OR projekt_id=?2) ORDER BY name");
        s.bind(1, konto_id);
        db::binden(s, 2, projekt_id);
        while (s.executeStep()) {
            if (!s.getColumn(0).isText() || !s.getColumn(1).isText() || !s.getColumn(2).isText() ||
                !s.getColumn(3).isText())
                continue;
            std::string id = s.getColumn(0).getString(), name = s.getColumn(1).getString();
            auto aus = nur_textliste(s.getColumn(3).getString()).value_or(std::vector<std::string>{});
            json werkzeuge = lib::json_fremd_lesen(s.getColumn(2).getString());
            if (!werkzeuge.is_array())
                continue;
            for (const auto& e : werkzeuge) {
                auto w = werkzeug_aus_json(e);
                if (!w || std::find(aus.begin(), aus.end(), w->name) != aus.end())
                    continue;
                liste.push_back({id, name, std::move(*w)});
            }
        }
    } catch (const SQLite::Exception&) {
    }
    return liste;
}

std::pair<bool, std::string> werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand,
                                                 const std::string& konto_id, const std::string& server_id,
                                                 const std::string& werkzeug, const json& argumente,
                                                 const Abbruch& abbruch) {
    try {
        {
            auto db = zustand.db();
            if (auto f = server_werkzeug_suchen(db, konto_id, server_id, werkzeug))
                return {true, *f};
        }
        auto geladen = server_verbindung_laden(zustand, konto_id, server_id);
        if (!geladen.ok())
            return {true, geladen.fehler};
        auto r = werkzeug_aufrufen(server_id, geladen.wert->first, geladen.wert->second, werkzeug, argumente,
                                   abbruch);
        if (r.ok())
            return {false, std::move(*r.wert)};
        std::string text = geheim::geheimnisse_schwaerzen(r.fehler);
        if (text.find("abgestürzt") != std::string::npos || text.find("startet nicht") != std::string::npos ||
            text.find("nicht erreichbar") != std::string::npos) {
            try {
                auto db = zustand.db();
                auto& s = db.sql("UPDATE mcp_server SET meldung=?1 WHERE id=?2");
                s.bind(1, text);
                s.bind(2, server_id);
                s.exec();
            } catch (const std::exception&) {
            }
        }
        return {true, std::move(text)};
    } catch (const std::exception&) {
        return {true, "Interner Fehler im Werkzeug."};
    }
}

} // namespace mcp
