// The device bridge of the app in this process: the link against a scripted WebSocket server, the
// dispatcher with the emergency stop, PC files with shares and questions, the office text of the
// search, server runs on the PC and the engine source refresh against a real git repository.
#include "basis/basis.hpp"
#include "bruecke/bruecke.hpp"
#include "bruecke/link.hpp"
#include "engine_api/sockel.hpp"
#include "engine_kern/bindung.hpp"
#include "grafik_eintrag.hpp"
#include "heimnetz/heimnetz.hpp"
#include "hilfen.hpp"
#include "kind.hpp"
#include "lauf_pc/lauf_pc.hpp"
#include "lokale_engine/download.hpp"
#include "lokale_engine/katalog.hpp"
#include "lokale_engine/stand.hpp"
#include "main/ereignis.hpp"
#include "ordner.hpp"
#include "pc_dateien/pc_dateien.hpp"

#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string GEGENSTELLE =
    std::string(ZELTA_WURZEL_QUELLE) + "/frontend/app/desktop/tests/bruecke/gegenstelle.py";

using desktop_test::ohne_zeit;
using desktop_test::schreiben;
using desktop_test::zeilen_von;

// The scripted server end of the bridge as a child: what it reports, line by line.
class Gegenstelle {
  public:
    // `modelle`: a folder with katalog.json and dateien/ for the local model routes.
    explicit Gegenstelle(int ablehnen = 0, const std::string& modelle = "")
        : kind_("/usr/bin/python3", {GEGENSTELLE, std::to_string(ablehnen)},
                {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "GEGENSTELLE_MODELLE=" + modelle}) {
        auto erste = kind_.zeile();
        if (erste) {
            auto j = json::parse(*erste);
            port_ = j["port"].get<int>();
        }
    }
    int port() const { return port_; }
    std::string adresse() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The next report of this kind (others are skipped), or null.
    json warten(const std::string& art, std::chrono::milliseconds frist = std::chrono::seconds(20)) {
        const auto ende = std::chrono::steady_clock::now() + frist;
        while (std::chrono::steady_clock::now() < ende) {
            auto z = kind_.zeile(std::chrono::duration_cast<std::chrono::milliseconds>(
                ende - std::chrono::steady_clock::now()));
            if (!z)
                break;
            auto j = json::parse(*z, nullptr, false);
            if (j.is_object() && j.value("art", "") == art)
                return j;
        }
        return nullptr;
    }
    // The next message of the app of this type.
    json nachricht(const std::string& typ) {
        while (true) {
            json j = warten("nachricht");
            if (j.is_null() || j["nachricht"].value("typ", "") == typ)
                return j.is_null() ? j : j["nachricht"];
        }
    }
    json antwort_auf(const json& befehl) {
        kind_.schreiben(befehl.dump());
        while (true) {
            json j = warten("nachricht");
            if (j.is_null())
                return j;
            if (j["nachricht"].value("id", json()) == befehl.value("id", json()))
                return j["nachricht"];
        }
    }
    void senden(const json& befehl) { kind_.schreiben(befehl.dump()); }
    std::string fehler() { return kind_.fehlerausgabe(); }

  private:
    desktop_test::Kind kind_;
    int port_ = 0;
};

// One bridge link of this process on a thread of its own, ended at the latest when the object goes.
struct LinkFaden {
    desktop::bruecke::LinkEnde ende;
    std::thread faden;
    LinkFaden(const std::string& server, const std::string& token)
        : faden([this, server, token] { ende = desktop::bruecke::verbindung_fuehren(server, token); }) {}
    void beenden() {
        desktop::bruecke::neu_verbinden = true;
        if (faden.joinable())
            faden.join();
    }
    ~LinkFaden() { beenden(); }
};

// Plays the main window for the question: records what is asked and answers with `antwort`
// ("ja", "nein", "immer"; empty: never answers) through the dialog's own answer message.
struct Fenster {
    std::mutex mutex;
    std::vector<json> fragen;
    std::string antwort;
    Fenster() {
        desktop::main::proxy_merken(desktop::main::Proxy([this](desktop::main::AppEreignis e) {
            if (e.art != desktop::main::Art::Skript)
                return true;
            const auto anfang = e.text.rfind("window.zeltaFreigabe(");
            if (anfang == std::string::npos)
                return true;
            std::string rest = e.text.substr(anfang + 21);
            rest = rest.substr(0, rest.rfind(");"));
            json frage = json::parse(rest);
            std::string a;
            {
                std::lock_guard l(mutex);
                if (frage["zustand"] == "offen" && (fragen.empty() || fragen.back()["id"] != frage["id"]))
                    fragen.push_back(frage);
                a = antwort;
            }
            if (frage["zustand"] == "offen" && !a.empty())
                std::thread([id = frage["id"].get<std::string>(), a] {
                    desktop::main::freigabe_antwort("frage:" + id + ":" + a);
                }).detach();
            return true;
        }));
    }
    ~Fenster() { desktop::main::proxy_merken(desktop::main::Proxy(nullptr)); }
};

class Bruecke : public ::testing::Test {
  protected:
    test::TempOrdner t;
    fs::path app = t.pfad() / "app" / "daten";
    fs::path heim = t.pfad() / "heim";
    test::UmgebungSetzen u1{"ZELTA_APP_ORDNER", (t.pfad() / "app").string()};
    test::UmgebungSetzen u2{"HOME", heim.string()};
    test::UmgebungSetzen u3{"ZELTA_API_ADRESSE", "keine"};
    test::UmgebungSetzen u4{"ZELTA_KI_ORDNER", (t.pfad() / "ki").string()};
    test::UmgebungSetzen u5{"XDG_CONFIG_HOME", (t.pfad() / "konfig").string()};
    // The service way with no service: this PC offers no engine unless a test gives it one.
    test::UmgebungSetzen u6{"ZELTA_KI_KERN", "dienst"};

    void SetUp() override {
        fs::create_directories(app);
        fs::create_directories(heim);
        desktop::bruecke::not_aus = false;
        desktop::bruecke::laeufe_abgleichen({});
    }
    void TearDown() override { desktop::bruecke::not_aus = false; }

    json befehl(const json& nachricht) {
        auto antwort = desktop::bruecke::befehl_ausfuehren(nachricht);
        return antwort ? *antwort : json();
    }
    json pc(const std::string& typ, const json& args, const std::string& modus = "fragen",
            bool voll = false) {
        return befehl({{"typ", typ}, {"id", "p"}, {"args", args}, {"modus", modus}, {"voll", voll}});
    }
    void freigeben(const std::vector<std::string>& ordner) {
        schreiben(app / "pc-freigaben.json", json{{"ordner", ordner}}.dump());
    }
};

TEST_F(Bruecke, VerbindungMeldetSichAnUndVerteiltBefehle) {
    Gegenstelle g;
    ASSERT_NE(g.port(), 0) << g.fehler();
    LinkFaden link(g.adresse() + "/", "zxpr_test");

    json hand = g.warten("handschlag");
    EXPECT_EQ(hand["pfad"], "/api/v1/bedienen/geraet");
    EXPECT_EQ(hand["authorization"], "Bearer zxpr_test");
    json hallo = g.nachricht("hallo");
    ASSERT_TRUE(hallo.is_object()) << g.fehler();
    EXPECT_EQ(hallo["plattform"], "linux");
    EXPECT_EQ(hallo["faehigkeiten"], json::array({"pc_dateien"}));
    EXPECT_EQ(hallo["geraet_id"], desktop::bruecke::geraet_id());
    EXPECT_EQ(g.nachricht("monitore")["liste"], json::array());
    ASSERT_TRUE(test::warten_bis([&] {
        return desktop_test::lesen(app / "update-protokoll.log").find("bruecke: verbunden") !=
               std::string::npos;
    }));
    EXPECT_TRUE(desktop::bruecke::verbunden.load());

    // A screen photo of a run the server never announced; a command without id gets id null.
    json foto = g.antwort_auf({{"typ", "bedienen.foto"}, {"id", "f1"}, {"lauf", "L1"}});
    EXPECT_EQ(
        foto,
        (json{{"typ", "antwort"}, {"id", "f1"}, {"ok", false}, {"fehler", "Lauf ist nicht freigegeben."}}));
    g.senden({{"typ", "bedienen.foto"}, {"lauf", "L1"}});
    EXPECT_EQ(g.nachricht("antwort")["id"], json(nullptr));

    // The window's stop goes to the server and holds against every announcement of the server.
    desktop::bruecke::einstellung_aendern("stopp");
    EXPECT_TRUE(g.nachricht("bedienen.stopp").is_object());
    const json liste = {{"typ", "pc.liste"}, {"id", "p1"}, {"args", {{"pfad", heim.string()}}}};
    EXPECT_EQ(g.antwort_auf(liste)["fehler"], "Not-Aus in der App ist gedrückt.");
    g.senden({{"typ", "bedienen.lauf"}, {"lauf", "L2"}, {"zustand", "laeuft"}, {"nr", 0}});
    g.senden({{"typ", "lauf.start"}, {"lauf", "R1"}, {"auftrag", "x"}});
    EXPECT_EQ(g.antwort_auf(liste)["fehler"], "Not-Aus in der App ist gedrückt.");
    EXPECT_EQ(g.antwort_auf({{"typ", "bedienen.foto"}, {"id", "f2"}, {"lauf", "L2"}})["fehler"],
              "Not-Aus in der App ist gedrückt.");
    // Only the person at the PC releases it; then the announced run may take photos (which this
    // PC's screen layer cannot).
    desktop::bruecke::einstellung_aendern("weiter");
    EXPECT_EQ(g.antwort_auf({{"typ", "bedienen.foto"}, {"id", "f3"}, {"lauf", "L2"}})["fehler"],
              "Bildschirmfoto fehlgeschlagen (Bildschirm gesperrt oder kein Desktop).");
    EXPECT_EQ(
        g.antwort_auf({{"typ", "pc.liste"},
                       {"id", "p2"},
                       {"args", {{"pfad", heim.string()}}},
                       {"modus", "bypass"}})["fehler"],
        "[nicht_freigegeben] Der Ordner " + heim.string() +
            " ist am PC nicht freigegeben. Im Chat-Modus „voller Zugriff“ gelten nur gespeicherte Freigaben; "
            "\"Immer erlauben\" geht über den Dialog der Zelta-App (Chat-Modus „fragen“ oder „automatisch“) "
            "oder die gespeicherte Liste unter Einstellungen > PC-Dateien.");
    // An engine request without an engine host: the failure comes back under its id.
    g.senden({{"typ", "engine.anfrage"},
              {"id", "e1"},
              {"methode", "GET"},
              {"pfad", "/v1/models"},
              {"kopf", json::object()},
              {"body", ""}});
    json fehler = g.nachricht("engine.fehler");
    EXPECT_EQ(fehler["id"], "e1");

    link.beenden();
    EXPECT_TRUE(std::holds_alternative<desktop::bruecke::Beendet>(link.ende));
    EXPECT_TRUE(g.warten("zu").is_object());
}

TEST_F(Bruecke, AbgelehntesTokenLoestDieKopplung) {
    Gegenstelle g(403);
    ASSERT_NE(g.port(), 0) << g.fehler();
    schreiben(app / "bruecke.json", json{{"server", g.adresse()}, {"token", "zxpr_test"}}.dump());
    // The thread's own pauses counted instead of slept: it stops once 10 s of them have passed after
    // the refusal.
    std::chrono::seconds gewartet{0};
    bool abgelehnt = false;
    int runden = 0;
    desktop::bruecke::bruecken_faden(
        desktop::bruecke::verbindung_fuehren, [](const std::string&) { return false; },
        [&](std::chrono::seconds p) {
            if (!fs::exists(app / "bruecke.json"))
                abgelehnt = true;
            if (abgelehnt)
                gewartet += p;
        },
        [&] { return gewartet < std::chrono::seconds(10) && ++runden < 30; });
    EXPECT_TRUE(g.warten("handschlag").is_object());
    EXPECT_TRUE(g.warten("handschlag", std::chrono::milliseconds(300)).is_null()) << "kein zweiter Versuch";
    EXPECT_FALSE(fs::exists(app / "bruecke.json"));
    const std::string log = desktop_test::lesen(app / "update-protokoll.log");
    EXPECT_NE(log.find("bruecke: Token abgelehnt, geloest"), std::string::npos) << log;
    EXPECT_EQ(log.find("bruecke: verbunden"), std::string::npos);

    // A token that cannot go into a header ends every attempt before anything is sent.
    const auto text = [](const desktop::bruecke::LinkEnde& e) {
        return std::holds_alternative<std::string>(e) ? std::get<std::string>(e) : std::string("?");
    };
    EXPECT_EQ(text(desktop::bruecke::verbindung_fuehren(g.adresse(), "zxpr_a\nb")), "Token");
    EXPECT_TRUE(g.warten("handschlag", std::chrono::milliseconds(300)).is_null());
    EXPECT_EQ(text(desktop::bruecke::verbindung_fuehren("ftp://h", "zxpr_a")).rfind("Adresse ungültig", 0),
              0u);
}

TEST_F(Bruecke, OrdnerListeUndZugriff) {
    const fs::path d = heim / "D";
    fs::create_directories(d / "sub");
    schreiben(d / "b.txt", "bb");
    schreiben(d / "A.txt", "a");
    schreiben(d / ".ssh" / "id_rsa", "geheim");
    freigeben({d.string()});

    json a = pc("pc.liste", {{"pfad", "'" + d.string() + "/' "}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["ordner"], d.string());
    EXPECT_EQ(a["gesamt"], 3) << "der Schlüsselordner zählt nicht";
    EXPECT_EQ(a["gekuerzt"], false);
    ASSERT_EQ(a["eintraege"].size(), 3u);
    EXPECT_EQ(a["eintraege"][0]["pfad"], (d / "sub").string());
    EXPECT_EQ(a["eintraege"][0]["ordner"], true);
    EXPECT_EQ(a["eintraege"][0]["groesse"], json(nullptr));
    EXPECT_EQ(a["eintraege"][1]["pfad"], (d / "A.txt").string());
    EXPECT_EQ(a["eintraege"][1]["groesse"], 1);
    EXPECT_EQ(a["eintraege"][2]["pfad"], (d / "b.txt").string());
    EXPECT_EQ(ohne_zeit(zeilen_von(app / "pc-dateien-protokoll.txt").back()),
              "liste | " + d.string() + " | 3 Einträge");

    json l = pc("pc.lesen", {{"pfad", (d / "b.txt").string()}});
    EXPECT_EQ(l["daten"], "YmI=");
    EXPECT_EQ(l["groesse"], 2);

    // The pairing file is never read, whatever the mode; an unshared folder is refused without a
    // question in bypass, and so is full access while the person at the PC has not switched it on.
    schreiben(app / "bruecke.json", json{{"server", "http://127.0.0.1:1"}, {"token", "zxpr_x"}}.dump());
    const fs::path e = heim / "E";
    fs::create_directories(e);
    schreiben(e / "x.txt", "x");
    const std::string nicht_frei =
        "[nicht_freigegeben] Der Ordner " + e.string() + " ist am PC nicht freigegeben.";
    struct Fall {
        std::string typ, pfad, modus;
        bool voll;
        std::string fehler_anfang;
    } faelle[] = {
        {"pc.lesen", (app / "bruecke.json").string(), "bypass", true,
         "[gesperrt] " + fs::canonical(app).string() +
             "/bruecke.json wird nie gelesen: Programmordner der Zelta-App (enthält Zugangsdaten)."},
        {"pc.liste", e.string(), "bypass", false, nicht_frei},
        {"pc.liste", e.string(), "bypass", true, nicht_frei},
        {"pc.lesen", (e / "x.txt").string(), "bypass", true, nicht_frei},
        {"pc.lesen", (d / ".ssh" / "id_rsa").string(), "bypass", true, "[gesperrt] "},
        {"pc.liste", "Desktop", "fragen", false, "„Desktop“ gibt es auf diesem PC nicht."},
        {"pc.liste", "relativ/x", "fragen", false, "„relativ/x“ ist kein vollständiger Pfad."},
    };
    for (const auto& f : faelle) {
        json r = pc(f.typ, {{"pfad", f.pfad}}, f.modus, f.voll);
        EXPECT_EQ(r["ok"], false) << f.pfad;
        EXPECT_EQ(r.value("fehler", "").rfind(f.fehler_anfang, 0), 0u) << f.pfad << ": " << r.dump();
    }
    EXPECT_EQ(std::get<std::string>(
                  desktop::pc_dateien::befehl_ausfuehren("pc.Liste", {{"args", {{"pfad", e.string()}}}})),
              "PC-Aktion „Liste“ gibt es nicht.");
    // Without a window nobody can be asked: the question counts as refused.
    EXPECT_EQ(pc("pc.liste", {{"pfad", e.string()}})["fehler"],
              "[abgelehnt] Der Nutzer hat den Zugriff auf " + e.string() + " am PC abgelehnt.");

    // Switched on in the app, full access reads what is not forbidden, without asking or storing.
    schreiben(app / "bruecke.json",
              json{{"server", "http://127.0.0.1:1"}, {"token", "zxpr_x"}, {"voller_zugriff", true}}.dump());
    EXPECT_EQ(pc("pc.liste", {{"pfad", e.string()}}, "bypass", true)["gesamt"], 1);
    EXPECT_EQ(pc("pc.liste", {{"pfad", e.string()}}, "bypass", false)["ok"], false);
    EXPECT_EQ(desktop::pc_dateien::oberflaeche_stand(), (json{{"ordner", {d.string()}}}));
}

TEST_F(Bruecke, ImmerErlaubenSpeichertSortiertOhneUnterordner) {
    const fs::path e = heim / "E", z = heim / "Z";
    fs::create_directories(e / "innen");
    fs::create_directories(z);
    freigeben({z.string(), (e / "innen").string()});
    Fenster fenster;
    fenster.antwort = "immer";
    json r = pc("pc.liste", {{"pfad", e.string()}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(fenster.fragen.size(), 1u);
    EXPECT_EQ(fenster.fragen[0]["art"], "ordner");
    EXPECT_EQ(fenster.fragen[0]["befehl"], "Ordner anzeigen\n" + e.string());
    const json gespeichert = {{"ordner", {e.string(), z.string()}}};
    EXPECT_EQ(desktop_test::lesen(app / "pc-freigaben.json"), gespeichert.dump());
    // Now stored: no further question.
    EXPECT_EQ(pc("pc.liste", {{"pfad", (e / "innen").string()}})["ok"], true);
    EXPECT_EQ(fenster.fragen.size(), 1u);
}

TEST_F(Bruecke, OhneAntwortNachSechzigSekunden) {
    const fs::path e = heim / "E";
    fs::create_directories(e);
    Fenster fenster; // shows the question, nobody answers
    const auto anfang = std::chrono::steady_clock::now();
    json r = pc("pc.liste", {{"pfad", e.string()}});
    const auto dauer = std::chrono::steady_clock::now() - anfang;
    EXPECT_EQ(r["fehler"], "[keine_antwort] Keine Antwort am PC: Der Dialog „Zelta darf " + e.string() +
                               " lesen?“ blieb 60 Sekunden unbeantwortet, nichts wurde gelesen.");
    EXPECT_GE(dauer, std::chrono::seconds(60));
    EXPECT_LT(dauer, std::chrono::seconds(63));
}

TEST_F(Bruecke, SucheImOfficeText) {
    const fs::path s = heim / "S";
    fs::create_directories(s / "tief");
    const auto py = desktop_test::ausfuehren(
        "/usr/bin/python3",
        {"-c",
         "import docx, openpyxl, sys\n"
         "d = docx.Document(); d.add_paragraph('Einleitung'); p = d.add_paragraph('Der '); "
         "p.add_run('Vertrag gilt');"
         " d.add_paragraph('Ende'); d.save(sys.argv[1])\n"
         "d = docx.Document(); d.add_paragraph('Nichts davon'); d.save(sys.argv[2])\n"
         "d = docx.Document(); d.add_paragraph('Anlage zum VERTRAG'); d.save(sys.argv[3])\n"
         "w = openpyxl.Workbook(); w.active['A1'] = 'Vertrag im Blatt'; w.save(sys.argv[4])\n",
         (s / "vertrag.docx").string(), (s / "anderes.docx").string(), (s / "tief" / "anlage.docx").string(),
         (s / "tief" / "tabelle.xlsx").string()},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(py.code, 0) << py.fehler;
    schreiben(s / "notiz.txt", "kein Treffer hier\n");
    freigeben({s.string()});

    // The walk is breadth first: the root's docx before the one in the sub-folder. The xlsx holds its
    // text as inline strings, which are not read.
    json r = pc("pc.suchen", {{"name", "*.docx"}, {"inhalt", " vertrag "}, {"tiefe", 1}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(r["treffer"].size(), 2u) << r.dump();
    EXPECT_EQ(r["treffer"][0]["pfad"], (s / "vertrag.docx").string());
    EXPECT_EQ(r["treffer"][0]["zeile"], (json{{"nr", 2}, {"text", "Der Vertrag gilt"}}));
    EXPECT_EQ(r["treffer"][0]["ordner"], false);
    EXPECT_EQ(r["treffer"][1]["pfad"], (s / "tief" / "anlage.docx").string());
    EXPECT_EQ(r["treffer"][1]["zeile"], (json{{"nr", 1}, {"text", "Anlage zum VERTRAG"}}));
    EXPECT_EQ(r["abgebrochen"], json(nullptr));
    EXPECT_EQ(r["ordner"], json::array({s.string()}));
    EXPECT_EQ(r["sekunden"], 20);
    EXPECT_EQ(r["geprueft"], 6) << "drei Dateien und der Unterordner, darin zwei Dateien";
    EXPECT_EQ(ohne_zeit(zeilen_von(app / "pc-dateien-protokoll.txt").back()),
              "suchen | " + s.string() + " | name=*.docx inhalt=vertrag: 2 Treffer, 6 geprüft");

    // Two hits with max 1: stopped by the hit count after the first.
    json m = pc("pc.suchen", {{"inhalt", "Vertrag"}, {"max", 1}});
    ASSERT_EQ(m["treffer"].size(), 1u) << m.dump();
    EXPECT_EQ(m["treffer"][0]["pfad"], (s / "vertrag.docx").string());
    EXPECT_EQ(m["abgebrochen"], "treffer");
    // Name only: folders are hits too; depth 1 stops below the sub-folder's entries.
    json n = pc("pc.suchen", {{"name", "tief"}});
    ASSERT_EQ(n["treffer"].size(), 1u) << n.dump();
    EXPECT_EQ(n["treffer"][0]["ordner"], true);
    EXPECT_EQ(
        pc("pc.suchen", {{"name", "   "}})["fehler"],
        "Suchen braucht `name` (Dateiname oder Muster wie *.docx) und/oder `inhalt` (Text in der Datei).");
}

TEST_F(Bruecke, NamensMuster) {
    using desktop::pc_dateien::muster_bauen;
    using desktop::pc_dateien::name_passt;
    struct {
        const char *muster, *name;
        bool passt;
    } faelle[] = {{"*.DOCX", "Bericht.docx", true},
                  {"bericht", "Monatsbericht.docx", true},
                  {"b?richt.txt", "Bericht.txt", true},
                  {"b?richt.txt", "Berricht.txt", false},
                  {"*", "alles", true},
                  {"a*b*c", "aXbYbZc", true},
                  {"a*b", "abc", false},
                  {"ÄRGER*", "ärger.txt", true}};
    for (const auto& f : faelle)
        EXPECT_EQ(name_passt(muster_bauen(f.muster), f.name), f.passt) << f.muster << " / " << f.name;
}

TEST_F(Bruecke, LaufWerkzeugeAufDemPc) {
    const fs::path w = t.pfad() / "app" / "workspace";
    const auto werkzeug = [&](const std::string& name, const json& args, const json& bereich = nullptr) {
        return befehl({{"typ", "lauf.werkzeug"},
                       {"id", "w"},
                       {"lauf", "R1"},
                       {"name", name},
                       {"args", args},
                       {"bereich", bereich}});
    };
    EXPECT_EQ(werkzeug("shell", {{"befehl", "ls"}}),
              (json{{"typ", "lauf.ergebnis"},
                    {"id", "w"},
                    {"ok", false},
                    {"fehler", "Lauf ist auf diesem PC nicht angemeldet (lauf.start fehlt)."}}));
    EXPECT_EQ(befehl({{"typ", "lauf.start"}, {"lauf", "R1"}, {"auftrag", "x"}}), json());
    EXPECT_EQ(desktop_test::lesen(app / "lauf-ordner.json"),
              json::array({{{"lauf", "R1"}, {"ordner", (w / "R1").string()}}}).dump());

    schreiben(w / "Projekt A" / "da.txt", "1");
    json ls = werkzeug("shell", {{"befehl", "ls"}}, "..Projekt A..");
    ASSERT_EQ(ls["ok"], true) << ls.dump();
    EXPECT_EQ(ls["ordner"], (w / "Projekt A").string());
    EXPECT_EQ(ls["stdout"], "da.txt\n");
    EXPECT_EQ(ls["exit"], 0);

    // A dangerous line asks at the PC even in bypass; refused there, it does not run.
    schreiben(w / "x", "bleibt");
    Fenster fenster;
    fenster.antwort = "nein";
    json rm = werkzeug("shell", {{"befehl", " rm x "}, {"modus", "bypass"}});
    EXPECT_EQ(rm["fehler"], "Befehl nicht erlaubt: am PC abgelehnt.");
    ASSERT_EQ(fenster.fragen.size(), 1u);
    EXPECT_EQ(fenster.fragen[0]["art"], "befehl");
    EXPECT_EQ(fenster.fragen[0]["befehl"], "rm x");
    EXPECT_TRUE(fs::exists(w / "x"));
    EXPECT_EQ(ohne_zeit(zeilen_von(app / "lauf-protokoll.txt").back()),
              "shell | rm x | abgelehnt (nicht erlaubt)");
    // Allowed at the PC, it runs.
    fenster.antwort = "ja";
    EXPECT_EQ(werkzeug("shell", {{"befehl", "rm x"}})["exit"], 0);
    EXPECT_FALSE(fs::exists(w / "x"));

    EXPECT_EQ(werkzeug("schreiben", {{"pfad", "../x"}, {"daten", "eA=="}})["fehler"],
              "[ausserhalb_arbeitsordner] Pfad liegt außerhalb des Arbeitsordners des Laufs.");
    fs::create_symlink(t.pfad(), w / "raus");
    EXPECT_EQ(werkzeug("lesen", {{"pfad", "raus/app/daten/bruecke.json"}})["fehler"],
              "[ausserhalb_arbeitsordner] Pfad liegt außerhalb des Arbeitsordners des Laufs.");
    EXPECT_EQ(
        werkzeug("schreiben", {{"pfad", "neu/a.txt"}, {"daten", "aGFsbG8="}}, "Projekt A")["geschrieben"],
        true);
    EXPECT_EQ(werkzeug("lesen", {{"pfad", "neu/a.txt"}}, "Projekt A")["daten"], "aGFsbG8=");
    EXPECT_EQ(werkzeug("dateien", json::object(), "Projekt A")["dateien"],
              json::array({"da.txt", "neu/a.txt"}));
    EXPECT_EQ(werkzeug("liste", json::object(), "Projekt A")["eintraege"], json::array({"da.txt", "neu/"}));

    // After the server's list no longer holds the run, only reading tools of the known run remain.
    befehl({{"typ", "lauf.liste"}, {"laeufe", json::array({7})}});
    EXPECT_EQ(werkzeug("shell", {{"befehl", "ls"}})["fehler"],
              "Lauf ist auf diesem PC nicht angemeldet (lauf.start fehlt).");
    EXPECT_EQ(werkzeug("dateien", json::object(), "Projekt A")["ok"], true);
}

TEST_F(Bruecke, BefehleEinstufen) {
    using desktop::lauf_pc::befehl_einstufen;
    using desktop::lauf_pc::Klasse;
    const json e = {{"erlaubt", {"make test", "rm -rf build"}}, {"verboten", {" make test "}}};
    struct {
        const char* zeile;
        Klasse klasse;
    } faelle[] = {{"RM -rf x", Klasse::fragen},     {"echo rm", Klasse::fragen},
                  {"ls -la", Klasse::frei},         {"ls; rm x", Klasse::fragen},
                  {"make test", Klasse::nie},       {"rm -rf build", Klasse::fragen},
                  {"cat a|(chmod", Klasse::fragen}, {"npm install", Klasse::fragen}};
    for (const auto& f : faelle)
        EXPECT_EQ(befehl_einstufen(e, f.zeile), f.klasse) << f.zeile;
}

TEST_F(Bruecke, EngineQuelleAusEchtemGit) {
    const fs::path q = t.pfad() / "quelle";
    const fs::path ki = t.pfad() / "ki";
    const std::vector<std::string> umgebung = {"PATH=/usr/bin:/bin", "HOME=" + heim.string(),
                                               "GIT_CONFIG_NOSYSTEM=1"};
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", q.string(), "-c", "user.name=T", "-c", "user.email=t@x"});
        auto e = desktop_test::ausfuehren("/usr/bin/git", args, umgebung);
        EXPECT_EQ(e.code, 0) << e.fehler;
        return std::string(basis::trimmen(e.aus));
    };
    schreiben(q / "backend" / "engine" / "a.txt", "a");
    schreiben(q / "backend" / "engine" / "lader" / "api-dienst.cjs", "dienst");
    schreiben(q / "anderes" / "c.txt", "c");
    fs::create_directories(q);
    git({"init", "-q"});
    git({"add", "."});
    git({"commit", "-qm", "eins"});
    const std::string eins = git({"rev-parse", "HEAD"});
    test::UmgebungSetzen quelle("ZELTA_KI_QUELLE", q.string());
    test::UmgebungSetzen stand("ZELTA_KI_STAND", nullptr);

    json r = befehl({{"typ", "ki.stand"}, {"id", "k"}});
    EXPECT_EQ(r, (json{{"typ", "antwort"},
                       {"id", "k"},
                       {"ok", true},
                       {"commit", eins},
                       {"neu", true},
                       {"geschrieben", 2},
                       {"geloescht", 0},
                       {"fehler", json::array()}}));
    EXPECT_EQ(desktop_test::lesen(ki / "lader" / "api-dienst.cjs"), "dienst");
    EXPECT_FALSE(fs::exists(ki / "c.txt"));
    EXPECT_EQ(desktop_test::lesen(ki / ".stand"), eins + "\n");
    r = befehl({{"typ", "ki.stand"}, {"id", "k"}});
    EXPECT_EQ(r["neu"], false);
    EXPECT_EQ(r["geschrieben"], 0);

    git({"rm", "-q", "backend/engine/a.txt"});
    git({"commit", "-qm", "zwei"});
    r = befehl({{"typ", "ki.stand"}, {"id", "k"}});
    EXPECT_EQ(r["commit"], git({"rev-parse", "HEAD"}));
    EXPECT_EQ(r["geloescht"], 1);
    EXPECT_EQ(r["geschrieben"], 1);
    EXPECT_FALSE(fs::exists(ki / "a.txt"));
    const auto log = zeilen_von(app / "ki-stand.log");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find(": 1 Dateien, 1 geloescht, 0 Fehler"), std::string::npos) << log[1];

    test::UmgebungSetzen unbekannt("ZELTA_KI_STAND", "gibtsnicht");
    r = befehl({{"typ", "ki.stand"}, {"id", "k"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["fehler"].get<std::string>().rfind("git rev-parse --verify gibtsnicht^{commit}: ", 0), 0u)
        << r.dump();

    test::UmgebungSetzen ohne("ZELTA_KI_QUELLE", (t.pfad() / "leer").string());
    EXPECT_EQ(befehl({{"typ", "ki.stand"}, {"id", "k"}})["hinweis"],
              "kein Git-Checkout zelta-os im workspace");
}

TEST_F(Bruecke, ProjektOrdnerNurImWorkspace) {
    test::UmgebungSetzen pfad("PATH", (t.pfad() / "bin").string() + ":/usr/bin:/bin");
    schreiben(t.pfad() / "bin" / "xdg-open",
              "#!/bin/sh\necho \"$@\" >> '" + (t.pfad() / "geoeffnet").string() + "'\n");
    fs::permissions(t.pfad() / "bin" / "xdg-open", fs::perms::owner_all);
    const fs::path w = t.pfad() / "app" / "workspace";
    json r = desktop::lauf_pc::projekt_ordner_oeffnen(R"({"id":"1","ordner":"projekte/Alpha/"})");
    EXPECT_EQ(
        r,
        (json{
            {"id", "1"}, {"ok", true}, {"pfad", (w / "Alpha").string()}, {"neu", true}, {"geklont", false}}));
    EXPECT_TRUE(test::warten_bis(
        [&] { return desktop_test::lesen(t.pfad() / "geoeffnet") == (w / "Alpha").string() + "\n"; }));
    for (const char* anfrage : {R"({"id":"2","ordner":".."})", R"({"id":"2","ordner":"a\\b"})", "kein json"})
        EXPECT_EQ(desktop::lauf_pc::projekt_ordner_oeffnen(anfrage)["fehler"],
                  "Projekt hat keinen gültigen Ordnernamen.");
    // A folder named by the page is opened only when it exists; nothing is made outside the workspace.
    r = desktop::lauf_pc::projekt_ordner_oeffnen(
        json{{"id", "3"}, {"lokal_pfad", (t.pfad() / "draussen").string()}}.dump());
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(fs::exists(t.pfad() / "draussen"));
    r = desktop::lauf_pc::projekt_ordner_oeffnen(
        R"({"id":"4","ordner":"Beta","git":"ext::sh -c touch% /tmp/x"})");
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(fs::exists(w / "Beta"));
}

} // namespace

namespace {

TEST_F(Bruecke, HeimnetzAuftragAbholenAusfuehrenMelden) {
    test::UmgebungSetzen name("HOSTNAME", "Büro PC");
    test::UmgebungSetzen c("COMPUTERNAME", nullptr);
    std::mutex m;
    std::vector<std::string> anfragen;
    int abgeholt = 0;
    desktop_test::LoopbackServer server([&](int fd) {
        size_t kopf_ende = 0;
        const std::string anfrage = desktop_test::anfrage_lesen(fd, kopf_ende);
        std::string koerper = "{}";
        {
            std::lock_guard l(m);
            anfragen.push_back(anfrage);
            if (anfrage.starts_with("GET ") && abgeholt++ == 0)
                koerper =
                    json{{"auftrag", {{"id", "j1"}, {"aktion", "tcp"}, {"host", "127.0.0.1"}, {"port", 80}}}}
                        .dump();
            else if (anfrage.starts_with("GET "))
                koerper = json{{"auftrag", {{"id", "j2"}, {"aktion", "TCP"}}}}.dump();
        }
        const std::string a = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(koerper.size()) + "\r\nConnection: close\r\n\r\n" + koerper;
        (void)!::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
    });
    const std::string adresse = "http://127.0.0.1:" + std::to_string(server.port());
    desktop::heimnetz::HttpKlient klient(40);
    EXPECT_EQ(desktop::heimnetz::einmal_abholen(klient, adresse, "zxhn_t"), std::nullopt);
    EXPECT_EQ(desktop::heimnetz::einmal_abholen(klient, adresse, "zxhn_t"), std::nullopt);
    std::lock_guard l(m);
    ASSERT_EQ(anfragen.size(), 4u);
    EXPECT_TRUE(anfragen[0].starts_with("GET /api/v1/heimnetz/abholen?name=B%C3%BCro%20PC HTTP/1.1\r\n"))
        << anfragen[0];
    EXPECT_NE(anfragen[0].find("Authorization: Bearer zxhn_t\r\n"), std::string::npos);
    EXPECT_TRUE(anfragen[1].starts_with("POST /api/v1/heimnetz/ergebnis ")) << anfragen[1];
    const json ergebnis = json::parse(anfragen[1].substr(anfragen[1].find("\r\n\r\n") + 4));
    // Jobs reach only the private home network: this PC's own loopback is no target.
    EXPECT_EQ(
        ergebnis,
        (json{{"id", "j1"}, {"ok", false}, {"text", "Adresse „127.0.0.1“ ist nicht privat – abgelehnt."}}));
    // A job kind this PC does not run is reported as failed, not dropped.
    const json zweites = json::parse(anfragen[3].substr(anfragen[3].find("\r\n\r\n") + 4));
    EXPECT_EQ(zweites, (json{{"id", "j2"}, {"ok", false}, {"text", "Aktion „TCP“ unbekannt"}}));
}

} // namespace

namespace {

TEST_F(Bruecke, BrowserUeberDenLokalenServer) {
    std::mutex m;
    std::vector<std::string> anfragen;
    int status = 403;
    desktop_test::LoopbackServer lokal([&](int fd) {
        size_t kopf_ende = 0;
        const std::string anfrage = desktop_test::anfrage_lesen(fd, kopf_ende);
        std::lock_guard l(m);
        anfragen.push_back(anfrage);
        if (status == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(4)); // never answers in time
            return;
        }
        const std::string koerper = R"({"ok":true,"ergebnis":{"titel":"T"}})";
        const std::string a = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\nContent-Length: " + std::to_string(koerper.size()) +
                              "\r\nConnection: close\r\n\r\n" + koerper;
        (void)!::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
    });
    test::UmgebungSetzen adresse("ZELTA_LOKAL_ADRESSE", "127.0.0.1:" + std::to_string(lokal.port()));
    EXPECT_EQ(befehl({{"typ", "browser.status"}, {"id", "b"}}),
              (json{{"typ", "antwort"},
                    {"id", "b"},
                    {"ok", true},
                    {"zustand", "fehler"},
                    {"fehler", "Der lokale Server der Zelta-App lehnt ab (403)."}}));
    {
        std::lock_guard l(m);
        ASSERT_EQ(anfragen.size(), 1u);
        EXPECT_TRUE(anfragen[0].starts_with("POST /api/v1/erweiterung/relay ")) << anfragen[0];
        // The install's secret, which the local server compares.
        const auto geheimnis = ordner::app_geheimnis();
        ASSERT_TRUE(geheimnis);
        EXPECT_NE(anfragen[0].find("x-zelta-app: " + *geheimnis + "\r\n"), std::string::npos) << anfragen[0];
        status = 200;
    }
    EXPECT_EQ(befehl({{"typ", "browser.befehl"}, {"id", "c"}, {"befehl", {{"aktion", "titel"}}}})["ergebnis"],
              (json{{"titel", "T"}}));
    {
        std::lock_guard l(m);
        EXPECT_NE(anfragen.back().find(R"({"befehl":{"aktion":"titel"}})"), std::string::npos);
        status = 0;
    }
    const auto anfang = std::chrono::steady_clock::now();
    json still = befehl({{"typ", "browser.status"}, {"id", "d"}});
    EXPECT_LT(std::chrono::steady_clock::now() - anfang, std::chrono::milliseconds(3800));
    EXPECT_EQ(
        still["fehler"].get<std::string>().rfind("Der lokale Server der Zelta-App antwortet nicht: ", 0), 0u)
        << still.dump();
    desktop::bruecke::not_aus = true;
    EXPECT_EQ(befehl({{"typ", "browser.befehl"}, {"id", "e"}, {"befehl", nullptr}})["fehler"],
              "Not-Aus in der App ist gedrückt.");
}

} // namespace

namespace {

class BrueckeApp : public desktop_test::XvfbTest {
  protected:
    test::TempOrdner ordner;
};

// The started app links by itself: the bridge thread of a normal start picks up the pairing file.
TEST_F(BrueckeApp, GestarteteAppVerbindetSichUndAntwortet) {
    ASSERT_FALSE(anzeige().empty());
    Gegenstelle g;
    ASSERT_NE(g.port(), 0) << g.fehler();
    desktop_test::Seitenserver seite("<!doctype html><title>A</title>");
    auto u = desktop_test::app_umgebung(ordner.pfad(), anzeige());
    desktop_test::setzen(u, "ZELTA_BASIS", "http://127.0.0.1:" + std::to_string(seite.port()));
    desktop_test::setzen(u, "ZELTA_INSTANZ_PORT", "0");
    desktop_test::setzen(u, "ZELTA_GERAET_FREMD_TEST", "nein");
    const fs::path daten = ordner.pfad() / "install" / "daten";
    schreiben(daten / "bruecke.json", json{{"server", g.adresse()}, {"token", "zxpr_test"}}.dump());
    desktop_test::Lauf app(ZELTA_OS_PROGRAMM, {}, u);
    json hallo = g.nachricht("hallo");
    ASSERT_TRUE(hallo.is_object()) << app.fehlerausgabe();
    EXPECT_EQ(hallo["plattform"], "linux");
    // The test's X server is one monitor of 1600x1000.
    EXPECT_EQ(g.nachricht("monitore")["liste"],
              json::parse(R"([{"bereich":[0,0,1600,1000],"dpi":96,"haupt":false,"name":"screen","nr":0}])"));
    // An announced run takes a photo of the monitor of the app's window and carries out actions.
    g.senden({{"typ", "bedienen.lauf"}, {"lauf", "L1"}, {"zustand", "laeuft"}, {"nr", 0}});
    json foto;
    ASSERT_TRUE(test::warten_bis([&] {
        foto = g.antwort_auf(
            {{"typ", "bedienen.foto"}, {"id", "f1"}, {"lauf", "L1"}, {"bereich", {0, 0, 0, 10}}});
        return foto.value("ok", false);
    })) << foto.dump();
    EXPECT_EQ(foto["bereich"], json::array({0, 0, 1600, 1000}));
    const auto png = basis::base64_lesen(foto["png"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    const json warten = g.antwort_auf({{"typ", "bedienen.aktion"},
                                       {"id", "a1"},
                                       {"lauf", "L1"},
                                       {"aktion", {{"aktion", "warten"}, {"ms", 0}}}});
    EXPECT_EQ(warten["text"], "0 ms gewartet") << warten.dump();
    EXPECT_EQ(g.antwort_auf({{"typ", "bedienen.aktion"}, {"id", "a2"}, {"lauf", "L1"}})["fehler"],
              "Aktion „“ unbekannt.");
    EXPECT_EQ(g.antwort_auf({{"typ", "pc.lesen"},
                             {"id", "x"},
                             {"args", {{"pfad", (daten / "bruecke.json").string()}}},
                             {"modus", "bypass"},
                             {"voll", true}})["fehler"]
                  .get<std::string>()
                  .rfind("[gesperrt] ", 0),
              0u);
    EXPECT_TRUE(test::warten_bis([&] {
        return desktop_test::lesen(daten / "update-protokoll.log").find("bruecke: verbunden") !=
               std::string::npos;
    }));
}

TEST_F(Bruecke, EngineVerfuegbarAufDemDienstweg) {
    using desktop::bruecke::engine_verfuegbar;
    using desktop_test::Sockel;
    Sockel offen(true);
    Sockel zu(false);
    for (const auto& [adresse, erwartet] :
         std::vector<std::pair<std::string, bool>>{{"keine", false},
                                                   {"127.0.0.1:", false},
                                                   {"127.0.0.1:99999", false},
                                                   {zu.adresse(), false},
                                                   {"  " + offen.adresse() + " ", true}}) {
        test::UmgebungSetzen a{"ZELTA_API_ADRESSE", adresse};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(engine_verfuegbar(), erwartet) << adresse;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << adresse;
    }
    // The service's loader script in the KI folder is enough, without any service.
    schreiben(t.pfad() / "ki" / "lader" / "einzelkarte-api.cjs", "");
    EXPECT_TRUE(engine_verfuegbar());
    fs::remove(t.pfad() / "ki" / "lader" / "einzelkarte-api.cjs");
    EXPECT_FALSE(engine_verfuegbar());
    // The link announces what the test gives.
    EXPECT_EQ(desktop::bruecke::hallo_nachricht()["faehigkeiten"], json::array({"pc_dateien"}));
    test::UmgebungSetzen a{"ZELTA_API_ADRESSE", offen.adresse()};
    EXPECT_EQ(desktop::bruecke::hallo_nachricht()["faehigkeiten"], json::array({"pc_dateien", "engine"}));
}

// The way is read once per process; each of these runs in a process of its own.
TEST_F(Bruecke, EngineVerfuegbarAufDemBibliotheksweg) {
    test::UmgebungSetzen k{"ZELTA_KI_KERN", "BIBLIOTHEK"};
    EXPECT_TRUE(desktop::bruecke::engine_verfuegbar());
}

TEST_F(Bruecke, EngineVerfuegbarOhneWahlMitEingebauterEngine) {
    test::UmgebungSetzen k{"ZELTA_KI_KERN", nullptr};
    ASSERT_NE(desktop::main::kern_tabelle(), nullptr) << "the engine is linked into the app";
    EXPECT_TRUE(desktop::bruecke::engine_verfuegbar());
}

} // namespace

// The server asks over the link for a model download: the app fetches it from the same server with its
// token and reports over the link until the model is ready.
TEST_F(Bruecke, ModellDownloadAufBefehlDesServers) {
    desktop_test::grafikkarte_eintragen("PCI\\VEN_1002&DEV_7448&SUBSYS_00000000", "24000000000");
    std::string inhalt;
    for (int i = 0; inhalt.size() < 300000; ++i)
        inhalt += "GGUF-Probe " + std::to_string(i) + "\n";
    const fs::path quelle = t.pfad() / "server-modelle";
    schreiben(quelle / "dateien" / "probe.gguf", inhalt);
    const json katalog = {
        {"erlaubt", true},
        {"modelle",
         {{{"id", "probe-lokal"},
           {"dateien",
            {{{"name", "probe.gguf"}, {"bytes", inhalt.size()}, {"sha256", basis::sha256_hex(inhalt)}}}}}}}};
    schreiben(quelle / "katalog.json", katalog.dump());

    Gegenstelle g(0, quelle.string());
    ASSERT_NE(g.port(), 0) << g.fehler();
    schreiben(app / "bruecke.json", json{{"server", g.adresse()}, {"token", "zxpr_test"}}.dump());
    desktop::lokale_engine::stand_faden_starten();
    LinkFaden link(g.adresse(), "zxpr_test");

    json stand = g.nachricht("lokale_engine.stand");
    ASSERT_TRUE(stand.is_object()) << g.fehler();
    EXPECT_EQ(stand["zustand"], "herunterladen") << stand.dump();
    EXPECT_EQ(stand["karte"], "Radeon RX 7900 (24 GB)");
    EXPECT_EQ(stand["modelle"], json::object());

    g.senden({{"typ", "lokale_engine.herunterladen"}, {"modell", "probe-lokal"}});
    std::vector<std::string> pfade;
    for (json h; !(h = g.warten("http", std::chrono::seconds(10))).is_null();) {
        EXPECT_EQ(h["authorization"], "Bearer zxpr_test");
        pfade.push_back(h["pfad"]);
        if (pfade.size() == 2)
            break;
    }
    EXPECT_EQ(pfade,
              (std::vector<std::string>{"/api/v1/lokale-engine", "/api/v1/lokale-engine/datei/probe.gguf"}));
    do
        stand = g.nachricht("lokale_engine.stand");
    while (stand.is_object() && stand["zustand"] != "bereit");
    ASSERT_TRUE(stand.is_object()) << g.fehler();
    EXPECT_EQ(stand["modelle"],
              (json{{"probe-lokal", {{"zustand", "bereit"}, {"fortschritt", nullptr}, {"grund", nullptr}}}}));
    EXPECT_EQ(desktop_test::lesen(desktop::lokale_engine::modell_ordner() / "probe.gguf"), inhalt);
}
