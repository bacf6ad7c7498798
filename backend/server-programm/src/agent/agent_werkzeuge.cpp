// The tools the agent loop carries out itself: the project status `stand` and the gate and
// dispatch of the Main agent's tools. Everything else goes on to the tool executor.
#include <chrono>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "eigen_git/mod.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string text_argument(const json& args, const char* schluessel) {
    if (!args.is_object())
        return {};
    auto it = args.find(schluessel);
    return it != args.end() && it->is_string() ? lib::trimmen_unicode(it->get<std::string>()) : std::string{};
}

// A stored project folder that stays below the work-folder root.
bool ordner_sicher(const std::string& ordner) {
    fs::path p(ordner);
    if (ordner.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory())
        return false;
    for (const auto& teil : p)
        if (teil == "..")
            return false;
    return true;
}

// The output of a git command in the folder, without trailing white space, when it ended with 0. The
// built-in git answers what it knows (rev-parse, status); anything else goes to the machine's git
// with hooks and helpers off and a time limit, and not at all when the folder's configuration, which
// agents write, names a program.
std::optional<std::string> git_ausgabe(const fs::path& ordner, const std::vector<std::string>& argumente) {
    auto aus = eigen_git::git_befehl_starten(argumente, ordner);
    if (!aus) {
        const auto git = eigen_git::echtes_git_finden();
        if (!git)
            return std::nullopt;
        aus = eigen_git::fremdes_git_ausfuehren(*git, argumente, ordner);
    }
    if (aus->code != 0)
        return std::nullopt;
    std::string text = eigen_git::utf8_reparieren(aus->aus);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    return text;
}

std::vector<std::string> zeilen(const std::string& text) {
    std::vector<std::string> aus;
    size_t i = 0;
    while (i < text.size()) {
        size_t ende = text.find('\n', i);
        std::string z = text.substr(i, ende == std::string::npos ? std::string::npos : ende - i);
        if (!z.empty() && z.back() == '\r')
            z.pop_back();
        aus.push_back(std::move(z));
        if (ende == std::string::npos)
            break;
        i = ende + 1;
    }
    return aus;
}

struct LaufZeile {
    std::string agent, id, text;
    std::optional<std::string> start;
};

WerkzeugErgebnis stand_ausfuehren(const LaufKontext& k, const json& args) {
    if (!k.agent_id || k.konto_id.empty())
        return {"Nur Manager-Agenten haben stand.", true};
    std::string gesucht = text_argument(args, "projekt");
    std::string projekt_id, name, ordner;
    std::vector<LaufZeile> laeufe;
    fs::path wurzel;
    try {
        auto db = k.zustand.db();
        std::optional<std::string> eigenes;
        {
            auto& s = db.sql("SELECT projekt_id FROM agenten WHERE id=?1 AND konto_id=?2");
            s.bind(1, *k.agent_id);
            s.bind(2, k.konto_id);
            if (s.executeStep() && !s.getColumn(0).isNull())
                eigenes = s.getColumn(0).getString();
            s.reset();
        }
        if (eigenes && eigenes->empty())
            eigenes.reset();
        const bool main = werkzeuge::ist_main(db, k.agent_id);
        if (gesucht.empty()) {
            if (!eigenes)
                return {"Kein Projekt angegeben (Feld projekt: Name oder Id).", true};
            gesucht = *eigenes;
        }
        {
            auto& s =
                db.sql("SELECT id, name, ordner FROM projekte WHERE konto_id=?1 AND (id=?2 OR name=?2)");
            s.bind(1, k.konto_id);
            s.bind(2, gesucht);
            if (!s.executeStep()) {
                s.reset();
                return {fmt::format("Projekt „{}“ gibt es nicht.", gesucht), true};
            }
            projekt_id = s.getColumn(0).getString();
            name = s.getColumn(1).getString();
            ordner = s.getColumn(2).getString();
            s.reset();
        }
        if (!main && eigenes != projekt_id)
            return {"Nur Main sieht fremde Projekte.", true};
        if (!ordner_sicher(ordner))
            return {fmt::format("Projektordner „{}“ liegt nicht im Arbeitsordner.", ordner), true};
        auto& s = db.sql("SELECT a.name, f.id, f.text, f.start_at FROM aufgaben f JOIN agenten a ON "
                         "a.id=f.agent_id WHERE a.projekt_id=?1 AND f.zustand='laeuft' ORDER BY f.start_at");
        s.bind(1, projekt_id);
        while (s.executeStep()) {
            LaufZeile z{
                s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString(), {}};
            if (!s.getColumn(3).isNull())
                z.start = s.getColumn(3).getString();
            laeufe.push_back(std::move(z));
        }
        s.reset();
        // A local install works in its workspace itself; elsewhere each account has its own folder.
        const auto& konfig = k.zustand.konfig();
        wurzel = konfig.art == "lokal" && konfig.workspace
                     ? *konfig.workspace
                     : arbeitsordner_wurzel(konfig, std::nullopt) / k.konto_id;
    } catch (const std::exception& e) {
        return {e.what(), true};
    }

    // The database is free again while git runs.
    const fs::path pfad = wurzel / ordner;
    std::string bericht =
        fmt::format("PROJEKT {} | Zweig {}\n", name,
                    git_ausgabe(pfad, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("kein Git"));
    if (auto log = git_ausgabe(pfad, {"log", "-5", "--format=%h %cd %s", "--date=format:%d.%m.%H:%M"})) {
        bericht += "Letzte 5 Commits:\n";
        for (const auto& z : zeilen(*log))
            bericht += "  " + lib::einzeilig_kuerzen(z, 120) + "\n";
    }
    auto status = zeilen(git_ausgabe(pfad, {"status", "--porcelain"}).value_or(""));
    bericht += fmt::format("Geändert: {} Datei(en)\n", status.size());
    for (size_t i = 0; i < status.size() && i < 30; ++i)
        bericht += "  " + lib::einzeilig_kuerzen(status[i], 120) + "\n";
    if (status.size() > 30)
        bericht += fmt::format("  … {} weitere\n", status.size() - 30);
    bericht += fmt::format("Offene Läufe: {}\n", laeufe.size());
    const int64_t jetzt = lib::jetzt_ms();
    for (const auto& l : laeufe) {
        std::string minuten = "-";
        if (auto ms = l.start ? lib::rfc3339_ms(*l.start) : std::nullopt)
            minuten = std::to_string(std::max<int64_t>(jetzt - *ms, 0) / 60000);
        bericht += fmt::format("  {} | {} | {} | {} min\n", l.agent, l.id, lib::einzeilig_kuerzen(l.text, 80),
                               minuten);
    }
    return {std::move(bericht), false};
}

} // namespace

std::string lauf_stoppen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         std::string_view id_roh, std::string_view grund_roh, bool& fehler) {
    fehler = false;
    auto scheitern = [&](std::string text) {
        fehler = true;
        return text;
    };
    const std::string id = lib::trimmen_unicode(id_roh);
    if (id.empty())
        return scheitern("id fehlt.");
    const std::string grund = lib::trimmen_unicode(grund_roh);
    const std::string notiz =
        "Gestoppt von Main (lauf_stoppen)" + (grund.empty() ? std::string() : ": " + grund);
    std::optional<std::string> aufgabe_zustand, chat_id;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT f.zustand, f.nachricht_id, (SELECT n.chat_id FROM nachrichten n WHERE "
                         "n.id=f.nachricht_id) FROM aufgaben f WHERE f.id=?1 AND f.konto_id=?2");
        s.bind(1, id);
        s.bind(2, konto_id);
        if (s.executeStep()) {
            aufgabe_zustand = s.getColumn(0).getString();
            if (!s.getColumn(2).isNull())
                chat_id = s.getColumn(2).getString();
        }
        s.reset();
    } catch (const std::exception& e) {
        return scheitern(e.what());
    }
    try {
        if (aufgabe_zustand) {
            if (*aufgabe_zustand == "wartet" || *aufgabe_zustand == "braucht_dich") {
                auto db = zustand.db();
                auto& u =
                    db.sql("UPDATE aufgaben SET zustand='gestoppt', fehler=?1, ende_at=?2 WHERE id=?3 AND "
                           "zustand IN ('wartet','braucht_dich')");
                u.bind(1, notiz);
                u.bind(2, lib::jetzt_text());
                u.bind(3, id);
                u.exec();
                return fmt::format("Aufgabe {} gestoppt (lief noch nicht).", id);
            }
            if (*aufgabe_zustand == "laeuft") {
                // Role runs do not exist on this server yet; the answer is what runs.
                bool gestoppt = chat_id && laufzeit::antwort_abbrechen(zustand, *chat_id, notiz);
                return gestoppt ? fmt::format("Aufgabe {} gestoppt.", id)
                                : fmt::format("Aufgabe {}: lief nicht mehr.", id);
            }
            return fmt::format("Aufgabe {} ist schon beendet ({}).", id, *aufgabe_zustand);
        }
        bool chat = false;
        {
            auto db = zustand.db();
            auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM chats WHERE id=?1 AND konto_id=?2)");
            s.bind(1, id);
            s.bind(2, konto_id);
            chat = s.executeStep() && s.getColumn(0).getInt() != 0;
            s.reset();
        }
        if (!chat)
            return scheitern(fmt::format("{}: keine Aufgabe und kein Lauf dieses Kontos.", id));
        return laufzeit::antwort_abbrechen(zustand, id, notiz)
                   ? fmt::format("Lauf {} gestoppt.", id)
                   : fmt::format("Lauf {}: lief nicht mehr (nichts zu stoppen).", id);
    } catch (const lib::Fehler& e) {
        return scheitern(e.meldung);
    } catch (const std::exception& e) {
        return scheitern(e.what());
    }
}

std::optional<WerkzeugErgebnis> agent_werkzeug_ausfuehren(const LaufKontext& k,
                                                          const modelle::WerkzeugAnfrage& aufruf) {
    if (aufruf.name == "stand")
        return stand_ausfuehren(k, aufruf.args);
    if (aufruf.name == "agent_schreiben") {
        auto zustand = k.zustand;
        return agent_schreiben(
            zustand, k.nachricht_id.empty() ? std::nullopt : std::optional<std::string>(k.nachricht_id),
            text_argument(aufruf.args, "an"), text_argument(aufruf.args, "text"));
    }
    if (aufruf.name == "helfer_stand") {
        if (!k.agent_id)
            return WerkzeugErgebnis{"Nur Manager-Agenten können den Stand eines Helfers abfragen.", true};
        auto zustand = k.zustand;
        return helfer_stand(zustand, *k.agent_id, text_argument(aufruf.args, "id"));
    }
    if (aufruf.name == "projekt_anlegen") {
        if (!k.chat_id || k.konto_id.empty())
            return WerkzeugErgebnis{"Projekt anlegen geht nur im Chat eines Kontos.", true};
        if (k.manager_werkzeug)
            if (auto erg = k.manager_werkzeug(aufruf.name, aufruf.args))
                return std::move(*erg);
        return WerkzeugErgebnis{"Das Werkzeug „projekt_anlegen“ kann dieser Server hier nicht ausführen.",
                                true};
    }
    if (aufruf.name == "helfer_beauftragen") {
        if (!k.agent_id)
            return WerkzeugErgebnis{"Nur Manager-Agenten können Helfer beauftragen.", true};
        if (k.manager_werkzeug)
            if (auto erg = k.manager_werkzeug(aufruf.name, aufruf.args))
                return std::move(*erg);
        return WerkzeugErgebnis{"Das Werkzeug „helfer_beauftragen“ kann dieser Server hier nicht ausführen.",
                                true};
    }
    if (ist_main_werkzeug(aufruf.name)) {
        bool main = false;
        if (!k.konto_id.empty() && k.agent_id) {
            try {
                auto db = k.zustand.db();
                main = werkzeuge::ist_main(db, k.agent_id);
            } catch (const std::exception&) {
            }
        }
        if (!main)
            return WerkzeugErgebnis{"Nur Main darf dieses Werkzeug nutzen.", true};
        return main_werkzeug_ausfuehren(k, aufruf);
    }
    return std::nullopt;
}

WerkzeugErgebnis main_werkzeug_ausfuehren(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    if (aufruf.name == "lauf_stoppen") {
        bool fehler = false;
        auto zustand = k.zustand;
        std::string text = lauf_stoppen(zustand, k.konto_id, text_argument(aufruf.args, "id"),
                                        text_argument(aufruf.args, "grund"), fehler);
        return WerkzeugErgebnis{std::move(text), fehler};
    }
    if (k.main_werkzeug)
        if (auto erg = k.main_werkzeug(aufruf.name, aufruf.args))
            return std::move(*erg);
    if (ist_main_werkzeug(aufruf.name))
        return {fmt::format("Das Werkzeug „{}“ kann dieser Server noch nicht ausführen.", aufruf.name), true};
    return {fmt::format("Unbekanntes Main-Werkzeug {}", aufruf.name), true};
}

std::optional<std::string> agent_des_chats(db::Datenbank::Sperre& db, const std::string& chat_id) {
    try {
        auto& s = db.sql("SELECT id FROM agenten WHERE chat_id=?1 ORDER BY erstellt_at, rowid LIMIT 1");
        s.bind(1, chat_id);
        std::optional<std::string> id;
        if (s.executeStep())
            id = s.getColumn(0).getString();
        s.reset();
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace agent
