#pragma once
// The LF glottal flow derivative as a test signal with known closure instants.
#include <cmath>

/** The LF model's glottal flow derivative for shape Rd, one period in [0, 1). */
struct LfShape
{
    double tp, te, ta, eps, alpha, e0, wg;
    explicit LfShape (double rd)
    {
        ta = (4.8 * rd - 1.0) / 100.0;
        const double rk = (11.8 * rd + 22.4) / 100.0;
        const double d = 1.2 * rk + 0.5;
        const double rg = 0.25 * rk * d / (0.11 * rd - ta * d);
        tp = 1.0 / (2.0 * rg);
        te = tp * (1.0 + rk);
        eps = std::exp (-(1.0 - te) / ta);
        wg = M_PI / tp;
        const double s = std::sin (wg * te);
        alpha = std::log ((((eps - 1.0) * ta + (1.0 - te) * eps) / (1.0 - eps) - 0.5 * (te - tp)) * M_PI * s / (2.0 * tp))
                / (0.5 * tp - te);
        e0 = -1.0 / (std::exp (alpha * te) * s);
    }
    double at (double phase) const
    {
        if (phase <= te)
            return std::exp (alpha * phase) * e0 * std::sin (wg * phase);
        return -(std::exp (-(phase - te) / ta) - eps) / (1.0 - eps);
    }
};

