// The fetch records of runs: capture of new and changed chats, the runs of an account, the
// manifest with its checksum, and the marks of a confirmed fetch.
#include <algorithm>

#include <fmt/format.h>

#include "frist/frist.hpp"
#include "lib/lib.hpp"

namespace frist {

namespace {

// The later of the chat's change and its newest message.
const char* const AKTIVITAET = "MAX(c.geaendert_at, IFNULL((SELECT MAX(n.ts) FROM nachrichten n WHERE "
                               "n.chat_id = c.id), c.geaendert_at))";

} // namespace

std::string zeit_text(int64_t sekunden) {
    return lib::zeit_text_aus_ms(sekunden * 1000);
}

bool pruefsumme_gleich(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::string> erfassen(SQLite::Database& verbindung) {
    const std::string schritte[] = {
        fmt::format(
            "INSERT OR IGNORE INTO lauf_holung(konto_id, chat_id, ende_at) SELECT c.konto_id, c.id, {} FROM "
            "chats c",
            AKTIVITAET),
        fmt::format(
            "DELETE FROM lauf_holung_summe WHERE EXISTS(SELECT 1 FROM lauf_holung h JOIN chats c ON c.id = "
            "h.chat_id WHERE h.konto_id = lauf_holung_summe.konto_id AND h.chat_id = "
            "lauf_holung_summe.chat_id AND {} > h.ende_at)",
            AKTIVITAET),
        fmt::format(
            "UPDATE lauf_holung SET ende_at = (SELECT {} FROM chats c WHERE c.id = lauf_holung.chat_id), "
            "geholt_at = NULL, geholt_geraet = NULL, geloescht_at = NULL WHERE EXISTS(SELECT 1 FROM chats c "
            "WHERE c.id = lauf_holung.chat_id AND {} > lauf_holung.ende_at)",
            AKTIVITAET, AKTIVITAET),
    };
    for (const auto& text : schritte) {
        try {
            verbindung.exec(text);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }
    return std::nullopt;
}

std::vector<LaufEintrag> laeufe_lesen(db::Datenbank& datenbank, LaufOrte& orte, const std::string& konto,
                                      int64_t jetzt, int64_t start_at) {
    struct Zeile {
        std::string chat, ende_at;
        bool geholt, laeuft;
    };
    std::vector<Zeile> zeilen;
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql(
            "SELECT h.chat_id, h.ende_at,\n"
            "h.geholt_at IS NOT NULL AND EXISTS(SELECT 1 FROM lauf_holung_summe s WHERE s.konto_id = "
            "h.konto_id AND s.chat_id = h.chat_id),\n"
            "EXISTS(SELECT 1 FROM nachrichten n WHERE n.chat_id = h.chat_id AND n.zustand = 'laeuft' AND "
            "n.ts > ?2)\n"
            "FROM lauf_holung h WHERE h.konto_id = ?1 AND h.geloescht_at IS NULL");
        s.bind(1, konto);
        s.bind(2, zeit_text(jetzt - 86400));
        while (s.executeStep()) {
            try {
                zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                  s.getColumn(2).getInt64() != 0, s.getColumn(3).getInt64() != 0});
            } catch (const std::exception&) {
            }
        }
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    std::vector<LaufEintrag> laeufe;
    for (auto& z : zeilen) {
        auto ms = lib::rfc3339_ms(z.ende_at);
        if (!ms)
            continue;
        LaufEintrag l;
        l.stuecke = orte.stuecke(konto, z.chat);
        l.chat_id = std::move(z.chat);
        l.ende = std::max(*ms / 1000, start_at);
        l.geholt = z.geholt;
        l.laeuft = z.laeuft;
        laeufe.push_back(std::move(l));
    }
    return laeufe;
}

bool chat_gehoert_konto(db::Datenbank& datenbank, const std::string& konto, const std::string& chat) {
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("SELECT 1 FROM chats WHERE id = ?1 AND konto_id = ?2");
        s.bind(1, chat);
        s.bind(2, konto);
        const bool da = s.executeStep();
        s.reset();
        return da;
    } catch (const std::exception&) {
        return false;
    }
}

std::variant<std::vector<eigen_git::ManifestPosten>, std::string>
manifest_bauen(LaufOrte& orte, const std::string& konto, const std::string& chat) {
    using Ergebnis = std::variant<std::vector<eigen_git::ManifestPosten>, std::string>;
    if (auto f = orte.vorbereiten(konto))
        return Ergebnis(std::in_place_index<1>, *f);
    const Pruefsummen bekannt = orte.pruefsummen(konto, chat);
    std::vector<eigen_git::ManifestPosten> posten;
    for (const auto& s : orte.stuecke(konto, chat)) {
        std::string summe;
        if (auto it = bekannt.find(s.kennung); it != bekannt.end()) {
            summe = it->second;
        } else {
            auto r = orte.stueck_pruefsumme(konto, chat, s.kennung);
            if (r.index() == 1)
                return Ergebnis(std::in_place_index<1>, std::get<1>(std::move(r)));
            summe = std::get<0>(std::move(r));
        }
        posten.push_back(
            {s.kennung, static_cast<uint64_t>(std::max<int64_t>(s.groesse, 0)), std::move(summe)});
    }
    std::stable_sort(posten.begin(), posten.end(),
                     [](const auto& a, const auto& b) { return a.kennung < b.kennung; });
    return posten;
}

void als_geholt_markieren(SQLite::Database& verbindung, const std::string& konto, const std::string& chat,
                          const std::string& at, const std::string& geraet) {
    SQLite::Statement s(
        verbindung,
        "UPDATE lauf_holung SET geholt_at = ?3, geholt_geraet = ?4 WHERE konto_id = ?1 AND chat_id = ?2");
    s.bind(1, konto);
    s.bind(2, chat);
    s.bind(3, at);
    s.bind(4, geraet);
    s.exec();
}

bool ist_app_konto(db::Datenbank& datenbank, const std::string& konto, int64_t jetzt, int64_t web_tage) {
    // An app not seen for the web period no longer fetches: then the web rules keep the data.
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM geraete_status_geraet WHERE konto_id = ?1 AND "
                         "MAX(IFNULL(zuletzt_at, ''), IFNULL(seit, '')) >= ?2)");
        s.bind(1, konto);
        s.bind(2, lib::zeit_text_aus_ms((jetzt - web_tage * 86400) * 1000));
        const bool app = s.executeStep() && s.getColumn(0).getInt64() != 0;
        s.reset();
        return app;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace frist
