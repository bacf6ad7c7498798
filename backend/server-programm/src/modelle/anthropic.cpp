#include "modelle/anthropic.hpp"

#include "lib/lib.hpp"

namespace modelle::anthropic {

using nlohmann::json;

bool ist_adaptiv_modell(std::string_view modell) {
    return modell.find("-5-") != std::string_view::npos || modell.ends_with("-5");
}

namespace {

bool nur_werkzeug_ergebnisse(const json& nachricht) {
    if (nachricht["role"] != "user" || !nachricht["content"].is_array())
        return false;
    for (const auto& block : nachricht["content"])
        if (!block.is_object() || !block.contains("type") || block["type"] != "tool_result")
            return false;
    return true;
}

json system_bauen(const std::string& system) {
    if (system.empty())
        return "";
    static constexpr std::string_view MARKE = "\n\n[Systeminformation des OS";
    std::string_view text(system);
    auto p = text.find(MARKE);
    json bloecke = json::array();
    if (p == std::string_view::npos || lib::trimmen_unicode(text.substr(0, p)).empty()) {
        bloecke.push_back({{"type", "text"}, {"text", system}, {"cache_control", {{"type", "ephemeral"}}}});
        return bloecke;
    }
    bloecke.push_back({{"type", "text"},
                       {"text", std::string(text.substr(0, p))},
                       {"cache_control", {{"type", "ephemeral"}}}});
    std::string_view rest = text.substr(p);
    while (!rest.empty() &&
           (rest.front() == '\n' || rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r'))
        rest.remove_prefix(1);
    if (!rest.empty())
        bloecke.push_back({{"type", "text"}, {"text", std::string(rest)}});
    return bloecke;
}

} // namespace

json anfrage_bauen(const ModellAnfrage& anfrage) {
    json nachrichten = json::array();
    for (const auto& n : anfrage.nachrichten) {
        if (const auto* nutzer = std::get_if<Nutzer>(&n)) {
            nachrichten.push_back({{"role", "user"}, {"content", nutzer->text}});
        } else if (const auto* a = std::get_if<Assistent>(&n)) {
            json bloecke = json::array();
            if (!a->text.empty())
                bloecke.push_back({{"type", "text"}, {"text", a->text}});
            for (const auto& aufruf : a->aufrufe)
                bloecke.push_back(
                    {{"type", "tool_use"}, {"id", aufruf.id}, {"name", aufruf.name}, {"input", aufruf.args}});
            if (bloecke.empty())
                bloecke.push_back({{"type", "text"}, {"text", "\u2026"}});
            nachrichten.push_back({{"role", "assistant"}, {"content", std::move(bloecke)}});
        } else {
            const auto& e = std::get<Ergebnis>(n);
            json block = {{"type", "tool_result"},
                          {"tool_use_id", e.id},
                          {"content", e.inhalt},
                          {"is_error", e.fehler}};
            if (!nachrichten.empty() && nur_werkzeug_ergebnisse(nachrichten.back()))
                nachrichten.back()["content"].push_back(std::move(block));
            else
                nachrichten.push_back({{"role", "user"}, {"content", json::array({std::move(block)})}});
        }
    }

    if (!anfrage.anhang_teile.empty()) {
        for (size_t i = nachrichten.size(); i-- > 0;) {
            json& n = nachrichten[i];
            if (n["role"] != "user" || !n["content"].is_string())
                continue;
            json bloecke = json::array();
            for (const auto& anhang : anfrage.anhang_teile) {
                // PDF files are documents to this API; sent as an image they are refused.
                const char* art = anhang.mime == "application/pdf" ? "document" : "image";
                bloecke.push_back(
                    {{"type", art},
                     {"source", {{"type", "base64"}, {"media_type", anhang.mime}, {"data", anhang.daten}}}});
            }
            bloecke.push_back({{"type", "text"}, {"text", n["content"]}});
            n["content"] = std::move(bloecke);
            break;
        }
    }

    json koerper = {{"model", anfrage.modell},
                    {"max_tokens", anfrage.max_tokens},
                    {"system", system_bauen(anfrage.system)},
                    {"messages", std::move(nachrichten)},
                    {"stream", true}};

    if (anfrage.denkstufe) {
        const std::string& stufe = *anfrage.denkstufe;
        if (ist_adaptiv_modell(anfrage.modell)) {
            bool bekannt = stufe == "max" || stufe == "high" || stufe == "xhigh" || stufe == "medium";
            koerper["thinking"] = {{"type", "adaptive"}};
            koerper["output_config"] = {{"effort", bekannt ? stufe : std::string("low")}};
        } else {
            uint32_t budget = stufe == "medium"  ? 8192
                              : stufe == "high"  ? 16384
                              : stufe == "xhigh" ? 32768
                                                 : 2048;
            koerper["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
            koerper["max_tokens"] = std::max(anfrage.max_tokens, budget + 4096);
        }
    }

    if (!anfrage.werkzeuge.empty())
        koerper["tools"] = werkzeug_liste(anfrage.werkzeuge);
    return koerper;
}

json werkzeug_liste(const std::vector<WerkzeugDefinition>& werkzeuge) {
    json liste = json::array();
    for (const auto& w : werkzeuge)
        liste.push_back({{"name", w.name}, {"description", w.beschreibung}, {"input_schema", *w.parameter}});
    return liste;
}

} // namespace modelle::anthropic
