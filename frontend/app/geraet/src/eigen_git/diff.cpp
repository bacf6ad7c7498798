// Myers line diff, unified hunks and the patch text of two file maps.
#include "eigen_git/diff.hpp"

#include <algorithm>

namespace eigen_git::diff {

using objekte::DateiKarte;

std::vector<std::string_view> zeilen_teilen(std::string_view text) {
    std::vector<std::string_view> z;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t ende = text.find('\n', pos);
        if (ende == std::string_view::npos) {
            z.push_back(text.substr(pos));
            break;
        }
        z.push_back(text.substr(pos, ende - pos + 1));
        pos = ende + 1;
    }
    return z;
}

static bool gleich(std::string_view a, std::string_view b) {
    return a.size() == b.size() && a == b;
}

// The trace of the greedy search grows with D squared; past this many stored entries the middle
// part is given as all deletes followed by all inserts (a valid, if longer, script).
constexpr size_t SPUR_GRENZE = 16u << 20;

static void mitte_suchen(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                         size_t a0, size_t n, size_t b0, size_t m, std::vector<Bearbeitung>& out) {
    if (n == 0) {
        for (size_t j = 0; j < m; ++j)
            out.push_back({Schritt::einfuegen, b0 + j});
        return;
    }
    if (m == 0) {
        for (size_t i = 0; i < n; ++i)
            out.push_back({Schritt::loeschen, a0 + i});
        return;
    }
    const long N = static_cast<long>(n), M = static_cast<long>(m), MAX = N + M;
    std::vector<long> v(static_cast<size_t>(2 * MAX + 3), 0);
    auto V = [&](long k) -> long& { return v[static_cast<size_t>(k + MAX + 1)]; };
    std::vector<std::vector<long>> spur;
    size_t gespeichert = 0;
    long D_end = -1;
    for (long D = 0; D <= MAX; ++D) {
        gespeichert += static_cast<size_t>(2 * D + 1);
        if (gespeichert > SPUR_GRENZE)
            break;
        spur.emplace_back();
        auto& fenster = spur.back();
        fenster.resize(static_cast<size_t>(2 * D + 1));
        for (long k = -D; k <= D; ++k)
            fenster[static_cast<size_t>(k + D)] = V(k);
        bool fertig = false;
        for (long k = -D; k <= D; k += 2) {
            long x = (k == -D || (k != D && V(k - 1) < V(k + 1))) ? V(k + 1) : V(k - 1) + 1;
            long y = x - k;
            while (x < N && y < M && gleich(a[a0 + static_cast<size_t>(x)], b[b0 + static_cast<size_t>(y)])) {
                ++x;
                ++y;
            }
            V(k) = x;
            if (x >= N && y >= M) {
                fertig = true;
                break;
            }
        }
        if (fertig) {
            D_end = D;
            break;
        }
    }
    if (D_end < 0) {
        for (size_t i = 0; i < n; ++i)
            out.push_back({Schritt::loeschen, a0 + i});
        for (size_t j = 0; j < m; ++j)
            out.push_back({Schritt::einfuegen, b0 + j});
        return;
    }
    std::vector<Bearbeitung> rueck;
    long x = N, y = M;
    for (long d = D_end; d > 0; --d) {
        const auto& f = spur[static_cast<size_t>(d)];
        auto W = [&](long k) { return f[static_cast<size_t>(k + d)]; };
        long k = x - y;
        long pk = (k == -d || (k != d && W(k - 1) < W(k + 1))) ? k + 1 : k - 1;
        long px = W(pk);
        long py = px - pk;
        while (x > px && y > py) {
            rueck.push_back({Schritt::behalten, a0 + static_cast<size_t>(x - 1)});
            --x;
            --y;
        }
        if (x == px)
            rueck.push_back({Schritt::einfuegen, b0 + static_cast<size_t>(y - 1)});
        else
            rueck.push_back({Schritt::loeschen, a0 + static_cast<size_t>(x - 1)});
        x = px;
        y = py;
    }
    while (x > 0 && y > 0) {
        rueck.push_back({Schritt::behalten, a0 + static_cast<size_t>(x - 1)});
        --x;
        --y;
    }
    out.insert(out.end(), rueck.rbegin(), rueck.rend());
}

std::vector<Bearbeitung> myers_diff(const std::vector<std::string_view>& a,
                                    const std::vector<std::string_view>& b) {
    size_t vorne = 0;
    while (vorne < a.size() && vorne < b.size() && gleich(a[vorne], b[vorne]))
        ++vorne;
    size_t hinten = 0;
    while (hinten < a.size() - vorne && hinten < b.size() - vorne &&
           gleich(a[a.size() - 1 - hinten], b[b.size() - 1 - hinten]))
        ++hinten;
    std::vector<Bearbeitung> out;
    out.reserve(a.size() + b.size());
    for (size_t i = 0; i < vorne; ++i)
        out.push_back({Schritt::behalten, i});
    mitte_suchen(a, b, vorne, a.size() - vorne - hinten, vorne, b.size() - vorne - hinten, out);
    for (size_t i = a.size() - hinten; i < a.size(); ++i)
        out.push_back({Schritt::behalten, i});
    return out;
}

void hunk_zeile(std::string& out, char marke, std::string_view zeile) {
    out.push_back(marke);
    bool lf = !zeile.empty() && zeile.back() == '\n';
    if (lf)
        zeile.remove_suffix(1);
    out += utf8_reparieren(zeile);
    out.push_back('\n');
    if (!lf)
        out += "\\ No newline at end of file\n";
}

static std::string bereich(size_t vorher, size_t anzahl) {
    size_t start = anzahl != 0 ? vorher + 1 : vorher;
    if (anzahl == 1)
        return std::to_string(start);
    return std::to_string(start) + "," + std::to_string(anzahl);
}

std::string hunks_bilden(std::string_view alt, std::string_view neu) {
    auto a = zeilen_teilen(alt);
    auto b = zeilen_teilen(neu);
    auto skript = myers_diff(a, b);
    std::vector<size_t> aend;
    for (size_t i = 0; i < skript.size(); ++i)
        if (skript[i].art != Schritt::behalten)
            aend.push_back(i);
    std::string out;
    size_t i = 0;
    while (i < aend.size()) {
        size_t j = i;
        while (j + 1 < aend.size() && aend[j + 1] < aend[j] + 8)
            ++j;
        size_t von = aend[i] >= 3 ? aend[i] - 3 : 0;
        size_t bis = std::min(aend[j] + 4, skript.size());
        size_t alt_vor = 0, neu_vor = 0, alt_n = 0, neu_n = 0;
        for (size_t s = 0; s < bis; ++s) {
            bool drin = s >= von;
            if (skript[s].art != Schritt::einfuegen)
                ++(drin ? alt_n : alt_vor);
            if (skript[s].art != Schritt::loeschen)
                ++(drin ? neu_n : neu_vor);
        }
        out += "@@ -" + bereich(alt_vor, alt_n) + " +" + bereich(neu_vor, neu_n) + " @@\n";
        for (size_t s = von; s < bis; ++s) {
            const auto& st = skript[s];
            if (st.art == Schritt::behalten)
                hunk_zeile(out, ' ', a[st.index]);
            else if (st.art == Schritt::loeschen)
                hunk_zeile(out, '-', a[st.index]);
            else
                hunk_zeile(out, '+', b[st.index]);
        }
        i = j + 1;
    }
    return out;
}

static Erg<std::string> inhalt_holen(objekte::Objektspeicher& sp, const objekte::ModusId& e) {
    if (e.modus == objekte::MODUS_GITLINK)
        return "Subproject commit " + id_hex(e.id) + "\n";
    if (e.id.ist_null())
        return std::string();
    auto o = objekte::objekt_lesen(sp, e.id);
    if (!o.ok())
        return Erg<std::string>::fehl(o.fehler);
    return std::move(o->daten);
}

static bool binaer(std::string_view s) {
    return s.substr(0, 8000).find('\0') != std::string_view::npos;
}

// The patch of one path: a missing side is an added or deleted file.
static Fehlertext paar_schreiben(std::string& out, objekte::Objektspeicher& sp, const std::string& pfad,
                                 const objekte::ModusId* a, const objekte::ModusId* b,
                                 const InhaltLeser& leser) {
    out += "diff --git a/" + pfad + " b/" + pfad + "\n";
    if (!a) {
        out +=
            "new file mode " + objekte::modus_oktal(b->modus) + "\nindex 0000000.." + kurz_id(b->id) + "\n";
    } else if (!b) {
        out += "deleted file mode " + objekte::modus_oktal(a->modus) + "\nindex " + kurz_id(a->id) +
               "..0000000\n";
    } else if (a->modus != b->modus) {
        out += "old mode " + objekte::modus_oktal(a->modus) + "\nnew mode " + objekte::modus_oktal(b->modus) +
               "\n";
        if (a->id == b->id)
            return std::nullopt;
        out += "index " + kurz_id(a->id) + ".." + kurz_id(b->id) + "\n";
    } else {
        out +=
            "index " + kurz_id(a->id) + ".." + kurz_id(b->id) + " " + objekte::modus_oktal(a->modus) + "\n";
    }
    std::string alt_inhalt, neu_inhalt;
    if (a) {
        auto x = inhalt_holen(sp, *a);
        if (!x.ok())
            return x.fehler;
        alt_inhalt = std::move(*x);
    }
    if (b) {
        std::optional<std::string> gelesen;
        if (b->modus == objekte::MODUS_GITLINK)
            gelesen = "Subproject commit " + id_hex(b->id) + "\n";
        else if (leser)
            gelesen = leser(pfad);
        if (gelesen) {
            neu_inhalt = std::move(*gelesen);
        } else {
            auto x = inhalt_holen(sp, *b);
            if (!x.ok())
                return x.fehler;
            neu_inhalt = std::move(*x);
        }
    }
    std::string l_alt = a ? "a/" + pfad : "/dev/null";
    std::string l_neu = b ? "b/" + pfad : "/dev/null";
    if (binaer(alt_inhalt) || binaer(neu_inhalt)) {
        out += "Binary files " + l_alt + " and " + l_neu + " differ\n";
        return std::nullopt;
    }
    std::string h = hunks_bilden(alt_inhalt, neu_inhalt);
    if (!h.empty())
        out += "--- " + l_alt + "\n+++ " + l_neu + "\n" + h;
    return std::nullopt;
}

Erg<std::string> dateien_vergleichen(objekte::Objektspeicher& sp, const DateiKarte& alt,
                                     const DateiKarte& neu, const InhaltLeser& leser, bool nur_namen,
                                     std::vector<Aenderung>* aenderungen) {
    std::string out;
    auto ia = alt.begin();
    auto in = neu.begin();
    while (ia != alt.end() || in != neu.end()) {
        const objekte::ModusId* a = nullptr;
        const objekte::ModusId* b = nullptr;
        std::string pfad;
        if (in == neu.end() || (ia != alt.end() && ia->first < in->first)) {
            pfad = ia->first;
            a = &ia->second;
            ++ia;
        } else if (ia == alt.end() || in->first < ia->first) {
            pfad = in->first;
            b = &in->second;
            ++in;
        } else {
            pfad = ia->first;
            a = &ia->second;
            b = &in->second;
            ++ia;
            ++in;
        }
        if (a && b && *a == *b)
            continue;
        // A path whose kind of entry changed (file, link, submodule) is one change of type "T", shown
        // in the patch as the old entry deleted and the new one added.
        bool typwechsel = a && b && ((a->modus ^ b->modus) & 0170000) != 0;
        char buchstabe = !a ? 'A' : !b ? 'D' : typwechsel ? 'T' : 'M';
        if (aenderungen)
            aenderungen->push_back({buchstabe, pfad});
        if (nur_namen) {
            out += pfad + "\n";
            continue;
        }
        Fehlertext f = typwechsel ? paar_schreiben(out, sp, pfad, a, nullptr, leser) : std::nullopt;
        if (!f)
            f = paar_schreiben(out, sp, pfad, typwechsel ? nullptr : a, b, leser);
        if (f)
            return Erg<std::string>::fehl(*f);
    }
    return out;
}

} // namespace eigen_git::diff
