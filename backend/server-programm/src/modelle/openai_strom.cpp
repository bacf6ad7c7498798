// The chat-completions stream reader: server-sent event lines into model events, tool calls
// assembled from their pieces and reported at the end.
#include "lib/lib.hpp"
#include "modelle/befehl.hpp"
#include "modelle/openai.hpp"

namespace modelle::openai {

using nlohmann::json;

namespace {

// A JSON integer that fits a signed 64-bit value (no fraction, no exponent).
std::optional<int64_t> ganzzahl(const json& wert) {
    if (wert.is_number_integer() && !wert.is_number_unsigned())
        return wert.get<int64_t>();
    if (wert.is_number_unsigned() && wert.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(wert.get<uint64_t>());
    return std::nullopt;
}

int64_t ganzzahl_oder_0(const json& objekt, const char* name) {
    auto it = objekt.find(name);
    if (it == objekt.end())
        return 0;
    return ganzzahl(*it).value_or(0);
}

bool unicode_leer(unsigned char z) {
    return z == ' ' || (z >= '\t' && z <= '\r');
}

} // namespace

StromLeser::StromLeser(const EreignisSender& sender) : sender_(sender), zeilen_(ZEILE_MAX) {}

bool StromLeser::stueck(std::string_view daten) {
    if (beendet_)
        return false;
    auto stand = zeilen_.stueck(daten, [this](std::string_view z) { return zeile(z); });
    if (stand == ZeilenPuffer::Stand::weiter)
        return true;
    if (stand == ZeilenPuffer::Stand::zu_lang)
        fehler_ = ModellFehler{"anbieter_fehler", "Fehler beim Anbieter: Zeile im Antwortstrom über 8 MiB."};
    beendet_ = true;
    zeilen_.leeren();
    return false;
}

bool StromLeser::zeile(std::string_view roh) {
    if (roh.size() > ZEILE_MAX) {
        fehler_ = ModellFehler{"anbieter_fehler", "Fehler beim Anbieter: Zeile im Antwortstrom über 8 MiB."};
        return false;
    }
    std::string text = utf8_ersetzen(roh);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    if (text.size() < 5 || text.compare(0, 5, "data:") != 0)
        return true;
    std::string_view rest = std::string_view(text).substr(5);
    // Leading white space; U+0085, U+00A0 and the other non-ASCII spaces do not occur before JSON.
    while (!rest.empty() && unicode_leer(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
    if (rest.empty())
        return true;
    if (rest == "[DONE]")
        return false;
    json chunk = lib::json_fremd_lesen(rest);
    if (chunk.is_discarded())
        return true;
    return this->chunk(chunk);
}

bool StromLeser::chunk(const json& c) {
    if (!c.is_object())
        return true;
    if (auto fehler = c.find("error"); fehler != c.end()) {
        std::string nachricht = "unbekannt";
        if (fehler->is_object()) {
            auto m = fehler->find("message");
            if (m != fehler->end() && m->is_string())
                nachricht = m->get<std::string>();
        }
        fehler_ = ModellFehler{"anbieter_fehler",
                               "Fehler beim Anbieter: " + geheim::geheimnisse_schwaerzen(nachricht)};
        return false;
    }
    static const json::json_pointer DELTA("/choices/0/delta");
    static const json::json_pointer FINISH("/choices/0/finish_reason");
    if (c.contains(DELTA) && c[DELTA].is_object()) {
        const json& delta = c[DELTA];
        for (const char* name : {"reasoning_content", "reasoning"}) {
            auto it = delta.find(name);
            if (it != delta.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                sender_.senden(ereignis::Denken{it->get<std::string>()});
        }
        if (auto it = delta.find("content");
            it != delta.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            ausgabe_ = true;
            sender_.senden(ereignis::Text{it->get<std::string>()});
        }
        if (auto it = delta.find("tool_calls"); it != delta.end() && it->is_array())
            for (const auto& element : *it)
                if (!werkzeug_stueck(element))
                    return false;
    }
    if (c.contains(FINISH) && c[FINISH].is_string())
        finish_reason_ = c[FINISH].get<std::string>();
    if (auto it = c.find("x_prompt_tokens"); it != c.end())
        if (auto n = ganzzahl(*it))
            sender_.senden(ereignis::TokensEin{*n});
    if (auto it = c.find("x_aus_tokens"); it != c.end())
        if (auto n = ganzzahl(*it))
            sender_.senden(ereignis::TokensAus{*n});
    if (auto it = c.find("x_pp"); it != c.end() && it->is_object())
        sender_.senden(ereignis::Vorlauf{ganzzahl_oder_0(*it, "fertig"), ganzzahl_oder_0(*it, "von")});
    if (auto it = c.find("usage"); it != c.end() && it->is_object()) {
        TokenVerbrauch v;
        v.tokens_ein = ganzzahl_oder_0(*it, "prompt_tokens");
        v.tokens_aus = ganzzahl_oder_0(*it, "completion_tokens");
        if (auto d = it->find("prompt_tokens_details"); d != it->end() && d->is_object())
            v.tokens_cache = ganzzahl_oder_0(*d, "cached_tokens");
        sender_.senden(ereignis::Verbrauch{v});
    }
    return true;
}

bool StromLeser::werkzeug_stueck(const json& element) {
    OffenerAufruf* eintrag = nullptr;
    std::optional<int64_t> index;
    if (element.is_object())
        if (auto it = element.find("index"); it != element.end())
            // An index beyond the signed range is as much too large as one just above the bound.
            index = it->is_number_unsigned() && !ganzzahl(*it) ? INT64_MAX : ganzzahl(*it);
    if (index && *index >= 0) {
        if (*index > WERKZEUG_INDEX_MAX) {
            fehler_ = ModellFehler{
                "anbieter_fehler",
                fmt::format("Fehler beim Anbieter: Werkzeug-Index {} über {}.", *index, WERKZEUG_INDEX_MAX)};
            return false;
        }
        if (aufrufe_.size() <= static_cast<size_t>(*index))
            aufrufe_.resize(static_cast<size_t>(*index) + 1);
        eintrag = &aufrufe_[static_cast<size_t>(*index)];
    } else {
        if (aufrufe_.size() > static_cast<size_t>(WERKZEUG_INDEX_MAX)) {
            fehler_ = ModellFehler{"anbieter_fehler", "Fehler beim Anbieter: zu viele Werkzeug-Aufrufe."};
            return false;
        }
        eintrag = &aufrufe_.emplace_back();
    }
    if (!element.is_object())
        return true;
    if (auto it = element.find("id");
        it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        eintrag->id = it->get<std::string>();
    static const json::json_pointer NAME("/function/name");
    static const json::json_pointer ARGS("/function/arguments");
    if (element.contains(NAME) && element[NAME].is_string())
        eintrag->name += element[NAME].get_ref<const std::string&>();
    if (element.contains(ARGS) && element[ARGS].is_string()) {
        const auto& stueck = element[ARGS].get_ref<const std::string&>();
        if (eintrag->args.size() + stueck.size() > ARGUMENTE_MAX) {
            fehler_ = ModellFehler{"anbieter_fehler", "Fehler beim Anbieter: Werkzeug-Argumente über 8 MiB."};
            return false;
        }
        eintrag->args += stueck;
    }
    return true;
}

ModellErgebnis StromLeser::ende(std::optional<ModellFehler> fehler) {
    if (!fehler_ && fehler)
        fehler_ = std::move(fehler);
    for (auto& a : aufrufe_) {
        if (a.name.empty())
            continue;
        json args;
        if (lib::trimmen(a.args).empty()) {
            args = json::object();
        } else {
            args = lib::json_fremd_lesen(a.args);
            if (args.is_discarded())
                args = befehl::roh_feld_setzen(a.args);
        }
        if (a.id.empty())
            a.id = "aufruf_" + lib::zufall_kennung(6);
        ausgabe_ = true;
        sender_.senden(
            ereignis::Werkzeug{WerkzeugAnfrage{std::move(a.id), std::move(a.name), std::move(args)}});
    }
    aufrufe_.clear();
    if (fehler_)
        return std::move(fehler_);
    if (finish_reason_ == "length" && !ausgabe_)
        return ModellFehler{"ausgabe_voll",
                            "Das Modell hat seine ganze Ausgabe-Grenze zum Nachdenken gebraucht und "
                            "keine Antwort geschrieben."};
    return std::nullopt;
}

} // namespace modelle::openai
