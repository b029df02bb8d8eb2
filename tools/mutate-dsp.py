#!/usr/bin/env python3
"""Single edits to the DSP, one at a time: which ones do the tests catch?

Each edit below changes one constant or one rule of the sound (a time
constant, a limit, an order of work). The script copies the source tree to a
scratch folder (your tree is never touched), builds the DSP modules and their
tests there once, then for each edit: applies it, rebuilds, runs the test
programs of the modules it touches and of the modules built on them, and puts
the files back. An edit that no test notices "survives": either a test is
missing, or the edit cannot change what the code computes (then give the
edit its `equivalent=` reason, and it is reported as such).

Edits find their place by text, not by line, so they keep working while the
code moves; one whose text is found nowhere is skipped with a note, and its
text wants updating. A tool for people, not part of CI.

    tools/mutate-dsp.py                 # every edit
    tools/mutate-dsp.py --only damping  # edits whose name contains "damping"
    tools/mutate-dsp.py --list          # the table, and whether each text is found
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Test programs per module (globs under the build folder), and which modules
# are built on which: an edit runs its module's tests and those downstream.
TESTS = {
    "circuit": ["src/circuit/solka_*tests"],
    "preamp": ["src/preamp/solka_*tests"],
    "compressor": ["src/compressor/solka_*tests"],
    "resampler": ["src/resampler/solka_*tests"],
    "engine": ["src/engine/solka_*tests"],
}
DOWNSTREAM = {
    "circuit": ["preamp", "engine"],
    "preamp": ["engine"],
    "compressor": ["engine"],
    "resampler": ["engine"],
    "engine": [],
}
MODULES = "core;circuit;preamp;compressor;resampler;engine"


def edit(name, module, *changes, equivalent=""):
    """changes: (file glob, original text, edited text), applied together.
    equivalent: why the edit cannot change what the code computes (beyond
    rounding), where that is known; such an edit surviving is expected."""
    return {"name": name, "module": module, "changes": changes, "equivalent": equivalent}


C = "src/circuit/**/*"
P = "src/preamp/**/*"
K = "src/compressor/**/*"
R = "src/resampler/**/*"

EDITS = [
    # ---- circuit engine
    edit("circuit: second attempt continues from the first attempt's iterate", "circuit",
         (C, "    return circuit_detail::two_attempts(max_iterations, [&](unsigned iterations, double step_limit) {\n"
             "        std::copy(x_start.begin(), x_start.end(), x_out.begin());\n"
             "        return newton_solve(",
          "    return circuit_detail::two_attempts(max_iterations, [&](unsigned iterations, double step_limit) {\n"
          "        if (iterations != 800u) std::copy(x_start.begin(), x_start.end(), x_out.begin());\n"
          "        return newton_solve("),
         (C, "        std::copy(x_start.begin(), x_start.end(), x.begin());\n        const bool converged",
          "        if (attempt == 0) std::copy(x_start.begin(), x_start.end(), x.begin());\n"
          "        else std::copy(x_out.begin(), x_out.end(), x.begin());\n        const bool converged")),
    edit("circuit: damping from the ninth iteration instead of the tenth", "circuit",
         (C, "if (it >= 9 && max_step > 0.9 * prev_step)", "if (it >= 8 && max_step > 0.9 * prev_step)")),
    edit("circuit: damping judged on the previous step's size (the old reading)", "circuit",
         (C, "if (it >= 9 && max_step > 0.9 * prev_step)", "if (prev_step >= 9.0 && max_step > 0.9 * prev_step)")),
    edit("circuit: damping factor 0.6 -> 0.7", "circuit",
         (C, "return std::max(0.6 * damping, 0.05);", "return std::max(0.7 * damping, 0.05);")),
    edit("circuit: damping floor 0.05 -> 0.1", "circuit",
         (C, "return std::max(0.6 * damping, 0.05);", "return std::max(0.6 * damping, 0.1);")),
    edit("circuit: damping recovery 1.5 -> 1.2", "circuit",
         (C, "return std::min(1.5 * damping, 1.0);", "return std::min(1.2 * damping, 1.0);")),
    edit("circuit: damping recovery threshold 0.3 -> 0.2", "circuit",
         (C, "if (max_step < 0.3 * prev_step) return", "if (max_step < 0.2 * prev_step) return")),
    edit("circuit: a singular first attempt goes on to a second", "circuit",
         (C, "if (first.kind == NewtonOutcome::Kind::Singular) return fail(",
          "if (false && first.kind == NewtonOutcome::Kind::Singular) return fail(")),
    edit("circuit: second attempt's step limit 0.08 -> 0.1", "circuit",
         (C, "attempt(800u, 0.08)", "attempt(800u, 0.1)"),
         (C, "const double step_limit = attempt == 0 ? 1.0 : 0.08;", "const double step_limit = attempt == 0 ? 1.0 : 0.1;")),
    edit("circuit: GMIN 1e-9 -> 1e-8", "circuit",
         (C, "inline constexpr double GMIN = 1e-9;", "inline constexpr double GMIN = 1e-8;")),
    edit("circuit: junction exponential limit 40 -> 35", "circuit",
         (C, "inline constexpr double EXP_LIMIT = 40.0;", "inline constexpr double EXP_LIMIT = 35.0;")),
    # ---- carbon chamber
    edit("chamber: compression factor 0.85 -> 0.8", "preamp",
         (P, "x + 0.85f * (mu - 0.5f * m * x)", "x + 0.8f * (mu - 0.5f * m * x)")),
    edit("chamber: heat time constant 1.4 s -> 1.5 s", "preamp",
         (P, "heat_coef = static_cast<float>(1.0 - std::exp(-1.0 / (1.4 * f)));",
          "heat_coef = static_cast<float>(1.0 - std::exp(-1.0 / (1.5 * f)));")),
    edit("chamber: cell time constant 1.4 s -> 1.5 s", "preamp",
         (P, "cell_decay = static_cast<float>(std::exp(-1.0 / (1.4 * f)));",
          "cell_decay = static_cast<float>(std::exp(-1.0 / (1.5 * f)));")),
    edit("chamber: drive power time constant 20 ms -> 25 ms", "preamp",
         (P, "power_coef = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * f)));",
          "power_coef = static_cast<float>(1.0 - std::exp(-1.0 / (0.025 * f)));")),
    edit("chamber: F1 envelope term's exponent 1.6 -> 1.5", "preamp",
         (P, "std::pow(w, 1.6f)", "std::pow(w, 1.5f)")),
    edit("chamber: F1 envelope gain 0.02 -> 0.03", "preamp",
         (P, "float env_gain = 0.02f;", "float env_gain = 0.03f;")),
    edit("chamber: soft limit off", "preamp",
         (P, "if (soft_limit > 0.0f) c = soft_limit * std::tanh(c / soft_limit);", "(void)0;")),
    edit("chamber: compression floor -0.95 -> -0.9", "preamp",
         (P, "c = std::max(c / f, -0.95f);", "c = std::max(c / f, -0.9f);")),
    edit("chamber: T1 sensitivity 0.2 -> 0.21", "preamp",
         (P, '{"t1", "T1", 0.2f,', '{"t1", "T1", 0.21f,')),
    edit("chamber: MM-2 R0 1360.7471 -> 1370", "preamp",
         (P, "case 9: return 1360.7471f;", "case 9: return 1370.0f;")),
    edit("chamber: RLA 204 high shelf +8.67 dB -> +8.97 dB", "preamp",
         (P, "HS(1433.8, 8.67)", "HS(1433.8, 8.97)")),
    edit("chamber: heat law 0.94 -> 0.9", "preamp",
         (P, "const float f = 1.0f + 0.94f * heat;", "const float f = 1.0f + 0.9f * heat;")),
    # ---- preamp
    edit("preamp: push-pull drive -(1 - i) -> -(1 + i)", "preamp",
         (P, "pair_drive_b = -(1.0f - static_cast<float>(clamp01(s.imbalance)));",
          "pair_drive_b = -(1.0f + static_cast<float>(clamp01(s.imbalance)));")),
    edit("preamp: reset without re-placing the chamber at the settled voltage", "preamp",
         (P, "chamber_a.rest_at_voltage(static_cast<float>(std::min(std::fabs(x[1]), 10.0)));", "(void)0;"),
         equivalent="at DC the capsule node sits at the divider voltage Chamber::rest used (within 6e-7)"),
    edit("preamp: R0 smoothing 50 ms -> 60 ms", "preamp",
         (P, "r0_coef = 1.0 - std::exp(-1.0 / (0.05 * fs));", "r0_coef = 1.0 - std::exp(-1.0 / (0.06 * fs));")),
    edit("preamp: pot smoothing 30 ms -> 40 ms", "preamp",
         (P, "pot_coef = 1.0 - std::exp(-1.0 / (0.03 * fs));", "pot_coef = 1.0 - std::exp(-1.0 / (0.04 * fs));")),
    edit("preamp: DC blocker 10 Hz -> 12 Hz", "preamp",
         (P, "dc_coef = 1.0 - 2.0 * std::numbers::pi * 10.0 / fs;", "dc_coef = 1.0 - 2.0 * std::numbers::pi * 12.0 / fs;")),
    edit("preamp: sub-step depth 4 -> 3", "preamp",
         (P, "constexpr int MAX_DEPTH = 4;", "constexpr int MAX_DEPTH = 3;")),
    edit("preamp: collector-load floor 100 -> 200 ohms", "preamp",
         (P, "std::max(4700.0 * clamp01(pot), 100.0)", "std::max(4700.0 * clamp01(pot), 200.0)"),
         (P, "std::max(4700.0 * clamp01(s.pot), 100.0)", "std::max(4700.0 * clamp01(s.pot), 200.0)")),
    edit("preamp: settle 250 steps -> 200", "preamp",
         (P, "constexpr int SETTLE_STEPS = 250;", "constexpr int SETTLE_STEPS = 200;"),
         equivalent="1 s and 1.25 s of circuit time both settle every capacitor far below rounding"),
    edit("preamp: re-settle after 15 failures -> 14", "preamp",
         (P, "constexpr uint32_t FAILURES_BEFORE_RESETTLE = 15;", "constexpr uint32_t FAILURES_BEFORE_RESETTLE = 14;")),
    edit("preamp: damping rule in the paired lanes only", "preamp",
         (P, "const unsigned slow = it >= 9 ? running", "const unsigned slow = it >= 10 ? running")),
    # ---- photocell
    edit("photocell: memory charge 7200 -> 7000", "compressor",
         (K, "MEMORY_CHARGE_MA_S = 7200.0", "MEMORY_CHARGE_MA_S = 7000.0")),
    edit("photocell: memory discharge 12600 -> 13000", "compressor",
         (K, "MEMORY_DISCHARGE_S = 12600.0", "MEMORY_DISCHARGE_S = 13000.0")),
    edit("photocell: memory shift turned round", "compressor",
         (K, "* (memory - memory_ref);", "* (memory_ref - memory);"),
         (K, "(memory - pair(a.memory_ref, b.memory_ref))", "(pair(a.memory_ref, b.memory_ref) - memory)")),
    edit("photocell: LED knee 1.4638 -> 1.47", "compressor",
         (K, "constexpr double LED_KNEE = 1.4638;", "constexpr double LED_KNEE = 1.47;")),
    # ---- tube solver
    edit("tube: vacuum-diode junction limit 0.5 -> 0.6 V", "compressor",
         (K, "0.5, -0.5, true}", "0.6, -0.5, true}"),
         (K, "vacuum ? 0.5 : 3.0 * D.v_slope[K]", "vacuum ? 0.6 : 3.0 * D.v_slope[K]")),
    edit("tube: exponential-diode junction limit 3 -> 4 slopes", "compressor",
         (K, "3.0 * e.v_slope, e.v_knee - 5.0 * e.v_slope, false}", "4.0 * e.v_slope, e.v_knee - 5.0 * e.v_slope, false}"),
         (K, "vacuum ? 0.5 : 3.0 * D.v_slope[K]", "vacuum ? 0.5 : 4.0 * D.v_slope[K]")),
    edit("tube: sub-step depth 6 -> 5", "compressor",
         (K, "TUBE_MAX_DEPTH = 6;", "TUBE_MAX_DEPTH = 5;")),
    edit("tube: release floor 1 kohm -> 2 kohm", "compressor",
         (K, "MIN_RELEASE = 1000.0;", "MIN_RELEASE = 2000.0;")),
    edit("tube: Newton move limit 10 V -> 12 V", "compressor",
         (K, "TUBE_NEWTON_LIMIT = 10.0;", "TUBE_NEWTON_LIMIT = 12.0;")),
    edit("tube: tolerance 1e-5 -> 2e-5", "compressor",
         (K, "double tolerance = 1e-5;", "double tolerance = 2e-5;")),
    # ---- resampler
    edit("resampler: Kaiser beta 10.06 -> 10.5", "resampler",
         (R, "KAISER_BETA = 10.06;", "KAISER_BETA = 10.5;")),
    # ---- compressor order
    edit("compressor: the audio circuit sees this sample's photocell", "compressor",
         (K, "        steps->audio_one(a, &u, nullptr);\n        steps->side_one(s, &us, nullptr);\n",
          "        steps->side_one(s, &us, nullptr);\n        photocell.update(side.v(SIDE_LED_NODE), false);\n"
          "        audio.var_r[AUDIO_PHOTOCELL] = photocell.resistance;\n        steps->audio_one(a, &u, nullptr);\n"),
         (K, "    left.steps->audio_pair(audio, ua, &left.audio_lanes);\n    left.steps->side_pair(side, us, &left.side_lanes);\n"
             "    Photocell::update_pair(left.photocell, right.photocell, left.side.v(SIDE_LED_NODE), right.side.v(SIDE_LED_NODE));\n",
          "    left.steps->side_pair(side, us, &left.side_lanes);\n"
          "    Photocell::update_pair(left.photocell, right.photocell, left.side.v(SIDE_LED_NODE), right.side.v(SIDE_LED_NODE));\n"
          "    left.audio.var_r[AUDIO_PHOTOCELL] = left.photocell.resistance;\n"
          "    right.audio.var_r[AUDIO_PHOTOCELL] = right.photocell.resistance;\n"
          "    left.steps->audio_pair(audio, ua, &left.audio_lanes);\n")),
    edit("compressor: feedback weighting exponent + 0.1", "compressor",
         (K, "return u * (fb_exponent == 1.0 ? g : std::pow(g, fb_exponent));",
          "return u * std::pow(g, fb_exponent + 0.1);")),
]


def run(cmd, cwd, timeout=None, quiet=True):
    out = subprocess.DEVNULL if quiet else None
    try:
        return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=out, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return "timeout"


def files_for(root, pattern):
    return sorted(p for p in glob.glob(os.path.join(root, pattern), recursive=True)
                  if os.path.isfile(p) and p.endswith((".h", ".cpp")) and "/tests/" not in p)


def locate(root, e):
    """[(path, original, edited, count)] for each change; None where a text is found nowhere."""
    found = []
    for pattern, original, edited in e["changes"]:
        hits = [(p, open(p).read().count(original)) for p in files_for(root, pattern)]
        hits = [(p, n) for p, n in hits if n > 0]
        if not hits:
            return None, original
        found += [(p, original, edited, n) for p, n in hits]
    return found, None


def copy_tree(source, dest):
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=source, capture_output=True,
                            text=True, check=True).stdout.split("\n")
    for rel in filter(None, listed):
        src = os.path.join(source, rel)
        if not os.path.isfile(src):
            continue
        dst = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)


def test_programs(build, module):
    programs = []
    for m in [module] + DOWNSTREAM[module]:
        for pattern in TESTS[m]:
            programs += sorted(glob.glob(os.path.join(build, pattern)))
    return [p for p in programs if os.access(p, os.X_OK)]


def try_edit(root, build, e, jobs, timeout):
    located, missing = locate(root, e)
    if located is None:
        return "skipped", "text not found: " + missing.strip().splitlines()[0][:70]
    saved = {p: open(p).read() for p, _, _, _ in located}
    try:
        texts = dict(saved)
        for p, original, edited, _ in located:
            texts[p] = texts[p].replace(original, edited)
        for p, text in texts.items():
            with open(p, "w") as f:
                f.write(text)
        if run(["cmake", "--build", build, "-j", str(jobs)], root) != 0:
            return "build failed", ""
        failing = []
        for program in test_programs(build, e["module"]):
            rc = run([program, "--gtest_brief=1"], os.path.dirname(program), timeout=timeout)
            if rc != 0:
                failing.append(os.path.basename(program) + (" (timeout)" if rc == "timeout" else ""))
        if failing:
            return "caught", ", ".join(failing)
        return ("equivalent", e["equivalent"]) if e["equivalent"] else ("SURVIVED", "")
    finally:
        for p, text in saved.items():
            with open(p, "w") as f:
                f.write(text)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", default=here, help="source tree (default: this checkout)")
    ap.add_argument("--work", help="scratch folder (default: a new temporary one, removed afterwards)")
    ap.add_argument("--only", help="run the edits whose name contains this text")
    ap.add_argument("--list", action="store_true", help="print the table and where each text is found")
    ap.add_argument("-j", "--jobs", type=int, default=6)
    ap.add_argument("--timeout", type=int, default=600, help="seconds per test program")
    args = ap.parse_args()
    edits = [e for e in EDITS if not args.only or args.only in e["name"]]

    if args.list:
        for e in edits:
            located, missing = locate(args.source, e)
            where = ("not found: " + missing.strip().splitlines()[0][:60]) if located is None else ", ".join(
                sorted({os.path.relpath(p, args.source) for p, _, _, _ in located}))
            print(f"{e['name']:<72} {where}")
        return 0

    work = args.work or tempfile.mkdtemp(prefix="solka-mutate-")
    root, build = os.path.join(work, "src-copy"), os.path.join(work, "build")
    try:
        if not os.path.isdir(root):
            copy_tree(args.source, root)
        print(f"building the DSP modules in {work} ...", flush=True)
        configure = ["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DSOLKA_BUILD_TESTS=ON", "-DSOLKA_BUILD_TOOLS=OFF", f"-DSOLKA_MODULES={MODULES}"]
        if run(configure, root) != 0 or run(["cmake", "--build", build, "-j", str(args.jobs)], root) != 0:
            print("the unedited tree does not build", file=sys.stderr)
            return 2
        # Every test must pass before an edit, or "caught" would mean nothing.
        broken = [os.path.basename(p) for m in TESTS for p in test_programs(build, m)
                  if run([p, "--gtest_brief=1"], os.path.dirname(p), timeout=args.timeout) != 0]
        if broken:
            print("tests fail on the unedited tree: " + ", ".join(sorted(set(broken))), file=sys.stderr)
            return 2
        survived = 0
        results = []
        for e in edits:
            t0 = time.time()
            status, detail = try_edit(root, build, e, args.jobs, args.timeout)
            survived += status == "SURVIVED"
            results.append((e["name"], status, detail))
            print(f"{status:<12} {e['name']}  [{time.time() - t0:.0f} s] {detail}", flush=True)
        run(["cmake", "--build", build, "-j", str(args.jobs)], root)  # back to the unedited build
        count = {s: sum(1 for _, st, _ in results if st == s) for s in ("caught", "SURVIVED", "equivalent", "skipped",
                                                                          "build failed")}
        print(f"\n{survived} of {count['caught'] + survived} edits survived "
              f"({count['equivalent']} known equivalent ones survived as expected, {count['skipped']} skipped, "
              f"{count['build failed']} did not build)")
        return 1 if survived else 0
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
