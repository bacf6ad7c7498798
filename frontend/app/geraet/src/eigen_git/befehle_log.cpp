// log, show, diff and the commit texts they print.
#include "eigen_git/befehle.hpp"

#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace eigen_git::befehle {

using objekte::CommitDaten;
using objekte::DateiKarte;

bool format_option(std::string_view a, AusgabeForm& form, std::string& format) {
    if (a == "--oneline") {
        form = AusgabeForm::einzeilig;
        return true;
    }
    if (a == "--pretty=oneline" || a == "--format=oneline") {
        form = AusgabeForm::eigen;
        format = "%H %s";
        return true;
    }
    for (std::string_view p : {std::string_view("--format="), std::string_view("--pretty=format:"),
                               std::string_view("--pretty=tformat:")}) {
        if (a.substr(0, p.size()) == p) {
            form = AusgabeForm::eigen;
            format = std::string(a.substr(p.size()));
            return true;
        }
    }
    if (a == "--pretty" || a == "--pretty=medium") {
        form = AusgabeForm::mittel;
        return true;
    }
    return false;
}

std::string commit_mittel(const ObjektId& id, const CommitDaten& c) {
    std::string s = "commit " + id_hex(id) + "\n";
    if (c.eltern.size() > 1) {
        s += "Merge:";
        for (const auto& e : c.eltern)
            s += " " + kurz_id(e);
        s += "\n";
    }
    auto p = objekte::person_zerlegen(c.autor);
    s += "Author: " + p.name + " <" + p.mail + ">\nDate:   " + objekte::datum_formatieren(p.zeit, p.zone) +
         "\n\n";
    std::string m = utf8_reparieren(c.nachricht);
    size_t pos = 0;
    while (pos < m.size()) {
        size_t ende = m.find('\n', pos);
        std::string_view z =
            std::string_view(m).substr(pos, ende == std::string::npos ? std::string::npos : ende - pos);
        if (!z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        if (z.empty())
            s += "\n";
        else
            s += "    " + std::string(z) + "\n";
        if (ende == std::string::npos)
            break;
        pos = ende + 1;
    }
    return s;
}

std::string format_ausfuellen(const Repo&, const ObjektId& id, const CommitDaten& c, std::string_view f) {
    auto autor = objekte::person_zerlegen(c.autor);
    auto committer = objekte::person_zerlegen(c.committer);
    std::string out;
    size_t i = 0;
    // Length of the UTF-8 character starting at position k.
    auto zeichen_laenge = [&](size_t k) -> size_t {
        unsigned char b = static_cast<unsigned char>(f[k]);
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        return std::min(n, f.size() - k);
    };
    while (i < f.size()) {
        if (f[i] != '%') {
            out.push_back(f[i++]);
            continue;
        }
        if (i + 1 >= f.size()) {
            out += '%';
            break;
        }
        char c2 = f[i + 1];
        i += 2;
        switch (c2) {
        case 'H':
            out += id_hex(id);
            break;
        case 'h':
            out += kurz_id(id);
            break;
        case 'T':
            out += id_hex(c.baum);
            break;
        case 't':
            out += kurz_id(c.baum);
            break;
        case 'P':
        case 'p':
            for (size_t k = 0; k < c.eltern.size(); ++k) {
                if (k)
                    out += ' ';
                out += c2 == 'P' ? id_hex(c.eltern[k]) : kurz_id(c.eltern[k]);
            }
            break;
        case 's':
            out += objekte::commit_betreff(c);
            break;
        case 'b': {
            auto p = c.nachricht.find("\n\n");
            if (p != std::string::npos)
                out += c.nachricht.substr(p + 2);
            break;
        }
        case 'B':
            out += c.nachricht;
            break;
        case 'n':
            out += '\n';
            break;
        case '%':
            out += '%';
            break;
        case 'x': {
            // %x and two hexadecimal digits: that byte (%x09 a tab); otherwise %x stays as written.
            auto hex = [](char h) -> int {
                return h >= '0' && h <= '9'   ? h - '0'
                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                              : -1;
            };
            if (i + 1 < f.size() && hex(f[i]) >= 0 && hex(f[i + 1]) >= 0) {
                out.push_back(static_cast<char>(hex(f[i]) * 16 + hex(f[i + 1])));
                i += 2;
            } else {
                out += "%x";
            }
            break;
        }
        case 'a':
        case 'c': {
            const auto& p = c2 == 'a' ? autor : committer;
            if (i >= f.size()) {
                out += p.name;
                break;
            }
            size_t n = zeichen_laenge(i);
            char w = f[i];
            i += n;
            if (n != 1)
                break;
            if (w == 'n')
                out += p.name;
            else if (w == 'e')
                out += p.mail;
            else if (w == 't')
                out += std::to_string(p.zeit);
            else if (w == 'I')
                out += objekte::datum_iso_streng(p.zeit, p.zone);
            else if (w == 'd' || w == 'i')
                out += objekte::datum_formatieren(p.zeit, p.zone);
            break;
        }
        default: {
            out += '%';
            i -= 1;
            size_t n = zeichen_laenge(i);
            out.append(f.substr(i, n));
            i += n;
        }
        }
    }
    return out;
}

static std::optional<uint64_t> zahl(std::string_view s) {
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t z = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - z) / 10)
            return std::nullopt;
        v = v * 10 + z;
    }
    return v;
}

static std::string kopf_text(const Repo& r, AusgabeForm form, const std::string& format, const ObjektId& id,
                             const CommitDaten& c) {
    switch (form) {
    case AusgabeForm::mittel:
        return commit_mittel(id, c);
    case AusgabeForm::einzeilig:
        return kurz_id(id) + " " + objekte::commit_betreff(c) + "\n";
    default:
        return format_ausfuellen(r, id, c, format) + "\n";
    }
}

// --- log ---
Antwort befehl_log(const Repo& r, const std::vector<std::string>& args) {
    AusgabeForm form = AusgabeForm::mittel;
    std::string format;
    std::optional<uint64_t> grenze;
    std::vector<std::string> revisionen;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-n" || a == "--max-count") {
            if (i + 1 >= args.size())
                return std::nullopt;
            grenze = zahl(args[++i]);
        } else if (a.rfind("--max-count=", 0) == 0) {
            grenze = zahl(std::string_view(a).substr(12));
        } else if (a.size() > 2 && a.rfind("-n", 0) == 0) {
            grenze = zahl(std::string_view(a).substr(2));
        } else if (a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9') {
            grenze = zahl(std::string_view(a).substr(1));
        } else if (format_option(a, form, format)) {
        } else if (a == "--no-color" || a == "--no-decorate") {
        } else if (!a.empty() && a[0] == '-') {
            return std::nullopt;
        } else {
            revisionen.push_back(a);
        }
    }
    if (revisionen.size() > 1 || (revisionen.size() == 1 && revisionen[0].find("..") != std::string::npos))
        return std::nullopt;
    ObjektId start;
    if (!revisionen.empty()) {
        auto id = repo::revision_aufloesen(r, revisionen[0]);
        if (id)
            id = objekte::zu_commit_schaelen(r.sp(), *id);
        if (!id)
            return fehler_ausgabe(128, "fatal: ambiguous argument '" + revisionen[0] +
                                           "': unknown revision or path not in the working tree.");
        start = *id;
    } else {
        auto kopf = repo::head_lesen(r);
        if (!kopf.symbolisch) {
            start = kopf.id;
        } else if (auto id = repo::ref_aufloesen(r, kopf.ref)) {
            start = *id;
        } else {
            return fehler_ausgabe(128, "fatal: your current branch '" +
                                           repo::aktueller_zweig(r).value_or("") +
                                           "' does not have any commits yet");
        }
    }
    auto c0 = objekte::commit_lesen(r.sp(), start);
    if (!c0.ok())
        return fehler_ausgabe(128, c0.fehler);
    using Posten = std::tuple<int64_t, uint64_t, ObjektId>;
    std::priority_queue<Posten> heap;
    std::unordered_set<ObjektId, ObjektIdHash> gesehen{start};
    // A commit is read once, when it enters the queue (its time orders the queue); it waits there
    // parsed until it is printed.
    std::unordered_map<ObjektId, CommitDaten, ObjektIdHash> wartend;
    heap.emplace(objekte::person_zerlegen(c0->committer).zeit, 0, start);
    wartend.emplace(start, std::move(*c0));
    uint64_t n = 1, geschrieben = 0;
    std::string aus;
    while (!heap.empty()) {
        auto [_, __, id] = heap.top();
        heap.pop();
        if (grenze && geschrieben >= *grenze)
            break;
        auto knoten = wartend.extract(id);
        const CommitDaten& c = knoten.mapped();
        if (form == AusgabeForm::mittel && geschrieben > 0)
            aus += "\n";
        aus += kopf_text(r, form, format, id, c);
        ++geschrieben;
        for (const auto& e : c.eltern) {
            if (!gesehen.insert(e).second)
                continue;
            auto pc = objekte::commit_lesen(r.sp(), e);
            if (!pc.ok())
                continue;
            heap.emplace(objekte::person_zerlegen(pc->committer).zeit, ~n, e);
            wartend.emplace(e, std::move(*pc));
            ++n;
        }
    }
    return GitAusgabe{aus, "", 0};
}

static const diff::InhaltLeser kein_leser = [](const std::string&) { return std::optional<std::string>(); };

// --- show ---
Antwort befehl_show(const Repo& r, const std::vector<std::string>& args) {
    AusgabeForm form = AusgabeForm::mittel;
    std::string format;
    bool patch = true, nur_namen = false;
    std::vector<std::string> objekte_;
    for (const auto& a : args) {
        if (format_option(a, form, format)) {
        } else if (a == "-s" || a == "--no-patch") {
            patch = false;
        } else if (a == "--name-only") {
            nur_namen = true;
        } else if (a == "--no-color") {
        } else if (!a.empty() && a[0] == '-') {
            return std::nullopt;
        } else {
            objekte_.push_back(a);
        }
    }
    if (objekte_.empty())
        objekte_.push_back("HEAD");
    std::string aus;
    for (const auto& arg : objekte_) {
        auto doppel = arg.find(':');
        if (doppel != std::string::npos) {
            std::string rev = arg.substr(0, doppel);
            if (rev.empty())
                rev = "HEAD";
            std::string pfad = arg.substr(doppel + 1);
            auto id = repo::revision_aufloesen(r, rev);
            if (!id)
                return fehler_ausgabe(128, "fatal: invalid object name '" + rev + "'.");
            auto baum = commit_baum(r, *id);
            if (!baum.ok())
                return fehler_ausgabe(128, baum.fehler);
            std::string_view p = pfad;
            while (p.substr(0, 2) == "./")
                p.remove_prefix(2);
            auto it = baum->find(std::string(p));
            if (it == baum->end())
                return fehler_ausgabe(128, "fatal: path '" + pfad + "' does not exist in '" + rev + "'");
            auto o = objekte::objekt_lesen(r.sp(), it->second.id);
            if (!o.ok())
                return fehler_ausgabe(128, o.fehler);
            aus += utf8_reparieren(o->daten);
            continue;
        }
        auto id = repo::revision_aufloesen(r, arg);
        if (!id)
            return fehler_ausgabe(128, "fatal: ambiguous argument '" + arg +
                                           "': unknown revision or path not in the working tree.");
        auto o = objekte::objekt_lesen(r.sp(), *id);
        if (!o.ok())
            return fehler_ausgabe(128, o.fehler);
        if (o->art == "blob") {
            aus += utf8_reparieren(o->daten);
            continue;
        }
        if (o->art == "tree") {
            aus += "tree " + arg + "\n\n";
            for (const auto& e : objekte::baum_lesen(o->daten))
                aus += e.name + (e.modus == objekte::MODUS_BAUM ? "/" : "") + "\n";
            continue;
        }
        auto cid = objekte::zu_commit_schaelen(r.sp(), *id);
        if (!cid)
            continue;
        auto c = objekte::commit_lesen(r.sp(), *cid);
        if (!c.ok())
            return fehler_ausgabe(128, c.fehler);
        aus += kopf_text(r, form, format, *cid, *c);
        if (!patch)
            continue;
        // A merge has no single change of its own: its patch against the first parent would show the
        // whole merged side as if it were new. Only the empty line that ends the header follows.
        if (c->eltern.size() > 1) {
            aus += "\n";
            continue;
        }
        DateiKarte alt;
        if (!c->eltern.empty()) {
            auto b = commit_baum(r, c->eltern[0]);
            if (!b.ok())
                return fehler_ausgabe(128, b.fehler);
            alt = std::move(*b);
        }
        auto neu = objekte::baum_abflachen(r.sp(), c->baum);
        if (!neu.ok())
            return fehler_ausgabe(128, neu.fehler);
        auto d = diff::dateien_vergleichen(r.sp(), alt, *neu, kein_leser, nur_namen, nullptr);
        if (!d.ok())
            return fehler_ausgabe(128, d.fehler);
        if (!d->empty()) {
            if (form == AusgabeForm::mittel)
                aus += "\n";
            aus += *d;
        }
    }
    return GitAusgabe{aus, "", 0};
}

// --- diff ---
Antwort befehl_diff(const Repo& r, const std::vector<std::string>& args, const std::string& pr) {
    bool cached = false, nur_namen = false, name_status = false, exit_code = false, leise = false;
    bool nur_pfade = false;
    std::vector<std::string> revisionen, angaben;
    for (const auto& a : args) {
        if (!nur_pfade && !a.empty() && a[0] == '-') {
            if (a == "--cached" || a == "--staged")
                cached = true;
            else if (a == "--name-only")
                nur_namen = true;
            else if (a == "--name-status")
                name_status = true;
            else if (a == "--exit-code")
                exit_code = true;
            else if (a == "--quiet")
                leise = true;
            else if (a == "-p" || a == "--patch" || a == "--no-color" || a == "--no-ext-diff")
                ;
            else if (a == "--")
                nur_pfade = true;
            else
                return std::nullopt;
            continue;
        }
        // A range such as main..topic is no single revision; the real git answers it.
        auto punkte = a.find("..");
        if (!nur_pfade && punkte != std::string::npos && punkte > 0 && a[punkte - 1] != '/' &&
            a.find('/', punkte) != punkte + 2 && a.substr(punkte + 2, 1) != "/")
            return std::nullopt;
        if (!nur_pfade && angaben.empty() && repo::revision_aufloesen(r, a)) {
            revisionen.push_back(a);
            continue;
        }
        angaben.push_back(pfad_im_repo(r, pr, a));
    }
    if (revisionen.size() >= 3)
        return std::nullopt;
    for (const auto& rev : revisionen)
        if (rev.find("..") != std::string::npos)
            return std::nullopt;
    auto ix = index::index_lesen(r);
    if (!ix.ok())
        return fehler_ausgabe(128, ix.fehler);
    DateiKarte alt, neu;
    bool arbeitsordner = false;
    if (revisionen.size() == 2) {
        for (int k = 0; k < 2; ++k) {
            auto id = repo::revision_aufloesen(r, revisionen[k]);
            if (!id)
                return fehler_ausgabe(128, "fatal: bad revision '" + revisionen[k] + "'");
            auto b = commit_baum(r, *id);
            if (!b.ok())
                return fehler_ausgabe(128, b.fehler);
            (k == 0 ? alt : neu) = std::move(*b);
        }
    } else if (cached) {
        if (revisionen.size() == 1) {
            auto b = revision_baum(r, revisionen[0]);
            if (!b.ok())
                return fehler_ausgabe(128, b.fehler);
            alt = std::move(*b);
        } else {
            alt = repo::head_dateien(r);
        }
        neu = index::index_baum(*ix);
    } else {
        if (revisionen.size() == 1) {
            auto b = revision_baum(r, revisionen[0]);
            if (!b.ok())
                return fehler_ausgabe(128, b.fehler);
            alt = std::move(*b);
            neu = arbeitsstand_baum(r, *ix, alt);
        } else {
            alt = index::index_baum(*ix);
            neu = arbeitsstand_baum(r, *ix, {});
        }
        arbeitsordner = true;
    }
    if (!angaben.empty()) {
        for (auto* k : {&alt, &neu})
            for (auto it = k->begin(); it != k->end();)
                it = ignore::passt_eine(angaben, it->first) ? std::next(it) : k->erase(it);
    }
    diff::InhaltLeser leser = kein_leser;
    if (arbeitsordner)
        leser = [&r](const std::string& pfad) -> std::optional<std::string> {
            auto d = index::arbeitsdatei_lesen(r, pfad, std::nullopt);
            if (!d)
                return std::nullopt;
            return std::move(d->inhalt);
        };
    std::vector<diff::Aenderung> liste;
    auto text = diff::dateien_vergleichen(r.sp(), alt, neu, leser, nur_namen || name_status || leise, &liste);
    if (!text.ok())
        return fehler_ausgabe(128, text.fehler);
    GitAusgabe a;
    if (name_status) {
        for (const auto& e : liste)
            a.aus += std::string(1, e.buchstabe) + "\t" + e.pfad + "\n";
    } else {
        a.aus = std::move(*text);
    }
    if (leise)
        a.aus.clear();
    a.code = (exit_code || leise) && !liste.empty() ? 1 : 0;
    return a;
}

} // namespace eigen_git::befehle
