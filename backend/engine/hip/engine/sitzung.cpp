// The session behind the flat interface: one loaded model, its run thread running the engine's entry
// with the load options as command line, the line channel between them, the unload, the status and
// card documents, the card probe and the step log.
#include "fehler.hpp"
#include "kanal.hpp"
#include "kern-lauf.hpp"
#include "kern-zustand.hpp"
#include "matrix.hpp"
#include "modellform.hpp"
#include "ressourcen.hpp"
#include "zeilen.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kern {

namespace {

std::mutex protokollSperre;
std::string protokollDatei;

std::string standardPfad() {
    const char* e = std::getenv("ZELTA_KERN_PROTOKOLL");
    if (e && *e)
        return e;
    const char* t = std::getenv("TEMP");
    return std::string(t && *t ? t : ".") + "/zelta-kern-ende.log";
}

bool ohneReset() {
    static const bool an = [] {
        const char* e = std::getenv("ZELTA_ENTLADEN_OHNE_RESET");
        return e && std::strtol(e, nullptr, 10) == 1;
    }();
    return an;
}

// A named step of the log: "beginnt" at creation, "fertig" with the elapsed time at the end.
class SchrittUhr {
  public:
    explicit SchrittUhr(std::string name)
        : name_(std::move(name)), anfang_(std::chrono::steady_clock::now()) {
        protokollZeile(name_, "beginnt");
    }
    ~SchrittUhr() {
        protokollZeile(
            name_, "fertig",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - anfang_).count());
    }

  private:
    std::string name_;
    std::chrono::steady_clock::time_point anfang_;
};

bool idGut(const char* id) {
    if (!id || !*id)
        return false;
    for (const char* p = id; *p; ++p)
        if (std::strchr(" \t\r\n\"\\", *p))
            return false;
    return true;
}

} // namespace

void protokollPfadSetzen(const std::string& pfad) {
    std::lock_guard l(protokollSperre);
    protokollDatei = pfad;
}

std::string schrittProtokollPfad() {
    std::lock_guard l(protokollSperre);
    if (protokollDatei.empty())
        protokollDatei = standardPfad();
    return protokollDatei;
}

void protokollZeile(const std::string& name, const std::string& text, double ms) {
    std::lock_guard l(protokollSperre);
    if (protokollDatei.empty())
        protokollDatei = standardPfad();
    if (protokollDatei == "aus")
        return;
    struct stat st {};
    const char* modus = stat(protokollDatei.c_str(), &st) == 0 && st.st_size > 1048576 ? "wb" : "ab";
    FILE* f = std::fopen(protokollDatei.c_str(), modus);
    if (!f)
        return;
    char zeit[32];
    const std::time_t jetzt = std::time(nullptr);
    std::tm lokal{};
    localtime_r(&jetzt, &lokal);
    std::strftime(zeit, sizeof zeit, "%Y-%m-%d %H:%M:%S", &lokal);
    if (ms >= 0)
        std::fprintf(f, "%s pid %d %s: %s nach %.1f ms\n", zeit, int(getpid()), name.c_str(), text.c_str(),
                     ms);
    else
        std::fprintf(f, "%s pid %d %s: %s\n", zeit, int(getpid()), name.c_str(), text.c_str());
    std::fflush(f);
    std::fclose(f);
}

struct Sitzung : Kanal {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> warteschlange;
    bool endeMerker = false;
    std::thread faden;
    std::atomic<int32_t> zustand{0};
    KernRueckruf rueckruf = nullptr;
    void* nutzer = nullptr;
    std::string modell;
    std::string fehlerText;
    int32_t fehlerCode = 0;
    int32_t wortschatz = 0;
    int32_t kontext = 4096;
    int32_t dienst = 1;
    std::vector<int32_t> karten;
    std::set<std::string> offen;
    uint64_t token = 0;
    uint64_t ungueltig = 0;

    void ereignis(int32_t art, const std::string& id, const int32_t* toks, int32_t n, int32_t code,
                  const std::string& text) {
        if (rueckruf)
            rueckruf(nutzer, art, id.c_str(), toks, n, code, text.c_str());
    }

    void anstellen(const std::string& zeile) {
        {
            std::lock_guard l(m);
            warteschlange.push_back(zeile);
        }
        cv.notify_all();
    }

    bool imWortschatz(const std::vector<int32_t>& t) {
        for (int32_t x : t)
            if (x < 0 || x >= wortschatz)
                return false;
        return true;
    }

    void schreiben(const std::string& zeile) override {
        const KernZeile k = zeileDeuten(zeile);
        switch (k.art) {
        case 1:
            if (!imWortschatz(k.toks)) {
                {
                    std::lock_guard l(m);
                    ++ungueltig;
                    warteschlange.push_back("ab " + k.id);
                }
                cv.notify_all();
                ereignis(5, k.id, nullptr, 0, 6,
                         "Kern lieferte ein Token ausserhalb des Wortschatzes - Anfrage abgebrochen");
                return;
            }
            {
                std::lock_guard l(m);
                token += k.toks.size();
            }
            ereignis(1, k.id, k.toks.empty() ? nullptr : k.toks.data(), int32_t(k.toks.size()), 0, "");
            return;
        case 2: {
            {
                std::lock_guard l(m);
                offen.erase(k.id);
            }
            ereignis(2, k.id, nullptr, 0, k.text == "fehler" ? 23 : 0, zeile);
            return;
        }
        case 3: {
            std::string name;
            const double ms = groessterAbstand(name);
            pruefStellenSchalten(false);
            protokollZeile("laden", "groesster Abstand zwischen zwei Pruef-Stellen endete bei: " + name, ms);
            zustand = 2;
            ereignis(3, "", nullptr, 0, 0, zeile);
            return;
        }
        case 4: {
            std::string id;
            {
                std::lock_guard l(m);
                if (!offen.empty()) {
                    id = *offen.begin();
                    offen.erase(offen.begin());
                }
            }
            if (!imWortschatz(k.toks)) {
                {
                    std::lock_guard l(m);
                    ++ungueltig;
                }
                ereignis(5, id, nullptr, 0, 6, "Kern lieferte ein Token ausserhalb des Wortschatzes");
                return;
            }
            {
                std::lock_guard l(m);
                token += k.toks.size();
            }
            if (!k.toks.empty())
                ereignis(1, id, k.toks.data(), int32_t(k.toks.size()), 0, "");
            ereignis(2, id, nullptr, 0, k.text == "fehler" ? 23 : 0, zeile);
            return;
        }
        }
        ereignis(4, k.id, nullptr, 0, 0, zeile);
    }

    bool lesen(std::string& zeile) override {
        std::unique_lock l(m);
        cv.wait(l, [&] { return !warteschlange.empty() || endeMerker; });
        if (warteschlange.empty())
            return false;
        zeile = std::move(warteschlange.front());
        warteschlange.pop_front();
        return true;
    }

    void schliessen() override {
        {
            std::lock_guard l(m);
            endeMerker = true;
        }
        cv.notify_all();
    }
};

namespace {

// The run: the entry with the option lines as command line, then the cards brought to rest.
void sitzungLauf(Sitzung* s, std::vector<std::string> zeilen) {
    int32_t code = 0;
    std::string text;
    try {
        {
            GgufModell m = ggufOeffnen(s->modell);
            const Modellform f = hyperparameterLesen(m);
            std::lock_guard l(s->m);
            s->wortschatz = f.nVok;
        }
        std::vector<std::string> args = {"zelta-kern"};
        args.insert(args.end(), zeilen.begin(), zeilen.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int r = zeltaKernLauf(int(args.size()), argv.data());
        if (r == 2) {
            code = 20;
            text = "Kern lehnt die Optionen ab (siehe Protokoll)";
        } else if (r != 0) {
            code = 23;
            text = "Lauf mit Fehler beendet";
        }
    } catch (const Abbruch& a) {
        code = a.code;
        text = a.text;
    } catch (const std::bad_alloc&) {
        code = 21;
        text = "Arbeitsspeicher reicht nicht";
    } catch (const std::exception& e) {
        code = 9;
        text = e.what();
    } catch (...) {
        code = 21;
        text = "unbekannte Ausnahme im Kern";
    }
    abbruchMerkerSetzen(false);
    std::string name;
    const double luecke = groessterAbstand(name);
    pruefStellenSchalten(false);
    if (luecke > 0)
        protokollZeile("kern-lauf", "groesster Abstand zwischen zwei Pruef-Stellen endete bei: " + name,
                       luecke);
    if (code == 11 && s->zustand == 3) {
        protokollZeile("kern-lauf", "Laden abgebrochen (Entladen verlangt)");
        code = 0;
        text.clear();
    }
    protokollZeile("kern-lauf", code == 0 ? "zurueck ohne Fehler" : "zurueck mit Fehler: " + text);
    for (int32_t k : s->karten) {
        SchrittUhr u("karte " + std::to_string(k) + " fertig rechnen lassen");
        if (hipSetDevice(k) == hipSuccess)
            hipDeviceSynchronize();
    }
    {
        SchrittUhr u("bremse stoppen, gepinnte puffer freigeben");
        const int vorher = registerZaehlen();
        kern_lauf::hostPufferFreigeben();
        const int fehl = hostAlleFreigeben(nullptr);
        std::fprintf(stderr, "zelta-kern: %d gepinnte Host-Puffer freigegeben\n",
                     vorher - registerZaehlen() - fehl);
    }
    if (!ohneReset()) {
        for (int32_t k : s->karten) {
            SchrittUhr u("karte " + std::to_string(k) + " zuruecksetzen");
            if (hipSetDevice(k) == hipSuccess)
                if (hipError_t f = hipDeviceReset(); f != hipSuccess)
                    std::fprintf(stderr, "zelta-kern: hipDeviceReset Karte %d: %s\n", k,
                                 hipGetErrorString(f));
        }
        registerVergessen();
    } else {
        int nichtFrei = 0;
        for (int32_t k : s->karten) {
            SchrittUhr u("karte " + std::to_string(k) + " einzeln freigeben");
            nichtFrei += karteFreigeben(k, nullptr);
        }
        {
            SchrittUhr u("host-puffer einzeln freigeben");
            nichtFrei += hostAlleFreigeben(nullptr);
        }
        char zeile[160];
        std::snprintf(zeile, sizeof zeile,
                      "ohne Zuruecksetzen: nicht freigegeben %d, in der Liste noch %d (Ziel 0 / 0)",
                      nichtFrei, registerZaehlen());
        protokollZeile("anlagen", zeile);
        std::fprintf(stderr, "zelta-kern: %s\n", zeile);
    }
    kern_gemv::bfAbmelden();
    if (code != 0) {
        {
            std::lock_guard l(s->m);
            s->fehlerCode = code;
            s->fehlerText = text;
        }
        {
            std::lock_guard l(kernZustand().sperre);
            kernZustand().letzterFehler = text;
        }
        s->zustand = 4;
        s->ereignis(5, "", nullptr, 0, code, text);
    } else if (s->zustand != 3) {
        s->zustand = 0;
    }
    s->ereignis(6, "", nullptr, 0, code, text);
}

// Waits for a finished session's thread and destroys it; the caller holds kernSperre.
void sitzungAbbauen(KernZustand& z) {
    if (z.sitzung->faden.joinable())
        z.sitzung->faden.join();
    kanalSetzen(nullptr);
    delete z.sitzung;
    z.sitzung = nullptr;
}

std::vector<std::string> zeilenTeilen(const std::string& text) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p <= text.size()) {
        size_t e = text.find('\n', p);
        std::string z = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? text.size() + 1 : e + 1;
        if (!z.empty() && z.back() == '\r')
            z.pop_back();
        if (!z.empty())
            v.push_back(std::move(z));
    }
    return v;
}

} // namespace

} // namespace kern

using kern::KernZustand;
using kern::Sitzung;

extern "C" {

int32_t kern_laden(const char* optionen, const double* basisGB, int32_t anzahl, KernRueckruf rueckruf,
                   void* nutzer) {
    try {
        if (!optionen || !*optionen)
            return 20;
        std::vector<std::string> zeilen = kern::zeilenTeilen(optionen);
        if (zeilen.size() % 2 != 0)
            return 20;
        KernZustand& z = kern::kernZustand();
        std::lock_guard l(z.sperre);
        if (z.sitzung) {
            const int32_t st = z.sitzung->zustand;
            if (st >= 1 && st <= 3)
                return 10;
            kern::sitzungAbbauen(z);
        }
        auto s = std::make_unique<Sitzung>();
        s->rueckruf = rueckruf ? rueckruf : z.rueckruf;
        s->nutzer = rueckruf ? nutzer : z.nutzer;
        bool kartenGesehen = false;
        for (size_t i = 0; i < zeilen.size(); i += 2) {
            const std::string& k = zeilen[i];
            const std::string& w = zeilen[i + 1];
            if (k == "--modell")
                s->modell = w;
            else if (k == "--dienst")
                s->dienst = std::atoi(w.c_str());
            else if (k == "--ctx")
                s->kontext = std::atoi(w.c_str());
            else if (k == "--karten") {
                kartenGesehen = true;
                s->karten.clear();
                size_t p = 0;
                while (p <= w.size()) {
                    size_t e = w.find(',', p);
                    const std::string t = w.substr(p, e == std::string::npos ? std::string::npos : e - p);
                    if (!t.empty())
                        s->karten.push_back(std::atoi(t.c_str()));
                    if (e == std::string::npos)
                        break;
                    p = e + 1;
                }
            }
        }
        bool gut = !s->modell.empty() && s->dienst >= 1 && s->dienst <= 3 && s->kontext > 0 &&
                   kartenGesehen && !s->karten.empty() && s->karten.size() <= 16;
        for (int32_t c : s->karten)
            gut = gut && c >= 0 && c <= 15;
        if (!gut)
            return 20;
        kern::bibliotheksModusSetzen(true);
        kern::wacheSchalten(true);
        for (int j = 0; j < 16; ++j)
            kern::wacheFremdSetzen(j, basisGB && j < anzahl && basisGB[j] > 0 ? basisGB[j] * 1e9 : 0);
        kern::abbruchMerkerSetzen(false);
        kern::pruefStellenSchalten(true);
        Sitzung* roh = s.release();
        kern::kanalSetzen(roh);
        roh->zustand = 1;
        z.sitzung = roh;
        z.letzterFehler.clear();
        try {
            roh->faden = std::thread(kern::sitzungLauf, roh, std::move(zeilen));
        } catch (...) {
            kern::kanalSetzen(nullptr);
            z.sitzung = nullptr;
            delete roh;
            return 21;
        }
        return 0;
    } catch (...) {
        return 21;
    }
}

int32_t kern_anfrage(const char* id, int32_t maxNeu, const int32_t* toks, int32_t anzahl,
                     const char* zusatz) {
    try {
        if (!kern::idGut(id))
            return 20;
        const std::string extra = zusatz ? zusatz : "";
        if (extra.find_first_of("\r\n") != std::string::npos)
            return 20;
        KernZustand& z = kern::kernZustand();
        std::lock_guard l(z.sperre);
        Sitzung* s = z.sitzung;
        if (!s || s->zustand != 2)
            return 10;
        int32_t wortschatz, kontext;
        {
            std::lock_guard sl(s->m);
            wortschatz = s->wortschatz;
            kontext = s->kontext;
        }
        const kern::Pruefung p = kern::tokenPruefen(toks, anzahl, wortschatz, kontext, maxNeu);
        if (p.code != 0) {
            z.letzterFehler = p.text;
            return p.code;
        }
        const bool einzeln = s->dienst == 1;
        if (einzeln && !extra.empty())
            return 20;
        {
            std::lock_guard sl(s->m);
            if ((einzeln && !s->offen.empty()) || s->offen.count(id))
                return 10;
            s->offen.insert(id);
        }
        s->anstellen(kern::anfrageZeile(einzeln, id, maxNeu, toks, anzahl, extra));
        return 0;
    } catch (...) {
        return 21;
    }
}

int32_t kern_abbrechen(const char* id) {
    try {
        if (!kern::idGut(id))
            return 20;
        KernZustand& z = kern::kernZustand();
        std::lock_guard l(z.sperre);
        Sitzung* s = z.sitzung;
        if (!s || s->zustand != 2 || s->dienst == 1)
            return 10;
        s->anstellen(std::string("ab ") + id);
        return 0;
    } catch (...) {
        return 21;
    }
}

int32_t kern_entladen() {
    try {
        KernZustand& z = kern::kernZustand();
        Sitzung* s;
        int32_t vorher;
        {
            std::lock_guard l(z.sperre);
            s = z.sitzung;
            if (!s)
                return 0;
            vorher = s->zustand;
            if (vorher == 3)
                return 10;
            if (vorher != 4)
                s->zustand = 3;
        }
        {
            kern::SchrittUhr gesamt("entladen gesamt");
            if (vorher == 1) {
                kern::abbruchMerkerSetzen(true);
                kern::protokollZeile("entladen", "mitten im Laden: Abbruch-Merker gesetzt");
            }
            {
                kern::SchrittUhr u("eingabe schliessen");
                s->anstellen("ende");
                s->schliessen();
            }
            {
                kern::SchrittUhr u("kern-faden abwarten");
                if (s->faden.joinable())
                    s->faden.join();
            }
            kern::abbruchMerkerSetzen(false);
            kern::SchrittUhr u("sitzung abbauen");
            std::lock_guard l(z.sperre);
            kern::sitzungAbbauen(z);
        }
        return 0;
    } catch (...) {
        return 21;
    }
}

int32_t kern_zustand_json(char* puffer, int32_t laenge) {
    try {
        KernZustand& z = kern::kernZustand();
        std::lock_guard l(z.sperre);
        Sitzung* s = z.sitzung;
        char zahl[200];
        std::string d;
        if (!s) {
            d = "{\"zustand\":0,\"modell\":\"\",\"karten\":[],\"offen\":0,\"token\":0,\"ungueltig\":0,"
                "\"fehler\":0,"
                "\"fehlerText\":\"" +
                kern::jsonText(z.letzterFehler) + "\"}";
        } else {
            std::lock_guard sl(s->m);
            std::snprintf(zahl, sizeof zahl, "{\"zustand\":%d,\"modell\":\"", int(s->zustand));
            d = zahl + kern::jsonText(s->modell);
            std::snprintf(zahl, sizeof zahl, "\",\"wortschatz\":%d,\"kontext\":%d,\"karten\":[",
                          s->wortschatz, s->kontext);
            d += zahl;
            for (size_t i = 0; i < s->karten.size(); ++i) {
                const int k = s->karten[i];
                std::snprintf(zahl, sizeof zahl, "%s{\"hip\":%d,\"eigenGB\":%.3f,\"spitzeGB\":%.3f}",
                              i ? "," : "", k, kern::eigeneBytes(k) / 1e9, kern::spitzeBytes(k) / 1e9);
                d += zahl;
            }
            std::snprintf(zahl, sizeof zahl,
                          "],\"offen\":%d,\"token\":%llu,\"ungueltig\":%llu,\"fehler\":%d,",
                          int(s->offen.size()), static_cast<unsigned long long>(s->token),
                          static_cast<unsigned long long>(s->ungueltig), s->fehlerCode);
            d += zahl;
            d += "\"fehlerText\":\"" + kern::jsonText(s->fehlerText) + "\"}";
        }
        return kern::textKopieren(d, puffer, laenge) ? 0 : 22;
    } catch (...) {
        return 21;
    }
}

int32_t kern_schliessen(void* griff) {
    KernZustand& z = kern::kernZustand();
    {
        std::lock_guard l(z.sperre);
        if (!z.offen || griff != &z.offen)
            return 20;
    }
    {
        kern::SchrittUhr u("schliessen gesamt");
        if (const int32_t r = kern_entladen(); r != 0)
            return r;
    }
    std::lock_guard l(z.sperre);
    z.offen = false;
    z.rueckruf = nullptr;
    z.nutzer = nullptr;
    z.planGB = 23.4;
    kern::wacheGBSetzen(23.9);
    return 0;
}

int32_t kern_karten_json(char* puffer, int32_t laenge, int32_t pauseMs) {
    try {
        struct Messung {
            int k;
            size_t gesamt, frei1, frei2;
        };
        std::vector<Messung> karten;
        int n = 0;
        if (hipGetDeviceCount(&n) == hipSuccess)
            for (int k = 0; k < n; ++k) {
                size_t frei = 0, gesamt = 0;
                if (hipSetDevice(k) == hipSuccess && hipMemGetInfo(&frei, &gesamt) == hipSuccess)
                    karten.push_back({k, gesamt, frei, 0});
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs < 1 ? 250 : pauseMs));
        std::string d = "{\"karten\":[";
        bool erst = true;
        for (Messung& m : karten) {
            size_t frei = 0, gesamt = 0;
            if (hipSetDevice(m.k) != hipSuccess || hipMemGetInfo(&frei, &gesamt) != hipSuccess)
                continue;
            m.frei2 = frei;
            int bus = -1;
            if (hipDeviceGetAttribute(&bus, hipDeviceAttributePciBusId, m.k) != hipSuccess || bus < 0)
                continue;
            hipDeviceProp_t prop{};
            std::string name;
            if (hipGetDeviceProperties(&prop, m.k) == hipSuccess)
                name = std::string(prop.name).substr(0, 127);
            const double f1 = double(m.frei1) / 1e9, f2 = double(m.frei2) / 1e9;
            char e[512];
            std::snprintf(e, sizeof e,
                          "%s{\"hip\":%d,\"bus\":%d,\"name\":\"%s\",\"gesamtGB\":%.3f,\"frei1GB\":%.3f,"
                          "\"frei2GB\":%.3f,"
                          "\"ruhig\":%s,\"eigenGB\":%.3f}",
                          erst ? "" : ",", m.k, bus, kern::jsonText(name).c_str(), double(m.gesamt) / 1e9, f1,
                          f2, std::fabs(f1 - f2) <= 0.2 ? "true" : "false", kern::eigeneBytes(m.k) / 1e9);
            d += e;
            erst = false;
        }
        char schluss[80];
        std::snprintf(schluss, sizeof schluss, "],\"wacheGB\":%.1f,\"planGB\":%.1f}", 23.9, kern::planGB());
        d += schluss;
        return kern::textKopieren(d, puffer, laenge) ? 0 : 22;
    } catch (const std::bad_alloc&) {
        return 21;
    } catch (...) {
        return 21;
    }
}

int32_t kern_karte_probe(int32_t karte, int32_t megabyte, double belegtGB, char* puffer, int32_t laenge) {
    if (!(belegtGB >= 0 && belegtGB <= 1024) || karte > 15 || karte < 0 || megabyte < 1 || megabyte > 1024)
        return 20;
    KernZustand& z = kern::kernZustand();
    {
        std::lock_guard l(z.sperre);
        if (z.sitzung && z.sitzung->zustand >= 1 && z.sitzung->zustand <= 3)
            return 10;
    }
    int n = 0;
    if (hipGetDeviceCount(&n) != hipSuccess || n == 0)
        return 1;
    if (karte >= n)
        return 20;
    size_t frei = 0, gesamt = 0;
    if (hipSetDevice(karte) != hipSuccess || hipMemGetInfo(&frei, &gesamt) != hipSuccess)
        return 8;
    const size_t bytes = size_t(megabyte) * 1048576;
    int32_t code = 0;
    std::string text;
    double ms = 0;
    void* d = nullptr;
    try {
        const double belegt = std::max(belegtGB * 1e9, double(gesamt - frei));
        if (!kern::passtUnterGrenze(belegt, double(bytes), 23.9)) {
            code = 5;
            text = "Probe kaeme ueber die Wache-Grenze";
        } else {
            std::vector<uint8_t> hin(bytes), zurueck(bytes, 0);
            uint32_t x = 2463534242u;
            for (uint8_t& b : hin) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = uint8_t(x);
            }
            const auto anfang = std::chrono::steady_clock::now();
            hipError_t f = kern::anlegen(&d, bytes);
            if (f == hipSuccess)
                f = hipMemcpy(d, hin.data(), bytes, hipMemcpyHostToDevice);
            if (f == hipSuccess)
                f = hipMemcpy(zurueck.data(), d, bytes, hipMemcpyDeviceToHost);
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - anfang).count();
            if (f != hipSuccess) {
                code = f == hipErrorOutOfMemory ? 5 : 8;
                text = std::string("HIP: ") + hipGetErrorString(f);
            } else if (hin != zurueck) {
                code = 2;
                text = "Daten kamen veraendert von der Karte zurueck";
            }
        }
    } catch (const std::bad_alloc&) {
        code = 21;
        text = "Arbeitsspeicher reicht nicht";
    } catch (...) {
        code = 21;
        text = "unbekannte Ausnahme bei der Karten-Probe";
    }
    if (d)
        kern::freigeben(d);
    if (code != 0)
        kern::letzterFehlerSetzen(text);
    char doc[512];
    std::snprintf(doc, sizeof doc,
                  "{\"hip\":%d,\"megabyte\":%d,\"gut\":%s,\"ms\":%.1f,\"freiGB\":%.3f,\"gesamtGB\":%.3f,"
                  "\"text\":\"%s\"}",
                  karte, megabyte, code == 0 ? "true" : "false", ms, double(frei) / 1e9, double(gesamt) / 1e9,
                  kern::jsonText(text).c_str());
    const bool passt = kern::textKopieren(doc, puffer, laenge);
    return code != 0 ? code : passt ? 0 : 22;
}

void kern_schnittstelle_fuellen(KernSchnittstelle* t) {
    *t = KernSchnittstelle{kern_version,          kern_fehlertext,    kern_letzter_fehler, kern_karten_json,
                           kern_messwerte_setzen, kern_token_pruefen, kern_laden,          kern_anfrage,
                           kern_abbrechen,        kern_entladen,      kern_zustand_json,   kern_oeffnen,
                           kern_schliessen,       kern_karte_probe,   kern_wache_setzen};
}
}
