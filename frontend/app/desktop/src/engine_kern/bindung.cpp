#include "engine_kern/bindung.hpp"

#include "basis/basis.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>

namespace desktop::engine_kern {

namespace {

constexpr int32_t FEHLER_PUFFER = 4096;
constexpr int32_t JSON_PUFFER = 65536;
// Body bytes per engine.teil message.
constexpr size_t TEIL_GROESSE = 16384;

std::string code_text(const KernSchnittstelle& k, int32_t code) {
    const char* t = k.f.fehlertext ? k.f.fehlertext(code) : nullptr;
    return t ? engine::utf8::ersetzen(t) : std::string();
}

// The text up to the first zero byte of a zero-filled buffer.
std::string bis_null(const std::vector<char>& puffer) {
    const void* null = std::memchr(puffer.data(), 0, puffer.size());
    const size_t n = null ? size_t(static_cast<const char*>(null) - puffer.data()) : puffer.size();
    return std::string(puffer.data(), n);
}

KernOder<nlohmann::json> json_abholen(const KernSchnittstelle& k, int32_t code,
                                      const std::vector<char>& puffer, const char* vorlage) {
    KernOder<nlohmann::json> r;
    if (code != 0) {
        r.fehler = {code_text(k, code), uint32_t(code)};
        return r;
    }
    try {
        r.wert = nlohmann::json::parse(bis_null(puffer));
    } catch (const nlohmann::json::exception& e) {
        r.fehler = {fmt::format(fmt::runtime(vorlage), e.what()), 21};
    }
    return r;
}

KernFehler zu_alt(const char* symbol) {
    return {fmt::format("Die Engine-Bibliothek ist zu alt: {} fehlt.", symbol), 12};
}

} // namespace

KernEreignis::Art art_aus_nummer(uint32_t nummer) {
    if (nummer >= 1 && nummer <= 6)
        return KernEreignis::Art(nummer - 1);
    return KernEreignis::Art::unbekannt;
}

KernFehler fehler_aus_code(const KernSchnittstelle& k, int32_t code) {
    std::string text = code_text(k, code);
    const std::string letzter = letzter_fehler(k);
    if (!letzter.empty())
        text += ": " + letzter;
    return {std::move(text), uint32_t(code)};
}

std::string letzter_fehler(const KernSchnittstelle& k) {
    std::vector<char> puffer(FEHLER_PUFFER, 0);
    if (!k.f.letzterFehler || k.f.letzterFehler(puffer.data(), FEHLER_PUFFER) != 0)
        return "";
    return engine::utf8::ersetzen(bis_null(puffer));
}

KernOder<nlohmann::json> karten_lesen(const KernSchnittstelle& k, int32_t pause_ms) {
    std::vector<char> puffer(JSON_PUFFER, 0);
    const int32_t code = k.f.kartenJson(puffer.data(), JSON_PUFFER, pause_ms);
    return json_abholen(k, code, puffer, "Karten-Antwort unlesbar: {}");
}

KernOder<nlohmann::json> zustand_lesen(const KernSchnittstelle& k) {
    std::vector<char> puffer(JSON_PUFFER, 0);
    const int32_t code = k.f.zustandJson(puffer.data(), JSON_PUFFER);
    return json_abholen(k, code, puffer, "Zustand unlesbar: {}");
}

std::optional<KernFehler> laden_aufrufen(KernSchnittstelle& k, const Optionen& optionen,
                                         const std::vector<double>& werte, EreignisHandler handler) {
    std::string text;
    for (const auto& [schluessel, wert] : optionen) {
        if (schluessel.find('\n') != std::string::npos || wert.find('\n') != std::string::npos)
            return KernFehler{"Zeilenumbruch in einer Option", 20};
        text += schluessel;
        text += '\n';
        text += wert;
        text += '\n';
    }
    if (text.find('\0') != std::string::npos)
        return KernFehler{"Null-Zeichen in einer Option", 20};
    auto neu = std::make_unique<EreignisHandler>(std::move(handler));
    std::lock_guard sperre(k.handler_sperre);
    const int32_t code = k.f.laden(text.c_str(), werte.empty() ? nullptr : werte.data(),
                                   int32_t(werte.size()), &ereignis_annehmen, neu.get());
    if (code != 0)
        return fehler_aus_code(k, code);
    // Only now does the engine use the new handler; the old one may go.
    k.handler = std::move(neu);
    return std::nullopt;
}

std::optional<KernFehler> anfrage_senden(const KernSchnittstelle& k, const std::string& id, uint32_t neu,
                                         std::span<const uint32_t> token,
                                         const std::optional<std::string>& zusatz) {
    if (id.find('\0') != std::string::npos)
        return KernFehler{"Kennung ungueltig", 20};
    if (zusatz && zusatz->find('\0') != std::string::npos)
        return KernFehler{"Zusatz ungueltig", 20};
    // The engine's ids are the same 32 bits, read as signed.
    const int32_t code = k.f.anfrage(id.c_str(), int32_t(neu), reinterpret_cast<const int32_t*>(token.data()),
                                     int32_t(token.size()), zusatz ? zusatz->c_str() : nullptr);
    if (code != 0)
        return fehler_aus_code(k, code);
    return std::nullopt;
}

std::optional<KernFehler> anfrage_abbrechen(const KernSchnittstelle& k, const std::string& id) {
    if (id.find('\0') != std::string::npos)
        return KernFehler{"Kennung ungueltig", 20};
    const int32_t code = k.f.abbrechen(id.c_str());
    if (code != 0)
        return fehler_aus_code(k, code);
    return std::nullopt;
}

std::optional<KernFehler> KernSchnittstelle::senden(const std::string& id, uint32_t neu,
                                                    std::span<const uint32_t> token,
                                                    const std::optional<std::string>& zusatz) {
    return anfrage_senden(*this, id, neu, token, zusatz);
}

std::optional<KernFehler> KernSchnittstelle::abbrechen(const std::string& id) {
    return anfrage_abbrechen(*this, id);
}

KernOder<uint64_t> oeffnen(const KernSchnittstelle& k, const std::string& optionen) {
    KernOder<uint64_t> r;
    if (!k.f.oeffnen) {
        r.fehler = zu_alt("zelta_oeffnen");
        return r;
    }
    if (optionen.find('\0') != std::string::npos) {
        r.fehler = {"Einstellung enthaelt ein Null-Zeichen", 20};
        return r;
    }
    void* griff = nullptr;
    const int32_t code = k.f.oeffnen(optionen.c_str(), nullptr, nullptr, &griff);
    if (code != 0) {
        r.fehler = fehler_aus_code(k, code);
        return r;
    }
    r.wert = uint64_t(reinterpret_cast<uintptr_t>(griff));
    return r;
}

std::optional<KernFehler> belegung_melden(const KernSchnittstelle& k, uint32_t karte, double fremd_gb,
                                          double grenze_gb) {
    if (!k.f.wacheSetzen)
        return zu_alt("zelta_belegung_melden");
    // The engine refuses a card index above 15 itself; larger numbers must not wrap into one it takes.
    const int32_t code =
        k.f.wacheSetzen(karte > 0x7FFFFFFFu ? INT32_MAX : int32_t(karte), fremd_gb, grenze_gb);
    if (code != 0)
        return KernFehler{code_text(k, code), uint32_t(code)};
    return std::nullopt;
}

extern "C" void ereignis_annehmen(void* nutzer, int32_t art, const char* id, const int32_t* token,
                                  int32_t anzahl, int32_t code, const char* text) {
    if (!nutzer)
        return;
    try {
        KernEreignis e;
        e.art = art_aus_nummer(uint32_t(art));
        e.id = id ? engine::utf8::ersetzen(id) : std::string();
        e.text = text ? engine::utf8::ersetzen(text) : std::string();
        if (token && anzahl > 0)
            e.token.assign(reinterpret_cast<const uint32_t*>(token),
                           reinterpret_cast<const uint32_t*>(token) + anzahl);
        e.code = code;
        (*static_cast<EreignisHandler*>(nutzer))(e);
    } catch (...) {
        // Nothing may unwind into the engine's threads.
    }
}

// ---- answer target ----

AntwortZiel::AntwortZiel(const nlohmann::json& id, const NachrichtenSender& sender,
                         std::function<bool()> abgebrochen)
    : id_(id), sender_(sender), abgebrochen_(std::move(abgebrochen)) {}

void AntwortZiel::kopf(uint16_t status, const std::string& art) {
    nlohmann::json kopf = {{"content-type", art}};
    if (art == "text/event-stream")
        kopf["cache-control"] = "no-cache";
    (void)sender_({{"typ", "engine.kopf"}, {"id", id_}, {"status", status}, {"kopf", std::move(kopf)}});
}

bool AntwortZiel::teil(const std::string& bytes) {
    bool genommen = true;
    size_t pos = 0;
    do {
        const std::string_view stueck = std::string_view(bytes).substr(pos, TEIL_GROESSE);
        genommen =
            sender_({{"typ", "engine.teil"}, {"id", id_}, {"daten", basis::base64(stueck)}}) && genommen;
        pos += stueck.size();
    } while (pos < bytes.size());
    return genommen;
}

bool AntwortZiel::abgebrochen() const {
    return abgebrochen_ && abgebrochen_();
}

void AntwortZiel::koerper_senden(const std::string& bytes) {
    if (!teil(bytes))
        verloren_ = true;
}

bool AntwortZiel::weg() {
    return verloren_ || abgebrochen();
}

} // namespace desktop::engine_kern

namespace desktop::main {

KernZelle kern_binden(const ::KernSchnittstelle& funktionen) {
    constexpr int32_t ERWARTET = 1;
    const int32_t version = funktionen.version ? funktionen.version() : 0;
    if (version != ERWARTET)
        return fmt::format("Eingebaute Engine hat Version {}, die App erwartet {}", version, ERWARTET);
    auto k = std::make_unique<engine_kern::KernSchnittstelle>();
    k->f = funktionen;
    return k;
}

const KernZelle& kern_verbinden() {
    static const KernZelle zelle = [] {
        ::KernSchnittstelle f{};
        kern_schnittstelle_fuellen(&f);
        return kern_binden(f);
    }();
    return zelle;
}

engine_kern::KernSchnittstelle* kern_tabelle() {
    const KernZelle& z = kern_verbinden();
    const auto* k = std::get_if<std::unique_ptr<engine_kern::KernSchnittstelle>>(&z);
    return k ? k->get() : nullptr;
}

} // namespace desktop::main
