// The page's behaviour inside the agent: a scripted invoke function plays the agent's commands.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";

import {
  COLOURS,
  agentCalls,
  colour,
  launchBrowser,
  openPage,
  setPlan,
  settleHeld,
  startPageServer,
  status,
  until,
  visibleViews,
} from "./harness.mjs";

const T0 = Date.parse("2030-03-04T10:00:00.000Z");
const at = (ms) => new Date(T0 + ms).toISOString();
const code = (value, expiresInMs = 300_000) => ({
  ok: { code: value, expiresAt: at(expiresInMs), deviceId: "dev-1" },
});
const REMEMBERED = (auto) => ({ has_saved_session: [{ ok: true }], auto_support_code: auto });
const NOTHING_REMEMBERED = { has_saved_session: [{ ok: false }], forget_session: [{ ok: null }] };

const MSG = {
  required: "E-posta ve şifre gerekli.",
  working: "Kod oluşturuluyor…",
  credentials: "E-posta veya şifre hatalı.",
  notPaired: "Bu bilgisayar hesabınıza kayıtlı değil. Önce panelden cihazı eşleştirin.",
  multiple: "Birden fazla cihazınız var. Lütfen panelden bu cihaz için kod üretin.",
  locked: "Çok fazla başarısız deneme. Birkaç dakika sonra tekrar deneyin.",
  unreachable: (text) => `Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [${text}]`,
  expired: "Süresi doldu — yeni kod alın.",
  copied: "Kod kopyalandı.",
  copyFailed: "Kopyalanamadı — kodu elle yazın.",
};

let browser;
let server;
const open = (options) => openPage(browser, server, options);

before(async () => {
  browser = await launchBrowser();
  server = await startPageServer();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function signIn(page, email, password) {
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.click("#getBtn");
}

async function buttonsDisabled(page) {
  return page.evaluate(() => [
    document.getElementById("getBtn").disabled,
    document.getElementById("newBtn").disabled,
  ]);
}

async function countdown(page) {
  return page.evaluate(() => {
    const line = document.getElementById("countdown");
    return { text: line.textContent, className: line.className };
  });
}

describe("document", () => {
  it("runs under the agent's policy and carries every text of the three views", async () => {
    const { page, context, problems } = await open({ agent: NOTHING_REMEMBERED });
    await until(page, () => !document.getElementById("view-login").classList.contains("hidden"));
    const facts = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      styled: document.querySelectorAll("[style]").length,
      styleElements: document.querySelectorAll("style").length,
      scripts: document.querySelectorAll("script").length,
      external: document.querySelectorAll("link, img, script[src], iframe").length,
      link: (({ href, target, rel, textContent }) => ({ href, target, rel, textContent }))(
        document.getElementById("signupLink"),
      ),
      texts: Object.fromEntries(
        [
          "view-loading",
          "view-login",
          "view-code",
          "codeValue",
          "countdown",
          "loginStatus",
          "codeStatus",
        ].map((id) => [id, document.getElementById(id).textContent.replace(/\s+/g, " ").trim()]),
      ),
      brand: document.querySelector(".brand").textContent,
      remember: document.getElementById("remember").checked,
      rememberText: document.getElementById("remember").parentElement.textContent,
      toggle: (({ type, textContent }) => ({ type, textContent }))(document.getElementById("pwToggle")),
      toggleName: document.getElementById("pwToggle").getAttribute("aria-label"),
      inputs: ["email", "password"].map((id) => {
        const input = document.getElementById(id);
        return [input.type, input.autocomplete, input.placeholder !== ""];
      }),
      spinnerHidden: document.querySelector("#view-loading [aria-hidden='true']") !== null,
    }));
    assert.equal(facts.lang, "tr");
    assert.equal(facts.charset, "UTF-8");
    assert.equal(facts.title, "Quorin Agent");
    assert.equal(facts.styled, 0, "style attributes are dropped by the nonce policy");
    assert.equal(facts.styleElements, 1);
    assert.equal(facts.scripts, 1);
    assert.equal(facts.external, 0);
    assert.deepEqual(facts.link, {
      href: "https://quorin.example/",
      target: "_blank",
      rel: "noopener",
      textContent: "quorin.example",
    });
    assert.deepEqual(facts.texts, {
      "view-loading": "Bağlanılıyor… Kayıtlı oturum açılıyor, lütfen bekleyin.",
      "view-login":
        "Bu bilgisayara giriş yapın Hesabınızla giriş yapın; bu bilgisayar için bir bağlantı kodu " +
        "üretelim. Karşı taraf bu kodu girip bağlanır. E-posta Şifre Göster Beni hatırla (bu " +
        "bilgisayarda) Bağlantı Kodu Al Hesabınız yok mu? quorin.example üzerinden kayıt olun.",
      "view-code":
        "Bağlantı Kodu Bu kodu, bağlanmak isteyen kişiye verin. Bu bilgisayarın kodu — — — " +
        "Kopyala Yeni Kod Başka bir bilgisayara bağlanmak için: quorin.example → giriş → “Kod ile " +
        "Bağlan” → karşı bilgisayarın kodunu girin. Çıkış yap",
      codeValue: "— — —",
      countdown: "",
      loginStatus: "",
      codeStatus: "",
    });
    assert.equal(facts.brand, "QuorinBETA");
    assert.equal(facts.remember, true);
    assert.equal(facts.rememberText, " Beni hatırla (bu bilgisayarda)");
    assert.deepEqual(facts.toggle, { type: "button", textContent: "Göster" });
    assert.equal(facts.toggleName, "Şifreyi göster");
    assert.deepEqual(facts.inputs, [
      ["email", "username", true],
      ["password", "current-password", true],
    ]);
    assert.equal(facts.spinnerHidden, true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("applies the look: colours, log-out width, grid that takes no clicks", async () => {
    const { page, context } = await open({
      agent: REMEMBERED([code("123456")]),
    });
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    const look = await page.evaluate(() => {
      const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
      const width = (selector) => document.querySelector(selector).getBoundingClientRect().width;
      return {
        background: style("body").backgroundColor,
        card: style("#view-code .card").backgroundColor,
        code: style("#codeValue").color,
        codeSize: style("#codeValue").fontSize,
        codeSelect: style("#codeValue").userSelect,
        grid: style("body", "::before").pointerEvents,
        gridPosition: style("body", "::before").position,
        logout: width("#logoutBtn"),
        cardWidth: width("#view-code .card"),
        hint: width(".hint"),
        buttons: [width("#copyBtn"), width("#newBtn")],
      };
    });
    assert.equal(look.background, "rgb(6, 11, 24)");
    assert.equal(look.card, "rgb(17, 28, 46)");
    assert.equal(look.code, COLOURS.accentStrong);
    assert.equal(look.codeSize, "40px");
    assert.equal(look.codeSelect, "all");
    assert.equal(look.grid, "none");
    assert.equal(look.gridPosition, "fixed");
    assert.equal(look.cardWidth, 340);
    assert.equal(look.logout, 340, "the log-out button is as wide as the cards");
    assert.equal(look.hint, 340);
    assert.equal(look.buttons[0], look.buttons[1]);
    await context.close();
  });
});

describe("formatCode", () => {
  const cases = [
    ["123456", "123-456"],
    ["123 456", "123-456"],
    ["12-34-56", "123-456"],
    ["AB1234C56", "123-456"],
    ["12345", "12345"],
    ["1234567", "1234567"],
    ["ABC12", "ABC12"],
    ["", "—"],
    [null, "—"],
    [undefined, "—"],
    [123456, "123-456"],
  ];
  it("groups exactly six digits and leaves every other code as it came", async () => {
    const { page, context } = await open({ agent: NOTHING_REMEMBERED });
    const results = await page.evaluate(
      (inputs) => inputs.map((raw) => formatCode(raw === "__undefined" ? undefined : raw)),
      cases.map(([raw]) => (raw === undefined ? "__undefined" : raw)),
    );
    assert.deepEqual(
      results,
      cases.map(([, formatted]) => formatted),
    );
    await context.close();
  });

  it("shows the grouped code while copy takes the code as received", async () => {
    const { page, context } = await open({
      agent: { ...NOTHING_REMEMBERED, get_support_code: [code("482 913")] },
    });
    await signIn(page, "a@b.example", "pw");
    await until(page, () => document.getElementById("codeValue").textContent === "482-913");
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.click("#copyBtn");
    await until(page, () => document.getElementById("codeStatus").textContent !== "");
    assert.deepEqual(await status(page, "codeStatus"), { text: MSG.copied, className: "status ok" });
    assert.equal(await colour(page, "#codeStatus"), COLOURS.ok);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "482 913");
    await context.close();
  });

  it("reports a refused clipboard write", async () => {
    const { page, context } = await open({
      query: "?no-clipboard",
      agent: REMEMBERED([code("111222")]),
    });
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    await page.click("#copyBtn");
    await until(page, () => document.getElementById("codeStatus").textContent !== "");
    assert.deepEqual(await status(page, "codeStatus"), {
      text: MSG.copyFailed,
      className: "status err",
    });
    assert.equal(await colour(page, "#codeStatus"), COLOURS.danger);
    await context.close();
  });
});

describe("countdown", () => {
  const cases = [
    { left: 61_000, text: "Geçerlilik: 1:01", warn: false },
    { left: 60_000, text: "Geçerlilik: 1:00", warn: true },
    { left: 125_400, text: "Geçerlilik: 2:05", warn: false },
    { left: 3_723_000, text: "Geçerlilik: 62:03", warn: false },
    { left: 500, text: "Geçerlilik: 0:00", warn: true },
    { left: 0, text: MSG.expired, warn: true },
    { left: -5_000, text: MSG.expired, warn: true },
  ];
  for (const { left, text, warn } of cases) {
    it(`with ${left} ms left shows "${text}"`, async () => {
      const { page, context } = await open({
        clock: T0,
        agent: REMEMBERED([{ ok: { code: "123456", expiresAt: at(left), deviceId: "d" } }]),
      });
      await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
      assert.deepEqual(await countdown(page), {
        text,
        className: warn ? "countdown warn" : "countdown",
      });
      assert.equal(await colour(page, "#countdown"), warn ? COLOURS.danger : COLOURS.muted);
      assert.equal(await page.evaluate(() => window.__intervals.size), left > 0 ? 1 : 0);
      await context.close();
    });
  }

  it("ticks every second, turns red at one minute and stops for good at the expiry", async () => {
    const { page, context } = await open({
      clock: T0,
      agent: REMEMBERED([{ ok: { code: "123456", expiresAt: at(62_000), deviceId: "d" } }]),
    });
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    const seen = [await countdown(page)];
    for (const step of [1000, 1000, 59_000, 1000]) {
      await page.clock.runFor(step);
      seen.push(await countdown(page));
    }
    assert.deepEqual(seen, [
      { text: "Geçerlilik: 1:02", className: "countdown" },
      { text: "Geçerlilik: 1:01", className: "countdown" },
      { text: "Geçerlilik: 1:00", className: "countdown warn" },
      { text: "Geçerlilik: 0:01", className: "countdown warn" },
      { text: MSG.expired, className: "countdown warn" },
    ]);
    assert.equal(await page.evaluate(() => window.__intervals.size), 0);
    // After the expiry nothing changes the text any more.
    await page.evaluate(() => (document.getElementById("countdown").textContent = "marker"));
    await page.clock.runFor(10_000);
    assert.equal((await countdown(page)).text, "marker");
    await context.close();
  });

  it("restarts with a new code and never runs two intervals", async () => {
    const { page, context } = await open({
      clock: T0,
      agent: {
        ...NOTHING_REMEMBERED,
        get_support_code: [code("111111", 61_000), code("222222", 125_400)],
      },
    });
    await signIn(page, "a@b.example", "pw");
    await until(page, () => document.getElementById("codeValue").textContent === "111-111");
    await page.clock.runFor(1000);
    assert.equal((await countdown(page)).text, "Geçerlilik: 1:00");
    await page.click("#newBtn");
    await until(page, () => document.getElementById("codeValue").textContent === "222-222");
    assert.equal((await countdown(page)).text, "Geçerlilik: 2:04");
    assert.equal(await page.evaluate(() => window.__intervals.size), 1);
    for (let i = 0; i < 3; i += 1) await page.clock.runFor(1000);
    assert.deepEqual(await countdown(page), { text: "Geçerlilik: 2:01", className: "countdown" });
    assert.equal(await page.evaluate(() => window.__intervals.size), 1);
    await context.close();
  });

  it("shows a clear text without numbers for an expiry that is not a date-time", async () => {
    const { page, context } = await open({
      clock: T0,
      agent: REMEMBERED([{ ok: { code: "123456", expiresAt: "soon", deviceId: "d" } }]),
    });
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    const shown = await countdown(page);
    assert.equal(shown.text, "Geçerlilik süresi bilinmiyor.");
    assert.doesNotMatch(shown.text, /\d/);
    assert.equal(await page.evaluate(() => window.__intervals.size), 0);
    await context.close();
  });

  it("drops the previous code's countdown when a new code has no expiry", async () => {
    const { page, context } = await open({
      clock: T0,
      agent: {
        ...NOTHING_REMEMBERED,
        get_support_code: [code("111111", 90_000), { ok: { code: "222222", deviceId: "d" } }],
      },
    });
    await signIn(page, "a@b.example", "pw");
    await until(page, () => document.getElementById("codeValue").textContent === "111-111");
    await page.click("#newBtn");
    await until(page, () => document.getElementById("codeValue").textContent === "222-222");
    assert.equal((await countdown(page)).text, "");
    assert.equal(await page.evaluate(() => window.__intervals.size), 0);
    await context.close();
  });
});

describe("friendlyError", () => {
  const cases = [
    ["backend rejected request (401): Invalid email or password", MSG.credentials],
    ["backend rejected request (401): ", MSG.credentials],
    ["INVALID_CREDENTIALS", MSG.credentials],
    ["unauthorized", MSG.credentials],
    ["Bad_Credentials", MSG.credentials],
    ["Şifre hatalı", MSG.credentials],
    ["http error: timeout after 401 ms", MSG.credentials],
    ["not paired — call `pair_device` first", MSG.notPaired],
    ["backend rejected request (404): No Paired Device", MSG.notPaired],
    ["backend rejected request (404): no paired device available", MSG.notPaired],
    ["backend rejected request (404): unknown device", MSG.notPaired],
    ["no\ndevice", "Hata: no\ndevice"],
    ["backend rejected request (409): Multiple devices registered", MSG.multiple],
    ["backend rejected request (423): ACCOUNT_LOCKED", MSG.locked],
    ["backend rejected request (429): Çok fazla başarısız giriş", MSG.locked],
    [
      "http error: error sending request for url (https://api.quorin.example/api/auth/login)",
      MSG.unreachable(
        "http error: error sending request for url (https://api.quorin.example/api/auth/login)",
      ),
    ],
    [
      "http error: curl: Couldn't resolve host name",
      MSG.unreachable("http error: curl: Couldn't resolve host name"),
    ],
    ["Failed to fetch", MSG.unreachable("Failed to fetch")],
    ["DNS lookup failed", MSG.unreachable("DNS lookup failed")],
    ["NetworkError when attempting", MSG.unreachable("NetworkError when attempting")],
    ["could not connect", MSG.unreachable("could not connect")],
    ["no-saved-session", "Hata: no-saved-session"],
    ["json error: missing field `code`", "Hata: json error: missing field `code`"],
    ["key store error: write failed", "Hata: key store error: write failed"],
    ["", "Hata: bilinmeyen"],
    [null, "Hata: bilinmeyen"],
  ];
  it("maps failure texts to messages, first matching rule first", async () => {
    const { page, context } = await open({ agent: NOTHING_REMEMBERED });
    const results = await page.evaluate(
      (inputs) => inputs.map((text) => friendlyError(text)),
      cases.map(([text]) => text),
    );
    for (let i = 0; i < cases.length; i += 1) {
      assert.equal(results[i], cases[i][1], `for ${JSON.stringify(cases[i][0])}`);
    }
    await context.close();
  });

  it("takes the message of an error object", async () => {
    const { page, context } = await open({
      agent: {
        ...NOTHING_REMEMBERED,
        get_support_code: [{ errObject: "backend rejected request (401): nope" }],
      },
    });
    await signIn(page, "a@b.example", "pw");
    await until(page, () => document.getElementById("loginStatus").className === "status err");
    assert.equal((await status(page, "loginStatus")).text, MSG.credentials);
    await context.close();
  });
});

describe("start-up", () => {
  it("outside the agent shows the form and asks nothing", async () => {
    const { page, context, problems } = await open({ agent: null });
    await until(page, () => !document.getElementById("view-login").classList.contains("hidden"));
    assert.deepEqual(await visibleViews(page), ["view-login"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  const toForm = [
    ["nothing is remembered", { ok: false }],
    ["has_saved_session fails", { err: "boom" }],
    ["has_saved_session answers something else than true", { ok: "yes" }],
  ];
  for (const [name, step] of toForm) {
    it(`shows the form without a message when ${name}`, async () => {
      const { page, context } = await open({
        agent: { has_saved_session: [step], auto_support_code: [code("123456")] },
      });
      await until(page, () => !document.getElementById("view-login").classList.contains("hidden"));
      assert.deepEqual(await visibleViews(page), ["view-login"]);
      assert.deepEqual(await status(page, "loginStatus"), { text: "", className: "status" });
      assert.deepEqual(
        (await agentCalls(page)).map((c) => c.command),
        ["has_saved_session"],
      );
      await context.close();
    });
  }

  it("with a remembered sign-in shows the spinner, then the code without the form", async () => {
    const { page, context } = await open({
      clock: T0,
      agent: REMEMBERED([{ hold: true }]),
    });
    await until(page, () => window.__agent.held.length === 1);
    assert.deepEqual(await visibleViews(page), ["view-loading"]);
    await settleHeld(page, code("654321", 61_000));
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    assert.deepEqual(await visibleViews(page), ["view-code"]);
    assert.equal(await page.textContent("#codeValue"), "654-321");
    assert.equal((await countdown(page)).text, "Geçerlilik: 1:01");
    assert.deepEqual(await agentCalls(page), [
      { command: "has_saved_session", args: {} },
      { command: "auto_support_code", args: {} },
    ]);
    await context.close();
  });

  it("a remembered sign-in that no longer works ends on the form with the message in red", async () => {
    const { page, context } = await open({
      agent: REMEMBERED([{ err: "backend rejected request (401): bad password" }]),
    });
    await until(page, () => !document.getElementById("view-login").classList.contains("hidden"));
    assert.deepEqual(await visibleViews(page), ["view-login"]);
    assert.deepEqual(await status(page, "loginStatus"), {
      text: MSG.credentials,
      className: "status err",
    });
    assert.equal(await colour(page, "#loginStatus"), COLOURS.danger);
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById("email").value,
        document.getElementById("password").value,
      ]),
      ["", ""],
    );
    await context.close();
  });
});

describe("getCode", () => {
  const empty = [
    ["both fields empty", "", ""],
    ["no password", "a@b.example", ""],
    ["no e-mail address", "", "secret"],
    ["an e-mail address of blanks only", "   \t ", "secret"],
  ];
  for (const [name, email, password] of empty) {
    it(`with ${name} asks for both and sends nothing`, async () => {
      const { page, context } = await open({
        agent: { ...NOTHING_REMEMBERED, get_support_code: [code("123456")] },
      });
      await until(page, () => !document.getElementById("view-login").classList.contains("hidden"));
      await signIn(page, email, password);
      await until(page, () => document.getElementById("loginStatus").textContent !== "");
      assert.deepEqual(await status(page, "loginStatus"), {
        text: MSG.required,
        className: "status err",
      });
      assert.equal(await colour(page, "#loginStatus"), COLOURS.danger);
      assert.deepEqual(await buttonsDisabled(page), [false, false]);
      assert.deepEqual(
        (await agentCalls(page)).map((c) => c.command),
        ["has_saved_session"],
      );
      assert.deepEqual(await visibleViews(page), ["view-login"]);
      await context.close();
    });
  }

  it("sends the e-mail address trimmed, the password as typed, and the remember box", async () => {
    const { page, context } = await open({
      agent: { ...NOTHING_REMEMBERED, get_support_code: [{ hold: true }] },
    });
    await page.click("#remember");
    await signIn(page, "  user@example.com\t ", "  pass word ");
    await until(page, () => window.__agent.held.length === 1);
    assert.deepEqual(await buttonsDisabled(page), [true, true]);
    assert.deepEqual(await status(page, "loginStatus"), { text: MSG.working, className: "status" });
    assert.deepEqual((await agentCalls(page)).at(-1), {
      command: "get_support_code",
      args: { email: "user@example.com", password: "  pass word ", remember: false },
    });
    await settleHeld(page, code("123456"));
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    assert.deepEqual(await buttonsDisabled(page), [false, false]);
    assert.deepEqual(await status(page, "loginStatus"), { text: "", className: "status" });
    assert.deepEqual(await status(page, "codeStatus"), { text: "", className: "status" });
    await context.close();
  });

  it("Enter in the e-mail field moves on; Enter in the password field asks for the code", async () => {
    const { page, context } = await open({
      agent: { ...NOTHING_REMEMBERED, get_support_code: [code("123456")] },
    });
    await page.click("#email");
    await page.keyboard.type("k@l.example");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "password");
    await page.keyboard.type("pw");
    await page.keyboard.press("Enter");
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    assert.deepEqual((await agentCalls(page)).at(-1), {
      command: "get_support_code",
      args: { email: "k@l.example", password: "pw", remember: true },
    });
    await context.close();
  });

  it("after a rejected sign-in the corrected fields are used", async () => {
    const { page, context } = await open({
      agent: {
        ...NOTHING_REMEMBERED,
        get_support_code: [{ err: "backend rejected request (401): wrong" }, code("123456")],
      },
    });
    await signIn(page, "a@b.example", "wrong");
    await until(page, () => document.getElementById("loginStatus").className === "status err");
    assert.equal((await status(page, "loginStatus")).text, MSG.credentials);
    assert.deepEqual(await buttonsDisabled(page), [false, false]);
    assert.deepEqual(await visibleViews(page), ["view-login"]);
    await signIn(page, "c@d.example", "right");
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    const calls = (await agentCalls(page)).filter((c) => c.command === "get_support_code");
    assert.deepEqual(
      calls.map((c) => [c.args.email, c.args.password]),
      [
        ["a@b.example", "wrong"],
        ["c@d.example", "right"],
      ],
    );
    await context.close();
  });

  it("Yeni Kod reuses the sign-in; its failure stays on the code view", async () => {
    const { page, context } = await open({
      agent: {
        ...NOTHING_REMEMBERED,
        get_support_code: [
          code("111111"),
          { hold: true },
          { err: "http error: error sending request for url (x)" },
        ],
      },
    });
    await signIn(page, "a@b.example", "pw");
    await until(page, () => document.getElementById("codeValue").textContent === "111-111");
    // The fields no longer matter: the sign-in of the shown code is used again.
    await page.evaluate(() => (document.getElementById("email").value = "other@b.example"));
    await page.click("#newBtn");
    await until(page, () => window.__agent.held.length === 1);
    assert.deepEqual(await buttonsDisabled(page), [true, true]);
    assert.deepEqual(await status(page, "codeStatus"), { text: MSG.working, className: "status" });
    await settleHeld(page, code("222222"));
    await until(page, () => document.getElementById("codeValue").textContent === "222-222");
    await page.click("#newBtn");
    await until(page, () => document.getElementById("codeStatus").className === "status err");
    assert.deepEqual(await visibleViews(page), ["view-code"]);
    assert.equal(
      (await status(page, "codeStatus")).text,
      MSG.unreachable("http error: error sending request for url (x)"),
    );
    assert.equal(await page.textContent("#codeValue"), "222-222");
    assert.deepEqual(await status(page, "loginStatus"), { text: "", className: "status" });
    assert.deepEqual(await buttonsDisabled(page), [false, false]);
    const calls = (await agentCalls(page)).filter((c) => c.command === "get_support_code");
    assert.deepEqual(
      calls.map((c) => c.args.email),
      ["a@b.example", "a@b.example", "a@b.example"],
    );
    await context.close();
  });

  it("Yeni Kod after a remembered sign-in asks the agent for a fresh code with it", async () => {
    const { page, context } = await open({
      agent: REMEMBERED([code("111111"), code("333333")]),
    });
    await until(page, () => document.getElementById("codeValue").textContent === "111-111");
    await page.click("#newBtn");
    await until(page, () => document.getElementById("codeValue").textContent === "333-333");
    assert.deepEqual(
      (await agentCalls(page)).map((c) => c.command),
      ["has_saved_session", "auto_support_code", "auto_support_code"],
    );
    assert.deepEqual(await status(page, "loginStatus"), { text: "", className: "status" });
    await context.close();
  });
});

describe("password field", () => {
  it("shows and hides the password, keeping the button's accessible name", async () => {
    const { page, context } = await open({ agent: NOTHING_REMEMBERED });
    const state = () =>
      page.evaluate(() => [
        document.getElementById("password").type,
        document.getElementById("pwToggle").textContent,
        document.getElementById("pwToggle").getAttribute("aria-label"),
      ]);
    await page.fill("#password", "abc");
    await page.click("#pwToggle");
    assert.deepEqual(await state(), ["text", "Gizle", "Şifreyi göster"]);
    await page.click("#pwToggle");
    assert.deepEqual(await state(), ["password", "Göster", "Şifreyi göster"]);
    assert.equal(await page.inputValue("#password"), "abc");
    assert.deepEqual(
      (await agentCalls(page)).map((c) => c.command),
      ["has_saved_session"],
      "the toggle submits nothing",
    );
    await context.close();
  });
});

describe("log out", () => {
  it("forgets the sign-in, keeps the e-mail address and leaves the countdown stopped", async () => {
    const { page, context } = await open({
      clock: T0,
      agent: {
        ...NOTHING_REMEMBERED,
        get_support_code: [code("123456", 90_000), code("777777")],
        forget_session: [{ err: "ignored" }],
      },
    });
    await page.click("#remember");
    await signIn(page, "a@b.example", "pw");
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    await page.click("#logoutBtn");
    await until(page, () => !document.getElementById("view-login").classList.contains("hidden"));
    assert.deepEqual(await visibleViews(page), ["view-login"]);
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById("email").value,
        document.getElementById("password").value,
        document.getElementById("remember").checked,
        window.__intervals.size,
      ]),
      ["a@b.example", "", false, 0],
    );
    assert.deepEqual((await agentCalls(page)).at(-1), { command: "forget_session", args: {} });
    // The hidden code view keeps its last code and countdown text.
    await page.clock.runFor(5000);
    assert.equal(await page.textContent("#codeValue"), "123-456");
    assert.equal((await countdown(page)).text, "Geçerlilik: 1:30");
    // The next sign-in takes the fields, not the forgotten credentials.
    await page.fill("#password", "new");
    await page.click("#getBtn");
    await until(page, () => document.getElementById("codeValue").textContent === "777-777");
    assert.deepEqual((await agentCalls(page)).at(-1).args, {
      email: "a@b.example",
      password: "new",
      remember: false,
    });
    await context.close();
  });

  it("after a remembered sign-in the form is empty and Yeni Kod no longer uses it", async () => {
    const { page, context } = await open({
      agent: { ...REMEMBERED([code("111111")]), forget_session: [{ ok: null }] },
    });
    await until(page, () => !document.getElementById("view-code").classList.contains("hidden"));
    await page.click("#logoutBtn");
    await until(page, () => !document.getElementById("view-login").classList.contains("hidden"));
    await page.click("#getBtn");
    await until(page, () => document.getElementById("loginStatus").textContent !== "");
    assert.equal((await status(page, "loginStatus")).text, MSG.required);
    assert.deepEqual(
      (await agentCalls(page)).map((c) => c.command),
      ["has_saved_session", "auto_support_code", "forget_session"],
    );
    await context.close();
  });
});
