// The common layer above the two transports: the process-wide connection table, reuse or connect
// with the initialize handshake, one request under a time limit, and the tool call with its text.
#include <unordered_map>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "mcp/kanal.hpp"

namespace mcp {

namespace {

using nlohmann::json;

// How long the withdrawal of a stopped request may take; the slot is free right after it.
constexpr std::chrono::seconds ABSAGE_FRIST{2};

struct Tabelle {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
};

Tabelle& tabelle() {
    static Tabelle t;
    return t;
}

bool ordner_gleich(const std::optional<std::filesystem::path>& a,
                   const std::optional<std::filesystem::path>& b) {
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    // Component by component, so a trailing separator does not matter.
    auto teile = [](const std::filesystem::path& p) {
        std::vector<std::string> t;
        for (const auto& s : p)
            if (!s.empty() && s != "/")
                t.push_back(s.string());
        return t;
    };
    return a->is_absolute() == b->is_absolute() && teile(*a) == teile(*b);
}

} // namespace

Grenzen& grenzen() {
    static Grenzen g;
    return g;
}

bool operator==(const McpVerbindung& a, const McpVerbindung& b) {
    if (a.daten.index() != b.daten.index())
        return false;
    if (auto* s = std::get_if<StdioDaten>(&a.daten)) {
        const auto& t = std::get<StdioDaten>(b.daten);
        return s->befehl == t.befehl && s->umgebung == t.umgebung && ordner_gleich(s->ordner, t.ordner);
    }
    const auto& h = std::get<HttpDaten>(a.daten);
    const auto& i = std::get<HttpDaten>(b.daten);
    return h.adresse == i.adresse && h.umgebung == i.umgebung && h.intern_erlaubt == i.intern_erlaubt;
}

McpKanal::McpKanal() = default;
McpKanal::~McpKanal() = default;
McpKanal::McpKanal(McpKanal&&) noexcept = default;
McpKanal& McpKanal::operator=(McpKanal&&) noexcept = default;

Slot::Halter::Halter(Slot& slot) : slot_(slot) {
    std::unique_lock s(slot_.mutex_);
    const uint64_t karte = slot_.naechste_karte_++;
    slot_.frei_.wait(s, [&] { return slot_.dran_ == karte; });
}

Slot::Halter::~Halter() {
    std::lock_guard s(slot_.mutex_);
    ++slot_.dran_;
    slot_.frei_.notify_all();
}

std::shared_ptr<Slot> verbindung_holen(const std::string& server_id) {
    auto& t = tabelle();
    std::lock_guard s(t.mutex);
    auto& slot = t.slots[server_id];
    if (!slot)
        slot = std::make_shared<Slot>();
    return slot;
}

void verbindung_vergessen(const std::string& server_id) {
    std::shared_ptr<Slot> weg;
    auto& t = tabelle();
    {
        std::lock_guard s(t.mutex);
        auto i = t.slots.find(server_id);
        if (i == t.slots.end())
            return;
        weg = std::move(i->second);
        t.slots.erase(i);
    }
    // Without a call holding it, the slot and its connection end here, outside the table's mutex.
    // A running call keeps its own reference, so its connection ends when it lets go.
    if (weg.use_count() == 1) {
        Slot::Halter h(*weg);
        h.kanal().reset();
    }
}

std::string ende_kuerzen(std::string_view text, size_t n) {
    std::string t = lib::trimmen_unicode(text);
    // Character starts, counted from the end.
    size_t zeichen = 0;
    size_t pos = t.size();
    while (pos > 0) {
        size_t anfang = pos - 1;
        while (anfang > 0 && (static_cast<unsigned char>(t[anfang]) & 0xC0) == 0x80 && pos - anfang < 4)
            --anfang;
        if (zeichen == n)
            return "… " + t.substr(pos);
        ++zeichen;
        pos = anfang;
    }
    return t;
}

Ausgang<nlohmann::json> rpc_anfrage(McpKanal& kanal, const std::string& methode, const json& params,
                                    std::chrono::milliseconds limit, int sekunden, const Abbruch& abbruch) {
    using R = Ausgang<json>;
    const uint64_t id = ++kanal.zaehler;
    json anfrage = {{"id", id}, {"jsonrpc", "2.0"}, {"method", methode}, {"params", params}};
    auto a = anfrage_senden(kanal, anfrage, id, Uhr::now() + limit, abbruch);
    if (a.abgebrochen) {
        // The server may stop its work; its late answer, should one come, is passed over by its id.
        json zurueck = {{"jsonrpc", "2.0"},
                        {"method", "notifications/cancelled"},
                        {"params", {{"reason", "Antwort gestoppt"}, {"requestId", id}}}};
        benachrichtigen(kanal, zurueck, Uhr::now() + ABSAGE_FRIST);
        return R::schlecht(fmt::format("MCP-Server „{}“: Aufruf gestoppt.", kanal.name));
    }
    if (a.zeit_um)
        return R::schlecht(
            fmt::format("MCP-Server „{}“ antwortet nicht ({} s, {}).", kanal.name, sekunden, methode));
    if (!a.antwort)
        return R::schlecht(a.fehler);
    const json& antwort = *a.antwort;
    if (antwort.contains("error")) {
        const json& f = antwort["error"];
        std::string text = "Fehler ohne Text";
        if (f.is_object())
            if (auto m = f.find("message"); m != f.end() && m->is_string())
                text = m->get<std::string>();
        return R::schlecht(fmt::format("MCP-Server „{}“: {}", kanal.name, text));
    }
    auto r = antwort.find("result");
    return R::gut(r == antwort.end() ? json(nullptr) : *r);
}

Ausgang<Nichts> handschlag(McpKanal& kanal) {
    using R = Ausgang<Nichts>;
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", "zelta-os"}, {"version", "0.1.0"}}},
                   {"protocolVersion", "2025-06-18"}};
    auto r = rpc_anfrage(kanal, "initialize", params, grenzen().kurz, 20);
    if (!r.ok())
        return R::schlecht(r.fehler);
    const json& ergebnis = *r.wert;
    if (ergebnis.is_object()) {
        if (kanal.http)
            if (auto v = ergebnis.find("protocolVersion"); v != ergebnis.end() && v->is_string())
                kanal.http->protokoll = v->get<std::string>();
        if (auto c = ergebnis.find("capabilities"); c != ergebnis.end())
            kanal.capabilities = *c;
        if (auto i = ergebnis.find("serverInfo"); i != ergebnis.end())
            kanal.server_info = *i;
    }
    json hinweis = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    auto b = benachrichtigen(kanal, hinweis, Uhr::now() + grenzen().lang);
    if (b.zeit_um)
        return R::schlecht(fmt::format("MCP-Server „{}“ antwortet nicht ({} s, {}).", kanal.name, 120,
                                       "notifications/initialized"));
    if (!b.antwort)
        return R::schlecht(b.fehler);
    return R::gut({});
}

Ausgang<McpKanal> verbinden(const std::string& name, const McpVerbindung& verbindung) {
    using R = Ausgang<McpKanal>;
    McpKanal kanal;
    if (auto* s = std::get_if<StdioDaten>(&verbindung.daten)) {
        auto teil = stdio_starten(name, *s);
        if (!teil.ok())
            return R::schlecht(teil.fehler);
        kanal.stdio = std::move(*teil.wert);
    } else {
        const auto& h = std::get<HttpDaten>(verbindung.daten);
        if (!h.adresse.starts_with("http://") && !h.adresse.starts_with("https://"))
            return R::schlecht("Adresse muss mit http:// oder https:// beginnen.");
        kanal.http = std::make_unique<HttpTeil>();
        kanal.http->adresse = h.adresse;
        kanal.http->umgebung = h.umgebung;
        kanal.http->intern_erlaubt = h.intern_erlaubt;
    }
    kanal.name = name;
    kanal.verbindung = verbindung;
    auto h = handschlag(kanal);
    if (!h.ok())
        return R::schlecht(h.fehler);
    return R::gut(std::move(kanal));
}

Ausgang<McpKanal*> verbindung_sichern(std::optional<McpKanal>& slot, const std::string& name,
                                      const McpVerbindung& verbindung) {
    if (slot && slot->verbindung == verbindung && verbindung_lebt(*slot))
        return Ausgang<McpKanal*>::gut(&*slot);
    slot.reset();
    auto neu = verbinden(name, verbindung);
    if (!neu.ok())
        return Ausgang<McpKanal*>::schlecht(neu.fehler);
    slot.emplace(std::move(*neu.wert));
    return Ausgang<McpKanal*>::gut(&*slot);
}

Ausgang<std::string> werkzeug_aufrufen(const std::string& server_id, const std::string& name,
                                       const McpVerbindung& verbindung, const std::string& werkzeug,
                                       const json& argumente, const Abbruch& abbruch) {
    using R = Ausgang<std::string>;
    auto slot = verbindung_holen(server_id);
    Slot::Halter halter(*slot);
    auto kanal = verbindung_sichern(halter.kanal(), name, verbindung);
    if (!kanal.ok())
        return R::schlecht(kanal.fehler);
    json params = {{"arguments", argumente.is_object() && !argumente.empty() ? argumente : json::object()},
                   {"name", werkzeug}};
    auto r = rpc_anfrage(**kanal.wert, "tools/call", params, grenzen().lang, 120, abbruch);
    if (!r.ok()) {
        // A stopped call was withdrawn at the server, whose connection stays good for the next.
        if (!abbruch || !abbruch())
            halter.kanal().reset();
        return R::schlecht(r.fehler);
    }
    auto text = werkzeug_ergebnis_als_text(*r.wert);
    if (text.text.size() > grenzen().bytes_max) {
        halter.kanal().reset();
        return R::schlecht(zu_gross_text(name));
    }
    if (!text.fehler)
        return R::gut(std::move(text.text));
    if (text.text.empty())
        return R::schlecht("Werkzeug meldet einen Fehler.");
    return R::schlecht(std::move(text.text));
}

ErgebnisText werkzeug_ergebnis_als_text(const json& wert) {
    ErgebnisText aus;
    if (!wert.is_object())
        return aus;
    auto text_oder_leer = [](const json& o, const char* name) -> std::string {
        auto i = o.find(name);
        return i != o.end() && i->is_string() ? i->get<std::string>() : std::string();
    };
    std::vector<std::string> teile;
    if (auto inhalt = wert.find("content"); inhalt != wert.end() && inhalt->is_array()) {
        for (const auto& e : *inhalt) {
            if (!e.is_object())
                continue;
            auto typ = e.find("type");
            if (typ == e.end() || !typ->is_string())
                continue;
            const std::string& t = typ->get_ref<const std::string&>();
            if (t == "text") {
                teile.push_back(text_oder_leer(e, "text"));
            } else if (t == "image" || t == "audio") {
                auto daten = e.find("data");
                size_t laenge =
                    daten != e.end() && daten->is_string() ? daten->get_ref<const std::string&>().size() : 0;
                teile.push_back(
                    fmt::format("[{} {}, {} Zeichen Base64]", t, text_oder_leer(e, "mimeType"), laenge));
            } else if (t == "resource") {
                const json* r = nullptr;
                static const json::json_pointer text_zeiger("/resource/text"), uri_zeiger("/resource/uri");
                if (e.contains(text_zeiger) && e.at(text_zeiger).is_string())
                    r = &e.at(text_zeiger);
                else if (e.contains(uri_zeiger) && e.at(uri_zeiger).is_string())
                    r = &e.at(uri_zeiger);
                teile.push_back(r ? r->get<std::string>() : std::string());
            } else if (t == "resource_link") {
                teile.push_back(fmt::format("[{}]", text_oder_leer(e, "uri")));
            }
        }
    }
    if (teile.empty())
        if (auto s = wert.find("structuredContent"); s != wert.end())
            teile.push_back(s->dump(-1, ' ', false, json::error_handler_t::replace));
    for (size_t i = 0; i < teile.size(); ++i) {
        if (i)
            aus.text += '\n';
        aus.text += teile[i];
    }
    if (auto f = wert.find("isError"); f != wert.end() && f->is_boolean())
        aus.fehler = f->get<bool>();
    return aus;
}

} // namespace mcp
