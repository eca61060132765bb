/* RiduZUD dashboard script: signs in, polls the service's JSON API and draws the page.
   Plain script, no libraries. Every text that comes from the service is inserted as text.
   The same file applies the stored colour theme on the manual page. Loaded by Node.js (no
   document), it only exports its text and chart rules, for the tests. */
"use strict";

(function () {
  // ---------------------------------------------------------------------------------------------
  // Texts of numbers and times

  var MINUS = "\u2212";
  var DASH = "\u2014";
  var ELLIPSIS = "\u2026";
  var THEME_KEY = "riduzud-theme";
  var EXAMPLE_SERVER = "time.cloudflare.com";
  var UPLOAD_LIMIT = 134217728;
  var REQUEST_TIMEOUT_MS = 8000; // the status poll and the sign-out

  function isNum(v) {
    return typeof v === "number" && isFinite(v);
  }

  // The sign of a value whose magnitude text is `digits`: none when it shows as zero.
  function signOf(v, digits, signed) {
    if (/^[0.]*$/.test(digits)) return "";
    if (v < 0) return MINUS;
    return signed && v > 0 ? "+" : "";
  }

  // Seconds as s, ms or µs; signed values get "+" or "−", unsigned ones still get "−".
  function fmtSeconds(v, signed) {
    if (!isNum(v)) return DASH;
    var a = Math.abs(v);
    var digits;
    var unit;
    if (a >= 1) {
      digits = a.toFixed(3);
      unit = " s";
    } else if (a >= 0.001) {
      var ms = a * 1000;
      digits = ms >= 100 ? ms.toFixed(1) : ms.toFixed(2);
      unit = " ms";
    } else {
      digits = String(Math.round(a * 1e6));
      unit = " \u00b5s";
    }
    return signOf(v, digits, signed) + digits + unit;
  }

  function fmtPpm(v) {
    if (!isNum(v)) return DASH;
    var digits = Math.abs(v).toFixed(2);
    return signOf(v, digits, true) + digits + " ppm";
  }

  function fmtDuration(seconds) {
    var s = Math.max(0, Math.floor(isNum(seconds) ? seconds : 0));
    var d = Math.floor(s / 86400);
    var h = Math.floor((s % 86400) / 3600);
    var m = Math.floor((s % 3600) / 60);
    var r = s % 60;
    if (d > 0) return d + "d " + h + "h";
    if (h > 0) return h + "h " + m + "m";
    if (m > 0) return m + "m " + r + "s";
    return r + "s";
  }

  function fmtAge(seconds) {
    if (!isNum(seconds)) return DASH;
    var s = Math.max(0, seconds);
    if (s < 120) return Math.round(s) + " s ago";
    return fmtDuration(s) + " ago";
  }

  function fmtCount(n) {
    if (!isNum(n)) return DASH;
    return n.toLocaleString();
  }

  function pad2(n) {
    return (n < 10 ? "0" : "") + n;
  }

  // Local clock time of Unix seconds: HH:MM, or HH:MM:SS.
  function fmtClock(unix, withSeconds) {
    if (!isNum(unix)) return DASH;
    var d = new Date(unix * 1000);
    var text = pad2(d.getHours()) + ":" + pad2(d.getMinutes());
    return withSeconds ? text + ":" + pad2(d.getSeconds()) : text;
  }

  function fmtDate(unix) {
    if (!isNum(unix)) return DASH;
    return new Date(unix * 1000).toLocaleDateString(undefined, {
      year: "numeric",
      month: "long",
      day: "numeric",
    });
  }

  // The request rate from two readings of the answered counter, or null when it stays as shown.
  function requestRate(prevCount, prevTime, count, time) {
    if (!isNum(prevCount) || !isNum(prevTime) || !isNum(count) || !isNum(time)) return null;
    var dt = time - prevTime;
    if (count < prevCount || !(dt > 0)) return null;
    return (count - prevCount) / dt;
  }

  function fmtRate(rate) {
    if (rate < 10) return rate.toFixed(1) + " /s";
    return Math.round(rate).toLocaleString() + " /s";
  }

  // The number of ping-test queries typed in the field: 1..8, 4 when empty, zero or no number.
  function probeSamples(text) {
    var n = Math.trunc(Number(String(text).trim()));
    if (String(text).trim() === "" || !isFinite(n) || n === 0) return 4;
    return Math.min(8, Math.max(1, n));
  }

  // The status pill of a system state. While velkd cannot be reached the last state stays
  // readable but loses its colour, so an old "Synchronized" does not pass for a current one.
  function pillLook(sys, offline) {
    var look;
    if (sys.synchronized === true && sys.reference !== "LOCL") look = { kind: "good", mark: "\u2713", text: "Synchronized" };
    else if (sys.synchronized === true) look = { kind: "warn", mark: "!", text: "Local clock only" };
    else look = { kind: "crit", mark: "\u2715", text: "Not synchronized" };
    if (offline) look.kind = "neutral";
    return look;
  }

  // The state column of the sources table.
  function sourceStateLook(state) {
    switch (state) {
      case "system peer":
        return { dot: "good", symbol: "\u2713", label: "System peer" };
      case "survivor":
        return { dot: "neutral", symbol: "", label: "Survivor" };
      case "outlier":
        return { dot: "neutral", symbol: "", label: "Outlier" };
      case "falseticker":
        return { dot: "crit", symbol: "\u2715", label: "Falseticker" };
      case "unreachable":
        return { dot: "serious", symbol: "!", label: "Unreachable" };
      case "denied":
        return { dot: "crit", symbol: "\u2715", label: "Refused us" };
      case "no data":
        return { dot: "neutral", symbol: "", label: "Waiting" };
      default:
        return { dot: "neutral", symbol: "", label: String(state) };
    }
  }

  function countBits(reach) {
    var n = 0;
    for (var bit = 0; bit < 8; bit++) if ((reach >> bit) & 1) n++;
    return n;
  }

  // ---------------------------------------------------------------------------------------------
  // Chart rules

  // Decimals that a tick step needs, at most 3.
  function stepDecimals(step) {
    for (var d = 0; d < 3; d++) {
      var scaled = step * Math.pow(10, d);
      if (Math.abs(scaled - Math.round(scaled)) < 1e-9 * Math.max(1, scaled)) return d;
    }
    return 3;
  }

  // The value axis for values between lo and hi: widened to zero, padded by 8% of the span
  // (0.5 when the span is 0), a step of 1, 2, 2.5, 5 or 10 times a power of ten (the smallest
  // not below a quarter of the padded span), and ends rounded out to whole steps.
  function valueScale(lo, hi) {
    lo = Math.min(lo, 0);
    hi = Math.max(hi, 0);
    var span = hi - lo;
    var pad = span > 0 ? span * 0.08 : 0.5;
    lo -= pad;
    hi += pad;
    var want = (hi - lo) / 4;
    var power = Math.pow(10, Math.floor(Math.log10(want)));
    var factors = [1, 2, 2.5, 5, 10];
    var step = power * 10;
    for (var i = 0; i < factors.length; i++) {
      if (factors[i] * power >= want * (1 - 1e-12)) {
        step = factors[i] * power;
        break;
      }
    }
    var min = Math.floor(lo / step + 1e-9) * step;
    var max = Math.ceil(hi / step - 1e-9) * step;
    return { min: min, max: max, step: step, decimals: stepDecimals(step) };
  }

  function tickLabel(value, decimals) {
    var text = Math.abs(value).toFixed(decimals);
    if (value < 0 && !/^[0.]*$/.test(text)) return MINUS + text;
    return text;
  }

  // Seconds between time ticks for a range: 15 minutes, 1 hour or 4 hours.
  function timeTickStep(range) {
    if (range <= 3600) return 900;
    if (range <= 21600) return 3600;
    return 14400;
  }

  // The longest step between two points that are still joined by the line.
  function gapLimit(range) {
    return Math.max(60, range / 200);
  }

  // Splits points (oldest first, each with t and v) into the runs the line joins.
  function segments(points, range) {
    var limit = gapLimit(range);
    var out = [];
    var run = [];
    for (var i = 0; i < points.length; i++) {
      var p = points[i];
      if (!isNum(p.v)) {
        if (run.length) out.push(run);
        run = [];
        continue;
      }
      if (run.length && p.t - run[run.length - 1].t > limit) {
        out.push(run);
        run = [];
      }
      run.push(p);
    }
    if (run.length) out.push(run);
    return out;
  }

  // Index of the point nearest in time to t.
  function nearestIndex(points, t) {
    var best = -1;
    var bestGap = Infinity;
    for (var i = 0; i < points.length; i++) {
      var gap = Math.abs(points[i].t - t);
      if (gap < bestGap) {
        bestGap = gap;
        best = i;
      }
    }
    return best;
  }

  // The ping test's summary line.
  function probeSummary(result) {
    var samples = Array.isArray(result.samples) ? result.samples : [];
    var answered = samples.filter(function (s) {
      return s && s.ok;
    });
    var text;
    var where = result.target + " (" + (result.address == null ? DASH : result.address) + ")";
    if (answered.length) {
      var best = answered[0];
      for (var i = 1; i < answered.length; i++) {
        if (isNum(answered[i].delay) && (!isNum(best.delay) || answered[i].delay < best.delay)) best = answered[i];
      }
      text =
        where +
        " answered " + answered.length + " of " + samples.length +
        ": best round trip " + fmtSeconds(best.delay) + ", " +
        "offset " + fmtSeconds(best.offset, true) + ", stratum " + (best.stratum == null ? DASH : best.stratum) +
        (result.nts ? ", NTS-authenticated." : ".");
    } else {
      text = where + " didn't answer.";
    }
    if (result.nts_info) text += " NTS: " + result.nts_info + ".";
    return text;
  }

  function sampleResult(s) {
    if (s.ok) return s.authenticated ? "OK (authenticated)" : "OK";
    return s.error == null ? "failed" : String(s.error);
  }

  // The status line of the Updates card.
  function updateStatusText(check, install) {
    var text = "You have version " + install.current + ".";
    if (check && check.configured) {
      if (check.error) {
        text += " The last online check failed: " + check.error + ".";
      } else if (isNum(check.checked_at)) {
        if (check.available) {
          text += " Version " + check.latest + " is available (checked at " + fmtClock(check.checked_at) + ").";
        } else {
          text += " That's the latest (checked at " + fmtClock(check.checked_at) + ").";
        }
      }
    }
    return text;
  }

  function lastResultText(last) {
    if (!last) return "";
    var date = fmtDate(last.when);
    if (last.ok) {
      if (last.action === "rollback") return "Rolled back from " + last.from + " to " + last.to + " on " + date + ".";
      return "Updated from " + last.from + " to " + last.to + " on " + date + ".";
    }
    var what = last.action === "rollback" ? "roll-back" : "update";
    return "The last " + what + " (" + date + ") didn't complete: " + (last.error == null ? "unknown error" : last.error) + ".";
  }

  function updateBannerText(update) {
    if (!update || !update.available) return "";
    var text = "RiduZUD " + update.latest + " is available (you have " + update.current + "). Install it from About \u203a Updates.";
    if (update.notes) text += " \u00b7 " + update.notes;
    return text;
  }

  var rules = {
    fmtSeconds: fmtSeconds,
    fmtPpm: fmtPpm,
    fmtDuration: fmtDuration,
    fmtAge: fmtAge,
    fmtClock: fmtClock,
    requestRate: requestRate,
    fmtRate: fmtRate,
    probeSamples: probeSamples,
    sourceStateLook: sourceStateLook,
    pillLook: pillLook,
    countBits: countBits,
    valueScale: valueScale,
    tickLabel: tickLabel,
    timeTickStep: timeTickStep,
    gapLimit: gapLimit,
    segments: segments,
    nearestIndex: nearestIndex,
    probeSummary: probeSummary,
    updateStatusText: updateStatusText,
    lastResultText: lastResultText,
    updateBannerText: updateBannerText,
  };

  if (typeof document === "undefined") {
    if (typeof module !== "undefined" && module.exports) module.exports = rules;
    return;
  }

  // ---------------------------------------------------------------------------------------------
  // Theme (also on the manual page)

  var THEMES = ["auto", "light", "dark"];
  var THEME_NAMES = { auto: "Auto", light: "Light", dark: "Dark" };

  function storedTheme() {
    try {
      var value = window.localStorage.getItem(THEME_KEY);
      return THEMES.indexOf(value) >= 0 ? value : "auto";
    } catch (e) {
      return "auto";
    }
  }

  function applyTheme(theme) {
    if (theme === "auto") document.documentElement.removeAttribute("data-theme");
    else document.documentElement.setAttribute("data-theme", theme);
  }

  var theme = storedTheme();
  applyTheme(theme);

  // ---------------------------------------------------------------------------------------------
  // Page helpers

  function byId(id) {
    var node = document.getElementById(id);
    if (!node) throw new Error("missing element #" + id);
    return node;
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = String(text);
    return node;
  }

  function td(text, className) {
    return el("td", className, text);
  }

  function show(node, visible) {
    node.hidden = !visible;
  }

  // A line of the page that shows an error or a note; hidden while empty.
  function setLine(node, text) {
    node.textContent = text || "";
    node.hidden = !text;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // ---------------------------------------------------------------------------------------------
  // Calling the API

  function ApiError(message, status) {
    this.message = message;
    this.status = status;
  }
  var SIGNED_OUT = "signed out";

  // One routine for every call: relative URL, no cache, JSON in and out. A 401 other than on
  // the sign-in itself shows the sign-in view and ends with the reason "signed out".
  function api(method, path, options) {
    options = options || {};
    var init = { method: method, cache: "no-store", credentials: "same-origin", headers: {} };
    if (method === "POST") {
      init.headers["X-RiduZUD"] = "1";
      if (options.raw !== undefined) {
        init.headers["Content-Type"] = "application/octet-stream";
        init.body = options.raw;
      } else {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(options.body || {});
      }
    }
    var timer = null;
    if (options.timeoutMs && typeof AbortController === "function") {
      var controller = new AbortController();
      init.signal = controller.signal;
      timer = setTimeout(function () {
        controller.abort();
      }, options.timeoutMs);
    }
    var status = 0;
    return fetch(path, init)
      .then(
        function (res) {
          status = res.status;
          return res.text().then(
            function (text) {
              try {
                return JSON.parse(text);
              } catch (e) {
                return undefined;
              }
            },
            function () {
              return undefined;
            }
          );
        },
        function () {
          throw new ApiError("Can't reach velkd.", 0);
        }
      )
      .then(function (data) {
        if (timer) clearTimeout(timer);
        if (status === 401 && !options.signIn) {
          showSignIn();
          throw new ApiError(SIGNED_OUT, 401);
        }
        if (status < 200 || status > 299) {
          var message = data && typeof data === "object" && typeof data.error === "string" ? data.error : "HTTP " + status;
          throw new ApiError(message, status);
        }
        return data;
      }, function (err) {
        if (timer) clearTimeout(timer);
        throw err;
      });
  }

  function errorText(err) {
    if (err instanceof ApiError) return err.message;
    return String(err && err.message ? err.message : err);
  }

  function isSignedOut(err) {
    return err instanceof ApiError && err.message === SIGNED_OUT && err.status === 401;
  }

  // ---------------------------------------------------------------------------------------------
  // State of the page

  var state = {
    signedIn: false,
    user: null,
    version: null,
    tab: "overview",
    range: 3600,
    timers: [],
    status: null,
    history: [],
    clients: null,
    lastAnswered: null,
    lastAnsweredAt: null,
    statusBusy: false,
    historyBusy: false,
    historySeq: 0,
    clientsBusy: false,
    updateCheck: null,
    updateInstall: null,
    waiting: false,
  };

  // ---------------------------------------------------------------------------------------------
  // Sign-in and the two views

  function stopTimers() {
    state.timers.forEach(function (t) {
      clearInterval(t);
    });
    state.timers = [];
  }

  function showSignIn() {
    state.signedIn = false;
    stopTimers();
    show(byId("dash-view"), false);
    show(byId("login-view"), true);
    var password = byId("login-password");
    password.value = "";
    password.focus();
  }

  function enterDashboard(session) {
    state.signedIn = true;
    state.user = session.user;
    if (session.version) state.version = session.version;
    byId("user-name").textContent = session.user == null ? "" : String(session.user);
    show(byId("default-password-banner"), session.default_password === true);
    show(byId("login-view"), false);
    show(byId("dash-view"), true);
    setLine(byId("login-error"), "");
    stopTimers();
    state.timers.push(setInterval(pollStatus, 2000));
    state.timers.push(setInterval(pollHistory, 10000));
    state.timers.push(setInterval(pollClients, 10000));
    pollStatus().then(function () {
      if (!state.signedIn) return;
      pollHistory();
      pollClients();
    });
    if (state.tab === "about") loadAbout();
  }

  function start() {
    api("GET", "api/session").then(
      function (session) {
        if (session && session.authenticated === true) enterDashboard(session);
        else showSignIn();
      },
      function () {
        showSignIn();
      }
    );
  }

  function onSignIn(event) {
    event.preventDefault();
    var errorLine = byId("login-error");
    var user = byId("login-user").value.trim();
    var password = byId("login-password").value;
    setLine(errorLine, "");
    if (!user || !password) {
      setLine(errorLine, "Enter your username and password.");
      return;
    }
    var button = byId("login-button");
    button.disabled = true;
    api("POST", "api/login", { body: { username: user, password: password }, signIn: true })
      .then(function () {
        return api("GET", "api/session", { signIn: true });
      })
      .then(
        function (session) {
          button.disabled = false;
          if (session && session.authenticated === true) {
            byId("login-password").value = "";
            enterDashboard(session);
          } else {
            setLine(errorLine, "Signed in, but the browser didn't keep the session cookie. Allow cookies for this page and try again.");
          }
        },
        function (err) {
          button.disabled = false;
          setLine(errorLine, errorText(err));
        }
      );
  }

  // Signs out with the status poll's time limit, so a velkd that never answers still ends on
  // the sign-in view; the button stays disabled until then.
  function onSignOut() {
    var button = byId("logout-button");
    button.disabled = true;
    api("POST", "api/logout", { body: {}, timeoutMs: REQUEST_TIMEOUT_MS })
      .catch(function () {})
      .then(function () {
        button.disabled = false;
        showSignIn();
      });
  }

  // ---------------------------------------------------------------------------------------------
  // Status poll

  function setPill(look) {
    byId("status-pill").className = "pill pill-" + look.kind;
    byId("status-pill-mark").textContent = look.mark;
    byId("status-pill-text").textContent = look.text;
  }

  // Offline: the banner, and the last values dimmed until the next good status.
  function setOffline(offline) {
    show(byId("offline-banner"), offline);
    byId("dash-view").classList.toggle("is-offline", offline);
    if (offline && state.status) setPill(pillLook(state.status.system || {}, true));
  }

  function pollStatus() {
    if (state.statusBusy) return Promise.resolve();
    state.statusBusy = true;
    return api("GET", "api/status", { timeoutMs: REQUEST_TIMEOUT_MS }).then(
      function (status) {
        state.statusBusy = false;
        setOffline(false);
        if (status && typeof status === "object") renderStatus(status);
      },
      function (err) {
        state.statusBusy = false;
        if (!isSignedOut(err) && state.signedIn) setOffline(true);
      }
    );
  }

  // A tile's value: the number large and its unit (from the last space on) smaller, so that
  // values up to "-500.00 ppm" stay on one line in the six tiles of a wide window; a narrower
  // tile still wraps the unit under the number.
  function setTileValue(node, text) {
    var cut = text.lastIndexOf(" ");
    if (cut < 0) {
      node.textContent = text;
      return;
    }
    node.textContent = text.slice(0, cut);
    node.appendChild(el("span", "tile-unit", text.slice(cut)));
  }

  function renderStatus(st) {
    var firstStatus = state.status === null;
    var hadDiscipline = state.status !== null && state.status.discipline != null;
    state.status = st;
    if (st.version) state.version = st.version;
    var sys = st.system || {};
    var server = st.server || {};

    setPill(pillLook(sys, false));

    byId("meta-line").textContent = st.mode + " \u00b7 v" + st.version + " \u00b7 up " + fmtDuration(st.uptime_s);

    setTileValue(byId("tile-offset"), fmtSeconds(sys.offset, true));
    byId("tile-offset-sub").textContent = sys.synchronized === true ? "applied to served time" : "holding last correction";
    setTileValue(byId("tile-jitter"), fmtSeconds(sys.jitter));
    byId("tile-stratum").textContent = !isNum(sys.stratum) || sys.stratum >= 16 ? DASH : String(sys.stratum);
    byId("tile-stratum-sub").textContent = "ref " + (sys.reference == null ? "" : sys.reference);

    var disc = st.discipline;
    show(byId("tile-frequency-box"), disc != null);
    show(byId("frequency-chart-card"), disc != null);
    if (disc != null) {
      setTileValue(byId("tile-frequency"), fmtPpm(disc.frequency_ppm));
      byId("tile-frequency-sub").textContent = disc.phase + " \u00b7 drift " + fmtPpm(disc.drift_ppm);
    }

    var nowMs = typeof performance !== "undefined" ? performance.now() / 1000 : Date.now() / 1000;
    var rate = requestRate(state.lastAnswered, state.lastAnsweredAt, server.answered, nowMs);
    if (rate !== null) setTileValue(byId("tile-requests"), fmtRate(rate));
    if (isNum(server.answered)) {
      state.lastAnswered = server.answered;
      state.lastAnsweredAt = nowMs;
    }
    byId("tile-requests-sub").textContent =
      fmtCount(server.answered) + " answered (" + fmtCount(server.answered_nts) + " NTS)";

    renderSources(Array.isArray(st.sources) ? st.sources : []);
    renderServer(server, sys);

    var bannerText = updateBannerText(st.update);
    setLine(byId("update-banner"), bannerText);

    byId("footer-updated").textContent = "Updated " + fmtClock(st.now, true);

    // The frequency chart appears or goes with the discipline part.
    if ((firstStatus || hadDiscipline !== (disc != null)) && state.tab === "overview") drawCharts();
  }

  function renderSources(sources) {
    var body = byId("sources-rows");
    clear(body);
    show(byId("sources-empty"), sources.length === 0);
    sources.forEach(function (s) {
      var row = el("tr");
      var look = sourceStateLook(s.state);
      var cell = el("td");
      var wrap = el("span", "state");
      var dot = el("span", "dot dot-" + look.dot, look.symbol);
      dot.setAttribute("aria-hidden", "true");
      wrap.appendChild(dot);
      wrap.appendChild(el("span", null, look.label));
      cell.appendChild(wrap);
      row.appendChild(cell);
      row.appendChild(td(s.name));
      row.appendChild(td(s.address, "mono"));
      row.appendChild(s.nts ? td("NTS") : td("none", "muted"));
      row.appendChild(td(s.stratum == null ? DASH : s.stratum, "num"));
      row.appendChild(td(fmtSeconds(s.offset, true), "num"));
      row.appendChild(td(fmtSeconds(s.delay), "num"));
      row.appendChild(td(fmtSeconds(s.jitter), "num"));
      var reachCell = el("td");
      var reach = el("span", "reach");
      var bits = isNum(s.reach) ? s.reach : 0;
      reach.setAttribute("role", "img");
      reach.setAttribute("aria-label", countBits(bits) + " of last 8 polls answered");
      reach.title = countBits(bits) + " of last 8 polls answered";
      for (var bit = 7; bit >= 0; bit--) {
        reach.appendChild(el("span", (bits >> bit) & 1 ? "reach-cell on" : "reach-cell"));
      }
      reachCell.appendChild(reach);
      row.appendChild(reachCell);
      row.appendChild(td(isNum(s.poll_s) ? s.poll_s + " s" : DASH, "num"));
      row.appendChild(td(fmtAge(s.last_sample_age_s), "num"));
      body.appendChild(row);
    });
  }

  function joined(list) {
    return Array.isArray(list) ? list.join(", ") : "";
  }

  function renderServer(server, sys) {
    var rows = [
      ["NTP listening on", joined(server.listen)],
      ["NTS-KE listening on", Array.isArray(server.nts_listen) && server.nts_listen.length ? joined(server.nts_listen) : "off"],
      ["Rate limit (per client)", server.rate_limit == null ? "off" : server.rate_limit],
      ["Access lists", server.access_lists ? "active" : "none (everyone allowed)"],
      ["Requests answered", fmtCount(server.answered) + " (" + fmtCount(server.answered_nts) + " NTS-authenticated)"],
      ["Refused by access lists", fmtCount(server.access_denied)],
      ["Rate-limited", fmtCount(server.rate_kod) + " warned (KoD RATE), " + fmtCount(server.rate_dropped) + " dropped"],
      ["Invalid / unauthenticated", fmtCount(server.invalid)],
      ["NTS cookie refused (NTSN)", fmtCount(server.nts_nak)],
    ];
    if (server.nts_ke_completed != null) {
      rows.push(["NTS key exchanges", fmtCount(server.nts_ke_completed) + " completed, " + fmtCount(server.nts_ke_failed) + " failed"]);
    }
    rows.push(["Root delay / dispersion", fmtSeconds(sys.root_delay) + " / " + fmtSeconds(sys.root_dispersion)]);
    rows.push(["Leap second", sys.leap == null ? DASH : sys.leap]);
    var body = byId("server-rows");
    clear(body);
    rows.forEach(function (r) {
      var row = el("tr");
      var head = el("th", null, r[0]);
      head.scope = "row";
      row.appendChild(head);
      row.appendChild(td(r[1]));
      body.appendChild(row);
    });
  }

  // ---------------------------------------------------------------------------------------------
  // History poll and the charts

  function pollHistory(force) {
    if (state.historyBusy && !force) return Promise.resolve();
    state.historyBusy = true;
    var seq = ++state.historySeq;
    setDim(true);
    return api("GET", "api/history?range=" + state.range, { timeoutMs: 15000 }).then(
      function (points) {
        if (seq !== state.historySeq) return;
        state.historyBusy = false;
        if (Array.isArray(points)) state.history = points;
        setDim(false);
        if (state.tab === "overview") {
          drawCharts();
          renderHistoryTable();
        }
      },
      function () {
        if (seq !== state.historySeq) return;
        state.historyBusy = false;
        setDim(false);
      }
    );
  }

  function setDim(dim) {
    byId("offset-chart-card").classList.toggle("is-dim", dim);
    byId("frequency-chart-card").classList.toggle("is-dim", dim);
  }

  function renderHistoryTable() {
    var body = byId("history-rows");
    clear(body);
    var points = state.history.slice(-60).reverse();
    points.forEach(function (p) {
      var row = el("tr");
      row.appendChild(td(fmtClock(p.t, true), "num"));
      row.appendChild(td(fmtSeconds(p.offset, true), "num"));
      row.appendChild(td(fmtSeconds(p.jitter), "num"));
      row.appendChild(td(fmtPpm(p.frequency_ppm), "num"));
      row.appendChild(td(p.synced ? "synchronized" : "not synchronized"));
      body.appendChild(row);
    });
  }

  var charts = {
    offset: {
      kind: "offset",
      drawn: [],
      sel: -1,
      value: function (p) {
        return isNum(p.offset) ? p.offset * 1000 : null;
      },
      band: function (p) {
        return isNum(p.jitter) ? p.jitter * 1000 : 0;
      },
      text: function (p) {
        var t = fmtSeconds(p.offset, true) + " \u00b7 " + fmtClock(p.t, true) + " \u00b7 jitter " + fmtSeconds(p.jitter);
        return p.synced ? t : t + " \u00b7 not synchronized";
      },
    },
    frequency: {
      kind: "frequency",
      drawn: [],
      sel: -1,
      value: function (p) {
        return isNum(p.frequency_ppm) ? p.frequency_ppm : null;
      },
      band: null,
      text: function (p) {
        var t = fmtPpm(p.frequency_ppm) + " \u00b7 " + fmtClock(p.t, true);
        return p.synced ? t : t + " \u00b7 not synchronized";
      },
    },
  };

  // The elements of each chart: its focusable box, canvas, waiting text and tooltip.
  function bindCharts() {
    charts.offset.box = byId("offset-chart");
    charts.offset.canvas = byId("offset-canvas");
    charts.offset.wait = byId("offset-wait");
    charts.offset.tip = byId("offset-tip");
    charts.frequency.box = byId("frequency-chart");
    charts.frequency.canvas = byId("frequency-canvas");
    charts.frequency.wait = byId("frequency-wait");
    charts.frequency.tip = byId("frequency-tip");
  }

  function forcedColors() {
    return typeof window.matchMedia === "function" && window.matchMedia("(forced-colors: active)").matches;
  }

  // The colours of the current theme, from the style sheet's custom properties; in forced
  // colours the system's own.
  function chartColours() {
    var css = getComputedStyle(document.documentElement);
    function v(name) {
      return css.getPropertyValue(name).trim();
    }
    if (forcedColors()) {
      var probe = el("span");
      document.body.appendChild(probe);
      probe.style.color = "CanvasText";
      var text = getComputedStyle(probe).color;
      probe.style.color = "GrayText";
      var gray = getComputedStyle(probe).color;
      probe.style.color = "Canvas";
      var back = getComputedStyle(probe).color;
      document.body.removeChild(probe);
      return { line: text, band: null, grid: gray, axis: text, label: text, surface: back, forced: true };
    }
    return { line: v("--accent"), band: v("--band"), grid: v("--grid"), axis: v("--axis"), label: v("--muted"), surface: v("--surface"), forced: false };
  }

  function drawCharts() {
    drawChart(charts.offset);
    if (state.status && state.status.discipline != null) drawChart(charts.frequency);
  }

  function drawChart(ch) {
    var box = ch.box;
    var canvas = ch.canvas;
    var wait = ch.wait;
    var width = box.clientWidth;
    var height = box.clientHeight;
    if (width <= 0 || height <= 0) return;
    var ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    var ctx = canvas.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);

    var now = Date.now() / 1000;
    var range = state.range;
    var t0 = now - range;
    var points = [];
    state.history.forEach(function (p) {
      if (!p || !isNum(p.t) || p.t < t0 || p.t > now) return;
      var value = ch.value(p);
      points.push({ t: p.t, v: value, b: ch.band ? ch.band(p) : 0, p: p });
    });
    var valued = points.filter(function (q) {
      return isNum(q.v);
    });
    ch.drawn = [];
    if (!valued.length) {
      show(wait, true);
      hideTip(ch);
      return;
    }
    show(wait, false);

    var colours = chartColours();
    var useBand = ch.band && !colours.forced;
    var lo = Infinity;
    var hi = -Infinity;
    valued.forEach(function (q) {
      var b = ch.band ? q.b : 0;
      lo = Math.min(lo, q.v - b);
      hi = Math.max(hi, q.v + b);
    });
    var scale = valueScale(lo, hi);

    ctx.font = "11px system-ui, -apple-system, 'Segoe UI', sans-serif";
    var labelWidth = 0;
    for (var tv = scale.min; tv <= scale.max + scale.step / 2; tv += scale.step) {
      labelWidth = Math.max(labelWidth, ctx.measureText(tickLabel(tv, scale.decimals)).width);
    }
    var left = Math.ceil(labelWidth) + 12;
    var right = 10;
    var top = 8;
    var bottom = 22;
    var plotW = Math.max(10, width - left - right);
    var plotH = Math.max(10, height - top - bottom);
    function x(t) {
      return left + ((t - t0) / range) * plotW;
    }
    function y(v) {
      return top + (1 - (v - scale.min) / (scale.max - scale.min)) * plotH;
    }
    ch.geom = { left: left, right: left + plotW, top: top, bottom: top + plotH, x: x, y: y, t0: t0, range: range };

    // Value grid and labels.
    ctx.lineWidth = 1;
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    var steps = Math.round((scale.max - scale.min) / scale.step);
    for (var i = 0; i <= steps; i++) {
      var value = scale.min + i * scale.step;
      if (Math.abs(value) < scale.step * 1e-9) value = 0;
      var gy = Math.round(y(value)) + 0.5;
      ctx.strokeStyle = value === 0 ? colours.axis : colours.grid;
      ctx.beginPath();
      ctx.moveTo(left, gy);
      ctx.lineTo(left + plotW, gy);
      ctx.stroke();
      ctx.fillStyle = colours.label;
      ctx.fillText(tickLabel(value, scale.decimals), left - 6, gy);
    }

    // Time ticks at whole multiples of the tick step.
    var tstep = timeTickStep(range);
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    for (var tt = Math.ceil(t0 / tstep) * tstep; tt <= now; tt += tstep) {
      var gx = Math.round(x(tt)) + 0.5;
      ctx.strokeStyle = colours.grid;
      ctx.beginPath();
      ctx.moveTo(gx, top);
      ctx.lineTo(gx, top + plotH);
      ctx.stroke();
      ctx.fillStyle = colours.label;
      ctx.fillText(fmtClock(tt), Math.min(Math.max(gx, left + 14), left + plotW - 14), top + plotH + 5);
    }

    var runs = segments(points, range);

    // Jitter band.
    if (useBand && colours.band) {
      ctx.fillStyle = colours.band;
      runs.forEach(function (run) {
        if (run.length < 2) return;
        ctx.beginPath();
        run.forEach(function (q, k) {
          if (k === 0) ctx.moveTo(x(q.t), y(q.v + q.b));
          else ctx.lineTo(x(q.t), y(q.v + q.b));
        });
        for (var k = run.length - 1; k >= 0; k--) ctx.lineTo(x(run[k].t), y(run[k].v - run[k].b));
        ctx.closePath();
        ctx.fill();
      });
    }

    // The line; a run of one point is a dot.
    ctx.strokeStyle = colours.line;
    ctx.fillStyle = colours.line;
    ctx.lineWidth = 1.75;
    ctx.lineJoin = "round";
    runs.forEach(function (run) {
      if (run.length === 1) {
        ctx.beginPath();
        ctx.arc(x(run[0].t), y(run[0].v), 2.5, 0, Math.PI * 2);
        ctx.fill();
        return;
      }
      ctx.beginPath();
      run.forEach(function (q, k) {
        if (k === 0) ctx.moveTo(x(q.t), y(q.v));
        else ctx.lineTo(x(q.t), y(q.v));
      });
      ctx.stroke();
    });

    ch.drawn = valued;
    if (ch.sel >= valued.length) ch.sel = valued.length - 1;
    if (ch.sel >= 0) drawSelection(ch, ctx, colours);
    else hideTip(ch);
  }

  function drawSelection(ch, ctx, colours) {
    var q = ch.drawn[ch.sel];
    var g = ch.geom;
    if (!q || !g) return;
    var px = g.x(q.t);
    var py = g.y(q.v);
    ctx.strokeStyle = colours.axis;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(Math.round(px) + 0.5, g.top);
    ctx.lineTo(Math.round(px) + 0.5, g.bottom);
    ctx.stroke();
    ctx.fillStyle = colours.line;
    ctx.strokeStyle = colours.surface;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(px, py, 4, 0, Math.PI * 2);
    ctx.fill();
    ctx.stroke();
    var tip = ch.tip;
    tip.textContent = ch.text(q.p);
    show(tip, true);
    var box = ch.box;
    var tipW = tip.offsetWidth;
    var leftPos = px + 10;
    if (leftPos + tipW > box.clientWidth - 4) leftPos = px - 10 - tipW;
    tip.style.left = Math.max(4, leftPos) + "px";
  }

  function hideTip(ch) {
    show(ch.tip, false);
  }

  function selectAt(ch, sel) {
    ch.sel = sel;
    drawChart(ch);
  }

  // A mouse or pen picks the point nearest in time as it moves. A touch has no hover: a tap (or
  // the start of a drag) picks the point under the finger, and the tooltip stays after the finger
  // lifts, until the chart loses focus.
  function wireChart(ch) {
    var box = ch.box;
    function pick(event) {
      if (!ch.drawn.length || !ch.geom) return;
      var rect = box.getBoundingClientRect();
      var px = event.clientX - rect.left;
      var t = ch.geom.t0 + ((px - ch.geom.left) / (ch.geom.right - ch.geom.left)) * ch.geom.range;
      var idx = nearestIndex(ch.drawn, t);
      if (idx !== ch.sel) selectAt(ch, idx);
    }
    box.addEventListener("pointermove", pick);
    box.addEventListener("pointerdown", pick);
    box.addEventListener("pointerleave", function (event) {
      if (event.pointerType === "touch") return;
      if (document.activeElement !== box && ch.sel >= 0) selectAt(ch, -1);
    });
    box.addEventListener("blur", function () {
      if (ch.sel >= 0) selectAt(ch, -1);
    });
    box.addEventListener("keydown", function (event) {
      var n = ch.drawn.length;
      if (!n) return;
      var sel = ch.sel;
      if (event.key === "ArrowLeft") sel = sel < 0 ? n - 1 : Math.max(0, sel - 1);
      else if (event.key === "ArrowRight") sel = sel < 0 ? n - 1 : Math.min(n - 1, sel + 1);
      else if (event.key === "Home") sel = 0;
      else if (event.key === "End") sel = n - 1;
      else return;
      event.preventDefault();
      selectAt(ch, sel);
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Clients

  function pollClients() {
    if (state.clientsBusy) return Promise.resolve();
    state.clientsBusy = true;
    return api("GET", "api/clients", { timeoutMs: 15000 }).then(
      function (data) {
        state.clientsBusy = false;
        if (!data || typeof data !== "object") return;
        state.clients = data;
        byId("tile-clients").textContent = fmtCount(data.active_last_hour);
        if (state.tab === "clients") renderClients();
      },
      function () {
        state.clientsBusy = false;
      }
    );
  }

  function renderClients() {
    var data = state.clients;
    if (!data) return;
    var summary = fmtCount(data.total) + " known \u00b7 " + fmtCount(data.active_last_hour) + " active in the last hour";
    if (isNum(data.total) && isNum(data.shown) && data.total > data.shown) {
      summary += " \u00b7 showing the " + fmtCount(data.shown) + " most recent";
    }
    byId("clients-summary").textContent = summary;
    var list = Array.isArray(data.clients) ? data.clients : [];
    var body = byId("clients-rows");
    clear(body);
    show(byId("clients-empty"), list.length === 0);
    var now = Date.now() / 1000;
    list.forEach(function (c) {
      var row = el("tr");
      row.appendChild(td(c.address, "mono"));
      row.appendChild(td(fmtCount(c.requests), "num"));
      row.appendChild(c.nts_requests ? td(fmtCount(c.nts_requests), "num") : td(DASH, "num muted"));
      row.appendChild(td(c.limited ? fmtCount(c.limited) : DASH, "num"));
      row.appendChild(td(c.version == null ? DASH : "v" + c.version, "num"));
      row.appendChild(td(isNum(c.first_seen) ? fmtAge(now - c.first_seen) : DASH, "num"));
      row.appendChild(td(isNum(c.last_seen) ? fmtAge(now - c.last_seen) : DASH, "num"));
      body.appendChild(row);
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Ping test

  function onProbe(event) {
    event.preventDefault();
    var errorLine = byId("probe-error");
    setLine(errorLine, "");
    var target = byId("probe-server").value.trim();
    var samples = probeSamples(byId("probe-samples").value);
    if (!target) {
      setLine(errorLine, "Enter a server, like " + EXAMPLE_SERVER + ".");
      return;
    }
    var button = byId("probe-button");
    button.disabled = true;
    button.textContent = "Testing" + ELLIPSIS;
    api("POST", "api/probe", { body: { target: target, nts: byId("probe-nts").checked, samples: samples } })
      .then(
        function (result) {
          if (!result || typeof result !== "object") throw new ApiError("The answer could not be read.", 200);
          if (result.error) {
            setLine(errorLine, String(result.error));
            show(byId("probe-result"), false);
            return;
          }
          renderProbe(result);
        },
        function (err) {
          if (isSignedOut(err)) return;
          setLine(errorLine, errorText(err));
          show(byId("probe-result"), false);
        }
      )
      .catch(function (err) {
        setLine(errorLine, errorText(err));
        show(byId("probe-result"), false);
      })
      .then(function () {
        button.disabled = false;
        button.textContent = "Run test";
      });
  }

  function renderProbe(result) {
    byId("probe-summary").textContent = probeSummary(result);
    var body = byId("probe-rows");
    clear(body);
    (Array.isArray(result.samples) ? result.samples : []).forEach(function (s, i) {
      var row = el("tr");
      row.appendChild(td(i + 1, "num"));
      row.appendChild(td(sampleResult(s)));
      row.appendChild(td(s.ok ? fmtSeconds(s.delay) : DASH, "num"));
      row.appendChild(td(s.ok ? fmtSeconds(s.offset, true) : DASH, "num"));
      row.appendChild(td(s.stratum == null ? DASH : s.stratum, "num"));
      body.appendChild(row);
    });
    show(byId("probe-result"), true);
  }

  // ---------------------------------------------------------------------------------------------
  // About and updates

  function loadAbout() {
    api("GET", "api/about")
      .then(function (about) {
        if (about && about.version != null) byId("about-version").textContent = "v" + about.version;
        return api("GET", "api/update");
      })
      .then(
        function (info) {
          if (info && info.install) renderUpdates(info.check, info.install);
        },
        function () {}
      );
  }

  function updateMessage(text, isError) {
    var line = byId("update-message");
    setLine(line, text);
    line.classList.toggle("is-error", !!isError);
  }

  function renderUpdates(check, install) {
    state.updateCheck = check || state.updateCheck;
    state.updateInstall = install;
    check = state.updateCheck;
    byId("update-status").textContent = updateStatusText(check, install);
    setLine(byId("update-last"), lastResultText(install.last));

    var staged = install.staged && install.supported ? install.staged : null;
    show(byId("update-staged"), !!staged);
    if (staged) {
      byId("update-staged-title").textContent = "Version " + staged.version + " is ready to install (signature verified).";
      byId("update-staged-notes").textContent = staged.notes == null ? "" : String(staged.notes);
    }
    show(byId("update-actions"), install.supported === true && !install.staged);
    show(byId("update-check"), !!(check && check.configured));
    byId("update-help").textContent = install.supported
      ? "Updates come as a signed .riduzud file from the publisher. RiduZUD checks the signature and refuses any file that the publisher didn't make or that was changed. Your settings and logins stay as they are; the service restarts, so the time service and this page pause for a few seconds."
      : install.unsupported_reason == null ? "" : String(install.unsupported_reason);

    var canRollBack = install.can_roll_back === true && !install.staged && install.last;
    show(byId("update-rollback-box"), !!canRollBack);
    if (canRollBack) {
      byId("update-rollback-text").textContent =
        "If this version gives you trouble, you can go back to the previous version, " + install.last.from +
        ". Your settings and logins stay as they are.";
      byId("update-rollback").textContent = "Roll back to " + install.last.from;
    }
    setUpdateButtonsDisabled(state.waiting);
  }

  function setUpdateButtonsDisabled(disabled) {
    [byId("update-install"), byId("update-cancel"), byId("update-rollback"), byId("update-upload"), byId("update-check")].forEach(
      function (button) {
        button.disabled = disabled;
      }
    );
  }

  function reloadUpdates() {
    return api("GET", "api/update").then(function (info) {
      if (info && info.install) renderUpdates(info.check, info.install);
    });
  }

  function onUploadClick() {
    updateMessage("");
    byId("update-file").click();
  }

  function onFileChosen() {
    var input = byId("update-file");
    var file = input.files && input.files[0];
    if (!file) return;
    input.value = "";
    // A file over the upload limit is refused here: the service would answer 413 before reading
    // the body, and the browser would see a broken connection instead of that answer.
    if (file.size > UPLOAD_LIMIT) {
      updateMessage("That file is too large to be an RiduZUD update.", true);
      return;
    }
    updateMessage("Checking " + file.name + ELLIPSIS);
    setUpdateButtonsDisabled(true);
    api("POST", "api/update/upload", { raw: file })
      .then(
        function () {
          updateMessage("");
          return reloadUpdates().catch(function () {});
        },
        function (err) {
          if (isSignedOut(err)) return;
          if (err instanceof ApiError && err.status === 413) updateMessage("That file is too large to be an RiduZUD update.", true);
          else updateMessage(errorText(err), true);
        }
      )
      .then(function () {
        setUpdateButtonsDisabled(state.waiting);
      });
  }

  function onCheckOnline() {
    updateMessage("Checking online" + ELLIPSIS);
    setUpdateButtonsDisabled(true);
    api("POST", "api/updates/check", { body: {} })
      .then(
        function (answer) {
          if (!answer || !answer.install) throw new ApiError("The answer could not be read.", 200);
          renderUpdates(answer.check, answer.install);
          setLine(byId("update-banner"), updateBannerText(answer.check));
          updateMessage(answer.error ? String(answer.error) : "", true);
        },
        function (err) {
          if (!isSignedOut(err)) updateMessage(errorText(err), true);
        }
      )
      .catch(function (err) {
        updateMessage(errorText(err), true);
      })
      .then(function () {
        setUpdateButtonsDisabled(state.waiting);
      });
  }

  function onCancelStaged() {
    var check = null;
    api("GET", "api/update")
      .then(function (info) {
        check = info ? info.check : null;
        return api("POST", "api/update/discard", { body: {} });
      })
      .then(
        function (answer) {
          if (answer && answer.install) renderUpdates(check, answer.install);
        },
        function (err) {
          if (!isSignedOut(err)) updateMessage(errorText(err), true);
        }
      );
  }

  function onInstall() {
    api("POST", "api/update/install", { body: {} }).then(
      function () {
        waitForRestart("Installing the update");
      },
      function (err) {
        if (!isSignedOut(err)) updateMessage(errorText(err), true);
      }
    );
  }

  function onRollback() {
    var button = byId("update-rollback");
    if (!window.confirm(button.textContent + "?")) return;
    api("POST", "api/update/rollback", { body: {} }).then(
      function () {
        waitForRestart("Rolling back");
      },
      function (err) {
        if (!isSignedOut(err)) updateMessage(errorText(err), true);
      }
    );
  }

  // After an install or roll-back request: poll the session route until the service comes back
  // (another version, or up again after being down), or until the updater has recorded an
  // outcome without stopping the service; then reload the page.
  function waitForRestart(words) {
    var before = state.version;
    var began = Date.now();
    var failed = false;
    var done = false;
    state.waiting = true;
    setUpdateButtonsDisabled(true);
    updateMessage(words + ELLIPSIS + " RiduZUD restarts; this page reconnects by itself.");

    function reloadSoon(delay) {
      done = true;
      setTimeout(function () {
        window.location.reload();
      }, delay);
    }

    function attempt() {
      if (done) return;
      if (Date.now() - began > 4 * 60 * 1000) {
        done = true;
        state.waiting = false;
        updateMessage("RiduZUD hasn't come back yet. Reload this page in a minute; if it stays down, run the setup to repair.", true);
        setUpdateButtonsDisabled(false);
        return;
      }
      fetch("api/session", { cache: "no-store", credentials: "same-origin" })
        .then(function (res) {
          if (!res.ok) throw new Error("HTTP " + res.status);
          return res.json();
        })
        .then(
          function (session) {
            if (!session || typeof session !== "object") throw new Error("no session answer");
            if (session.version !== before || failed) {
              reloadSoon(3000);
              return;
            }
            return fetch("api/update", { cache: "no-store", credentials: "same-origin" })
              .then(function (res) {
                return res.ok ? res.json() : null;
              })
              .then(function (info) {
                var install = info && info.install;
                if (install && !install.in_progress && install.last && isNum(install.last.when) && install.last.when * 1000 >= began - 5000) {
                  reloadSoon(0);
                }
              })
              .catch(function () {});
          },
          function () {
            failed = true;
          }
        )
        .then(function () {
          if (!done) setTimeout(attempt, 2000);
        });
    }
    setTimeout(attempt, 2000);
  }

  // ---------------------------------------------------------------------------------------------
  // Change password

  function onChangePassword(event) {
    event.preventDefault();
    var errorLine = byId("password-error");
    var success = byId("password-success");
    setLine(errorLine, "");
    show(success, false);
    var current = byId("password-current").value;
    var next = byId("password-new").value;
    var confirmText = byId("password-confirm").value;
    if (!current || !next) {
      setLine(errorLine, "Fill in your current and new password.");
      return;
    }
    if (Array.from(next).length < 8) {
      setLine(errorLine, "The new password needs at least 8 characters.");
      return;
    }
    if (next !== confirmText) {
      setLine(errorLine, "The new passwords don't match.");
      return;
    }
    var button = byId("password-button");
    button.disabled = true;
    api("POST", "api/password", { body: { current: current, new: next } })
      .then(
        function () {
          show(success, true);
          show(byId("default-password-banner"), false);
          byId("password-current").value = "";
          byId("password-new").value = "";
          byId("password-confirm").value = "";
        },
        function (err) {
          if (!isSignedOut(err)) setLine(errorLine, errorText(err));
        }
      )
      .then(function () {
        button.disabled = false;
      });
  }

  // ---------------------------------------------------------------------------------------------
  // Tabs, range, theme

  // The tab buttons in page order; each names its tab in data-tab and its panel in aria-controls.
  function tabButtons() {
    return Array.prototype.slice.call(byId("tab-list").querySelectorAll("[data-tab]"));
  }

  function selectTab(name) {
    state.tab = name;
    tabButtons().forEach(function (button) {
      var selected = button.getAttribute("data-tab") === name;
      button.setAttribute("aria-selected", selected ? "true" : "false");
      button.tabIndex = selected ? 0 : -1;
      show(byId(button.getAttribute("aria-controls")), selected);
    });
    if (name === "overview") {
      drawCharts();
      renderHistoryTable();
    } else if (name === "clients") {
      renderClients();
      pollClients();
    } else if (name === "about") {
      loadAbout();
    }
  }

  function selectRange(range) {
    state.range = range;
    byId("range-buttons").querySelectorAll("[data-range]").forEach(function (button) {
      button.setAttribute("aria-pressed", Number(button.getAttribute("data-range")) === range ? "true" : "false");
    });
    charts.offset.sel = -1;
    charts.frequency.sel = -1;
    pollHistory(true);
  }

  function themeLabel() {
    byId("theme-button").textContent = "Theme: " + THEME_NAMES[theme];
  }

  function cycleTheme() {
    theme = THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
    try {
      window.localStorage.setItem(THEME_KEY, theme);
    } catch (e) {
      // Storage that can't be used is ignored: the choice lasts until the page is left.
    }
    applyTheme(theme);
    themeLabel();
    if (state.tab === "overview") drawCharts();
  }

  // ---------------------------------------------------------------------------------------------
  // Wiring

  function clearOnInput(formId, lineIds) {
    byId(formId).addEventListener("input", function () {
      lineIds.forEach(function (id) {
        setLine(byId(id), "");
      });
    });
  }

  function init() {
    if (!document.body.classList.contains("app")) return; // the manual page: theme only

    themeLabel();
    byId("login-form").addEventListener("submit", onSignIn);
    byId("logout-button").addEventListener("click", onSignOut);
    byId("theme-button").addEventListener("click", cycleTheme);
    byId("probe-form").addEventListener("submit", onProbe);
    byId("password-form").addEventListener("submit", onChangePassword);
    byId("update-upload").addEventListener("click", onUploadClick);
    byId("update-file").addEventListener("change", onFileChosen);
    byId("update-check").addEventListener("click", onCheckOnline);
    byId("update-cancel").addEventListener("click", onCancelStaged);
    byId("update-install").addEventListener("click", onInstall);
    byId("update-rollback").addEventListener("click", onRollback);
    clearOnInput("login-form", ["login-error"]);
    clearOnInput("probe-form", ["probe-error"]);
    byId("password-form").addEventListener("input", function () {
      setLine(byId("password-error"), "");
    });
    byId("change-password-link").addEventListener("click", function () {
      selectTab("about");
      byId("password-current").focus();
    });

    var buttons = tabButtons();
    buttons.forEach(function (button, i) {
      button.addEventListener("click", function () {
        selectTab(button.getAttribute("data-tab"));
      });
      button.addEventListener("keydown", function (event) {
        var next = -1;
        if (event.key === "ArrowRight") next = (i + 1) % buttons.length;
        else if (event.key === "ArrowLeft") next = (i + buttons.length - 1) % buttons.length;
        else if (event.key === "Home") next = 0;
        else if (event.key === "End") next = buttons.length - 1;
        if (next < 0) return;
        event.preventDefault();
        selectTab(buttons[next].getAttribute("data-tab"));
        buttons[next].focus();
      });
    });
    byId("range-buttons").querySelectorAll("[data-range]").forEach(function (button) {
      button.addEventListener("click", function () {
        selectRange(Number(button.getAttribute("data-range")));
      });
    });

    bindCharts();
    wireChart(charts.offset);
    wireChart(charts.frequency);

    var resizeTimer = null;
    window.addEventListener("resize", function () {
      if (resizeTimer) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(function () {
        resizeTimer = null;
        if (state.tab === "overview" && state.signedIn) drawCharts();
      }, 150);
    });
    if (typeof window.matchMedia === "function") {
      var scheme = window.matchMedia("(prefers-color-scheme: dark)");
      var onScheme = function () {
        if (theme === "auto" && state.tab === "overview" && state.signedIn) drawCharts();
      };
      if (scheme.addEventListener) scheme.addEventListener("change", onScheme);
    }

    selectTab("overview");
    start();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
