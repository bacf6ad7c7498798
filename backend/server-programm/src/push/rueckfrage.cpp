// The follow-up question of a fault report: a model reads the report and asks for what is missing
// to reproduce the fault; when it is off, slow, refused or answers in an unusable form, three fixed
// questions chosen by simple rules stand in.
#include <array>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "chats/chats.hpp"
#include "lib/lib.hpp"
#include "push/push.hpp"

namespace meldungen {

namespace {

using nlohmann::json;

constexpr std::string_view MODELL_VORGABE = "engine/qwen3.8-27b";
constexpr uint32_t TOKENS_VORGABE = 300;
constexpr uint32_t TOKENS_MAX = 2000;
constexpr std::chrono::seconds MODELL_FRIST{15};
// A reporting account gets at most one model check per minute; the rules answer the rest, so that
// nobody can spend the main user's model access by filing reports in a loop.
constexpr int64_t MODELL_ABSTAND_MS = 60'000;
constexpr size_t TEXT_FUER_MODELL = 2000;
constexpr size_t FRAGE_MAX = 600;
constexpr size_t TEXT_KURZ = 25;

constexpr const char* FRAGE_WO = "Wo genau ist es passiert (Seite, Knopf oder Fenster)?";
constexpr const char* FRAGE_WAS =
    "Was hast du gemacht, was hast du erwartet und was ist stattdessen passiert?";
constexpr const char* FRAGE_WIE = "Wie kann man es nachstellen (welche Schritte davor)?";

constexpr std::array<std::string_view, 12> SCHRITTWORTE = {"klick",  "drück",    "tipp",       "öffn",
                                                           "schick", "speicher", " nach dem ", "nachdem",
                                                           " dann ", " wenn ",   "beim ",      "schritt"};

// Whether the account may have its report checked by the model now; books the check when it may.
bool modell_erlaubt(const ereignisse::ServerZustand& zustand, std::string_view konto_id) {
    static std::mutex mutex;
    static std::unordered_map<std::string, int64_t> zuletzt;
    const int64_t jetzt = zustand.uhr().jetzt_ms();
    std::lock_guard sperre(mutex);
    std::erase_if(zuletzt, [&](const auto& e) { return jetzt - e.second >= MODELL_ABSTAND_MS; });
    return zuletzt.try_emplace(std::string(konto_id), jetzt).second;
}

Rueckfrage regeln(const Bericht& b) {
    return {regel_fragen(b.objekt, b.text, b.bild), "regeln"};
}

} // namespace

std::optional<std::string> regel_fragen(std::string_view objekt, std::string_view text, bool bild) {
    const std::string klein = lib::klein_unicode(text);
    std::string fragen;
    auto dazu = [&](const char* frage) {
        if (!fragen.empty())
            fragen += '\n';
        fragen += frage;
    };
    if (!bild && lib::trimmen_unicode(objekt).empty())
        dazu(FRAGE_WO);
    if (lib::zeichen_zaehlen(klein) < TEXT_KURZ)
        dazu(FRAGE_WAS);
    else if (std::none_of(SCHRITTWORTE.begin(), SCHRITTWORTE.end(),
                          [&](std::string_view wort) { return klein.find(wort) != std::string::npos; }))
        dazu(FRAGE_WIE);
    if (fragen.empty())
        return std::nullopt;
    return fragen;
}

std::optional<Rueckfrage> modell_antwort_lesen(std::string_view text) {
    const size_t auf = text.find('{');
    const size_t zu = text.rfind('}');
    if (auf == std::string_view::npos || zu == std::string_view::npos || zu < auf)
        return std::nullopt;
    const json wert = lib::json_fremd_lesen(text.substr(auf, zu - auf + 1), 64);
    if (!wert.is_object())
        return std::nullopt;
    const auto frage = wert.find("rueckfrage");
    if (frage == wert.end() || !(frage->is_null() || frage->is_string()))
        return std::nullopt;
    if (frage->is_null())
        return Rueckfrage{std::nullopt, "modell"};
    const std::string getrimmt = lib::trimmen_unicode(frage->get_ref<const std::string&>());
    if (getrimmt.empty())
        return Rueckfrage{std::nullopt, "modell"};
    return Rueckfrage{lib::zeichen_anfang(getrimmt, FRAGE_MAX), "modell"};
}

uint32_t pruef_tokens(const std::optional<std::string>& wert) {
    if (!wert)
        return TOKENS_VORGABE;
    const auto zahl = lib::dezimal_lesen(*wert);
    if (!zahl || *zahl == 0 || *zahl > UINT32_MAX)
        return TOKENS_VORGABE;
    return static_cast<uint32_t>(std::min<uint64_t>(*zahl, TOKENS_MAX));
}

const std::string& pruef_system() {
    static const std::string text =
        "Du prüfst Fehlermeldungen wie ein Kollege. Fehlt etwas, um den Fehler nachzustellen (wo genau, was "
        "getan, was erwartet, was passiert), formuliere EINE kurze, freundliche Rückfrage auf Deutsch "
        "(höchstens 3 Sätze). Ist alles da, frag nicht. Antworte NUR mit JSON: {\"rueckfrage\": null} oder "
        "{\"rueckfrage\": \"…\"}";
    return text;
}

std::string pruef_nachricht(std::string_view objekt, std::string_view text, bool bild) {
    std::string n = "Objekt: ";
    n += objekt.empty() ? std::string_view("(keins)") : objekt;
    n += "\nBildschirmfoto: ";
    n += bild ? "ja" : "nein";
    n += "\nText:\n";
    n += lib::zeichen_anfang(text, TEXT_FUER_MODELL);
    return n;
}

std::optional<std::string> modell_fragen(const ereignisse::ServerZustand& zustand,
                                         const modelle::ModellZugang& zugang,
                                         const modelle::ModellAnfrage& anfrage) {
    // The clock's timer stops the call at its next wait once the time is up; the stop source lives
    // on with the timer, which finds nothing left to stop after an earlier end.
    auto abbruch = std::make_shared<std::stop_source>();
    zustand.uhr().nach(MODELL_FRIST, [abbruch] { abbruch->request_stop(); });
    auto ergebnis = modelle::befehl::modell_text(zugang, anfrage, abbruch->get_token());
    if (ergebnis.fehler || abbruch->stop_requested())
        return std::nullopt;
    return std::move(ergebnis.text);
}

Rueckfrage rueckfrage_finden(const ereignisse::ServerZustand& zustand, const Bericht& b) {
    // Reports the system files itself are never questioned.
    if (b.geraet_roh.starts_with("auto") || b.objekt_roh.starts_with("Fehler"))
        return {std::nullopt, "auto"};
    modelle::ModellAnfrage anfrage;
    modelle::ModellZugang zugang;
    try {
        auto db = zustand.db();
        const std::string wahl = db::einstellung_lesen(db.verbindung(), "meldungen.pruef_modell")
                                     .value_or(std::string(MODELL_VORGABE));
        const size_t strich = wahl.find('/');
        if (wahl == "aus" || strich == std::string::npos)
            return regeln(b);
        anfrage.modell = wahl.substr(strich + 1);
        anfrage.max_tokens = pruef_tokens(db::einstellung_lesen(db.verbindung(), "meldungen.pruef_tokens"));
        const auto haupt = erster_hauptnutzer(db);
        if (!haupt)
            return regeln(b);
        zugang =
            chats::modell_zugang_waehlen(zustand, db, *haupt, wahl.substr(0, strich), std::nullopt).zugang;
    } catch (const std::exception&) {
        return regeln(b);
    }
    if (!modell_erlaubt(zustand, b.konto_id))
        return regeln(b);
    anfrage.system = pruef_system();
    anfrage.nachrichten.emplace_back(modelle::Nutzer{pruef_nachricht(b.objekt, b.text, b.bild)});
    const auto text = modell_fragen(zustand, zugang, anfrage);
    if (!text)
        return regeln(b);
    if (auto frage = modell_antwort_lesen(*text))
        return std::move(*frage);
    return regeln(b);
}

std::optional<std::string> erster_hauptnutzer(db::Datenbank::Sperre& db) {
    try {
        auto& s = db.sql("SELECT id FROM konten WHERE hauptnutzer=1 ORDER BY erstellt_at LIMIT 1");
        if (!s.executeStep())
            return std::nullopt;
        return s.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> hauptnutzer_ids(db::Datenbank::Sperre& db) {
    auto& s = db.sql("SELECT id FROM konten WHERE hauptnutzer=1");
    std::vector<std::string> ids;
    while (s.executeStep())
        ids.push_back(s.getColumn(0).getString());
    return ids;
}

} // namespace meldungen
