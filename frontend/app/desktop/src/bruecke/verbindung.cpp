// The bridge thread and one WebSocket link to the paired server (plain or TLS). The thread is the
// only one that touches the socket; everything else reaches the server through the outgoing queue.
#include "bruecke/link.hpp"

#include "engine_api/start.hpp"
#include "engine_kern/bindung.hpp"
#include "engine_kern/ki_ordner.hpp"

#include "fassung.hpp"
#include "geraet.hpp"
#include "heimnetz/heimnetz.hpp"
#include "lib/lib.hpp"
#include "lokal/lokal.hpp"
#include "ordner.hpp"
#include "update/protokoll.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
// Asio and Beast are compiled once in the server's library; their TLS part, which only this link uses,
// once here.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace desktop::bruecke {

std::atomic<bool> neu_verbinden{false};
std::atomic<bool> monitore_geaendert{false};

void monitore_geaendert_melden() {
    monitore_geaendert = true;
}
std::atomic<bool> stand_nach_verbinden{false};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Uhr = std::chrono::steady_clock;
using nlohmann::json;

// Queued messages of other threads plus replies of the link thread: a client that keeps far more than
// this waiting is not sane anymore, the oldest replies would only reach a server that gave up on them.
constexpr size_t AUSGANG_HOECHSTENS = 64u << 20;

std::string kompakt(const json& wert) {
    return wert.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::mutex texte_mutex;
std::deque<std::string> texte;
size_t texte_bytes = 0;

std::deque<std::string> texte_nehmen() {
    std::lock_guard l(texte_mutex);
    std::deque<std::string> aus;
    aus.swap(texte);
    texte_bytes = 0;
    return aus;
}

struct Adresse {
    bool tls = false;
    std::string host, port, ziel;
};

// ws://host[:port][/path] or wss://…; IPv6 hosts in brackets.
std::variant<Adresse, std::string> adresse_lesen(const std::string& url) {
    Adresse a;
    std::string rest;
    if (url.starts_with("wss://")) {
        a.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return "Adresse ungültig: " + url;
    }
    const size_t schnitt = rest.find_first_of("/?#");
    std::string autoritaet = rest.substr(0, schnitt);
    a.ziel = schnitt == std::string::npos ? "/" : rest.substr(schnitt);
    if (a.ziel.front() != '/')
        a.ziel = "/" + a.ziel;
    if (autoritaet.find('@') != std::string::npos)
        return "Adresse ungültig: " + url;
    if (autoritaet.starts_with("[")) {
        const size_t zu = autoritaet.find(']');
        if (zu == std::string::npos)
            return "Adresse ungültig: " + url;
        a.host = autoritaet.substr(1, zu - 1);
        if (zu + 1 < autoritaet.size() && autoritaet[zu + 1] == ':')
            a.port = autoritaet.substr(zu + 2);
    } else if (auto doppelpunkt = autoritaet.rfind(':'); doppelpunkt != std::string::npos) {
        a.host = autoritaet.substr(0, doppelpunkt);
        a.port = autoritaet.substr(doppelpunkt + 1);
    } else {
        a.host = autoritaet;
    }
    if (a.port.empty())
        a.port = a.tls ? "443" : "80";
    if (a.host.empty() || a.port.find_first_not_of("0123456789") != std::string::npos)
        return "Adresse ungültig: " + url;
    return a;
}

template <class Strom> LinkEnde link_fuehren(ws::stream<Strom>& s, asio::io_context& io) {
    auto senden_text = [&](const std::string& text) -> std::optional<std::string> {
        beast::error_code fehler;
        s.text(true);
        s.write(asio::buffer(text), fehler);
        if (fehler)
            return fehler.message();
        return std::nullopt;
    };
    if (auto f = senden_text(kompakt(hallo_nachricht())))
        return *f;
    monitore_geaendert = false;
    if (auto f = senden_text(kompakt(json{{"liste", monitore_liste()}, {"typ", "monitore"}})))
        return *f;
    verbunden = true;
    neu_verbinden = false;
    stand_nach_verbinden = true;
    update::protokoll_schreiben("bruecke: verbunden");
    auto leben = Uhr::now(), letzter_ping = Uhr::now();
    s.control_callback([&](ws::frame_type, beast::string_view) { leben = Uhr::now(); });

    beast::flat_buffer puffer;
    bool gelesen = false;
    beast::error_code lese_fehler;
    auto lesen_starten = [&] {
        gelesen = false;
        s.async_read(puffer, [&](beast::error_code f, size_t) {
            gelesen = true;
            lese_fehler = f;
        });
    };
    lesen_starten();
    while (true) {
        for (const json& nachricht : nachrichten_nehmen())
            if (auto f = senden_text(kompakt(nachricht)))
                return *f;
        for (const std::string& text : texte_nehmen())
            if (auto f = senden_text(text))
                return *f;
        if (neu_verbinden.exchange(false)) {
            beast::error_code f;
            s.close(ws::close_code::normal, f);
            return Beendet{};
        }
        if (monitore_geaendert.exchange(false))
            if (auto f = senden_text(kompakt(json{{"liste", monitore_liste()}, {"typ", "monitore"}})))
                return *f;
        if (Uhr::now() - letzter_ping > std::chrono::seconds(25)) {
            beast::error_code f;
            s.ping({}, f);
            if (f)
                return f.message();
            letzter_ping = Uhr::now();
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
        if (!gelesen) {
            if (Uhr::now() - leben > std::chrono::seconds(75))
                return std::string("Server meldet sich nicht");
            continue;
        }
        leben = Uhr::now();
        if (lese_fehler == ws::error::closed || lese_fehler == asio::error::eof ||
            lese_fehler == asio::error::connection_reset || lese_fehler == beast::errc::not_connected)
            return Beendet{};
        if (lese_fehler)
            return lese_fehler.message();
        if (s.got_text()) {
            const std::string text = beast::buffers_to_string(puffer.data());
            json nachricht = json::parse(text, nullptr, false);
            if (!nachricht.is_discarded() && nachricht.is_object() && nachricht.contains("typ") &&
                nachricht["typ"].is_string()) {
                const std::string typ = nachricht["typ"].get<std::string>();
                if (ist_langsam(typ)) {
                    std::thread(befehl_im_hintergrund, std::move(nachricht)).detach();
                } else if (auto antwort = befehl_ausfuehren(nachricht)) {
                    if (auto f = senden_text(kompakt(*antwort)))
                        return *f;
                }
            }
        }
        puffer.consume(puffer.size());
        lesen_starten();
    }
}

template <class Strom>
std::variant<LinkEnde, std::string> handschlag(ws::stream<Strom>& s, const Adresse& a,
                                               const std::string& token) {
    s.set_option(ws::stream_base::decorator([&token](ws::request_type& anfrage) {
        anfrage.set(beast::http::field::authorization, "Bearer " + token);
        anfrage.set(beast::http::field::user_agent, std::string("zelta-os/") + FASSUNG);
    }));
    ws::response_type antwort;
    beast::error_code fehler;
    const std::string host = a.host + ":" + a.port;
    s.handshake(antwort, host, a.ziel, fehler);
    if (!fehler)
        return LinkEnde{Beendet{}};
    const unsigned status = antwort.result_int();
    if (status == 401 || status == 403)
        return LinkEnde{TokenAbgelehnt{}};
    if (status >= 300 && status <= 399 && antwort.count(beast::http::field::location))
        return std::string(antwort[beast::http::field::location]);
    return LinkEnde{fehler.message()};
}

} // namespace

bool ausgang_anhaengen(const json& nachricht) {
    std::string text = kompakt(nachricht);
    std::lock_guard l(texte_mutex);
    if (texte_bytes + text.size() > AUSGANG_HOECHSTENS)
        return false;
    texte_bytes += text.size();
    texte.push_back(std::move(text));
    return true;
}

bool senden(const json& nachricht) {
    return verbunden.load() && ausgang_anhaengen(nachricht);
}

bool ist_langsam(const std::string& typ) {
    static const char* const LANGSAM[] = {"ki.stand",       "pc.lesen",       "pc.liste",
                                          "pc.suchen",      "lauf.werkzeug",  "bedienen.foto",
                                          "browser.befehl", "engine.anfrage", "bedienen.aktion"};
    for (const char* t : LANGSAM)
        if (typ == t)
            return true;
    return false;
}

void befehl_im_hintergrund(json nachricht) {
    if (auto antwort = befehl_ausfuehren(nachricht))
        ausgang_anhaengen(*antwort);
}

std::string geraet_id() {
    std::ifstream ein("/etc/machine-id");
    std::string id;
    std::getline(ein, id);
    id = std::string(basis::trimmen(id));
    return id.size() > 15 ? id : heimnetz::rechnername();
}

json hallo_nachricht() {
    json faehigkeiten = json::array({"pc_dateien"});
    if (engine_verfuegbar())
        faehigkeiten.push_back("engine");
    return {{"faehigkeiten", faehigkeiten},
            {"fremd", geraet::ist_fremde_sitzung()},
            {"geraet_id", geraet_id()},
            {"pc", heimnetz::rechnername()},
            {"plattform", "linux"},
            {"typ", "hallo"},
            {"version", FASSUNG}};
}

LinkEnde verbindung_fuehren(const std::string& server_roh, const std::string& token) {
    for (unsigned char c : token)
        if ((c < 32 && c != '\t') || c == 127)
            return std::string("Token");
    std::string server = server_roh;
    while (!server.empty() && server.back() == '/')
        server.pop_back();
    if (auto pos = server.find("http"); pos != std::string::npos)
        server.replace(pos, 4, "ws");
    std::string url = server + "/api/v1/bedienen/geraet";
    try {
        for (int umleitung = 0;; ++umleitung) {
            auto gelesen = adresse_lesen(url);
            if (auto* f = std::get_if<std::string>(&gelesen))
                return *f;
            const Adresse a = std::get<Adresse>(gelesen);
            asio::io_context io;
            tcp::resolver aufloeser(io);
            beast::error_code fehler;
            auto ziele = aufloeser.resolve(a.host, a.port, fehler);
            if (fehler)
                return fehler.message();
            // Handshake, then the link on the same stream; a redirect comes back as its address.
            const auto fuehren = [&](auto& s) -> std::variant<LinkEnde, std::string> {
                auto ergebnis = handschlag(s, a, token);
                beast::get_lowest_layer(s).expires_never();
                if (auto* ende = std::get_if<LinkEnde>(&ergebnis);
                    ende && std::holds_alternative<Beendet>(*ende))
                    return link_fuehren(s, io);
                return ergebnis;
            };
            std::variant<LinkEnde, std::string> ergebnis;
            if (a.tls) {
                asio::ssl::context tls(asio::ssl::context::tls_client);
                tls.set_default_verify_paths();
                tls.set_verify_mode(asio::ssl::verify_peer);
                ws::stream<beast::ssl_stream<beast::tcp_stream>> s(io, tls);
                beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
                beast::get_lowest_layer(s).connect(ziele, fehler);
                if (fehler)
                    return fehler.message();
                if (!SSL_set_tlsext_host_name(s.next_layer().native_handle(), a.host.c_str()))
                    return std::string("TLS: Servername");
                s.next_layer().set_verify_callback(asio::ssl::host_name_verification(a.host));
                s.next_layer().handshake(asio::ssl::stream_base::client, fehler);
                if (fehler)
                    return fehler.message();
                ergebnis = fuehren(s);
            } else {
                ws::stream<beast::tcp_stream> s(io);
                beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
                beast::get_lowest_layer(s).connect(ziele, fehler);
                if (fehler)
                    return fehler.message();
                ergebnis = fuehren(s);
            }
            if (auto* ende = std::get_if<LinkEnde>(&ergebnis))
                return *ende;
            if (umleitung >= 3)
                return std::string("zu viele Umleitungen");
            url = std::get<std::string>(ergebnis);
            if (url.starts_with("http"))
                url.replace(0, 4, "ws");
        }
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

void verbindung_halten() {
    const auto ist_lokal = [](const std::string& server) {
        std::string s = server;
        while (!s.empty() && s.back() == '/')
            s.pop_back();
        return s == "http://" + desktop::main::lokale_adresse();
    };
    bruecken_faden(verbindung_fuehren, ist_lokal,
                   [](std::chrono::seconds p) { std::this_thread::sleep_for(p); });
    while (true)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

bool engine_verfuegbar() {
    // Read once: the choice of the way cannot change while the app runs.
    static const std::optional<std::string> kern = []() -> std::optional<std::string> {
        const char* wert = std::getenv("ZELTA_KI_KERN");
        if (!wert || !*wert)
            return std::nullopt;
        return std::string(wert);
    }();
    if (kern) {
        if (engine_api::ist_bibliothek(*kern))
            return true;
    } else if (main::kern_tabelle() != nullptr) {
        return true;
    }
    std::error_code f;
    if (std::filesystem::exists(engine_api::ki_ordner() / "lader" / "einzelkarte-api.cjs", f))
        return true;
    std::string adresse = "127.0.0.1:8095";
    if (const char* wert = std::getenv("ZELTA_API_ADRESSE")) {
        const auto getrimmt = basis::trimmen(wert);
        if (!getrimmt.empty())
            adresse = std::string(getrimmt);
    }
    return engine_api::antwortet(adresse, std::chrono::milliseconds(300));
}

} // namespace desktop::bruecke
