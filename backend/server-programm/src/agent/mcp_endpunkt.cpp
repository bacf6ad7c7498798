// The per-run MCP endpoint: a command-line model program calls the run's tools back over plain
// HTTP JSON-RPC at "/mcp/{key}". The key is the only credential, so it is random, compared in
// constant time and valid only while its turn runs; only programs on this machine may call.
#include <array>
#include <condition_variable>
#include <fstream>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

constexpr uint64_t BILD_GRENZE = 20971520;

// Equal length and bytes, in a time that does not depend on where they differ.
bool schluessel_gleich(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char unterschied = 0;
    for (size_t i = 0; i < a.size(); ++i)
        unterschied |= static_cast<unsigned char>(a[i] ^ b[i]);
    return unterschied == 0;
}

bool loopback(std::string_view peer) {
    return peer == "::1" || peer.starts_with("127.") || peer.starts_with("::ffff:127.");
}

json rpc_fehler(const json& id, int code, std::string meldung) {
    return {{"error", {{"code", code}, {"message", std::move(meldung)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json rpc_erfolg(const json& id, json ergebnis) {
    return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(ergebnis)}};
}

json text_teil(std::string text) {
    return {{"text", std::move(text)}, {"type", "text"}};
}

std::string kb_aufgerundet(uint64_t bytes) {
    return std::to_string(bytes / 1024 + (bytes % 1024 ? 1 : 0));
}

std::string bild_auslassen(std::string_view name, std::optional<uint64_t> groesse, std::string_view grund) {
    return fmt::format("Bild {}{} – nicht als Bild uebergeben: {}", name,
                       groesse ? ", " + kb_aufgerundet(*groesse) + " KB" : std::string(), grund);
}

std::string ueber_grenze_grund() {
    return fmt::format("ueber der Grenze von {} MB", 20);
}

// The registered run of a key, with one more call counted as open; none for an unknown key.
std::shared_ptr<McpLauf> lauf_finden(ereignisse::ServerZustand& zustand, std::string_view schluessel) {
    if (!zustand.mcp_laeufe)
        return nullptr;
    std::shared_ptr<McpLauf> treffer;
    {
        std::lock_guard sperre(zustand.mcp_laeufe->mutex);
        // Every key is compared, so the time says nothing about which one came close.
        for (const auto& [s, lauf] : zustand.mcp_laeufe->wert)
            if (schluessel_gleich(s, schluessel))
                treffer = lauf;
        if (treffer) {
            std::lock_guard offen(treffer->mutex);
            ++treffer->offen;
        }
    }
    return treffer;
}

struct OffenerAufruf {
    std::shared_ptr<McpLauf> lauf;
    ~OffenerAufruf() {
        if (!lauf)
            return;
        std::lock_guard sperre(lauf->mutex);
        if (--lauf->offen == 0)
            lauf->fertig.notify_all();
    }
};

json werkzeug_liste(const McpLauf& lauf) {
    if (lauf.angebotene_werkzeuge)
        return werkzeuge::mcp_liste_bauen(*lauf.angebotene_werkzeuge);
    const LaufKontext& k = lauf.kontext;
    const std::string modus = k.werkzeug_modus.value_or("automatisch");
    const std::string ort = k.ort.value_or(k.zustand.konfig().art == "lokal" ? "geraet" : "server");
    return werkzeuge::mcp_liste_bauen(
        werkzeuge::werkzeuge_auflisten(werkzeuge_auswaehlen(modus, ort, k.agent_id.has_value())));
}

json werkzeug_rufen(McpLauf& lauf, const json& params) {
    const LaufKontext& k = lauf.kontext;
    std::string name;
    json args = json::object();
    if (params.is_object()) {
        if (auto n = params.find("name"); n != params.end() && n->is_string())
            name = n->get<std::string>();
        if (auto a = params.find("arguments"); a != params.end())
            args = *a;
    }
    modelle::WerkzeugAnfrage aufruf{"mcp_" + lib::zufall_kennung(3), werkzeug_name_aufloesen(name), args};
    const std::string aufgeloest = aufruf.name;
    // A stopped run's step refuses the call itself ("Gestoppt – …"), with its row.
    WerkzeugErgebnis e = kombiwerkzeug_ausfuehren(k, aufruf);
    std::string text = geheim::geheimnisse_schwaerzen(e.text);
    if (lauf.persoenlich)
        text = geheim::persoenliches_schwaerzen(text);
    if (lauf.haiku_modell) {
        const int64_t schaetzung = lauf.schaetzung->load();
        auto passt = haiku_text_kuerzen(*lauf.haiku_modell, schaetzung, name, text);
        if (!passt) {
            if (k.gestoppt)
                k.gestoppt->store(true);
            return {{"content", json::array({text_teil(fmt::format(
                                    "Haiku-Eingabegrenze {} erreicht (geschätzt {} Token, Zeichen/4) – Lauf "
                                    "gestoppt, nichts gesendet. Rest als neuer kleiner Lauf.",
                                    99999, schaetzung))})},
                    {"isError", true}};
        }
        text = std::move(*passt);
        lauf.schaetzung->fetch_add(
            (static_cast<int64_t>(lib::zeichen_zaehlen(name) + lib::zeichen_zaehlen(text)) + 3) / 4);
    }
    json inhalt = json::array({text_teil(text)});
    bool fehler = e.fehler;
    if (!fehler && aufgeloest == "lesen") {
        auto bild = lesen_bild_laden(k, args, true);
        if (auto* hinweis = std::get_if<std::string>(&bild)) {
            inhalt = json::array({text_teil(*hinweis)});
            fehler = true;
        } else if (auto* b = std::get_if<LesenBild>(&bild)) {
            if (lauf.haiku_modell)
                lauf.schaetzung->fetch_add(1200);
            inhalt.push_back({{"data", b->daten}, {"mimeType", b->mime}, {"type", "image"}});
        }
    }
    // A command-line program sees the user's follow-ups only in the results it gets back.
    if (auto nachschub = nachschub_fuer_werkzeug(k)) {
        if (lauf.haiku_modell)
            lauf.schaetzung->fetch_add((static_cast<int64_t>(lib::zeichen_zaehlen(*nachschub)) + 3) / 4);
        inhalt.push_back(text_teil(*nachschub));
    }
    return {{"content", std::move(inhalt)}, {"isError", fehler}};
}

http::Antwort unbekannt() {
    return http::Antwort::json(rpc_fehler(nullptr, -32001, "Lauf unbekannt oder beendet"), 404);
}

} // namespace

std::variant<std::monostate, std::string, LesenBild> lesen_bild_laden(const LaufKontext& k, const json& args,
                                                                      bool bilder) {
    if (!args.is_object() || !args.contains("pfad") || !args["pfad"].is_string())
        return std::monostate{};
    const std::string& pfad = args["pfad"].get_ref<const std::string&>();
    const auto mime = werkzeuge::bild_mime_typ(pfad);
    if (!mime)
        return std::monostate{};
    const auto schnitt = pfad.rfind('/');
    const std::string name = schnitt == std::string::npos ? pfad : pfad.substr(schnitt + 1);
    const auto umgebung = werkzeug_umgebung(k);
    auto ziel = werkzeuge::pfad_aufloesen(umgebung, pfad);
    if (auto* nein = std::get_if<std::string>(&ziel))
        return *nein;
    const auto& datei = std::get<std::filesystem::path>(ziel);
    std::error_code ec;
    std::optional<uint64_t> groesse;
    if (auto g = std::filesystem::file_size(datei, ec); !ec)
        groesse = g;
    if (!bilder)
        return bild_auslassen(name, groesse, "Modell kann keine Bilder");
    if (groesse && *groesse > BILD_GRENZE)
        return bild_auslassen(name, groesse, ueber_grenze_grund());
    std::ifstream ein(datei, std::ios::binary);
    if (!ein)
        return bild_auslassen(name, groesse, fmt::format("nicht lesbar ({})", std::strerror(errno)));
    std::string bytes;
    char puffer[65536];
    while (ein.read(puffer, sizeof puffer) || ein.gcount() > 0) {
        bytes.append(puffer, static_cast<size_t>(ein.gcount()));
        // A file that grew since its size was read is not read on without end.
        if (bytes.size() > BILD_GRENZE)
            return bild_auslassen(name, bytes.size(), ueber_grenze_grund());
    }
    return LesenBild{
        std::string(*mime), geheim::base64(bytes),
        fmt::format("Bild {}, {} KB: dem Modell als Bild uebergeben", name, kb_aufgerundet(bytes.size()))};
}

std::string mcp_protokoll_waehlen(const json& params) {
    static constexpr std::array<std::string_view, 3> VERSIONEN = {"2025-06-18", "2025-03-26", "2024-11-05"};
    if (params.is_object())
        if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string())
            if (std::find(VERSIONEN.begin(), VERSIONEN.end(), v->get_ref<const std::string&>()) !=
                VERSIONEN.end())
                return v->get<std::string>();
    return std::string(VERSIONEN[0]);
}

std::optional<json> mcp_nachricht_beantworten(McpLauf& lauf, const json& nachricht) {
    if (!nachricht.is_object() || !nachricht.contains("id"))
        return std::nullopt;
    const json id = nachricht["id"];
    const std::string methode = nachricht.contains("method") && nachricht["method"].is_string()
                                    ? nachricht["method"].get<std::string>()
                                    : "";
    const json params = nachricht.contains("params") ? nachricht["params"] : json();
    if (methode == "initialize") {
        return rpc_erfolg(id, {{"capabilities", {{"tools", json::object()}}},
                               {"protocolVersion", mcp_protokoll_waehlen(params)},
                               {"serverInfo", {{"name", "zelta"}, {"version", "0.1.0"}}}});
    }
    if (methode == "ping")
        return rpc_erfolg(id, json::object());
    if (methode == "tools/list")
        return rpc_erfolg(id, {{"tools", werkzeug_liste(lauf)}});
    if (methode == "tools/call")
        return rpc_erfolg(id, werkzeug_rufen(lauf, params));
    return rpc_fehler(id, -32601, fmt::format("Methode {} unbekannt", methode));
}

http::Antwort mcp_post(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    // The body is read first: a body that is no JSON gets its answer whatever the key.
    const json koerper = http::json_koerper(anfrage);
    if (!loopback(anfrage.peer))
        return unbekannt();
    OffenerAufruf offen{lauf_finden(zustand, anfrage.param("schluessel"))};
    if (!offen.lauf)
        return unbekannt();
    if (koerper.is_array()) {
        json antworten = json::array();
        for (const auto& n : koerper)
            if (auto a = mcp_nachricht_beantworten(*offen.lauf, n))
                antworten.push_back(std::move(*a));
        if (antworten.empty())
            return http::Antwort::leer(202);
        return http::Antwort::json(antworten);
    }
    if (auto a = mcp_nachricht_beantworten(*offen.lauf, koerper))
        return http::Antwort::json(*a);
    return http::Antwort::leer(202);
}

http::Router mcp_routen() {
    http::Router r;
    // Tool calls may take long: they run on the worker pool.
    r.route("POST", "/mcp/{schluessel}", mcp_post, {.blockierend = true});
    r.route("GET", "/mcp/{schluessel}",
            [](http::Anfrage&, ereignisse::ServerZustand&) { return http::Antwort::leer(405); });
    return r;
}

McpAnmeldung::~McpAnmeldung() {
    mcp_anmeldung_entfernen(*this);
}

std::optional<std::string> mcp_anmelden(McpAnmeldung& anmeldung, const LaufKontext& k,
                                        std::vector<modelle::WerkzeugDefinition> angeboten,
                                        const modelle::ModellAnfrage& anfrage, bool persoenlich) {
    const auto& basis = k.zustand.konfig().eigene_adresse;
    if (!basis || !k.zustand.mcp_laeufe)
        return std::nullopt;
    auto lauf = std::make_shared<McpLauf>();
    lauf->kontext = k;
    lauf->angebotene_werkzeuge = std::move(angeboten);
    lauf->persoenlich = persoenlich;
    if (ist_haiku(anfrage.modell)) {
        lauf->haiku_modell = anfrage.modell;
        lauf->schaetzung->store(anfrage_tokens_schaetzen(anfrage));
    }
    const std::string schluessel = lib::zufall_kennung(8);
    {
        std::lock_guard sperre(k.zustand.mcp_laeufe->mutex);
        k.zustand.mcp_laeufe->wert[schluessel] = lauf;
    }
    anmeldung.zustand = k.zustand;
    anmeldung.schluessel = schluessel;
    anmeldung.lauf = std::move(lauf);
    std::string adresse = *basis;
    while (!adresse.empty() && adresse.back() == '/')
        adresse.pop_back();
    return fmt::format("{}/mcp/{}", adresse, schluessel);
}

void mcp_anmeldung_entfernen(McpAnmeldung& anmeldung) {
    if (!anmeldung.lauf)
        return;
    {
        std::lock_guard sperre(anmeldung.zustand.mcp_laeufe->mutex);
        anmeldung.zustand.mcp_laeufe->wert.erase(anmeldung.schluessel);
    }
    // A call still running uses the turn's services: the turn ends only after it (a stopped run's
    // calls end with its stop).
    std::unique_lock sperre(anmeldung.lauf->mutex);
    anmeldung.lauf->fertig.wait(sperre, [&] { return anmeldung.lauf->offen == 0; });
    sperre.unlock();
    anmeldung.lauf.reset();
}

} // namespace agent
