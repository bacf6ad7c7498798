// The video evaluation on the remote place: the arguments are checked here, the chain itself is a
// helper script started there in the background, and a watcher writes its end into the job table.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

using nlohmann::json;

namespace werkzeuge::video {

namespace {

constexpr const char* ORDNER = "video-auswerten";
constexpr const char* INTERPRETER = "/srv/kvt/werkzeug-venv/vod/bin/python";
constexpr uint64_t HOECHSTENS_S = 14'400;

constexpr std::string_view SKRIPT = R"PY(
# Zelta OS, Werkzeug video_auswerten: eine Kette ohne KI dazwischen.
# Aufruf: video_auswerten.py ART QUELLE AUSGABEORDNER BILD_ABSTAND_S VON_S BIS_S ABLAGE AUSGABE
#   ART "url" (Adresse, mit yt-dlp geholt) oder "datei"; VON_S/BIS_S ganze Sekunden oder "-";
#   AUSGABE xlsx, docx oder beide. Ergebnis: eine Zeile "@@JSON@@" mit dem Ergebnis-Objekt.
import csv, difflib, glob, json, math, os, re, shutil, subprocess, sys

MAX_S = 3 * 3600
MODELL_ORDNER = "/srv/kvt/werkzeug-venv/vod/modelle"
MAX_BILDER = 40
OCR_SPRACHE = "deu+eng"
SZENE = 0.02
SZENE_ABSTAND_S = 5
MAX_STANDBILDER = 200
OCR_FILTER = "scale=iw*3:ih*3:flags=lanczos,format=gray,unsharp=5:5:1.0,eq=contrast=1.3"
OCR_PSM = (6, 11)
OCR_MIN_KONF = 60
OCR_MIN_ALNUM = 0.5
AEHNLICH = 0.9
KOPF = ["Zeit (hh:mm:ss)", "Gesprochen", "Bildtext", "Bild"]


class Fehler(Exception):
    pass


def melden(obj, code):
    sys.stdout.write("@@JSON@@" + json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    sys.exit(code)


def hms(s):
    s = int(s)
    return "%02d:%02d:%02d" % (s // 3600, s % 3600 // 60, s % 60)


# tesseract's own threads only slow it down when several pictures or runs share the processor.
UMGEBUNG = dict(os.environ, OMP_THREAD_LIMIT="1")


def laufen(args, eingabe=None):
    return subprocess.run(args, input=eingabe, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=UMGEBUNG)


def letzte_zeile(b):
    zeilen = [z for z in b.decode("utf-8", "replace").splitlines() if z.strip()]
    return zeilen[-1].strip() if zeilen else ""


def download_meldung(err):
    t = err.lower()
    if "private" in t or "ruzuzu" in t:
        return "Das Video ist privat. Ohne Anmeldung kann es nicht geholt werden."
    if "sign in" in t or "log in" in t or "members only" in t or ("age" in t and "restricted" in t):
        return "Das Video braucht eine Anmeldung oder ist nur für Mitglieder. Das Werkzeug meldet sich nicht an."
    if "unsupported url" in t:
        return "Diese Adresse wird nicht unterstützt."
    if any(w in t for w in ("unavailable", "not available", "removed", "does not exist")):
        return "Das Video ist nicht verfügbar oder wurde gelöscht."
    if any(w in t for w in ("unable to download", "name or service not known", "timed out")):
        return "Keine Verbindung zum Video-Dienst. Später nochmal versuchen."
    zeilen = [z for z in err.splitlines() if z.strip()]
    return "yt-dlp Fehler: " + (zeilen[-1].strip()[:300] if zeilen else "unbekannt")


def holen(adresse, ordner):
    ytdlp = shutil.which("yt-dlp")
    if ytdlp is None:
        neben = os.path.join(os.path.dirname(sys.executable), "yt-dlp")
        ytdlp = neben if os.access(neben, os.X_OK) else None
    if ytdlp is None:
        raise Fehler("yt-dlp fehlt. Installation: /srv/kvt/werkzeug-venv/vod/bin/pip install yt-dlp")
    info = laufen([ytdlp, "--no-playlist", "--no-warnings", "--skip-download", "--print",
                   "%(title)s\t%(duration)s", adresse])
    if info.returncode != 0:
        raise Fehler(download_meldung(info.stderr.decode("utf-8", "replace")))
    zeilen = info.stdout.decode("utf-8", "replace").splitlines()
    teile = (zeilen[-1] if zeilen else "").split("\t")
    titel = teile[0].strip() or "Video"
    try:
        dauer = float(teile[1]) if len(teile) > 1 else None
    except ValueError:
        dauer = None
    if dauer is not None and dauer > MAX_S:
        raise Fehler("Das Video ist länger als 3 Stunden (%s). Das Werkzeug holt höchstens 3 Stunden." % hms(dauer))
    lauf = laufen([ytdlp, "--no-playlist", "--no-warnings", "-f", "bv*[height<=720]+ba/b[height<=720]/b",
                   "--merge-output-format", "mp4", "-o", os.path.join(ordner, "video.%(ext)s"), adresse])
    if lauf.returncode != 0:
        raise Fehler(download_meldung(lauf.stderr.decode("utf-8", "replace")))
    for name in sorted(os.listdir(ordner)):
        if name.startswith("video.") and not name.endswith((".part", ".ytdl")):
            return os.path.join(ordner, name), titel
    raise Fehler("Download lieferte keine Datei.")


def abschrift_machen(ton, start):
    try:
        from faster_whisper import WhisperModel
    except Exception:
        raise Fehler("faster-whisper fehlt im Venv /srv/kvt/werkzeug-venv/vod.")
    try:
        modell = WhisperModel("small", device="cpu", compute_type="int8", cpu_threads=4,
                              download_root=MODELL_ORDNER)
    except Exception as e:
        raise Fehler("Whisper-Modell „small“ nicht ladbar (beim ersten Mal wird es geladen): " + str(e)[:200])
    segmente, info = modell.transcribe(ton, vad_filter=True)
    liste = []
    for s in segmente:
        text = (s.text or "").strip()
        if text:
            liste.append({"start": int(start + s.start), "text": text})
    return liste, getattr(info, "language", "?") or "?"


def bildzeiten(quelle, start, laenge, schritt):
    zeiten = [start + k * schritt for k in range(int(math.ceil(laenge / schritt)))]
    lauf = laufen(["ffmpeg", "-nostdin", "-hide_banner", "-ss", str(start), "-t", str(laenge), "-i", quelle,
                   "-vf", "scale=320:-2,select='gt(scene,%s)',showinfo" % SZENE, "-an", "-f", "null", "-"])
    for m in re.finditer(r"pts_time:([0-9.]+)", lauf.stderr.decode("utf-8", "replace")):
        zeiten.append(start + float(m.group(1)))
    gewaehlt = []
    for t in sorted(zeiten):
        if t < start or t >= start + laenge:
            continue
        if not gewaehlt or t - gewaehlt[-1] >= SZENE_ABSTAND_S:
            gewaehlt.append(t)
    return gewaehlt


def tsv_lesen(tsv):
    woerter = []
    for zeile in tsv.splitlines()[1:]:
        f = zeile.split("\t")
        if len(f) < 12:
            continue
        try:
            konf = float(f[10])
        except ValueError:
            continue
        text = f[11].strip()
        if konf < 0 or not text:
            continue
        woerter.append(((f[2], f[3], f[4]), konf, text))
    mittel = sum(w[1] for w in woerter) / len(woerter) if woerter else 0
    return mittel, woerter


def bildtext(quelle, zeit):
    bild = laufen(["ffmpeg", "-nostdin", "-loglevel", "error", "-ss", str(zeit), "-i", quelle, "-frames:v", "1",
                   "-vf", OCR_FILTER, "-f", "image2pipe", "-vcodec", "png", "-"])
    if bild.returncode != 0 or not bild.stdout:
        raise Fehler("Bild nicht lesbar: " + letzte_zeile(bild.stderr))
    bestes = None
    for psm in OCR_PSM:
        lauf = laufen(["tesseract", "stdin", "stdout", "-l", OCR_SPRACHE, "--psm", str(psm), "tsv"], bild.stdout)
        if lauf.returncode != 0:
            raise Fehler(letzte_zeile(lauf.stderr))
        ergebnis = tsv_lesen(lauf.stdout.decode("utf-8", "replace"))
        if bestes is None or ergebnis[0] > bestes[0]:
            bestes = ergebnis
    zeilen = {}
    for schluessel, konf, text in bestes[1]:
        zeilen.setdefault(schluessel, []).append((konf, text))
    behalten = []
    for woerter in zeilen.values():
        text = " ".join(w[1] for w in woerter)
        konf = sum(w[0] for w in woerter) / len(woerter)
        zeichen = [c for c in text if not c.isspace()]
        anteil = sum(1 for c in zeichen if c.isalnum()) / len(zeichen) if zeichen else 0
        if konf >= OCR_MIN_KONF and anteil >= OCR_MIN_ALNUM and re.search(r"[^\W\d_]{3}", text):
            behalten.append(text)
    return "\n".join(behalten).strip()


def gleich(a, b):
    a = " ".join(a.split()).lower()
    b = " ".join(b.split()).lower()
    if not a or not b:
        return not a and not b
    return difflib.SequenceMatcher(None, a, b, autojunk=False).ratio() > AEHNLICH


def zeilen_bauen(bilder, segmente, ende):
    behalten = []
    for b in bilder:
        if behalten and gleich(b["text"], behalten[-1]["text"]):
            continue
        behalten.append(b)
    zeilen = []
    for i, b in enumerate(behalten):
        bis = behalten[i + 1]["zeit_s"] if i + 1 < len(behalten) else ende
        gesprochen = " ".join(s["text"] for s in segmente if b["zeit_s"] <= s["start"] < bis)
        zeilen.append({"zeit": hms(b["zeit_s"]), "gesprochen": gesprochen, "bildtext": b["text"],
                       "bild": os.path.basename(b["datei"])})
    return zeilen


def zelle(text):
    return " " + text if text[:1] in ("=", "+", "-", "@") else text


def tabelle_schreiben(zeilen, xlsx_pfad, csv_pfad):
    with open(csv_pfad, "w", encoding="utf-8-sig", newline="") as f:
        w = csv.writer(f, delimiter=";")
        w.writerow(KOPF)
        for z in zeilen:
            w.writerow([zelle(z["zeit"]), zelle(z["gesprochen"]), zelle(z["bildtext"]), zelle(z["bild"])])
    from openpyxl import Workbook
    from openpyxl.styles import Alignment, Font
    mappe = Workbook()
    blatt = mappe.active
    blatt.title = "Auswertung"
    blatt.append(KOPF)
    for z in zeilen:
        blatt.append([zelle(z["zeit"]), zelle(z["gesprochen"]), zelle(z["bildtext"]), zelle(z["bild"])])
    for spalte, breite in zip("ABCD", (16, 60, 60, 18)):
        blatt.column_dimensions[spalte].width = breite
    for reihe in blatt.iter_rows():
        for c in reihe:
            c.alignment = Alignment(wrap_text=True, vertical="top")
    for c in blatt[1]:
        c.font = Font(bold=True)
    blatt.freeze_panes = "A2"
    mappe.save(xlsx_pfad)


def word_schreiben(pfad, titel, dauer, start, ende, zeilen, segmente):
    from docx import Document
    from docx.shared import Pt
    dok = Document()
    dok.add_heading(titel, level=1)
    dok.add_paragraph("Dauer: %s · Ausschnitt %s–%s" % (hms(dauer), hms(start), hms(ende)))
    dok.add_heading("Tabelle", level=2)
    tab = dok.add_table(rows=1, cols=3)
    tab.style = "Table Grid"
    for c, t in zip(tab.rows[0].cells, ("Zeit", "Gesprochen", "Bildtext")):
        c.paragraphs[0].add_run(t).bold = True
    for z in zeilen:
        zellen = tab.add_row().cells
        zellen[0].text, zellen[1].text, zellen[2].text = z["zeit"], z["gesprochen"], z["bildtext"]
    dok.add_heading("Ganze Abschrift", level=2)
    for s in segmente:
        p = dok.add_paragraph()
        p.add_run("[%s] " % hms(s["start"])).bold = True
        p.add_run(s["text"])
        p.paragraph_format.space_after = Pt(2)
    dok.save(pfad)


def main():
    if len(sys.argv) != 9:
        raise Fehler("Aufruf falsch.")
    art, quelle, ordner, abstand, von, bis, ablage, ausgabe = sys.argv[1:]
    if ausgabe not in ("xlsx", "docx", "beide"):
        raise Fehler("ausgabe muss xlsx, docx oder beide sein.")
    abstand = int(abstand)
    von = None if von == "-" else int(von)
    bis = None if bis == "-" else int(bis)
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        raise Fehler("ffmpeg fehlt auf der NODE. Installation: sudo apt-get install -y ffmpeg")
    if shutil.which("tesseract") is None:
        raise Fehler("tesseract fehlt. Installation: sudo apt-get install -y tesseract-ocr tesseract-ocr-deu "
                     "tesseract-ocr-eng")
    try:
        import openpyxl, docx  # noqa: F401
    except Exception:
        raise Fehler("openpyxl oder python-docx fehlt im Venv /srv/kvt/werkzeug-venv/vod.")
    bilder_ordner = os.path.join(ordner, "bilder")
    os.makedirs(bilder_ordner, exist_ok=True)
    if art == "url":
        quelle, titel = holen(quelle, ordner)
    else:
        if not os.path.isfile(quelle):
            raise Fehler("Datei nicht gefunden: " + os.path.basename(quelle))
        titel = os.path.splitext(os.path.basename(quelle))[0]
    probe = laufen(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                    quelle])
    try:
        dauer = float(probe.stdout.decode("utf-8", "replace").strip())
    except ValueError:
        dauer = 0
    if probe.returncode != 0 or not dauer > 0:
        raise Fehler("Die Dauer des Videos ist nicht lesbar. Ist es ein Video?")
    if dauer > MAX_S:
        raise Fehler("Das Video ist länger als 3 Stunden (%s)." % hms(dauer))
    start = max(von, 0) if von is not None else 0
    ende = min(bis, dauer) if bis is not None else dauer
    if start >= ende:
        raise Fehler("Der Zeitraum ist leer: „von“ liegt am oder nach dem Ende des Videos.")
    laenge = ende - start
    ton = os.path.join(ordner, "ton.wav")
    lauf = laufen(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", str(start), "-i", quelle, "-t",
                   str(laenge), "-vn", "-ac", "1", "-ar", "16000", ton])
    if lauf.returncode != 0 or not os.path.isfile(ton):
        raise Fehler("Ton konnte nicht herausgelesen werden: " + letzte_zeile(lauf.stderr))
    segmente, sprache = abschrift_machen(ton, start)
    schritt = max(abstand, int(math.ceil(laenge / MAX_BILDER)))
    hinweis = ""
    zeiten = bildzeiten(quelle, start, laenge, schritt)
    if len(zeiten) > MAX_STANDBILDER:
        zeiten = zeiten[:MAX_STANDBILDER]
        hinweis = "Mehr als %d Standbilder: nur die ersten %d sind gelesen." % (MAX_STANDBILDER, MAX_STANDBILDER)
    bilder = []
    for i, t in enumerate(zeiten, 1):
        datei = os.path.join(bilder_ordner, "bild_%03d.jpg" % i)
        lauf = laufen(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", "%.2f" % t, "-i", quelle,
                       "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4", datei])
        if lauf.returncode == 0 and os.path.isfile(datei):
            bilder.append({"zeit_s": int(t), "datei": datei, "text": ""})
    if not bilder and not hinweis:
        hinweis = "Keine Standbilder entstanden."
    fehlgeschlagen, letzte = 0, ""
    for b in bilder:
        try:
            b["text"] = bildtext(quelle, b["zeit_s"])
        except Exception as e:
            fehlgeschlagen += 1
            letzte = str(e)[:200]
    zeilen = zeilen_bauen(bilder, segmente, ende)
    abschrift = os.path.join(ordner, "abschrift.txt")
    with open(abschrift, "w", encoding="utf-8") as f:
        for s in segmente:
            f.write("[%s] %s\n" % (hms(s["start"]), s["text"]))
    name = re.sub(r"[^\w\- ]", "", titel).strip().replace(" ", "_")[:60] or "video"
    tabelle = csv_name = word = None
    if ausgabe in ("xlsx", "beide"):
        tabelle, csv_name = name + "-auswertung.xlsx", name + "-auswertung.csv"
        tabelle_schreiben(zeilen, os.path.join(ablage, tabelle), os.path.join(ablage, csv_name))
    if ausgabe in ("docx", "beide"):
        word = name + "-auswertung.docx"
        word_schreiben(os.path.join(ablage, word), titel, dauer, start, ende, zeilen, segmente)
    if fehlgeschlagen and not hinweis:
        hinweis = "Bildtext fehlgeschlagen bei %d Bild(ern): %s" % (fehlgeschlagen, letzte)
    melden({"ok": True, "titel": titel, "dauer_s": int(dauer), "von_s": int(start), "bis_s": int(ende),
            "schritt_s": schritt, "sprache": sprache, "bilder_gesamt": len(bilder), "zeilen": zeilen,
            "tabelle": tabelle, "csv": csv_name, "word": word, "abschrift": abschrift, "hinweis": hinweis}, 0)


try:
    main()
except Fehler as f:
    melden({"fehler": str(f)}, 1)
)PY";

std::string hms(uint64_t s) {
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

std::optional<std::string> text_feld(const json& a, const char* key) {
    if (a.is_object() && a.contains(key) && a[key].is_string())
        return a[key].get<std::string>();
    return std::nullopt;
}

// The watcher of one run: asks the place at every beat until the run has written its exit code.
void lauf_beobachten(std::shared_ptr<const Werkzeugort> ort, std::string befehl, std::string abbruch,
                     std::string id, std::string kennung, std::chrono::milliseconds takt) {
    uint64_t vergangen = 0;
    for (;;) {
        std::this_thread::sleep_for(takt);
        vergangen += 15;
        auto antwort = node::datei_werkzeug_starten(*ort, "shell", json{{"befehl", befehl}});
        std::string_view text = antwort ? std::string_view(antwort->text) : std::string_view();
        std::string_view erste = text.substr(0, text.find('\n'));
        if (lib::trimmen(erste) == "FERTIG") {
            auto r = ergebnis_lesen(text, id);
            if (r.index() == 0)
                hintergrund_beenden(kennung, {JobAusgang::Art::beendet, 0, "", 0}, std::get<0>(r));
            else
                hintergrund_beenden(kennung, {JobAusgang::Art::beendet, 1, std::get<1>(r), 0},
                                    std::get<1>(r));
            return;
        }
        if (vergangen >= HOECHSTENS_S) {
            // The run on the node ends with its watcher: its interpreter wrote its own process id.
            node::datei_werkzeug_starten(*ort, "shell", json{{"befehl", abbruch}});
            hintergrund_beenden(kennung, {JobAusgang::Art::zeitlimit, 0, "", HOECHSTENS_S}, std::nullopt);
            return;
        }
    }
}

} // namespace

std::string_view skript() {
    return SKRIPT.substr(1);
}

std::variant<Quelle, std::string> quelle_pruefen(const std::optional<std::string>& quelle) {
    std::string_view text = quelle ? lib::trimmen(*quelle) : std::string_view();
    if (text.empty())
        return "Feld „quelle“ fehlt.";
    if (text.starts_with("https://") || text.starts_with("http://"))
        return Quelle{true, std::string(text)};
    std::string pfad(text);
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    bool ausserhalb = pfad.starts_with('/') || pfad.find(':') != std::string::npos;
    for (size_t anfang = 0; !ausserhalb && anfang <= pfad.size();) {
        size_t ende = std::min(pfad.find('/', anfang), pfad.size());
        ausserhalb = std::string_view(pfad).substr(anfang, ende - anfang) == "..";
        anfang = ende + 1;
    }
    if (ausserhalb)
        return "Die Datei muss im Arbeitsordner liegen, z. B. anhaenge/video.m4v.";
    std::string_view rest = pfad;
    while (rest.starts_with("./"))
        rest.remove_prefix(2);
    return Quelle{false, std::string(rest)};
}

std::variant<uint64_t, std::string> zeit_lesen(std::string_view roh) {
    const std::string fehler =
        fmt::format("Zeit „{}“ nicht lesbar. Format: 00:10:00, 10:30 oder Sekunden.", roh);
    std::string_view text = lib::trimmen(roh);
    std::vector<uint64_t> teile;
    for (size_t anfang = 0; anfang <= text.size();) {
        size_t ende = std::min(text.find(':', anfang), text.size());
        std::string_view teil = text.substr(anfang, ende - anfang);
        anfang = ende + 1;
        if (teil.empty() || teile.size() == 3)
            return fehler;
        uint64_t wert = 0;
        for (char c : teil) {
            if (c < '0' || c > '9' || wert > (UINT64_MAX - 9) / 10)
                return fehler;
            wert = wert * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!teile.empty() && wert >= 60)
            return fehler;
        teile.push_back(wert);
    }
    uint64_t s = 0;
    for (uint64_t t : teile) {
        if (s > (UINT64_MAX - t) / 60)
            return fehler;
        s = s * 60 + t;
    }
    return s;
}

std::variant<uint64_t, std::string> bildabstand_pruefen(std::optional<uint64_t> sekunden) {
    if (!sekunden)
        return uint64_t{30};
    if (*sekunden < 1 || *sekunden > 3600)
        return "„bild_abstand_s“ muss zwischen 1 und 3600 Sekunden liegen.";
    return *sekunden;
}

std::optional<std::string> zeitraum_pruefen(std::optional<uint64_t> von, std::optional<uint64_t> bis) {
    if (!von || !bis)
        return std::nullopt;
    if (*von >= *bis)
        return "„von“ muss vor „bis“ liegen.";
    if (*bis - *von > 10'800)
        return "Der Zeitraum ist länger als 3 Stunden.";
    return std::nullopt;
}

std::string skript_anlegen(std::string_view lauf_ordner) {
    return fmt::format(
        "mkdir -p {0}/skript && cat > {0}/skript/video_auswerten.py <<'ZELTA_VOD_ENDE'\n{1}\nZELTA_VOD_ENDE\n"
        "find {0} -mindepth 1 -maxdepth 1 -mmin +1440 ! -name skript -exec rm -rf {{}} + 2>/dev/null; "
        "mkdir -p {2}; PY={3}; [ -x \"$PY\" ] || PY=python3",
        ORDNER, skript(), lauf_ordner, INTERPRETER);
}

std::string befehl_bauen(std::string_view lauf_ordner, std::string_view art, std::string_view quelle,
                         uint64_t abstand, std::optional<uint64_t> von, std::optional<uint64_t> bis,
                         std::string_view ausgabe) {
    auto zahl = [](std::optional<uint64_t> s) { return s ? std::to_string(*s) : std::string("-"); };
    return fmt::format("\"$PY\" -I {}/skript/video_auswerten.py {} {} {} {} {} {} . {}", ORDNER, art,
                       shell_zitieren(quelle), lauf_ordner, abstand, zahl(von), zahl(bis), ausgabe);
}

std::string zelle_kuerzen(std::string_view text) {
    std::string aus;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t anfang = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i > anfang) {
            if (!aus.empty())
                aus += ' ';
            aus.append(text.substr(anfang, i - anfang));
        }
    }
    return lib::zeichen_anfang(aus, 100);
}

std::string uebersicht_bauen(const json& e, std::string_view id) {
    auto text = [&](const char* key, std::string_view vorgabe) {
        return e.is_object() && e.contains(key) && e[key].is_string() ? e[key].get<std::string>()
                                                                      : std::string(vorgabe);
    };
    auto zahl = [&](const char* key) { return zahl_feld_lesen(e, key).value_or(0); };
    const json leer = json::array();
    const json& zeilen = e.is_object() && e.contains("zeilen") && e["zeilen"].is_array() ? e["zeilen"] : leer;
    std::string aus =
        fmt::format("Video: {}\nDauer: {} · Ausschnitt {}–{} · Sprache: {}\n", text("titel", "Video"),
                    hms(zahl("dauer_s")), hms(zahl("von_s")), hms(zahl("bis_s")), text("sprache", "?"));
    aus += fmt::format("Standbilder: {} · Folien in der Tabelle: {} (gleiche Folien übersprungen)\n",
                       zahl("bilder_gesamt"), zeilen.size());
    for (auto [key, label] : {std::pair{"tabelle", "Excel"}, {"csv", "CSV"}, {"word", "Word"}})
        if (e.is_object() && e.contains(key) && e[key].is_string())
            aus += fmt::format("{}: {}\n", label, e[key].get<std::string>());
    aus += fmt::format("Ganze Abschrift: {}\n\nÜbersicht [Zeit] Bildtext | Gesprochen:\n",
                       text("abschrift", fmt::format("{}/{}/abschrift.txt", ORDNER, id)));
    if (zeilen.empty())
        aus += "(keine Folie mit Text)\n";
    for (size_t i = 0; i < zeilen.size() && i < 48; ++i) {
        auto feld = [&](const char* key) {
            const json& z = zeilen[i];
            return z.is_object() && z.contains(key) && z[key].is_string() ? z[key].get<std::string>()
                                                                          : std::string();
        };
        aus += fmt::format("[{}] {} | {}\n", feld("zeit"), zelle_kuerzen(feld("bildtext")),
                           zelle_kuerzen(feld("gesprochen")));
    }
    if (zeilen.size() > 48)
        aus += fmt::format("… {} weitere Zeilen stehen in der Tabelle.\n", zeilen.size() - 48);
    if (auto h = text("hinweis", ""); !h.empty())
        aus += fmt::format("Hinweis: {}\n", h);
    return aus;
}

std::variant<std::string, std::string> ergebnis_lesen(std::string_view antwort, std::string_view id) {
    using Antwort = std::variant<std::string, std::string>;
    auto zeile = ergebnis_zeile(antwort);
    if (!zeile)
        return Antwort(std::in_place_index<1>, fmt::format("Video-Werkzeug ohne Ergebnis: {}",
                                                           ausgabe_kuerzen(utf8_ersetzen(antwort))));
    json e;
    try {
        e = json::parse(*zeile);
    } catch (const json::parse_error& f) {
        return Antwort(std::in_place_index<1>, fmt::format("Ergebnis unlesbar: {}", f.what()));
    }
    if (e.is_object() && e.contains("fehler") && e["fehler"].is_string())
        return Antwort(std::in_place_index<1>, e["fehler"].get<std::string>());
    return Antwort(std::in_place_index<0>, uebersicht_bauen(e, id));
}

Ausfuehrung video_auswerten(const Werkzeugumgebung& u, const json& a) {
    auto quelle = quelle_pruefen(text_feld(a, "quelle"));
    if (auto* t = std::get_if<std::string>(&quelle))
        return {*t, true};
    auto abstand = bildabstand_pruefen(zahl_feld_lesen(a, "bild_abstand_s"));
    if (auto* t = std::get_if<std::string>(&abstand))
        return {*t, true};
    std::optional<uint64_t> zeiten[2];
    const char* namen[2] = {"von", "bis"};
    for (int i = 0; i < 2; ++i) {
        auto t = text_feld(a, namen[i]);
        if (!t || lib::trimmen(*t).empty())
            continue;
        auto z = zeit_lesen(*t);
        if (auto* f = std::get_if<std::string>(&z))
            return {*f, true};
        zeiten[i] = std::get<uint64_t>(z);
    }
    if (auto f = zeitraum_pruefen(zeiten[0], zeiten[1]))
        return {*f, true};
    std::string ausgabe(lib::trimmen(text_feld(a, "ausgabe").value_or("")));
    if (ausgabe.empty())
        ausgabe = "beide";
    if (ausgabe != "xlsx" && ausgabe != "docx" && ausgabe != "beide")
        return {"ausgabe: xlsx, docx oder beide.", true};
    const std::string id = lib::zufall_kennung(6);
    const std::string lauf_ordner = fmt::format("{}/{}", ORDNER, id);
    const std::string kennung = "bg-" + id;
    if (!u.ort)
        return {"video_auswerten läuft nur auf der NODE oder unter Linux, nicht auf diesem Windows-Rechner.",
                true};

    const auto& q = std::get<Quelle>(quelle);
    const std::string start = fmt::format(
        "{0}; ( {1} > {2}/ergebnis.txt 2> {2}/lauf.log < /dev/null & echo $! > {2}/pid.txt; wait $!; "
        "echo $? > {2}/exit.txt ) >/dev/null 2>&1 & echo GESTARTET",
        skript_anlegen(lauf_ordner),
        befehl_bauen(lauf_ordner, q.adresse ? "url" : "datei", q.text, std::get<uint64_t>(abstand), zeiten[0],
                     zeiten[1], ausgabe),
        lauf_ordner);
    auto antwort = node::datei_werkzeug_starten(*u.ort, "shell", json{{"befehl", start}});
    if (!antwort)
        return {"Shell nicht verfügbar.", true};
    if (antwort->text.find("GESTARTET") == std::string::npos)
        return {fmt::format("Video-Lauf nicht gestartet: {}", ausgabe_kuerzen(antwort->text)), true};
    hintergrund_eintragen(kennung, u.konto,
                          fmt::format("video_auswerten: {}", lib::zeichen_anfang(q.text, 120)));
    std::thread(
        lauf_beobachten, u.ort,
        fmt::format("if [ -f {0}/exit.txt ]; then echo FERTIG; cat {0}/ergebnis.txt; echo; tail -c 600 "
                    "{0}/lauf.log; else echo LAEUFT; fi",
                    lauf_ordner),
        fmt::format("kill -TERM \"$(cat {}/pid.txt)\" 2>/dev/null", lauf_ordner), id, kennung, u.video_takt)
        .detach();
    return {fmt::format(
                "Video läuft im Hintergrund (Kennung {0}). Die Abschrift und die Standbilder kommen, wenn "
                "es fertig ist: mit befehl_status {0} nachsehen.",
                kennung),
            false};
}

} // namespace werkzeuge::video
