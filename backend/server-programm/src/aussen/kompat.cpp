// The model-compatible routes: /v1/messages (whole or as an event stream), its token count and
// /v1/responses; one model turn per request through the system's own model call, or for claude the
// provider's own API with the installation's access.
#include "aussen/aussen.hpp"
#include "aussen/strom.hpp"

#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <ctime>
#include <iostream>

#include <fmt/format.h>

namespace kompat {

using nlohmann::json;

namespace {

constexpr uint32_t TOKENS_MAX = 64000;

// The body as JSON, or none when the content type is not JSON or the text does not parse.
std::optional<json> json_lesen(const http::Anfrage& anfrage) {
    const std::string* typ = anfrage.kopf("content-type");
    if (!typ)
        return std::nullopt;
    std::string t = lib::klein_unicode(std::string_view(*typ).substr(0, typ->find(';')));
    t = lib::trimmen_unicode(t);
    if (t != "application/json" && !(t.starts_with("application/") && t.ends_with("+json")))
        return std::nullopt;
    try {
        return lib::json_lesen(anfrage.koerper);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<uint32_t> grenze_lesen(const json& koerper, const char* name) {
    auto it = koerper.find(name);
    if (it == koerper.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), TOKENS_MAX));
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint32_t>(std::min<int64_t>(it->get<int64_t>(), TOKENS_MAX));
    return std::nullopt;
}

json verbrauch_json(int64_t ein, int64_t aus) {
    return {{"input_tokens", ein}, {"output_tokens", aus}};
}

} // namespace

// ---------------------------------------------------------------- model call and booking

void pool_buchen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                 const std::optional<std::string>& abo_id, const std::string& modell, int64_t ein,
                 int64_t aus) {
    if (!abo_id)
        return;
    try {
        auto db = zustand.db();
        int64_t wert = 30000;
        if (auto text = db::einstellung_lesen(db.verbindung(), "pool.nachrichtenwert_mikro"))
            if (auto n = lib::ganzzahl_lesen(*text))
                wert = *n;
        chats::Buchung b;
        b.nutzer_id = konto_id;
        b.abo_id = *abo_id;
        b.vorgang = "api-" + lib::zufall_kennung(6);
        b.wert_mikro = wert;
        b.modell = modell;
        b.tokens_ein = ein;
        b.tokens_aus = aus;
        db::Transaktion t(db.verbindung());
        chats::verbrauch_buchen(db, b);
        t.commit();
    } catch (const std::exception&) {
        // A booking that fails leaves the answer as it is.
    }
}

std::variant<KompatAntwort, KompatFehler>
modell_aufrufen(const modelle::ModellAnfrage& anfrage, ereignisse::ServerZustand& zustand,
                const std::string& konto_id, const std::string& anbieter, const EreignisWeiter& weiter,
                std::stop_token stopp) {
    chats::ZugangsWahl wahl;
    try {
        auto db = zustand.db();
        if (laufzeit::not_aus_aktiv(db.verbindung(), konto_id))
            return KompatFehler{423, "not_aus", "Not-Aus ist an."};
        wahl = chats::modell_zugang_waehlen(zustand, db, konto_id, anbieter, std::nullopt);
    } catch (const lib::Fehler& f) {
        return KompatFehler{f.status, f.kennung, f.meldung};
    } catch (const std::exception& e) {
        return KompatFehler{500, "intern", e.what()};
    }
    KompatAntwort antwort;
    modelle::ModellErgebnis ergebnis;
    {
        modelle::DirektKanal kanal([&](modelle::ModellEreignis& e) {
            namespace me = modelle::ereignis;
            if (weiter)
                weiter(e);
            if (auto* t = std::get_if<me::Text>(&e))
                antwort.text += t->text;
            else if (auto* v = std::get_if<me::Verbrauch>(&e)) {
                antwort.tokens_ein += v->tokens.tokens_ein;
                antwort.tokens_aus += v->tokens.tokens_aus;
            } else if (auto* w = std::get_if<me::Werkzeug>(&e))
                antwort.aufrufe.push_back(w->aufruf);
        });
        ergebnis = modelle::befehl::modell_aufrufen(wahl.zugang, anfrage, kanal.sender(), stopp);
    }
    if (ergebnis)
        return KompatFehler{502, ergebnis->code, ergebnis->meldung};
    // A caller gone meanwhile books nothing: its answer was never delivered.
    if (stopp.stop_requested())
        return KompatFehler{502, "abgebrochen", "Abgebrochen."};
    pool_buchen(zustand, konto_id, wahl.abo_id, anfrage.modell, antwort.tokens_ein, antwort.tokens_aus);
    return antwort;
}

// ---------------------------------------------------------------- handlers

namespace {

http::Antwort nachrichten_annehmen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto koerper = json_lesen(anfrage);
    if (!koerper)
        return pruef_fehler("anthropic", "Body ist kein JSON");
    const json& k = *koerper;
    auto m = k.is_object() ? k.find("model") : k.end();
    if (!k.is_object() || m == k.end() || !m->is_string())
        return pruef_fehler("anthropic", "model fehlt");
    auto mt = k.find("max_tokens");
    if (mt == k.end() || !(mt->is_number_unsigned() || (mt->is_number_integer() && mt->get<int64_t>() >= 0)))
        return pruef_fehler("anthropic", "max_tokens fehlt");
    auto wahl = modell_bestimmen(m->get_ref<const std::string&>());
    if (!wahl)
        return pruef_fehler("anthropic", "Modell unbekannt (anbieter/modell angeben)");
    auto& [anbieter, modell] = *wahl;

    if (anbieter == "claude") {
        auto n = k.find("messages");
        if (n == k.end() || !n->is_array() || n->empty())
            return pruef_fehler("anthropic", "messages fehlt oder ist leer");
        json weiter = std::move(*koerper);
        weiter["model"] = modell;
        // The installation's key never carries an unbounded answer.
        if (auto g = grenze_lesen(weiter, "max_tokens"))
            weiter["max_tokens"] = *g;
        auto ergebnis =
            anthropic_weiterleiten(wer.konto.id, "/v1/messages", zustand, anfrage.kopfzeilen, weiter, true);
        if (auto* f = std::get_if<KompatFehler>(&ergebnis))
            return fehler_antwort("anthropic", f->status, f->code, f->text);
        return std::move(std::get<http::Antwort>(ergebnis));
    }

    auto umgewandelt = nachrichten_umwandeln(k);
    if (auto* text = std::get_if<std::string>(&umgewandelt))
        return pruef_fehler("anthropic", *text);
    auto& u = std::get<Umgewandelt>(umgewandelt);
    modelle::ModellAnfrage ma;
    if (auto t = k.find("tools"); t != k.end() && t->is_array()) {
        auto werkzeuge = werkzeuge_umwandeln(*t, "anthropic");
        if (auto* text = std::get_if<std::string>(&werkzeuge))
            return pruef_fehler("anthropic", *text);
        ma.werkzeuge = std::move(std::get<0>(werkzeuge));
    }
    ma.modell = modell;
    ma.system = std::move(u.system);
    ma.nachrichten = std::move(u.nachrichten);
    ma.anhang_teile = std::move(u.bilder);
    ma.max_tokens = *grenze_lesen(k, "max_tokens");

    if (auto s = k.find("stream"); s != k.end() && *s == true)
        return strom_antwort(zustand, wer.konto.id, anbieter, std::move(ma));

    auto ergebnis = modell_aufrufen(ma, zustand, wer.konto.id, anbieter, nullptr, {});
    if (auto* f = std::get_if<KompatFehler>(&ergebnis))
        return fehler_antwort("anthropic", f->status, f->code, f->text);
    auto& a = std::get<KompatAntwort>(ergebnis);
    json inhalt = json::array();
    if (!a.text.empty())
        inhalt.push_back({{"type", "text"}, {"text", a.text}});
    for (auto& w : a.aufrufe)
        inhalt.push_back({{"type", "tool_use"},
                          {"id", werkzeug_kennung(w.id)},
                          {"name", w.name},
                          {"input", std::move(w.args)}});
    return http::Antwort::json({{"id", "msg_" + lib::zufall_kennung(8)},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"model", modell},
                                {"content", std::move(inhalt)},
                                {"stop_reason", a.aufrufe.empty() ? "end_turn" : "tool_use"},
                                {"stop_sequence", nullptr},
                                {"usage", verbrauch_json(a.tokens_ein, a.tokens_aus)}});
}

http::Antwort tokens_zaehlen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto koerper = json_lesen(anfrage);
    if (!koerper)
        return pruef_fehler("anthropic", "Body ist kein JSON");
    json& k = *koerper;
    auto m = k.is_object() ? k.find("messages") : k.end();
    if (!k.is_object() || m == k.end() || !m->is_array())
        return pruef_fehler("anthropic", "messages fehlt oder ist keine Liste");
    if (auto mod = k.find("model"); mod != k.end() && mod->is_string())
        if (auto wahl = modell_bestimmen(mod->get_ref<const std::string&>());
            wahl && wahl->first == "claude") {
            json weiter = k;
            weiter["model"] = wahl->second;
            auto ergebnis = anthropic_weiterleiten(wer.konto.id, "/v1/messages/count_tokens", zustand,
                                                   anfrage.kopfzeilen, weiter, false);
            if (auto* a = std::get_if<http::Antwort>(&ergebnis); a && a->status >= 200 && a->status <= 299)
                return std::move(*a);
        }
    return http::Antwort::json({{"input_tokens", tokens_schaetzen(k)}});
}

http::Antwort antworten_annehmen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto koerper = json_lesen(anfrage);
    if (!koerper)
        return pruef_fehler("openai", "Body ist kein JSON");
    const json& k = *koerper;
    auto m = k.is_object() ? k.find("model") : k.end();
    if (!k.is_object() || m == k.end() || !m->is_string())
        return pruef_fehler("openai", "model fehlt");
    auto wahl = modell_zerlegen(m->get_ref<const std::string&>());
    if (!wahl)
        return pruef_fehler("openai", "Modell unbekannt (anbieter/modell angeben)");
    auto eingabe = eingabe_umwandeln(k);
    if (auto* text = std::get_if<std::string>(&eingabe))
        return pruef_fehler("openai", *text);
    auto& [system, nachrichten] = std::get<0>(eingabe);
    modelle::ModellAnfrage ma;
    if (auto t = k.find("tools"); t != k.end() && t->is_array()) {
        auto werkzeuge = werkzeuge_umwandeln(*t, "openai");
        if (auto* text = std::get_if<std::string>(&werkzeuge))
            return pruef_fehler("openai", *text);
        ma.werkzeuge = std::move(std::get<0>(werkzeuge));
    }
    ma.modell = wahl->second;
    ma.system = std::move(system);
    ma.nachrichten = std::move(nachrichten);
    ma.max_tokens = grenze_lesen(k, "max_output_tokens").value_or(4096);

    auto ergebnis = modell_aufrufen(ma, zustand, wer.konto.id, wahl->first, nullptr, {});
    if (auto* f = std::get_if<KompatFehler>(&ergebnis))
        return fehler_antwort("openai", f->status, f->code, f->text);
    auto& a = std::get<KompatAntwort>(ergebnis);
    json ausgabe = json::array();
    if (!a.text.empty())
        ausgabe.push_back(
            {{"type", "message"},
             {"id", "msg_" + lib::zufall_kennung(6)},
             {"role", "assistant"},
             {"status", "completed"},
             {"content",
              json::array({{{"type", "output_text"}, {"text", a.text}, {"annotations", json::array()}}})}});
    for (const auto& w : a.aufrufe)
        ausgabe.push_back({{"type", "function_call"},
                           {"id", "fc_" + lib::zufall_kennung(6)},
                           {"call_id", w.id},
                           {"name", w.name},
                           {"arguments", w.args.dump()},
                           {"status", "completed"}});
    return http::Antwort::json({{"id", "resp_" + lib::zufall_kennung(8)},
                                {"object", "response"},
                                {"created_at", static_cast<int64_t>(std::time(nullptr))},
                                {"status", "completed"},
                                {"model", wahl->second},
                                {"output", std::move(ausgabe)},
                                {"output_text", a.text},
                                {"usage",
                                 {{"input_tokens", a.tokens_ein},
                                  {"output_tokens", a.tokens_aus},
                                  {"total_tokens", a.tokens_ein + a.tokens_aus}}}});
}

} // namespace

http::Router router() {
    http::Router r;
    // Each waits for a model call or a provider.
    const http::RoutenOptionen optionen{.blockierend = true};
    r.route("POST", "/v1/messages", nachrichten_annehmen, optionen);
    r.route("POST", "/v1/messages/count_tokens", tokens_zaehlen, optionen);
    r.route("POST", "/v1/responses", antworten_annehmen, optionen);
    return r;
}

} // namespace kompat
