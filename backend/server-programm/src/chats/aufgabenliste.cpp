// The task list of a chat that outlives every compaction.
#include "chats/aufgabenliste.hpp"

#include "chats/chats.hpp"
#include "chats/verdichtung.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <deque>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace chats {
std::variant<std::string, modelle::ModellFehler> modell_text_holen(const modelle::ModellAnfrage& anfrage,
                                                                   const modelle::ModellZugang& zugang);
}

namespace chat_aufgaben {

namespace {

int stufe(std::string_view zustand) {
    return zustand == "erledigt" ? 2 : zustand == "offen" ? 1 : 0;
}

// Code points of a UTF-8 text; invalid bytes count as one each.
std::vector<std::string_view> zeichen_teilen(std::string_view text) {
    std::vector<std::string_view> teile;
    for (size_t i = 0; i < text.size();) {
        size_t n = std::max<size_t>(1, lib::utf8_folge(text.substr(i)));
        teile.push_back(text.substr(i, n));
        i += n;
    }
    return teile;
}

std::string ersetzen(std::string text, std::string_view alt, std::string_view neu) {
    for (size_t pos = 0; (pos = text.find(alt, pos)) != std::string::npos; pos += neu.size())
        text.replace(pos, alt.size(), neu);
    return text;
}

std::string rechts_trimmen(std::string text) {
    std::string getrimmt = lib::trimmen_unicode(text);
    if (getrimmt.empty())
        return {};
    // Only the end: the start of the trimmed text lies at its first occurrence.
    auto anfang = text.find(getrimmt);
    return text.substr(0, anfang + getrimmt.size());
}

std::string ohne_raender(std::string_view text, std::string_view zeichen) {
    size_t a = text.find_first_not_of(zeichen);
    if (a == std::string_view::npos)
        return {};
    size_t b = text.find_last_not_of(zeichen);
    return std::string(text.substr(a, b - a + 1));
}

constexpr const char* ANWEISUNG =
    "Ziehe aus dem folgenden Chat-Verlauf ALLE Aufgaben, Aufträge, Owner-Wünsche und offenen Fragen des "
    "Nutzers "
    "heraus (auch kleine und beiläufige). Antworte NUR mit Zeilen, EINE Zeile je Aufgabe, ohne Text davor "
    "oder "
    "danach, ohne Markdown, ohne Denkschritte. Jede Zeile hat genau diese fünf Teile, getrennt durch \" | "
    "\":\n"
    "zustand | id | Aufgabe in einem Satz | Nachricht <Nr> | beleg\n"
    "zustand ist offen, erledigt oder unklar. id ist die id aus der bisherigen Liste, bei einer neuen "
    "Aufgabe "
    "leer. Der Aufgabentext enthält kein \"|\". Beispiele (nicht mit ausgeben):\n"
    "offen | | Login-Seite mit Passwort-Vergessen bauen | Nachricht 14 |\n"
    "erledigt | a1b2c3d4 | Tests für den Parser schreiben | Nachricht 3 | Commit 3f9a1c2e, 12 passed\n"
    "Regeln:\n"
    "1. \"erledigt\" NUR, wenn eine SPÄTERE KI-Nachricht oder ein Werkzeug-Ergebnis es belegt (Commit-Hash, "
    "Test-Ergebnis, fertiges Ergebnis). Der beleg ist dann ein WÖRTLICHER Auszug daraus (Commit-Hash oder "
    "ein "
    "kurzer Satz, Zeichen für Zeichen aus dem Verlauf). Ohne Beleg: \"offen\".\n"
    "2. \"unklar\", wenn nicht zu erkennen ist, ob die Aufgabe noch gilt oder schon erledigt ist.\n"
    "3. Gib auch ALLE Aufgaben der bisherigen Liste zurück (mit ihrer id) und setze ihren aktuellen Zustand. "
    "Keine weglassen.\n"
    "4. Bei \"offen\" und \"unklar\" ist der beleg leer.\n"
    "\n";
constexpr const char* WIEDERHOLUNG =
    "WICHTIG: Deine letzte Antwort hatte keine Zeilen im Format \"zustand | id | Aufgabe | Nachricht <Nr> | "
    "beleg\". Gib jetzt NUR diese Zeilen aus, jede beginnt mit offen, erledigt oder unklar.\n";

} // namespace

// ---------------------------------------------------------------- store and merge

std::vector<ChatAufgabe> laden(db::Datenbank::Sperre& db, const std::string& chat_id) {
    auto& s =
        db.sql("SELECT id, text, quelle, zustand, beleg FROM chat_aufgaben WHERE chat_id=?1 ORDER BY rowid");
    s.bind(1, chat_id);
    std::vector<ChatAufgabe> liste;
    while (s.executeStep())
        liste.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString(),
                         s.getColumn(3).getString(), s.getColumn(4).getString()});
    s.reset();
    return liste;
}

void speichern(db::Datenbank::Sperre& db, const std::string& chat_id, const std::vector<ChatAufgabe>& liste) {
    db::Transaktion t(db.verbindung());
    const std::string jetzt = lib::jetzt_text();
    for (const auto& a : liste) {
        auto& s =
            db.sql("INSERT INTO chat_aufgaben(id, chat_id, text, quelle, zustand, beleg, erfasst_at, "
                   "geaendert_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)\nON CONFLICT(id) DO UPDATE SET "
                   "zustand=excluded.zustand, beleg=excluded.beleg, quelle=excluded.quelle, "
                   "geaendert_at=excluded.geaendert_at");
        s.bind(1, a.id);
        s.bind(2, chat_id);
        s.bind(3, a.text);
        s.bind(4, a.quelle);
        s.bind(5, a.zustand);
        s.bind(6, a.beleg);
        s.bind(7, jetzt);
        s.exec();
    }
    t.commit();
}

std::string vergleichstext(std::string_view text) {
    const std::string klein = lib::klein_unicode(text);
    std::string aus, wort;
    int32_t i = 0;
    const int32_t laenge = static_cast<int32_t>(klein.size());
    while (i < laenge) {
        int32_t anfang = i;
        UChar32 c;
        U8_NEXT(klein.data(), i, laenge, c);
        if (c >= 0 && u_isalnum(c)) {
            wort.append(klein, anfang, i - anfang);
            continue;
        }
        if (!wort.empty()) {
            if (!aus.empty())
                aus += ' ';
            aus += wort;
            wort.clear();
        }
    }
    if (!wort.empty()) {
        if (!aus.empty())
            aus += ' ';
        aus += wort;
    }
    return aus;
}

bool beleg_pruefen(std::string_view beleg, std::string_view belegtext) {
    const std::string b = lib::trimmen_unicode(beleg);
    if (lib::zeichen_zaehlen(b) < 6)
        return false;
    const std::string h = vergleichstext(belegtext);
    if (h.empty())
        return false;
    // A commit hash stands for itself, even inside a longer word of the history.
    std::string stueck;
    auto hash_pruefen = [&]() {
        const bool ist_hash =
            stueck.size() >= 7 && stueck.size() <= 40 &&
            std::all_of(stueck.begin(), stueck.end(), [](unsigned char c) { return std::isxdigit(c); }) &&
            std::any_of(stueck.begin(), stueck.end(), [](unsigned char c) { return std::isdigit(c); }) &&
            std::any_of(stueck.begin(), stueck.end(), [](unsigned char c) { return std::isalpha(c); });
        bool gefunden = false;
        if (ist_hash) {
            std::string klein = stueck;
            std::transform(klein.begin(), klein.end(), klein.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            gefunden = h.find(klein) != std::string::npos;
        }
        stueck.clear();
        return gefunden;
    };
    for (unsigned char c : b) {
        if (std::isalnum(c) && c < 0x80) {
            stueck += static_cast<char>(c);
        } else if (hash_pruefen()) {
            return true;
        }
    }
    if (hash_pruefen())
        return true;
    // Otherwise a verbatim fragment of some length.
    std::vector<std::string> teile{b};
    for (std::string_view trenner : {"…", "|", ";", "..."}) {
        std::vector<std::string> neu;
        for (const auto& t : teile) {
            size_t a = 0;
            for (size_t pos; (pos = t.find(trenner, a)) != std::string::npos; a = pos + trenner.size())
                neu.push_back(t.substr(a, pos - a));
            neu.push_back(t.substr(a));
        }
        teile = std::move(neu);
    }
    for (const auto& t : teile) {
        std::string form = vergleichstext(t);
        if (lib::zeichen_zaehlen(form) >= 10 && h.find(form) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<ChatAufgabe> zusammenfuehren(std::vector<ChatAufgabe> liste, const std::vector<ChatAufgabe>& neu,
                                         std::string_view belegtext) {
    for (const auto& x : neu) {
        std::string zustand = x.zustand, beleg;
        if (x.zustand == "erledigt") {
            if (beleg_pruefen(x.beleg, belegtext))
                beleg = x.beleg;
            else
                zustand = "offen";
        }
        ChatAufgabe* treffer = nullptr;
        if (!x.id.empty())
            for (auto& a : liste)
                if (a.id == x.id) {
                    treffer = &a;
                    break;
                }
        if (!treffer) {
            const std::string form = vergleichstext(x.text);
            for (auto& a : liste)
                if (vergleichstext(a.text) == form) {
                    treffer = &a;
                    break;
                }
        }
        if (treffer) {
            if (stufe(zustand) > stufe(treffer->zustand)) {
                treffer->zustand = zustand;
                treffer->beleg = beleg;
            }
            if (treffer->quelle.empty())
                treffer->quelle = x.quelle;
        } else {
            liste.push_back({lib::zufall_kennung(8), x.text, x.quelle, zustand, beleg});
        }
    }
    return liste;
}

// ---------------------------------------------------------------- block and Markdown

std::string kuerzen(std::string_view text, size_t vorn, size_t hinten) {
    auto zeichen = zeichen_teilen(text);
    if (zeichen.size() <= vorn + hinten)
        return std::string(text);
    std::string aus;
    for (size_t i = 0; i < vorn; ++i)
        aus += zeichen[i];
    aus += " […] ";
    for (size_t i = zeichen.size() - hinten; i < zeichen.size(); ++i)
        aus += zeichen[i];
    return aus;
}

std::string zeile_schreiben(const ChatAufgabe& a) {
    const std::string quelle = a.quelle.empty() ? "" : " (" + a.quelle + ")";
    if (a.zustand == "unklar")
        return "- [?] " + a.text + quelle + "\n";
    if (a.zustand == "erledigt")
        return "- [x] " + a.text + quelle + " – Beleg: " + kuerzen(a.beleg, 120, 0) + "\n";
    return "- [ ] " + a.text + quelle + "\n";
}

std::optional<std::string> liste_schreiben(const std::vector<ChatAufgabe>& liste, bool englisch) {
    if (liste.empty())
        return std::nullopt;
    std::string b = "<aufgabenliste>\n";
    b +=
        englisch
            ? "Task list of this chat (survives every compaction; work through the open items, do not drop "
              "any):\n"
            : "Aufgabenliste dieses Chats (bleibt bei jeder Verdichtung erhalten; arbeite die offenen Punkte "
              "ab, lass keinen fallen):\n";
    size_t budget = 80, weg = 0;
    for (const auto& [zustand, titel] :
         {std::pair{"offen", englisch ? "Open:" : "Offen:"},
          std::pair{"unklar", englisch ? "Unclear (ask or check):" : "Unklar (nachfragen oder prüfen):"}}) {
        bool kopf = false;
        for (const auto& a : liste) {
            if (a.zustand != zustand)
                continue;
            if (!kopf) {
                b += std::string(titel) + "\n";
                kopf = true;
            }
            if (budget > 0) {
                b += zeile_schreiben(a);
                --budget;
            } else {
                ++weg;
            }
        }
    }
    if (weg > 0)
        b += "- … " +
             ersetzen(englisch ? "and {n} more open tasks" : "und {n} weitere offene Aufgaben", "{n}",
                      std::to_string(weg)) +
             "\n";
    std::vector<const ChatAufgabe*> erledigt;
    for (const auto& a : liste)
        if (a.zustand == "erledigt")
            erledigt.push_back(&a);
    if (!erledigt.empty()) {
        b += englisch ? "Done (with proof):\n" : "Erledigt (mit Beleg):\n";
        for (size_t i = erledigt.size() > 15 ? erledigt.size() - 15 : 0; i < erledigt.size(); ++i)
            b += zeile_schreiben(*erledigt[i]);
    }
    b += "</aufgabenliste>";
    return b;
}

std::string liste_als_text(const std::vector<ChatAufgabe>& liste) {
    std::string t = "## Offene Aufgaben\n";
    bool offen = false, erledigt = false;
    for (const auto& a : liste) {
        if (a.zustand == "erledigt") {
            erledigt = true;
            continue;
        }
        t += zeile_schreiben(a);
        offen = true;
    }
    if (!offen)
        t += "keine\n";
    if (erledigt) {
        t += "\n## Erledigte Aufgaben (mit Beleg)\n";
        for (const auto& a : liste)
            if (a.zustand == "erledigt")
                t += zeile_schreiben(a);
    }
    return rechts_trimmen(std::move(t));
}

std::string liste_ersetzen(std::string_view text, std::string_view block) {
    std::string rest(text);
    auto anfang = rest.find("<aufgabenliste>");
    auto ende = rest.find("</aufgabenliste>");
    if (anfang != std::string::npos && ende != std::string::npos && anfang < ende)
        rest = rest.substr(0, anfang) + rest.substr(ende + std::string_view("</aufgabenliste>").size());
    rest = rechts_trimmen(std::move(rest));
    return rest.empty() ? std::string(block) : rest + "\n\n" + std::string(block);
}

void block_anhaengen(const std::optional<std::vector<ChatAufgabe>>& liste, bool englisch,
                     std::string& system) {
    if (!liste)
        return;
    if (auto block = liste_schreiben(*liste, englisch))
        system = liste_ersetzen(system, *block);
}

// ---------------------------------------------------------------- the extraction's answer

std::optional<ChatAufgabe> zeile_lesen(std::string_view roh) {
    std::string zeile = lib::trimmen_unicode(roh);
    while (!zeile.empty()) {
        if (zeile[0] == '\t' || zeile[0] == ' ' || zeile[0] == '*' || zeile[0] == '-' || zeile[0] == '>')
            zeile.erase(0, 1);
        else if (zeile.starts_with("•"))
            zeile.erase(0, std::string_view("•").size());
        else
            break;
    }
    size_t ziffern = 0;
    while (ziffern < zeile.size() && std::isdigit(static_cast<unsigned char>(zeile[ziffern])))
        ++ziffern;
    if (ziffern > 0 && ziffern < zeile.size() && (zeile[ziffern] == ')' || zeile[ziffern] == '.'))
        zeile = lib::trimmen_unicode(zeile.substr(ziffern + 1));
    std::vector<std::string> teile;
    size_t a = 0;
    while (teile.size() < 4) {
        auto pos = zeile.find('|', a);
        if (pos == std::string::npos)
            break;
        teile.push_back(zeile.substr(a, pos - a));
        a = pos + 1;
    }
    teile.push_back(zeile.substr(a));
    for (auto& t : teile)
        t = lib::trimmen_unicode(t);
    if (teile.size() < 2)
        return std::nullopt;
    std::string zustand = lib::klein_unicode(ohne_raender(teile[0], " *[]_`"));
    if (zustand != "offen" && zustand != "unklar" && zustand != "erledigt")
        return std::nullopt;
    ChatAufgabe x;
    x.zustand = zustand;
    std::string text;
    if (teile.size() == 2) {
        text = teile[1];
    } else {
        x.id = ohne_raender(teile[1], "`");
        text = teile[2];
        x.quelle = teile.size() > 3 ? teile[3] : "";
        x.beleg = teile.size() > 4 ? lib::trimmen_unicode(ohne_raender(teile[4], "`")) : "";
    }
    x.text = lib::trimmen_unicode(ohne_raender(text, "*"));
    if (x.text.empty())
        return std::nullopt;
    return x;
}

std::variant<std::vector<ChatAufgabe>, std::string> antwort_lesen(std::string_view antwort) {
    std::vector<ChatAufgabe> liste;
    size_t a = 0;
    while (a <= antwort.size()) {
        auto pos = antwort.find('\n', a);
        std::string_view zeile =
            antwort.substr(a, pos == std::string_view::npos ? std::string_view::npos : pos - a);
        if (zeile.ends_with('\r'))
            zeile.remove_suffix(1);
        if (auto x = zeile_lesen(zeile))
            liste.push_back(std::move(*x));
        if (pos == std::string_view::npos)
            break;
        a = pos + 1;
    }
    if (!liste.empty())
        return liste;
    auto auf = antwort.find('['), zu = antwort.rfind(']');
    if (auf != std::string_view::npos && zu != std::string_view::npos && auf < zu) {
        nlohmann::json wert;
        try {
            wert = nlohmann::json::parse(antwort.substr(auf, zu - auf + 1));
        } catch (const nlohmann::json::exception& e) {
            return fmt::format("JSON ungueltig: {}", e.what());
        }
        if (wert.is_array())
            for (const auto& e : wert) {
                auto text_von = [&](const char* name) {
                    auto it = e.is_object() ? e.find(name) : e.end();
                    return it != e.end() && it->is_string() ? lib::trimmen_unicode(it->get<std::string>())
                                                            : std::string();
                };
                ChatAufgabe x{text_von("id"), text_von("text"), text_von("quelle"),
                              lib::klein_unicode(text_von("zustand")), text_von("beleg")};
                if (x.text.empty())
                    continue;
                if (x.zustand != "offen" && x.zustand != "unklar" && x.zustand != "erledigt")
                    x.zustand = "unklar";
                liste.push_back(std::move(x));
            }
        return liste;
    }
    std::string rest =
        lib::klein_unicode(lib::trimmen_unicode(ohne_raender(lib::trimmen_unicode(antwort), "()*-.`")));
    if (rest.empty() || rest == "leer" || rest == "none" || rest == "keine" || rest == "keine aufgaben")
        return liste;
    return std::string("weder Zeilen im Format zustand | id | Text noch ein JSON-Array in der Antwort");
}

// ---------------------------------------------------------------- extraction

std::vector<std::string> verlauf_als_text(const std::vector<modelle::ModellNachricht>& nachrichten) {
    std::vector<std::string> eintraege;
    size_t nr = 0;
    for (const auto& n : nachrichten) {
        ++nr;
        if (const auto* u = std::get_if<modelle::Nutzer>(&n)) {
            eintraege.push_back(fmt::format("[{}] Nutzer:\n{}\n\n", nr, kuerzen(u->text, 4000, 2000)));
        } else if (const auto* k = std::get_if<modelle::Assistent>(&n)) {
            std::string e = fmt::format("[{}] KI:\n{}\n", nr, kuerzen(k->text, 4000, 2000));
            for (const auto& w : k->aufrufe)
                e += fmt::format("(Werkzeug-Aufruf {} {})\n", w.name, kuerzen(w.args.dump(), 300, 100));
            eintraege.push_back(e + "\n");
        } else if (const auto* r = std::get_if<modelle::Ergebnis>(&n)) {
            eintraege.push_back(fmt::format("[{}] Werkzeug-Ergebnis {}{}:\n{}\n\n", nr, r->name,
                                            r->fehler ? " (Fehler)" : "", kuerzen(r->inhalt, 800, 1200)));
        }
    }
    return eintraege;
}

std::string belegtext_bauen(const std::vector<modelle::ModellNachricht>& nachrichten) {
    std::string t;
    for (const auto& n : nachrichten) {
        if (const auto* k = std::get_if<modelle::Assistent>(&n))
            t += k->text + "\n";
        else if (const auto* r = std::get_if<modelle::Ergebnis>(&n))
            t += r->inhalt + "\n";
    }
    return t;
}

std::string liste_fuer_auftrag(const std::vector<ChatAufgabe>& liste) {
    std::string t;
    for (const auto& a : liste)
        t += fmt::format("{} | {} | {}\n", a.zustand, a.id, ersetzen(ersetzen(a.text, "|", "/"), "\n", " "));
    return t;
}

modelle::ModellAnfrage auftrag_bauen(const std::string& chunk, const std::vector<ChatAufgabe>& liste,
                                     const std::string& modell, bool wiederholung) {
    modelle::ModellAnfrage a;
    a.modell = modell;
    a.system =
        "Du ziehst Aufgaben aus Chat-Verläufen heraus und antwortest nur mit Zeilen im verlangten Format.";
    std::string text = ANWEISUNG;
    if (wiederholung)
        text += WIEDERHOLUNG;
    text += "\nBisherige Liste (zustand | id | Aufgabe):\n";
    text += liste.empty() ? std::string("(leer)") : liste_fuer_auftrag(liste);
    text += "\n\n---\n\n" + chunk;
    a.nachrichten.emplace_back(modelle::Nutzer{std::move(text)});
    a.denkstufe = "aus";
    a.max_tokens = 24000;
    return a;
}

std::optional<ChatAufgabe> notfall_aufgabe(size_t nummer, const modelle::ModellNachricht& nachricht) {
    const auto* u = std::get_if<modelle::Nutzer>(&nachricht);
    if (!u)
        return std::nullopt;
    std::string text = lib::trimmen_unicode(u->text);
    if (lib::zeichen_zaehlen(text) < 8)
        return std::nullopt;
    for (std::string_view technisch : {"<task-notification", "<system-reminder", "<command-",
                                       "<local-command", "Caveat:", "[Image", "[Bild", "[Zusammenfassung"})
        if (text.starts_with(technisch))
            return std::nullopt;
    return ChatAufgabe{"", kuerzen(text, 300, 0), fmt::format("Nachricht {}", nummer), "offen", ""};
}

std::vector<ChatAufgabe> notfall_liste(const std::vector<modelle::ModellNachricht>& aelter,
                                       const std::vector<ChatAufgabe>& gespeichert) {
    std::vector<ChatAufgabe> neu;
    for (size_t i = 0; i < aelter.size(); ++i)
        if (auto x = notfall_aufgabe(i + 1, aelter[i]))
            neu.push_back(std::move(*x));
    if (neu.size() > 40)
        neu.erase(neu.begin(), neu.end() - 40);
    return zusammenfuehren(gespeichert, neu, "");
}

std::variant<std::vector<ChatAufgabe>, std::string>
aufgaben_sichern(ereignisse::ServerZustand& zustand, const std::string& chat_id, const std::string& modell,
                 chats::Verdichtungsplan& plan, const std::optional<modelle::ModellZugang>& zugang,
                 uint32_t fenster) {
    std::vector<ChatAufgabe> gespeichert;
    try {
        auto db = zustand.db();
        gespeichert = laden(db, chat_id);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    struct Fehlschlag {
        std::string code, text;
    };
    auto extrahieren = [&]() -> std::variant<std::vector<ChatAufgabe>, Fehlschlag> {
        if (!zugang)
            return Fehlschlag{"kein_ziel", "kein Zugang zum Modell"};
        if (!chats::hat_text(modell))
            return Fehlschlag{"kein_modell", "kein Modell geladen – Aufgaben nicht extrahierbar"};
        const std::string belegtext = belegtext_bauen(plan.aelter);
        const double roh = static_cast<double>(fenster) * 0.5 * 3.5;
        const size_t budget = std::clamp<size_t>(roh > 0 ? static_cast<size_t>(roh) : 0, 4000, 100000);
        std::deque<std::vector<std::string>> schlange;
        std::vector<std::string> stueck;
        size_t zaehler = 0;
        for (auto& e : verlauf_als_text(plan.aelter)) {
            const size_t n = lib::zeichen_zaehlen(e);
            if (!stueck.empty() && zaehler + n > budget) {
                schlange.push_back(std::move(stueck));
                stueck.clear();
                zaehler = 0;
            }
            stueck.push_back(std::move(e));
            zaehler += n;
        }
        if (!stueck.empty())
            schlange.push_back(std::move(stueck));
        auto liste = gespeichert;
        while (!schlange.empty()) {
            auto teil = std::move(schlange.front());
            schlange.pop_front();
            std::string text;
            for (const auto& e : teil)
                text += e;
            std::string lesefehler;
            bool fertig = false;
            for (int versuch = 1; versuch <= 2 && !fertig; ++versuch) {
                auto kopie = *zugang;
                auto antwort =
                    chats::modell_text_holen(auftrag_bauen(text, liste, modell, versuch == 2), kopie);
                if (auto* f = std::get_if<modelle::ModellFehler>(&antwort)) {
                    if (f->code == std::string_view("ausgabe_voll") && teil.size() > 1) {
                        const auto mitte = teil.begin() + static_cast<std::ptrdiff_t>(teil.size() / 2);
                        schlange.emplace_front(mitte, teil.end());
                        schlange.emplace_front(teil.begin(), mitte);
                        fertig = true;
                        break;
                    }
                    return Fehlschlag{f->code, f->meldung};
                }
                auto gelesen = antwort_lesen(std::get<std::string>(antwort));
                if (auto* neu = std::get_if<std::vector<ChatAufgabe>>(&gelesen)) {
                    liste = zusammenfuehren(std::move(liste), *neu, belegtext);
                    fertig = true;
                } else {
                    lesefehler = std::get<std::string>(gelesen);
                }
            }
            if (!fertig)
                return Fehlschlag{"aufgaben_json", "Aufgaben-Antwort ungültig: " + lesefehler};
        }
        return liste;
    };
    auto ergebnis = extrahieren();
    std::vector<ChatAufgabe> liste;
    if (auto* f = std::get_if<Fehlschlag>(&ergebnis)) {
        std::cerr << fmt::format("chat {}: Aufgaben-Extraktion fehlgeschlagen ({} {}) – Notfall: letzte "
                                 "Nutzer-Auftraege als offen\n",
                                 chat_id, f->code, f->text);
        liste = notfall_liste(plan.aelter, gespeichert);
    } else {
        liste = std::move(std::get<std::vector<ChatAufgabe>>(ergebnis));
    }
    try {
        auto db = zustand.db();
        speichern(db, chat_id, liste);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    plan.aufgaben_text = liste_als_text(liste);
    return liste;
}

} // namespace chat_aufgaben
