// Follow-ups typed while a run works, and the check whether a final text only announced a step.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

constexpr std::string_view KANAL = "[Agenten-Kanal";
constexpr std::string_view NUTZER = "[Nachricht vom Nutzer während des Laufs]: ";

constexpr std::array<std::string_view, 9> ANKUENDIGUNGEN = {
    "ich starte",       "ich beauftrage",   "ich lasse",      "ich vergebe", "nächster schritt",
    "nächste schritte", "nächsten schritt", "ohne rückfrage", "als nächstes"};
constexpr std::array<std::string_view, 11> AUSNAHMEN = {"warte",    " erst ",   "sobald",   "wenn ",
                                                        "falls",    "solange",  "nicht ",   "brauche ",
                                                        "braucht ", "freigabe", "entscheid"};

// The byte offset after the first n characters.
size_t nach_zeichen(std::string_view t, size_t n) {
    size_t i = 0;
    for (; i < t.size() && n > 0; --n) {
        size_t l = lib::utf8_folge(t.substr(i));
        i += l == 0 ? 1 : l;
    }
    return i;
}

bool segment_zaehlt(std::string_view s) {
    auto hat = [&](std::string_view w) { return s.find(w) != std::string_view::npos; };
    return std::any_of(ANKUENDIGUNGEN.begin(), ANKUENDIGUNGEN.end(), hat) &&
           std::none_of(AUSNAHMEN.begin(), AUSNAHMEN.end(), hat);
}

bool kandidat_zaehlt(std::string_view t) {
    size_t anfang = 0;
    for (size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == '\n' || t[i] == '.' || t[i] == '!' || t[i] == '?') {
            if (segment_zaehlt(t.substr(anfang, i - anfang)))
                return true;
            anfang = i + 1;
        }
    }
    return false;
}

} // namespace

void nachschub_ordnen(std::vector<std::string>& texte) {
    std::stable_partition(texte.begin(), texte.end(),
                          [](const std::string& t) { return !t.starts_with(KANAL); });
}

std::string nachschub_text(const std::vector<std::string>& texte) {
    std::string aus;
    for (const auto& t : texte) {
        if (!aus.empty())
            aus += "\n\n";
        aus += NUTZER;
        aus += t;
    }
    return aus;
}

std::vector<std::string> nachschub_holen(const LaufKontext& k) {
    std::vector<std::string> texte = k.nachschub_holen ? k.nachschub_holen() : std::vector<std::string>{};
    nachschub_ordnen(texte);
    if (!texte.empty() && k.senden)
        k.senden({{"art", "nachschub"}, {"anzahl", texte.size()}});
    return texte;
}

std::optional<std::string> nachschub_fuer_werkzeug(const LaufKontext& k) {
    const auto texte = nachschub_holen(k);
    if (texte.empty())
        return std::nullopt;
    std::string aus;
    for (const auto& t : texte)
        aus += fmt::format("\n\n[Echt, Kennung {}]\n{}{}", k.kennung, NUTZER, t);
    return aus;
}

bool schritt_nur_angekuendigt(std::string_view text) {
    const std::string t = lib::klein_unicode(lib::trimmen_unicode(text));
    if (t.ends_with('?'))
        return false;
    const size_t zeichen = lib::zeichen_zaehlen(t);
    std::string_view v = t;
    if (kandidat_zaehlt(v.substr(0, nach_zeichen(v, 400))))
        return true;
    return kandidat_zaehlt(v.substr(zeichen > 600 ? nach_zeichen(v, zeichen - 600) : 0));
}

bool helfer_offen(ereignisse::ServerZustand& zustand, const std::string& agent_id) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM aufgaben a JOIN agenten g ON g.id=a.agent_id WHERE "
                         "g.eltern_id=?1 AND a.zustand IN ('wartet','laeuft','braucht_dich'))");
        s.bind(1, agent_id);
        bool offen = s.executeStep() && s.getColumn(0).getInt() != 0;
        s.reset();
        return offen;
    } catch (const std::exception&) {
        return false;
    }
}

modelle::ModellFehler zeitgrenze_fehler(uint64_t sekunden) {
    return {
        "zeit_limit",
        fmt::format("Zeitgrenze erreicht ({} min) – Lauf beendet, der Zwischenstand steht in der Antwort.",
                    sekunden / 60 + (sekunden % 60 != 0 ? 1 : 0))};
}

void tokens_uebertragen(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                        LaufStelle& stelle, const std::function<void(const RundenBuchung&)>& verbuchen) {
    const int64_t start = stelle.runde_start_ms.exchange(0);
    const bool im_flug = start > 0;
    const int64_t runde_ein = stelle.runde_tokens_ein.load();
    if (im_flug && verbuchen) {
        RundenBuchung b;
        b.runde = stelle.runde.load();
        b.schritt = stelle.schritt.load();
        b.befehlszeile = stelle.befehlszeile.load();
        b.tokens.tokens_ein = runde_ein;
        const int64_t jetzt = lib::jetzt_ms();
        b.start_at = lib::zeit_text_aus_ms(start);
        b.dauer_ms = std::max<int64_t>(jetzt - start, 0);
        b.ergebnis = "abgebrochen";
        try {
            verbuchen(b);
        } catch (const std::exception&) {
        }
    }
    if (nachricht_id.empty())
        return;
    int64_t ein = stelle.tokens_ein.load() + (im_flug ? runde_ein : 0);
    int64_t aus = stelle.tokens_aus.load();
    int64_t cache = stelle.tokens_cache.load();
    int64_t cache_neu = stelle.tokens_cache_neu.load();
    try {
        if (ein + aus == 0) {
            ein = aus = cache = cache_neu = 0;
            auto db = zustand.db();
            auto& s =
                db.sql("SELECT COALESCE(SUM(tokens_ein),0), COALESCE(SUM(tokens_aus),0), "
                       "COALESCE(SUM(tokens_cache),0), COALESCE(SUM(tokens_cache_neu),0) FROM modell_runden "
                       "WHERE nachricht_id=?1");
            s.bind(1, nachricht_id);
            if (s.executeStep()) {
                ein = s.getColumn(0).getInt64();
                aus = s.getColumn(1).getInt64();
                cache = s.getColumn(2).getInt64();
                cache_neu = s.getColumn(3).getInt64();
            }
            s.reset();
        }
    } catch (const std::exception&) {
        ein = aus = cache = cache_neu = 0;
    }
    if (ein + aus <= 0)
        return;
    try {
        auto db = zustand.db();
        auto& u = db.sql(
            "UPDATE nachrichten SET tokens_ein=?1, tokens_aus=?2, tokens_cache=?3, tokens_cache_neu=?4 "
            "WHERE id=?5 AND tokens_ein IS NULL");
        u.bind(1, ein);
        u.bind(2, aus);
        u.bind(3, cache);
        u.bind(4, cache_neu);
        u.bind(5, nachricht_id);
        u.exec();
    } catch (const std::exception&) {
    }
}

} // namespace agent
