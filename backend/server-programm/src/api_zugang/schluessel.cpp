// The endpoint's keys, its small gates (key header, user segment, request windows, model filter)
// and the token counts of logged answers.
#include "api_zugang/api_zugang.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace api_zugang {

using json = nlohmann::json;

// ---------------------------------------------------------------- gates

std::optional<std::string> bearer_lesen(const http::Kopfzeilen& kopf) {
    for (const auto& [name, wert] : kopf) {
        if (name != "authorization")
            continue;
        if (!lib::sichtbar(wert) || wert.size() < 7 ||
            !(wert.starts_with("Bearer ") || wert.starts_with("bearer ")))
            return std::nullopt;
        std::string schluessel(lib::trimmen(std::string_view(wert).substr(7)));
        if (schluessel.empty())
            return std::nullopt;
        return schluessel;
    }
    return std::nullopt;
}

std::string benutzer_dekodieren(std::string_view segment) {
    std::string bytes;
    bytes.reserve(segment.size());
    for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            int hoch = lib::hex_wert(segment[i + 1]), tief = lib::hex_wert(segment[i + 2]);
            if (hoch >= 0 && tief >= 0) {
                bytes.push_back(static_cast<char>(hoch * 16 + tief));
                i += 2;
                continue;
            }
        }
        bytes.push_back(segment[i]);
    }
    return modelle::utf8_ersetzen(bytes);
}

namespace {
struct Fenster {
    std::mutex mutex;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> schluessel;
};
Fenster& fenster() {
    static Fenster* f = new Fenster();
    return *f;
}
} // namespace

bool fenster_pruefen(const std::string& schluessel, uint64_t limit) {
    auto& f = fenster();
    std::lock_guard sperre(f.mutex);
    const auto jetzt = std::chrono::steady_clock::now();
    const auto grenze = std::chrono::seconds(60);
    auto& schlange = f.schluessel[schluessel];
    while (!schlange.empty() && jetzt - schlange.front() > grenze)
        schlange.pop_front();
    if (schlange.size() >= limit)
        return false;
    schlange.push_back(jetzt);
    if (f.schluessel.size() > 5000)
        std::erase_if(f.schluessel,
                      [&](const auto& e) { return e.second.empty() || jetzt - e.second.back() > grenze; });
    return true;
}

Modellfilter modellfilter_laden(db::Datenbank::Sperre& db, const std::string& konto_id,
                                const std::optional<std::string>& modelle) {
    Modellfilter f;
    try {
        auto& s = db.sql("SELECT modell FROM api_modelle WHERE konto_id=?1 AND freigegeben=0");
        s.bind(1, konto_id);
        while (s.executeStep())
            if (s.getColumn(0).getType() == SQLite::TEXT)
                f.entzogen.insert(s.getColumn(0).getString());
    } catch (const std::exception&) {
    }
    if (modelle) {
        // A stored list that is no list of names allows nothing rather than everything.
        f.liste.emplace();
        json j = json::parse(*modelle, nullptr, false);
        if (j.is_array())
            for (const auto& e : j)
                if (e.is_string())
                    f.liste->push_back(e.get<std::string>());
    }
    return f;
}

bool modell_erlaubt(const Modellfilter& filter, std::string_view modell) {
    if (filter.entzogen.contains(std::string(modell)))
        return false;
    if (filter.liste)
        return std::find(filter.liste->begin(), filter.liste->end(), modell) != filter.liste->end();
    return true;
}

std::optional<std::string> modellliste_filtern(std::string_view body, const Modellfilter& filter) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    auto daten = j.find("data");
    if (daten == j.end() || !daten->is_array())
        return std::nullopt;
    json behalten = json::array();
    for (auto& e : *daten) {
        if (e.is_object())
            if (auto id = e.find("id");
                id != e.end() && id->is_string() && !modell_erlaubt(filter, id->get<std::string>()))
                continue;
        behalten.push_back(std::move(e));
    }
    *daten = std::move(behalten);
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---------------------------------------------------------------- keys

std::optional<SchluesselZeile> schluessel_finden(db::Datenbank::Sperre& db, const std::string& hash,
                                                 const std::string& benutzer) {
    try {
        auto& s = db.sql("SELECT s.konto_id, s.id, k.hauptnutzer, s.modelle, s.tageslimit_tokens FROM "
                         "api_schluessel s JOIN konten k ON k.id=s.konto_id WHERE s.schluessel_hash=?1 AND "
                         "s.widerrufen_at IS NULL AND k.gesperrt_at IS NULL AND "
                         "lower(k.anzeigename)=lower(?2)");
        s.bind(1, hash);
        s.bind(2, benutzer);
        if (!s.executeStep())
            return std::nullopt;
        SchluesselZeile z;
        z.konto_id = s.getColumn(0).getString();
        z.schluessel_id = s.getColumn(1).getString();
        z.hauptnutzer = s.getColumn(2).getInt64() == 1;
        if (!s.getColumn(3).isNull())
            z.modelle = s.getColumn(3).getString();
        if (s.getColumn(4).getType() == SQLite::INTEGER)
            z.tageslimit_tokens = s.getColumn(4).getInt64();
        return z;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::variant<NeuerSchluessel, std::string>
schluessel_anlegen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& name,
                   const std::optional<std::vector<std::string>>& modelle,
                   std::optional<int64_t> tageslimit_tokens, const std::optional<std::string>& wer) {
    NeuerSchluessel neu{lib::zufall_kennung(10), "zxapi_" + lib::zufall_kennung(24)};
    try {
        auto& s =
            db.sql("INSERT INTO api_schluessel(id, konto_id, name, schluessel_hash, vorschau, erstellt_at, "
                   "modelle, tageslimit_tokens) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
        s.bind(1, neu.id);
        s.bind(2, konto_id);
        s.bind(3, name);
        s.bind(4, lib::sha256_hex(neu.schluessel));
        s.bind(5, neu.schluessel.substr(neu.schluessel.size() - 4));
        s.bind(6, lib::jetzt_text());
        if (modelle)
            s.bind(7, json(*modelle).dump(-1, ' ', false, json::error_handler_t::replace));
        else
            s.bind(7);
        if (tageslimit_tokens)
            s.bind(8, *tageslimit_tokens);
        else
            s.bind(8);
        s.exec();
    } catch (const std::exception& e) {
        return std::variant<NeuerSchluessel, std::string>(std::in_place_index<1>, e.what());
    }
    verwaltung::protokollieren(db.verbindung(), konto_id, wer.value_or(konto_id), "api_schluessel_neu",
                               neu.id, std::string("api"));
    return neu;
}

std::vector<std::string> schluessel_zeilen(db::Datenbank::Sperre& db) {
    std::vector<std::string> zeilen;
    auto& s =
        db.sql("SELECT s.id, k.anzeigename, s.name, s.vorschau, s.erstellt_at, COALESCE(s.zuletzt_at,'-'), "
               "COALESCE(s.widerrufen_at,'') FROM api_schluessel s JOIN konten k ON k.id=s.konto_id "
               "ORDER BY s.erstellt_at");
    while (s.executeStep()) {
        try {
            zeilen.push_back(fmt::format("{}  {}  {}  …{}  {}  zuletzt {}  {}", s.getColumn(0).getString(),
                                         s.getColumn(1).getString(), s.getColumn(2).getString(),
                                         s.getColumn(3).getString(), s.getColumn(4).getString(),
                                         s.getColumn(5).getString(), s.getColumn(6).getString()));
        } catch (const std::exception&) {
        }
    }
    return zeilen;
}

std::variant<std::string, std::string> schluessel_befehl(db::Datenbank::Sperre& db,
                                                         const std::vector<std::string>& woerter) {
    using Aus = std::variant<std::string, std::string>;
    auto fehler = [](std::string text) { return Aus(std::in_place_index<1>, std::move(text)); };
    if (woerter.empty())
        return fehler(
            "Aufruf: zelta-server api-schluessel neu <benutzer> [--name <n>] | liste | widerrufen <id>");
    try {
        if (woerter[0] == "neu") {
            if (woerter.size() < 2 || woerter[1].starts_with("--"))
                return fehler("Benutzer fehlt");
            const std::string name = lib::arg_wert(woerter, "--name").value_or("");
            std::optional<std::string> konto;
            {
                auto& s = db.sql(
                    "SELECT id FROM konten WHERE lower(anzeigename)=lower(?1) AND gesperrt_at IS NULL");
                s.bind(1, woerter[1]);
                if (s.executeStep())
                    konto = s.getColumn(0).getString();
            }
            if (!konto)
                return fehler("Benutzer „" + woerter[1] + "“ nicht gefunden");
            auto neu = schluessel_anlegen(db, *konto, name, std::nullopt, std::nullopt);
            if (auto* f = std::get_if<1>(&neu))
                return fehler(*f);
            return Aus(std::in_place_index<0>, std::get<0>(neu).schluessel);
        }
        if (woerter[0] == "liste") {
            std::string text;
            for (const auto& z : schluessel_zeilen(db))
                text += (text.empty() ? "" : "\n") + z;
            return Aus(std::in_place_index<0>, text);
        }
        if (woerter[0] == "widerrufen") {
            if (woerter.size() < 2)
                return fehler("id fehlt");
            auto& s =
                db.sql("UPDATE api_schluessel SET widerrufen_at=?1 WHERE id=?2 AND widerrufen_at IS NULL");
            s.bind(1, lib::jetzt_text());
            s.bind(2, woerter[1]);
            if (s.exec() != 1)
                return fehler("nicht gefunden");
            return Aus(std::in_place_index<0>, "widerrufen: " + woerter[1]);
        }
    } catch (const std::exception& e) {
        return fehler(e.what());
    }
    return fehler(
        "Aufruf: zelta-server api-schluessel neu <benutzer> [--name <n>] | liste | widerrufen <id>");
}

// ---------------------------------------------------------------- token counts

namespace {
std::optional<int64_t> zahl(const json& nutzung, const char* erst, const char* sonst) {
    auto it = nutzung.find(erst);
    if (it == nutzung.end())
        it = nutzung.find(sonst);
    if (it == nutzung.end())
        return std::nullopt;
    if (it->is_number_integer() &&
        (it->is_number_unsigned() ? it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) : true))
        return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    return std::nullopt;
}
std::optional<Verbrauch> aus_json(const json& j) {
    if (!j.is_object())
        return std::nullopt;
    auto u = j.find("usage");
    if (u == j.end() || !u->is_object())
        return std::nullopt;
    return Verbrauch{zahl(*u, "prompt_tokens", "input_tokens"),
                     zahl(*u, "completion_tokens", "output_tokens")};
}
} // namespace

Verbrauch verbrauch_lesen(std::string_view body, bool stream) {
    if (!stream)
        if (auto v = aus_json(json::parse(body, nullptr, false)))
            return *v;
    const std::string text = modelle::utf8_ersetzen(body);
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t ende = rest.find('\n');
        std::string_view zeile = rest.substr(0, ende);
        rest = ende == std::string_view::npos ? std::string_view() : rest.substr(ende + 1);
        if (zeile.ends_with('\r'))
            zeile.remove_suffix(1);
        if (zeile.size() < 5 || !zeile.starts_with("data:"))
            continue;
        zeile.remove_prefix(5);
        if (zeile.find("usage") == std::string_view::npos)
            continue;
        if (auto v = aus_json(json::parse(std::string(lib::trimmen(zeile)), nullptr, false)))
            return *v;
    }
    return {};
}

int64_t tagesverbrauch(db::Datenbank::Sperre& db, const std::string& schluessel_id, const std::string& seit) {
    auto& s =
        db.sql("SELECT COALESCE(SUM(COALESCE(tokens_ein,0)+COALESCE(tokens_aus,0)),0) FROM api_anfragen "
               "WHERE schluessel_id=?1 AND zeit>=?2");
    s.bind(1, schluessel_id);
    s.bind(2, seit);
    return s.executeStep() ? s.getColumn(0).getInt64() : 0;
}

std::string tagesanfang() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char puffer[32];
    std::strftime(puffer, sizeof puffer, "%Y-%m-%dT00:00:00", &tm);
    return puffer;
}

} // namespace api_zugang
