#pragma once
// Device laws of the tube circuit solver: Koren triode, thermionic diode and
// exponential diode, each with the derivatives Newton needs; the plain forms
// with the library's functions (the reference); the vector forms the
// solver runs are in fast/device_laws.h.

#include <cmath>

#include "compressor/tube_component.h"

namespace solka {

inline constexpr double SOFTPLUS_CAP = 40.0;   // ln(1 + e^a) is taken as 40 above this
inline constexpr double GRID_SCALE = 1e-4;     // amperes
inline constexpr double GRID_KNEE = 0.3;       // volts
inline constexpr double GRID_SLOPE = 0.2;      // volts
inline constexpr double VDIODE_OFFSET = 1.081; // volts
inline constexpr double VDIODE_SLOPE = 0.1157; // volts
inline constexpr double VDIODE_PERVEANCE = 0.0003265;
inline constexpr double EXP_LINEAR_FROM = 8.0; // slopes above the knee where the law turns straight
inline constexpr double EXP_8 = 2980.9579870417283;

struct TriodeEval {
    double ip, dip_dvpk, dip_dvgk;  // plate current p -> k
    double ig, dig_dvgk;            // grid current g -> k
};

struct DiodeEval {
    double i, di;
};

inline TriodeEval triode_eval(const TriodeModel& m, double vpk, double vgk) {
    TriodeEval r{};
    const double root = std::sqrt(m.kvb + vpk * vpk);
    const double a = m.kp * (1.0 / m.mu + vgk / root);
    double sp, sig;
    if (a > SOFTPLUS_CAP) {
        sp = SOFTPLUS_CAP;
        sig = 0.0;
    } else {
        const double ea = std::exp(a);
        sp = std::log1p(ea);
        sig = ea / (1.0 + ea);
    }
    const double vpos = vpk > 0.0 ? vpk : 0.0;
    const double e1 = vpos / m.kp * sp;
    if (e1 > 0.0) {
        const double da_dvpk = -m.kp * vgk * vpk / (root * root * root);
        const double de1_dvpk = sp / m.kp + vpos / m.kp * sig * da_dvpk;
        const double de1_dvgk = vpos * sig / root;
        r.ip = std::pow(e1, m.ex) / m.kg1;
        const double dip_de1 = m.ex * r.ip / e1;
        r.dip_dvpk = dip_de1 * de1_dvpk;
        r.dip_dvgk = dip_de1 * de1_dvgk;
    }
    const double w = (vgk - GRID_KNEE) / GRID_SLOPE;
    if (w > SOFTPLUS_CAP) {
        r.ig = GRID_SCALE * SOFTPLUS_CAP;
    } else {
        const double ew = std::exp(w);
        r.ig = GRID_SCALE * std::log1p(ew);
        r.dig_dvgk = GRID_SCALE * (ew / (1.0 + ew)) / GRID_SLOPE;
    }
    return r;
}

inline DiodeEval vacuum_diode_eval(double v) {
    const double w = (v + VDIODE_OFFSET) / VDIODE_SLOPE;
    double s, sig;
    if (w > SOFTPLUS_CAP) {
        s = VDIODE_SLOPE * SOFTPLUS_CAP;
        sig = 0.0;
    } else {
        const double ew = std::exp(w);
        s = VDIODE_SLOPE * std::log1p(ew);
        sig = ew / (1.0 + ew);
    }
    if (!(s > 0.0)) return {0.0, 0.0};
    const double rs = std::sqrt(s);
    return {VDIODE_PERVEANCE * s * rs, VDIODE_PERVEANCE * 1.5 * rs * sig};
}

inline DiodeEval exp_diode_eval(double i_s, double v_knee, double v_slope, double v) {
    const double w = (v - v_knee) / v_slope;
    if (w < EXP_LINEAR_FROM) {
        const double ew = std::exp(w);
        return {i_s * ew, i_s * ew / v_slope};
    }
    return {i_s * EXP_8 * (w - 7.0), i_s * EXP_8 / v_slope};
}

}  // namespace solka
