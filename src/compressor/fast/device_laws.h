#pragma once
// Vector forms of the device laws (tube_devices.h): the same currents and
// slopes with the vector exp and log, several devices a vector. The compiled
// steps and the sparse and reduced solves run these; the plain solve keeps
// the library's functions.

#include "compressor/fast/simd.h"
#include "compressor/tube_devices.h"

namespace solka {

// Vector forms: V is a GNU vector of doubles; each lane is one device.
inline namespace SOLKA_FEATURE_LEVEL_NS {
namespace device_laws {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
SOLKA_SIMD_INLINE V splat(double v) {
    return V{} + v;
}

// Constants of the triode law, lane by lane.
template <class V>
struct TriodeLaw {
    V kp, inv_kp, inv_mu, kvb, ex, inv_kg1;
};

template <class V>
struct TriodeOut {
    V ip, g_pk, g_gk, ig, g_grid;
};

// Plate current and its slopes, grid current and its slope, lane by lane.
template <class V>
SOLKA_SIMD_INLINE TriodeOut<V> triode_law(V vpk, V vgk, const TriodeLaw<V>& m) {
    const V ir = 1.0 / simd::vsqrt(simd::vfma(vpk, vpk, m.kvb));
    const V a = m.kp * simd::vfma(vgk, ir, m.inv_mu);
    const V ea = simd::vexp(simd::vmin(a, splat<V>(SOFTPLUS_CAP)));
    const V w = (vgk - GRID_KNEE) * (1.0 / GRID_SLOPE);
    const V e = simd::vexp(simd::vmin(w, splat<V>(SOFTPLUS_CAP)));
    // One division for both logistic denominators (each at most 1 + e^40).
    const V ua = 1.0 + ea, uw = 1.0 + e;
    const V q = 1.0 / (ua * uw);
    const V inv_ua = q * uw, inv_uw = q * ua;
    const auto capped = a > SOFTPLUS_CAP;
    const V sp = capped ? splat<V>(SOFTPLUS_CAP) : simd::vlog1p(ea, ua, inv_ua);
    const V sig = simd::vkeep(~capped, ea * inv_ua);
    const V vpos = simd::vmax(vpk, splat<V>(0.0));
    // Below 1e-250 the plate current is far under any resolution; the floor
    // also keeps subnormal numbers away from the logarithm.
    const V e1 = vpos * m.inv_kp * sp;
    const auto on = e1 > 1e-250;
    const V e1s = simd::vmax(e1, splat<V>(1e-250));
    TriodeOut<V> r;
    r.ip = simd::vkeep(on, simd::vexp(m.ex * simd::vlog(e1s)) * m.inv_kg1);
    const V da_dvpk = -m.kp * vgk * vpk * ir * ir * ir;
    const V de1_dvpk = simd::vfma(vpos * m.inv_kp * sig, da_dvpk, simd::vkeep(vpk > 0.0, sp * m.inv_kp));
    const V de1_dvgk = vpos * sig * ir;
    const V dip_de1 = m.ex * r.ip * (1.0 / e1s);
    r.g_pk = dip_de1 * de1_dvpk;
    r.g_gk = dip_de1 * de1_dvgk;
    // Grids well below conduction (the usual case): the series of ln(1 + t)
    // to t^5 is exact to 1e-16 there and saves a logarithm.
    const V lw = simd::all_below(e, 1e-3) ? simd::log1p_series(e) : simd::vlog1p(e, uw, inv_uw);
    const auto gcap = w > SOFTPLUS_CAP;
    r.ig = GRID_SCALE * (gcap ? splat<V>(SOFTPLUS_CAP) : lw);
    r.g_grid = simd::vkeep(~gcap, (GRID_SCALE / GRID_SLOPE) * e * inv_uw);
    return r;
}

template <class V>
SOLKA_SIMD_INLINE void vacuum_diode_law(V v, V& i, V& g) {
    const V w = (v + VDIODE_OFFSET) * (1.0 / VDIODE_SLOPE);
    const auto capped = w > SOFTPLUS_CAP;
    const V e = simd::vexp(simd::vmin(w, splat<V>(SOFTPLUS_CAP)));
    const V u = 1.0 + e;
    const V inv_u = 1.0 / u;
    // A diode well below conduction (the rectifiers most of the time): the
    // series of ln(1 + t) to t^5 is exact to 1e-16 there and saves a logarithm.
    const V l = simd::all_below(e, 1e-3) ? simd::log1p_series(e) : simd::vlog1p(e, u, inv_u);
    const V s = capped ? splat<V>(VDIODE_SLOPE * SOFTPLUS_CAP) : VDIODE_SLOPE * l;
    const V sig = simd::vkeep(~capped, e * inv_u);
    const auto conducts = s > 0.0;
    const V rs = simd::vsqrt(simd::vmax(s, splat<V>(0.0)));
    i = simd::vkeep(conducts, VDIODE_PERVEANCE * s * rs);
    g = simd::vkeep(conducts, (VDIODE_PERVEANCE * 1.5) * rs * sig);
}

template <class V>
SOLKA_SIMD_INLINE void exp_diode_law(V v, V i_s, V v_knee, V inv_slope, V& i, V& g) {
    const V w = (v - v_knee) * inv_slope;
    const auto expo = w < EXP_LINEAR_FROM;
    const V e = simd::vexp(simd::vmin(w, splat<V>(EXP_LINEAR_FROM)));
    i = expo ? i_s * e : i_s * EXP_8 * (w - 7.0);
    g = expo ? i_s * e * inv_slope : i_s * EXP_8 * inv_slope;
}

#pragma GCC diagnostic pop

}  // namespace device_laws
}  // namespace SOLKA_FEATURE_LEVEL_NS

}  // namespace solka
