#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sprache/sprache.hpp"

namespace {

struct Zitat {
    const char* schluessel;
    const char* deutsch;
    const char* englisch;
};

// Wordings that other parts of the system show or send word for word (pages, mails, sign-in).
const Zitat zitate[] = {
    {"allg.laedt", "Lädt …", "Loading …"},
    {"anmeldung_abo.abgelaufen",
     "Dieser Anmelde-Link ist abgelaufen (30 Minuten). Starte „Neu anmelden“ noch einmal.",
     "This sign-in link has expired (30 minutes). Start “Sign in again” once more."},
    {"anmeldung_abo.code_label", "Code von der Claude-Seite", "Code from the Claude page"},
    {"anmeldung_abo.code_senden", "Anmeldung abschließen", "Finish sign-in"},
    {"anmeldung_abo.fehler", "Anmeldung fehlgeschlagen.", "Sign-in failed."},
    {"anmeldung_abo.fertig", "Fertig. Dieses Fenster kann zu.", "Done. You can close this window."},
    {"anmeldung_abo.netz", "Server nicht erreichbar. Bitte erneut versuchen.",
     "Server not reachable. Please try again."},
    {"anmeldung_abo.nochmal", "Es hat nicht geklappt. Starte „Neu anmelden“ in Zelta OS noch einmal.",
     "That did not work. Start “Sign in again” in Zelta OS once more."},
    {"anmeldung_abo.prueft", "Anmeldung angekommen – prüfe mit einem kurzen Chat …",
     "Sign-in received – checking with a short chat …"},
    {"anmeldung_abo.titel", "Anmelden: {abo}", "Sign in: {abo}"},
    {"anmeldung_abo.ueber", "Zelta OS · Abo neu anmelden", "Zelta OS · Sign in to subscription again"},
    {"anmeldung_abo.unbekannt", "Anmeldung nicht gefunden", "Sign-in not found"},
    {"anmeldung_abo.unbekannt_text", "Diesen Anmelde-Vorgang gibt es nicht (mehr).",
     "This sign-in does not exist (any more)."},
    {"anmeldung_abo.wartet",
     "Melde dich bei Claude mit dem Konto an, zu dem dieses Abo gehört. Danach kommst du automatisch hierher "
     "zurück.",
     "Sign in to Claude with the account this subscription belongs to. You will come back here "
     "automatically."},
    {"anmeldung_abo.wartet_code",
     "1. „Weiter zu Claude“ öffnet die Claude-Anmeldung. 2. Dort anmelden und „Autorisieren“ drücken. 3. "
     "Claude zeigt einen Code – hier einfügen.",
     "1. “Continue to Claude” opens the Claude sign-in. 2. Sign in there and press “Authorize”. 3. Claude "
     "shows a code – paste it here."},
    {"anmeldung_abo.weiter", "Weiter zu Claude", "Continue to Claude"},
    {"board.lauf_titel", "Lauf-Details", "Run details"},
    {"board.schliessen", "Schließen", "Close"},
    {"board.titel", "Board", "Board"},
    {"datei.art", "Download", "Download"},
    {"datei.erstellt", "Erstellt", "Created"},
    {"datei.fassung", "Fassung {nr}", "Version {nr}"},
    {"datei.fassung_titel", "Fassung", "Version"},
    {"datei.fassungen", "Fassungen", "Versions"},
    {"datei.groesse", "Größe", "Size"},
    {"datei.herkunft", "Herkunft", "Origin"},
    {"datei.herunterladen", "Herunterladen", "Download"},
    {"datei.name", "Datei", "File"},
    {"datei.typ", "Art", "Type"},
    {"datei.typ_bild", "Bild", "Image"},
    {"datei.typ_csv", "CSV-Tabelle", "CSV table"},
    {"datei.typ_docx", "Word-Dokument", "Word document"},
    {"datei.typ_pdf", "PDF-Dokument", "PDF document"},
    {"datei.typ_pptx", "PowerPoint-Folien", "PowerPoint slides"},
    {"datei.typ_sonst", "{endung}-Datei", "{endung} file"},
    {"datei.typ_text", "Text", "Text"},
    {"datei.typ_xlsx", "Excel-Tabelle", "Excel sheet"},
    {"datei.zurueck", "Mein Plan", "My plan"},
    {"geraet_code.abgelehnt", "Abgelehnt – das Programm wird nicht angemeldet.",
     "Denied – the program is not signed in."},
    {"geraet_code.ablehnen", "Ablehnen", "Deny"},
    {"geraet_code.erlauben", "Erlauben", "Allow"},
    {"geraet_code.erlaubt", "„{name}“ ist angemeldet. Du kannst dieses Fenster schließen.",
     "“{name}” is signed in. You can close this window."},
    {"geraet_code.frage", "„{name}“ als {wer} anmelden?", "Sign in “{name}” as {wer}?"},
    {"geraet_code.pruefen", "Nur erlauben, wenn der Code genau so in deinem Programm steht.",
     "Only allow if the code is exactly the one shown in your program."},
    {"geraet_code.titel", "Gerät anmelden", "Sign in a device"},
    {"geraet_code.unter", "Ein Programm (z. B. VS Code) möchte sich mit deinem Konto anmelden.",
     "A program (e.g. VS Code) wants to sign in with your account."},
    {"geraet_code.zustand.abgeholt", "Dieser Code wurde schon benutzt.", "This code was already used."},
    {"geraet_code.zustand.abgelaufen", "Der Code ist abgelaufen. Bitte im Programm neu anmelden.",
     "The code has expired. Please sign in again in the program."},
    {"geraet_code.zustand.abgelehnt", "Dieser Code wurde abgelehnt.", "This code was denied."},
    {"geraet_code.zustand.bestaetigt", "Dieser Code ist schon bestätigt.", "This code is already confirmed."},
    {"mail.bestaetigen_betreff", "Zelta OS: E-Mail bestätigen", "Zelta OS: confirm your email"},
    {"mail.bestaetigen_text", "Dein Bestätigungs-Code: {code} (1 Stunde gültig)",
     "Your confirmation code: {code} (valid for 1 hour)"},
    {"mail.passwort_betreff", "Zelta OS: Passwort zurücksetzen", "Zelta OS: reset your password"},
    {"mail.passwort_text", "Dein Code zum Zurücksetzen: {code} (1 Stunde gültig)",
     "Your reset code: {code} (valid for 1 hour)"},
    {"meinplan.aus_chat", "aus Chat „{titel}“", "from chat “{titel}”"},
    {"meinplan.aus_lauf", "aus Lauf „{titel}“", "from run “{titel}”"},
    {"meinplan.bereiche_titel", "Bereiche und Sammeltopf", "Areas and catch-all"},
    {"meinplan.herkunft_befehl", "veröffentlicht", "published"},
    {"meinplan.herkunft_bild", "Bild", "image"},
    {"meinplan.herkunft_buero", "Büro-Datei", "office file"},
    {"meinplan.herkunft_entwurf", "Entwurf", "draft"},
    {"meinplan.herkunft_export", "Export", "export"},
    {"meinplan.herkunft_recherche", "Recherche", "research"},
    {"meinplan.herkunft_stand", "Stand-Seite", "status page"},
    {"meinplan.herkunft_werkzeug", "aus einem Lauf", "from a run"},
    {"meinplan.jetzt_titel", "Wer arbeitet gerade woran", "Who is working on what"},
    {"meinplan.ohne_titel_block", "Ohne Projekt", "No project"},
    {"meinplan.projekte_titel", "Projekte", "Projects"},
    {"meinplan.sicht", "Wessen Daten", "Whose data"},
    {"meinplan.sicht_alle", "Alle Nutzer", "All users"},
    {"meinplan.sicht_meine", "Meine", "Mine"},
    {"meinplan.steuer", "Ansicht und Zeitraum", "View and period"},
    {"meinplan.titel", "Mein Plan", "My plan"},
    {"meinplan.titel_tab", "Mein Plan – Zelta OS", "My plan – Zelta OS"},
    {"meinplan.zahlen", "Zahlen im Zeitraum", "Numbers in this period"},
    {"meinplan.zeitraum", "Zeitraum", "Period"},
    {"meinplan.zeitraum_30", "30 Tage", "30 days"},
    {"meinplan.zeitraum_7", "7 Tage", "7 days"},
    {"meinplan.zeitraum_heute", "Heute", "Today"},
    {"meinplan.zum_os", "Zum OS", "To the OS"},
    {"mkat.laden_titel", "{fassung} laden", "Load {fassung}"},
    {"pool.anteil_5h", "5 h: {x} %", "5 h: {x} %"},
    {"pool.anteil_von", "{a} von {b} %", "{a} of {b} %"},
    {"rahmen.aktuell", "(aktuell)", "(current)"},
    {"rahmen.alt", "(alt)", "(old)"},
    {"rahmen.angemeldet_als", "Angemeldet als {email}", "Signed in as {email}"},
    {"rahmen.daneben", "daneben", "side by side"},
    {"rahmen.demo", "Live stellen", "Go live"},
    {"rahmen.demo_abgelaufen", "Abgelaufen am {am} (Fassung {nr}). Die Seite ist wieder nur privat.",
     "Expired on {am} (version {nr}). The page is private again."},
    {"rahmen.demo_dauer", "Dauer", "Duration"},
    {"rahmen.demo_fehler", "Nicht live gestellt: {grund}", "Not live: {grund}"},
    {"rahmen.demo_fertig", "Live. Der Link gilt bis {bis}.", "Live. The link works until {bis}."},
    {"rahmen.demo_heruntergenommen",
     "Heruntergenommen am {am} (Fassung {nr}). Die Seite ist wieder nur privat.",
     "Taken down on {am} (version {nr}). The page is private again."},
    {"rahmen.demo_ist_live", "Live: Fassung {nr} bis {bis}", "Live: version {nr} until {bis}"},
    {"rahmen.demo_laden_fehler", "Stand nicht ladbar: {grund}", "Status not loadable: {grund}"},
    {"rahmen.demo_laedt", "Lädt …", "Loading …"},
    {"rahmen.demo_laeuft", "Wird live gestellt …", "Going live …"},
    {"rahmen.demo_live_kurz", "Live bis {bis}", "Live until {bis}"},
    {"rahmen.demo_los", "Live stellen", "Go live"},
    {"rahmen.demo_nie", "Ruzuzu: nur du und freigegebene Konten sehen diese Seite.",
     "Ruzuzue: only you and shared accounts see this page."},
    {"rahmen.demo_tag", "{n} Tag", "{n} day"},
    {"rahmen.demo_tage", "{n} Tage", "{n} days"},
    {"rahmen.demo_titel", "Öffentlich zeigen", "Show publicly"},
    {"rahmen.demo_weg", "Herunternehmen", "Take down"},
    {"rahmen.demo_weg_fehler", "Nicht heruntergenommen: {grund}", "Not taken down: {grund}"},
    {"rahmen.demo_weg_fertig", "Heruntergenommen. Der Link zeigt nichts mehr.",
     "Taken down. The link shows nothing anymore."},
    {"rahmen.demo_weg_laeuft", "Wird heruntergenommen …", "Taking down …"},
    {"rahmen.email_platz", "E-Mail des Kontos", "Email of the account"},
    {"rahmen.entfernen", "Entfernen", "Remove"},
    {"rahmen.entfernt", "{email} sieht die Seite nicht mehr.", "{email} can no longer see this page."},
    {"rahmen.entfernt_laeuft", "Wird entfernt …", "Removing …"},
    {"rahmen.fassung", "Fassung {nr}", "Version {nr}"},
    {"rahmen.fassungen", "Fassungen", "Versions"},
    {"rahmen.fassungen_fehler", "Fassungen nicht ladbar ({grund}).", "Could not load versions ({grund})."},
    {"rahmen.fehler_status", "Fehler {status}", "Error {status}"},
    {"rahmen.freigaben_fehler", "Freigaben nicht ladbar: {grund}", "Could not load shares: {grund}"},
    {"rahmen.freigeben", "Freigeben", "Share"},
    {"rahmen.freigeben_laeuft", "Wird freigegeben …", "Sharing …"},
    {"rahmen.freigegeben", "{email} sieht jetzt diese Seite.", "{email} can now see this page."},
    {"rahmen.grenzen_daten",
     "Daten: {n}/{max} Einträge · {mb}/{mbmax} MB · deine {dn}{dmax} · max. {kb} KB je Eintrag",
     "Data: {n}/{max} entries · {mb}/{mbmax} MB · yours {dn}{dmax} · max {kb} KB per entry"},
    {"rahmen.grenzen_ki", "KI: {n}/min{tag} · Tageslimit {tokens} Token",
     "AI: {n}/min{tag} · daily limit {tokens} tokens"},
    {"rahmen.grenzen_tag", " · {t}/Tag", " · {t}/day"},
    {"rahmen.herunterladen", "Herunterladen", "Download"},
    {"rahmen.im_os", "Im OS öffnen", "Open in the OS"},
    {"rahmen.keine_fassungen", "Keine Fassungen.", "No versions."},
    {"rahmen.ki", "KI fragen", "Ask AI"},
    {"rahmen.ki_fehler", "Frage nicht gesendet: {grund}", "Question not sent: {grund}"},
    {"rahmen.ki_fragen", "Fragen", "Ask"},
    {"rahmen.ki_hinweis", "Die KI antwortet nur aus dem Text dieser Seite.",
     "The AI answers only from the text of this page."},
    {"rahmen.ki_laeuft", "Die KI denkt nach …", "The AI is thinking …"},
    {"rahmen.ki_leer", "Noch keine Frage.", "No question yet."},
    {"rahmen.ki_liste_fehler", "Fragen nicht geladen: {grund}", "Questions not loaded: {grund}"},
    {"rahmen.ki_platz", "Deine Frage zu dieser Seite", "Your question about this page"},
    {"rahmen.kommentar_fehler", "Kommentare nicht geladen: {grund}", "Comments not loaded: {grund}"},
    {"rahmen.kommentar_leer", "Noch kein Kommentar.", "No comments yet."},
    {"rahmen.kommentar_nicht_gespeichert", "Nicht gespeichert: {grund}", "Not saved: {grund}"},
    {"rahmen.kommentar_platz", "Dein Kommentar", "Your comment"},
    {"rahmen.kommentar_senden", "Senden", "Send"},
    {"rahmen.kommentar_weg", "Löschen", "Delete"},
    {"rahmen.kommentare", "Kommentare", "Comments"},
    {"rahmen.konto_unbekannt", "Konto unbekannt: {email} hat kein Konto im OS.",
     "Unknown account: {email} has no account in the OS."},
    {"rahmen.mehr", "Mehr", "More"},
    {"rahmen.niemand", "Noch mit niemandem geteilt.", "Not shared with anyone yet."},
    {"rahmen.oeffnen", "öffnen", "open"},
    {"rahmen.offen", "offen", "open"},
    {"rahmen.sandkasten_verboten",
     "Das darf diese Seite nicht: sie läuft abgeschottet vom OS (von einer KI geschrieben oder Seite eines "
     "anderen Kontos) und erreicht nur ihre eigenen Daten.",
     "This page may not do that: it runs isolated from the OS (written by an AI or page of another account) "
     "and only reaches its own data."},
    {"rahmen.teilen", "Teilen", "Share"},
    {"rahmen.teilen_unter", "Freigabe per E-Mail · alle Fassungen", "Share by email · all versions"},
    {"rahmen.vergleich_fehler", "Vergleich nicht möglich: {grund}", "Cannot compare: {grund}"},
    {"rahmen.vergleich_gleich", "… {n} gleiche Zeilen", "… {n} identical lines"},
    {"rahmen.vergleich_keine", "Keine Unterschiede.", "No differences."},
    {"rahmen.vergleich_los", "Vergleichen", "Compare"},
    {"rahmen.vergleich_nach", "nach", "to"},
    {"rahmen.vergleich_summe", "{plus} Zeilen neu, {minus} Zeilen weg",
     "{plus} lines added, {minus} lines removed"},
    {"rahmen.vergleich_von", "Von", "From"},
    {"rahmen.vergleichen", "„daneben“ = neues Fenster", "“side by side” = new window"},
};

TEST(Sprache, ZitierteTexteWoertlich) {
    for (const auto& z : zitate) {
        EXPECT_EQ(sprache::text("de", z.schluessel), z.deutsch) << z.schluessel;
        EXPECT_EQ(sprache::text("en", z.schluessel), z.englisch) << z.schluessel;
    }
}

TEST(Sprache, JederSchluesselHatBeideSprachen) {
    const auto& de = sprache::tabelle_laden("de");
    const auto& en = sprache::tabelle_laden("en");
    ASSERT_EQ(de.size(), 3386u);
    ASSERT_EQ(en.size(), de.size());
    for (const auto& [schluessel, wert] : de.items()) {
        ASSERT_TRUE(en.contains(schluessel)) << schluessel;
        ASSERT_TRUE(wert.is_string()) << schluessel;
        ASSERT_TRUE(en[schluessel].is_string()) << schluessel;
        EXPECT_FALSE(wert.get<std::string>().empty()) << schluessel;
        EXPECT_FALSE(en[schluessel].get<std::string>().empty()) << schluessel;
    }
}

TEST(Sprache, NurGenauEnWaehltEnglisch) {
    const struct {
        const char* sprache;
        const char* erwartet;
    } faelle[] = {
        {"en", "Loading …"}, {"de", "Lädt …"},    {"", "Lädt …"},
        {"EN", "Lädt …"},    {"en-US", "Lädt …"}, {"fr", "Lädt …"},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(sprache::text(f.sprache, "allg.laedt"), f.erwartet) << f.sprache;
    }
    EXPECT_EQ(sprache::seiten_sprache("en"), "en");
    EXPECT_EQ(sprache::seiten_sprache("en-GB"), "de");
}

TEST(Sprache, UnbekannterSchluesselIstDerSchluessel) {
    EXPECT_EQ(sprache::text("en", "gibt.es.nicht"), "gibt.es.nicht");
    EXPECT_EQ(sprache::text("de", ""), "");
}

TEST(Sprache, WerteFuellen) {
    EXPECT_EQ(sprache::text("de", "engine.kontext", {{"n", "8192"}}), "Kontext bis 8192");
    EXPECT_EQ(sprache::text("en", "engine.kontext", {{"n", "8192"}}), "context up to 8192");
    // A name that does not occur changes nothing.
    EXPECT_EQ(sprache::text("de", "engine.kontext", {{"m", "1"}}), "Kontext bis {n}");
    // A value holding its own slot is not filled again by the same pair ...
    EXPECT_EQ(sprache::text("de", "engine.kontext", {{"n", "{n}{n}"}}), "Kontext bis {n}{n}");
    // ... but a later pair sees what an earlier one inserted.
    EXPECT_EQ(sprache::text("de", "engine.kontext", {{"n", "{x}"}, {"x", "5"}}), "Kontext bis 5");
    EXPECT_EQ(sprache::text("de", "rahmen.vergleich_summe", {{"plus", "3"}, {"minus", "1"}}),
              "3 Zeilen neu, 1 Zeilen weg");
    EXPECT_EQ(sprache::text("en", "datei.typ_sonst", {{"endung", "ZIP"}}), "ZIP file");
}

TEST(Sprache, SeiteEinsetzen) {
    const struct {
        const char* sprache;
        const char* seite;
        const char* erwartet;
    } faelle[] = {
        {"de", "<h1>{{T:board.titel}}</h1>{{T:rahmen.mehr}}", "<h1>Board</h1>Mehr"},
        {"en", "<html lang=\"{{LANG}}\">{{T:allg.laedt}}", "<html lang=\"en\">Loading …"},
        {"fr", "{{LANG}}", "de"},
        // An empty key gives the empty text; an unknown one itself, escaped for HTML.
        {"de", "[{{T:}}]", "[]"},
        {"de", "{{T:a<b>&\"c'}}", "a&lt;b&gt;&amp;&quot;c'"},
        // Without a closing "}}" the rest stays as it is; the language is still filled in.
        {"de", "{{T:board.titel}} {{LANG}} {{T:board.titel", "Board de {{T:board.titel"},
        // A placeholder assembled from what was replaced is filled too.
        {"de", "{{T:{{T:x}}board.titel}}", "xboard.titel"},
        {"en", "{{TJSON:meinplan.zeitraum}}",
         R"({"":"Period","_30":"30 days","_7":"7 days","_heute":"Today"})"},
        {"de", "<script>var t={{TJSON:gibt_es_nicht.}};</script>", "<script>var t={};</script>"},
        {"de", "{{TJSON:board.lauf_titel", "{{TJSON:board.lauf_titel"},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(sprache::texte_einsetzen(f.sprache, f.seite), f.erwartet) << f.seite;
    }
}

TEST(Sprache, TextblockEinesBereichs) {
    auto block = nlohmann::json::parse(sprache::texte_json("en", "rahmen."));
    ASSERT_TRUE(block.is_object());
    EXPECT_EQ(block.size(), 74u);
    EXPECT_EQ(block["ki_hinweis"], "The AI answers only from the text of this page.");
    EXPECT_FALSE(block.contains("rahmen.mehr"));
    // The whole table under the empty prefix, and the block unescaped for HTML inside a page.
    EXPECT_EQ(nlohmann::json::parse(sprache::texte_json("de", "")).size(), 3386u);
    auto seite = sprache::texte_einsetzen("de", "{{TJSON:rahmen.vergleichen}}");
    EXPECT_EQ(seite, R"({"":"„daneben“ = neues Fenster"})");
}

TEST(Sprache, ErsterZugriffAusVielenThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> ergebnisse(8);
    for (size_t i = 0; i < ergebnisse.size(); ++i) {
        threads.emplace_back(
            [&, i] { ergebnisse[i] = sprache::text(i % 2 ? "en" : "de", "board.schliessen"); });
    }
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < ergebnisse.size(); ++i) {
        EXPECT_EQ(ergebnisse[i], i % 2 ? "Close" : "Schließen");
    }
}

} // namespace
