// The calibration fit: token weights and window capacities from measured rises of provider windows.
#include "pool/pool_tokens.hpp"

#include <algorithm>
#include <cmath>

namespace pool_tokens {

namespace {

// pred(p; x, F) with the first 16 + b entries of x.
double vorhersage(const Messpunkt& p, const std::vector<double>& x, double f, double r5, double r7) {
    double summe = 0;
    for (size_t c = 0; c < 16; ++c)
        summe += p.tokens[c] * x[c] / 1'000'000.0;
    summe += p.stunden * x[16 + p.abo_nr];
    return f * summe * 100.0 / (p.plan_faktor * (p.fenster_5h ? r5 : r7));
}

// The design row of a point as (index, value) pairs: 16 token entries and its outside rate.
std::vector<std::pair<size_t, double>> zeile(const Messpunkt& p, double f, double r5, double r7) {
    double e = 100.0 / (p.plan_faktor * (p.fenster_5h ? r5 : r7)) * f;
    std::vector<std::pair<size_t, double>> q;
    q.reserve(17);
    for (size_t c = 0; c < 16; ++c)
        q.emplace_back(c, p.tokens[c] * e / 1'000'000.0);
    q.emplace_back(16 + p.abo_nr, p.stunden * e);
    return q;
}

double skalar(const std::vector<std::pair<size_t, double>>& q, const std::vector<double>& x) {
    double s = 0;
    for (const auto& [i, v] : q)
        s += v * x[i];
    return s;
}

double median(std::vector<double> werte) {
    if (werte.empty())
        return 0;
    std::sort(werte.begin(), werte.end());
    size_t n = werte.size();
    return n % 2 ? werte[n / 2] : (werte[n / 2 - 1] + werte[n / 2]) / 2.0;
}

} // namespace

std::vector<double> nichtnegativ_loesen(const std::vector<std::vector<double>>& a,
                                        const std::vector<double>& rhs, const std::vector<double>& start,
                                        const std::vector<bool>& fest) {
    size_t n = start.size();
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = std::isnan(start[i]) || start[i] < 0 ? 0.0 : start[i];
    for (int sweep = 0; sweep < 800 && n > 0; ++sweep) {
        double groesste = 0;
        for (size_t j = 0; j < n; ++j) {
            if (fest[j] || a[j][j] <= 1e-12)
                continue;
            double d = 0;
            for (size_t k = 0; k < n; ++k)
                if (k != j)
                    d += a[j][k] * x[k];
            double neu = std::max(0.0, (rhs[j] - d) / a[j][j]);
            double aenderung = std::abs(neu - x[j]) / (std::abs(x[j]) + 1);
            x[j] = neu;
            if (!std::isnan(aenderung))
                groesste = std::max(groesste, aenderung);
        }
        if (groesste < 1e-10)
            break;
    }
    return x;
}

GewichtsSchaetzung gewichte_schaetzen(const std::vector<Messpunkt>& punkte, size_t b,
                                      const TokenMischung& preis_w, double r5, double r7) {
    GewichtsSchaetzung g;
    if (punkte.empty()) {
        g.w = preis_w;
        g.aussen.assign(b, 0.0);
        g.r5 = g.r5_massstab = r5;
        g.r7 = g.r7_massstab = r7;
        return g;
    }
    const size_t dim = 16 + b;
    std::vector<double> preis_x(dim, 0.0);
    std::copy(preis_w.begin(), preis_w.end(), preis_x.begin());

    // Stage 1: a scale per window from the price weights alone.
    std::optional<double> k[2];
    for (int f = 0; f < 2; ++f) {
        double s_pm = 0, s_pp = 0, s_m = 0;
        for (const auto& p : punkte) {
            if (p.fenster_5h != (f == 0))
                continue;
            double v = vorhersage(p, preis_x, 1, r5, r7);
            s_pm += v * p.pp;
            s_pp += v * v;
            s_m += p.pp;
        }
        if (s_m >= 30 && s_pm > 1e-9 && s_pp > 1e-9)
            k[f] = std::clamp(s_pm / s_pp, 0.005, 50.0);
    }
    if (k[0] && !k[1])
        k[1] = k[0];
    if (k[1] && !k[0])
        k[0] = k[1];
    g.massstab_da = k[0].has_value();
    double k5 = k[0].value_or(1), k7 = k[1].value_or(1);
    g.r5_massstab = r5 / k5;
    g.r7_massstab = r7 / k7;
    const double n = static_cast<double>(punkte.size());

    // Stage 2: outside use with the price weights held.
    {
        std::vector<std::vector<double>> a(dim, std::vector<double>(dim, 0.0));
        std::vector<double> rhs(dim, 0.0);
        for (const auto& p : punkte) {
            auto q = zeile(p, p.fenster_5h ? k5 : k7, r5, r7);
            double preis = 0;
            for (size_t c = 0; c < 16; ++c)
                preis += q[c].second * preis_w[c];
            const auto& [i, v] = q[16];
            a[i][i] += v * v;
            rhs[i] += (p.pp - preis) * v;
        }
        std::vector<bool> fest(dim, false);
        std::fill(fest.begin(), fest.begin() + 16, true);
        auto x_b = nichtnegativ_loesen(a, rhs, preis_x, fest);
        g.aussen_start.assign(x_b.begin() + 16, x_b.end());
        double sse = 0;
        for (const auto& p : punkte) {
            double r = p.pp - skalar(zeile(p, p.fenster_5h ? k5 : k7, r5, r7), x_b);
            sse += r * r;
        }
        g.rmse_start_pp = std::sqrt(sse / n);
    }

    // Stage 3: common scale and prior.
    double s_pm = 0, s_pp = 0;
    for (const auto& p : punkte) {
        double v = vorhersage(p, preis_x, 1, r5, r7);
        s_pm += v * p.pp;
        s_pp += v * v;
    }
    double gs = s_pm > 1e-9 && s_pp > 1e-9 ? std::clamp(s_pm / s_pp, 0.005, 50.0) : 1.0;
    TokenMischung prior{};
    std::vector<double> x(dim, 0.0);
    for (size_t c = 0; c < 16; ++c)
        x[c] = prior[c] = gs * preis_w[c];
    double f5 = 1;

    // Stage 4: alternating robust fit.
    const double wurzel10 = 3.1622776601683795, wurzel20 = 4.47213595499958;
    std::vector<std::vector<double>> a(dim, std::vector<double>(dim));
    std::vector<double> rhs(dim);
    std::vector<bool> frei(dim, false);
    for (int durchgang = 0; durchgang < 4; ++durchgang) {
        std::vector<std::vector<std::pair<size_t, double>>> zeilen;
        zeilen.reserve(punkte.size());
        for (const auto& p : punkte)
            zeilen.push_back(zeile(p, p.fenster_5h ? f5 : 1.0, r5, r7));
        std::vector<double> u(punkte.size(), 1.0);
        for (int iteration = 0; iteration < 8; ++iteration) {
            for (auto& z : a)
                std::fill(z.begin(), z.end(), 0.0);
            std::fill(rhs.begin(), rhs.end(), 0.0);
            for (size_t i = 0; i < punkte.size(); ++i) {
                for (const auto& [r, vr] : zeilen[i]) {
                    for (const auto& [c, vc] : zeilen[i])
                        a[r][c] += u[i] * vr * vc;
                    rhs[r] += u[i] * punkte[i].pp * vr;
                }
            }
            for (size_t c = 0; c < 16; ++c) {
                double lambda = wurzel10 / std::max(prior[c], 1e-12);
                a[c][c] += lambda * lambda;
                rhs[c] += lambda * wurzel10;
            }
            for (size_t j = 16; j < dim; ++j) {
                double lambda = wurzel20 / std::max(0.01 * r7, 1e-12);
                a[j][j] += lambda * lambda;
            }
            x = nichtnegativ_loesen(a, rhs, x, frei);
            std::vector<double> reste(punkte.size());
            for (size_t i = 0; i < punkte.size(); ++i)
                reste[i] = std::abs(punkte[i].pp - skalar(zeilen[i], x));
            double sigma = 1.4826 * median(reste);
            double grenze = 1.345 * std::max(sigma, 1.0);
            for (size_t i = 0; i < punkte.size(); ++i)
                u[i] = reste[i] <= grenze ? 1.0 : grenze / reste[i];
        }
        double w = 0, c = 0;
        for (const auto& p : punkte) {
            if (!p.fenster_5h)
                continue;
            double z = vorhersage(p, x, 1, r5, r7);
            w += z * z;
            c += p.pp * z;
        }
        if (w > 1e-9 && c > 1e-9)
            f5 = std::clamp(c / w, 0.05, 20.0);
    }

    // Stage 5: quality.
    double sse = 0, summe = 0;
    for (const auto& p : punkte) {
        double r = p.pp - vorhersage(p, x, p.fenster_5h ? f5 : 1.0, r5, r7);
        sse += r * r;
        summe += p.pp;
    }
    double mittel = summe / n, sst = 0;
    for (const auto& p : punkte)
        sst += (p.pp - mittel) * (p.pp - mittel);
    g.r2 = sst > 1e-9 ? 1 - sse / sst : 0;
    g.rmse_pp = std::sqrt(sse / n);
    g.n = punkte.size();

    // Stage 6: the fitted weights value the measured tokens like the price weights.
    double u_fit = 0, u_preis = 0;
    for (const auto& p : punkte)
        for (size_t c = 0; c < 16; ++c) {
            u_fit += p.tokens[c] * x[c];
            u_preis += p.tokens[c] * preis_w[c];
        }
    double s = u_fit > 1e-12 && u_preis > 1e-9 ? u_fit / u_preis : gs;
    for (size_t c = 0; c < 16; ++c)
        g.w[c] = x[c] / s;
    g.aussen.resize(b);
    for (size_t j = 0; j < b; ++j)
        g.aussen[j] = x[16 + j] / s;
    g.r5 = r5 / (f5 * s);
    g.r7 = r7 / s;
    return g;
}

} // namespace pool_tokens
