// The memory a chat message gets: the word matching, the on-demand hint, the block and its size,
// the record of the facts an answer got; and the secret and repeat tests of the store.
#include "gedaechtnis/gedaechtnis.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

namespace gedaechtnis {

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

// 4 × budget bytes less the reserve, 0 when negative, kept from overflowing.
size_t grenze_bytes(uint64_t budget, uint64_t reserve) {
    if (budget > UINT64_MAX / 8)
        return SIZE_MAX;
    const uint64_t bytes = 4 * budget;
    return bytes > reserve ? static_cast<size_t>(bytes - reserve) : 0;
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
    std::vector<std::string> aus;
    for (auto& w : woerter_teilen(lib::klein_unicode(text)))
        if (lib::zeichen_zaehlen(w) >= 4)
            aus.push_back(std::move(w));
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
    const auto grenze = grenze_bytes(token_budget(db), 0);
    std::string aus;
    std::vector<std::string> ids;
    for (const auto& e : eintraege_lesen(db, konto_id, projekt, false)) {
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
    const auto eintraege = eintraege_lesen(db, konto_id, projekt, false);
    const auto grenze = grenze_bytes(token_budget(db), 120);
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
        for (auto& v : verweise_lesen(text_von(*e, "text")))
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

Umfang umfang_schaetzen(db::Datenbank::Sperre& db, const std::string& konto_id,
                        const std::optional<std::string>& projekt_id) {
    Umfang u;
    if (gedaechtnis_aus(db, konto_id, std::nullopt))
        return u;
    const auto block = gedaechtnis_block(db, konto_id, projekt_id, "de", "", std::nullopt);
    u.zeichen = block.text.size();
    u.tokens = u.zeichen / 4;
    u.weggelassen = block.weggelassen;
    return u;
}

std::optional<std::string> ids_vermerken(db::Datenbank::Sperre& db, const std::string& nachricht_id,
                                         const std::vector<std::string>& ids) {
    if (ids.empty())
        return std::nullopt;
    try {
        auto& u = db.sql("UPDATE nachrichten SET gedaechtnis_ids=?1 WHERE id=?2");
        u.bind(1, nlohmann::json(ids).dump());
        u.bind(2, nachricht_id);
        u.exec();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

} // namespace gedaechtnis

// ---------------------------------------------------------------- secrets and repeats

namespace gedaechtnis {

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

const std::vector<std::string>& geheim_woerter() {
    static const std::vector<std::string> woerter(GEHEIM_PHRASEN.begin(), GEHEIM_PHRASEN.end());
    return woerter;
}

int64_t gleiche_zaehlen(db::Datenbank::Sperre& db, const std::string& konto_id,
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

} // namespace gedaechtnis
