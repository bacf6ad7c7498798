#include "lokale_engine/probe.hpp"

#include "basis/basis.hpp"
#include "engine_api/wirt.hpp"
#include "engine_kern/grafikkarte.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "lokale_engine/katalog.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace desktop::lokale_engine {

namespace {

using nlohmann::json;

// The decoded bytes of an engine.teil as text; none when "daten" is no canonical base64.
std::optional<std::string> teil_text(const json& nachricht) {
    auto daten = nachricht.find("daten");
    const std::string leer;
    const std::string& text =
        daten != nachricht.end() && daten->is_string() ? daten->get_ref<const std::string&>() : leer;
    auto bytes = basis::base64_lesen(text);
    if (!bytes)
        return std::nullopt;
    return engine::utf8::ersetzen(*bytes);
}

std::string typ_von(const json& nachricht) {
    if (!nachricht.is_object())
        return {};
    auto typ = nachricht.find("typ");
    return typ != nachricht.end() && typ->is_string() ? typ->get<std::string>() : std::string();
}

// Diagnostic forms of the report: texts quoted with backslash escapes (as JSON writes them), optional
// values as Some(..)/None.
std::string zitiert(const std::string& text) {
    return json(text).dump();
}

std::string auswahl_form(const std::optional<engine_api::ModellAuswahl>& a) {
    if (!a)
        return "None";
    std::string optionen = "[";
    for (size_t i = 0; i < a->optionen.size(); ++i)
        optionen +=
            (i ? ", (" : "(") + zitiert(a->optionen[i].first) + ", " + zitiert(a->optionen[i].second) + ")";
    return "Some((" + zitiert(a->datei) + ", " + optionen + "]))";
}

std::string urteil_form(const KartenUrteil& u) {
    return (u.passt ? "Ok(" : "Err(") + zitiert(u.text) + ")";
}

std::optional<uint64_t> ausgabe_tokens(const json& koerper) {
    if (!koerper.is_object() || !koerper.contains("usage") || !koerper["usage"].is_object())
        return std::nullopt;
    const json& n = koerper["usage"];
    auto c = n.find("completion_tokens");
    if (c == n.end() || !c->is_number_integer() || (!c->is_number_unsigned() && c->get<int64_t>() < 0))
        return std::nullopt;
    return c->get<uint64_t>();
}

double sekunden_seit(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

engine_api::NachrichtSender probe_antwort_sammler(std::shared_ptr<ProbeAntwort> antwort) {
    return [antwort = std::move(antwort)](const json& nachricht) {
        std::lock_guard l(antwort->sperre);
        const std::string typ = typ_von(nachricht);
        if (typ == "engine.fehler") {
            auto text = nachricht.find("text");
            if (text != nachricht.end() && text->is_string())
                antwort->text += text->get_ref<const std::string&>();
        } else if (typ == "engine.kopf") {
            auto status = nachricht.find("status");
            antwort->status = status != nachricht.end() && status->is_number_integer() &&
                                      (status->is_number_unsigned() || status->get<int64_t>() >= 0)
                                  ? static_cast<uint16_t>(status->get<uint64_t>())
                                  : 0;
        } else if (typ == "engine.teil") {
            if (auto text = teil_text(nachricht))
                antwort->text += *text;
        }
        return true;
    };
}

engine_api::NachrichtSender probe_teile_sammler(std::shared_ptr<ProbeTeile> teile) {
    return [teile = std::move(teile)](const json& nachricht) {
        if (typ_von(nachricht) != "engine.teil")
            return true;
        if (auto text = teil_text(nachricht)) {
            std::lock_guard l(teile->sperre);
            teile->text += *text;
        }
        return true;
    };
}

void probe_zeile(std::string& bericht, const std::string& zeile) {
    std::fputs((zeile + "\n").c_str(), stdout);
    std::fflush(stdout);
    bericht += zeile;
    bericht += '\n';
}

int lokal_probe(const std::vector<std::string>& argumente) {
    const std::string modell = argumente.size() > 0 ? argumente[0] : "qwen3.8-27b-lokal-q4";
    const std::string frage =
        argumente.size() > 1 ? argumente[1] : "Erkläre in drei Sätzen, was eine Grafikkarte macht.";
    std::string bericht;
    engine_api::KI_BIBLIOTHEK_VORGABE.store(true);
    probe_zeile(bericht, fmt::format("PROBE engine=eingebaut modelle={} modell={}",
                                     ki_pfade().modelle.string(), modell));
    probe_zeile(bericht, fmt::format("PROBE auswahl={} karte={}",
                                     auswahl_form(engine_api::modell_auswahl(modell)), urteil_form(karte())));
    engine_kern::wache_starten();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const json koerper{{"model", modell},
                       {"stream", false},
                       {"max_tokens", 256},
                       {"messages", {{{"role", "user"}, {"content", frage}}}}};
    const json anfrage{{"typ", "engine.anfrage"},
                       {"id", "probe"},
                       {"methode", "POST"},
                       {"pfad", "/v1/chat/completions"},
                       {"kopf", {{"content-type", "application/json"}}},
                       {"body", basis::base64(koerper.dump())}};

    auto erste = std::make_shared<ProbeAntwort>();
    auto beginn = std::chrono::steady_clock::now();
    engine_api::anfrage_weiterleiten(anfrage, probe_antwort_sammler(erste));
    const double dauer = sekunden_seit(beginn);
    uint16_t status;
    std::string text;
    {
        std::lock_guard l(erste->sperre);
        status = erste->status;
        text = erste->text;
    }
    json antwort = json::parse(text, nullptr, false);
    if (antwort.is_discarded())
        antwort = nullptr;
    std::string antwort_text = text;
    if (antwort.is_object() && antwort.contains("choices") && antwort["choices"].is_array() &&
        !antwort["choices"].empty()) {
        const json& c = antwort["choices"][0];
        if (c.is_object() && c.contains("message") && c["message"].is_object()) {
            auto inhalt = c["message"].find("content");
            if (inhalt != c["message"].end() && inhalt->is_string())
                antwort_text = inhalt->get<std::string>();
        }
    }
    const auto tokens = ausgabe_tokens(antwort);
    probe_zeile(bericht,
                fmt::format("PROBE status={} gesamt-s={:.1f} (inkl. Laden) completion_tokens={}", status,
                            dauer, tokens ? fmt::format("Some({})", *tokens) : std::string("None")));
    const json timings = antwort.is_object() && antwort.contains("timings") ? antwort["timings"] : json();
    probe_zeile(bericht, "PROBE timings=" + timings.dump());
    probe_zeile(bericht, "PROBE antwort:\n" + antwort_text);

    if (status == 200) {
        auto zweite = std::make_shared<ProbeTeile>();
        beginn = std::chrono::steady_clock::now();
        engine_api::anfrage_weiterleiten(anfrage, probe_teile_sammler(zweite));
        const double s = sekunden_seit(beginn);
        std::string zweiter_text;
        {
            std::lock_guard l(zweite->sperre);
            zweiter_text = zweite->text;
        }
        json zweite_antwort = json::parse(zweiter_text, nullptr, false);
        const uint64_t t =
            ausgabe_tokens(zweite_antwort.is_discarded() ? json() : zweite_antwort).value_or(0);
        probe_zeile(
            bericht,
            fmt::format("PROBE zweite-anfrage tokens={} s={:.2f} tok/s={:.1f} (inkl. Vorlesen der Frage)", t,
                        s, static_cast<double>(t) / std::max(s, 1e-9)));
    }
    engine_kern::beim_beenden_entladen();
    probe_zeile(bericht, "PROBE entladen, ende");

    std::error_code fehler;
    const auto programm = std::filesystem::read_symlink("/proc/self/exe", fehler);
    if (!fehler && programm.has_parent_path()) {
        std::ofstream datei(programm.parent_path() / "lokal-probe.txt", std::ios::binary | std::ios::trunc);
        datei << bericht;
    }
    return status == 200 ? 0 : 1;
}

} // namespace desktop::lokale_engine
