#!/usr/bin/env python3
"""Expected results of the weight calibration fit, computed apart from the server's code.

Writes tests/daten/kalibrierung_golden.json: a few point sets (made here with a fixed generator)
and, for each, the fit's result as this script computes it from the model's description: window
scales, outside use under the price weights, the robust alternating fit with its priors, the
quality figures and the normalisation. Run by hand after a deliberate change of the fit:

    python3 tests/pool/kalibrierung_golden.py > tests/daten/kalibrierung_golden.json
"""
import json
import math
import sys

PREIS_W = [50, 5, 62.5, 250, 300, 30, 375, 1500, 500, 50, 625, 2500, 300, 30, 375, 1500]


def klemmen(x, lo, hi):
    return min(max(x, lo), hi)


def loesen(a, rhs, start, fest):
    """Projected Gauss-Seidel for A x = rhs, x >= 0."""
    n = len(rhs)
    x = [0.0 if (math.isnan(v) or v < 0) else float(v) for v in start]
    for _ in range(800):
        groesste = 0.0
        for j in range(n):
            if fest[j] or a[j][j] <= 1e-12:
                continue
            d = 0.0
            for k in range(n):
                if k != j:
                    d += a[j][k] * x[k]
            neu = max(0.0, (rhs[j] - d) / a[j][j])
            aenderung = abs(neu - x[j]) / (abs(x[j]) + 1)
            x[j] = neu
            if not math.isnan(aenderung) and aenderung > groesste:
                groesste = aenderung
        if groesste < 1e-10:
            break
    return x


def zeile(p, f, b, r5, r7):
    r = r5 if p["fenster_5h"] else r7
    e = 100.0 / (p["plan_faktor"] * r) * f
    q = [0.0] * (16 + b)
    for c in range(16):
        q[c] = p["tokens"][c] * e / 1e6
    q[16 + p["abo_nr"]] = p["stunden"] * e
    return q


def punkt_mal(q, x):
    return sum(qi * xi for qi, xi in zip(q, x))


def median(werte):
    s = sorted(werte)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def schaetzen(punkte, b, preis_w, r5, r7):
    n = len(punkte)
    if n == 0:
        return {"w": list(preis_w), "aussen": [0.0] * b, "aussen_start": [], "r5": r5, "r7": r7,
                "r5_massstab": r5, "r7_massstab": r7, "n": 0, "r2": 0.0, "rmse_pp": 0.0,
                "rmse_start_pp": 0.0, "massstab_da": False}
    preis_x = list(preis_w) + [0.0] * b
    # Stage 1: a scale per window.
    vorher = [punkt_mal(zeile(p, 1.0, b, r5, r7), preis_x) for p in punkte]
    skalen = {}
    for fuenf in (True, False):
        spm = spp = sm = 0.0
        for p, v in zip(punkte, vorher):
            if p["fenster_5h"] == fuenf:
                spm += v * p["pp"]
                spp += v * v
                sm += p["pp"]
        if sm >= 30 and spm > 1e-9 and spp > 1e-9:
            skalen[fuenf] = klemmen(spm / spp, 0.005, 50)
    if not skalen:
        k5 = k7 = 1.0
        massstab_da = False
    else:
        k5 = skalen.get(True, skalen.get(False))
        k7 = skalen.get(False, skalen.get(True))
        massstab_da = True
    # Stage 2: outside use with the price weights held.
    m = 16 + b
    a = [[0.0] * m for _ in range(m)]
    rhs = [0.0] * m
    for p in punkte:
        q = zeile(p, k5 if p["fenster_5h"] else k7, b, r5, r7)
        rest = p["pp"] - sum(q[c] * preis_w[c] for c in range(16))
        for i in range(16, m):
            rhs[i] += rest * q[i]
            for j in range(16, m):
                a[i][j] += q[i] * q[j]
    x_b = loesen(a, rhs, preis_x, [True] * 16 + [False] * b)
    sse_b = 0.0
    for p in punkte:
        q = zeile(p, k5 if p["fenster_5h"] else k7, b, r5, r7)
        sse_b += (p["pp"] - punkt_mal(q, x_b)) ** 2
    # Stage 3: common scale and prior.
    zaehler = sum(v * p["pp"] for p, v in zip(punkte, vorher))
    nenner = sum(v * v for v in vorher)
    g = klemmen(zaehler / nenner, 0.005, 50) if zaehler > 1e-9 and nenner > 1e-9 else 1.0
    s_prior = [g * w for w in preis_w]
    x = s_prior + [0.0] * b
    f5 = 1.0
    wurzel10 = 3.1622776601683795
    wurzel20 = 4.47213595499958
    # Stage 4: four passes of eight Huber iterations, then the five-hour factor.
    for _ in range(4):
        zeilen = [zeile(p, f5 if p["fenster_5h"] else 1.0, b, r5, r7) for p in punkte]
        u = [1.0] * n
        for _ in range(8):
            a = [[0.0] * m for _ in range(m)]
            rhs = [0.0] * m
            for ui, q, p in zip(u, zeilen, punkte):
                for i in range(m):
                    if q[i] == 0.0:
                        continue
                    rhs[i] += ui * p["pp"] * q[i]
                    for j in range(m):
                        a[i][j] += ui * q[i] * q[j]
            for c in range(16):
                lam = wurzel10 / max(s_prior[c], 1e-12)
                a[c][c] += lam * lam
                rhs[c] += lam * wurzel10
            for j in range(16, m):
                lam = wurzel20 / max(0.01 * r7, 1e-12)
                a[j][j] += lam * lam
            x = loesen(a, rhs, x, [False] * m)
            reste = [p["pp"] - punkt_mal(q, x) for q, p in zip(zeilen, punkte)]
            sigma = 1.4826 * median([abs(r) for r in reste])
            grenze = 1.345 * max(sigma, 1.0)
            u = [1.0 if abs(r) <= grenze else grenze / abs(r) for r in reste]
        w_sum = c_sum = 0.0
        for p in punkte:
            if p["fenster_5h"]:
                z = punkt_mal(zeile(p, 1.0, b, r5, r7), x)
                w_sum += z * z
                c_sum += p["pp"] * z
        if w_sum > 1e-9 and c_sum > 1e-9:
            f5 = klemmen(c_sum / w_sum, 0.05, 20)
    # Stage 5: quality.
    sse = 0.0
    for p in punkte:
        q = zeile(p, f5 if p["fenster_5h"] else 1.0, b, r5, r7)
        sse += (p["pp"] - punkt_mal(q, x)) ** 2
    mittel = sum(p["pp"] for p in punkte) / n
    sst = sum((p["pp"] - mittel) ** 2 for p in punkte)
    r2 = 1 - sse / sst if sst > 1e-9 else 0.0
    # Stage 6: normalisation to the price weights' total.
    u_fit = sum(sum(p["tokens"][c] * x[c] for c in range(16)) for p in punkte)
    u_preis = sum(sum(p["tokens"][c] * preis_w[c] for c in range(16)) for p in punkte)
    s = u_fit / u_preis if u_fit > 1e-12 and u_preis > 1e-9 else g
    return {"w": [v / s for v in x[:16]], "aussen": [v / s for v in x[16:]], "aussen_start": x_b[16:],
            "r5": r5 / (f5 * s), "r7": r7 / s, "r5_massstab": r5 / k5, "r7_massstab": r7 / k7, "n": n,
            "r2": r2, "rmse_pp": math.sqrt(sse / n), "rmse_start_pp": math.sqrt(sse_b / n),
            "massstab_da": massstab_da}


class Zufall:
    """A small linear congruential generator, so that the sets need no library."""

    def __init__(self, saat):
        self.z = saat

    def zahl(self):
        self.z = (self.z * 6364136223846793005 + 1442695040888963407) % 2**64
        return (self.z >> 11) / float(2**53)


def satz(saat, b, anzahl, wahr_faktor, nur_5h=False, rauschen=0.0, aussen=None):
    zufall = Zufall(saat)
    wahr = [w * f for w, f in zip(PREIS_W, wahr_faktor)]
    faktoren = [1.0, 0.2, 2.0, 0.04]
    punkte = []
    for i in range(anzahl):
        abo = i % max(b - 1, 1)  # the last subscription of the list has no point
        fuenf = True if nur_5h else (i % 3 != 0)
        tokens = [round(zufall.zahl() * (400000 if c % 4 != 3 else 40000)) for c in range(16)]
        stunden = round(0.5 + zufall.zahl() * 5, 3)
        plan_faktor = faktoren[abo % len(faktoren)]
        einheiten = sum(t * w for t, w in zip(tokens, wahr)) / 1e6
        einheiten += (aussen[abo] if aussen else 0.0) * stunden
        r = 675.0 if fuenf else 4725.0
        pp = einheiten * 100 / (plan_faktor * r)
        pp = round(pp * (1 + rauschen * (zufall.zahl() - 0.5)), 6)
        punkte.append({"abo_nr": abo, "pp": pp, "plan_faktor": plan_faktor, "tokens": tokens,
                       "stunden": stunden, "fenster_5h": fuenf})
    return punkte


def main():
    faelle = []
    gemischt = [1.3 if c < 8 else 0.8 for c in range(16)]
    eingaben = [
        ("gemischt mit Rauschen und Aussennutzung", 4, satz(11, 4, 36, gemischt, rauschen=0.2,
                                                             aussen=[2.0, 0.0, 5.0])),
        ("nur fuenf Stunden", 2, satz(5, 2, 12, [1.0] * 16, nur_5h=True, rauschen=0.1)),
        ("zu wenig fuer einen Massstab", 3, [dict(p, pp=round(p["pp"] * 0.002, 6))
                                             for p in satz(3, 3, 6, [2.0] * 16)]),
        ("ein Punkt", 1, satz(9, 1, 1, [1.0] * 16)),
    ]
    for name, b, punkte in eingaben:
        faelle.append({"name": name, "b": b, "preis_w": PREIS_W, "r5": 675.0, "r7": 4725.0,
                       "punkte": punkte, "erwartet": schaetzen(punkte, b, PREIS_W, 675.0, 4725.0)})
    json.dump(faelle, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
