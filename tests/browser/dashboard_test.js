// The dashboard page in headless Chromium against a velkd that this test starts on loopback
// (serve-only, simulated clock, a data folder of its own): the flows a person goes through, from
// the first sign-in to a restart of the service.
//
//   node --test tests/browser/dashboard_test.js
//   environment: VELKD (the program, default build/daemon/velkd), VELK_BROWSER_OUT (where the
//   screenshots go, default build/browser), VELK_CHROMIUM (default: chromium on PATH)
//
// Chromium runs with a fresh profile, every background service off and a host resolver that
// knows no name, so the page and the browser reach nothing but the loopback dashboard.
"use strict";

const { describe, it, before, after, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const VELKD = path.resolve(process.env.VELKD || path.join(ROOT, "build", "daemon", "velkd"));
const OUT = path.resolve(process.env.VELK_BROWSER_OUT || path.join(ROOT, "build", "browser"));
const HTML_USER = '<img src=x onerror="window.__injected=1">';
const HTML_FILE = '<img src=x onerror="window.__injected=1">.riduzud';
const NEW_PASSWORD = "a new & <long> password";

function chromiumPath() {
  if (process.env.VELK_CHROMIUM) return process.env.VELK_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, "chromium");
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error("chromium not found on PATH (run scripts/setup)");
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// WCAG contrast ratio of two [r, g, b] colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// In the page: the text colour of the element `selector` and the colour behind it as the screen
// shows them, each background and opacity on the way from the root blended over what lies beneath.
function shownColours(selector) {
  const rgba = (text) => {
    const v = text.match(/[\d.]+/g).map(Number);
    return { c: v.slice(0, 3), a: v.length > 3 ? v[3] : 1 };
  };
  const over = (top, alpha, under) => top.map((v, i) => v * alpha + under[i] * (1 - alpha));
  const node = document.querySelector(selector);
  const chain = [];
  for (let n = node; n; n = n.parentElement) chain.unshift(n);
  const layers = [];
  let behind = [255, 255, 255];
  for (const n of chain) {
    const style = getComputedStyle(n);
    const back = rgba(style.backgroundColor);
    layers.push({ behind, opacity: Number(style.opacity) });
    behind = over(back.c, back.a, behind);
  }
  const ink = rgba(getComputedStyle(node).color);
  const seen = (c) => layers.reduceRight((x, layer) => over(x, layer.opacity, layer.behind), c);
  return [seen(over(ink.c, ink.a, behind)), seen(behind)];
}

async function waitUntil(predicate, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(100);
  }
  throw new Error("timed out waiting for " + what);
}

// velkd in the foreground, its output kept for the failure messages.
class Velkd {
  constructor(dir, dashboardPort) {
    this.dir = dir;
    this.url = "http://127.0.0.1:" + dashboardPort + "/";
    this.output = "";
    this.proc = null;
  }
  async start() {
    const env = { ...process.env, VELKD_CLOCK: "simulated", NO_COLOR: "1" };
    delete env.VELKD_LOG;
    this.proc = spawn(VELKD, ["--config", path.join(this.dir, "riduzud.toml")], {
      cwd: this.dir,
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.proc.stdout.on("data", (d) => (this.output += d));
    this.proc.stderr.on("data", (d) => (this.output += d));
    this.exited = new Promise((resolve) => this.proc.on("exit", resolve));
    // Never outlives the test, even one that ends in an error.
    const proc = this.proc;
    process.once("exit", () => proc.exitCode === null && proc.kill("SIGKILL"));
    await waitUntil(async () => {
      try {
        return (await fetch(this.url)).status === 200;
      } catch (e) {
        return false;
      }
    }, "velkd's dashboard to answer");
  }
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGINT");
    await this.exited;
  }
}

describe("dashboard in a browser", () => {
  let dir;
  let velkd;
  let context;
  let page;
  let phase = "start";
  const problems = []; // console errors, page errors and CSP violations, with their phase
  const requests = []; // every request the page made: method, path, time, headers
  let resourceFailuresAllowed = false;

  // Runs `body` as a named phase: console errors and CSP violations are charged to it.
  async function during(name, body) {
    phase = name;
    await body();
    await sleep(300); // late console messages of the phase
    const found = problems.filter((p) => p.phase === name);
    assert.deepEqual(found, [], "console errors or CSP violations in " + name);
  }

  async function shot(name) {
    await page.screenshot({ path: path.join(OUT, name + ".png"), fullPage: true });
  }

  async function visible(selector) {
    return page.locator(selector).isVisible();
  }

  before(async () => {
    fs.mkdirSync(OUT, { recursive: true });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "velk-browser-"));
    const ntpPort = await freePort();
    const dashboardPort = await freePort();
    fs.writeFileSync(
      path.join(dir, "riduzud.toml"),
      'mode = "serve-only"\n\n[server]\nlisten = ["127.0.0.1:' + ntpPort + '"]\n\n' +
        "[local_clock]\nenabled = true\nstratum = 10\n\n" +
        '[dashboard]\nenabled = true\nlisten = "127.0.0.1:' + dashboardPort + '"\n\n' +
        "[updates]\ncheck = false\n"
    );
    velkd = new Velkd(dir, dashboardPort);
    await velkd.start();

    context = await chromium.launchPersistentContext(path.join(dir, "profile"), {
      executablePath: chromiumPath(),
      headless: true,
      viewport: { width: 1280, height: 900 },
      hasTouch: true,
      args: [
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--disable-quic",
        "--disable-features=MediaRouter,OptimizationHints,Translate",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      ],
    });
    context.setDefaultTimeout(10000);
    page = context.pages()[0] || (await context.newPage());
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => {
        console.error("CSP violation: " + e.violatedDirective + " " + e.blockedURI);
      });
    });
    page.on("console", (msg) => {
      if (msg.type() !== "error") return;
      const text = msg.text();
      if (resourceFailuresAllowed && text.startsWith("Failed to load resource")) return;
      problems.push({ phase, text });
    });
    page.on("pageerror", (err) => problems.push({ phase, text: "page error: " + err.message }));
    page.on("request", (req) => {
      const url = new URL(req.url());
      requests.push({ method: req.method(), path: url.pathname + url.search, at: Date.now(), headers: req.headers() });
    });
  });

  // Rows that fake answers or resize the window leave nothing behind, even when they fail.
  afterEach(async () => {
    if (!page) return;
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  after(async () => {
    if (context) await context.close();
    if (velkd) await velkd.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it("signs in with the login the hint names and shows the default-password banner", async () => {
    await during("sign-in", async () => {
      await page.goto(velkd.url);
      await page.locator("#login-view").waitFor({ state: "visible" });
      const hint = await page.locator(".login-hint").textContent();
      const m = /The default login is (\S+) \/ (\S+)\.$/.exec(hint.trim());
      assert.ok(m, "hint text: " + hint);
      await shot("sign-in");
      await page.fill("#login-user", m[1]);
      await page.fill("#login-password", m[2]);
      await page.click("#login-button");
      await page.locator("#dash-view").waitFor({ state: "visible" });
      assert.equal(await page.locator("#user-name").textContent(), m[1]);
      assert.ok(await visible("#default-password-banner"));
      assert.ok(!(await visible("#login-view")));
    });
  });

  it("refreshes the status every 2 s and the history every 10 s", async () => {
    await during("polling", async () => {
      const from = Date.now();
      await sleep(12500);
      const times = (prefix) =>
        requests.filter((r) => r.method === "GET" && r.path.startsWith(prefix) && r.at >= from).map((r) => r.at);
      const gaps = (t) => t.slice(1).map((v, i) => v - t[i]);
      const status = times("/api/status");
      assert.ok(status.length >= 5 && status.length <= 7, "status requests: " + status.length);
      for (const g of gaps(status)) assert.ok(g > 1500 && g < 2600, "status gap " + g + " ms");
      const history = times("/api/history");
      assert.ok(history.length >= 1 && history.length <= 2, "history requests: " + history.length);
      const all = times("/api/history").concat(
        requests.filter((r) => r.path.startsWith("/api/history") && r.at < from).map((r) => r.at)
      ).sort((a, b) => a - b);
      for (const g of gaps(all)) assert.ok(g > 8500 && g < 11500, "history gap " + g + " ms");
      await shot("overview");
    });
  });

  it("asks for the range a range button names", async () => {
    await during("range", async () => {
      const asked = page.waitForRequest((r) => r.url().includes("/api/history?range=21600"));
      await page.click('#range-buttons [data-range="21600"]');
      await asked;
      assert.equal(await page.getAttribute('#range-buttons [data-range="21600"]', "aria-pressed"), "true");
      assert.equal(await page.getAttribute('#range-buttons [data-range="3600"]', "aria-pressed"), "false");
    });
  });

  it("shows every view without a console error or a CSP violation", async () => {
    for (const tab of ["clients", "probe", "about", "overview"]) {
      await during("view " + tab, async () => {
        await page.click("#tab-" + tab);
        await page.locator("#panel-" + tab).waitFor({ state: "visible" });
        await sleep(500);
        await shot("view-" + tab);
      });
    }
  });

  it("keeps the chosen theme across a reload", async () => {
    await during("theme", async () => {
      const before = await page.locator("#theme-button").textContent();
      await page.click("#theme-button");
      const chosen = await page.locator("#theme-button").textContent();
      assert.notEqual(chosen, before);
      const attribute = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
      assert.ok(attribute === "light" || attribute === "dark", "data-theme " + attribute);
      await page.reload();
      await page.locator("#dash-view").waitFor({ state: "visible" });
      assert.equal(await page.locator("#theme-button").textContent(), chosen);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), attribute);
      await shot("overview-" + attribute);
    });
  });

  it("shows a file name holding HTML as text", async () => {
    resourceFailuresAllowed = true; // the upload is refused with 400, which Chromium logs
    try {
      await during("upload", async () => {
        await page.click("#tab-about");
        let shown = null;
        await page.route("**/api/update/upload", async (route) => {
          shown = await page.locator("#update-message").textContent();
          await route.continue();
        });
        await page.setInputFiles("#update-file", {
          name: HTML_FILE,
          mimeType: "application/octet-stream",
          buffer: Buffer.from("not a package"),
        });
        await waitUntil(async () => (await page.locator("#update-message").textContent()).includes("not an"), "the refusal");
        await page.unroute("**/api/update/upload");
        assert.equal(shown, "Checking " + HTML_FILE + "\u2026");
        assert.equal(
          await page.locator("#update-message").textContent(),
          "this is not an RiduZUD update package (.riduzud file)"
        );
        assert.equal(await page.locator("#panel-about img").count(), 0);
        assert.equal(await page.evaluate(() => window.__injected), undefined);
      });
    } finally {
      resourceFailuresAllowed = false;
    }
  });

  it("opens the manual with the same theme", async () => {
    await during("manual", async () => {
      const manual = await context.newPage();
      manual.on("console", (msg) => {
        if (msg.type() === "error") problems.push({ phase, text: "manual: " + msg.text() });
      });
      manual.on("pageerror", (err) => problems.push({ phase, text: "manual: " + err.message }));
      const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
      await manual.goto(velkd.url + "manual");
      assert.match(await manual.title(), /RiduZUD/);
      assert.ok((await manual.locator("h1").count()) >= 1);
      assert.ok((await manual.locator("h2").count()) >= 3);
      assert.equal(await manual.evaluate(() => document.documentElement.getAttribute("data-theme")), theme);
      await manual.screenshot({ path: path.join(OUT, "manual.png") });
      await manual.close();
    });
  });

  // Answers /api/status with velkd's own answer changed by `change` (a function of the parsed
  // body), or with 503 when `change` is null; the newest such route wins.
  async function routeStatus(change) {
    await page.route("**/api/status", async (route) => {
      if (change === null) return route.fulfill({ status: 503, body: "" });
      const response = await route.fetch();
      const body = await response.json();
      change(body);
      await route.fulfill({ response, json: body });
    });
  }

  // The theme button's choice ("Auto", "Light" or "Dark"), and cycling it to a given one.
  async function theme() {
    return (await page.locator("#theme-button").textContent()).replace("Theme: ", "");
  }
  async function chooseTheme(name) {
    for (let i = 0; i < 3 && (await theme()) !== name; i++) await page.click("#theme-button");
  }

  // History points at the given ages in seconds, with offsets of 1, 2, 3... ms.
  function historyAt(ages) {
    const now = Date.now() / 1000;
    return ages.map((age, i) => ({ t: now - age, offset: (i + 1) / 1000, jitter: 0.0002, frequency_ppm: -64.3, synced: true }));
  }

  it("fits a 390-pixel-wide window, and is photographed at 1366 and 390 pixels in both themes", async () => {
    await during("layout", async () => {
      await routeStatus((body) => (body.discipline = { frequency_ppm: -64.3, phase: "locked", drift_ppm: -64.25 }));
      const points = historyAt(Array.from({ length: 20 }, (_, i) => 600 - 30 * i));
      await page.route("**/api/history*", (route) => route.fulfill({ json: points }));
      await page.click("#tab-overview");
      await page.click('#range-buttons [data-range="3600"]');
      await page.locator("#tile-frequency-box").waitFor({ state: "visible" });
      await page.evaluate(() => (document.querySelector(".data-table").open = true));
      const manual = await context.newPage();
      await manual.goto(velkd.url + "manual");
      const chosen = await theme();
      for (const [width, height] of [[1366, 800], [390, 844]]) {
        for (const name of ["Light", "Dark"]) {
          await chooseTheme(name);
          for (const p of [page, manual]) await p.setViewportSize({ width, height });
          await manual.reload(); // the manual takes the theme the dashboard stored
          await sleep(300); // the charts redraw 150 ms after a resize
          await shot("layout-" + width + "-" + name);
          await manual.screenshot({ path: path.join(OUT, "manual-" + width + "-" + name + ".png"), fullPage: true });
          if (width > 400) continue;
          for (const p of [page, manual]) {
            const wide = await p.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(wide <= width, p.url() + " is " + wide + " px wide in a " + width + " px window");
          }
        }
      }
      await manual.close();
      await chooseTheme(chosen);
    });
  });

  it("keeps the pill's text and the grey text on the page at 4.5:1 or more in both themes", async () => {
    resourceFailuresAllowed = true; // the 503 that puts the page offline
    try {
      await during("contrast", async () => {
        const chosen = await theme();
        const looks = [
          ["Synchronized", (b) => Object.assign(b.system, { synchronized: true, reference: "PPS" })],
          ["Local clock only", (b) => Object.assign(b.system, { synchronized: true, reference: "LOCL" })],
          ["Not synchronized", (b) => Object.assign(b.system, { synchronized: false })],
          ["offline", null],
        ];
        const low = [];
        for (const [look, change] of looks) {
          await routeStatus(change);
          if (change) await waitUntil(async () => (await page.locator("#status-pill-text").textContent()) === look, look);
          else await page.locator("#offline-banner").waitFor({ state: "visible" });
          for (const name of ["Light", "Dark"]) {
            await chooseTheme(name);
            for (const selector of ["#status-pill-text", "#meta-line"]) {
              const ratio = contrast(...(await page.evaluate(shownColours, selector)));
              if (ratio < 4.5) low.push(look + ", " + name + ", " + selector + ": " + ratio.toFixed(2));
            }
          }
        }
        assert.deepEqual(low, []);
        await page.unrouteAll({ behavior: "ignoreErrors" });
        await page.locator("#offline-banner").waitFor({ state: "hidden" });
        await chooseTheme(chosen);
      });
    } finally {
      resourceFailuresAllowed = false;
    }
  });

  it("shows the tooltip of the nearest point on a tap", async () => {
    await during("tap", async () => {
      const points = historyAt([3000, 1800, 600]);
      await page.route("**/api/history*", (route) => route.fulfill({ json: points }));
      await page.click("#tab-overview");
      await page.click('#range-buttons [data-range="3600"]');
      await waitUntil(async () => (await page.locator("#history-rows tr").count()) === 3, "the three points");
      const box = await page.locator("#offset-chart").boundingBox();
      await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
      await page.locator("#offset-tip").waitFor({ state: "visible" });
      assert.match(await page.locator("#offset-tip").textContent(), /^\+2\.00 ms · /);
    });
  });

  it("changes the password and drops the default-password banner", async () => {
    await during("password", async () => {
      const hint = await page.evaluate(() => document.querySelector(".login-hint").textContent);
      const initial = /\/ (\S+)\.$/.exec(hint.trim())[1];
      await page.click("#tab-about");
      await page.fill("#password-current", initial);
      await page.fill("#password-new", NEW_PASSWORD);
      await page.fill("#password-confirm", NEW_PASSWORD);
      await page.click("#password-button");
      await page.locator("#password-success").waitFor({ state: "visible" });
      assert.ok(!(await visible("#default-password-banner")));
      assert.equal(await page.locator("#password-error").textContent(), "");
      await shot("password-changed");
    });
  });

  it("shows the offline banner while velkd is down, then the sign-in after its restart", async () => {
    resourceFailuresAllowed = true; // refused connections and the 401 after the restart
    try {
      await during("restart", async () => {
        await page.click("#tab-overview");
        await velkd.stop();
        await page.locator("#offline-banner").waitFor({ state: "visible", timeout: 6000 });
        await shot("offline");

        // A second login whose name is HTML, with the password just set; read by the next start.
        const file = path.join(dir, "users.json");
        const users = JSON.parse(fs.readFileSync(file, "utf8"));
        users.users.push({ username: HTML_USER, password_hash: users.users[0].password_hash });
        fs.writeFileSync(file, JSON.stringify(users, null, 2));
        await velkd.start();

        await page.locator("#login-view").waitFor({ state: "visible", timeout: 6000 });
        const signedOutAt = Date.now();
        await sleep(4500);
        const after = requests.filter((r) => r.at > signedOutAt && r.path.startsWith("/api/"));
        assert.deepEqual(after.map((r) => r.path), [], "requests after the sign-in view came back");
        await shot("signed-out-by-restart");
      });
    } finally {
      resourceFailuresAllowed = false;
    }
  });

  it("shows a user name holding HTML as text and recovers from the outage", async () => {
    await during("html user", async () => {
      await page.fill("#login-user", HTML_USER);
      await page.fill("#login-password", NEW_PASSWORD);
      await page.click("#login-button");
      await page.locator("#dash-view").waitFor({ state: "visible" });
      assert.equal(await page.locator("#user-name").textContent(), HTML_USER);
      assert.equal(await page.locator(".topbar img").count(), 0);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
      await page.waitForRequest((r) => r.url().includes("/api/status"));
      await sleep(500);
      assert.ok(!(await visible("#offline-banner")));
      assert.ok(!(await visible("#default-password-banner")));
      await shot("html-user");
    });
  });

  it("sends X-RiduZUD with every POST", async () => {
    const posts = requests.filter((r) => r.method === "POST");
    const paths = new Set(posts.map((r) => r.path));
    for (const p of ["/api/login", "/api/password", "/api/update/upload"]) assert.ok(paths.has(p), p + " was posted");
    for (const r of posts) assert.equal(r.headers["x-riduzud"], "1", r.path);
  });

  it("signs out", async () => {
    await during("sign-out", async () => {
      await page.click("#logout-button");
      await page.locator("#login-view").waitFor({ state: "visible" });
      const last = requests.filter((r) => r.method === "POST").pop();
      assert.equal(last.path, "/api/logout");
      assert.equal(last.headers["x-riduzud"], "1");
    });
  });
});
