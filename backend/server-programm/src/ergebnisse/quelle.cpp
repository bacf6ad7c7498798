// Where a result's source lies, whether it may be read, which key finds it again, the origin of a
// publication and the name a new result gets.
#include <fmt/format.h>

#include "ergebnisse/ergebnisse.hpp"
#include "lib/lib.hpp"

namespace ergebnisse {

namespace {

std::optional<std::string> nicht_leer(const std::optional<std::string>& wert) {
    if (!wert || lib::trimmen_unicode(*wert).empty())
        return std::nullopt;
    return wert;
}

} // namespace

std::string dateiname_holen(std::string_view pfad) {
    std::string p(pfad);
    for (char& c : p)
        if (c == '\\')
            c = '/';
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    const auto schnitt = p.rfind('/');
    return schnitt == std::string::npos ? p : p.substr(schnitt + 1);
}

std::vector<std::string> freigegebene_ordner(const werkzeuge::Werkzeugumgebung& umgebung) {
    std::vector<std::string> ordner;
    for (const auto& o : umgebung.freigegebene_ordner)
        ordner.push_back(werkzeuge::utf8_ersetzen(o.string()));
    if (umgebung.projekt_ordner && *umgebung.projekt_ordner)
        for (const auto& p : (*umgebung.projekt_ordner)())
            ordner.push_back(p.pfad);
    return ordner;
}

std::variant<ErgebnisQuelle, std::string>
quelle_aufloesen(const Laufbezug& bezug, const std::vector<std::string>& freigegeben, std::string_view pfad) {
    ErgebnisQuelle q;
    q.dateiname = dateiname_holen(pfad);
    if (bezug.pc)
        if (auto windows = werkzeuge::node::windows_pfad(pfad)) {
            if (werkzeuge::node::ist_app_datenpfad(*windows))
                return fmt::format("[schluessel] {} ist ein Schlüssel oder eine Datei mit Geheimnissen: nur "
                                   "nutzen (z. B. ssh -i), nie lesen, schreiben oder ausgeben.",
                                   *windows);
            q.ortsart = ErgebnisQuelle::pc;
            q.pc_zugang = bezug.pc;
            q.quelle = "pc:" + lib::klein_unicode(*windows);
            q.fern_pfad = std::move(*windows);
            return q;
        }
    if (bezug.umgebung.ort) {
        auto fern = werkzeuge::node::pfad_aufloesen(*bezug.umgebung.ort, freigegeben, pfad);
        if (auto* fehler = std::get_if<std::string>(&fern))
            return std::move(*fehler);
        auto& n = std::get<werkzeuge::node::NodePfad>(fern);
        q.ortsart = ErgebnisQuelle::node;
        q.ort = bezug.umgebung.ort;
        q.fern_pfad = std::move(n.pfad);
        if (q.fern_pfad.starts_with('/')) {
            q.quelle = "node:" + q.fern_pfad;
        } else if (n.wurzel) {
            std::string w = *n.wurzel;
            while (!w.empty() && w.back() == '/')
                w.pop_back();
            q.quelle = q.fern_pfad.empty() ? "node:" + w : fmt::format("node:{}/{}", w, q.fern_pfad);
        }
        return q;
    }
    auto aufgeloest = werkzeuge::pfad_aufloesen(bezug.umgebung, pfad);
    if (auto* fehler = std::get_if<std::string>(&aufgeloest))
        return std::move(*fehler);
    q.pfad = std::get<std::filesystem::path>(aufgeloest);
    q.quelle = werkzeuge::utf8_ersetzen(q.pfad.string());
    return q;
}

std::variant<std::vector<std::string>, std::string> ordner_lesen(const ErgebnisQuelle& quelle,
                                                                 std::string_view ordner) {
    if (quelle.ortsart == ErgebnisQuelle::pc && quelle.pc_zugang && quelle.pc_zugang->ordner_lesen)
        return quelle.pc_zugang->ordner_lesen(std::string(ordner));
    if (!quelle.ort)
        return std::variant<std::vector<std::string>, std::string>(
            std::in_place_index<1>, fmt::format("Ordner {}: kein Ort", ordner));
    return quelle.ort->ordner_lesen(ordner);
}

std::variant<std::string, std::string> datei_lesen(const ErgebnisQuelle& quelle, const std::string& pfad) {
    if (quelle.ortsart == ErgebnisQuelle::pc && quelle.pc_zugang && quelle.pc_zugang->datei_lesen)
        return quelle.pc_zugang->datei_lesen(pfad);
    if (!quelle.ort)
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      fmt::format("Kann {} nicht lesen: kein Ort", pfad));
    return quelle.ort->bytes_lesen(pfad);
}

std::string pfad_anhaengen(std::string_view ordner, char trenner, std::string_view name) {
    if (ordner.empty())
        return std::string(name);
    if (ordner.back() == trenner)
        return fmt::format("{}{}", ordner, name);
    return fmt::format("{}{}{}", ordner, trenner, name);
}

std::optional<std::string> projekt_pruefen(db::Datenbank::Sperre& db, const std::optional<std::string>& id,
                                           const std::string& konto) {
    if (!id)
        return std::nullopt;
    try {
        auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2)");
        s.bind(1, *id);
        s.bind(2, konto);
        if (s.executeStep() && s.getColumn(0).getInt() != 0)
            return id;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<Herkunft> herkunft_ermitteln(const Laufbezug& bezug, std::string_view herkunft,
                                           const std::optional<std::string>& quelle) {
    if (!bezug.konto || bezug.konto->empty())
        return std::nullopt;
    const std::string& konto = *bezug.konto;
    Herkunft h;
    h.herkunft = std::string(herkunft);
    h.konto = konto;
    h.quelle = quelle;
    auto db = bezug.zustand.db();
    std::optional<std::string> chat_projekt;
    if (bezug.chat) {
        try {
            auto& s =
                db.sql("SELECT projekt_id, CASE WHEN agent_id LIKE 'rollen:%' THEN substr(agent_id, 8) END "
                       "FROM chats WHERE id=?1 AND konto_id=?2");
            s.bind(1, *bezug.chat);
            s.bind(2, konto);
            if (s.executeStep()) {
                if (!s.getColumn(0).isNull())
                    chat_projekt = s.getColumn(0).getString();
                if (!s.getColumn(1).isNull())
                    h.rollenlauf = s.getColumn(1).getString();
            }
        } catch (const std::exception&) {
        }
    }
    h.projekt = projekt_pruefen(db, bezug.projekt, konto);
    if (!h.projekt)
        h.projekt = projekt_pruefen(db, chat_projekt, konto);
    const auto besteht = [&](const char* sql, const std::string& id, const std::string* zweit) {
        try {
            auto& s = db.sql(sql);
            s.bind(1, id);
            if (zweit)
                s.bind(2, *zweit);
            return s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (const std::exception&) {
            return false;
        }
    };
    if (bezug.chat &&
        besteht("SELECT EXISTS(SELECT 1 FROM chats WHERE id=?1 AND konto_id=?2)", *bezug.chat, &konto))
        h.chat = bezug.chat;
    if (bezug.nachricht &&
        besteht("SELECT EXISTS(SELECT 1 FROM nachrichten WHERE id=?1)", *bezug.nachricht, nullptr))
        h.nachricht = bezug.nachricht;
    return h;
}

std::optional<BekanntesErgebnis> ergebnis_zur_quelle(db::Datenbank& datenbank, const std::string& konto,
                                                     const std::string& quelle) {
    try {
        auto db = datenbank.sperren();
        auto& s =
            db.sql("SELECT a.name, a.art, a.projekt_id FROM artefakt_fassungen f JOIN artefakte a ON a.id = "
                   "f.artefakt_id WHERE f.konto_id = ?1 AND f.quelle = ?2 AND a.konto_id = ?1 AND a.art IN "
                   "('seite', 'datei') ORDER BY f.erstellt_at DESC, f.nr DESC LIMIT 1");
        s.bind(1, konto);
        s.bind(2, quelle);
        if (!s.executeStep())
            return std::nullopt;
        BekanntesErgebnis b{s.getColumn(0).getString(), s.getColumn(1).getString(), std::nullopt};
        if (!s.getColumn(2).isNull())
            b.projekt = s.getColumn(2).getString();
        return b;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::variant<std::string, std::string> freien_namen_finden(db::Datenbank& datenbank, std::string_view name,
                                                           std::string_view art, const Herkunft& herkunft,
                                                           bool name_gegeben) {
    using Aus = std::variant<std::string, std::string>;
    const std::string basis = ergebnis_name(name, herkunft.konto.value_or(""));
    const auto schnitt = basis.rfind('-');
    const std::string vorne = schnitt == std::string::npos ? basis : basis.substr(0, schnitt);
    const std::string hinten = schnitt == std::string::npos ? std::string() : basis.substr(schnitt + 1);
    const auto projekt = nicht_leer(herkunft.projekt);
    const auto quelle = nicht_leer(herkunft.quelle);
    auto db = datenbank.sperren();
    for (int i = 1; i <= 50; ++i) {
        std::string kandidat = basis;
        if (i >= 2) {
            const std::string schwanz = fmt::format("-{}-{}", i, hinten);
            std::string anfang = schwanz.size() > 64 ? std::string() : vorne.substr(0, 64 - schwanz.size());
            while (!anfang.empty() && anfang.back() == '-')
                anfang.pop_back();
            kandidat = anfang + schwanz;
        }
        try {
            auto& s =
                db.sql("SELECT a.konto_id, a.art, a.projekt_id, (SELECT f.quelle FROM artefakt_fassungen f "
                       "WHERE f.artefakt_id = a.id ORDER BY f.nr DESC LIMIT 1) FROM artefakte a WHERE a.name "
                       "= ?1");
            s.bind(1, kandidat);
            if (!s.executeStep())
                return Aus(std::in_place_index<0>, kandidat);
            const std::string besitzer = s.getColumn(0).getString();
            const std::string da_art = s.getColumn(1).getString();
            const std::optional<std::string> da_projekt =
                s.getColumn(2).isNull() ? std::nullopt
                                        : std::optional<std::string>(s.getColumn(2).getString());
            const bool da_quelle = !s.getColumn(3).isNull();
            if (besitzer == herkunft.konto.value_or("") && da_art == art && da_projekt == projekt &&
                (name_gegeben || (!da_quelle && !quelle)))
                return Aus(std::in_place_index<0>, kandidat);
        } catch (const std::exception& e) {
            return Aus(std::in_place_index<1>, std::string(e.what()));
        }
    }
    return Aus(std::in_place_index<1>,
               fmt::format("Kein freier Name für „{}“ – bitte einen anderen Namen wählen.", name));
}

std::optional<std::string> artefakt_projekt_name(db::Datenbank& datenbank, const std::string& name) {
    try {
        auto db = datenbank.sperren();
        auto& s =
            db.sql("SELECT p.name FROM artefakte a JOIN projekte p ON p.id = a.projekt_id WHERE a.name = ?1");
        s.bind(1, name);
        if (s.executeStep())
            return s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace ergebnisse
