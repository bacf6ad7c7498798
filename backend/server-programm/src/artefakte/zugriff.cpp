// Who may use and manage an artefact, and the labels of its versions.
#include "artefakte/artefakte.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/lib.hpp"
#include "sprache/sprache.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

namespace {

bool hauptnutzer_staff(const sitzung::Konto& konto) {
    return konto.rolle == "staff" && konto.hauptnutzer;
}

std::optional<std::string> text_opt(SQLite::Statement& s, int spalte) {
    if (s.getColumn(spalte).isNull())
        return std::nullopt;
    return s.getColumn(spalte).getString();
}

} // namespace

std::optional<int64_t> ganzzahl_lesen(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    int64_t wert = 0;
    const auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
    if (fehler != std::errc() || ende != text.data() + text.size())
        return std::nullopt;
    return wert;
}

bool name_gueltig(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '-')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

bool darf_nutzen(db::Datenbank::Sperre& db, const Artefakt& a, const sitzung::Konto& konto) {
    if (hauptnutzer_staff(konto) || konto.id == a.konto_id)
        return true;
    try {
        auto& s = db.sql("SELECT 1 FROM artefakt_freigaben WHERE artefakt_id=?1 AND konto_id=?2");
        s.bind(1, a.id);
        s.bind(2, konto.id);
        const bool da = s.executeStep();
        s.reset();
        return da;
    } catch (const std::exception&) {
        // An unreadable share row grants nothing.
        return false;
    }
}

bool darf_verwalten(const Artefakt& a, const sitzung::Konto& konto) {
    return konto.id == a.konto_id || hauptnutzer_staff(konto);
}

Artefakt artefakt_laden(db::Datenbank::Sperre& db, const std::string& name, const sitzung::Angemeldet& wer) {
    std::optional<Artefakt> a;
    try {
        auto& s = db.sql(ARTEFAKT_SQL);
        a = artefakt_abfragen(s, name);
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (!a || !darf_nutzen(db, *a, wer.konto))
        throw lib::fehler_nicht_gefunden();
    return std::move(*a);
}

std::string titel_kuerzen(std::string_view text) {
    if (lib::zeichen_zaehlen(text) <= 80)
        return std::string(text);
    std::string aus = lib::zeichen_anfang(text, 79);
    aus = lib::trimmen_unicode(aus);
    aus += "…";
    return aus;
}

std::string herkunft_text(std::string_view sprache, std::string_view herkunft,
                          const std::optional<std::string>& chat_titel,
                          const std::optional<std::string>& lauf_auftrag, bool mit_quelle) {
    std::string aus;
    auto anhaengen = [&aus](const std::string& teil) {
        if (!aus.empty())
            aus += " · ";
        aus += teil;
    };
    const std::string code = lib::trimmen_unicode(herkunft);
    if (!code.empty())
        anhaengen(sprache::text(sprache, "meinplan.herkunft_" + code));
    if (mit_quelle) {
        const std::string lauf = lauf_auftrag ? lib::trimmen_unicode(*lauf_auftrag) : std::string();
        const std::string chat = chat_titel ? lib::trimmen_unicode(*chat_titel) : std::string();
        if (!lauf.empty())
            anhaengen(sprache::text(sprache, "meinplan.aus_lauf", {{"titel", titel_kuerzen(lauf)}}));
        else if (!chat.empty())
            anhaengen(sprache::text(sprache, "meinplan.aus_chat", {{"titel", titel_kuerzen(chat)}}));
    }
    return aus;
}

nlohmann::json fassung_eintrag(SQLite::Statement& s, std::string_view sprache, bool mit_quelle) {
    const int64_t nr = s.getColumn(0).getInt64();
    std::string notiz = s.getColumn(1).getString();
    const int64_t dateien = s.getColumn(2).getInt64();
    const int64_t groesse = s.getColumn(3).getInt64();
    std::string at = s.getColumn(4).getString();
    const std::string herkunft = s.getColumn(5).getString();
    return nlohmann::json{
        {"at", std::move(at)},
        {"dateien", dateien},
        {"groesse", groesse},
        {"herkunft", herkunft_text(sprache, herkunft, text_opt(s, 6), text_opt(s, 7), mit_quelle)},
        {"notiz", std::move(notiz)},
        {"nr", nr}};
}

DateiFassung datei_fassung_lesen(SQLite::Statement& s, std::string_view sprache, bool mit_quelle) {
    DateiFassung f;
    f.nr = s.getColumn(0).getInt64();
    f.datei = s.getColumn(1).getString();
    f.typ = s.getColumn(2).getString();
    f.groesse = s.getColumn(3).getInt64();
    f.erstellt_at = s.getColumn(4).getString();
    f.herkunft =
        herkunft_text(sprache, s.getColumn(5).getString(), text_opt(s, 6), text_opt(s, 7), mit_quelle);
    return f;
}

std::string fassung_listenpunkt(int64_t gezeigt, const Artefakt& a, std::string_view sprache,
                                const DateiFassung& f) {
    const std::string nr = std::to_string(f.nr);
    std::string aus = "<li";
    if (f.nr == gezeigt)
        aus += " class=\"jetzt\" aria-current=\"page\"";
    aus += "><a href=\"/" + a.name + "/@" + nr + "/\">";
    aus += lib::html_maskieren(sprache::text(sprache, "datei.fassung", {{"nr", nr}}));
    aus += "</a><span class=\"leise\" data-at=\"" + lib::html_maskieren(f.erstellt_at) +
           "\"></span><span class=\"leise\" data-bytes=\"" + std::to_string(f.groesse) + "\"></span>";
    if (!f.herkunft.empty())
        aus += "<span class=\"leise\" data-herkunft>" + lib::html_maskieren(f.herkunft) + "</span>";
    aus += "</li>";
    return aus;
}

} // namespace artefakte
