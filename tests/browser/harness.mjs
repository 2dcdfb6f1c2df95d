// Drives web/index.html in headless Debian Chromium. The page is served from 127.0.0.1 the way the
// agent's window serves it (fresh style nonce per load, inline script admitted by its hash), and
// the agent's commands are played by a scripted invoke function.
import { chromium } from "playwright-core";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";

export const PAGE_FILE = new URL("../../web/index.html", import.meta.url);
export const STORED_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; connect-src 'self' https://api.quorin.example";

const CHROMIUM = process.env.QUORIN_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function inlineScriptHash(html) {
  const match = /<script>([\s\S]*?)<\/script>/.exec(html);
  if (!match) throw new Error("the page has no inline script");
  const digest = crypto.createHash("sha256").update(match[1], "utf8").digest("base64");
  return `'sha256-${digest}'`;
}

// Fills in the style nonce and completes the policy as the window shell does for each load.
export function completePage(html) {
  let policy = STORED_POLICY;
  const nonces = [];
  const body = html.replaceAll("__QUORIN_STYLE_NONCE__", () => {
    const nonce = crypto.randomBytes(8).readBigUInt64BE().toString(10);
    nonces.push(nonce);
    return nonce;
  });
  policy = policy.replace("script-src 'self'", `script-src 'self' ${inlineScriptHash(html)}`);
  const styleSources = nonces.map((n) => `'nonce-${n}'`).join(" ");
  policy = policy.replace(
    "style-src 'self' 'unsafe-inline'",
    `style-src 'self' 'unsafe-inline' ${styleSources}`,
  );
  return { body, policy };
}

// Serves the page on 127.0.0.1 (a secure context, so the clipboard is available). With
// `policy: false` the page comes without a content-security policy, as from a plain web server.
export async function startPageServer({ policy = true } = {}) {
  const requests = [];
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    requests.push(url.pathname);
    // The browser asks for an icon on its own; answering it keeps the console clean.
    if (url.pathname === "/favicon.ico") {
      response.writeHead(204).end();
      return;
    }
    if (url.pathname !== "/index.html") {
      response.writeHead(404).end();
      return;
    }
    const html = fs.readFileSync(PAGE_FILE, "utf8");
    const completed = completePage(html);
    const headers = { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" };
    if (policy) headers["Content-Security-Policy"] = completed.policy;
    // Lets a test have the browser refuse clipboard writes for this load.
    if (url.searchParams.has("no-clipboard")) headers["Permissions-Policy"] = "clipboard-write=()";
    response.writeHead(200, headers).end(completed.body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    requests,
    url: (query = "") => `http://127.0.0.1:${port}/index.html${query}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Each launch gets a fresh temporary profile (Playwright passes its own --user-data-dir).
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// The agent's side of the bridge. `plan` maps a command name to a list of steps, used in order
// (the last one repeats): {ok: value} resolves, {err: text} rejects with the text, {errObject:
// text} rejects with an Error, {hold: true} leaves the call pending until the test settles it.
function installFakeAgent(plan) {
  const agent = { calls: [], plan, held: [] };
  window.__agent = agent;
  window.quorin = {
    invoke(command, args) {
      agent.calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      const steps = agent.plan[command];
      if (!steps || steps.length === 0) {
        return Promise.reject(`command ${command} not found`);
      }
      const step = steps.length > 1 ? steps.shift() : steps[0];
      if (step.hold) {
        return new Promise((resolve, reject) => agent.held.push({ command, resolve, reject }));
      }
      if ("err" in step) return Promise.reject(step.err);
      if ("errObject" in step) return Promise.reject(new Error(step.errObject));
      return Promise.resolve(step.ok);
    },
  };
}

// Counts the page's running intervals, so that a test can see that at most one countdown runs.
function trackIntervals() {
  const active = new Set();
  const setInterval = window.setInterval;
  const clearInterval = window.clearInterval;
  window.__intervals = active;
  window.setInterval = function (...args) {
    const id = setInterval.apply(this, args);
    active.add(id);
    return id;
  };
  window.clearInterval = function (id) {
    active.delete(id);
    return clearInterval.call(this, id);
  };
}

// Opens the page in a fresh context. `agent` null means an ordinary browser (no invoke function).
// `clock` installs a controlled clock paused at that instant before the page's script runs.
export async function openPage(browser, server, { agent = null, query = "", clock = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 460, height: 640 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  if (clock !== null) {
    // The installed clock runs until it is paused, so it starts well before the instant it is
    // paused at: under load the gap between the two calls can be long.
    const start = new Date(clock).getTime() - 3_600_000;
    await page.clock.install({ time: start });
    await page.clock.pauseAt(clock);
  }
  await page.addInitScript(trackIntervals);
  if (agent !== null) await page.addInitScript(installFakeAgent, agent);
  await page.goto(server.url(query));
  return { context, page, problems };
}

// Polls from outside the page, so that it works whatever the page's clock does.
export async function until(page, predicate, arg, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(predicate, arg)) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for: ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function visibleViews(page) {
  return page.evaluate(() =>
    ["view-loading", "view-login", "view-code"].filter(
      (id) => !document.getElementById(id).classList.contains("hidden"),
    ),
  );
}

export async function agentCalls(page) {
  return page.evaluate(() => window.__agent.calls);
}

export async function settleHeld(page, outcome) {
  await page.evaluate((outcome) => {
    const call = window.__agent.held.shift();
    if (!call) throw new Error("no held call");
    if ("err" in outcome) call.reject(outcome.err);
    else call.resolve(outcome.ok);
  }, outcome);
}

export async function setPlan(page, command, steps) {
  await page.evaluate(([command, steps]) => (window.__agent.plan[command] = steps), [command, steps]);
}

export async function status(page, id) {
  return page.evaluate((id) => {
    const line = document.getElementById(id);
    return { text: line.textContent, className: line.className };
  }, id);
}

export async function colour(page, selector) {
  return page.evaluate((selector) => getComputedStyle(document.querySelector(selector)).color, selector);
}

export const COLOURS = {
  muted: "rgb(148, 163, 184)",
  danger: "rgb(248, 113, 113)",
  ok: "rgb(52, 211, 153)",
  accentStrong: "rgb(45, 212, 191)",
};
