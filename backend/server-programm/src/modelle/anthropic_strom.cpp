// The Anthropic Messages transport of the model call: one streamed request with an API key,
// usage windows and rate limits from the headers, and the event stream turned into events.
#include <map>

#include "lib/lib.hpp"
#include "modelle/anthropic.hpp"
#include "modelle/befehl.hpp"
#include "modelle/openai.hpp"

namespace modelle::befehl {

using nlohmann::json;

namespace {

// A signed 64-bit integer; a missing member, a fraction or a value above the range counts as 0.
int64_t zahl(const json& objekt, const json::json_pointer& zeiger) {
    if (!objekt.contains(zeiger))
        return 0;
    const json& w = objekt[zeiger];
    if (w.is_number_unsigned()) {
        uint64_t u = w.get<uint64_t>();
        return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
    }
    if (w.is_number_integer())
        return w.get<int64_t>();
    return 0;
}

std::string text_oder_leer(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return {};
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The state of one stream.
class Leser {
  public:
    explicit Leser(const EreignisSender& sender) : sender_(sender) {}

    // False when the stream has ended ("message_stop", "[DONE]", an error or a bound exceeded).
    bool stueck(std::string_view daten) {
        auto stand = zeilen_.stueck(daten, [this](std::string_view z) { return zeile(z); });
        if (stand == ZeilenPuffer::Stand::zu_lang)
            fehler =
                ModellFehler{"anbieter_fehler", "Fehler beim Anbieter: Zeile im Antwortstrom über 8 MiB."};
        return stand == ZeilenPuffer::Stand::weiter;
    }

    std::optional<ModellFehler> fehler;

  private:
    struct Offen {
        std::string id, name, args;
    };

    bool zeile(std::string_view roh) {
        std::string text = utf8_ersetzen(roh);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        if (!text.starts_with("data:"))
            return true;
        std::string_view rest = std::string_view(text).substr(5);
        while (!rest.empty() && (rest.front() == ' ' || (rest.front() >= '\t' && rest.front() <= '\r')))
            rest.remove_prefix(1);
        if (rest.empty())
            return true;
        if (rest == "[DONE]")
            return false;
        json e = lib::json_fremd_lesen(rest);
        if (e.is_discarded() || !e.is_object())
            return true;
        auto typ = e.find("type");
        if (typ == e.end() || !typ->is_string())
            return true;
        return ereignis(typ->get_ref<const std::string&>(), e);
    }

    uint64_t index(const json& e) {
        auto it = e.find("index");
        return it != e.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    }

    bool ereignis(const std::string& typ, const json& e) {
        if (typ == "message_start") {
            static const json::json_pointer USAGE("/message/usage");
            json usage = e.contains(USAGE) && e[USAGE].is_object() ? e[USAGE] : json::object();
            cache_lesen_ = zahl(usage, json::json_pointer("/cache_read_input_tokens"));
            cache_neu_ = zahl(usage, json::json_pointer("/cache_creation_input_tokens"));
            ein_gesamt_ = zahl(usage, json::json_pointer("/input_tokens")) + cache_lesen_ + cache_neu_;
            sender_.senden(ereignis::TokensEin{ein_gesamt_});
        } else if (typ == "message_delta") {
            TokenVerbrauch v{ein_gesamt_, zahl(e, json::json_pointer("/usage/output_tokens")), cache_lesen_,
                             cache_neu_};
            sender_.senden(ereignis::Verbrauch{v});
        } else if (typ == "content_block_start") {
            auto block = e.find("content_block");
            if (block != e.end() && block->is_object() && text_oder_leer(*block, "type") == "tool_use") {
                if (offen_.size() > static_cast<size_t>(WERKZEUG_INDEX_MAX) && !offen_.count(index(e))) {
                    fehler =
                        ModellFehler{"anbieter_fehler", "Fehler beim Anbieter: zu viele Werkzeug-Aufrufe."};
                    return false;
                }
                offen_[index(e)] = Offen{text_oder_leer(*block, "id"), text_oder_leer(*block, "name"), {}};
            }
        } else if (typ == "content_block_delta") {
            auto delta = e.find("delta");
            if (delta == e.end() || !delta->is_object())
                return true;
            std::string art = text_oder_leer(*delta, "type");
            if (art == "input_json_delta") {
                auto it = offen_.find(index(e));
                auto teil = delta->find("partial_json");
                if (it != offen_.end() && teil != delta->end() && teil->is_string()) {
                    const auto& s = teil->get_ref<const std::string&>();
                    if (it->second.args.size() + s.size() > ARGUMENTE_MAX) {
                        fehler = ModellFehler{"anbieter_fehler",
                                              "Fehler beim Anbieter: Werkzeug-Argumente über 8 MiB."};
                        return false;
                    }
                    it->second.args += s;
                }
            } else if (art == "thinking_delta") {
                std::string t = text_oder_leer(*delta, "thinking");
                if (!t.empty())
                    sender_.senden(ereignis::Denken{std::move(t)});
            } else if (art == "text_delta") {
                sender_.senden(ereignis::Text{text_oder_leer(*delta, "text")});
            }
        } else if (typ == "content_block_stop") {
            auto it = offen_.find(index(e));
            if (it == offen_.end())
                return true;
            Offen o = std::move(it->second);
            offen_.erase(it);
            json args;
            if (lib::trimmen(o.args).empty()) {
                args = json::object();
            } else {
                args = lib::json_fremd_lesen(o.args);
                if (args.is_discarded())
                    args = roh_feld_setzen(o.args);
            }
            sender_.senden(
                ereignis::Werkzeug{WerkzeugAnfrage{std::move(o.id), std::move(o.name), std::move(args)}});
        } else if (typ == "message_stop") {
            return false;
        } else if (typ == "error") {
            static const json::json_pointer MELDUNG("/error/message");
            static const json::json_pointer TYP("/error/type");
            std::string meldung = e.contains(MELDUNG) && e[MELDUNG].is_string()
                                      ? e[MELDUNG].get<std::string>()
                                      : std::string("unbekannt");
            std::string fehlertyp = e.contains(TYP) && e[TYP].is_string() ? e[TYP].get<std::string>() : "";
            bool grenze = fehlertyp == "rate_limit_error" || fehlertyp == "overloaded_error";
            fehler = ModellFehler{grenze ? "grenze_erreicht" : "anbieter_fehler",
                                  "Fehler beim Anbieter: " + geheim::geheimnisse_schwaerzen(meldung)};
            return false;
        }
        return true;
    }

    const EreignisSender& sender_;
    ZeilenPuffer zeilen_{ZEILE_MAX};
    std::map<uint64_t, Offen> offen_;
    int64_t cache_lesen_ = 0, cache_neu_ = 0, ein_gesamt_ = 0;
};

} // namespace

ModellErgebnis anthropic_ausfuehren(const std::optional<std::string>& schluessel, const std::string& basis,
                                    const ModellAnfrage& anfrage, const EreignisSender& sender,
                                    std::stop_token stopp) {
    if (!schluessel)
        return ModellFehler{"zugang_fehlt", TEXT_KEIN_SCHLUESSEL};
    HttpAnfrage h;
    h.url = basis + "/v1/messages";
    h.kopf = {{"x-api-key", *schluessel},
              {"anthropic-version", "2023-06-01"},
              {"content-type", "application/json"}};
    h.koerper = anthropic::anfrage_bauen(anfrage).dump();

    Leser leser(sender);
    long status = 0;
    Fehlerkoerper fehlerkoerper;
    auto kopf = [&](long s, const Kopfzeilen& k) {
        status = s;
        auto fuenf = auslastung_kopf_lesen(k, "5h");
        auto sieben = auslastung_kopf_lesen(k, "7d");
        if (fuenf || sieben)
            sender.senden(ereignis::Auslastung{ratelimit_kopf_lesen(k, "5h"), ratelimit_kopf_lesen(k, "7d"),
                                               fuenf, sieben});
        if (auto grenzen = openai::grenzen_lesen(k))
            sender.senden(ereignis::Grenzen{std::move(*grenzen)});
        return true;
    };
    auto stueck = [&](std::string_view d) {
        if (status >= 200 && status <= 299)
            return leser.stueck(d);
        return fehlerkoerper.anhaengen(d);
    };
    HttpErgebnis e = http_streamen(h, kopf, stueck, zeitgrenzen().leerlauf, stopp);
    if (e.ausgang == HttpAusgang::gestoppt || stopp.stop_requested())
        return abgebrochen();
    if (e.ausgang == HttpAusgang::netz_fehler)
        return ModellFehler{"anbieter_netz", "Anbieter nicht erreichbar: " + e.fehler};
    if (status < 200 || status > 299)
        return http_fehler_einordnen(status, fehlerkoerper.text(e.ausgang));
    if (leser.fehler)
        return leser.fehler;
    if (e.ausgang == HttpAusgang::lese_fehler)
        return ModellFehler{"anbieter_netz", "Verbindung zum Anbieter abgebrochen: " + e.fehler};
    if (e.ausgang == HttpAusgang::still)
        return ModellFehler{"anbieter_netz", fmt::format(TEXT_STILL, 10)};
    return std::nullopt;
}

} // namespace modelle::befehl
