// The engine's vision model watches a video: a helper script on the remote place fetches and
// measures it, writes the speech down and cuts the still frames of one section at a time; every
// section goes to the model with its frames and its spoken lines, and the answers are merged into
// one report. All of it runs as a background job that `befehl_status` shows.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

using nlohmann::json;

namespace werkzeuge::video_ansehen {

namespace {

constexpr const char* ORDNER = "video-ansehen";
constexpr const char* SKRIPT_PFAD = "video-ansehen/skript/video_ansehen.py";
constexpr const char* INTERPRETER = "/srv/kvt/werkzeug-venv/vod/bin/python";
constexpr uint64_t SCHRITT_HOECHSTENS_S = 28'800;
constexpr std::chrono::seconds JOB_GRENZE{28'800};
constexpr const char* SYSTEM =
    "Du bist ein genauer Video-Beobachter. Du bekommst Standbilder aus einem Abschnitt eines Videos und den "
    "gesprochenen Text. Antworte auf Deutsch, sachlich, ohne Vermutungen.";
constexpr const char* FRAGE_VORGABE = "Was passiert in diesem Abschnitt?";

constexpr std::string_view SKRIPT = R"PY(
# Zelta OS, Werkzeug video_ansehen: Video holen und ausmessen, Ton abschreiben, Standbilder je Abschnitt.
# Aufruf: video_ansehen.py info ART QUELLE ORDNER VON|- BIS|-
#         video_ansehen.py ton ORDNER
#         video_ansehen.py stueck ORDNER NR VON_S BIS_S BILDER_JE_S BREITE
#         video_ansehen.py weg ORDNER NR
# Jede Antwort ist eine Zeile "@@JSON@@" mit dem Ergebnis-Objekt; ein Fehler ist {"fehler": ...} mit Status 1.
import json, math, os, shutil, subprocess, sys

MAX_S = 6 * 3600
MODELL_ORDNER = "/srv/kvt/werkzeug-venv/vod/modelle"


class Fehler(Exception):
    pass


def melden(obj, code):
    sys.stdout.write("@@JSON@@" + json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    sys.exit(code)


def letzte_zeile(text):
    zeilen = [z for z in text.splitlines() if z.strip()]
    return zeilen[-1].strip()[:300] if zeilen else "unbekannt"


def laufen(args):
    lauf = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return lauf.returncode, lauf.stdout.decode("utf-8", "replace"), lauf.stderr.decode("utf-8", "replace")


def download_meldung(err):
    t = err.lower()
    if "private" in t or "ruzuzu" in t:
        return "Das Video ist privat. Ohne Anmeldung kann es nicht geholt werden."
    if "sign in" in t or "log in" in t or "members only" in t:
        return "Das Video braucht eine Anmeldung oder ist nur für Mitglieder."
    if "unsupported url" in t:
        return "Diese Adresse wird nicht unterstützt."
    if any(w in t for w in ("unavailable", "not available", "removed", "does not exist")):
        return "Das Video ist nicht verfügbar oder wurde gelöscht."
    return "yt-dlp Fehler: " + letzte_zeile(err)


def quelle_lesen(ordner):
    try:
        with open(os.path.join(ordner, "quelle.json"), encoding="utf-8") as f:
            q = json.load(f)
        float(q["von_s"]), float(q["bis_s"]), str(q["quelle"])
        return q
    except Exception:
        raise Fehler("Schritt info fehlt oder ist unlesbar.")


def info(art, quelle, ordner, von, bis):
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        raise Fehler("ffmpeg fehlt auf dem Rechner.")
    os.makedirs(ordner, exist_ok=True)
    titel = "Video"
    if art == "url":
        ytdlp = shutil.which("yt-dlp")
        if ytdlp is None:
            neben = os.path.join(os.path.dirname(sys.executable), "yt-dlp")
            ytdlp = neben if os.access(neben, os.X_OK) else None
        if ytdlp is None:
            raise Fehler("yt-dlp fehlt. Installation: /srv/kvt/werkzeug-venv/vod/bin/pip install yt-dlp")
        code, aus, err = laufen([ytdlp, "--no-playlist", "--no-warnings", "-f",
                                 "bv*[height<=720]+ba/b[height<=720]/b", "--merge-output-format", "mp4",
                                 "--no-simulate", "--print", "%(title)s",
                                 "-o", os.path.join(ordner, "video.%(ext)s"), quelle])
        if code != 0:
            raise Fehler(download_meldung(err))
        zeilen = [z.strip() for z in aus.splitlines() if z.strip()]
        titel = zeilen[-1] if zeilen else "Video"
        video = None
        for name in sorted(os.listdir(ordner)):
            if name.startswith("video.") and not name.endswith((".part", ".ytdl")):
                video = os.path.join(ordner, name)
                break
        if video is None:
            raise Fehler("Download lieferte keine Datei.")
    else:
        if not os.path.isfile(quelle):
            raise Fehler("Datei nicht gefunden: " + os.path.basename(quelle))
        video = os.path.abspath(quelle)
        titel = os.path.splitext(os.path.basename(quelle))[0]
    code, aus, _ = laufen(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height:format=duration", "-of", "json", video])
    try:
        d = json.loads(aus)
        dauer = float(d["format"]["duration"])
        strom = (d.get("streams") or [{}])[0]
        breite, hoehe = int(strom.get("width") or 0), int(strom.get("height") or 0)
    except Exception:
        dauer = 0.0
    if dauer <= 0:
        raise Fehler("Die Dauer des Videos ist nicht lesbar. Ist es ein Video?")
    if dauer > MAX_S:
        raise Fehler("Das Video ist länger als 6 Stunden.")
    von_s = 0.0 if von == "-" else max(0.0, float(von))
    bis_s = dauer if bis == "-" else min(float(bis), dauer)
    if von_s >= bis_s:
        raise Fehler("Der Zeitraum ist leer: „von“ liegt am oder nach dem Ende des Videos.")
    ergebnis = {"titel": titel, "quelle": video, "dauer_s": dauer, "breite": breite, "hoehe": hoehe,
                "von_s": von_s, "bis_s": bis_s}
    with open(os.path.join(ordner, "quelle.json"), "w", encoding="utf-8") as f:
        json.dump(ergebnis, f, ensure_ascii=False)
    return ergebnis


def ton(ordner):
    q = quelle_lesen(ordner)
    von_s, bis_s = float(q["von_s"]), float(q["bis_s"])
    wav = os.path.join(ordner, "ton.wav")
    code, _, _ = laufen(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", str(von_s), "-t", str(bis_s - von_s),
                         "-i", q["quelle"], "-vn", "-ac", "1", "-ar", "16000", wav])
    if code != 0 or not os.path.isfile(wav):
        return {"segmente": [], "hinweis": "kein Ton"}
    try:
        from faster_whisper import WhisperModel
    except Exception:
        return {"segmente": [], "hinweis": "faster-whisper fehlt, Abschrift ausgelassen"}
    try:
        modell = WhisperModel("small", device="cpu", compute_type="int8", cpu_threads=4,
                              download_root=MODELL_ORDNER)
        teile, _ = modell.transcribe(wav, vad_filter=True)
        segmente = [{"start": round(von_s + t.start, 1), "text": t.text.strip()} for t in teile if t.text.strip()]
    except Exception as e:
        return {"segmente": [], "hinweis": "Abschrift nicht möglich: " + str(e)[:160]}
    with open(os.path.join(ordner, "ton.json"), "w", encoding="utf-8") as f:
        json.dump(segmente, f, ensure_ascii=False)
    try:
        os.remove(wav)
    except OSError:
        pass
    return {"segmente": segmente}


def stueck(ordner, nr, von, bis, fps, breite):
    q = quelle_lesen(ordner)
    teil = os.path.join(ordner, "s%03d" % nr)
    shutil.rmtree(teil, ignore_errors=True)
    os.makedirs(teil)
    code, _, err = laufen(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "%.3f" % von, "-t", "%.3f" % (bis - von),
                           "-i", q["quelle"], "-an", "-vf", "fps=%s,scale=%d:-2" % (fps, breite), "-q:v", "4",
                           os.path.join(teil, "f_%03d.jpg")])
    bilder = sorted(n for n in os.listdir(teil) if n.endswith(".jpg"))
    if code != 0 or not bilder:
        raise Fehler("Standbilder nicht schneidbar: " + letzte_zeile(err))
    rate = float(fps)
    return {"nr": nr, "bilder": [{"datei": "s%03d/%s" % (nr, n), "t_s": round(von + i / rate, 2)}
                                 for i, n in enumerate(bilder)]}


def main():
    a = sys.argv[1:]
    befehl = a[0] if a else ""
    try:
        if befehl == "info":
            return info(a[1], a[2], a[3], a[4], a[5])
        if befehl == "ton":
            return ton(a[1])
        if befehl == "stueck":
            return stueck(a[1], int(a[2]), float(a[3]), float(a[4]), a[5], int(a[6]))
        if befehl == "weg":
            shutil.rmtree(os.path.join(a[1], "s%03d" % int(a[2])), ignore_errors=True)
            return {"ok": True}
    except (IndexError, ValueError):
        raise Fehler("Falsche Argumente.")
    raise Fehler("Aufruf: info | ton | stueck | weg")


try:
    melden(main(), 0)
except Fehler as f:
    melden({"fehler": str(f)}, 1)
)PY";

template <class T> using Oder = std::variant<T, std::string>;

template <class T> Oder<T> fehlschlag(std::string text) {
    return Oder<T>(std::in_place_index<1>, std::move(text));
}
Oder<std::string> erfolg(std::string text) {
    return Oder<std::string>(std::in_place_index<0>, std::move(text));
}

std::optional<std::string> text_feld(const json& a, const char* key) {
    if (a.is_object() && a.contains(key) && a[key].is_string())
        return a[key].get<std::string>();
    return std::nullopt;
}
std::optional<double> zahl(const json& a, const char* key) {
    if (a.is_object() && a.contains(key) && a[key].is_number())
        return a[key].get<double>();
    return std::nullopt;
}
std::optional<std::string> getrimmt(const json& a, const char* key) {
    auto t = text_feld(a, key);
    if (!t)
        return std::nullopt;
    std::string r(lib::trimmen_unicode(*t));
    if (r.empty())
        return std::nullopt;
    return r;
}

// Runs `arbeit` for 0 … n-1 with at most `p` held at once; results are released in order, so one
// that finishes early keeps its place until those before it are done.
template <class T>
std::vector<T> geordnet_parallel(size_t n, size_t p, const std::function<T(size_t)>& arbeit) {
    std::vector<T> aus;
    aus.reserve(n);
    std::deque<std::future<T>> offen;
    size_t naechster = 0;
    while (aus.size() < n) {
        while (naechster < n && offen.size() < p)
            offen.push_back(std::async(std::launch::async, arbeit, naechster++));
        aus.push_back(offen.front().get());
        offen.pop_front();
    }
    return aus;
}

std::string zahl_text(double wert) {
    return fmt::format("{}", wert);
}

// The report of one job, as the progress reporter hands it on.
using Melder = std::function<void(const std::string&)>;

struct Job {
    const Werkzeugumgebung* u = nullptr;
    modelle::ModellZugang zugang;
    std::string modell;
    std::string job_ordner;
    std::string titel;
    std::string frage;
    Videoplan plan;
    std::vector<std::pair<double, std::string>> abschrift;
    Melder melden;
    std::atomic<size_t> beantwortet{0};
};

AbschnittErgebnis abschnitt_ansehen(Job& job, size_t i) {
    const auto [a, b] = job.plan.abschnitte[i];
    AbschnittErgebnis e{i, a, b, "", false};
    auto zeile = zeile_ausfuehren(
        *job.u,
        python_zeile(SKRIPT_PFAD, fmt::format("stueck {} {} {:.3f} {:.3f} {} {}", job.job_ordner, i, a, b,
                                              zahl_text(job.plan.bilder_je_sekunde), job.plan.breite)));
    Oder<json> ergebnis =
        zeile.index() == 0 ? ergebnis_lesen(std::get<0>(zeile)) : fehlschlag<json>(std::get<1>(zeile));
    if (auto* f = std::get_if<std::string>(&ergebnis)) {
        e.text = fmt::format("(Abschnitt nicht auswertbar: {})", *f);
        return e;
    }
    const json& r = std::get<json>(ergebnis);
    std::vector<modelle::AnhangTeil> bilder;
    std::vector<double> zeiten;
    if (r.is_object() && r.contains("bilder") && r["bilder"].is_array()) {
        for (const auto& bild : r["bilder"]) {
            auto datei = text_feld(bild, "datei");
            if (!datei)
                continue;
            auto bytes = job.u->ort->bytes_lesen(fmt::format("{}/{}", job.job_ordner, *datei));
            if (bytes.index() != 0)
                continue;
            bilder.push_back({"image/jpeg", geheim::base64(std::get<0>(bytes))});
            zeiten.push_back(zahl(bild, "t_s").value_or(a));
        }
    }
    zeile_ausfuehren(*job.u, python_zeile(SKRIPT_PFAD, fmt::format("weg {} {}", job.job_ordner, i)));
    if (bilder.empty()) {
        e.text = "(Abschnitt ohne lesbare Bilder)";
        return e;
    }
    std::vector<std::pair<double, std::string>> gesprochen;
    for (const auto& s : job.abschrift)
        if (a <= s.first && s.first < b)
            gesprochen.push_back(s);
    modelle::ModellAnfrage anfrage;
    anfrage.modell = job.modell;
    anfrage.system = SYSTEM;
    anfrage.nachrichten.push_back(modelle::Nutzer{abschnitt_auftrag(
        i + 1, job.plan.abschnitte.size(), job.titel, a, b, zeiten, gesprochen, job.frage)});
    anfrage.anhang_teile = std::move(bilder);
    anfrage.denkstufe = "engine_aus";
    anfrage.max_tokens = 3000;
    auto antwort = modell_fragen(job.zugang, anfrage);
    const size_t n = ++job.beantwortet;
    job.melden(fmt::format("{} von {} Abschnitten angesehen (zuletzt {} bis {}) …", n,
                           job.plan.abschnitte.size(), zeit_lang(a), zeit_lang(b)));
    if (antwort.index() == 1) {
        e.text = fmt::format("(Abschnitt nicht beantwortet: {})", std::get<1>(antwort));
        return e;
    }
    e.text = std::get<0>(std::move(antwort));
    e.ok = true;
    return e;
}

Beschreibung gruppe_verdichten(const modelle::ModellZugang& zugang, const std::string& modell,
                               std::string_view titel, const std::vector<Beschreibung>& gruppe) {
    const std::string verbunden = beschreibungen_verbinden(gruppe);
    modelle::ModellAnfrage anfrage;
    anfrage.modell = modell;
    anfrage.system = SYSTEM;
    anfrage.nachrichten.push_back(modelle::Nutzer{fmt::format(
        "Das sind Beschreibungen aufeinanderfolgender Abschnitte eines Videos „{}“. Fasse sie zu EINER "
        "zusammenhängenden Beschreibung zusammen. Behalte alle Zeitmarken und alle wörtlich genannten Texte, "
        "Namen und Zahlen. Nichts erfinden.\n\n{}",
        titel, verbunden)});
    anfrage.denkstufe = "engine_aus";
    anfrage.max_tokens = 3000;
    auto antwort = modell_fragen(zugang, anfrage);
    return {gruppe.front().von, gruppe.back().bis, antwort.index() == 0 ? std::get<0>(antwort) : verbunden};
}

// The engine's model list: the given id, else a loaded model, else a loadable one (no mixture of
// experts); its context size within 4096 … 1000000.
Oder<std::pair<std::string, uint64_t>> modell_waehlen(const modelle::ModellZugang& zugang,
                                                      const std::optional<std::string>& gewuenscht) {
    modelle::HttpAnfrage anfrage;
    anfrage.methode = "GET";
    anfrage.url = zugang.basis + "/models";
    if (zugang.schluessel)
        anfrage.kopf.emplace_back("Authorization", "Bearer " + *zugang.schluessel);
    auto antwort = modelle::http_holen(anfrage, std::chrono::seconds(20));
    if (antwort.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return fehlschlag<std::pair<std::string, uint64_t>>(fmt::format(
            "Die Zelta Engine ist nicht erreichbar ({}). Läuft die Desktop-App auf dem PC mit der Engine?",
            antwort.fehler));
    json liste;
    try {
        liste = json::parse(antwort.koerper);
    } catch (const json::parse_error& f) {
        return fehlschlag<std::pair<std::string, uint64_t>>(
            fmt::format("Engine-Antwort unlesbar: {}", f.what()));
    }
    const json leer = json::array();
    const json& daten =
        liste.is_object() && liste.contains("data") && liste["data"].is_array() ? liste["data"] : leer;
    auto id_von = [](const json& e) {
        return e.is_object() && e.contains("id") && e["id"].is_string() ? e["id"].get<std::string>()
                                                                        : std::string();
    };
    auto flagge = [](const json& e, const char* key) {
        return e.is_object() && e.contains(key) && e[key].is_boolean() && e[key].get<bool>();
    };
    const json* wahl = nullptr;
    if (gewuenscht)
        for (const auto& e : daten)
            if (!wahl && e.is_object() && e.contains("id") && e["id"].is_string() && e["id"] == *gewuenscht)
                wahl = &e;
    for (const char* key : {"geladen", "ladbar"})
        for (const auto& e : daten)
            if (!wahl && flagge(e, key) && id_von(e).find("moe") == std::string::npos)
                wahl = &e;
    if (!wahl)
        return fehlschlag<std::pair<std::string, uint64_t>>("Die Engine hat kein ladbares Modell.");
    uint64_t kontext = 16384;
    if (wahl->contains("kontext") && (*wahl)["kontext"].is_object()) {
        const json& k = (*wahl)["kontext"];
        if (auto g = zahl_feld_lesen(k, "geladen"))
            kontext = *g;
        else if (auto s = zahl_feld_lesen(k, "standard"))
            kontext = *s;
    }
    kontext = std::clamp<uint64_t>(kontext, 4096, 1'000'000);
    return std::pair{id_von(*wahl), kontext};
}

Oder<std::string> ansehen(const Werkzeugumgebung& u, const modelle::ModellZugang& zugang, const json& a,
                          const video::Quelle& quelle, std::optional<uint64_t> von,
                          std::optional<uint64_t> bis, const std::string& id, const Melder& melden) {
    const auto start = std::chrono::steady_clock::now();
    Job job;
    job.u = &u;
    job.zugang = zugang;
    job.melden = melden;
    job.frage = getrimmt(a, "frage").value_or(FRAGE_VORGABE);
    const bool ton = !(a.is_object() && a.contains("ton") && a["ton"].is_boolean() && !a["ton"].get<bool>());
    const double fps = zahl(a, "bilder_je_sekunde").value_or(1);
    const double stueck_s = zahl(a, "stueck_s").value_or(25);
    const uint64_t breite = zahl_feld_lesen(a, "breite").value_or(448);
    const size_t p = std::clamp<uint64_t>(zahl_feld_lesen(a, "parallel").value_or(6), 1, 8);

    auto wahl = modell_waehlen(zugang, text_feld(a, "modell"));
    if (auto* f = std::get_if<std::string>(&wahl))
        return fehlschlag<std::string>(*f);
    const std::string modell = std::get<0>(wahl).first;
    const uint64_t kontext = std::get<0>(wahl).second;
    job.modell = modell;
    if (!u.ort)
        return fehlschlag<std::string>(
            "video_ansehen läuft nur auf der NODE oder unter Linux, nicht auf diesem Windows-Rechner.");
    job.job_ordner = fmt::format("{}/{}", ORDNER, id);
    if (auto s = zeile_ausfuehren(u, skript_zeile(job.job_ordner)); s.index() == 1)
        return s;

    melden("Video wird geholt und ausgemessen …");
    auto zeit = [](std::optional<uint64_t> s) { return s ? std::to_string(*s) : std::string("-"); };
    auto info_aus = schritt_abwarten(
        u, job.job_ordner, "info",
        python_zeile(SKRIPT_PFAD,
                     fmt::format("info {} {} {} {} {}", quelle.adresse ? "url" : "datei",
                                 shell_zitieren(quelle.text), job.job_ordner, zeit(von), zeit(bis))));
    if (info_aus.index() == 1)
        return info_aus;
    auto info = ergebnis_lesen(std::get<0>(info_aus));
    if (auto* f = std::get_if<std::string>(&info))
        return fehlschlag<std::string>(*f);
    const json& i = std::get<json>(info);
    const double dauer = zahl(i, "dauer_s").value_or(0);
    const uint64_t vb = zahl_feld_lesen(i, "breite").value_or(640);
    const uint64_t vh = zahl_feld_lesen(i, "hoehe").value_or(360);
    const double von_s = zahl(i, "von_s").value_or(0);
    const double bis_s = zahl(i, "bis_s").value_or(dauer);
    job.titel = text_feld(i, "titel").value_or("Video");
    if (bis_s - von_s > 21600)
        return fehlschlag<std::string>("Der Zeitraum ist länger als 6 Stunden.");

    job.plan = plan_machen(von_s, bis_s, static_cast<uint32_t>(std::min<uint64_t>(vb, UINT32_MAX)),
                           static_cast<uint32_t>(std::min<uint64_t>(vh, UINT32_MAX)), kontext, fps, stueck_s,
                           ton, static_cast<uint32_t>(std::min<uint64_t>(breite, UINT32_MAX)));
    const Videoplan& plan = job.plan;
    melden(fmt::format(
        "Plan: {} Abschnitte à {:.0f} s, {} Bilder je Abschnitt ({}×{}, {} Bild/s), rund {} Token je "
        "Abschnitt bei {} Token Kontext.",
        plan.abschnitte.size(), plan.abschnitt_s, plan.bilder_je_abschnitt, plan.breite, plan.hoehe,
        zahl_text(plan.bilder_je_sekunde), plan.token_je_abschnitt, kontext));

    if (ton) {
        melden("Ton wird abgeschrieben …");
        auto t =
            schritt_abwarten(u, job.job_ordner, "ton", python_zeile(SKRIPT_PFAD, "ton " + job.job_ordner));
        // Without speech the frames still tell the story.
        if (t.index() == 0)
            if (auto e = ergebnis_lesen(std::get<0>(t)); e.index() == 0) {
                const json& r = std::get<json>(e);
                if (r.is_object() && r.contains("segmente") && r["segmente"].is_array())
                    for (const auto& s : r["segmente"])
                        job.abschrift.emplace_back(zahl(s, "start").value_or(0),
                                                   text_feld(s, "text").value_or(""));
            }
    }

    melden(fmt::format("Abschnitte werden angesehen ({} zugleich) …", p));
    std::function<AbschnittErgebnis(size_t)> pass = [&job](size_t n) { return abschnitt_ansehen(job, n); };
    auto ergebnisse = geordnet_parallel(plan.abschnitte.size(), p, pass);
    const auto abschnitte_fertig = std::chrono::steady_clock::now();
    size_t fehlgeschlagen = 0;
    bool alle_ohne_verbindung = true;
    for (const auto& e : ergebnisse) {
        if (e.ok) {
            alle_ohne_verbindung = false;
            continue;
        }
        ++fehlgeschlagen;
        if (e.text.find("nicht erreichbar") == std::string::npos &&
            e.text.find("Verbindung") == std::string::npos)
            alle_ohne_verbindung = false;
    }
    if (!ergebnisse.empty() && fehlgeschlagen == ergebnisse.size() && alle_ohne_verbindung)
        return fehlschlag<std::string>(
            fmt::format("Die Engine antwortet nicht: {}", ergebnisse.front().text));
    melden(
        fmt::format("Alle {} Abschnitte angesehen, Antworten werden zusammengeführt …", ergebnisse.size()));

    std::optional<std::string> zusammenfassung;
    if (ergebnisse.size() >= 2) {
        std::vector<Beschreibung> b;
        for (const auto& e : ergebnisse)
            if (!e.text.starts_with("(Abschnitt"))
                b.push_back({e.von, e.bis, e.text});
        while (b.size() > 10) {
            const size_t gruppen = (b.size() + 9) / 10;
            std::function<Beschreibung(size_t)> verdichten = [&](size_t g) {
                std::vector<Beschreibung> gruppe(
                    b.begin() + static_cast<std::ptrdiff_t>(g * 10),
                    b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), g * 10 + 10)));
                return gruppe_verdichten(zugang, modell, job.titel, gruppe);
            };
            b = geordnet_parallel(gruppen, p, verdichten);
        }
        if (!b.empty()) {
            modelle::ModellAnfrage anfrage;
            anfrage.modell = modell;
            anfrage.system = SYSTEM;
            anfrage.nachrichten.push_back(modelle::Nutzer{fmt::format(
                "Das sind Beschreibungen aufeinanderfolgender Abschnitte eines Videos „{}“ ({} bis {}). "
                "Fasse das "
                "ganze Video zusammen: Ablauf in der Zeitfolge mit Zeitmarken, Wichtiges zuerst. Frage des "
                "Nutzers: "
                "{}\nNichts erfinden, nur was in den Beschreibungen steht.\n\n{}",
                job.titel, zeit_lang(von_s), zeit_lang(bis_s), job.frage, beschreibungen_verbinden(b))});
            anfrage.max_tokens = 3000;
            if (auto s = modell_fragen(zugang, anfrage); s.index() == 0)
                zusammenfassung = std::get<0>(std::move(s));
        }
    }

    auto sekunden = [](auto d) { return std::chrono::duration<double>(d).count(); };
    const double gesamt = sekunden(std::chrono::steady_clock::now() - start);
    const double teil = sekunden(abschnitte_fertig - start);
    std::string bericht =
        fmt::format("Video: {}\nZeitraum: {} bis {} ({} Abschnitte à {:.0f} s, Modell {}", job.titel,
                    zeit_lang(von_s), zeit_lang(bis_s), plan.abschnitte.size(), plan.abschnitt_s, modell);
    if (fehlgeschlagen)
        bericht += fmt::format(", {} nicht auswertbar", fehlgeschlagen);
    bericht += ")\n";
    bericht +=
        fmt::format("Dauer der Auswertung: {:.0f} s für {:.0f} s Video (Abschnitte {:.0f} s, Zusammenführung "
                    "{:.0f} s, {} zugleich)\n",
                    gesamt, bis_s - von_s, teil, gesamt - teil, p);
    if (zusammenfassung)
        bericht += fmt::format("\n== Zusammenfassung ==\n{}\n", *zusammenfassung);
    std::vector<Beschreibung> alle;
    for (const auto& e : ergebnisse)
        alle.push_back({e.von, e.bis, e.text});
    bericht += "\n== Abschnitte ==\n" + beschreibungen_verbinden(alle) + "\n";
    zeile_ausfuehren(
        u, fmt::format("echo {} | base64 -d > {}/ergebnis.txt", geheim::base64(bericht), job.job_ordner));
    return erfolg(fmt::format("{}\nGanzes Ergebnis: {}/ergebnis.txt", bericht, job.job_ordner));
}

Oder<std::string> vorbereiten(const Werkzeugumgebung& u, const json& a, const ZugangQuelle& zugang_holen,
                              const std::string& id, const Melder& melden) {
    auto quelle = video::quelle_pruefen(text_feld(a, "quelle"));
    if (auto* f = std::get_if<std::string>(&quelle))
        return fehlschlag<std::string>(*f);
    auto zeitraum = zeitraum_lesen(a);
    if (auto* f = std::get_if<std::string>(&zeitraum))
        return fehlschlag<std::string>(*f);
    auto zugang = zugang_holen();
    if (auto* f = std::get_if<std::string>(&zugang))
        return fehlschlag<std::string>(fmt::format("Engine nicht freigegeben: {}", *f));
    return ansehen(u, std::get<modelle::ModellZugang>(zugang), a, std::get<video::Quelle>(quelle),
                   std::get<0>(zeitraum).first, std::get<0>(zeitraum).second, id, melden);
}

} // namespace

std::string_view skript() {
    return SKRIPT;
}

std::string skript_zeile(std::string_view job_ordner) {
    return fmt::format("mkdir -p {0}/skript && cat > {1} <<'ZELTA_VANSEHEN_ENDE'\n{2}\nZELTA_VANSEHEN_ENDE\n"
                       "find {0} -mindepth 1 -maxdepth 1 -mmin +1440 ! -name skript -exec rm -rf {{}} + "
                       "2>/dev/null; mkdir -p {3}",
                       ORDNER, SKRIPT_PFAD, SKRIPT, job_ordner);
}

std::string python_zeile(std::string_view skript_pfad, std::string_view argumente) {
    return fmt::format("PY={}; test -x \"$PY\" || PY=python3; \"$PY\" -I {} {}", INTERPRETER, skript_pfad,
                       argumente);
}

std::variant<std::string, std::string> zeile_ausfuehren(const Werkzeugumgebung& u, const std::string& zeile) {
    std::optional<Ausfuehrung> antwort;
    if (u.ort)
        antwort = node::datei_werkzeug_starten(*u.ort, "shell", json{{"befehl", zeile}});
    if (!antwort)
        return fehlschlag<std::string>("Shell nicht verfügbar.");
    // A failing node command is output too: its callers judge it by the marker lines.
    return erfolg(std::move(antwort->text));
}

std::variant<std::string, std::string> schritt_abwarten(const Werkzeugumgebung& u,
                                                        std::string_view job_ordner, std::string_view schritt,
                                                        std::string_view zeile,
                                                        std::chrono::milliseconds takt) {
    auto gestartet = zeile_ausfuehren(
        u, fmt::format("mkdir -p {0}; rm -f {0}/e_{1}.txt; ( {2} > {0}/o_{1}.txt 2>&1 < /dev/null; echo $? > "
                       "{0}/e_{1}.txt ) >/dev/null 2>&1 & echo GESTARTET",
                       job_ordner, schritt, zeile));
    if (gestartet.index() == 1)
        return gestartet;
    if (std::get<0>(gestartet).find("GESTARTET") == std::string::npos)
        return fehlschlag<std::string>(
            fmt::format("Nicht gestartet: {}", ausgabe_kuerzen(std::get<0>(gestartet))));
    const std::string abfrage =
        fmt::format("if [ -f {0}/e_{1}.txt ]; then echo FERTIG; cat {0}/o_{1}.txt; else echo LAEUFT; fi",
                    job_ordner, schritt);
    for (uint64_t gezaehlt = 3;; gezaehlt += 3) {
        std::this_thread::sleep_for(takt);
        auto antwort = zeile_ausfuehren(u, abfrage);
        if (antwort.index() == 1)
            return antwort;
        const std::string& text = std::get<0>(antwort);
        if (lib::trimmen(std::string_view(text).substr(0, text.find('\n'))) == "FERTIG")
            return antwort;
        if (gezaehlt >= SCHRITT_HOECHSTENS_S)
            return fehlschlag<std::string>("Zeitlimit überschritten.");
    }
}

std::variant<json, std::string> ergebnis_lesen(std::string_view ausgabe) {
    auto zeile = ergebnis_zeile(ausgabe);
    if (!zeile)
        return fehlschlag<json>(
            fmt::format("Video-Werkzeug ohne Ergebnis: {}", ausgabe_kuerzen(utf8_ersetzen(ausgabe))));
    json e;
    try {
        e = json::parse(*zeile);
    } catch (const json::parse_error& f) {
        return fehlschlag<json>(fmt::format("Ergebnis unlesbar: {}", f.what()));
    }
    if (e.is_object() && e.contains("fehler") && e["fehler"].is_string())
        return fehlschlag<json>(e["fehler"].get<std::string>());
    return e;
}

std::variant<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>, std::string>
zeitraum_lesen(const json& a) {
    std::optional<uint64_t> z[2];
    const char* namen[2] = {"von", "bis"};
    for (int i = 0; i < 2; ++i) {
        auto t = getrimmt(a, namen[i]);
        if (!t)
            continue;
        auto s = video::zeit_lesen(*t);
        if (auto* f = std::get_if<std::string>(&s))
            return fehlschlag<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>>(*f);
        z[i] = std::get<uint64_t>(s);
    }
    if (z[0] && z[1] && *z[0] >= *z[1])
        return fehlschlag<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>>(
            "„von“ muss vor „bis“ liegen.");
    return std::pair{z[0], z[1]};
}

Videoplan plan_machen(double von_s, double bis_s, uint32_t video_breite, uint32_t video_hoehe,
                      uint64_t kontext, double bilder_je_sekunde, double stueck_s, bool ton,
                      uint32_t breite) {
    int64_t budget = static_cast<int64_t>(static_cast<double>(kontext) * 0.45) - (ton ? 2100 : 1500);
    budget = std::max<int64_t>(budget, 500);
    double fps = std::clamp(bilder_je_sekunde, 0.5, 2.0);
    double s = std::clamp(stueck_s, 20.0, 30.0);
    uint32_t w = std::min({std::max<uint32_t>(breite, 196), std::max<uint32_t>(video_breite, 28), 672u});
    uint32_t h = 2;
    uint64_t je_bild = 0;
    for (;;) {
        h = static_cast<uint32_t>(
            std::lround(static_cast<double>(w) * video_hoehe / std::max<uint32_t>(video_breite, 1)));
        h = std::max<uint32_t>(h + h % 2, 2);
        je_bild = uint64_t{(w + 27) / 28} * ((h + 27) / 28) + 2;
        const auto bilder = static_cast<uint64_t>(std::ceil(fps * s)) + 1;
        if (static_cast<int64_t>(bilder * je_bild) <= budget)
            break;
        if (fps > 0.5) {
            fps = std::max(fps / 2, 0.5);
        } else if (w > 196) {
            w = 28 * (3 * w / 112);
            if (w < 197)
                w = 196;
        } else if (s > 10) {
            s = std::max(s - 5, 10.0);
        } else {
            break;
        }
    }
    Videoplan p;
    const double spanne = std::max(bis_s - von_s, 0.1);
    const auto n = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(spanne / s)), 1);
    const double k = spanne / static_cast<double>(n);
    for (uint64_t i = 0; i < n; ++i)
        p.abschnitte.emplace_back(von_s + static_cast<double>(i) * k,
                                  i + 1 == n ? bis_s : von_s + static_cast<double>(i + 1) * k);
    p.bilder_je_sekunde = fps;
    p.abschnitt_s = k;
    p.bilder_je_abschnitt = static_cast<uint64_t>(std::ceil(fps * k)) + 1;
    p.token_je_abschnitt = p.bilder_je_abschnitt * je_bild;
    p.breite = w;
    p.hoehe = h;
    return p;
}

std::string zeit_lang(double sekunden) {
    const uint64_t s = sekunden > 0 ? static_cast<uint64_t>(sekunden) : 0;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

std::string zeit_kurz(double sekunden) {
    const uint64_t s = sekunden > 0 ? static_cast<uint64_t>(sekunden) : 0;
    if (s >= 3600)
        return zeit_lang(sekunden);
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string abschnitt_auftrag(size_t nummer, size_t anzahl, std::string_view titel, double von, double bis,
                              const std::vector<double>& bildzeiten,
                              const std::vector<std::pair<double, std::string>>& gesprochen,
                              std::string_view frage) {
    std::string zeiten;
    for (double t : bildzeiten)
        zeiten += (zeiten.empty() ? "" : ", ") + zeit_kurz(t);
    std::string text =
        fmt::format("Abschnitt {} von {} des Videos „{}“, Zeit {} bis {}. Du siehst {} Standbilder aus "
                    "diesem Abschnitt in Zeitfolge. Zeit der Bilder: {}.\n",
                    nummer, anzahl, titel, zeit_lang(von), zeit_lang(bis), bildzeiten.size(), zeiten);
    if (gesprochen.empty()) {
        text += "Gesprochener Text in diesem Abschnitt: keiner erkannt.\n";
    } else {
        text += "Gesprochener Text in diesem Abschnitt:\n";
        for (const auto& [start, satz] : gesprochen)
            text += fmt::format("[{}] {}\n", zeit_kurz(start), satz);
    }
    text += fmt::format(
        "\nAufgabe: {}\nBeschreibe sachlich und kurz, was in diesem Abschnitt zu sehen und zu hören ist, mit "
        "Zeitangaben (mm:ss oder hh:mm:ss) am Anfang jeder Aussage. Sichtbaren Text wörtlich abschreiben. "
        "Nur das, "
        "was wirklich zu sehen oder zu hören ist; nichts erfinden.",
        frage);
    return text;
}

std::variant<std::string, std::string> modell_fragen(const modelle::ModellZugang& zugang,
                                                     const modelle::ModellAnfrage& anfrage) {
    std::string letzter;
    for (int versuch = 1; versuch <= 2; ++versuch) {
        auto e = modelle::befehl::modell_text(zugang, anfrage);
        if (!e.fehler) {
            std::string text(lib::trimmen_unicode(e.text));
            if (!text.empty())
                return erfolg(std::move(text));
            letzter = "leere Antwort";
            continue;
        }
        letzter = e.fehler->meldung;
        const std::string_view art = e.fehler->code;
        if (art != "stille" && art != "zeitlimit" && art != "engine_laedt")
            break;
    }
    return fehlschlag<std::string>(std::move(letzter));
}

std::string beschreibungen_verbinden(const std::vector<Beschreibung>& beschreibungen) {
    std::string text;
    for (const auto& b : beschreibungen) {
        if (!text.empty())
            text += "\n\n";
        text += fmt::format("[{}–{}] {}", zeit_lang(b.von), zeit_lang(b.bis), lib::trimmen_unicode(b.text));
    }
    return text;
}

Ausfuehrung starten(const Werkzeugumgebung& u, bool konto_chat, const json& argumente, ZugangQuelle zugang) {
    if (!konto_chat)
        return {"video_ansehen geht nur im Chat eines Kontos.", true};
    auto quelle = text_feld(argumente, "quelle");
    auto geprueft = video::quelle_pruefen(quelle);
    if (auto* f = std::get_if<std::string>(&geprueft))
        return {*f, true};
    const std::string id = lib::zufall_kennung(6);
    const std::string kennung = "bg-" + id;
    hintergrund_eintragen(kennung, u.konto,
                          fmt::format("video_ansehen: {}", lib::zeichen_anfang(*quelle, 120)));
    hintergrund_stand_setzen(kennung, "Start …");
    std::thread([u, argumente, zugang = std::move(zugang), id, kennung] {
        Melder melden = [kennung](const std::string& text) { hintergrund_stand_setzen(kennung, text); };
        auto aufgabe = std::make_shared<std::packaged_task<Oder<std::string>()>>(
            [u, argumente, zugang, id, melden] { return vorbereiten(u, argumente, zugang, id, melden); });
        auto ende = aufgabe->get_future();
        std::thread([aufgabe] { (*aufgabe)(); }).detach();
        if (ende.wait_for(JOB_GRENZE) == std::future_status::timeout) {
            hintergrund_beenden(kennung, {JobAusgang::Art::zeitlimit, 0, "", JOB_GRENZE.count()},
                                "Zeitlimit überschritten.");
            return;
        }
        Oder<std::string> r = [&]() -> Oder<std::string> {
            try {
                return ende.get();
            } catch (const std::exception& f) {
                return fehlschlag<std::string>(f.what());
            }
        }();
        if (r.index() == 0)
            hintergrund_beenden(kennung, {JobAusgang::Art::beendet, 0, "", 0}, std::get<0>(r));
        else
            hintergrund_beenden(kennung, {JobAusgang::Art::beendet, 1, std::get<1>(r), 0}, std::get<1>(r));
    }).detach();
    return {fmt::format("Das lokale Qwen sieht sich das Video in Abschnitten an (Kennung {0}). Das dauert je "
                        "Abschnitt etwa eine halbe Minute. Stand und Ergebnis: befehl_status {0}.",
                        kennung),
            false};
}

} // namespace werkzeuge::video_ansehen
