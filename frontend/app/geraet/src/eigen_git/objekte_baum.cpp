// Tree, commit and tag objects; author lines and the date text of log output.
#include "eigen_git/objekte.hpp"

#include <algorithm>
#include <cstring>

namespace eigen_git::objekte {

std::string modus_oktal(uint32_t modus) {
    if (modus == 0)
        return "0";
    std::string s;
    while (modus) {
        s.insert(s.begin(), static_cast<char>('0' + (modus & 7)));
        modus >>= 3;
    }
    return s;
}

std::vector<BaumEintrag> baum_lesen(std::string_view d) {
    std::vector<BaumEintrag> liste;
    size_t pos = 0;
    while (pos < d.size()) {
        size_t blank = d.find(' ', pos);
        if (blank == std::string_view::npos)
            break;
        uint32_t modus = 0;
        bool gueltig = blank > pos;
        for (size_t i = pos; i < blank; ++i) {
            char c = d[i];
            if (c < '0' || c > '7' || modus > (UINT32_MAX >> 3)) {
                gueltig = false;
                break;
            }
            modus = modus * 8 + static_cast<uint32_t>(c - '0');
        }
        if (!gueltig)
            modus = 0;
        if (blank + 1 >= d.size())
            break;
        size_t nul = d.find('\0', blank + 1);
        if (nul == std::string_view::npos)
            break;
        if (d.size() - (nul + 1) < 20)
            break;
        BaumEintrag e;
        e.name = utf8_reparieren(d.substr(blank + 1, nul - blank - 1));
        e.modus = modus;
        std::memcpy(e.id.b.data(), d.data() + nul + 1, 20);
        liste.push_back(std::move(e));
        pos = nul + 21;
    }
    return liste;
}

std::string baum_serialisieren(std::vector<BaumEintrag> eintraege) {
    auto schluessel = [](const BaumEintrag& e) { return e.modus == MODUS_BAUM ? e.name + "/" : e.name; };
    std::stable_sort(eintraege.begin(), eintraege.end(), [&](const BaumEintrag& a, const BaumEintrag& b) {
        return schluessel(a) < schluessel(b);
    });
    std::string out;
    for (const auto& e : eintraege) {
        out += modus_oktal(e.modus);
        out += ' ';
        out += e.name;
        out += '\0';
        out.append(reinterpret_cast<const char*>(e.id.b.data()), 20);
    }
    return out;
}

Erg<ObjektId> baum_schreiben(Objektspeicher& sp, const std::vector<PfadEintrag>& liste) {
    std::vector<BaumEintrag> eintraege;
    std::map<std::string, std::vector<PfadEintrag>> unterordner;
    for (const auto& p : liste) {
        auto schnitt = p.pfad.find('/');
        if (schnitt == std::string::npos) {
            eintraege.push_back({p.pfad, p.modus, p.id});
        } else {
            unterordner[p.pfad.substr(0, schnitt)].push_back({p.pfad.substr(schnitt + 1), p.modus, p.id});
        }
    }
    for (const auto& [name, teil] : unterordner) {
        auto id = baum_schreiben(sp, teil);
        if (!id.ok())
            return id;
        eintraege.push_back({name, MODUS_BAUM, *id});
    }
    return objekt_schreiben(sp, "tree", baum_serialisieren(std::move(eintraege)));
}

static Fehlertext abflachen(Objektspeicher& sp, const ObjektId& baum, const std::string& praefix,
                            DateiKarte& karte, int tiefe) {
    // Trees nest only as deep as paths go; a deeper chain is a hostile repository.
    if (tiefe > 4096)
        return id_hex(baum) + " ist kein Baum";
    auto o = objekt_lesen(sp, baum);
    if (!o.ok())
        return o.fehler;
    if (o->art != "tree")
        return id_hex(baum) + " ist kein Baum";
    for (auto& e : baum_lesen(o->daten)) {
        std::string pfad = praefix + e.name;
        if (e.modus == MODUS_BAUM) {
            if (auto f = abflachen(sp, e.id, pfad + "/", karte, tiefe + 1))
                return f;
        } else {
            karte[pfad] = {e.modus, e.id};
        }
    }
    return std::nullopt;
}

Erg<DateiKarte> baum_abflachen(Objektspeicher& sp, const ObjektId& baum) {
    DateiKarte karte;
    if (auto f = abflachen(sp, baum, "", karte, 0))
        return Erg<DateiKarte>::fehl(*f);
    return karte;
}

CommitDaten commit_zerlegen(std::string_view daten) {
    std::string text = utf8_reparieren(daten);
    CommitDaten c;
    auto grenze = text.find("\n\n");
    std::string_view kopf = text;
    if (grenze != std::string::npos) {
        kopf = std::string_view(text).substr(0, grenze);
        c.nachricht = text.substr(grenze + 2);
    }
    size_t pos = 0;
    while (pos <= kopf.size()) {
        size_t ende = kopf.find('\n', pos);
        if (ende == std::string_view::npos)
            ende = kopf.size();
        std::string_view z = kopf.substr(pos, ende - pos);
        if (!z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        auto beginnt = [&](std::string_view w) { return z.substr(0, w.size()) == w; };
        if (beginnt("tree ")) {
            auto id = id_aus_hex(trimmen(z.substr(5)));
            c.baum = id ? *id : ObjektId{};
        } else if (beginnt("parent ")) {
            if (auto id = id_aus_hex(trimmen(z.substr(7))))
                c.eltern.push_back(*id);
        } else if (beginnt("author ")) {
            c.autor = std::string(z.substr(7));
        } else if (beginnt("committer ")) {
            c.committer = std::string(z.substr(10));
        }
        pos = ende + 1;
    }
    return c;
}

std::string commit_serialisieren(const CommitDaten& c) {
    std::string s = "tree " + id_hex(c.baum) + "\n";
    for (const auto& e : c.eltern)
        s += "parent " + id_hex(e) + "\n";
    s += "author " + c.autor + "\n";
    s += "committer " + c.committer + "\n\n";
    s += c.nachricht;
    return s;
}

Erg<CommitDaten> commit_lesen(Objektspeicher& sp, const ObjektId& id) {
    auto o = objekt_lesen(sp, id);
    if (!o.ok())
        return Erg<CommitDaten>::fehl(o.fehler);
    if (o->art != "commit")
        return Erg<CommitDaten>::fehl("fatal: " + id_hex(id) + " ist kein Commit");
    return commit_zerlegen(o->daten);
}

std::string commit_betreff(const CommitDaten& c) {
    std::string out;
    std::string_view m = c.nachricht;
    size_t pos = 0;
    bool erste = true;
    while (pos < m.size()) {
        size_t ende = m.find('\n', pos);
        if (ende == std::string_view::npos)
            ende = m.size();
        std::string_view z = m.substr(pos, ende - pos);
        if (!z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        if (trimmen(z).empty())
            break;
        if (!erste)
            out += ' ';
        out += z;
        erste = false;
        pos = ende + 1;
    }
    return out;
}

static std::optional<int64_t> zahl_lesen(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i >= s.size())
        return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        if (v > (INT64_MAX - 9) / 10)
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

Personenzeile person_zerlegen(std::string_view text) {
    Personenzeile p;
    auto gt = text.rfind('>');
    std::string_view kopf = text, zeit;
    if (gt != std::string_view::npos) {
        kopf = text.substr(0, gt);
        zeit = text.substr(gt + 1);
    }
    auto lt = kopf.find('<');
    if (lt != std::string_view::npos) {
        p.name = std::string(trimmen(kopf.substr(0, lt)));
        p.mail = std::string(kopf.substr(lt + 1));
    } else {
        p.name = std::string(trimmen(kopf));
    }
    std::vector<std::string_view> woerter;
    size_t i = 0;
    while (i < zeit.size()) {
        while (i < zeit.size() && (zeit[i] == ' ' || zeit[i] == '\t' || zeit[i] == '\n' || zeit[i] == '\r'))
            ++i;
        size_t a = i;
        while (i < zeit.size() && !(zeit[i] == ' ' || zeit[i] == '\t' || zeit[i] == '\n' || zeit[i] == '\r'))
            ++i;
        if (i > a)
            woerter.push_back(zeit.substr(a, i - a));
    }
    if (!woerter.empty())
        p.zeit = zahl_lesen(woerter[0]).value_or(0);
    p.zone = woerter.size() >= 2 ? std::string(woerter[1]) : "+0000";
    return p;
}

namespace {

struct Zivilzeit {
    int64_t jahr, monat, tag, sekunde_des_tages, wochentag;
    int64_t versatz_min; // the zone's offset in minutes, negative west of Greenwich
};

Zivilzeit zivilzeit(int64_t s, std::string_view zone) {
    bool neg = !zone.empty() && zone[0] == '-';
    std::string_view rest = zone;
    while (!rest.empty() && (rest[0] == '+' || rest[0] == '-'))
        rest.remove_prefix(1);
    int64_t v = 0;
    if (auto z = zahl_lesen(rest))
        v = std::min<int64_t>(*z, 1000000000);
    int64_t versatz = (v / 100) * 3600 + (v % 100) * 60;
    if (neg)
        versatz = -versatz;
    // Saturating add keeps absurd times from overflowing.
    int64_t t = (versatz > 0 && s > INT64_MAX - versatz)   ? INT64_MAX
                : (versatz < 0 && s < INT64_MIN - versatz) ? INT64_MIN
                                                           : s + versatz;
    int64_t tag = t / 86400;
    int64_t sek = t % 86400;
    if (sek < 0) {
        sek += 86400;
        --tag;
    }
    int64_t wt = ((tag + 4) % 7 + 7) % 7;
    const auto [y, m, d] = basis::datum_aus_tagen(tag);
    return {y, m, d, sek, wt, versatz / 60};
}

} // namespace

std::string datum_formatieren(int64_t s, std::string_view zone) {
    static const char* const WT[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MON[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Zivilzeit z = zivilzeit(s, zone);
    int64_t sek = z.sekunde_des_tages;
    char puffer[96];
    std::snprintf(puffer, sizeof puffer, "%s %s %lld %02lld:%02lld:%02lld %lld ", WT[z.wochentag],
                  MON[z.monat - 1], static_cast<long long>(z.tag), static_cast<long long>(sek / 3600),
                  static_cast<long long>(sek / 60 % 60), static_cast<long long>(sek % 60),
                  static_cast<long long>(z.jahr));
    return std::string(puffer) + std::string(zone);
}

std::string datum_iso_streng(int64_t s, std::string_view zone) {
    Zivilzeit z = zivilzeit(s, zone);
    int64_t sek = z.sekunde_des_tages;
    int64_t v = z.versatz_min < 0 ? -z.versatz_min : z.versatz_min;
    char puffer[96];
    std::snprintf(puffer, sizeof puffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld%c%02lld:%02lld",
                  static_cast<long long>(z.jahr), static_cast<long long>(z.monat),
                  static_cast<long long>(z.tag), static_cast<long long>(sek / 3600),
                  static_cast<long long>(sek / 60 % 60), static_cast<long long>(sek % 60),
                  z.versatz_min < 0 ? '-' : '+', static_cast<long long>(v / 60),
                  static_cast<long long>(v % 60));
    return puffer;
}

std::optional<ObjektId> zu_commit_schaelen(Objektspeicher& sp, const ObjektId& start) {
    ObjektId id = start;
    for (int i = 0; i < 20; ++i) {
        auto o = objekt_lesen(sp, id);
        if (!o.ok())
            return std::nullopt;
        if (o->art == "commit")
            return id;
        if (o->art != "tag")
            return std::nullopt;
        std::string text = utf8_reparieren(o->daten);
        std::string_view z = text;
        z = z.substr(0, z.find('\n'));
        if (!z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        if (z.size() < 7 || z.substr(0, 7) != "object ")
            return std::nullopt;
        auto ziel = id_aus_hex(trimmen(z.substr(7)));
        if (!ziel)
            return std::nullopt;
        id = *ziel;
    }
    return std::nullopt;
}

Erg<DateiKarte> commit_dateien(Objektspeicher& sp, const ObjektId& id) {
    auto c = zu_commit_schaelen(sp, id);
    if (!c)
        return Erg<DateiKarte>::fehl("fatal: kein Commit");
    auto daten = commit_lesen(sp, *c);
    if (!daten.ok())
        return Erg<DateiKarte>::fehl(daten.fehler);
    return baum_abflachen(sp, daten->baum);
}

} // namespace eigen_git::objekte
