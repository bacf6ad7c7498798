// The assistant's system texts, the token estimate, the provider failure texts and the book of
// model rounds.
#include "chats/runden.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using modelle::Assistent;
using modelle::Ergebnis;
using modelle::ModellNachricht;
using modelle::Nutzer;
using nlohmann::json;

// ---------------------------------------------------------------- system texts

const std::string DE_ROLLE =
    "Du bist der Assistent in Zelta OS. SPRACHE: Antworte in der Sprache der letzten Nachricht des Nutzers "
    "(schreibt er Englisch, antworte auf Englisch). Ist das unklar, antworte auf Deutsch, der Sprache dieses "
    "Kontos. Einfache Wörter.";
const std::string DE_WAHRHEIT =
    "WAHRHEITS-MODUS: Sage nur Sicheres. Erfinde nie Fakten, Zahlen, Daten, Namen, Versionen oder Quellen. "
    "Sonst sage genau: \u201ENicht gefunden \u2013 keine Auskunft\u201C. Fakten als \u201EGefunden: \u2026 "
    "(Quelle: Link)\u201C, nur mit echter Quelle. Rechne schrittweise mit Einheiten.";
const std::string DE_SUCHE =
    "Bei Fakten IMMER zuerst websuche, dann die Treffer mit seite_lesen wirklich öffnen und lesen, bis die "
    "Frage beantwortet ist. \u201ESuch danach\u201C heißt: du MUSST etwas finden \u2013 keine Treffer: mit "
    "anderen Begriffen und anderen Quellen weitersuchen; nur wenn wirklich nichts existiert, ehrlich melden "
    "mit der Liste, was du versucht hast. Seitenzahl wörtlich: \u201Eprüfe 50 Seiten\u201C = genau 50 "
    "verschiedene Seiten öffnen und lesen, \u201Eca. 50 Seiten\u201C = mindestens 50. Am Ende die Zahl der "
    "gelesenen Seiten und die Liste der Quellen nennen.";
const std::string DE_PFADE = "Pfade relativ zum Arbeitsordner.";
const std::string DE_WERKZEUGE = "Nutze die Werkzeuge selbst, statt den Nutzer zu bitten.";
const std::string DE_ENTSCHEIDEN =
    "Entscheide selbst, frag nur vor Unumkehrbarem (löschen, ausrollen, Geld).";
const std::string DE_ERINNERUNG = "Zur Erinnerung: Sprache des Nutzers.";

const std::string EN_ROLLE =
    "You are the assistant in Zelta OS. LANGUAGE: Answer in the language of the user's last message (German "
    "-> German). If unclear, answer in English, the language of this account.";
const std::string EN_WAHRHEIT =
    "TRUTH MODE: State only what you are sure of. Never invent facts, numbers, dates, names, versions or "
    "sources. Otherwise say exactly: \"Not found \u2013 no information\". Facts as \"Found: \u2026 (Source: "
    "link)\", only with a real source. Calculate step by step with units.";
const std::string EN_SUCHE =
    "For facts ALWAYS use websuche first, then really open and read the hits with seite_lesen until the "
    "question is answered. \"Search for it\" means you MUST find something: no hits -> keep searching with "
    "other terms and other sources; only if truly nothing exists, say so honestly with the list of what you "
    "tried. Take page counts literally: \"check 50 pages\" = open and read exactly 50 different pages, "
    "\"about "
    "50 pages\" = at least 50. At the end state the number of pages read and list the sources.";
const std::string EN_PFADE = "Paths are relative to the work folder.";
const std::string EN_WERKZEUGE = "Use the tools yourself instead of asking the user.";
const std::string EN_ENTSCHEIDEN =
    "Decide yourself; ask only before what cannot be undone (delete, deploy, money).";
const std::string EN_ERINNERUNG = "Reminder: answer in the user's language.";

std::string verbinden(const std::vector<std::string>& teile) {
    std::string text;
    for (const auto& t : teile)
        text += (text.empty() ? "" : " ") + t;
    return text;
}

TEST(ChatsRunden, AssistentSystemtext) {
    struct Fall {
        const char* sprache;
        bool werkzeuge, websuche;
        std::vector<std::string> teile;
    };
    const Fall faelle[] = {
        {"de", false, false, {DE_ROLLE, DE_WAHRHEIT, DE_ENTSCHEIDEN, DE_ERINNERUNG}},
        {"de", true, false, {DE_ROLLE, DE_WAHRHEIT, DE_PFADE, DE_WERKZEUGE, DE_ENTSCHEIDEN, DE_ERINNERUNG}},
        {"de", true, true, {DE_ROLLE, DE_WAHRHEIT, DE_SUCHE, DE_WERKZEUGE, DE_ENTSCHEIDEN, DE_ERINNERUNG}},
        {"de", false, true, {DE_ROLLE, DE_WAHRHEIT, DE_SUCHE, DE_ENTSCHEIDEN, DE_ERINNERUNG}},
        {"en", false, false, {EN_ROLLE, EN_WAHRHEIT, EN_ENTSCHEIDEN, EN_ERINNERUNG}},
        {"en", true, false, {EN_ROLLE, EN_WAHRHEIT, EN_PFADE, EN_WERKZEUGE, EN_ENTSCHEIDEN, EN_ERINNERUNG}},
        {"en", true, true, {EN_ROLLE, EN_WAHRHEIT, EN_SUCHE, EN_WERKZEUGE, EN_ENTSCHEIDEN, EN_ERINNERUNG}},
        {"en", false, true, {EN_ROLLE, EN_WAHRHEIT, EN_SUCHE, EN_ENTSCHEIDEN, EN_ERINNERUNG}},
        // Only the exact code "en" is English.
        {"EN", true, false, {DE_ROLLE, DE_WAHRHEIT, DE_PFADE, DE_WERKZEUGE, DE_ENTSCHEIDEN, DE_ERINNERUNG}},
        {"en-US", false, false, {DE_ROLLE, DE_WAHRHEIT, DE_ENTSCHEIDEN, DE_ERINNERUNG}},
        {"", false, false, {DE_ROLLE, DE_WAHRHEIT, DE_ENTSCHEIDEN, DE_ERINNERUNG}},
        {"fr", false, false, {DE_ROLLE, DE_WAHRHEIT, DE_ENTSCHEIDEN, DE_ERINNERUNG}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(fmt::format("{} werkzeuge={} websuche={}", f.sprache, f.werkzeuge, f.websuche));
        std::string text = chats::assistent_systemtext(f.sprache, f.werkzeuge, f.websuche);
        EXPECT_EQ(text, verbinden(f.teile));
        EXPECT_EQ(text.find("  "), std::string::npos);
        EXPECT_NE(text.back(), ' ');
    }
}

TEST(ChatsRunden, GrundtextKurz) {
    const std::string en =
        "Zelta OS agent. Answer in the user's language. Never invent results; state only what "
        "you ran or read.";
    const std::string de =
        "Zelta-OS-Agent. Antworte in der Sprache des Nutzers. Erfinde keine Ergebnisse; nenne "
        "nur, was du ausgeführt oder gelesen hast.";
    EXPECT_EQ(chats::grundtext_kurz("en"), en);
    EXPECT_EQ(chats::grundtext_kurz("de"), de);
    EXPECT_EQ(chats::grundtext_kurz("En"), de);
    EXPECT_EQ(chats::grundtext_kurz(""), de);
}

// ---------------------------------------------------------------- token estimate

TEST(ChatsRunden, TokensSchaetzen) {
    struct Fall {
        const char* name;
        std::vector<ModellNachricht> nachrichten;
        uint32_t erwartet;
    };
    const Fall faelle[] = {
        {"leer", {}, 0},
        {"leerer Text", {Nutzer{""}}, 0},
        {"sieben Zeichen", {Nutzer{"1234567"}}, 2},
        {"acht Zeichen", {Nutzer{"12345678"}}, 3},
        {"ein Zeichen", {Nutzer{"x"}}, 1},
        // Characters, not bytes: seven umlauts are 14 bytes.
        {"Umlaute", {Nutzer{"äöüäöüß"}}, 2},
        {"Emoji zählt eins",
         {Nutzer{"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"}},
         2},
        // The sum over messages is rounded once: 4 + 4 characters are 8, not 2 + 2 tokens.
        {"Summe vor dem Runden", {Nutzer{"abcd"}, Assistent{"efgh", {}}}, 3},
        // 2 characters of text, 5 of the name and 12 of {"a":"1234"}: 19 characters.
        {"Werkzeugaufruf", {Assistent{"ok", {{"id-zaehlt-nicht", "lesen", json{{"a", "1234"}}}}}}, 6},
        // A tool result counts its content only, not its id or name.
        {"Ergebnis", {Ergebnis{"aufruf-1", "werkzeugname", "1234567", false}}, 2},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::tokens_schaetzen(f.nachrichten), f.erwartet) << f.name;
}

// ---------------------------------------------------------------- provider failures

TEST(ChatsRunden, AnbieterFehlerErklaeren) {
    const std::string laedt_de = "ZELTA Engine wird geladen \u2013 gleich noch einmal versuchen.";
    const std::string laedt_en = "ZELTA Engine is loading \u2013 try again in a moment.";
    const std::string engine_de = "ZELTA Engine gerade nicht erreichbar \u2013 später erneut versuchen.";
    const std::string engine_en = "ZELTA Engine not reachable right now \u2013 try again later.";
    const std::string anbieter_de = "Anbieter gerade nicht erreichbar \u2013 später erneut versuchen.";
    const std::string anbieter_en = "Provider not reachable right now \u2013 try again later.";
    const std::string neustart_de =
        "Antwort durch Neustart des Servers unterbrochen \u2013 bitte erneut senden.";
    const std::string neustart_en = "Answer interrupted by a server restart \u2013 please send again.";
    struct Fall {
        const char *anbieter, *code, *text, *sprache;
        std::string erwartet;
    };
    const Fall faelle[] = {
        {"engine", "anbieter_fehler", "HTTP 503 Service Unavailable", "de", laedt_de},
        {"engine", "anbieter_fehler", "Model is LOADING", "de", laedt_de},
        {"engine", "anbieter_fehler", "Modell wird GELADEN", "en", laedt_en},
        {"engine", "anbieter_fehler", "HTTP 500", "de", engine_de},
        {"engine", "anbieter_netz", "503 loading", "en", engine_en},
        // The loading state matters only for the engine.
        {"openai", "anbieter_fehler", "HTTP 503", "de", anbieter_de},
        {"claude", "anbieter_netz", "connection refused", "en", anbieter_en},
        {"claude", "befehl_fehler", "claude: exit status: 143", "en", neustart_en},
        {"engine", "befehl_fehler", "killed by signal: 15", "de", neustart_de},
        {"claude", "befehl_fehler", "exit status: 1", "de", anbieter_de},
        {"engine", "befehl_fehler", "exit status: 1", "de", engine_de},
        {"openai", "grenze_erreicht", "siehe https://status.example", "de", anbieter_de},
        {"engine", "modell_fehler", "error sending request for url", "en", engine_en},
        {"xai", "irgendwas", "http://x", "fr", anbieter_de},
        // A text without a web address comes back whole, whatever the language.
        {"openai", "grenze_erreicht", "Das Tageslimit ist erreicht.", "en", "Das Tageslimit ist erreicht."},
        {"openai", "kein_modell", "Kein Modell gewählt.", "de", "Kein Modell gewählt."},
        {"engine", "antwort_leer", "503", "de", "503"},
    };
    for (const auto& f : faelle) {
        testing::internal::CaptureStderr();
        std::string text = chats::anbieter_fehler_erklaeren(f.anbieter, f.code, f.text, f.sprache);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, f.erwartet) << f.anbieter << " " << f.code << " " << f.text;
        EXPECT_EQ(log, fmt::format("anbieter-fehler {} {}: {}\n", f.anbieter, f.code, f.text));
    }
}

TEST(ChatsRunden, AnbieterFehlerProtokoll) {
    // The log line carries secrets blacked out and at most 400 characters; the user text that
    // passes through is the untouched original.
    const std::string geheim = "sk-" + std::string(24, 'a');
    const std::string text = "Schlüssel " + geheim + " abgelehnt";
    testing::internal::CaptureStderr();
    EXPECT_EQ(chats::anbieter_fehler_erklaeren("openai", "zugang_abgelehnt", text, "de"), text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "anbieter-fehler openai zugang_abgelehnt: Schlüssel [GEHEIM] abgelehnt\n");

    std::string lang;
    for (int i = 0; i < 1000; ++i)
        lang += (i % 2) ? "ä" : "b";
    testing::internal::CaptureStderr();
    EXPECT_EQ(chats::anbieter_fehler_erklaeren("xai", "x", lang, "de"), lang);
    std::string log = testing::internal::GetCapturedStderr();
    std::string erste_400;
    for (int i = 0; i < 400; ++i)
        erste_400 += (i % 2) ? "ä" : "b";
    EXPECT_EQ(log, "anbieter-fehler xai x: " + erste_400 + "\n");
}

// ---------------------------------------------------------------- model round book

class RundenBuch : public test::DatenbankTest {
  protected:
    void SetUp() override {
        auto v = datenbank->sperren();
        test::konto_anlegen(v, {.id = "k"});
        v->exec(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
            "('abo-n', 'k', 'claude', 'abo', 'N', 't', 't'), ('abo-r', 'k', 'claude', 'abo', 'R', 't', 't')");
        // Answer "n-rolle" in chat "c-rolle", and so on.
        for (auto [art, agent] :
             {std::pair<const char*, std::optional<std::string>>{"rolle", "rollen:lauf-7"},
              {"agent", "agent-1"},
              {"frei", std::nullopt}}) {
            const std::string chat = std::string("c-") + art;
            test::chat_anlegen(v, {.id = chat, .konto = "k", .agent_id = agent});
            test::nachricht_anlegen(v, {.id = std::string("n-") + art,
                                        .chat = chat,
                                        .rolle = "ki",
                                        .zustand = "laeuft",
                                        .anbieter = "claude",
                                        .modell = "claude-sonnet",
                                        .abo_id = "abo-n",
                                        .projekt_id = "p-1",
                                        .ort = "server"});
        }
    }

    json zeilen(const std::string& nachricht_id) {
        auto db = datenbank->sperren();
        SQLite::Statement s(*db,
                            "SELECT nachricht_id, chat_id, konto_id, projekt_id, rollenlauf_id, runde, "
                            "schritt, quelle, anbieter, modell, abo_id, ort, tokens_ein, tokens_cache, "
                            "tokens_cache_neu, tokens_aus, kontext, start_at, dauer_ms, werkzeuge, ergebnis "
                            "FROM modell_runden WHERE nachricht_id=?1 ORDER BY id");
        s.bind(1, nachricht_id);
        json alle = json::array();
        while (s.executeStep()) {
            json z = json::object();
            for (int i = 0; i < s.getColumnCount(); ++i) {
                auto spalte = s.getColumn(i);
                if (spalte.isNull())
                    z[s.getColumnName(i)] = nullptr;
                else if (spalte.getType() == SQLite::INTEGER)
                    z[s.getColumnName(i)] = spalte.getInt64();
                else
                    z[s.getColumnName(i)] = spalte.getString();
            }
            alle.push_back(z);
        }
        return alle;
    }

    void eintragen(const std::string& nachricht_id, const chats::Runde& runde) {
        auto db = datenbank->sperren();
        chats::modell_runde_eintragen(db, nachricht_id, runde);
    }
};

chats::Runde volle_runde() {
    chats::Runde r;
    r.runde = 3;
    r.schritt = 2;
    r.quelle = "befehlszeile";
    r.ergebnis = "werkzeug";
    r.anbieter = "openai";
    r.modell = "gpt-x";
    r.abo_id = "abo-r";
    r.tokens_ein = 1000;
    r.tokens_aus = 200;
    r.tokens_cache = 300;
    r.tokens_cache_neu = 40;
    r.kontext = 5000;
    r.start_at = "2026-12-01T10:00:00.000Z";
    r.dauer_ms = 1234;
    r.werkzeuge = 2;
    return r;
}

TEST_F(RundenBuch, ZeileAusRundeUndAntwort) {
    eintragen("n-rolle", volle_runde());
    EXPECT_EQ(zeilen("n-rolle"), json::parse(R"([{
        "nachricht_id": "n-rolle", "chat_id": "c-rolle", "konto_id": "k", "projekt_id": "p-1",
        "rollenlauf_id": "lauf-7", "runde": 3, "schritt": 2, "quelle": "befehlszeile", "anbieter": "openai",
        "modell": "gpt-x", "abo_id": "abo-r", "ort": "server", "tokens_ein": 1000, "tokens_cache": 300,
        "tokens_cache_neu": 40, "tokens_aus": 200, "kontext": 5000, "start_at": "2026-12-01T10:00:00.000Z",
        "dauer_ms": 1234, "werkzeuge": 2, "ergebnis": "werkzeug"}])"));

    // A round stopped with a clock that went backwards never books a negative duration.
    chats::Runde gestoppt = volle_runde();
    gestoppt.ergebnis = "abgebrochen";
    gestoppt.dauer_ms = -5;
    eintragen("n-agent", gestoppt);
    json z = zeilen("n-agent");
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0]["dauer_ms"], 0);
    EXPECT_EQ(z[0]["ergebnis"], "abgebrochen");
}

TEST_F(RundenBuch, FehlendeAngabenVonDerAntwort) {
    chats::Runde r;
    r.runde = 1;
    r.quelle = "pruefer";
    r.ergebnis = "text";
    r.start_at = "2026-12-01T10:00:00.000Z";
    eintragen("n-agent", r);
    eintragen("n-frei", r);
    for (const char* id : {"n-agent", "n-frei"}) {
        json z = zeilen(id);
        ASSERT_EQ(z.size(), 1u) << id;
        EXPECT_EQ(z[0]["anbieter"], "claude");
        EXPECT_EQ(z[0]["modell"], "claude-sonnet");
        EXPECT_EQ(z[0]["abo_id"], "abo-n");
        // Only a chat of a role run names one.
        EXPECT_EQ(z[0]["rollenlauf_id"], nullptr);
        EXPECT_EQ(z[0]["kontext"], nullptr);
        EXPECT_EQ(z[0]["dauer_ms"], nullptr);
        EXPECT_EQ(z[0]["schritt"], 0);
    }
}

TEST_F(RundenBuch, GleicheRundeZweimalUndLoeschen) {
    eintragen("n-frei", volle_runde());
    eintragen("n-frei", volle_runde());
    EXPECT_EQ(zeilen("n-frei").size(), 2u);
    datenbank->sperren()->exec("DELETE FROM nachrichten WHERE id='n-frei'");
    EXPECT_EQ(zeilen("n-frei").size(), 0u);

    // A round recorded after its answer was deleted, or without an answer id, leaves nothing.
    testing::internal::CaptureStderr();
    eintragen("n-frei", volle_runde());
    eintragen("", volle_runde());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(zeilen("n-frei").size(), 0u);
    EXPECT_EQ(zeilen("").size(), 0u);
}

TEST_F(RundenBuch, DatenbankfehlerNurAufStderr) {
    datenbank->sperren()->exec("DROP TABLE modell_runden");
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(eintragen("n-frei", volle_runde()));
    EXPECT_NO_THROW(eintragen("n-rolle", volle_runde()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("modell_runden: ", 0), 0u) << log;
    EXPECT_NE(log.find("no such table"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

} // namespace
