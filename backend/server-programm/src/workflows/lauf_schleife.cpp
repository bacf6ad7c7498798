// The run loop of a workflow: the steps one after the other, each with its condition, its entries,
// the budget and the agent type; all agents of a step at once; then the run's end and the workflows
// that follow a finished run.
#include <algorithm>
#include <future>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "workflows/lauf_intern.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

namespace fs = std::filesystem;

namespace {

constexpr size_t HOECHSTENS_EINTRAEGE = 50;

std::string budget_meldung(const std::string& text) {
    return fmt::format("Budget erreicht ({}) – gestoppt, keine weiteren Aufrufe.", text);
}

std::string ausgabe_von(const std::map<std::string, std::string>& ausgaben, const std::string& id) {
    auto it = ausgaben.find(id);
    return it == ausgaben.end() ? std::string() : it->second;
}

// An output line as a list entry: without bullets and a leading "1. " numbering.
std::string als_eintrag(std::string_view zeile) {
    std::string z = lib::trimmen_unicode(zeile);
    size_t anfang = 0;
    while (anfang < z.size()) {
        if (z[anfang] == '*' || z[anfang] == '-')
            ++anfang;
        else if (z.compare(anfang, 3, "•") == 0)
            anfang += 3;
        else
            break;
    }
    z = lib::trimmen_unicode(std::string_view(z).substr(anfang));
    const size_t punkt = z.find(". ");
    if (punkt != std::string::npos && std::all_of(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(punkt),
                                                  [](char c) { return c >= '0' && c <= '9'; }))
        z = lib::trimmen_unicode(std::string_view(z).substr(punkt + 2));
    return z;
}

std::vector<std::optional<std::string>> eintraege(const FuerJeden& f,
                                                  const std::map<std::string, std::string>& ausgaben) {
    std::vector<std::optional<std::string>> aus;
    switch (f.art) {
    case FuerJeden::keiner:
        aus.emplace_back(std::nullopt);
        break;
    case FuerJeden::liste:
        aus.assign(f.eintraege.begin(), f.eintraege.end());
        break;
    case FuerJeden::schritt: {
        const std::string text = ausgabe_von(ausgaben, f.schritt_id);
        size_t pos = 0;
        while (pos <= text.size() && aus.size() < HOECHSTENS_EINTRAEGE) {
            size_t ende = text.find('\n', pos);
            if (ende == std::string::npos)
                ende = text.size();
            std::string_view zeile(text.data() + pos, ende - pos);
            if (!zeile.empty() && zeile.back() == '\r')
                zeile.remove_suffix(1);
            if (std::string e = als_eintrag(zeile); !e.empty())
                aus.emplace_back(std::move(e));
            if (ende == text.size())
                break;
            pos = ende + 1;
        }
        break;
    }
    }
    return aus;
}

bool bedingung_erfuellt(const WorkflowBedingung& b, const std::map<std::string, std::string>& ausgaben) {
    const std::string text = ausgabe_von(ausgaben, b.schritt);
    if (b.enthaelt)
        return text.find(*b.enthaelt) != std::string::npos;
    if (b.nicht_enthaelt)
        return text.find(*b.nicht_enthaelt) == std::string::npos;
    return true;
}

int64_t zahl_lesen(ereignisse::ServerZustand& zustand, const char* sql, const std::string& lauf_id) {
    try {
        auto db = zustand.db();
        auto& s = db.sql(sql);
        s.bind(1, lauf_id);
        return s.executeStep() ? s.getColumn(0).getInt64() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

struct BudgetBlick {
    std::string text;
    double anteil = 0;
    bool hinweis_neu = false;
};

BudgetBlick budget_hinweis(ereignisse::ServerZustand& zustand, const std::string& lauf_id,
                           const WorkflowBudget& budget, double sekunden, bool hinweis_da) {
    BudgetBlick b;
    {
        auto db = zustand.db();
        std::tie(b.anteil, b.text) = budget_stand(db.verbindung(), lauf_id, budget, sekunden);
    }
    if (!hinweis_da && b.anteil >= 0.8) {
        try {
            auto db = zustand.db();
            auto& s = db.sql("UPDATE workflow_laeufe SET hinweis=?1 WHERE id=?2 AND hinweis IS NULL");
            s.bind(1, fmt::format("80 % vom Budget verbraucht ({}).", b.text));
            s.bind(2, lauf_id);
            b.hinweis_neu = s.exec() == 1;
        } catch (const std::exception&) {
        }
    }
    return b;
}

// The run's output: the named steps, or the last one that ran; one step's output as it is, several
// each under a heading.
std::string ausgabe_bauen(const Workflow& w, const std::vector<std::string>& gelaufen,
                          const std::map<std::string, std::string>& ausgaben) {
    std::vector<std::string> ids = w.ausgabe;
    if (ids.empty() && !gelaufen.empty())
        ids.push_back(gelaufen.back());
    if (ids.size() == 1)
        return ausgabe_von(ausgaben, ids[0]);
    std::string aus;
    for (const auto& id : ids) {
        if (!aus.empty())
            aus += "\n\n";
        aus += fmt::format("## {}\n\n{}", id, ausgabe_von(ausgaben, id));
    }
    return aus;
}

struct Ende {
    std::string zustand = "fertig";
    std::optional<std::string> meldung;
};

void nachfolger_starten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& projekt_id, const std::string& name, const std::string& ausgabe,
                        const AuftragSenden& senden, const std::vector<std::string>& vorher) {
    std::vector<std::string> kette = vorher;
    kette.push_back(name);
    fs::path ordner;
    try {
        ordner = projekt_ordner_lesen(zustand, konto_id, projekt_id).ordner;
    } catch (const std::exception&) {
        return;
    }
    for (const auto& e : workflows_lesen(ordner)) {
        const auto* w = std::get_if<Workflow>(&e.ergebnis);
        if (!w || w->ausloeser.nach != name)
            continue;
        // Workflows naming each other would start each other for ever.
        if (std::find(kette.begin(), kette.end(), w->name) != kette.end()) {
            std::fputs(fmt::format("workflow {} (nach {}): Kette läuft im Kreis.\n", w->name, name).c_str(),
                       stderr);
            continue;
        }
        bool laeuft = false;
        try {
            auto db = zustand.db();
            auto& s =
                db.sql("SELECT EXISTS(SELECT 1 FROM workflow_laeufe WHERE projekt_id=?1 AND workflow=?2 "
                       "AND zustand='laeuft')");
            s.bind(1, projekt_id);
            s.bind(2, w->name);
            laeuft = s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (const std::exception&) {
            laeuft = false;
        }
        if (laeuft)
            continue;
        try {
            lauf_starten_in_kette(zustand, konto_id, projekt_id, w->name, ausgabe, "workflow", senden, kette);
        } catch (const std::exception& f) {
            std::fputs(fmt::format("workflow {} (nach {}): {}\n", w->name, name, f.what()).c_str(), stderr);
        }
    }
}

// The branch a finished run worked in, when it is still open: its id and folder.
std::optional<std::pair<std::string, std::string>> offener_zweig(ereignisse::ServerZustand& zustand,
                                                                 const std::string& lauf_id) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT z.id, z.ordner FROM workflow_laeufe l JOIN zweige z ON z.id=l.zweig_id "
                         "WHERE l.id=?1 AND z.zustand='offen'");
        s.bind(1, lauf_id);
        if (!s.executeStep())
            return std::nullopt;
        return std::pair(s.getColumn(0).getString(), s.getColumn(1).getString());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

review::ZugangWaehlen& review_zugang() {
    static review::ZugangWaehlen* w = new review::ZugangWaehlen(); // detached run threads read it
    return *w;
}

} // namespace

void review_zugang_setzen(review::ZugangWaehlen waehlen) {
    review_zugang() = std::move(waehlen);
}

void review_ausloesen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                      const std::string& projekt_id, const std::string& zweig_id, const ZweigDiff& diff) {
    std::string anbieter, modell;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT review_anbieter, review_modell FROM projekte WHERE id=?1 AND review_auto=1");
        s.bind(1, projekt_id);
        if (!s.executeStep() || s.getColumn(0).isNull() || s.getColumn(1).isNull())
            return;
        anbieter = s.getColumn(0).getString();
        modell = s.getColumn(1).getString();
    } catch (const std::exception&) {
        return;
    }
    if (lib::trimmen(diff.diff).empty())
        return;
    try {
        review::review_starten(zustand, review_zugang(), konto_id, projekt_id, "zweig", zweig_id, anbieter,
                               modell, diff.diff);
    } catch (const std::exception& f) {
        std::fputs(fmt::format("review (zweig {}): {}\n", zweig_id, f.what()).c_str(), stderr);
    }
}

std::pair<double, std::string> budget_stand(SQLite::Database& verbindung, const std::string& lauf_id,
                                            const WorkflowBudget& budget, double sekunden) {
    int64_t tokens = 0, kosten = 0, agenten = 0;
    try {
        SQLite::Statement s(verbindung,
                            "SELECT tokens, kosten_mikro, agenten FROM workflow_laeufe WHERE id=?1");
        s.bind(1, lauf_id);
        if (s.executeStep()) {
            tokens = s.getColumn(0).getInt64();
            kosten = s.getColumn(1).getInt64();
            agenten = s.getColumn(2).getInt64();
        }
    } catch (const std::exception&) {
        tokens = kosten = agenten = 0;
    }
    std::pair<double, std::string> groesster{0.0, ""};
    bool gesetzt = false;
    // Equal shares: the later limit wins.
    auto nehmen = [&](double anteil, std::string text) {
        if (!gesetzt || anteil >= groesster.first) {
            groesster = {anteil, std::move(text)};
            gesetzt = true;
        }
    };
    if (budget.tokens)
        nehmen(static_cast<double>(tokens) / static_cast<double>(*budget.tokens),
               fmt::format("Token: {} von {}", tokens, *budget.tokens));
    if (budget.kosten_usd)
        nehmen(static_cast<double>(kosten) / (*budget.kosten_usd * 1000000.0),
               fmt::format("Kosten: {:.4f} $ von {} $", static_cast<double>(kosten) / 1000000.0,
                           *budget.kosten_usd));
    if (budget.sekunden)
        nehmen(sekunden / static_cast<double>(*budget.sekunden),
               fmt::format("Zeit: {} s von {} s", static_cast<int64_t>(sekunden), *budget.sekunden));
    if (budget.agenten)
        nehmen(static_cast<double>(agenten) / static_cast<double>(*budget.agenten),
               fmt::format("Agenten: {} von {}", agenten, *budget.agenten));
    return groesster;
}

void lauf_ausfuehren(ereignisse::ServerZustand zustand, const std::string& konto_id,
                     const std::string& projekt_id, const std::string& lauf_id, const std::string& eingabe,
                     const Workflow& w, const fs::path& ordner,
                     const std::shared_ptr<LaufSteuerung>& steuerung, const AuftragSenden& senden) {
    const int64_t beginn_ms = zustand.uhr().jetzt_ms();
    auto vergangen = [&] { return static_cast<double>(zustand.uhr().jetzt_ms() - beginn_ms) / 1000.0; };
    std::map<std::string, std::string> ausgaben;
    std::vector<std::string> gelaufen;
    Ende ende;
    bool hinweis_da = false;
    auto budget_text = [&] {
        auto db = zustand.db();
        return budget_stand(db.verbindung(), lauf_id, w.budget, vergangen()).second;
    };

    for (size_t nr = 0; nr < w.schritte.size(); ++nr) {
        const WorkflowSchritt& s = w.schritte[nr];
        if (steuerung->nutzer_stopp.load()) {
            ende.zustand = "gestoppt";
            break;
        }
        if (steuerung->zeit_abgelaufen.load()) {
            ende = {"braucht_dich", budget_meldung(budget_text())};
            break;
        }
        {
            auto b = budget_hinweis(zustand, lauf_id, w.budget, vergangen(), hinweis_da);
            if (b.hinweis_neu) {
                hinweis_da = true;
                lauf_melden(zustand, konto_id, lauf_id);
            }
            if (b.anteil >= 1.0) {
                ende = {"braucht_dich", budget_meldung(b.text)};
                break;
            }
        }
        if (s.wenn && !bedingung_erfuellt(*s.wenn, ausgaben)) {
            try {
                auto db = zustand.db();
                auto& q =
                    db.sql("INSERT INTO workflow_schritte(id, lauf_id, schritt, nr, zustand, protokoll, "
                           "start_at, ende_at) VALUES (?1,?2,?3,?4,'uebersprungen',?5,?6,?6)");
                q.bind(1, lib::zufall_kennung(8));
                q.bind(2, lauf_id);
                q.bind(3, s.id);
                q.bind(4, static_cast<int64_t>(nr));
                q.bind(5, fmt::format("Bedingung nicht erfüllt ({}).", s.wenn->schritt));
                q.bind(6, lib::jetzt_text());
                q.exec();
            } catch (const std::exception&) {
            }
            ausgaben[s.id] = "";
            lauf_melden(zustand, konto_id, lauf_id);
            continue;
        }
        const auto liste = eintraege(s.fuer_jeden, ausgaben);
        if (liste.empty()) {
            ausgaben[s.id] = "";
            continue;
        }
        if (w.budget.agenten) {
            const int64_t bisher =
                zahl_lesen(zustand, "SELECT agenten FROM workflow_laeufe WHERE id=?1", lauf_id);
            if (bisher + static_cast<int64_t>(liste.size()) > *w.budget.agenten) {
                ende = {"braucht_dich",
                        fmt::format("Budget erreicht (Agenten: {} von {}, Schritt „{}“ bräuchte {} mehr) – "
                                    "gestoppt, keine weiteren Aufrufe.",
                                    bisher, *w.budget.agenten, s.id, liste.size())};
                break;
            }
        }
        LaufVorgaben typ;
        if (s.typ) {
            std::optional<nlohmann::json> gefunden;
            {
                auto db = zustand.db();
                gefunden = agenten_typ_nach_name(db.verbindung(), konto_id, projekt_id, *s.typ);
            }
            if (!gefunden) {
                ende = {"fehler", fmt::format("Schritt „{}“: Agenten-Typ „{}“ gibt es nicht.", s.id, *s.typ)};
                break;
            }
            typ = agenten_typ_aus_json(*gefunden);
        }
        if (s.anbieter)
            typ.anbieter = *s.anbieter;
        if (s.modell)
            typ.modell = *s.modell;
        if (w.budget.tokens) {
            const int64_t benutzt =
                zahl_lesen(zustand, "SELECT tokens FROM workflow_laeufe WHERE id=?1", lauf_id);
            const int64_t rest = std::max<int64_t>(*w.budget.tokens - benutzt, 1);
            typ.token_grenze = typ.token_grenze ? std::min(*typ.token_grenze, rest) : rest;
        }

        // Every agent of the step starts before the first is awaited.
        std::vector<std::future<SchrittErgebnis>> agenten;
        agenten.reserve(liste.size());
        for (const auto& eintrag : liste)
            agenten.push_back(std::async(std::launch::async, schritt_ausfuehren, zustand, konto_id, lauf_id,
                                         projekt_id, s, static_cast<int64_t>(nr), eintrag,
                                         auftrag_fuellen(s.auftrag, eingabe, eintrag, ausgaben), ordner, typ,
                                         steuerung, senden));
        std::vector<std::string> gut;
        size_t schlecht = 0;
        bool budget_aus = false;
        for (auto& a : agenten) {
            SchrittErgebnis e{"fehler", ""};
            try {
                e = a.get();
            } catch (const std::exception&) {
            }
            if (e.zustand == "fertig")
                gut.push_back(std::move(e.ergebnis));
            else if (e.zustand == "budget")
                budget_aus = true;
            else if (e.zustand != "gestoppt" && e.zustand != "gestoppt_schritt")
                ++schlecht;
        }
        std::string ausgabe;
        for (const auto& g : gut) {
            if (!ausgabe.empty())
                ausgabe += "\n\n";
            ausgabe += g;
        }
        ausgaben[s.id] = std::move(ausgabe);
        gelaufen.push_back(s.id);

        if (steuerung->nutzer_stopp.load()) {
            ende.zustand = "gestoppt";
            break;
        }
        if (budget_aus || steuerung->zeit_abgelaufen.load()) {
            ende = {"braucht_dich", budget_meldung(budget_text())};
            break;
        }
        if (schlecht > 0 && s.bei_fehler.art != BeiFehler::weiter) {
            ende = {"fehler", fmt::format("Schritt „{}“ ist fehlgeschlagen ({} von {} Agenten).", s.id,
                                          schlecht, schlecht + gut.size())};
            break;
        }
        auto b = budget_hinweis(zustand, lauf_id, w.budget, vergangen(), hinweis_da);
        if (b.hinweis_neu) {
            hinweis_da = true;
            lauf_melden(zustand, konto_id, lauf_id);
        }
        if (b.anteil >= 1.0 && nr + 1 < w.schritte.size()) {
            ende = {"braucht_dich", budget_meldung(b.text)};
            break;
        }
    }

    const std::string ausgabe = ausgabe_bauen(w, gelaufen, ausgaben);
    try {
        auto db = zustand.db();
        auto& q = db.sql("UPDATE workflow_laeufe SET zustand=?1, ausgabe=?2, meldung=COALESCE(?3, meldung), "
                         "ende_at=?4 WHERE id=?5 AND zustand='laeuft'");
        q.bind(1, ende.zustand);
        q.bind(2, ausgabe);
        db::binden(q, 3, ende.meldung);
        q.bind(4, lib::jetzt_text());
        q.bind(5, lauf_id);
        q.exec();
    } catch (const std::exception&) {
    }
    laufsteuerung_entfernen(lauf_id);
    lauf_melden(zustand, konto_id, lauf_id);
    if (ende.zustand != "fertig")
        return;
    if (auto zweig = offener_zweig(zustand, lauf_id)) {
        auto diff = zweig_diff(zweig->second);
        if (auto* d = std::get_if<ZweigDiff>(&diff))
            review_ausloesen(zustand, konto_id, projekt_id, zweig->first, *d);
    }
    nachfolger_starten(zustand, konto_id, projekt_id, w.name, ausgabe, senden, steuerung->kette);
}

} // namespace workflows
