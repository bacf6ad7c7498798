#include "main_agent/entscheidungen.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include <SQLiteCpp/Statement.h>

namespace entscheidungen {

namespace {

constexpr size_t TEXT_HOECHSTENS = 300;
constexpr size_t LOG_GRUND_HOECHSTENS = 200;
constexpr size_t BUCH_ZEILEN = 40;

bool ist_owner(std::string_view von) {
    constexpr std::string_view owner = "owner";
    if (von.size() != owner.size())
        return false;
    for (size_t i = 0; i < von.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(von[i])) != owner[i])
            return false;
    return true;
}

} // namespace

std::string eintragstext_kuerzen(std::string_view text) {
    return lib::einzeilig_anfang(text, TEXT_HOECHSTENS);
}

std::vector<std::string> schritte_finden(std::string_view text) {
    static const RE2 muster(R"((?i)\b(s-\d+)\b)");
    std::vector<std::string> schritte;
    re2::StringPiece rest(text.data(), text.size());
    std::string treffer;
    while (RE2::FindAndConsume(&rest, muster, &treffer)) {
        std::transform(treffer.begin(), treffer.end(), treffer.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (std::find(schritte.begin(), schritte.end(), treffer) == schritte.end())
            schritte.push_back(treffer);
    }
    return schritte;
}

Eingetragen eintragen(db::Datenbank::Sperre& db, const std::string& agent_id, const std::string& von,
                      const std::string& an, const std::string& text, int64_t jetzt_ms) {
    const std::string geschwaerzt = geheim::geheimnisse_schwaerzen(text);
    std::string kurz = kurztext(geschwaerzt);
    if (kurz.empty())
        return {std::nullopt, "Eintrag ist leer."};
    std::string id = lib::zufall_kennung(10);
    const std::string von_t = lib::trimmen_unicode(von);
    std::string schritte;
    for (const auto& s : schritte_finden(geschwaerzt))
        schritte += (schritte.empty() ? "" : ", ") + s;
    try {
        auto& s =
            db.sql("INSERT INTO entscheidungen(id, agent_id, ts, von, an, schritte, text, status, owner) "
                   "VALUES (?1,?2,?3,?4,?5,?6,?7,'gilt',?8)");
        s.bind(1, id);
        s.bind(2, agent_id);
        s.bind(3, lib::zeit_text_aus_ms(jetzt_ms));
        s.bind(4, von_t);
        s.bind(5, lib::trimmen_unicode(an));
        s.bind(6, schritte);
        s.bind(7, kurz);
        s.bind(8, ist_owner(von_t) ? 1 : 0);
        s.exec();
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
    aufraeumen(db, agent_id, jetzt_ms);
    return {std::move(id), {}};
}

std::optional<std::string> status_setzen(db::Datenbank::Sperre& db, const std::string& agent_id,
                                         const std::string& id, const std::string& neu,
                                         const std::string& grund,
                                         const std::optional<std::string>& ersetzt_von, int64_t jetzt_ms) {
    if (neu != "gilt" && neu != "wichtig" && neu != "erledigt" && neu != "ueberholt")
        return fmt::format("Status „{}“ gibt es nicht.", neu);
    const std::string grund_t = lib::trimmen_unicode(grund);
    if (grund_t.empty())
        return std::string("Grund fehlt.");
    try {
        auto& e = db.sql("SELECT status, owner, rowid FROM entscheidungen WHERE id=?1 AND agent_id=?2");
        e.bind(1, id);
        e.bind(2, agent_id);
        if (!e.executeStep()) {
            e.reset();
            return fmt::format("Eintrag {} gibt es nicht.", id);
        }
        const std::string alt = e.getColumn(0).getString();
        const bool owner = e.getColumn(1).getInt64() == 1;
        const int64_t rowid = e.getColumn(2).getInt64();
        e.reset();
        std::optional<std::string> verweis;
        if (neu == "ueberholt") {
            if (!ersetzt_von)
                return std::string("überholt braucht den Verweis auf den neuen Eintrag.");
            if (*ersetzt_von == id)
                return std::string("Ein Eintrag kann sich nicht selbst ersetzen.");
            auto& r = db.sql("SELECT owner, rowid FROM entscheidungen WHERE id=?1 AND agent_id=?2");
            r.bind(1, *ersetzt_von);
            r.bind(2, agent_id);
            if (!r.executeStep()) {
                r.reset();
                return fmt::format("Verweis {} gibt es nicht.", *ersetzt_von);
            }
            const bool r_owner = r.getColumn(0).getInt64() == 1;
            const int64_t r_rowid = r.getColumn(1).getInt64();
            r.reset();
            if (r_rowid <= rowid)
                return std::string("Der Verweis muss ein neuerer Eintrag sein.");
            if (owner && !r_owner)
                return std::string("Eine Owner-Antwort ersetzt nur eine neuere Owner-Antwort.");
            verweis = *ersetzt_von;
        } else if (neu == alt) {
            return std::nullopt;
        }
        const std::string jetzt = lib::zeit_text_aus_ms(jetzt_ms);
        auto& u = db.sql("UPDATE entscheidungen SET status=?1, status_at=?2, grund=?3, ersetzt_von=?4 WHERE "
                         "id=?5");
        u.bind(1, neu);
        u.bind(2, jetzt);
        u.bind(3, grund_t);
        db::binden(u, 4, verweis);
        u.bind(5, id);
        u.exec();
        auto& l = db.sql("INSERT INTO entscheidungen_log(id, entscheidung_id, agent_id, ts, alt, neu, grund, "
                         "durch) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
        l.bind(1, lib::zufall_kennung(8));
        l.bind(2, id);
        l.bind(3, agent_id);
        l.bind(4, jetzt);
        l.bind(5, alt);
        l.bind(6, neu);
        l.bind(7, lib::zeichen_anfang(grund_t, LOG_GRUND_HOECHSTENS));
        db::binden(l, 8, verweis);
        l.exec();
    } catch (const std::exception& fehler) {
        return std::string(fehler.what());
    }
    return std::nullopt;
}

std::vector<Entscheidung> eintraege_lesen(db::Datenbank::Sperre& db, const std::string& agent_id,
                                          std::string_view bedingung, size_t limit) {
    std::vector<Entscheidung> liste;
    try {
        auto& s = db.sql(fmt::format("SELECT rowid, id, ts, von, an, schritte, text, status, owner FROM "
                                     "entscheidungen WHERE agent_id=?1 AND {} ORDER BY ts DESC, rowid "
                                     "DESC LIMIT {}",
                                     bedingung, limit));
        s.bind(1, agent_id);
        while (s.executeStep())
            liste.push_back(
                {s.getColumn(0).getInt64(), s.getColumn(1).getString(), s.getColumn(2).getString(),
                 s.getColumn(3).getString(), s.getColumn(4).getString(), s.getColumn(5).getString(),
                 s.getColumn(6).getString(), s.getColumn(7).getString(), s.getColumn(8).getInt64() == 1});
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    return liste;
}

std::vector<Entscheidung> gueltige_eintraege(db::Datenbank::Sperre& db, const std::string& agent_id,
                                             size_t limit) {
    auto liste = eintraege_lesen(db, agent_id, "status='wichtig'", limit);
    if (liste.size() < limit) {
        auto gilt = eintraege_lesen(db, agent_id, "status='gilt'", limit - liste.size());
        liste.insert(liste.end(), std::make_move_iterator(gilt.begin()), std::make_move_iterator(gilt.end()));
    }
    std::stable_sort(liste.begin(), liste.end(),
                     [](const Entscheidung& a, const Entscheidung& b) { return a.rowid > b.rowid; });
    return liste;
}

std::string zeit_lokal(const std::string& ts) {
    const auto ms = lib::rfc3339_ms(ts);
    if (!ms)
        return ts;
    const std::time_t sekunden = static_cast<std::time_t>(*ms / 1000 - (*ms % 1000 < 0 ? 1 : 0));
    std::tm lokal{};
    char puffer[32];
    if (!localtime_r(&sekunden, &lokal) ||
        std::strftime(puffer, sizeof puffer, "%Y-%m-%d %H:%M", &lokal) == 0)
        return ts;
    return puffer;
}

std::string eintrag_zeile(const Entscheidung& e) {
    std::string zeile = fmt::format("- {} \u00b7 von {} \u00b7 an {}", zeit_lokal(e.ts), e.von, e.an);
    if (!e.schritte.empty())
        zeile += fmt::format(" \u00b7 {}", e.schritte);
    if (e.status == "wichtig")
        zeile += " \u00b7 WICHTIG";
    zeile += fmt::format(" \u00b7 {}", e.text);
    return zeile;
}

std::string buch_text(db::Datenbank::Sperre& db, const std::string& agent_id) {
    std::string aus;
    for (const auto& e : gueltige_eintraege(db, agent_id, BUCH_ZEILEN))
        aus += (aus.empty() ? "" : "\n") + eintrag_zeile(e);
    return aus;
}

} // namespace entscheidungen
