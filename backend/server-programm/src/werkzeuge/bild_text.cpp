// Text recognition of images and PDF pages: the server writes a small helper script to the remote
// place on every call, runs it there in the foreground and turns its one result line into blocks.
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

using nlohmann::json;

namespace werkzeuge {

namespace {

constexpr const char* AUSSERHALB = "Die Datei muss im Arbeitsordner liegen (relativer Pfad).";
constexpr const char* KEIN_TEXT =
    "(kein lesbarer Text erkannt. Das Bild ist vielleicht zu klein, unscharf oder "
    "hat keinen Text. Ein größeres oder schärferes Bild hochladen.)\n";
constexpr const char* ORDNER = "bild-text";
constexpr const char* INTERPRETER = "/srv/kvt/werkzeug-venv/vod/bin/python";
constexpr const char* ERGEBNIS = "@@JSON@@";

size_t buchstaben_und_ziffern(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && lib::alnum_am(text, i))
            ++n;
    return n;
}

constexpr std::string_view SKRIPT = R"PY(import io, json, os, re, shutil, subprocess, sys

MAX_SEITEN = 20
OCR_SPRACHE = "deu+eng"
BILD_ENDUNGEN = (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".gif", ".webp")


class Fehler(Exception):
    pass


def melden(obj, code):
    sys.stdout.write("@@JSON@@" + json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    sys.exit(code)


def erkennen(pfad):
    args = ["tesseract"]
    eingabe = None
    try:
        from PIL import Image
    except Exception:
        Image = None
    if Image is not None:
        with Image.open(pfad) as bild:
            grau = bild.convert("L")
            if grau.width < 1200:
                grau = grau.resize((grau.width * 2, grau.height * 2), Image.LANCZOS)
            puffer = io.BytesIO()
            grau.save(puffer, format="PNG")
            eingabe = puffer.getvalue()
        args += ["stdin", "stdout"]
    else:
        args += [pfad, "stdout"]
    args += ["-l", OCR_SPRACHE, "--psm", "3"]
    # tesseract's own threads only slow it down when several runs share the processor.
    lauf = subprocess.run(args, input=eingabe, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    if lauf.returncode != 0:
        raise Fehler("OCR fehlgeschlagen: " + lauf.stderr.decode("utf-8", "replace")[-200:])
    text = lauf.stdout.decode("utf-8", "replace")
    return "\n".join(z.rstrip() for z in text.splitlines()).strip()


def seiten_waehlen(auswahl, anzahl):
    if auswahl in ("", "-"):
        return list(range(1, min(anzahl, MAX_SEITEN) + 1))
    seiten = []
    for teil in auswahl.split(","):
        teil = teil.strip()
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", teil)
        if not m:
            raise Fehler("Seitenangabe nicht lesbar: " + teil)
        a = int(m.group(1))
        b = int(m.group(2)) if m.group(2) is not None else a
        if a < 1 or b > anzahl or a > b:
            raise Fehler("Seite %s gibt es nicht (das PDF hat %d Seiten)." % (teil, anzahl))
        seiten.extend(range(a, b + 1))
        if len(seiten) > MAX_SEITEN:
            raise Fehler("Höchstens %d Seiten je Aufruf." % MAX_SEITEN)
    return seiten


def pdf_lesen(datei, auswahl, ordner):
    if shutil.which("pdftoppm") is None or shutil.which("pdfinfo") is None:
        raise Fehler("pdftoppm fehlt. Installation: sudo apt-get install -y poppler-utils")
    info = subprocess.run(["pdfinfo", datei], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    m = re.search(r"^Pages:\s*(\d+)", info.stdout.decode("utf-8", "replace"), re.M)
    if not m:
        raise Fehler("PDF nicht lesbar.")
    ergebnis = []
    for s in seiten_waehlen(auswahl, int(m.group(1))):
        ziel = os.path.join(ordner, "seite_%d" % s)
        lauf = subprocess.run(["pdftoppm", "-singlefile", "-png", "-r", "200", "-f", str(s), "-l", str(s),
                               datei, ziel], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bild = ziel + ".png"
        if lauf.returncode != 0 or not os.path.isfile(bild):
            raise Fehler("Seite %d konnte nicht gerendert werden." % s)
        try:
            ergebnis.append({"seite": s, "text": erkennen(bild)})
        finally:
            os.remove(bild)
    return ergebnis


def main():
    if len(sys.argv) != 4:
        raise Fehler("Aufruf falsch.")
    datei, auswahl, ordner = sys.argv[1:]
    if not os.path.isfile(datei):
        raise Fehler("Datei nicht gefunden: " + os.path.basename(datei))
    if shutil.which("tesseract") is None:
        raise Fehler("tesseract fehlt. Installation: sudo apt-get install -y tesseract-ocr tesseract-ocr-deu "
                     "tesseract-ocr-eng")
    os.makedirs(ordner, exist_ok=True)
    name = datei.lower()
    if name.endswith(".pdf"):
        seiten = pdf_lesen(datei, auswahl, ordner)
    elif name.endswith(BILD_ENDUNGEN):
        seiten = [{"seite": None, "text": erkennen(datei)}]
    else:
        raise Fehler("Nur Bilder (png, jpg, tif, bmp, gif, webp) oder PDF.")
    melden({"ok": True, "seiten": seiten}, 0)


try:
    main()
except Fehler as f:
    melden({"fehler": str(f)}, 1)
)PY";

} // namespace

std::string_view ocr_skript() {
    return SKRIPT;
}

std::optional<std::string_view> ergebnis_zeile(std::string_view antwort) {
    while (!antwort.empty()) {
        size_t lf = antwort.find('\n');
        std::string_view z = antwort.substr(0, lf);
        antwort.remove_prefix(lf == std::string_view::npos ? antwort.size() : lf + 1);
        if (!z.starts_with(ERGEBNIS))
            continue;
        while (z.starts_with(ERGEBNIS))
            z.remove_prefix(std::string_view(ERGEBNIS).size());
        return z;
    }
    return std::nullopt;
}

std::variant<std::string, std::string> bild_text_datei_pruefen(const std::optional<std::string>& datei) {
    std::string_view text = datei ? lib::trimmen(*datei) : std::string_view();
    if (text.empty())
        return std::variant<std::string, std::string>(std::in_place_index<1>, "Feld „datei“ fehlt.");
    bool ausserhalb =
        text.starts_with('/') || text.starts_with('\\') || text.find(':') != std::string_view::npos;
    size_t anfang = 0;
    while (!ausserhalb && anfang <= text.size()) {
        size_t ende = text.find_first_of("/\\", anfang);
        if (ende == std::string_view::npos)
            ende = text.size();
        ausserhalb = text.substr(anfang, ende - anfang) == "..";
        anfang = ende + 1;
    }
    if (ausserhalb)
        return std::variant<std::string, std::string>(std::in_place_index<1>, AUSSERHALB);
    while (text.starts_with("./"))
        text.remove_prefix(2);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::string(text));
}

std::variant<std::string, std::string> seitenbereich_lesen(const std::optional<std::string>& seiten) {
    std::string_view text = seiten ? lib::trimmen(*seiten) : std::string_view();
    if (text.empty())
        return std::variant<std::string, std::string>(std::in_place_index<0>, "-");
    std::string aus;
    for (char c : text) {
        if (c == ' ')
            continue;
        if (c != ',' && c != '-' && (c < '0' || c > '9'))
            return std::variant<std::string, std::string>(
                std::in_place_index<1>, "seiten: nur Zahlen, Bindestrich und Komma, z. B. 2 oder 1-3.");
        aus += c;
    }
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(aus));
}

std::string ocr_ergebnis_lesen(const json& ergebnis, std::string_view datei) {
    std::string aus;
    if (!ergebnis.is_object() || !ergebnis.contains("seiten") || !ergebnis["seiten"].is_array())
        return aus;
    for (const auto& s : ergebnis["seiten"]) {
        std::string label(datei);
        if (auto seite = zahl_feld_lesen(s, "seite"))
            label = fmt::format("{}, Seite {}", datei, *seite);
        aus += fmt::format("--- {} ---\n", label);
        std::string text;
        if (s.is_object() && s.contains("text") && s["text"].is_string())
            text = lib::trimmen_unicode(s["text"].get_ref<const std::string&>());
        if (buchstaben_und_ziffern(text) >= 3)
            aus += text + "\n";
        else
            aus += KEIN_TEXT;
    }
    return aus;
}

Ausfuehrung bild_text_lesen(const Werkzeugumgebung& u, const json& a) {
    auto feld = [&](const char* key) -> std::optional<std::string> {
        if (a.is_object() && a.contains(key) && a[key].is_string())
            return a[key].get<std::string>();
        return std::nullopt;
    };
    auto datei = bild_text_datei_pruefen(feld("datei"));
    if (datei.index() == 1)
        return {std::get<1>(std::move(datei)), true};
    auto seiten = seitenbereich_lesen(feld("seiten"));
    if (seiten.index() == 1)
        return {std::get<1>(std::move(seiten)), true};
    if (!u.ort)
        return {"bild_text_lesen läuft nur auf der NODE oder unter Linux, nicht auf diesem Windows-Rechner.",
                true};
    const std::string& pfad = std::get<0>(datei);
    const std::string lauf_ordner = fmt::format("{}/{}", ORDNER, lib::zufall_kennung(6));
    const std::string befehl = fmt::format(
        "mkdir -p {0}/skript && cat > {0}/skript/bild_text_lesen.py <<'ZELTA_OCR_ENDE'\n{1}\nZELTA_OCR_ENDE\n"
        "find {0} -mindepth 1 -maxdepth 1 -mmin +1440 ! -name skript -exec rm -rf {{}} + 2>/dev/null; "
        "mkdir -p {2}; PY={3}; [ -x \"$PY\" ] || PY=python3; "
        "\"$PY\" -I {0}/skript/bild_text_lesen.py {4} {5} {2}",
        ORDNER, SKRIPT, lauf_ordner, INTERPRETER, shell_zitieren(pfad), shell_zitieren(std::get<0>(seiten)));
    auto lauf = node::datei_werkzeug_starten(*u.ort, "shell", json{{"befehl", befehl}});
    const std::string antwort = lauf ? std::move(lauf->text) : std::string("Shell nicht verfügbar.");

    auto zeile = ergebnis_zeile(antwort);
    if (!zeile) {
        std::string anfang = lib::zeichen_anfang(utf8_ersetzen(antwort), 300);
        while (!anfang.empty() && std::isspace(static_cast<unsigned char>(anfang.back())))
            anfang.pop_back();
        return {fmt::format("OCR-Werkzeug ohne Ergebnis: {}", anfang), true};
    }
    json ergebnis;
    try {
        ergebnis = json::parse(*zeile);
    } catch (const json::parse_error& e) {
        return {fmt::format("Ergebnis unlesbar: {}", e.what()), true};
    }
    if (ergebnis.is_object() && ergebnis.contains("fehler") && ergebnis["fehler"].is_string())
        return {ergebnis["fehler"].get<std::string>(), true};
    return {ocr_ergebnis_lesen(ergebnis, pfad), false};
}

} // namespace werkzeuge
