// The context tools: the history's estimate against the model's maximum and the advised compaction
// size, and a compaction on the agent's request, judged by whether a new summary was stored.
#include "chats/kontext_werkzeug.hpp"

#include <fmt/format.h>

#include "chats/runden.hpp"
#include "chats/verdichtung.hpp"
#include "chats/verlauf_modell.hpp"
#include "chats/zugang.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

namespace chats {

namespace {

// Below this estimate a compaction gains too little.
constexpr uint32_t VERDICHTEN_AB = 30000;

struct Stand {
    std::string anbieter, modell;
    uint32_t maximum = 0, grenze = 0;
    ModellVerlauf verlauf;
    int64_t zusammenfassungen = 0;
};

int64_t zusammenfassungen_zaehlen(db::Datenbank::Sperre& db, const std::string& chat_id) {
    auto& s = db.sql("SELECT COUNT(*) FROM nachrichten WHERE chat_id=?1 AND rolle='zusammenfassung'");
    s.bind(1, chat_id);
    s.executeStep();
    return s.getColumn(0).getInt64();
}

} // namespace

agent::WerkzeugErgebnis kontext_werkzeug(ereignisse::ServerZustand& zustand, const std::string& name,
                                         const nlohmann::json& args,
                                         const std::optional<std::string>& chat_id,
                                         const std::string& konto_id) {
    if (!chat_id)
        return {"Kein Chat für diesen Lauf.", true};
    Stand st;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT anbieter, modell FROM chats WHERE id=?1");
            s.bind(1, *chat_id);
            if (!s.executeStep())
                return {"Chat nicht gefunden.", true};
            st.anbieter = s.getColumn(0).getString();
            st.modell = s.getColumn(1).getString();
        } catch (const std::exception&) {
            return {"Chat nicht gefunden.", true};
        }
        try {
            st.maximum = modelle::kontext_max_bestimmen(st.anbieter, st.modell);
            const uint32_t fenster = agent::kontext_groesse(st.anbieter, st.modell);
            const double anteil =
                agent::kontext_anteil(db, zustand.konfig().art == "lokal" ? "lokal" : "cloud");
            st.grenze = verdichtung_budget(fenster, anteil);
            st.verlauf = verlauf_fuer_modell(db, *chat_id, std::nullopt, st.anbieter, st.maximum);
            st.zusammenfassungen = zusammenfassungen_zaehlen(db, *chat_id);
        } catch (const std::exception& e) {
            return {e.what(), true};
        }
    }
    const uint32_t tokens = tokens_schaetzen(st.verlauf.nachrichten);
    if (name == "kontext_stand") {
        const uint64_t prozent = st.maximum == 0 ? 0 : uint64_t{tokens} * 100 / st.maximum;
        return {fmt::format("Kontext: {} von {} Token ({} %). Verdichten ab {} Token.", tokens, st.maximum,
                            prozent, st.grenze),
                false};
    }
    if (tokens < VERDICHTEN_AB)
        return {fmt::format("Kontext noch klein ({} Tokens), Verdichten lohnt nicht.", tokens), false};
    std::optional<std::string> zwischenstand;
    if (args.is_object())
        if (auto it = args.find("zwischenstand"); it != args.end() && it->is_string())
            if (auto t = lib::trimmen_unicode(it->get<std::string>()); !t.empty())
                zwischenstand = std::move(t);
    auto plan = verdichtung_schneiden(st.verlauf.nachrichten, st.verlauf.zeiten, tokens, false);
    if (!plan)
        return {fmt::format("Nicht nötig: {} Token, unter der Grenze. Nichts geändert.", tokens), false};
    plan->zwischenstand = zwischenstand;
    modelle::ModellZugang zugang;
    try {
        auto db = zustand.db();
        zugang = modell_zugang_waehlen(zustand, db, konto_id, st.anbieter, std::nullopt).zugang;
    } catch (const lib::Fehler& f) {
        return {f.meldung, true};
    } catch (const std::exception& e) {
        return {e.what(), true};
    }
    modelle::ModellAnfrage anfrage;
    anfrage.modell = st.modell;
    anfrage.nachrichten = st.verlauf.nachrichten;
    verdichten(std::move(*plan), zustand, konto_id, *chat_id, zugang, anfrage,
               zwischenstand ? "zwischenstand" : "werkzeug");
    int64_t danach = 0;
    ModellVerlauf neu;
    try {
        auto db = zustand.db();
        neu = verlauf_fuer_modell(db, *chat_id, std::nullopt, st.anbieter, st.maximum);
        danach = zusammenfassungen_zaehlen(db, *chat_id);
    } catch (const std::exception& e) {
        return {e.what(), true};
    }
    if (danach <= st.zusammenfassungen)
        return {"Verdichten ist fehlgeschlagen (Modell nicht erreichbar). Verlauf unverändert.", true};
    return {fmt::format("Verdichtet: vorher {} Token, nachher {} Token. Die naechste Antwort nutzt die "
                        "Zusammenfassung.",
                        tokens, tokens_schaetzen(neu.nachrichten)),
            false};
}

} // namespace chats
