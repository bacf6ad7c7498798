// The choice of a subscription: own first, the other members' pooled ones within the allowance,
// duvavazudi by least use, and the coded refusals.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using json = nlohmann::json;

struct AboZeile {
    std::string id;
    std::string konto = "a";
    std::string anbieter = "claude";
    std::string art = "abo";
    std::optional<std::string> plan{};
    bool zugang = true;
    bool im_pool = false;
    std::optional<double> h5{}, d7{};
    std::optional<std::string> reset5{}, reset7{};
    bool abgelehnt = false;
    std::string erstellt = "2026-01-01T00:00:00.000Z";
};

class PoolWahl : public ::testing::Test {
  public: // the case table builds its rows through the fixture
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::UmgebungSetzen maschine{"ZELTA_MASCHINE_ANGEMELDET", "0"};

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "haupt", .hauptnutzer = true});
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
    }
    void sql(const std::string& text) { zustand.db()->exec(text); }
    void abo(const AboZeile& z) {
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, plan, zugang, im_pool, "
            "auslastung_5h, auslastung_7d, reset_5h_at, reset_7d_at, zugang_abgelehnt_at, "
            "erstellt_at, geaendert_at) VALUES (?1,?2,?3,?4,?1,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13)");
        s.bind(1, z.id);
        s.bind(2, z.konto);
        s.bind(3, z.anbieter);
        s.bind(4, z.art);
        z.plan ? s.bind(5, *z.plan) : s.bind(5);
        z.zugang ? s.bind(6, "v1:x") : s.bind(6);
        s.bind(7, z.im_pool ? 1 : 0);
        z.h5 ? s.bind(8, *z.h5) : s.bind(8);
        z.d7 ? s.bind(9, *z.d7) : s.bind(9);
        z.reset5 ? s.bind(10, *z.reset5) : s.bind(10);
        z.reset7 ? s.bind(11, *z.reset7) : s.bind(11);
        z.abgelehnt ? s.bind(12, "2026-01-01T00:00:00.000Z") : s.bind(12);
        s.bind(13, z.erstellt);
        s.exec();
    }
    void pool_buchung(const std::string& konto, int64_t betrag, const std::string& ts,
                      const std::string& anbieter = "claude") {
        sql(fmt::format(
            "INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, anbieter, modell, "
            "tokens_ein, tokens_aus) VALUES ('{}', '{}', 'pool', {}, 30000, '{}', 'claude-sonnet-4-5', "
            "1000, 100)",
            ts, konto, -betrag, anbieter));
    }
    // The chosen id, or "<code>: <text>" of the refusal.
    // The form that does not throw on the send path must choose the same and give nothing exactly
    // where the plain kein_abo without pool was thrown.
    std::string wahl(const std::string& konto, const std::string& anbieter = "claude", bool pool = true) {
        auto db = zustand.db();
        auto text = [](const lib::Fehler& f) {
            return fmt::format("{} {}: {}", f.status, f.kennung, f.meldung);
        };
        std::string ergebnis, gesucht;
        try {
            auto w = pool::abo_waehlen(db, konto, anbieter, pool);
            ergebnis = w.abo_id + (w.eigen ? "" : " (pool)");
        } catch (const lib::Fehler& f) {
            ergebnis = text(f);
        }
        try {
            auto w = pool::abo_suchen(db, konto, anbieter, pool);
            gesucht = w ? w->abo_id + (w->eigen ? "" : " (pool)") : "nichts";
        } catch (const lib::Fehler& f) {
            gesucht = text(f);
        }
        const bool nur_kein_abo =
            !pool && anbieter != "duvavazudi" && ergebnis == text(pool::kein_abo_fehler());
        EXPECT_EQ(gesucht, nur_kein_abo ? "nichts" : ergebnis) << konto << " " << anbieter;
        return ergebnis;
    }
    std::string name(const std::string& konto, const std::string& abo) {
        auto db = zustand.db();
        try {
            return pool::abo_nach_name(zustand, db, konto, "claude", abo).abo_id;
        } catch (const lib::Fehler& f) {
            return fmt::format("{} {}: {}", f.status, f.kennung, f.meldung);
        }
    }
};

std::string in_stunden(int64_t h) {
    return lib::zeitpunkt_in_sekunden(h * 3600);
}

TEST_F(PoolWahl, Faelle) {
    struct Fall {
        const char* name;
        std::function<void(PoolWahl&)> aufbau;
        std::string konto;
        bool pool;
        std::string erwartet;
        std::string anbieter = "claude";
    };
    const Fall faelle[] = {
        {"eigenes Abo bei 94,9 % genommen", [](PoolWahl& t) { t.abo({.id = "e1", .d7 = 94.9}); }, "a", false,
         "e1"},
        {"eigenes Abo bei 95 % übersprungen", [](PoolWahl& t) { t.abo({.id = "e1", .d7 = 95}); }, "a", false,
         "409 kein_abo: Für diesen Anbieter ist kein Abo verfügbar."},
        {"Reset vorbei zählt 0", [](PoolWahl& t) { t.abo({.id = "e1", .d7 = 99, .reset7 = in_stunden(-1)}); },
         "a", false, "e1"},
        {"ultra ohne 5-Stunden-Fenster",
         [](PoolWahl& t) { t.abo({.id = "e1", .plan = "ultra", .h5 = 100, .d7 = 10}); }, "a", false, "e1"},
        {"Abo vor weniger belastetem Schlüssel",
         [](PoolWahl& t) {
             t.abo({.id = "k1", .art = "api", .d7 = 1});
             t.abo({.id = "s1", .d7 = 80});
         },
         "a", false, "s1"},
        {"abgelehnter Schlüssel", [](PoolWahl& t) { t.abo({.id = "e1", .abgelehnt = true}); }, "a", false,
         "409 zugang_abgelehnt: Schlüssel abgelehnt – unter „Abos & Pool“ einen gültigen Schlüssel "
         "eintragen."},
        {"ohne Zugang lokal genommen", [](PoolWahl& t) { t.abo({.id = "e1", .zugang = false}); }, "a", false,
         "e1"},
        {"ohne Freigabezeile und ohne Einbringen",
         [](PoolWahl& t) { t.abo({.id = "p1", .konto = "b", .im_pool = true}); }, "a", true,
         "409 pool_abo_noetig: Kein Pool-Zugang – frag den Owner. Mit einem eigenen Abo geht es sofort."},
        {"Freigabe für einen anderen Anbieter, für diesen kein",
         [](PoolWahl& t) {
             t.abo({.id = "p1", .konto = "b", .im_pool = true});
             t.sql("INSERT INTO pool_freigaben(konto_id, anbieter, art, geaendert_at) VALUES "
                   "('a','xai','unbegrenzt','t'), ('a','claude','kein','t')");
         },
         "a", true,
         "403 pool_anbieter_aus: Kein Pool-Zugang für Claude – frag den Owner. Deine eigenen Abos laufen "
         "weiter."},
        {"nur gesperrte Zeilen",
         [](PoolWahl& t) {
             t.abo({.id = "p1", .konto = "b", .im_pool = true});
             t.sql("INSERT INTO pool_freigaben(konto_id, anbieter, art, geaendert_at) VALUES "
                   "('a','claude','kein','t')");
         },
         "a", true,
         "403 pool_gesperrt: Kein Pool-Zugang – frag den Owner. Deine eigenen Abos laufen weiter."},
        {"Pool-Abo eines anderen Mitglieds",
         [](PoolWahl& t) {
             t.abo({.id = "p1", .konto = "b", .im_pool = true, .d7 = 10});
             t.abo({.id = "eigen_pool", .konto = "a", .anbieter = "xai", .im_pool = true});
         },
         "a", true, "p1 (pool)"},
        {"Pool voll nennt die Wartezeit",
         [](PoolWahl& t) {
             t.abo({.id = "p1", .konto = "b", .im_pool = true, .d7 = 95, .reset7 = in_stunden(2)});
             t.sql("UPDATE konten SET pool_ohne_einbringen=1 WHERE id='a'");
         },
         "a", true, "409 pool_voll: Claude-Pool gerade leer – wieder verfügbar in 2 h 0 min."},
        {"Freigabe aufgebraucht",
         [](PoolWahl& t) {
             t.abo({.id = "p1", .konto = "b", .im_pool = true});
             t.sql("INSERT INTO pool_freigaben(konto_id, anbieter, art, wert, geaendert_at) VALUES "
                   "('a','claude','betrag',50000,'t')");
             t.pool_buchung("a", 60000, lib::jetzt_text());
         },
         "a", true,
         "402 pool_limit: Claude-Pool: Pool-Limit erreicht – frei ab Mo. Deine eigenen Abos laufen weiter."},
        {"Hauptnutzer zieht zuerst aus dem ganzen Pool, die frühere Erneuerung zuerst",
         [](PoolWahl& t) {
             t.abo({.id = "h_eigen", .konto = "haupt", .d7 = 0});
             t.abo({.id = "p_spaet", .konto = "b", .im_pool = true, .d7 = 10, .reset7 = in_stunden(100)});
             t.abo({.id = "p_frueh", .konto = "a", .im_pool = true, .d7 = 70, .reset7 = in_stunden(30)});
         },
         "haupt", true, "p_frueh (pool)"},
        {"duvavazudi: abgelehnte nur, wenn alle abgelehnt",
         [](PoolWahl& t) {
             t.abo({.id = "d1", .anbieter = "duvavazudi", .abgelehnt = true});
             t.abo({.id = "d2",
                    .konto = "b",
                    .anbieter = "duvavazudi",
                    .erstellt = "2026-02-01T00:00:00.000Z"});
         },
         "a", true, "d2 (pool)", "duvavazudi"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        sql("DELETE FROM abos; DELETE FROM buchungen; DELETE FROM pool_freigaben; UPDATE konten SET "
            "pool_ohne_einbringen=0");
        f.aufbau(*this);
        EXPECT_EQ(wahl(f.konto, f.anbieter, f.pool), f.erwartet);
    }
}

TEST_F(PoolWahl, MaschinenAnmeldungNurFuerDenHauptnutzer) {
    test::UmgebungSetzen an("ZELTA_MASCHINE_ANGEMELDET", "1");
    abo({.id = "m_ohne", .konto = "a", .zugang = false});
    abo({.id = "h_ohne", .konto = "haupt", .zugang = false});
    abo({.id = "p_ohne", .konto = "haupt", .zugang = false, .im_pool = true});
    sql("UPDATE konten SET pool_ohne_einbringen=1 WHERE id='a'");
    // The member's own subscription without access would run on the operator's login: skipped,
    // and the main user's pooled one (machine login) serves it instead.
    EXPECT_EQ(wahl("a"), "p_ohne (pool)");
    EXPECT_EQ(name("a", "m_ohne"),
              "400 zugang_fehlt: Das Abo „m_ohne“ ist noch nicht angemeldet. Der Lauf startet nicht.");
    sql("UPDATE abos SET im_pool=0 WHERE id='p_ohne'");
    EXPECT_EQ(wahl("haupt"), "h_ohne");
    test::UmgebungSetzen aus("ZELTA_MASCHINE_ANGEMELDET", "0");
    EXPECT_EQ(
        wahl("haupt"),
        "409 pool_abo_noetig: Kein Pool-Zugang – frag den Owner. Mit einem eigenen Abo geht es sofort.");
}

TEST_F(PoolWahl, BenanntesPoolAboPrueftDieFreigabe) {
    abo({.id = "p1", .konto = "b", .im_pool = true});
    sql("INSERT INTO pool_freigaben(konto_id, anbieter, art, wert, geaendert_at) VALUES "
        "('a','claude','betrag',50000,'t')");
    EXPECT_EQ(name("a", "p1"), "p1");
    pool_buchung("a", 60000, lib::jetzt_text());
    EXPECT_EQ(
        name("a", "p1"),
        "402 pool_limit: Claude-Pool: Pool-Limit erreicht – frei ab Mo. Deine eigenen Abos laufen weiter.");
    // Staff and the main user pass without allowance.
    EXPECT_EQ(name("haupt", "p1"), "p1");
    sql("DELETE FROM buchungen; UPDATE abos SET zugang_abgelehnt_at='t' WHERE id='p1'");
    EXPECT_EQ(name("a", "p1"), "409 zugang_abgelehnt: Schlüssel abgelehnt – unter „Abos & Pool“ einen "
                               "gültigen Schlüssel eintragen.");
}

// The owner's provider switch of the model API takes a provider off the reachable list, whatever
// else holds for it; switched on again it is back.
TEST_F(PoolWahl, AnbieterSchalterDerModellApi) {
    abo({.id = "o1", .konto = "a", .anbieter = "openai"});
    abo({.id = "x1", .konto = "a", .anbieter = "xai"});
    auto liste = [this] {
        auto db = zustand.db();
        return pool::nutzbare_anbieter_ermitteln(db, "a");
    };
    using Liste = std::vector<std::string>;
    EXPECT_EQ(liste(), (Liste{"openai", "xai"}));
    sql("INSERT INTO api_anbieter(anbieter, freigegeben, geaendert_at) VALUES ('openai', 0, 't')");
    EXPECT_EQ(liste(), (Liste{"xai"}));
    sql("UPDATE api_anbieter SET freigegeben=1");
    EXPECT_EQ(liste(), (Liste{"openai", "xai"}));
}

TEST(PoolFreigabe, NurKeinSperrt) {
    struct Fall {
        json freigabe;
        bool erlaubt;
    };
    const Fall faelle[] = {
        {{{"art", "kein"}}, false},      {{{"art", "KEIN"}}, true},   {{{"art", "nachrichten"}}, true},
        {{{"art", "unbegrenzt"}}, true}, {{{"art", "betrag"}}, true}, {json::object(), true},
        {{{"art", nullptr}}, true},      {{{"art", 0}}, true},        {json::array({"kein"}), true},
        {{{"art", "kein "}}, true},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(pool::freigabe_erlaubt(f.freigabe), f.erlaubt) << f.freigabe.dump();
}

TEST_F(PoolWahl, DuvavazudiVerteiltNachLaufendenAntworten) {
    abo({.id = "d1", .anbieter = "duvavazudi", .erstellt = "2026-01-01T00:00:00.000Z"});
    abo({.id = "d2", .konto = "b", .anbieter = "duvavazudi", .erstellt = "2026-01-02T00:00:00.000Z"});
    // Never used: the older one. One running answer on it: the other one.
    EXPECT_EQ(wahl("a", "duvavazudi"), "d1 (pool)");
    pool::belegung_beginnen("d1");
    EXPECT_EQ(wahl("a", "duvavazudi"), "d2 (pool)");
    pool::belegung_beginnen("d2");
    pool::belegung_loesen("d1");
    EXPECT_EQ(wahl("a", "duvavazudi"), "d1 (pool)");
    pool::belegung_loesen("d2");
    // Both idle: the one used longer ago (d1 was taken first).
    EXPECT_EQ(wahl("a", "duvavazudi"), "d1 (pool)");
    pool::zuletzt_genutzt_vermerken("d1");
    EXPECT_EQ(wahl("a", "duvavazudi"), "d2 (pool)");
}

TEST(PoolWartetexte, Formen) {
    struct Fall {
        int64_t sekunden;
        const char* kurz;
        const char* lang;
    };
    const Fall faelle[] = {
        {30, "1 min", "1 min"},        {-50, "1 min", "1 min"},       {3600, "1:00 h", "1 h 0 min"},
        {3700, "1:02 h", "1 h 2 min"}, {90000, "1 T 1 h", "1 T 1 h"}, {600, "10 min", "10 min"},
        {630, "11 min", "11 min"},
    };
    for (const auto& f : faelle) {
        // A second of slack: the text is computed a moment after the time is taken.
        std::string zeit = lib::zeit_text_aus_ms(lib::jetzt_ms() + f.sekunden * 1000 + 500);
        EXPECT_EQ(pool::dauer_bis_kurz(zeit), f.kurz) << f.sekunden;
        EXPECT_EQ(pool::dauer_bis_lang(zeit), f.lang) << f.sekunden;
    }
    EXPECT_EQ(pool::dauer_bis_kurz("kein Datum"), "1 min");
}

TEST(PoolReihenfolge, SortierungUndListen) {
    EXPECT_EQ(pool::liste_zerlegen(" A , ,B ,, "), (std::vector<std::string>{"A", "B"}));
    std::vector<pool::PoolKandidat> k = {
        {"f", "Fr", 90, 20},    {"d", "Di", 10, 17},    {"x", "ohne", 100, std::nullopt},
        {"z2", "zwei", 50, 19}, {"z1", "eins", 50, 19},
    };
    pool::kandidaten_sortieren(k, {"EINS", "zwei"});
    std::vector<std::string> ids;
    for (const auto& e : k)
        ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "z1", "z2", "f", "x"}));
}

TEST_F(PoolWahl, FreigabeStufenUndFenster) {
    sql("INSERT INTO pool_freigaben(konto_id, anbieter, art, wert, zeitraum, stufe, geaendert_at) VALUES "
        "('a','claude','betrag',5,'woche','x20','t'), ('a','xai','kein',NULL,'woche','pro','t'), "
        "('b','claude','nachrichten',10,'tag7',NULL,'t')");
    auto db = zustand.db();
    auto ultra = pool::freigabe_pruefen(db, "a", "claude");
    EXPECT_EQ(ultra["art"], "anteil");
    EXPECT_EQ(ultra["zeitraum"], "tag7");
    EXPECT_EQ(ultra["wert"], 200);
    EXPECT_TRUE(ultra["wert_5h"].is_null());
    EXPECT_EQ(ultra["stufe"], (json{{"kennung", "ultra"}, {"name", "Ultra"}}));
    auto kein = pool::freigabe_pruefen(db, "a", "xai");
    EXPECT_EQ(kein["art"], "kein");
    EXPECT_TRUE(kein["stufe"].is_null());
    EXPECT_EQ(kein["erreicht"], true);
    // Twelve messages of ten in the rolling week: free again when the third oldest leaves it.
    std::vector<std::string> zeiten;
    for (int i = 0; i < 12; ++i) {
        zeiten.push_back(lib::zeit_text_aus_ms(lib::jetzt_ms() - (100 - i) * 3600 * 1000LL));
        db->exec(
            fmt::format("INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, anbieter) VALUES "
                        "('{}','b','pool',-30000,30000,'claude')",
                        zeiten.back()));
    }
    auto b = pool::freigabe_pruefen(db, "b", "claude");
    EXPECT_EQ(b["verbraucht"], 12);
    EXPECT_EQ(b["erreicht_haupt"], true);
    std::string frei = lib::zeit_text_aus_ms(*lib::rfc3339_ms(zeiten[2]) + 604800000LL);
    EXPECT_EQ(b["frei_ab_zeit"], frei);
    EXPECT_EQ(b["frei_ab"], frei.substr(0, 10));
}

} // namespace
