// The executor of extension tool calls: the branch by the entry's kind, and the reading of arguments
// that every handler shares.
#include "erweiterungen/erweiterungen.hpp"
#include "konnektoren/konnektoren.hpp"
#include "mcp/mcp.hpp"
#include "plaene/plaene.hpp"
#include <atomic>

namespace erweiterungen {

const nlohmann::json& argument(const nlohmann::json& argumente, const char* schluessel) {
    static const nlohmann::json leer;
    if (!argumente.is_object())
        return leer;
    auto it = argumente.find(schluessel);
    return it == argumente.end() ? leer : *it;
}

std::string text_argument(const nlohmann::json& argumente, const char* schluessel) {
    const auto& w = argument(argumente, schluessel);
    return w.is_string() ? w.get<std::string>() : std::string();
}

bool flag_argument(const nlohmann::json& argumente, const char* schluessel) {
    const auto& w = argument(argumente, schluessel);
    return w.is_boolean() && w.get<bool>();
}

std::pair<bool, std::string>
werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    const ErweiterungsWerkzeug& eintrag, const nlohmann::json& argumente,
                    const std::optional<std::string>& projekt_id, const std::optional<std::string>& chat_id,
                    const mcp::Abbruch& abbruch) {
    const std::string& name = eintrag.definition.name;
    switch (eintrag.herkunft.art) {
    case Herkunft::mcp:
        return mcp::werkzeug_ausfuehren(zustand, konto_id, eintrag.herkunft.server_id,
                                        eintrag.herkunft.werkzeug, argumente, abbruch);
    case Herkunft::konnektor: {
        // The name as the model called it: the connector executor answers unknown names itself.
        auto ergebnis = konnektoren::werkzeug_ausfuehren(zustand, konto_id, name, argumente);
        if (auto* fehler = std::get_if<konnektoren::Fehlertext>(&ergebnis))
            return {true, std::move(fehler->text)};
        return {false, std::get<std::string>(std::move(ergebnis))};
    }
    case Herkunft::skill:
        return skill_laden(zustand, konto_id, projekt_id, argumente);
    case Herkunft::gedaechtnis:
        return gedaechtnis_werkzeug(zustand, konto_id, name, argumente, projekt_id, chat_id);
    case Herkunft::engine:
        return engine_werkzeug(zustand, konto_id, name, argumente);
    case Herkunft::artefakt:
        // Publishing is done by a run's tool step, which knows the run's files.
        return {true, "artefakt_veroeffentlichen geht nur in einem Lauf."};
    case Herkunft::demo: {
        auto demo = demo_werkzeug_lesen();
        if (!demo)
            return {true, "Öffentliche Vorführungen gibt es auf diesem Server noch nicht."};
        auto [fehler, text] =
            demo(zustand, konto_id.empty() ? std::nullopt : std::optional(konto_id), name, argumente);
        return {fehler, std::move(text)};
    }
    case Herkunft::plan: {
        auto antwort = name == "plan_lesen"
                           ? plaene::plan_lesen_werkzeug(*zustand.datenbank, konto_id, argumente)
                           : plaene::plan_setzen_werkzeug(*zustand.datenbank, konto_id, argumente);
        return {!antwort.ok, std::move(antwort.text)};
    }
    }
    return {true, "Unbekanntes Werkzeug."};
}

namespace {
std::atomic<DemoWerkzeug> demo_ausfuehrer{nullptr};
} // namespace

void demo_werkzeug_setzen(DemoWerkzeug werkzeug) {
    demo_ausfuehrer.store(werkzeug);
}

DemoWerkzeug demo_werkzeug_lesen() {
    return demo_ausfuehrer.load();
}

bool demo_werkzeug_da() {
    return demo_ausfuehrer.load() != nullptr;
}

} // namespace erweiterungen
