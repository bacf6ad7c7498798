// The OpenAI-compatible chat client: rate-limit headers, transport choice, the direct request
// with its one retry, and the desktop-bridge tunnels.
#include <cmath>

#include "lib/lib.hpp"
#include "modelle/befehl.hpp"
#include "modelle/namen.hpp"
#include "modelle/openai.hpp"

namespace modelle::openai {

using nlohmann::json;

namespace {

// A header value that counts: present, visible ASCII and tabs only, not blank; trimmed.
std::optional<std::string> kopf_wert(const Kopfzeilen& kopf, const std::string& name) {
    auto it = kopf.find(name);
    if (it == kopf.end())
        return std::nullopt;
    if (!lib::sichtbar(it->second))
        return std::nullopt;
    std::string_view wert = it->second;
    while (!wert.empty() && (wert.front() == ' ' || wert.front() == '\t'))
        wert.remove_prefix(1);
    while (!wert.empty() && (wert.back() == ' ' || wert.back() == '\t'))
        wert.remove_suffix(1);
    if (wert.empty())
        return std::nullopt;
    return std::string(wert);
}

std::optional<double> zahl_aus(const Kopfzeilen& kopf, const std::string& erster,
                               const std::string& zweiter) {
    for (const auto* name : {&erster, &zweiter})
        if (auto wert = kopf_wert(kopf, *name))
            if (auto zahl = lib::gleitzahl_lesen(*wert))
                return zahl;
    return std::nullopt;
}

std::mutex bruecke_mutex;
std::shared_ptr<Bruecke> bruecke_zeiger;

std::shared_ptr<Bruecke> bruecke_holen() {
    std::lock_guard sperre(bruecke_mutex);
    return bruecke_zeiger;
}

ModellFehler netz(std::string text) {
    return {"anbieter_netz", std::move(text)};
}
ModellFehler still() {
    return netz(fmt::format(TEXT_STILL, 10));
}

ModellErgebnis tunnel(Bruecke* bruecke, const std::string& konto_id, const std::string& geraet,
                      const char* dienst, const json& koerper, const EreignisSender& sender,
                      std::stop_token stopp) {
    constexpr const char* TEXT = "Die Zelta Engine ist nicht erreichbar: {}";
    if (!bruecke)
        return netz(fmt::format(TEXT, "Keine Desktop-Brücke verfügbar."));
    // A device id in a base address is outside input: only the account's own devices, or those
    // whose owner granted it engine use, are ever addressed.
    if (!bruecke->geraet_erlaubt(konto_id, geraet))
        return netz(fmt::format(TEXT, "Dieses Gerät gehört nicht zu diesem Konto."));
    Bruecke::TunnelAnfrage anfrage{geraet,
                                   dienst,
                                   "POST",
                                   "/v1/chat/completions",
                                   {{"content-type", "application/json"}, {"accept", "text/event-stream"}},
                                   koerper.dump()};
    std::string fehler;
    auto antwort = bruecke->engine_anfrage_senden(anfrage, fehler, stopp);
    if (stopp.stop_requested())
        return befehl::abgebrochen();
    if (!antwort)
        return netz(fmt::format(TEXT, fehler));

    uint16_t status = antwort->status();
    std::string stueck;
    if (status < 200 || status > 299) {
        std::string text;
        while (!stopp.stop_requested()) {
            stueck.clear();
            auto art = antwort->naechstes(zeitgrenzen().bruecke_fehler, stueck);
            if (art != Bruecke::Lesen::stueck || text.size() + stueck.size() > FEHLERKOERPER_MAX)
                break;
            text += stueck;
        }
        if (stopp.stop_requested())
            return befehl::abgebrochen();
        return befehl::http_fehler_einordnen(status, utf8_ersetzen(text));
    }

    StromLeser leser(sender);
    while (true) {
        if (stopp.stop_requested())
            return befehl::abgebrochen();
        stueck.clear();
        switch (antwort->naechstes(zeitgrenzen().leerlauf, stueck)) {
        case Bruecke::Lesen::stueck:
            if (!leser.stueck(stueck))
                return leser.ende(std::nullopt);
            break;
        case Bruecke::Lesen::ende:
            return leser.ende(std::nullopt);
        case Bruecke::Lesen::fehler:
            if (stopp.stop_requested())
                return befehl::abgebrochen();
            return leser.ende(netz("Verbindung zum Anbieter abgebrochen: " + stueck));
        case Bruecke::Lesen::zeit:
            if (stopp.stop_requested())
                return befehl::abgebrochen();
            return leser.ende(still());
        }
    }
}

ModellErgebnis direkt(const std::string& basis, const std::optional<std::string>& schluessel,
                      const std::string& anbieter, Koerper koerper, const EreignisSender& sender,
                      std::stop_token stopp) {
    HttpAnfrage h;
    h.url = basis + "/chat/completions";
    h.kopf.emplace_back("content-type", "application/json");
    if (schluessel)
        h.kopf.emplace_back("Authorization", "Bearer " + *schluessel);
    if (anbieter == "openrouter") {
        h.kopf.emplace_back("HTTP-Referer", REFERER);
        h.kopf.emplace_back("X-Title", "Zelta OS");
    }

    StromLeser leser(sender);
    bool erster = true;
    while (true) {
        h.koerper = koerper.text();
        enum class Modus { strom, fehler, wiederholung_pruefen } modus = Modus::fehler;
        long status = 0;
        Fehlerkoerper fehlerkoerper;
        auto kopf = [&](long s, const Kopfzeilen& k) {
            status = s;
            if (erster && koerper.mit_denkstufe && s == 400) {
                modus = Modus::wiederholung_pruefen;
                return true;
            }
            if (auto grenzen = grenzen_lesen(k))
                sender.senden(ereignis::Grenzen{std::move(*grenzen)});
            modus = (s >= 200 && s <= 299) ? Modus::strom : Modus::fehler;
            return true;
        };
        auto stueck = [&](std::string_view d) {
            if (modus == Modus::strom)
                return leser.stueck(d);
            return fehlerkoerper.anhaengen(d);
        };
        HttpErgebnis e = http_streamen(h, kopf, stueck, zeitgrenzen().leerlauf, stopp);
        if (e.ausgang == HttpAusgang::gestoppt || stopp.stop_requested())
            return befehl::abgebrochen();
        if (e.ausgang == HttpAusgang::netz_fehler)
            return netz("Anbieter nicht erreichbar: " + e.fehler);
        if (modus == Modus::strom) {
            if (e.ausgang == HttpAusgang::lese_fehler)
                return leser.ende(netz("Verbindung zum Anbieter abgebrochen: " + e.fehler));
            if (e.ausgang == HttpAusgang::still)
                return leser.ende(still());
            return leser.ende(std::nullopt);
        }
        std::string text = fehlerkoerper.text(e.ausgang);
        if (modus == Modus::wiederholung_pruefen && text.find("reasoning") != std::string::npos) {
            koerper.json.erase("reasoning_effort");
            erster = false;
            continue;
        }
        return befehl::http_fehler_einordnen(status, text);
    }
}

} // namespace

std::optional<json> grenzen_lesen(const Kopfzeilen& kopf) {
    json record = json::object();
    for (auto [schluessel, wort] : {std::pair{"anfragen", "requests"}, std::pair{"tokens", "tokens"}}) {
        std::string w = wort;
        auto limit = zahl_aus(kopf, "x-ratelimit-limit-" + w, "anthropic-ratelimit-" + w + "-limit");
        auto rest = zahl_aus(kopf, "x-ratelimit-remaining-" + w, "anthropic-ratelimit-" + w + "-remaining");
        if (!limit && !rest)
            continue;
        auto reset_text = kopf_wert(kopf, "x-ratelimit-reset-" + w);
        if (!reset_text)
            reset_text = kopf_wert(kopf, "anthropic-ratelimit-" + w + "-reset");
        std::optional<std::string> reset;
        if (reset_text)
            reset = reset_zeit_normalisieren(*reset_text);
        auto zahl = [](const std::optional<double>& z) {
            return z && std::isfinite(*z) ? json(*z) : json(nullptr);
        };
        record[schluessel] = {
            {"limit", zahl(limit)}, {"rest", zahl(rest)}, {"reset", reset ? json(*reset) : json(nullptr)}};
    }
    if (record.empty())
        return std::nullopt;
    return record;
}

void bruecke_setzen(std::shared_ptr<Bruecke> bruecke) {
    std::lock_guard sperre(bruecke_mutex);
    bruecke_zeiger = std::move(bruecke);
}

std::shared_ptr<Bruecke> bruecke_aktuell() {
    return bruecke_holen();
}

ModellErgebnis chat_streamen(const std::string& basis, const std::optional<std::string>& schluessel,
                             const std::string& anbieter, const ModellAnfrage& anfrage,
                             const EreignisSender& sender, std::stop_token stopp,
                             const std::string& konto_id) {
    if (!schluessel && anbieter != "lokal" && anbieter != "engine")
        return ModellFehler{"zugang_fehlt", TEXT_KEIN_SCHLUESSEL};
    Koerper koerper = koerper_bauen(anfrage, anbieter);

    constexpr std::string_view PRAEFIX = "bruecke-lokal:";
    if (basis.size() >= PRAEFIX.size() && basis.starts_with(PRAEFIX))
        return tunnel(bruecke_holen().get(), konto_id, basis.substr(PRAEFIX.size()), "engine-lokal",
                      koerper.voll(), sender, stopp);
    if (anbieter == "engine")
        if (auto bruecke = bruecke_holen())
            if (auto geraet = bruecke->engine_staende(konto_id))
                return tunnel(bruecke.get(), konto_id, *geraet, "engine", koerper.voll(), sender, stopp);
    return direkt(basis, schluessel, anbieter, std::move(koerper), sender, stopp);
}

} // namespace modelle::openai
