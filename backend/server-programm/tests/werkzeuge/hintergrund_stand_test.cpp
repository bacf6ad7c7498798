// The progress text of a background job as befehl_status shows it: replaced by each report, looked
// up by the exact key, never creating an entry, and kept apart from the job's end state.
#include "werkzeuge/werkzeuge.hpp"

#include "lib/lib.hpp"

#include <gtest/gtest.h>

namespace {

std::string status(const std::string& konto, const std::string& kennung) {
    return werkzeuge::befehl_status(konto, kennung).text;
}

TEST(HintergrundStand, BerichteErsetzenDenStand) {
    const std::string konto = "k-" + lib::zufall_kennung(4);
    const std::string kennung = "bg-" + lib::zufall_kennung(6);
    const std::string zeile = "„video_ansehen: v.mp4“: läuft noch.";
    werkzeuge::hintergrund_eintragen(kennung, konto, "video_ansehen: v.mp4");
    EXPECT_EQ(status(konto, kennung), zeile);

    struct Fall {
        const char* name;
        std::string kennung;
        std::string text;
        std::string erwartet;
    } faelle[] = {
        {"Start wird ersetzt", kennung, "Start …", zeile + "\nStart …"},
        {"erster Schritt", kennung, "Video wird geholt und ausgemessen …",
         zeile + "\nVideo wird geholt und ausgemessen …"},
        // Only the last report stays; nothing is appended, trimmed or cut.
        {"zweiter Schritt", kennung, "  Ton wird abgeschrieben …\n",
         zeile + "\n  Ton wird abgeschrieben …\n"},
        {"leerer Text", kennung, "", zeile + "\n"},
        // Keys match by their exact bytes: another letter case is another job.
        {"Großschreibung", "BG-" + kennung.substr(3), "fremd", zeile + "\n"},
        {"nie eingetragen", "bg-" + lib::zufall_kennung(6), "fremd", zeile + "\n"},
    };
    for (const auto& f : faelle) {
        werkzeuge::hintergrund_stand_setzen(f.kennung, f.text);
        EXPECT_EQ(status(konto, kennung), f.erwartet) << f.name;
    }
    // A report for a key that is not registered creates no entry.
    const std::string fehlt = "bg-" + lib::zufall_kennung(6);
    werkzeuge::hintergrund_stand_setzen(fehlt, "x");
    auto unbekannt = werkzeuge::befehl_status(konto, fehlt);
    EXPECT_TRUE(unbekannt.fehler);
    EXPECT_EQ(unbekannt.text, "Keine Hintergrund-Arbeit mit der Kennung " + fehlt + ".");

    // After the end a report still replaces the text, and the end state stays.
    werkzeuge::hintergrund_beenden(kennung, {werkzeuge::JobAusgang::Art::beendet, 0, "", 0}, "Ergebnis");
    const std::string fertig = "„video_ansehen: v.mp4“: fertig, Exit-Code 0.\nLetzte Zeilen:\n";
    EXPECT_EQ(status(konto, kennung), fertig + "\nErgebnis");
    werkzeuge::hintergrund_stand_setzen(kennung, "spät");
    EXPECT_EQ(status(konto, kennung), fertig + "\nspät");
}

} // namespace
