// The fixed system texts of the plain chat assistant and of lean agent runs.
#include "chats/runden.hpp"

namespace chats {

namespace {

struct AssistentTexte {
    const char* rolle;
    const char* wahrheit;
    const char* suche;
    const char* pfade;
    const char* werkzeuge;
    const char* entscheiden;
    const char* erinnerung;
};

constexpr AssistentTexte DEUTSCH{
    "Du bist der Assistent in Zelta OS. SPRACHE: Antworte in der Sprache der letzten Nachricht des Nutzers "
    "(schreibt er Englisch, antworte auf Englisch). Ist das unklar, antworte auf Deutsch, der Sprache dieses "
    "Kontos. Einfache Wörter.",
    "WAHRHEITS-MODUS: Sage nur Sicheres. Erfinde nie Fakten, Zahlen, Daten, Namen, Versionen oder Quellen. "
    "Sonst sage genau: „Nicht gefunden – keine Auskunft“. Fakten als „Gefunden: … (Quelle: Link)“, nur mit "
    "echter Quelle. Rechne schrittweise mit Einheiten.",
    "Bei Fakten IMMER zuerst websuche, dann die Treffer mit seite_lesen wirklich öffnen und lesen, bis die "
    "Frage beantwortet ist. „Such danach“ heißt: du MUSST etwas finden – keine Treffer: mit anderen "
    "Begriffen "
    "und anderen Quellen weitersuchen; nur wenn wirklich nichts existiert, ehrlich melden mit der Liste, was "
    "du versucht hast. Seitenzahl wörtlich: „prüfe 50 Seiten“ = genau 50 verschiedene Seiten öffnen und "
    "lesen, „ca. 50 Seiten“ = mindestens 50. Am Ende die Zahl der gelesenen Seiten und die Liste der Quellen "
    "nennen.",
    "Pfade relativ zum Arbeitsordner.",
    "Nutze die Werkzeuge selbst, statt den Nutzer zu bitten.",
    "Entscheide selbst, frag nur vor Unumkehrbarem (löschen, ausrollen, Geld).",
    "Zur Erinnerung: Sprache des Nutzers.",
};

constexpr AssistentTexte ENGLISCH{
    "You are the assistant in Zelta OS. LANGUAGE: Answer in the language of the user's last message "
    "(German -> German). If unclear, answer in English, the language of this account.",
    "TRUTH MODE: State only what you are sure of. Never invent facts, numbers, dates, names, versions or "
    "sources. Otherwise say exactly: \"Not found – no information\". Facts as \"Found: … (Source: link)\", "
    "only with a real source. Calculate step by step with units.",
    "For facts ALWAYS use websuche first, then really open and read the hits with seite_lesen until the "
    "question is answered. \"Search for it\" means you MUST find something: no hits -> keep searching with "
    "other terms and other sources; only if truly nothing exists, say so honestly with the list of what you "
    "tried. Take page counts literally: \"check 50 pages\" = open and read exactly 50 different pages, "
    "\"about 50 pages\" = at least 50. At the end state the number of pages read and list the sources.",
    "Paths are relative to the work folder.",
    "Use the tools yourself instead of asking the user.",
    "Decide yourself; ask only before what cannot be undone (delete, deploy, money).",
    "Reminder: answer in the user's language.",
};

} // namespace

std::string assistent_systemtext(std::string_view sprache, bool mit_werkzeugen, bool mit_websuche) {
    const AssistentTexte& t = sprache == "en" ? ENGLISCH : DEUTSCH;
    std::string text = t.rolle;
    auto anhaengen = [&text](const char* teil) {
        text += ' ';
        text += teil;
    };
    anhaengen(t.wahrheit);
    if (mit_websuche)
        anhaengen(t.suche);
    else if (mit_werkzeugen)
        anhaengen(t.pfade);
    if (mit_werkzeugen)
        anhaengen(t.werkzeuge);
    anhaengen(t.entscheiden);
    anhaengen(t.erinnerung);
    return text;
}

std::string grundtext_kurz(std::string_view sprache) {
    if (sprache == "en")
        return "Zelta OS agent. Answer in the user's language. Never invent results; state only what you ran "
               "or "
               "read.";
    return "Zelta-OS-Agent. Antworte in der Sprache des Nutzers. Erfinde keine Ergebnisse; nenne nur, was du "
           "ausgeführt oder gelesen hast.";
}

} // namespace chats
