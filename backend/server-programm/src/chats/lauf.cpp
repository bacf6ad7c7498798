#include "chats/lauf.hpp"

#include "chats/abo.hpp"
#include "chats/chats.hpp"
#include "lib/lib.hpp"

#include <filesystem>
#include <limits>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

namespace chats {

namespace {

using nlohmann::json;

constexpr uint64_t GRENZE_STANDARD_SEK = 3600;
constexpr uint64_t GRENZE_HOECHSTENS_SEK = 86400;

// JSON text parsed without throwing; anything unreadable is null.
json json_oder_null(const std::string& text) {
    json wert = json::parse(text, nullptr, false);
    if (wert.is_discarded())
        return nullptr;
    return wert;
}

// A JSON integer that fits int64 (an unsigned value above the range does not).
std::optional<int64_t> ganzzahl(const json& wert) {
    if (wert.is_number_unsigned()) {
        auto u = wert.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (wert.is_number_integer())
        return wert.get<int64_t>();
    return std::nullopt;
}

uint64_t sekunden_lesen(db::Datenbank::Sperre& db, const std::string& schluessel) {
    auto wert = db::einstellung_lesen(db.verbindung(), schluessel);
    if (!wert)
        return GRENZE_STANDARD_SEK;
    auto zahl = lib::dezimal_lesen(lib::trimmen_unicode(*wert));
    if (!zahl || *zahl == 0 || *zahl > GRENZE_HOECHSTENS_SEK)
        return GRENZE_STANDARD_SEK;
    return *zahl;
}

std::optional<std::string> abo_bezeichnung_lesen(db::Datenbank::Sperre& db, const std::string& abo_id) {
    try {
        auto& s = db.sql("SELECT bezeichnung FROM abos WHERE id=?1");
        s.bind(1, abo_id);
        std::optional<std::string> name;
        if (s.executeStep())
            name = db::optional_text(s.getColumn(0));
        s.reset();
        return name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stored run settings text; a database error throws SQLite::Exception.
std::optional<std::string> lauf_text_lesen(db::Datenbank::Sperre& db, const std::string& chat_id) {
    auto& s = db.sql("SELECT lauf FROM chats WHERE id=?1");
    s.bind(1, chat_id);
    std::optional<std::string> text;
    if (s.executeStep())
        text = db::optional_text(s.getColumn(0));
    s.reset();
    return text;
}

} // namespace

// ---------------------------------------------------------------- run settings and task

json lauf_lesen(db::Datenbank::Sperre& db, const std::string& chat_id) {
    std::optional<std::string> text;
    try {
        text = lauf_text_lesen(db, chat_id);
    } catch (const std::exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    if (!text)
        return nullptr;
    return json_oder_null(*text);
}

void vorgabe_einmischen(json& lauf, const std::optional<json>& vorgabe) {
    if (!vorgabe || !vorgabe->is_object())
        return;
    for (const char* schluessel : {"abo", "denk"}) {
        auto it = vorgabe->find(schluessel);
        if (it == vorgabe->end() || !it->is_string())
            continue;
        if (!lauf.is_object())
            lauf = json::object();
        lauf[schluessel] = *it;
    }
}

std::optional<json> aufgabe_vorgabe_lesen(db::Datenbank::Sperre& db,
                                          const std::optional<std::string>& aufgabe_id) {
    if (!aufgabe_id)
        return std::nullopt;
    try {
        auto& s = db.sql("SELECT vorgabe FROM aufgaben WHERE id=?1");
        s.bind(1, *aufgabe_id);
        std::optional<std::string> text;
        if (s.executeStep())
            text = db::optional_text(s.getColumn(0));
        s.reset();
        if (!text)
            return std::nullopt;
        json wert = json::parse(*text, nullptr, false);
        if (wert.is_discarded())
            return std::nullopt;
        return wert;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

AufgabeOrdnerBudget aufgabe_ordner_budget_lesen(db::Datenbank::Sperre& db, const std::string& aufgabe_id) {
    AufgabeOrdnerBudget ergebnis;
    try {
        auto& s = db.sql("SELECT ordner, budget FROM aufgaben WHERE id=?1");
        s.bind(1, aufgabe_id);
        if (s.executeStep()) {
            ergebnis.ordner = db::optional_text(s.getColumn(0));
            ergebnis.budget = db::optional_text(s.getColumn(1));
        }
        s.reset();
    } catch (const std::exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    return ergebnis;
}

std::optional<int64_t> lauf_ganzzahl(const json& lauf, const char* schluessel) {
    if (!lauf.is_object())
        return std::nullopt;
    auto it = lauf.find(schluessel);
    if (it == lauf.end())
        return std::nullopt;
    return ganzzahl(*it);
}

std::optional<std::string> lauf_text(const json& lauf, const char* schluessel) {
    if (!lauf.is_object())
        return std::nullopt;
    auto it = lauf.find(schluessel);
    if (it == lauf.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool lauf_wahr(const json& lauf, const char* schluessel) {
    if (!lauf.is_object())
        return false;
    auto it = lauf.find(schluessel);
    return it != lauf.end() && it->is_boolean() && it->get<bool>();
}

TokenBudget token_budget(std::optional<int64_t> token_grenze,
                         const std::optional<std::string>& aufgabe_budget) {
    std::optional<int64_t> kandidat = token_grenze;
    if (!kandidat && aufgabe_budget) {
        json budget = json_oder_null(*aufgabe_budget);
        if (budget.is_object())
            if (auto it = budget.find("tokens"); it != budget.end())
                kandidat = ganzzahl(*it);
    }
    if (!kandidat)
        return {};
    return TokenBudget{*kandidat > 0, *kandidat};
}

uint32_t max_tokens_bestimmen(const json& lauf) {
    constexpr uint32_t STANDARD = 8192, MINDESTENS = 256, HOECHSTENS = 32000;
    if (!lauf.is_object())
        return STANDARD;
    auto it = lauf.find("max_tokens");
    // Non-negative integers are parsed as unsigned; negative ones, fractions and text are not.
    if (it == lauf.end() || !it->is_number_unsigned())
        return STANDARD;
    uint64_t n = it->get<uint64_t>();
    if (n < MINDESTENS)
        return MINDESTENS;
    if (n > HOECHSTENS)
        return HOECHSTENS;
    return static_cast<uint32_t>(n);
}

std::optional<std::string> arbeitsordner_wunsch(const json& lauf,
                                                const std::optional<std::string>& aufgabe_ordner) {
    // The first present value decides, even an empty one.
    std::optional<std::string> wunsch = lauf_text(lauf, "ordner");
    if (!wunsch)
        wunsch = aufgabe_ordner;
    if (wunsch && wunsch->empty())
        return std::nullopt;
    return wunsch;
}

uint64_t extern_grenze_lesen(db::Datenbank::Sperre& db) {
    return sekunden_lesen(db, "lauf.extern_max_sek");
}

uint64_t shell_grenze_lesen(db::Datenbank::Sperre& db) {
    return sekunden_lesen(db, "lauf.shell_max_sek");
}

// ---------------------------------------------------------------- lookups of the send operation

std::optional<std::string> abo_besitzer_lesen(db::Datenbank::Sperre& db, const std::string& abo_id) {
    try {
        auto& s = db.sql("SELECT konto_id FROM abos WHERE id=?1");
        s.bind(1, abo_id);
        std::optional<std::string> besitzer;
        if (s.executeStep())
            besitzer = db::optional_text(s.getColumn(0));
        s.reset();
        return besitzer;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool abo_ist_claude_api(db::Datenbank::Sperre& db, const std::string& abo_id) {
    try {
        auto& s = db.sql("SELECT anbieter='claude' AND art='api' FROM abos WHERE id=?1");
        s.bind(1, abo_id);
        bool ja = s.executeStep() && s.getColumn(0).getInt64() != 0;
        s.reset();
        return ja;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<VorigesModell> voriges_modell_lesen(db::Datenbank::Sperre& db, const std::string& chat_id) {
    try {
        auto& s = db.sql("SELECT anbieter, modell FROM nachrichten WHERE chat_id=?1 AND rolle='ki' AND "
                         "zustand<>'laeuft' AND anbieter IS NOT NULL AND modell IS NOT NULL "
                         "ORDER BY ts DESC, rowid DESC LIMIT 1");
        s.bind(1, chat_id);
        std::optional<VorigesModell> vorher;
        if (s.executeStep())
            vorher = VorigesModell{s.getColumn(0).getString(), s.getColumn(1).getString()};
        s.reset();
        return vorher;
    } catch (const std::exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
}

// ---------------------------------------------------------------- start-state record

std::string start_stand_kurz(db::Datenbank::Sperre& db, const std::string& konto_id,
                             const std::optional<std::string>& abo_id,
                             const std::optional<std::string>& hinweis) {
    std::optional<std::string> name;
    if (abo_id && !fremdes_abo_verbergen(db, konto_id, abo_id))
        name = abo_bezeichnung_lesen(db, *abo_id);
    std::string hinweis_teil = hinweis ? fmt::format(" \u00b7 {}", *hinweis) : std::string();
    if (name)
        return fmt::format("Abo {}{} \u00b7 Stand geladen", *name, hinweis_teil);
    return fmt::format("Stand geladen{}", hinweis_teil);
}

std::optional<json> start_stand_eintragen(db::Datenbank::Sperre& db, const std::string& nachricht_id,
                                          const std::string& kurz, const std::string& stand_text) {
    std::string id = "w" + lib::zufall_kennung(8);
    try {
        auto& s =
            db.sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts, "
                   "dauer_ms) VALUES (?1,?2,?3,'{}',?4,'fertig',?5,?6,0)");
        s.bind(1, id);
        s.bind(2, nachricht_id);
        s.bind(3, "start_stand");
        s.bind(4, kurz);
        s.bind(5, stand_text);
        s.bind(6, lib::jetzt_text());
        s.exec();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return json{{"art", "werkzeug"},   {"id", std::move(id)},    {"name", "start_stand"},  {"kurz", kurz},
                {"zustand", "fertig"}, {"ergebnis", stand_text}, {"args", json::object()}, {"dauer_ms", 0}};
}

// ---------------------------------------------------------------- self-build guard

std::optional<std::string> selbstbau_projekt(db::Datenbank::Sperre& db, const std::string& chat_id) {
    std::optional<std::string> projekt_id;
    try {
        // Unreadable run settings count as run settings without a project.
        if (auto text = lauf_text_lesen(db, chat_id))
            projekt_id = lauf_text(json_oder_null(*text), "projekt");
    } catch (const std::exception&) {
    }
    try {
        if (!projekt_id) {
            auto& s = db.sql("SELECT projekt_id FROM agenten WHERE chat_id=?1");
            s.bind(1, chat_id);
            if (s.executeStep())
                projekt_id = db::optional_text(s.getColumn(0));
            s.reset();
            if (!projekt_id)
                return std::nullopt;
        }
        auto& p = db.sql("SELECT name, ordner FROM projekte WHERE id=?1");
        p.bind(1, *projekt_id);
        std::optional<std::string> name;
        if (p.executeStep() && p.getColumn(1).isText() && p.getColumn(1).getString() == "zelta-os")
            name = p.getColumn(0).getString();
        p.reset();
        return name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- request records

Nachschub nachschub_lesen(const json& koerper) {
    static const std::vector<const char*> felder = {"text", "anhaenge"};
    json objekt;
    if (koerper.is_array() && koerper.size() < felder.size()) {
        // Missing trailing fields of the array form take their defaults.
        json aufgefuellt = koerper;
        while (aufgefuellt.size() < felder.size())
            aufgefuellt.push_back(nullptr);
        objekt = lib::record_lesen(aufgefuellt, felder);
    } else {
        objekt = lib::record_lesen(koerper, felder);
    }
    Nachschub n;
    n.text = lib::text_feld_opt(objekt, "text").value_or(std::string());
    n.anhaenge = json::array();
    if (auto it = objekt.find("anhaenge"); it != objekt.end() && !it->is_null()) {
        if (!it->is_array())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „anhaenge“: Liste erwartet.");
        n.anhaenge = std::move(*it);
    }
    return n;
}

std::string zweig_wahl_lesen(const json& koerper) {
    return lib::text_feld(lib::record_lesen(koerper, {"nachricht"}), "nachricht");
}

} // namespace chats
