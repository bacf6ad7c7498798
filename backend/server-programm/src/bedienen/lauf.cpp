// The computer-use run's task: the approval wait, then per step a photo, one model call, one action
// checked and carried out, and its record.
#include "bedienen/intern.hpp"

#include "agent/agent.hpp"
#include "basis/basis.hpp"
#include "bruecke/bruecke.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace bedienen {

namespace {

constexpr const char* BEDIEN_SYSTEMTEXT =
    "Du bist der COMPUTER-BEDIENUNG-Agent. Du bekommst den Auftrag, die bisherigen Schritte und ein "
    "aktuelles "
    "Bildschirmfoto. Antworte mit GENAU EINER JSON-Zeile, sonst nichts. Möglich: "
    "{\"aktion\":\"klicken\",\"x\":120,\"y\":80} (Pixel im Bild, optional \"taste\":\"rechts\", "
    "\"doppelt\":true) · {\"aktion\":\"fenster_liste\"} (alle offenen Fenster mit id, Titel, Programm) · "
    "{\"aktion\":\"fenster_fokus\",\"id\":123} (Fenster nach vorne holen) · "
    "{\"aktion\":\"fenster_foto\",\"id\":123} (ab jetzt nur dieses Fenster im Bild) · "
    "{\"aktion\":\"tippen\",\"text\":\"…\"} · {\"aktion\":\"taste\",\"taste\":\"enter\"} (auch ctrl+a, tab, "
    "esc, f5) · {\"aktion\":\"scrollen\",\"dy\":-360} · {\"aktion\":\"warten\",\"ms\":1000} · "
    "{\"aktion\":\"programm_starten\",\"befehl\":\"notepad.exe\"} (nur wenn der Auftrag das Starten erlaubt) "
    "· {\"aktion\":\"pause_nutzer\",\"grund\":\"Anmeldung nötig\"} (bei Login oder CAPTCHA: der Nutzer macht "
    "es selbst) · {\"aktion\":\"fertig\",\"text\":\"Ergebnis in einem Satz\"}. Tippen und Tasten gehen nur "
    "ins "
    "Fenster, das vorne liegt: vorher fenster_liste und fenster_fokus. Passwörter tippst du nie: bei Login "
    "pause_nutzer. Erst klicken, dann tippen. Wenn der Auftrag erledigt ist oder nicht geht: fertig.";

constexpr auto FRIST_FREIGABE = std::chrono::seconds(1800);
constexpr auto FRIST_PAUSE = std::chrono::seconds(1800);
constexpr auto FRIST_BRUECKE = std::chrono::seconds(125);

// Waits until the predicate holds, the run is aborted or the time is up; false when aborted.
template <class Bedingung> bool warten(Steuerung& s, std::chrono::milliseconds frist, Bedingung bedingung) {
    // Before the lock: a stop already requested runs the callback at once, on this thread.
    std::stop_callback wecken(s.abbruch.get_token(), [&s] {
        std::lock_guard l(s.mutex);
        s.signal.notify_all();
    });
    std::unique_lock sperre(s.mutex);
    s.signal.wait_for(sperre, frist, [&] { return s.abbruch.stop_requested() || bedingung(); });
    return !s.abbruch.stop_requested();
}

bool schlafen(Steuerung& s, std::chrono::milliseconds dauer) {
    return warten(s, dauer, [] { return false; });
}

void ausfuehren_still(ereignisse::ServerZustand& zustand, const char* sql,
                      const std::vector<std::string>& werte) {
    try {
        auto db = zustand.db();
        auto& s = db.sql(sql);
        for (size_t i = 0; i < werte.size(); ++i)
            s.bind(static_cast<int>(i + 1), werte[i]);
        s.exec();
    } catch (const std::exception&) {
        // The run goes on without the row.
    }
}

bool schritt_schreiben(ereignisse::ServerZustand& zustand, const std::string& lauf, int64_t nr,
                       const json& aktion, const std::optional<std::string>& bild, const std::string& text) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO bedien_schritte(lauf_id, nr, aktion, bild, text, ts) VALUES "
                         "(?1,?2,?3,?4,?5,?6)");
        s.bind(1, lauf);
        s.bind(2, nr);
        s.bind(3, aktion.dump());
        if (bild)
            s.bind(4, *bild);
        else
            s.bind(4);
        s.bind(5, text);
        s.bind(6, lib::jetzt_text());
        s.exec();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<int64_t> ganz(const json& o, const char* name) {
    const auto it = o.find(name);
    if (it == o.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
        return std::nullopt;
    return it->get<int64_t>();
}

struct Foto {
    std::string png;
    geraet::Bereich bereich{0, 0, 0, 0};
};

std::variant<Foto, std::string> foto_machen(const LaufVorgabe& v,
                                            const std::optional<geraet::Bereich>& foto_bereich) {
    if (v.ueber_bruecke) {
        const auto antwort = bruecke::befehl(
            v.konto_id, "bedienen.foto",
            {{"lauf", v.lauf_id}, {"bereich", foto_bereich ? geraet::bereich_json(*foto_bereich) : json()}},
            FRIST_BRUECKE);
        if (auto* f = std::get_if<std::string>(&antwort))
            return *f;
        const json& a = std::get<json>(antwort);
        const auto png =
            a.contains("png") && a["png"].is_string() ? a["png"].get<std::string>() : std::string();
        auto bytes = basis::base64_lesen(png);
        if (!bytes)
            return std::string("Gerät schickte kein gültiges Bild.");
        Foto f{std::move(*bytes), foto_bereich.value_or(geraet::Bereich{0, 0, 0, 0})};
        if (auto b = a.contains("bereich") ? geraet::bereich_lesen(a["bereich"]) : std::nullopt)
            f.bereich = *b;
        return f;
    }
    auto aufnahme = geraet::bildschirm_aufnehmen(foto_bereich);
    if (auto* f = std::get_if<std::string>(&aufnahme))
        return *f;
    auto& a = std::get<geraet::Foto>(aufnahme);
    return Foto{std::move(a.png), a.bereich};
}

std::variant<json, std::string> aktion_senden(const LaufVorgabe& v, const json& aktion) {
    if (v.ueber_bruecke)
        return bruecke::befehl(v.konto_id, "bedienen.aktion", {{"lauf", v.lauf_id}, {"aktion", aktion}},
                               FRIST_BRUECKE);
    return geraet::aktion_ausfuehren(aktion);
}

// The model's answer text to one step, or the call's failure.
std::variant<std::string, std::string> modell_fragen(const LaufVorgabe& v, const std::string& nutzer,
                                                     const std::string& png) {
    modelle::ModellAnfrage anfrage;
    anfrage.modell = v.modell;
    anfrage.system = BEDIEN_SYSTEMTEXT;
    if (v.sprache == "en")
        anfrage.system += " Answer the final text in English.";
    anfrage.nachrichten.push_back(modelle::Nutzer{nutzer});
    anfrage.anhang_teile.push_back({"image/png", basis::base64(png)});
    anfrage.max_tokens = 1024;
    auto [sender, empfaenger] = modelle::kanal_anlegen();
    auto fehler =
        modelle::befehl::modell_aufrufen(v.zugang, anfrage, sender, v.steuerung->abbruch.get_token());
    std::string text;
    for (auto& e : empfaenger.alle_nehmen())
        modelle::text_sammeln(text, e);
    if (fehler)
        return std::variant<std::string, std::string>(std::in_place_index<1>, fehler->meldung);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

// Pauses the run until the user continues; none when the run was aborted meanwhile.
std::optional<bool> pause_abwarten(LaufVorgabe& v, const std::string& grund, int64_t nr) {
    ausfuehren_still(v.zustand,
                     "UPDATE bedien_laeufe SET zustand='pausiert', ergebnis=?1 WHERE id=?2 AND "
                     "zustand='laeuft'",
                     {grund, v.lauf_id});
    lauf_melden(v.zustand, v.konto_id, v.lauf_id, "pausiert", nr);
    bool geweckt = false;
    auto& s = *v.steuerung;
    if (!warten(s, FRIST_PAUSE, [&] { return s.weiter; }))
        return std::nullopt;
    {
        std::lock_guard l(s.mutex);
        geweckt = s.weiter;
        s.weiter = false;
    }
    if (!geweckt)
        return false;
    ausfuehren_still(v.zustand,
                     "UPDATE bedien_laeufe SET zustand='laeuft', ergebnis=NULL WHERE id=?1 AND "
                     "zustand='pausiert'",
                     {v.lauf_id});
    lauf_melden(v.zustand, v.konto_id, v.lauf_id, "laeuft", nr);
    return true;
}

bool innen(const geraet::Bereich& b, int64_t x, int64_t y) {
    return x >= b.x && x < int64_t{b.x} + b.breite && y >= b.y && y < int64_t{b.y} + b.hoehe;
}

void schritte(LaufVorgabe& v) {
    auto& z = v.zustand;
    auto& s = *v.steuerung;
    auto ende = [&](const char* zustand_text, const std::string& ergebnis) {
        if (!s.abbruch.stop_requested())
            lauf_beenden(z, v.konto_id, v.lauf_id, zustand_text, ergebnis);
    };
    std::vector<std::string> verlauf;
    std::optional<geraet::Bereich> freigabe_bereich = v.bereich, foto_bereich = v.bereich;
    std::optional<int64_t> fokus;
    for (int64_t nr = 1;; ++nr) {
        if (nr > v.grenze)
            return ende("fehler", fmt::format("Grenze von {} Schritten erreicht.", v.grenze));
        bool not_aus = false;
        try {
            auto db = z.db();
            not_aus = laufzeit::not_aus_aktiv(db.verbindung(), v.konto_id);
        } catch (const std::exception&) {
        }
        if (not_aus)
            return ende("gestoppt", "Not-Aus.");
        auto foto = foto_machen(v, foto_bereich);
        if (s.abbruch.stop_requested())
            return;
        if (auto* f = std::get_if<std::string>(&foto))
            return ende("fehler", *f);
        auto& bild = std::get<Foto>(foto);
        if (!freigabe_bereich)
            freigabe_bereich = bild.bereich;
        const std::string bild_name = std::to_string(nr) + ".png";
        {
            std::ofstream aus(lauf_ordner(z, v.lauf_id) / bild_name, std::ios::binary | std::ios::trunc);
            aus << bild.png;
        }
        std::string nutzer = "Auftrag: " + v.auftrag + "\n\nBisherige Schritte:\n";
        if (verlauf.empty())
            nutzer += "(noch keine)";
        for (size_t i = 0; i < verlauf.size(); ++i)
            nutzer += (i ? "\n" : "") + verlauf[i];
        nutzer += fmt::format("\n\nSchritt {} von höchstens {}. Nächste Aktion als JSON:", nr, v.grenze);
        auto antwort = modell_fragen(v, nutzer, bild.png);
        if (s.abbruch.stop_requested())
            return;
        if (antwort.index() == 1)
            return ende("fehler", std::get<1>(antwort));
        const std::string& text = std::get<0>(antwort);
        auto aktion = aktion_lesen(text);
        if (!aktion) {
            schritt_schreiben(z, v.lauf_id, nr, {{"aktion", "unklar"}}, bild_name,
                              lib::zeichen_anfang(text, 500));
            return ende("fehler", "Modell antwortete ohne Aktion.");
        }
        const std::string name = (*aktion)["aktion"].get<std::string>();
        if (name == "fertig") {
            const auto t = aktion->find("text");
            const std::string ergebnis =
                t != aktion->end() && t->is_string() ? t->get<std::string>() : "fertig";
            if (!schritt_schreiben(z, v.lauf_id, nr, *aktion, bild_name, ergebnis))
                return ende("fehler", "Schritt nicht gespeichert.");
            return ende("fertig", ergebnis);
        }
        if (name == "pause_nutzer") {
            const auto g = aktion->find("grund");
            const std::string grund =
                g != aktion->end() && g->is_string() ? g->get<std::string>() : "Bitte selbst eingeben";
            if (!schritt_schreiben(z, v.lauf_id, nr, *aktion, bild_name, "Pause: " + grund))
                return ende("fehler", "Schritt nicht gespeichert.");
            const auto weiter = pause_abwarten(v, grund + " – bitte selbst eingeben, dann Weiter.", nr);
            if (!weiter)
                return;
            if (!*weiter)
                return ende("fehler", "Pause ohne Antwort beendet.");
            verlauf.push_back(fmt::format("{}. pause_nutzer -> Nutzer hat weitergemacht", nr));
            continue;
        }
        json sende = *aktion;
        const auto x = ganz(*aktion, "x"), y = ganz(*aktion, "y");
        if (x && y) {
            sende["x"] = *x + bild.bereich.x;
            sende["y"] = *y + bild.bereich.y;
        }
        if (freigabe_bereich)
            sende["freigabe"] = geraet::bereich_json(*freigabe_bereich);
        std::optional<std::string> fehler;
        if (name == "klicken") {
            const auto sx = ganz(sende, "x"), sy = ganz(sende, "y");
            if (!sx || !sy)
                fehler = "klicken braucht x und y.";
            else
                fehler = geraet::klick_pruefen(*sx, *sy, freigabe_bereich);
        } else if (name == "tippen" || name == "taste") {
            if (!fokus)
                fehler = "Nichts getippt: erst fenster_fokus mit der id des Fensters.";
            else
                sende["ziel"] = *fokus;
        } else if (name == "programm_starten") {
            if (!v.programm_erlaubt)
                fehler = "Programm starten ist in diesem Lauf nicht freigegeben.";
        } else if (name != "scrollen" && name != "warten" && name != "fenster_liste" &&
                   name != "fenster_fokus" && name != "fenster_foto") {
            fehler = fmt::format("Aktion „{}“ unbekannt.", name);
        }
        std::string schritt_text;
        if (!fehler) {
            auto ergebnis = aktion_senden(v, sende);
            if (s.abbruch.stop_requested())
                return;
            if (auto* f = std::get_if<std::string>(&ergebnis)) {
                fehler = *f;
            } else {
                const json& a = std::get<json>(ergebnis);
                if (name == "fenster_foto" && freigabe_bereich && a.contains("bereich")) {
                    if (auto r = geraet::bereich_lesen(a["bereich"])) {
                        if (!innen(*freigabe_bereich, int64_t{r->x} + r->breite / 2,
                                   int64_t{r->y} + r->hoehe / 2))
                            return ende("fehler", "Fenster liegt außerhalb des freigegebenen Monitors.");
                        foto_bereich = *r;
                    }
                }
                if (name == "fenster_fokus")
                    fokus = ganz(*aktion, "id");
                if (a.contains("text") && a["text"].is_string())
                    schritt_text = a["text"].get<std::string>();
            }
        }
        // A run whose steps cannot be stored would work on without a record.
        if (!schritt_schreiben(z, v.lauf_id, nr, *aktion, bild_name, fehler.value_or(schritt_text)))
            return ende("fehler", "Schritt nicht gespeichert.");
        lauf_melden(z, v.konto_id, v.lauf_id, "laeuft", nr);
        if (!fehler) {
            verlauf.push_back(fmt::format("{}. {} -> {}", nr, sende.dump(), schritt_text));
        } else if (fehler->starts_with("PAUSE:")) {
            const auto weiter =
                pause_abwarten(v, "Passwort-Feld erkannt – bitte selbst eingeben, dann Weiter.", nr);
            if (!weiter)
                return;
            if (!*weiter)
                return ende("fehler", "Pause ohne Antwort beendet.");
            verlauf.push_back(fmt::format("{}. Pause (Passwort-Feld) -> Nutzer hat weitergemacht", nr));
            continue;
        } else if (fehler->find("Abbruch") != std::string::npos ||
                   fehler->find("Bedienungshilfen") != std::string::npos) {
            return ende("fehler", *fehler);
        } else {
            verlauf.push_back(fmt::format("{}. {} -> FEHLER: {}", nr, sende.dump(), *fehler));
        }
        if (!schlafen(s, std::chrono::milliseconds(250)))
            return;
    }
}

} // namespace

std::optional<json> aktion_lesen(const std::string& text) {
    const size_t anfang = text.find('{');
    const size_t schluss = text.rfind('}');
    if (anfang == std::string::npos || schluss == std::string::npos || schluss < anfang)
        return std::nullopt;
    json a = json::parse(text.substr(anfang, schluss - anfang + 1), nullptr, false);
    if (!a.is_object() || !a.contains("aktion") || !a["aktion"].is_string())
        return std::nullopt;
    return a;
}

fs::path lauf_ordner(const ereignisse::ServerZustand& zustand, const std::string& lauf_id) {
    return agent::arbeitsordner_wurzel(zustand.konfig(), std::nullopt) / ".bedienen" / lauf_id;
}

void lauf_melden(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& lauf_id,
                 const std::string& zustand_text, int64_t nr) {
    ereignisse::senden(zustand, konto_id,
                       {{"art", "bedienen"}, {"id", lauf_id}, {"nr", nr}, {"zustand", zustand_text}});
    std::string auftrag;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT auftrag FROM bedien_laeufe WHERE id=?1");
        s.bind(1, lauf_id);
        if (s.executeStep())
            auftrag = s.getColumn(0).getString();
        s.reset();
    } catch (const std::exception&) {
    }
    bruecke::an_geraet_senden(
        konto_id, std::nullopt, "bedienen.lauf",
        {{"auftrag", auftrag}, {"lauf", lauf_id}, {"nr", nr}, {"zustand", zustand_text}});
}

void lauf_beenden(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& lauf_id,
                  const std::string& zustand_text, const std::string& ergebnis) {
    ausfuehren_still(
        zustand,
        "UPDATE bedien_laeufe SET zustand=?1, ergebnis=?2, ende_at=?3 WHERE id=?4 AND zustand IN "
        "('wartet_freigabe','laeuft','pausiert')",
        {zustand_text, ergebnis, lib::jetzt_text(), lauf_id});
    laufend_entfernen(lauf_id);
    lauf_melden(zustand, konto_id, lauf_id, zustand_text, 0);
}

void lauf_ausfuehren(LaufVorgabe v) {
    auto& s = *v.steuerung;
    std::optional<bool> antwort;
    if (!warten(s, FRIST_FREIGABE, [&] { return s.freigabe.has_value() || s.freigabe_geschlossen; }))
        return;
    {
        std::lock_guard l(s.mutex);
        antwort = s.freigabe;
    }
    if (antwort != true)
        return lauf_beenden(v.zustand, v.konto_id, v.lauf_id, "abgelehnt", "Nicht freigegeben.");
    ausfuehren_still(v.zustand, "UPDATE bedien_laeufe SET zustand='laeuft' WHERE id=?1", {v.lauf_id});
    lauf_melden(v.zustand, v.konto_id, v.lauf_id, "laeuft", 0);
    std::error_code f;
    fs::create_directories(lauf_ordner(v.zustand, v.lauf_id), f);
    schritte(v);
}

} // namespace bedienen
