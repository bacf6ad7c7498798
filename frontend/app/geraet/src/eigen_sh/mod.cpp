#include "eigen_sh/mod.hpp"

#include "eigen_sh/befehle.hpp"
#include "eigen_sh/muster.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

extern char** environ;

namespace eigen_sh {

namespace fs = std::filesystem;

// ---- state ----

bool ShellZustand::halt_pruefen() {
    if (ablauf.art == Ablauf::Gestoppt)
        return true;
    if (std::chrono::steady_clock::now() >= frist) {
        zeitlimit->exchange(true);
        ablauf = {Ablauf::Gestoppt, 0};
        return true;
    }
    if (abbruch->load()) {
        ablauf = {Ablauf::Gestoppt, 0};
        return true;
    }
    for (const auto& h : job_halt)
        if (h->load()) {
            ablauf = {Ablauf::Gestoppt, 0};
            return true;
        }
    return false;
}

bool grenze_pruefen(ShellZustand& z, Puffer& aus) {
    if (aus.size() <= PUFFER_GRENZE)
        return false;
    if (auto* datei = z.ausgabe_datei(aus)) {
        datei_leeren(*datei, aus);
        return false;
    }
    aus.resize(PUFFER_GRENZE);
    if (z.ablauf.art != Ablauf::Gestoppt)
        z.ablauf = {Ablauf::Exit, STATUS_ROHR_ZU};
    return true;
}

void fehler_grenze_pruefen(ShellZustand& z, Puffer& err) {
    if (err.size() <= PUFFER_GRENZE)
        return;
    if (auto* datei = z.ausgabe_datei(err))
        datei_leeren(*datei, err);
    else
        err.resize(PUFFER_GRENZE);
}

ShellZustand::AusgabeDatei* ShellZustand::ausgabe_datei(const Puffer& puffer) {
    for (auto it = ausgabe_dateien.rbegin(); it != ausgabe_dateien.rend(); ++it)
        if (it->puffer == &puffer)
            return &*it;
    return nullptr;
}

ShellZustand ShellZustand::klonen() const {
    ShellZustand kopie = *this;
    kopie.jobs.clear();
    return kopie;
}

bool ShellZustand::job_starten(const UndOderListe& u, Puffer& err) {
    // Threads of jobs that have ended go now, so a loop that starts many holds only those running;
    // their output and status stay for `wait`.
    for (const auto& j : jobs)
        if (j->fertig.load() && j->faden.joinable())
            j->faden.join();
    auto job = std::make_shared<Hintergrundjob>();
    job->nummer = letzter_job + 1;
    job->liste = u;
    job->liste.hintergrund = false;
    ShellZustand kopie = klonen();
    kopie.job_halt.push_back(job->halt);
    kopie.bedingung_tiefe = 0;
    // The caller's pending messages and the captures it sends to files stay with the caller.
    kopie.fehler_puffer.clear();
    kopie.ausgabe_dateien.clear();
    try {
        job->faden = std::jthread([j = job.get(), kopie = std::move(kopie)]() mutable {
            ShellEingabe ein; // no input, as for a list started beside others without job control
            try {
                int32_t st = und_oder_ausfuehren(kopie, j->liste, ein, j->aus, j->err).status;
                kopie.alle_jobs_abwarten(j->aus, j->err);
                if (kopie.ablauf.art == Ablauf::Exit)
                    st = kopie.ablauf.wert;
                // Ended by `kill`: the status a program ended by SIGTERM has.
                if (kopie.ablauf.art == Ablauf::Gestoppt && j->halt->load())
                    st = 128 + 15;
                j->status = st;
            } catch (const std::bad_alloc&) {
                j->aus.clear();
                j->err += "sh: zu wenig Speicher\n";
                j->status = 2;
            }
            j->fertig.store(true);
        });
    } catch (const std::system_error& e) {
        err += std::string("sh: Hintergrund: ") + e.what() + "\n";
        return false;
    }
    letzter_job = job->nummer;
    jobs.push_back(std::move(job));
    return true;
}

int32_t ShellZustand::job_abwarten(size_t index, Puffer& aus, Puffer& err) {
    std::shared_ptr<Hintergrundjob> job = std::move(jobs[index]);
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(index));
    if (job->faden.joinable())
        job->faden.join();
    aus += job->aus;
    err += job->err;
    grenze_pruefen(*this, aus);
    fehler_grenze_pruefen(*this, err);
    return job->status;
}

void ShellZustand::alle_jobs_abwarten(Puffer& aus, Puffer& err) {
    while (!jobs.empty())
        job_abwarten(0, aus, err);
}

std::optional<size_t> ShellZustand::job_finden(const std::string& name) const {
    std::string_view n = name;
    if (n.starts_with('%'))
        n.remove_prefix(1);
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int32_t nummer = std::stoi(std::string(n));
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i]->nummer == nummer)
            return i;
    return std::nullopt;
}

void ShellZustand::variable_setzen(const std::string& name, const std::string& wert) {
    auto [it, neu] = variablen.insert_or_assign(name, wert);
    (void)it;
    if (neu)
        lokal.insert(name);
}

const std::string* ShellZustand::variable(const std::string& name) const {
    auto it = variablen.find(name);
    return it == variablen.end() ? nullptr : &it->second;
}

bool ShellZustand::verboten(const std::vector<std::string>& woerter, Puffer& err) const {
    if (!pruefung || woerter.empty())
        return false;
    auto nein = (*pruefung)(woerter);
    if (!nein)
        return false;
    err += "sh: " + woerter[0] + ": " + *nein + "\n";
    return true;
}

std::string text_aus_bytes(const std::string& bytes) {
    for (unsigned char c : bytes)
        if (c >= 0x80)
            return muster::zu_utf8(muster::zu_u32(bytes));
    return bytes;
}

std::string pfad_text(const fs::path& pfad) {
    std::string t = text_aus_bytes(pfad.string());
    while (t.rfind("\\\\?\\", 0) == 0)
        t.erase(0, 4);
    for (char& c : t)
        if (c == '\\')
            c = '/';
    return t;
}

std::string fehler_text(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory)
        return "Datei oder Ordner nicht gefunden";
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return "keine Berechtigung";
    if (ec == std::errc::file_exists)
        return "existiert schon";
    return ec.message();
}

ShellZustand zustand_neu(const fs::path& ordner, const ShellOptionen& optionen) {
    ShellZustand z;
    std::vector<std::string> prozess;
    if (!optionen.umgebung)
        for (char** e = environ; e && *e; ++e)
            prozess.emplace_back(*e);
    for (const std::string& eintrag : optionen.umgebung ? *optionen.umgebung : prozess) {
        size_t gleich = eintrag.find('=');
        if (gleich == std::string::npos || gleich == 0)
            continue;
        std::string name = eintrag.substr(0, gleich);
        if (name.size() == 4) {
            std::string gross = name;
            for (char& c : gross)
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 32);
            if (gross == "PATH")
                name = "PATH";
        }
        z.variablen[text_aus_bytes(name)] = text_aus_bytes(eintrag.substr(gleich + 1));
    }
    if (optionen.pfad)
        z.variablen["PATH"] = text_aus_bytes(*optionen.pfad);
    if (!z.variablen.count("HOME") && z.variablen.count("USERPROFILE"))
        z.variablen["HOME"] = z.variablen["USERPROFILE"];
    z.variablen["PWD"] = pfad_text(ordner);
    // A limit beyond a century is treated as a century, so the deadline stays representable.
    uint64_t sekunden =
        optionen.zeitlimit_s == 0 ? 3600 : std::min<uint64_t>(optionen.zeitlimit_s, 3155760000ULL);
    z.frist = std::chrono::steady_clock::now() + std::chrono::seconds(sekunden);
    z.abbruch = optionen.abbruch ? optionen.abbruch : std::make_shared<std::atomic<bool>>(false);
    z.zeitlimit = std::make_shared<std::atomic<bool>>(false);
    z.pruefung = optionen.pruefung;
    z.ordner = ordner;
    return z;
}

namespace {

void errexit_anwenden(ShellZustand& z, const UndOderStatus& s) {
    if (s.status != 0 && z.errexit && z.bedingung_tiefe == 0 && s.geeignet && z.ablauf.art == Ablauf::Normal)
        z.ablauf = {Ablauf::Exit, s.status};
}

// Flow after a loop body: true when the loop goes on.
bool schleife_weiter(ShellZustand& z) {
    switch (z.ablauf.art) {
    case Ablauf::Normal:
        return true;
    case Ablauf::Continue:
        if (z.ablauf.wert <= 1) {
            z.ablauf = {};
            return true;
        }
        --z.ablauf.wert;
        return false;
    case Ablauf::Break:
        if (z.ablauf.wert <= 1)
            z.ablauf = {};
        else
            --z.ablauf.wert;
        return false;
    default:
        return false;
    }
}

struct TiefeAnheben {
    int32_t& wert;
    explicit TiefeAnheben(int32_t& w) : wert(w) { ++wert; }
    ~TiefeAnheben() { --wert; }
};

int32_t einfach_ausfuehren(ShellZustand& z, const Einfach& e, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    z.ersetzung_status = 0;
    std::vector<std::string> felder;
    for (const auto& w : e.woerter) {
        auto f = wort_felder(z, w);
        for (auto& t : f)
            felder.push_back(std::move(t));
    }
    Zuweisungen zuw;
    for (const auto& zw : e.zuweisungen)
        zuw.emplace_back(zw.name, wort_text(z, zw.wert.teile));
    err += z.fehler_puffer;
    z.fehler_puffer.clear();
    if (z.ablauf.art == Ablauf::Gestoppt || z.halt_pruefen())
        return -1;
    if (!felder.empty()) {
        int32_t st = z.befehl_verteilen(felder, zuw, ein, aus, err);
        if (grenze_pruefen(z, aus))
            return STATUS_ROHR_ZU;
        fehler_grenze_pruefen(z, err);
        return st;
    }
    for (auto& [name, wert] : zuw)
        z.variable_setzen(name, wert);
    return z.ersetzung_status;
}

int32_t fuer_ausfuehren(ShellZustand& z, const Fuer& f, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    std::vector<std::string> werte;
    if (f.werte) {
        for (const auto& w : *f.werte) {
            auto t = wort_felder(z, w);
            for (auto& s : t)
                werte.push_back(std::move(s));
        }
    } else {
        werte = z.parameter;
    }
    err += z.fehler_puffer;
    z.fehler_puffer.clear();
    int32_t status = 0;
    for (const auto& wert : werte) {
        if (z.ablauf.art == Ablauf::Gestoppt)
            break;
        if (z.halt_pruefen())
            return -1;
        z.variable_setzen(f.name, wert);
        status = liste_ausfuehren(z, f.rumpf, ein, aus, err);
        if (!schleife_weiter(z))
            break;
    }
    return status;
}

int32_t solange_ausfuehren(ShellZustand& z, const Solange& s, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    if (z.ablauf.art == Ablauf::Gestoppt)
        return -1;
    int32_t status = 0;
    for (;;) {
        if (z.halt_pruefen())
            return -1;
        int32_t bed = 0;
        {
            TiefeAnheben t(z.bedingung_tiefe);
            bed = liste_ausfuehren(z, s.bedingung, ein, aus, err);
        }
        if (z.ablauf.art != Ablauf::Normal) {
            if (!schleife_weiter(z))
                return z.ablauf.art == Ablauf::Gestoppt ? -1 : status;
            continue;
        }
        bool erfuellt = s.bedingung.empty() ? !s.bis : (s.bis ? bed != 0 : bed == 0);
        if (!erfuellt)
            return status;
        status = liste_ausfuehren(z, s.rumpf, ein, aus, err);
        if (z.ablauf.art == Ablauf::Exit)
            return status;
        if (!schleife_weiter(z))
            return z.ablauf.art == Ablauf::Gestoppt ? -1 : status;
    }
}

int32_t fall_ausfuehren(ShellZustand& z, const Fall& f, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    std::string subjekt = wort_text(z, f.wort.teile);
    for (const auto& zweig : f.zweige) {
        for (const auto& m : zweig.muster) {
            std::string muster_text;
            for (const auto& t : m.teile) {
                if (t.art == TeilArt::Text)
                    muster_text += t.text;
                else if (t.art == TeilArt::Parameter && !t.in_anfuehrung)
                    muster_text += wortteil_text(z, t);
                else
                    muster_text += muster::maskieren(wortteil_text(z, t));
            }
            if (muster::passt(muster_text, subjekt, false))
                return liste_ausfuehren(z, zweig.rumpf, ein, aus, err);
        }
    }
    return 0;
}

int32_t art_ausfuehren(ShellZustand& z, const BefehlArt& art, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    if (auto* e = std::get_if<Einfach>(&art))
        return einfach_ausfuehren(z, *e, ein, aus, err);
    if (auto* w = std::get_if<Wenn>(&art)) {
        for (const auto& [bed, rumpf] : w->zweige) {
            int32_t st = 0;
            {
                TiefeAnheben t(z.bedingung_tiefe);
                st = liste_ausfuehren(z, bed, ein, aus, err);
            }
            if (z.ablauf.art != Ablauf::Normal)
                return z.ablauf.art == Ablauf::Gestoppt ? -1 : st;
            if (bed.empty() || st == 0)
                return liste_ausfuehren(z, rumpf, ein, aus, err);
        }
        if (w->sonst)
            return liste_ausfuehren(z, *w->sonst, ein, aus, err);
        return 0;
    }
    if (auto* f = std::get_if<Fuer>(&art))
        return fuer_ausfuehren(z, *f, ein, aus, err);
    if (auto* s = std::get_if<Solange>(&art))
        return solange_ausfuehren(z, *s, ein, aus, err);
    if (auto* g = std::get_if<Gruppe>(&art))
        return liste_ausfuehren(z, g->liste, ein, aus, err);
    if (auto* u = std::get_if<Unterschale>(&art)) {
        ShellZustand kopie = z.klonen();
        int32_t st = oberste_liste(kopie, u->liste, ein, aus, err);
        kopie.alle_jobs_abwarten(aus, err);
        if (kopie.ablauf.art == Ablauf::Gestoppt) {
            z.ablauf = {Ablauf::Gestoppt, 0};
            return -1;
        }
        if (kopie.ablauf.art == Ablauf::Exit)
            return kopie.ablauf.wert;
        return st;
    }
    return fall_ausfuehren(z, std::get<Fall>(art), ein, aus, err);
}

// Opens a redirection target for writing; -1 and the reason in `ec` on failure.
int oeffnen_schreiben(const fs::path& pfad, bool anhaengen, std::error_code& ec) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (anhaengen ? O_APPEND : O_TRUNC);
    return befehle::schreibend_oeffnen(pfad, flags, ec);
}

bool alles_schreiben(int fd, const std::string& daten) {
    size_t pos = 0;
    while (pos < daten.size()) {
        ssize_t n = ::write(fd, daten.data() + pos, daten.size() - pos);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        pos += static_cast<size_t>(n);
    }
    return true;
}

// While a redirected command runs, its captures that go to files are known to the state, so that
// they are written out past the bound instead of cut.
class AusgabeDateien {
  public:
    AusgabeDateien(ShellZustand& z, const int (&ziel)[3], const std::vector<int>& dateien, const Puffer& a,
                   const Puffer& f)
        : z_(z), alt_(z.ausgabe_dateien.size()) {
        if (ziel[1] >= 3)
            z.ausgabe_dateien.push_back({&a, dateien[static_cast<size_t>(ziel[1] - 3)]});
        if (ziel[2] >= 3)
            z.ausgabe_dateien.push_back({&f, dateien[static_cast<size_t>(ziel[2] - 3)]});
    }
    ~AusgabeDateien() { z_.ausgabe_dateien.resize(alt_); }
    AusgabeDateien(const AusgabeDateien&) = delete;
    AusgabeDateien& operator=(const AusgabeDateien&) = delete;
    int fehler() const {
        for (size_t i = alt_; i < z_.ausgabe_dateien.size(); ++i)
            if (z_.ausgabe_dateien[i].fehler)
                return z_.ausgabe_dateien[i].fehler;
        return 0;
    }

  private:
    ShellZustand& z_;
    size_t alt_;
};

bool ist_nul(const std::string& ziel) {
    if (ziel == "/dev/null")
        return true;
    if (ziel.size() != 3)
        return false;
    return (ziel[0] | 0x20) == 'n' && (ziel[1] | 0x20) == 'u' && (ziel[2] | 0x20) == 'l';
}

} // namespace

void datei_leeren(ShellZustand::AusgabeDatei& datei, Puffer& puffer) {
    if (!alles_schreiben(datei.fd, puffer) && !datei.fehler)
        datei.fehler = errno ? errno : EIO;
    puffer.clear();
}

int32_t liste_ausfuehren(ShellZustand& z, const Liste& l, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    int32_t status = 0;
    for (const auto& u : l) {
        if (z.ablauf.art != Ablauf::Normal)
            break;
        if (z.halt_pruefen())
            return -1;
        UndOderStatus s = und_oder_ausfuehren(z, u, ein, aus, err);
        status = s.status;
        z.letzter_status = status;
        errexit_anwenden(z, s);
    }
    return status;
}

int32_t oberste_liste(ShellZustand& z, const Liste& l, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    int32_t status = 0;
    for (const auto& u : l) {
        if (z.ablauf.art != Ablauf::Normal)
            break;
        if (std::chrono::steady_clock::now() >= z.frist) {
            z.zeitlimit->exchange(true);
            z.ablauf = {Ablauf::Gestoppt, 0};
            break;
        }
        if (z.abbruch->load()) {
            z.ablauf = {Ablauf::Gestoppt, 0};
            break;
        }
        UndOderStatus s = und_oder_ausfuehren(z, u, ein, aus, err);
        status = s.status;
        z.letzter_status = status;
        errexit_anwenden(z, s);
    }
    return status;
}

UndOderStatus und_oder_ausfuehren(ShellZustand& z, const UndOderListe& u, ShellEingabe& ein, Puffer& aus,
                                  Puffer& err) {
    if (u.hintergrund)
        return {z.job_starten(u, err) ? 0 : 1, false};
    if (u.weitere.empty()) {
        int32_t st = pipeline_ausfuehren(z, u.erste, ein, aus, err);
        return {st, !u.erste.negiert};
    }
    int32_t status = 0;
    {
        TiefeAnheben t(z.bedingung_tiefe);
        status = pipeline_ausfuehren(z, u.erste, ein, aus, err);
    }
    bool letzte_lief = false;
    bool letzte_negiert = false;
    for (size_t i = 0; i < u.weitere.size(); ++i) {
        if (z.ablauf.art != Ablauf::Normal)
            break;
        z.letzter_status = status;
        const bool und = u.weitere[i].und;
        const Pipeline& p = u.weitere[i].pipeline;
        bool laufen = und ? status == 0 : status != 0;
        if (!laufen)
            continue;
        bool ist_letzte = i + 1 == u.weitere.size();
        if (ist_letzte) {
            status = pipeline_ausfuehren(z, p, ein, aus, err);
            letzte_lief = true;
            letzte_negiert = p.negiert;
        } else {
            TiefeAnheben t(z.bedingung_tiefe);
            status = pipeline_ausfuehren(z, p, ein, aus, err);
        }
    }
    return {status, letzte_lief && !letzte_negiert};
}

int32_t pipeline_ausfuehren(ShellZustand& z, const Pipeline& p, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    if (p.negiert)
        ++z.bedingung_tiefe;
    int32_t status = 0;
    if (p.befehle.size() == 1) {
        status = befehl_ausfuehren(z, p.befehle[0], ein, aus, err);
    } else {
        int32_t letzter_fehler = 0;
        Puffer weiter;
        ShellEingabe zwischen;
        for (size_t i = 0; i < p.befehle.size(); ++i) {
            if (z.ablauf.art != Ablauf::Normal)
                break;
            Puffer ausgabe;
            ShellEingabe& eingabe = i == 0 ? ein : zwischen;
            if (i > 0) {
                zwischen.daten = std::move(weiter);
                zwischen.position = 0;
                zwischen.gegeben = true;
                weiter.clear();
            }
            status = befehl_ausfuehren(z, p.befehle[i], eingabe, ausgabe, err);
            if (z.ablauf.art == Ablauf::Exit)
                z.ablauf = {};
            if (status != 0)
                letzter_fehler = status;
            if (i + 1 == p.befehle.size()) {
                aus += ausgabe;
                if (grenze_pruefen(z, aus))
                    status = STATUS_ROHR_ZU;
            } else
                weiter = std::move(ausgabe);
        }
        if (z.pipefail && status == 0)
            status = letzter_fehler;
    }
    if (p.negiert) {
        --z.bedingung_tiefe;
        status = status == 0 ? 1 : 0;
    }
    z.letzter_status = status;
    return status;
}

int32_t befehl_ausfuehren(ShellZustand& z, const Befehl& b, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    if (z.ablauf.art == Ablauf::Gestoppt || z.halt_pruefen())
        return -1;
    if (b.umleitungen.empty()) {
        int32_t st = art_ausfuehren(z, b.art, ein, aus, err);
        z.letzter_status = st;
        return st;
    }
    // Output table: 0 caller's stdout, 1 caller's stderr, 2 discard, 3+k opened file k.
    int ziel[3] = {0, 0, 1};
    std::vector<int> dateien;
    auto schliessen = [&] {
        for (int fd : dateien)
            ::close(fd);
        dateien.clear();
    };
    std::optional<ShellEingabe> eingabe_neu;
    for (const auto& u : b.umleitungen) {
        switch (u.art) {
        case UmleitungsArt::Schreiben:
        case UmleitungsArt::Anhaengen: {
            std::string t = wort_text(z, u.ziel.teile);
            int eintrag;
            if (ist_nul(t)) {
                eintrag = 2;
            } else {
                std::error_code ec;
                int fd = oeffnen_schreiben(befehle::pfad_aufloesen(z.ordner, t),
                                           u.art == UmleitungsArt::Anhaengen, ec);
                if (fd < 0) {
                    err += "sh: " + t + ": " + fehler_text(ec) + "\n";
                    schliessen();
                    z.letzter_status = 1;
                    return 1;
                }
                dateien.push_back(fd);
                eintrag = 3 + static_cast<int>(dateien.size()) - 1;
            }
            if (u.fd == -1)
                ziel[1] = ziel[2] = eintrag;
            else if (u.fd == 1 || u.fd == 2)
                ziel[u.fd] = eintrag;
            break;
        }
        case UmleitungsArt::Verdoppeln:
            if ((u.fd == 1 || u.fd == 2) && (u.ziel_fd == 1 || u.ziel_fd == 2))
                ziel[u.fd] = ziel[u.ziel_fd];
            break;
        case UmleitungsArt::Lesen: {
            std::string t = wort_text(z, u.ziel.teile);
            ShellEingabe e;
            e.gegeben = true;
            if (t != "/dev/null") {
                std::error_code ec;
                fs::path pfad = befehle::pfad_aufloesen(z.ordner, t);
                befehle::datei_lesen(pfad, e.daten, ec);
                if (ec) {
                    err += "sh: " + t + ": " + fehler_text(ec) + "\n";
                    schliessen();
                    z.letzter_status = 1;
                    return 1;
                }
            }
            eingabe_neu = std::move(e);
            break;
        }
        case UmleitungsArt::HereDoc: {
            ShellEingabe e;
            e.gegeben = true;
            e.daten = wort_text(z, u.koerper.teile);
            eingabe_neu = std::move(e);
            break;
        }
        }
    }
    Puffer a, f;
    int32_t st = 0, schreibfehler = 0;
    {
        AusgabeDateien zu_dateien(z, ziel, dateien, a, f);
        st = art_ausfuehren(z, b.art, eingabe_neu ? *eingabe_neu : ein, a, f);
        schreibfehler = zu_dateien.fehler();
    }
    Puffer* erfasst[3] = {nullptr, &a, &f};
    for (int d = 1; d <= 2; ++d) {
        Puffer& p = *erfasst[d];
        int e = ziel[d];
        if (e == 0) {
            aus += p;
            if (grenze_pruefen(z, aus))
                st = STATUS_ROHR_ZU;
        } else if (e == 1) {
            err += p;
            fehler_grenze_pruefen(z, err);
        } else if (e >= 3 && !p.empty()) {
            if (!alles_schreiben(dateien[static_cast<size_t>(e - 3)], p))
                schreibfehler = errno;
        }
    }
    if (schreibfehler)
        err += "sh: Schreiben: " + std::error_code(schreibfehler, std::generic_category()).message() + "\n";
    schliessen();
    z.letzter_status = st;
    return st;
}

// ---- scripts inside a run ----

int32_t ShellZustand::text_ausfuehren(const std::string& text, ShellEingabe& eingabe, Puffer& aus,
                                      Puffer& err) {
    if (tiefe >= 41) {
        err += "sh: zu tief verschachtelt\n";
        return 2;
    }
    auto p = parser::skript_parsen(text);
    if (!p.ok()) {
        err += "sh: Syntaxfehler: " + p.fehler + "\n";
        return 2;
    }
    ++tiefe;
    int32_t st = oberste_liste(*this, *p.wert, eingabe, aus, err);
    --tiefe;
    return st;
}

int32_t ShellZustand::unterskript(const std::string& text, const std::string& name,
                                  std::vector<std::string> param, ShellEingabe& eingabe, Puffer& aus,
                                  Puffer& err) {
    if (tiefe >= 41) {
        err += "sh: zu tief verschachtelt\n";
        return 2;
    }
    auto p = parser::skript_parsen(text);
    if (!p.ok()) {
        err += name + ": Syntaxfehler: " + p.fehler + "\n";
        return 2;
    }
    ShellZustand kopie = klonen();
    kopie.parameter = std::move(param);
    kopie.tiefe = tiefe + 1;
    kopie.bedingung_tiefe = 0;
    int32_t st = oberste_liste(kopie, *p.wert, eingabe, aus, err);
    kopie.alle_jobs_abwarten(aus, err);
    if (kopie.ablauf.art == Ablauf::Gestoppt) {
        ablauf = {Ablauf::Gestoppt, 0};
        return -1;
    }
    if (kopie.ablauf.art == Ablauf::Exit)
        return kopie.ablauf.wert;
    return st;
}

// ---- entry ----

ShellErgebnis ausfuehren(const std::string& text, const fs::path& ordner, ShellOptionen optionen) {
    ShellZustand z = zustand_neu(ordner, optionen);
    Puffer aus, err;
    ShellEingabe ein;
    if (optionen.eingabe) {
        ein.daten = *optionen.eingabe;
        ein.gegeben = true;
    }
    ShellErgebnis erg;
    auto p = parser::skript_parsen(text);
    if (!p.ok()) {
        erg.fehler = "sh: Syntaxfehler: " + p.fehler + "\n";
        erg.code = 2;
        return erg;
    }
    int32_t st = 0;
    try {
        st = oberste_liste(z, *p.wert, ein, aus, err);
        // The script ends when the jobs it left running have ended; their output comes last.
        z.alle_jobs_abwarten(aus, err);
    } catch (const std::bad_alloc&) {
        // Output or data beyond the memory of the process ends the run with an error, not a crash.
        aus.clear();
        aus.shrink_to_fit();
        err += "sh: zu wenig Speicher\n";
        z.ablauf = {Ablauf::Exit, 2};
    }
    if (z.ablauf.art == Ablauf::Gestoppt)
        erg.code = -1;
    else if (z.ablauf.art == Ablauf::Exit)
        erg.code = z.ablauf.wert;
    else
        erg.code = st;
    erg.ausgabe = text_aus_bytes(aus);
    erg.fehler = text_aus_bytes(err);
    erg.zeitlimit = z.zeitlimit->load();
    return erg;
}

std::optional<DirekterAufruf> direkt_aufruf(const std::string& text, const fs::path& ordner,
                                            const std::optional<std::string>& pfad) {
    auto p = parser::skript_parsen(text);
    if (!p.ok() || p.wert->size() != 1)
        return std::nullopt;
    const UndOderListe& u = (*p.wert)[0];
    if (u.hintergrund || !u.weitere.empty() || u.erste.negiert || u.erste.befehle.size() != 1)
        return std::nullopt;
    const Befehl& b = u.erste.befehle[0];
    const auto* e = std::get_if<Einfach>(&b.art);
    if (!b.umleitungen.empty() || !e || !e->zuweisungen.empty())
        return std::nullopt;
    for (const auto& w : e->woerter)
        for (const auto& t : w.teile)
            if (t.art == TeilArt::Befehlsersetzung)
                return std::nullopt;
    ShellOptionen opt;
    opt.pfad = pfad;
    ShellZustand z = zustand_neu(ordner, opt);
    std::vector<std::string> felder;
    for (const auto& w : e->woerter)
        for (auto& f : wort_felder(z, w))
            felder.push_back(std::move(f));
    if (felder.empty() || befehle::ist_eingebaut(felder[0]))
        return std::nullopt;
    Aufloesung a = programm_finden(z, felder[0]);
    DirekterAufruf d;
    if (a.art == Aufloesung::Programm) {
        d.programm = a.pfad;
    } else if (a.art == Aufloesung::Interpreter) {
        d.programm = a.pfad;
        d.argumente = a.vorne;
    } else {
        return std::nullopt;
    }
    for (size_t i = 1; i < felder.size(); ++i)
        d.argumente.push_back(felder[i]);
    return d;
}

} // namespace eigen_sh
