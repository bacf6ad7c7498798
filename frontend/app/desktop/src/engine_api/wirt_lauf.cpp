// The request run on the engine and the completion on the loaded model.
#include "engine_api/wirt.hpp"

#include "json_js.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace desktop::engine_kern {

LadeZustand& zustand_intern();
std::mutex& zustand_sperre_intern();

namespace {

using nlohmann::json;

// The first n code points of a UTF-8 text.
std::string anfang(const std::string& text, size_t n) {
    size_t i = 0;
    for (size_t zeichen = 0; i < text.size() && zeichen < n; ++zeichen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return text.substr(0, i);
}

// Text of an environment variable that is set and valid UTF-8.
std::optional<std::string> umgebung(const char* name) {
    const char* w = std::getenv(name);
    if (!w)
        return std::nullopt;
    std::string text(w);
    if (!engine::utf8::gueltig(text))
        return std::nullopt;
    return text;
}

std::optional<engine::json_js::JsWert> zufall_standard() {
    if (auto text = umgebung("KVT_ZUFALL_STANDARD")) {
        auto r = engine::json_js::lesen(*text);
        return r.ok() ? std::optional(std::move(r.wert)) : std::nullopt;
    }
    std::ifstream datei(lokale_engine::ki_pfade().ki_ordner / "lader" / "hip-standard.json",
                        std::ios::binary);
    if (!datei)
        return std::nullopt;
    std::ostringstream inhalt;
    inhalt << datei.rdbuf();
    auto r = engine::json_js::lesen(inhalt.str());
    if (!r.ok() || !r.wert.istObjekt())
        return std::nullopt;
    const engine::json_js::JsWert* zufall = r.wert.feld("zufall");
    if (!zufall)
        return std::nullopt;
    return *zufall;
}

// The text layer carries an error's code as a fixed text.
const char* fehler_code(const std::string& code) {
    if (code == "ungueltig")
        return "ungueltig";
    if (code == "beschaeftigt")
        return "beschaeftigt";
    return "engine";
}

} // namespace

EngineFehler kernfehler_einordnen(const KernFehler& f) {
    if (f.code == 6 || f.code == 20)
        return EngineFehler{"ungueltig", 400, f.text};
    if (f.code == 10)
        return EngineFehler{
            "beschaeftigt", 503,
            f.text.empty() ? "Die Engine ist gerade nicht bereit (kein Modell geladen oder es wird entladen)."
                           : f.text};
    return EngineFehler{"engine", 500, f.text.empty() ? fmt::format("Engine-Fehler {}", f.code) : f.text};
}

std::optional<std::string> fertig_grund(const json& wert) {
    if (!wert.is_object())
        return std::nullopt;
    auto f = wert.find("fertig");
    if (f == wert.end() || !f->is_string())
        return std::nullopt;
    return f->get<std::string>();
}

std::pair<std::string, std::shared_ptr<EreignisKanal>> anfrage_anmelden(AnfrageVerteiler& v) {
    const uint64_t n = v.zaehler.fetch_add(1) + 1;
    std::string id = "r" + std::to_string(n);
    auto kanal = std::make_shared<EreignisKanal>();
    std::lock_guard l(v.sperre);
    v.kanaele[id] = kanal;
    return {std::move(id), std::move(kanal)};
}

void anfrage_abmelden(AnfrageVerteiler& v, const std::string& id) {
    std::lock_guard l(v.sperre);
    v.kanaele.erase(id);
}

std::variant<std::string, EngineFehler> anfrage_rechnen(const AnfrageRechner& r,
                                                        const std::vector<uint32_t>& prompt, uint32_t budget,
                                                        const std::optional<std::string>& zusatz,
                                                        const TokenHandler& handler) {
    std::unique_lock<std::mutex> einzeln;
    if (r.einzelbetrieb)
        einzeln = std::unique_lock(r.verteiler.einzel_sperre);
    auto [id, kanal] = anfrage_anmelden(r.verteiler);
    auto ergebnis = [&]() -> std::variant<std::string, EngineFehler> {
        const uint32_t grenze = std::min<uint32_t>(budget, 2147483647u);
        if (auto f = r.kern.senden(id, grenze, prompt, r.einzelbetrieb ? std::nullopt : zusatz))
            return kernfehler_einordnen(*f);
        bool gestoppt = false;
        for (;;) {
            std::optional<KernEreignis> e = kanal->empfangen(r.zeitlimit);
            if (!e) {
                (void)r.kern.abbrechen(id);
                return EngineFehler{
                    "engine", 504,
                    fmt::format("Die Engine hat {} s lang nichts gemeldet – Anfrage beendet.",
                                std::chrono::duration_cast<std::chrono::seconds>(r.zeitlimit).count())};
            }
            switch (e->art) {
            case KernEreignis::Art::token:
                if (gestoppt || handler(e->token))
                    break;
                if (r.einzelbetrieb) {
                    gestoppt = true;
                } else if (!r.kern.abbrechen(id)) {
                    gestoppt = true;
                } else {
                    return std::string("ab");
                }
                break;
            case KernEreignis::Art::fertig: {
                if (e->code != 0)
                    return EngineFehler{
                        "engine", 500,
                        fmt::format("Fehler im Rechen-Schritt der Engine ({})", anfang(e->text, 300))};
                if (gestoppt)
                    return std::string("ab");
                json bericht = json::parse(e->text, nullptr, false);
                return fertig_grund(bericht).value_or("eos");
            }
            case KernEreignis::Art::fehler:
                return kernfehler_einordnen(KernFehler{e->text, static_cast<uint32_t>(e->code)});
            case KernEreignis::Art::beendet:
                return EngineFehler{"beschaeftigt", 503,
                                    "Das Modell wurde entladen, während die Anfrage lief."};
            default:
                break;
            }
        }
    }();
    anfrage_abmelden(r.verteiler, id);
    return ergebnis;
}

void chat_antworten(const std::string& pfad, const std::string& koerper,
                    engine::text_anfrage::Verbindung& v) {
    namespace ta = engine::text_anfrage;
    auto tabelle = engine_kern::tabelle();
    if (auto* fehler = std::get_if<std::string>(&tabelle)) {
        fehler_senden(v, 503, "engine", "Engine nicht installiert: " + *fehler);
        return;
    }
    KernSchnittstelle& k = *std::get<KernSchnittstelle*>(tabelle);
    std::shared_ptr<const engine::tokenizer::Tokenizer> tokenizer;
    uint32_t kontext = 0;
    bool einzeln = true;
    std::string zustand;
    {
        std::lock_guard l(zustand_sperre_intern());
        const LadeZustand& z = zustand_intern();
        zustand = z.zustand;
        if (z.zustand == "geladen" && z.tokenizer) {
            tokenizer = z.tokenizer;
            kontext = z.kontext;
            einzeln = z.einzeln;
        }
    }
    if (!tokenizer) {
        if (zustand == "laedt")
            fehler_senden(v, 503, "laedt", "Das Modell lädt noch. Bitte gleich noch einmal.");
        else
            fehler_senden(v, 503, "beschaeftigt",
                          "Kein Modell geladen. Erst im Direkt-Modus ein Modell laden.");
        return;
    }
    const auto jetzt = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns_gesamt =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(jetzt).count());
    const uint64_t sekunden = static_cast<uint64_t>(ns_gesamt / 1000000000);
    const uint32_t nanos = static_cast<uint32_t>(ns_gesamt % 1000000000);
    std::string denken = "high";
    if (auto d = umgebung("KVT_DENKEN_STANDARD"); d && !d->empty())
        denken = *d;
    const std::string vorn = pfad.substr(0, pfad.find('?'));
    const bool chat = vorn.find("chat") != std::string::npos;
    const std::string text = engine::utf8::ersetzen(koerper);
    const std::optional<engine::json_js::JsWert> zufall = zufall_standard();
    ta::Oder<ta::TextAnfrage> anfrage =
        ta::anfrage_lesen(text, chat, denken, zufall ? &*zufall : nullptr, nanos);
    if (!anfrage.ok()) {
        fehler_senden(v, anfrage.fehler->status, anfrage.fehler->code, anfrage.fehler->meldung);
        return;
    }
    AnfrageRechner rechner{std::chrono::seconds(600), k, verteiler(), einzeln};
    ta::Engine engine{[&rechner](const std::vector<int64_t>& prompt, uint32_t grenze,
                                 const std::string* zusatz,
                                 const ta::TokenRueckruf& weiter) -> std::optional<ta::TextFehler> {
        const std::vector<uint32_t> ids(prompt.begin(), prompt.end());
        std::vector<int64_t> stueck;
        auto ergebnis = anfrage_rechnen(rechner, ids, grenze, zusatz ? std::optional(*zusatz) : std::nullopt,
                                        [&](const std::vector<uint32_t>& neu) {
                                            stueck.assign(neu.begin(), neu.end());
                                            return weiter(stueck);
                                        });
        if (auto* f = std::get_if<EngineFehler>(&ergebnis))
            return ta::TextFehler{fehler_code(f->code), f->status, f->meldung};
        return std::nullopt;
    }};
    ta::antworten(anfrage.wert, *tokenizer, kontext, engine, sekunden, sekunden * 1000 + nanos / 1000000, v);
}

} // namespace desktop::engine_kern
