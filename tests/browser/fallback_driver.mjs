// Opens the page as an ordinary browser would (no agent, no content-security policy), signs in
// and prints what the page then shows as one JSON line. A C++ test runs it against the fake
// backend and checks both the page's outcome and the requests the backend received.
//   node fallback_driver.mjs '{"query": "?api=...", "email": "...", "password": "...",
//                              "clicks": ["getBtn", "newBtn"]}'
import { launchBrowser, startPageServer, until } from "./harness.mjs";

const scenario = JSON.parse(process.argv[2] ?? "{}");
const clicks = scenario.clicks ?? ["getBtn"];

const browser = await launchBrowser();
const server = await startPageServer({ policy: false });
try {
  // The fake backend's certificate comes from a CA made for the test run.
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: { width: 460, height: 640 },
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url(scenario.query ?? ""));
  await until(page, () => !document.getElementById("view-login").classList.contains("hidden"));
  await page.fill("#email", scenario.email ?? "");
  await page.fill("#password", scenario.password ?? "");
  const results = [];
  for (const button of clicks) {
    await page.click(`#${button}`);
    // Done when the buttons are enabled again and the line no longer says it is working.
    await until(
      page,
      () =>
        !document.getElementById("getBtn").disabled &&
        !document.getElementById("loginStatus").textContent.endsWith("…") &&
        !document.getElementById("codeStatus").textContent.endsWith("…"),
    );
    results.push(
      await page.evaluate(() => ({
        views: ["view-loading", "view-login", "view-code"].filter(
          (id) => !document.getElementById(id).classList.contains("hidden"),
        ),
        codeValue: document.getElementById("codeValue").textContent,
        countdown: document.getElementById("countdown").textContent,
        loginStatus: document.getElementById("loginStatus").textContent,
        loginStatusClass: document.getElementById("loginStatus").className,
        codeStatus: document.getElementById("codeStatus").textContent,
        storage: window.localStorage.length + window.sessionStorage.length,
      })),
    );
  }
  process.stdout.write(JSON.stringify({ results, errors }) + "\n");
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
