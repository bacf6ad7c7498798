// Memory entries for a chat message: readers over the store, the word matching and the selections.
#include "chats/gedaechtnis.hpp"

#include "chats/zeichen.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

namespace gedaechtnis {

std::vector<nlohmann::json> eintraege_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                            const std::optional<std::string>& projekt, bool alle) {
    std::vector<nlohmann::json> aus;
    try {
        auto& s = db.sql(
            alle ? "SELECT id, text, projekt_id FROM gedaechtnis WHERE konto_id=?1 "
                   "ORDER BY erstellt_at DESC, rowid DESC"
                 : "SELECT id, text, projekt_id FROM gedaechtnis WHERE konto_id=?1 AND nicht_erwaehnen=0 "
                   "AND (projekt_id IS NULL OR projekt_id=?2) ORDER BY erstellt_at DESC, rowid DESC");
        s.bind(1, konto_id);
        if (!alle)
            db::binden(s, 2, projekt);
        while (s.executeStep())
            aus.push_back(
                {{"id", s.getColumn(0).getString()},
                 {"text", s.getColumn(1).getString()},
                 {"projekt_id", s.getColumn(2).isNull() ? nlohmann::json(nullptr)
                                                        : nlohmann::json(s.getColumn(2).getString())}});
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    return aus;
}

int64_t token_budget(db::Datenbank::Sperre& db) {
    auto wert = db::einstellung_lesen(db.verbindung(), "gedaechtnis.tokens");
    if (!wert)
        return 800;
    auto zahl = lib::ganzzahl_lesen(lib::trimmen(*wert));
    return zahl ? *zahl : 800;
}

std::vector<std::string> verweise_lesen(std::string_view text) {
    std::vector<std::string> aus;
    size_t i = 0;
    while ((i = text.find("[[", i)) != std::string_view::npos) {
        size_t ende = text.find("]]", i + 2);
        if (ende == std::string_view::npos)
            break;
        std::string_view innen = lib::trimmen(text.substr(i + 2, ende - i - 2));
        bool gut =
            !innen.empty() && innen.size() <= 32 && std::all_of(innen.begin(), innen.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
            });
        if (gut)
            aus.emplace_back(innen);
        i = ende + 2;
    }
    return aus;
}

} // namespace gedaechtnis

namespace chats {

namespace {

std::string text_von(const nlohmann::json& e, const char* k) {
    auto it = e.find(k);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> staemme(std::string_view text_klein) {
    std::vector<std::string> aus;
    for (const auto& w : anfrage_woerter(text_klein))
        aus.push_back(wortstamm(w));
    return aus;
}

// The first six white-space-separated words joined by single blanks.
std::string kurzform(std::string_view text) {
    std::string aus;
    int n = 0;
    size_t i = 0;
    while (i < text.size() && n < 6) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t a = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (a == i)
            break;
        if (!aus.empty())
            aus += ' ';
        aus.append(text.substr(a, i - a));
        ++n;
    }
    return aus;
}

bool ist_eins(db::Datenbank::Sperre& db, const char* sql, const std::string& a, const std::string* b) {
    try {
        auto& s = db.sql(sql);
        s.bind(1, a);
        if (b)
            s.bind(2, *b);
        bool eins = s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt64() == 1;
        s.reset();
        return eins;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

bool gedaechtnis_aus(db::Datenbank::Sperre& db, const std::string& konto_id,
                     const std::optional<std::string>& chat_id) {
    if (ist_eins(db, "SELECT COALESCE((SELECT gedaechtnis_pausiert FROM konten WHERE id=?1), 0)", konto_id,
                 nullptr))
        return true;
    return chat_id &&
           ist_eins(db, "SELECT COALESCE((SELECT gedaechtnis_aus FROM chats WHERE id=?1 AND konto_id=?2), 0)",
                    *chat_id, &konto_id);
}

std::vector<std::string> anfrage_woerter(std::string_view text) {
    const std::string klein = lib::klein_unicode(text);
    std::vector<std::string> aus;
    size_t i = 0, anfang = 0, zeichen = 0;
    auto abschliessen = [&](size_t ende) {
        if (zeichen >= 4)
            aus.emplace_back(klein.substr(anfang, ende - anfang));
        zeichen = 0;
    };
    while (i < klein.size()) {
        auto [c, n] = zeichen_lesen(std::string_view(klein).substr(i));
        if (buchstabe_oder_ziffer(c)) {
            if (zeichen == 0)
                anfang = i;
            ++zeichen;
        } else if (zeichen > 0) {
            abschliessen(i);
        }
        i += n;
    }
    if (zeichen > 0)
        abschliessen(klein.size());
    return aus;
}

std::string wortstamm(std::string_view wort) {
    std::string w = lib::klein_unicode(wort);
    for (auto [alt, neu] : std::array<std::pair<std::string_view, std::string_view>, 4>{
             {{"ä", "a"}, {"ö", "o"}, {"ü", "u"}, {"ß", "ss"}}})
        for (size_t p = w.find(alt); p != std::string::npos; p = w.find(alt, p + neu.size()))
            w.replace(p, alt.size(), neu);
    const size_t laenge = lib::zeichen_zaehlen(w);
    for (std::string_view endung : {"ungen", "ung", "ern", "ens", "en", "er", "es", "em", "e", "n", "s"})
        if (w.ends_with(endung) && laenge - lib::zeichen_zaehlen(endung) >= 4 &&
            laenge >= lib::zeichen_zaehlen(endung))
            return w.substr(0, w.size() - endung.size());
    return w;
}

bool eintrag_passt(std::string_view text_klein, const std::vector<std::string>& woerter) {
    if (woerter.empty())
        return false;
    const auto eigene = staemme(text_klein);
    for (const auto& w : woerter) {
        if (text_klein.find(w) != std::string_view::npos)
            return true;
        const std::string s = wortstamm(w);
        const size_t ls = lib::zeichen_zaehlen(s);
        for (const auto& e : eigene) {
            if (s == e)
                return true;
            if (s.starts_with(e) || e.starts_with(s)) {
                const size_t le = lib::zeichen_zaehlen(e);
                const size_t m = std::min(ls, le), d = std::max(ls, le) - m;
                if (m > 4 || (m == 4 && d < 5))
                    return true;
            }
        }
    }
    return false;
}

std::pair<std::string, std::vector<std::string>>
gedaechtnis_hinweis(db::Datenbank::Sperre& db, const std::string& konto_id,
                    const std::optional<std::string>& projekt, std::string_view text,
                    const std::optional<std::string>& chat_id) {
    if (gedaechtnis_aus(db, konto_id, chat_id))
        return {};
    const auto woerter = anfrage_woerter(text);
    const auto grenze = static_cast<size_t>(std::max<int64_t>(0, 4 * gedaechtnis::token_budget(db)));
    std::string aus;
    std::vector<std::string> ids;
    for (const auto& e : gedaechtnis::eintraege_lesen(db, konto_id, projekt, false)) {
        const std::string t = text_von(e, "text");
        if (!eintrag_passt(lib::klein_unicode(t), woerter))
            continue;
        std::string zeile = fmt::format("Gedächtnis [{}]: {}\n", text_von(e, "id"), t);
        if (aus.size() + zeile.size() > grenze)
            break;
        aus += zeile;
        ids.push_back(text_von(e, "id"));
    }
    while (!aus.empty() && std::isspace(static_cast<unsigned char>(aus.back())))
        aus.pop_back();
    return {std::move(aus), std::move(ids)};
}

GedaechtnisAuswahl gedaechtnis_block(db::Datenbank::Sperre& db, const std::string& konto_id,
                                     const std::optional<std::string>& projekt, std::string_view sprache,
                                     std::string_view text, const std::optional<std::string>& chat_id) {
    GedaechtnisAuswahl a;
    if (gedaechtnis_aus(db, konto_id, chat_id))
        return a;
    const bool en = sprache == "en";
    const auto eintraege = gedaechtnis::eintraege_lesen(db, konto_id, projekt, false);
    const auto grenze = static_cast<size_t>(std::max<int64_t>(0, 4 * gedaechtnis::token_budget(db) - 120));
    a.text =
        en ? "\n\nMemory (save lasting facts with `merken`, remove wrong ones with `vergessen` id; `[[id]]` "
             "in a "
             "text points to another entry; never secrets):"
           : "\n\nGedächtnis (dauerhafte Fakten mit `merken` speichern, falsche mit `vergessen` id löschen; "
             "`[[id]]` im Text verweist auf einen anderen Eintrag; nie Geheimnisse):";
    if (eintraege.empty()) {
        a.text += en ? " (empty)" : " (leer)";
        return a;
    }
    const auto woerter = anfrage_woerter(text);
    std::vector<const nlohmann::json*> passend, andere;
    for (const auto& e : eintraege)
        (eintrag_passt(lib::klein_unicode(text_von(e, "text")), woerter) ? passend : andere).push_back(&e);
    std::vector<std::string> verweise;
    for (const auto* e : passend)
        for (auto& v : gedaechtnis::verweise_lesen(text_von(*e, "text")))
            verweise.push_back(std::move(v));
    std::vector<const nlohmann::json*> voll = passend, rest;
    for (const auto* e : andere)
        (std::find(verweise.begin(), verweise.end(), text_von(*e, "id")) != verweise.end() ? voll : rest)
            .push_back(e);
    auto anhaengen = [&](std::string zeile) {
        if (a.text.size() + zeile.size() > grenze) {
            ++a.weggelassen;
            return false;
        }
        a.text += zeile;
        return true;
    };
    for (const auto* e : voll) {
        auto p = e->find("projekt_id");
        const bool mit_projekt = p != e->end() && !p->is_null();
        if (anhaengen(fmt::format("\n- [{}]{} {}", text_von(*e, "id"),
                                  mit_projekt ? (en ? " (project)" : " (Projekt)") : "",
                                  text_von(*e, "text"))))
            a.ids.push_back(text_von(*e, "id"));
    }
    if (!rest.empty()) {
        a.text +=
            en ? "\nIndex (more entries, ask for details by id):" : "\nIndex (weitere Einträge, Kurzform):";
        for (const auto* e : rest)
            anhaengen(fmt::format(" [{}] {}…;", text_von(*e, "id"), kurzform(text_von(*e, "text"))));
    }
    if (a.weggelassen > 0)
        a.text += fmt::format(fmt::runtime(en ? "\n({} older entries left out, token limit)"
                                              : "\n({} ältere Einträge weggelassen, Token-Grenze)"),
                              a.weggelassen);
    return a;
}

} // namespace chats

// ---------------------------------------------------------------- secrets and repeats

namespace chats {

namespace {

// The phrases that mark a secret in a lower-cased text, wherever they stand.
constexpr std::array<std::string_view, 23> GEHEIM_PHRASEN = {"passwort ist",
                                                             "passwort:",
                                                             "password is",
                                                             "password:",
                                                             "kennwort",
                                                             "pin ist",
                                                             "pin:",
                                                             "geheimzahl",
                                                             "api-key",
                                                             "api key",
                                                             "apikey",
                                                             "zugangsdaten",
                                                             "client secret",
                                                             "client_secret",
                                                             "access token",
                                                             "bearer ",
                                                             "private key",
                                                             "-----begin",
                                                             "passphrase",
                                                             "recovery code",
                                                             "backup code",
                                                             "seed phrase",
                                                             "wiederherstellungscode"};

} // namespace

std::vector<std::string> woerter_teilen(std::string_view text) {
    std::vector<std::string> aus;
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = std::max<size_t>(1, lib::utf8_folge(text.substr(i)));
        if (!lib::alnum_am(text, i)) {
            i += n;
            continue;
        }
        const size_t anfang = i;
        while (i < text.size() && lib::alnum_am(text, i))
            i += std::max<size_t>(1, lib::utf8_folge(text.substr(i)));
        aus.emplace_back(text.substr(anfang, i - anfang));
    }
    return aus;
}

bool geheimnis_erkennen(std::string_view text) {
    if (geheim::geheimnisse_schwaerzen(text) != text)
        return true;
    const std::string klein = lib::klein_unicode(text);
    for (auto phrase : GEHEIM_PHRASEN)
        if (klein.find(phrase) != std::string::npos)
            return true;
    return false;
}

int64_t gedaechtnis_gleich_zaehlen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                   const std::optional<std::string>& projekt_id, const std::string& text) {
    auto& s = db.sql("SELECT COUNT(*) FROM gedaechtnis WHERE konto_id=?1 AND projekt_id IS ?2 AND text=?3");
    s.bind(1, konto_id);
    db::binden(s, 2, projekt_id);
    s.bind(3, text);
    int64_t n = s.executeStep() ? s.getColumn(0).getInt64() : 0;
    s.reset();
    return n;
}

bool sehr_aehnlich(std::string_view a, std::string_view b) {
    auto zahlen = [](std::string_view t) {
        std::set<std::string> menge;
        for (auto& w : woerter_teilen(t))
            if (std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
                menge.insert(lib::klein_unicode(w));
        return menge;
    };
    if (zahlen(a) != zahlen(b))
        return false;
    auto staemme_von = [](std::string_view t) {
        std::set<std::string> menge;
        for (auto& w : woerter_teilen(t))
            if (lib::zeichen_zaehlen(w) >= 3)
                menge.insert(wortstamm(w));
        return menge;
    };
    const auto sa = staemme_von(a), sb = staemme_von(b);
    if (sa.empty() || sb.empty())
        return false;
    size_t c = 0;
    for (const auto& s : sa)
        c += sb.count(s);
    return 10 * c >= 8 * (sa.size() + sb.size() - c);
}

} // namespace chats

namespace gedaechtnis {

std::vector<std::string> geheim_muster_lesen(db::Datenbank::Sperre& db) {
    std::vector<std::string> muster;
    auto wert = db::einstellung_lesen(db.verbindung(), "gedaechtnis.geheim_muster");
    if (!wert)
        return muster;
    size_t anfang = 0;
    while (anfang <= wert->size() && muster.size() < 200) {
        size_t ende = wert->find('\n', anfang);
        if (ende == std::string::npos)
            ende = wert->size();
        std::string zeile =
            lib::klein_unicode(lib::trimmen_unicode(std::string_view(*wert).substr(anfang, ende - anfang)));
        if (lib::zeichen_zaehlen(zeile) >= 3)
            muster.push_back(std::move(zeile));
        anfang = ende + 1;
    }
    return muster;
}

bool geheimnis_pruefen(db::Datenbank::Sperre& db, std::string_view text) {
    if (chats::geheimnis_erkennen(text))
        return true;
    const std::string klein = lib::klein_unicode(text);
    for (const auto& m : geheim_muster_lesen(db))
        if (klein.find(m) != std::string::npos)
            return true;
    return false;
}

} // namespace gedaechtnis
