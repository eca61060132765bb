// The dashboard script's text and chart rules, run under Node.js: node app_rules_test.js app.js
"use strict";

const assert = require("assert");
const path = require("path");
const rules = require(path.resolve(process.argv[2]));

const MINUS = "\u2212";
let failures = 0;
function check(name, fn) {
  try {
    fn();
  } catch (err) {
    failures++;
    console.error("FAIL " + name + ": " + err.message);
  }
}

check("seconds", () => {
  const cases = [
    [null, false, "\u2014"],
    [NaN, true, "\u2014"],
    [Infinity, false, "\u2014"],
    [0, true, "0 \u00b5s"],
    [2.5, true, "+2.500 s"],
    [-1, true, MINUS + "1.000 s"],
    [0.25, false, "250.0 ms"],
    [0.1, true, "+100.0 ms"],
    [0.0999, true, "+99.90 ms"],
    [-0.0123, true, MINUS + "12.30 ms"],
    [-0.0123, false, MINUS + "12.30 ms"],
    [0.001, false, "1.00 ms"],
    [0.000999, false, "999 \u00b5s"],
    [-0.0000421, true, MINUS + "42 \u00b5s"],
    [0.0000004, true, "0 \u00b5s"],
  ];
  for (const [v, signed, want] of cases) assert.strictEqual(rules.fmtSeconds(v, signed), want, String(v));
});

check("ppm", () => {
  assert.strictEqual(rules.fmtPpm(12.345), "+12.35 ppm");
  assert.strictEqual(rules.fmtPpm(-0.5), MINUS + "0.50 ppm");
  assert.strictEqual(rules.fmtPpm(0), "0.00 ppm");
  assert.strictEqual(rules.fmtPpm(null), "\u2014");
});

check("durations and ages", () => {
  const durations = [[42, "42s"], [250, "4m 10s"], [11520, "3h 12m"], [190800, "2d 5h"], [59.9, "59s"]];
  for (const [s, want] of durations) assert.strictEqual(rules.fmtDuration(s), want, String(s));
  const ages = [[null, "\u2014"], [4.4, "4 s ago"], [119.4, "119 s ago"], [130, "2m 10s ago"], [-3, "0 s ago"]];
  for (const [s, want] of ages) assert.strictEqual(rules.fmtAge(s), want, String(s));
});

check("request rate", () => {
  assert.strictEqual(rules.requestRate(null, null, 100, 5), null, "first poll leaves the tile");
  assert.strictEqual(rules.requestRate(100, 1, 90, 3), null, "counter went down");
  assert.strictEqual(rules.requestRate(100, 1, 110, 3), 5);
  assert.strictEqual(rules.fmtRate(5), "5.0 /s");
  assert.strictEqual(rules.fmtRate(9.94), "9.9 /s");
  assert.strictEqual(rules.fmtRate(12345.6), (12346).toLocaleString() + " /s");
});

check("ping-test queries", () => {
  const cases = [["20", 8], ["", 4], ["0", 4], ["-3", 1], ["abc", 4], ["3", 3], [" 5 ", 5]];
  for (const [text, want] of cases) assert.strictEqual(rules.probeSamples(text), want, JSON.stringify(text));
});

check("source states", () => {
  assert.deepStrictEqual(rules.sourceStateLook("system peer"), { dot: "good", symbol: "\u2713", label: "System peer" });
  assert.strictEqual(rules.sourceStateLook("denied").label, "Refused us");
  assert.strictEqual(rules.sourceStateLook("denied").dot, "crit");
  assert.strictEqual(rules.sourceStateLook("unreachable").symbol, "!");
  assert.strictEqual(rules.sourceStateLook("no data").label, "Waiting");
  assert.strictEqual(rules.sourceStateLook("odd state").label, "odd state");
  assert.strictEqual(rules.countBits(0xff), 8);
  assert.strictEqual(rules.countBits(0x81), 2);
});

check("status pill", () => {
  const synced = { synchronized: true, reference: "GPS" };
  const local = { synchronized: true, reference: "LOCL" };
  const not = { synchronized: false, reference: "INIT" };
  assert.deepStrictEqual(rules.pillLook(synced, false), { kind: "good", mark: "\u2713", text: "Synchronized" });
  assert.deepStrictEqual(rules.pillLook(local, false), { kind: "warn", mark: "!", text: "Local clock only" });
  assert.deepStrictEqual(rules.pillLook(not, false), { kind: "crit", mark: "\u2715", text: "Not synchronized" });
  // Offline: the last state is kept, without its colour.
  for (const sys of [synced, local, not]) {
    const look = rules.pillLook(sys, true);
    assert.strictEqual(look.kind, "neutral", sys.reference);
    assert.strictEqual(look.text, rules.pillLook(sys, false).text);
  }
});

check("value axis", () => {
  // [lo, hi] -> [min, max, step, decimals]
  const cases = [
    [[0, 0], [-0.5, 0.5, 0.25, 2]],
    [[-0.3, 1.2], [-0.5, 1.5, 0.5, 1]],
    [[2, 3], [-1, 4, 1, 0]],
    [[-40, -10], [-60, 20, 20, 0]],
    [[0.001, 0.004], [-0.002, 0.006, 0.002, 3]],
    [[-7, 7], [-10, 10, 5, 0]],
  ];
  for (const [[lo, hi], [min, max, step, decimals]] of cases) {
    const s = rules.valueScale(lo, hi);
    const label = lo + ".." + hi;
    assert.ok(Math.abs(s.min - min) < 1e-12, label + " min " + s.min);
    assert.ok(Math.abs(s.max - max) < 1e-12, label + " max " + s.max);
    assert.ok(Math.abs(s.step - step) < 1e-12, label + " step " + s.step);
    assert.strictEqual(s.decimals, decimals, label + " decimals");
    assert.ok(s.step >= (hi - lo) / 4 - 1e-12, label + " step below a quarter of the span");
  }
  assert.strictEqual(rules.tickLabel(-0.5, 1), MINUS + "0.5");
  assert.strictEqual(rules.tickLabel(0, 2), "0.00");
  assert.strictEqual(rules.tickLabel(2.5, 1), "2.5");
});

check("time ticks and line breaks", () => {
  assert.strictEqual(rules.timeTickStep(3600), 900);
  assert.strictEqual(rules.timeTickStep(21600), 3600);
  assert.strictEqual(rules.timeTickStep(86400), 14400);
  assert.strictEqual(rules.gapLimit(3600), 60);
  assert.strictEqual(rules.gapLimit(21600), 108);
  assert.strictEqual(rules.gapLimit(86400), 432);
  // Points 90 s apart on the 1-hour range are separate segments; 60 s apart they join.
  const spaced = (step, n) => Array.from({ length: n }, (_, i) => ({ t: 1000 + i * step, v: i }));
  assert.strictEqual(rules.segments(spaced(90, 4), 3600).length, 4);
  assert.strictEqual(rules.segments(spaced(60, 4), 3600).length, 1);
  assert.strictEqual(rules.segments(spaced(90, 4), 21600).length, 1);
  const withHole = [{ t: 0, v: 1 }, { t: 10, v: null }, { t: 20, v: 2 }, { t: 30, v: 3 }];
  assert.deepStrictEqual(rules.segments(withHole, 3600).map((run) => run.length), [1, 2]);
  assert.strictEqual(rules.nearestIndex([{ t: 0 }, { t: 10 }, { t: 20 }], 14), 1);
});

check("ping-test summary", () => {
  const result = {
    target: "time.example",
    address: "192.0.2.1:123",
    nts: false,
    nts_info: null,
    error: null,
    samples: [
      { ok: true, offset: 0.002, delay: 0.03, stratum: 2, authenticated: false, error: null },
      { ok: false, offset: null, delay: null, stratum: null, authenticated: false, error: "no reply (timeout)" },
      { ok: true, offset: -0.001, delay: 0.02, stratum: 2, authenticated: false, error: null },
    ],
  };
  assert.strictEqual(
    rules.probeSummary(result),
    "time.example (192.0.2.1:123) answered 2 of 3: best round trip 20.00 ms, offset " + MINUS + "1.00 ms, stratum 2."
  );
  const nts = Object.assign({}, result, { nts: true, nts_info: "key exchange OK, 8 cookies, NTP at 192.0.2.1:123" });
  assert.ok(rules.probeSummary(nts).endsWith(", NTS-authenticated. NTS: key exchange OK, 8 cookies, NTP at 192.0.2.1:123."));
  const silent = Object.assign({}, result, { samples: [result.samples[1]] });
  assert.strictEqual(rules.probeSummary(silent), "time.example (192.0.2.1:123) didn't answer.");
});

check("update texts", () => {
  const install = { current: "0.1.0" };
  assert.strictEqual(rules.updateStatusText({ configured: false }, install), "You have version 0.1.0.");
  assert.strictEqual(
    rules.updateStatusText({ configured: true, error: "update check timed out", checked_at: 5 }, install),
    "You have version 0.1.0. The last online check failed: update check timed out."
  );
  assert.strictEqual(rules.updateStatusText({ configured: true, error: null, checked_at: null }, install), "You have version 0.1.0.");
  const checked = { configured: true, error: null, checked_at: 1700000000, available: true, latest: "0.2.0" };
  assert.ok(/^You have version 0\.1\.0\. Version 0\.2\.0 is available \(checked at \d\d:\d\d\)\.$/.test(rules.updateStatusText(checked, install)));
  checked.available = false;
  assert.ok(/ That's the latest \(checked at \d\d:\d\d\)\.$/.test(rules.updateStatusText(checked, install)));

  const rolled = { ok: true, action: "rollback", from: "0.2.0", to: "0.1.0", when: 1700000000 };
  assert.ok(rules.lastResultText(rolled).startsWith("Rolled back from 0.2.0 to 0.1.0 on "));
  const failed = { ok: false, action: "install", from: "0.1.0", to: "?", when: 1700000000, error: "boom" };
  assert.ok(/^The last update \(.+\) didn't complete: boom\.$/.test(rules.lastResultText(failed)));

  assert.strictEqual(rules.updateBannerText({ available: false }), "");
  assert.strictEqual(
    rules.updateBannerText({ available: true, latest: "0.2.0", current: "0.1.0", notes: "Faster." }),
    "RiduZUD 0.2.0 is available (you have 0.1.0). Install it from About \u203a Updates. \u00b7 Faster."
  );
});

if (failures) {
  console.error(failures + " rule check(s) failed");
  process.exit(1);
}
console.log("all rule checks passed");
