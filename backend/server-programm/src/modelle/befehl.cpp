// The per-turn model call: gate, release check and dispatch by way; the helpers its transports
// share.
#include "modelle/befehl.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include "lib/lib.hpp"
#include "modelle/namen.hpp"
#include "modelle/openai.hpp"

namespace modelle {

using nlohmann::json;

std::string utf8_ersetzen(std::string_view text) {
    if (geheim::utf8_gueltig(text))
        return std::string(text);
    std::string aus;
    aus.reserve(text.size() + 16);
    while (!text.empty()) {
        size_t n = geheim::utf8_folge(text);
        if (n == 0) {
            aus += "\xEF\xBF\xBD";
            n = 1;
        } else {
            aus.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return aus;
}

std::optional<std::string> schluessel_oeffnen(const geheim::Schluessel& schluessel,
                                              std::string_view versiegelt) {
    return geheim::oeffnen(schluessel, versiegelt);
}

namespace {

// A header value of visible ASCII and tabs only; nullopt otherwise or when missing.
std::optional<std::string_view> ascii_kopf(const Kopfzeilen& kopf, const std::string& name) {
    auto it = kopf.find(name);
    if (it == kopf.end())
        return std::nullopt;
    if (!lib::sichtbar(it->second))
        return std::nullopt;
    return std::string_view(it->second);
}

} // namespace

std::optional<double> auslastung_kopf_lesen(const Kopfzeilen& kopf, std::string_view fenster) {
    auto wert = ascii_kopf(kopf, fmt::format("anthropic-ratelimit-unified-{}-utilization", fenster));
    if (!wert)
        return std::nullopt;
    std::string_view text = lib::trimmen(*wert);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double anteil = 0;
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), anteil);
    if (text.empty() || fehler != std::errc() || ende != text.data() + text.size() || !std::isfinite(anteil))
        return std::nullopt;
    return std::round(anteil * 1000.0) / 10.0;
}

namespace befehl {

bool Tor::nehmen(std::stop_token stopp) {
    std::unique_lock sperre(mutex_);
    uint64_t ich = naechste_++;
    schlange_.push_back(ich);
    bool bekommen = signal_.wait(sperre, stopp, [&] { return frei_ > 0 && schlange_.front() == ich; });
    schlange_.remove(ich);
    if (bekommen)
        --frei_;
    sperre.unlock();
    // The next in line may now be at the front.
    signal_.notify_all();
    return bekommen;
}

void Tor::geben() {
    {
        std::lock_guard sperre(mutex_);
        ++frei_;
    }
    signal_.notify_all();
}

int Tor::frei() {
    std::lock_guard sperre(mutex_);
    return frei_;
}

std::shared_ptr<Tor> anbieter_tor_holen(const std::string& schluessel) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<Tor>> tore;
    std::lock_guard sperre(mutex);
    auto& tor = tore[schluessel];
    if (!tor)
        tor = std::make_shared<Tor>(5);
    return tor;
}

ModellFehler http_fehler_einordnen(long status, std::string_view koerper) {
    std::string anfang = lib::zeichen_anfang(geheim::geheimnisse_schwaerzen(koerper), 300);
    switch (status) {
    case 401:
    case 403:
        return {"zugang_ungueltig", fmt::format("Der Anbieter lehnt den Zugang ab ({}): {}", status, anfang)};
    case 402:
        return {"anbieter_guthaben", fmt::format("Beim Anbieter ist kein Guthaben mehr ({}).", status)};
    case 404:
        return {"modell_unbekannt",
                fmt::format("Modell beim Anbieter nicht gefunden ({}): {}", status, anfang)};
    case 429:
        return {"grenze_erreicht", fmt::format("Grenze beim Anbieter erreicht ({}): {}", status, anfang)};
    default:
        break;
    }
    if (status == 503 && koerper.find("laedt") != std::string_view::npos)
        return {"engine_laedt",
                "Das Modell lädt noch in den Grafikspeicher. Bitte gleich noch einmal senden."};
    return {"anbieter_fehler", fmt::format("Fehler beim Anbieter ({}): {}", status, anfang)};
}

json roh_feld_setzen(std::string_view text) {
    return {{"_roh", std::string(text)}};
}

std::optional<std::string> ratelimit_kopf_lesen(const Kopfzeilen& kopf, std::string_view fenster) {
    auto wert = ascii_kopf(kopf, fmt::format("anthropic-ratelimit-unified-{}-reset", fenster));
    if (!wert)
        return std::nullopt;
    return reset_zeit_normalisieren(*wert);
}

std::string cli_programm_finden(std::string_view name) {
    if (name != "claude" && name != "codex")
        return std::string(name);
    const char* home = std::getenv("USERPROFILE");
    if (!home)
        home = std::getenv("HOME");
    if (home) {
        for (const char* endung : {".exe", ""}) {
            std::filesystem::path pfad =
                std::filesystem::path(home) / ".local" / "bin" / (std::string(name) + endung);
            std::error_code fehler;
            if (std::filesystem::is_regular_file(pfad, fehler))
                return pfad.string();
        }
    }
    return std::string(name);
}

std::string verlauf_als_text(const std::vector<ModellNachricht>& nachrichten) {
    enum class Art { nutzer, assistent, werkzeug };
    struct Eintrag {
        Art art;
        std::string text;
    };
    std::vector<Eintrag> eintraege;
    for (const auto& n : nachrichten) {
        if (const auto* u = std::get_if<Nutzer>(&n))
            eintraege.push_back({Art::nutzer, u->text});
        else if (const auto* a = std::get_if<Assistent>(&n)) {
            if (!a->text.empty())
                eintraege.push_back({Art::assistent, a->text});
        } else {
            const auto& e = std::get<Ergebnis>(n);
            eintraege.push_back(
                {Art::werkzeug, fmt::format("\n[Werkzeug {} → Ergebnis: {}]", e.name, e.inhalt)});
        }
    }
    if (eintraege.empty())
        return {};
    if (eintraege.size() == 1)
        return eintraege[0].text;

    size_t aktuell = eintraege.size() - 1;
    for (size_t i = eintraege.size(); i-- > 0;)
        if (eintraege[i].art == Art::nutzer) {
            aktuell = i;
            break;
        }
    auto darstellen = [&](size_t von, size_t bis, std::string& aus) {
        for (size_t i = von; i < bis; ++i) {
            const auto& e = eintraege[i];
            if (e.art == Art::nutzer)
                aus += "\n[Nutzer]\n";
            else if (e.art == Art::assistent)
                aus += "\n[Assistent]\n";
            else if (i == von || eintraege[i - 1].art != Art::werkzeug)
                aus += "\n[Werkzeug-Ergebnisse des Assistenten-Schritts davor]\n";
            aus += e.text;
            aus += "\n";
        }
    };
    std::string text;
    if (aktuell > 0) {
        text += "Bisheriger Verlauf dieses Chats (nur zum Nachlesen):\n";
        darstellen(0, aktuell, text);
        text += "\n=== Ende des bisherigen Verlaufs ===\n";
    }
    text += "\nNeue Nachricht des Nutzers (darauf antworten):\n";
    text += eintraege[aktuell].text;
    if (aktuell + 1 < eintraege.size()) {
        text += "\n\nDeine bisherigen Schritte zu dieser Nachricht:\n";
        darstellen(aktuell + 1, eintraege.size(), text);
    }
    return text;
}

namespace {

// Holds one permit of a gate for the duration of a call.
class Erlaubnis {
  public:
    explicit Erlaubnis(std::shared_ptr<Tor> tor) : tor_(std::move(tor)) {}
    ~Erlaubnis() {
        if (tor_)
            tor_->geben();
    }
    Erlaubnis(const Erlaubnis&) = delete;
    Erlaubnis& operator=(const Erlaubnis&) = delete;

  private:
    std::shared_ptr<Tor> tor_;
};

} // namespace

ModellErgebnis modell_aufrufen(const ModellZugang& zugang, const ModellAnfrage& anfrage,
                               const EreignisSender& sender, std::stop_token stopp) {
    std::optional<Erlaubnis> erlaubnis;
    if (zugang.anbieter == "duvavazudi") {
        auto tor = anbieter_tor_holen(zugang.abo_id.value_or(""));
        if (!tor->nehmen(stopp))
            return abgebrochen();
        erlaubnis.emplace(std::move(tor));
    }
    if (zugang.erlaubte_modelle) {
        const auto& liste = *zugang.erlaubte_modelle;
        if (std::find(liste.begin(), liste.end(), anfrage.modell) == liste.end())
            return ModellFehler{
                "modell_nicht_frei",
                fmt::format("Das Modell „{}“ ist für dieses Konto nicht freigegeben.", anfrage.modell)};
    }
    switch (zugang.weg) {
    case Weg::openai_kompatibel:
        return openai::chat_streamen(zugang.basis, zugang.schluessel, zugang.anbieter, anfrage, sender, stopp,
                                     zugang.konto_id);
    case Weg::anthropic:
        return anthropic_ausfuehren(zugang.schluessel, zugang.basis, anfrage, sender, stopp);
    case Weg::claude_befehl:
        return claude_cli_ausfuehren(zugang.befehl, zugang.schluessel, zugang.konfig_ordner, anfrage, sender,
                                     stopp);
    case Weg::codex_befehl:
        return codex_ausfuehren(zugang.befehl, zugang.schluessel, anfrage, sender, stopp);
    }
    return ModellFehler{"befehl_fehlt", "Unbekannter Weg zum Anbieter."};
}

TextErgebnis modell_text(const ModellZugang& zugang, const ModellAnfrage& anfrage, std::stop_token stopp) {
    auto [sender, empfaenger] = kanal_anlegen();
    TextErgebnis ergebnis;
    ergebnis.fehler = modell_aufrufen(zugang, anfrage, sender, stopp);
    if (ergebnis.fehler)
        return ergebnis;
    for (auto& e : empfaenger.alle_nehmen())
        text_sammeln(ergebnis.text, e);
    return ergebnis;
}

} // namespace befehl
} // namespace modelle
