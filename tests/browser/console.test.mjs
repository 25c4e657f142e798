// The operator console in a real browser: headless Chromium opens /_console on
// the running server (SKIFF_CONSOLE=on) and runs real strategies through it as
// an operator would, with the mouse and with the keyboard alone, with and
// without a token. Every page must log no error (the Content-Security-Policy
// must block nothing of the page's own). Screenshots at 360 and 1440 pixels
// wide go to the build folder. A second server keeps run records
// (STRATEGY_RUNS_DB): its page lists, replays, follows and cancels them.
//
// Run: STRATEGY_SERVER=build/strategy-server node tests/browser/console.test.mjs
// Exits 77 (skipped) when Chromium or the npm packages (npm ci) are missing.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { BUILD_DIR, launchBrowser, startServer } from "./harness.mjs";

const STRATEGIES = {
  // Ten lines 200 ms apart, then it waits for the test's go-ahead (at most 30 s).
  ticker: `#!/bin/sh
dir=$(dirname "$0")
i=1
while [ $i -le 10 ]; do echo "tick $i"; sleep 0.2; i=$((i+1)); done
n=0
while [ ! -e "$dir/go-ahead" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done
echo done
`,
  fails: `#!/bin/sh
echo checking
echo "disk is full" >&2
echo '<b>not bold</b> <img src=x>'
exit 3
`,
  show: `#!/bin/sh
echo "body=$1"
echo "query=$2"
`,
};

const TOKEN = "right-token";

// The errors logged but those Chromium logs itself for a fetch answered with
// one of `statuses`, which the test expects.
function unexpected(errors, ...statuses) {
  const expected = (e) =>
    statuses.some((status) => e === `error: Failed to load resource: the server responded with a status of ${status} ` + `(${STATUS_TEXT[status]})`);
  return errors.filter((e) => !expected(e));
}
const STATUS_TEXT = { 401: "Unauthorized", 500: "Internal Server Error" };

let server;
let recorded; // with run records
let browser;
const RECORDS_DIR = fs.mkdtempSync(path.join(os.tmpdir(), "console-runs-"));

// The settings of single strategies: "show" has a description, the others none.
const SETTINGS_DIR = fs.mkdtempSync(path.join(os.tmpdir(), "strategy-settings-"));
const SHOW_DESCRIPTION = "Shows the body & query <it gets>";

before(async () => {
  fs.writeFileSync(path.join(SETTINGS_DIR, "show.yaml"), `description: "${SHOW_DESCRIPTION}"\n`);
  server = await startServer({ strategies: STRATEGIES, env: { SKIFF_CONSOLE: "on", STRATEGY_SETTINGS_DIR: SETTINGS_DIR } });
  recorded = await startServer({
    strategies: { ...STRATEGIES, sleeper: "#!/bin/sh\necho waiting\nexec sleep 30\n", quick: "#!/bin/sh\necho quick\n" },
    env: { SKIFF_CONSOLE: "on", STRATEGY_RUNS_DB: path.join(RECORDS_DIR, "runs.sqlite"), STRATEGY_KILL_GRACE: "1" },
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.stop();
  if (recorded) recorded.stop();
  fs.rmSync(SETTINGS_DIR, { recursive: true, force: true });
  fs.rmSync(RECORDS_DIR, { recursive: true, force: true });
});

// A new tab on the console, its errors collected; resolves once the
// strategies are listed (or, with `expectToken`, once the token is asked for).
async function openConsole(on, { expectToken = false } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(`pageerror: ${e}`));
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") errors.push(`${m.type()}: ${m.text()}`);
  });
  const posts = [];
  const requests = [];
  page.on("request", (r) => {
    requests.push(new URL(r.url()).pathname);
    if (r.method() === "POST") posts.push(r.url());
  });
  const answer = await page.goto(on.url("/_console"));
  assert.equal(answer.status(), 200);
  await page.locator(expectToken ? "#token-form" : "#run-form").waitFor({ state: "visible" });
  return { page, errors, posts, requests };
}

// Runs `name` with the mouse; resolves to the run's section.
async function runWithMouse(page, name, body = "") {
  await page.selectOption("#strategy", name);
  await page.fill("#body", body);
  const before = await page.locator("#runs .run").count();
  await page.click("#run");
  await page.waitForFunction((n) => document.querySelectorAll("#runs .run").length === n, before + 1);
  return page.locator("#runs .run").first();
}

const lines = (run) => run.locator(".output .line").allTextContents();
const outcomeText = (run) => run.locator(".outcome").textContent();
// The outcome once the run has ended ("exit 3 after 0.01 s").
async function finalOutcome(run) {
  await run.locator(".outcome").filter({ hasText: /^(exit|signal|timed out|cancelled|\d{3})/ }).waitFor();
  return outcomeText(run);
}

function postLogLines(output) {
  return output.split("\n").filter((l) => / UTC \d{3} POST \//.test(l));
}

test("a run's lines show as they come, then its exit and duration", async () => {
  const goAhead = path.join(server.dir, "go-ahead");
  fs.rmSync(goAhead, { force: true });
  const { page, errors } = await openConsole(server);
  const run = await runWithMouse(page, "ticker");
  assert.equal(await run.locator("h3 .name").textContent(), "ticker");

  // The first lines are on screen while the strategy still runs: it cannot
  // end before the go-ahead.
  await run.locator(".line").filter({ hasText: /^tick 2$/ }).waitFor();
  assert.equal(await outcomeText(run), "Running\u2026");
  assert.ok(!(await lines(run)).includes("done"));
  fs.writeFileSync(goAhead, "");

  const outcome = await finalOutcome(run);
  const match = outcome.match(/^exit 0 after (\d+\.\d\d) s$/);
  assert.ok(match, `outcome: ${outcome}`);
  assert.ok(Number(match[1]) >= 2, `a 2 s run took ${match[1]} s`);
  assert.match(await run.locator(".outcome").getAttribute("class"), /\bok\b/);
  const expected = Array.from({ length: 10 }, (_, i) => `tick ${i + 1}`).concat("done");
  assert.deepEqual(await lines(run), expected);
  assert.equal(await run.locator(".line.stderr").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a failing run shows its status, marks its stderr lines and shows output as text", async () => {
  const { page, errors } = await openConsole(server);
  const first = await runWithMouse(page, "fails");
  assert.match(await finalOutcome(first), /^exit 3 after \d+\.\d\d s$/);
  assert.match(await first.locator(".outcome").getAttribute("class"), /\bfailed\b/);

  // Output lines of both streams, each once; only the stderr one is marked.
  const shown = await lines(first);
  assert.deepEqual([...shown].sort(), ["<b>not bold</b> <img src=x>", "checking", "disk is full"].sort());
  const marked = first.locator(".line.stderr");
  assert.deepEqual(await marked.allTextContents(), ["disk is full"]);
  const marker = await marked.evaluate((e) => getComputedStyle(e, "::before").content);
  assert.equal(marker, '"stderr "');
  // Untrusted text stays text.
  assert.equal(await first.locator(".output b, .output img").count(), 0);

  // A second run on the same page comes first; the earlier one stays as it was.
  const second = await runWithMouse(page, "show", '{"n": 1}');
  assert.match(await finalOutcome(second), /^exit 0 /);
  assert.deepEqual(await lines(second), ['body={"n":1}', "query={}"]);
  assert.equal(await page.locator("#runs .run").count(), 2);
  assert.match(await outcomeText(page.locator("#runs .run").nth(1)), /^exit 3 /);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a body that is not a JSON object or array is refused in the page", async () => {
  const { page, errors, posts } = await openConsole(server);
  const logged = postLogLines(server.output()).length;
  await page.selectOption("#strategy", "show");
  for (const [body, message] of [
    ['{"n": 1,}', /^The body is not valid JSON: /],
    ["[1, 2", /^The body is not valid JSON: /],
    ["42", /^The body must be a JSON object or array\.$/],
  ]) {
    await page.fill("#body", body);
    await page.click("#run");
    const error = page.locator("#body-error");
    await error.waitFor({ state: "visible" });
    assert.match(await error.textContent(), message, body);
    assert.equal(await page.locator("#body").getAttribute("aria-invalid"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.id), "body");
  }
  assert.equal(await page.locator("#runs .run").count(), 0);
  assert.deepEqual(posts, []);

  // Corrected, it runs: the server saw this one POST and no other.
  await page.fill("#body", '{"n": 2}');
  assert.equal(await page.locator("#body-error").isVisible(), false);
  await page.click("#run");
  const run = page.locator("#runs .run").first();
  assert.match(await finalOutcome(run), /^exit 0 /);
  assert.equal(posts.length, 1);
  const deadline = Date.now() + 10000;
  while (postLogLines(server.output()).length === logged && Date.now() < deadline)
    await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(postLogLines(server.output()).slice(logged).map((l) => l.replace(/ \S+$/, "").replace(/^.* UTC /, "")), [
    "200 POST /show",
  ]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the chosen strategy's description shows, as text, and none for one without", async () => {
  const { page, errors } = await openConsole(server);
  await page.selectOption("#strategy", "show");
  assert.equal(await page.locator("#description").textContent(), SHOW_DESCRIPTION);
  assert.ok(await page.locator("#description").isVisible());
  await page.selectOption("#strategy", "ticker");
  assert.equal(await page.locator("#description").textContent(), "");
  assert.ok(await page.locator("#description").isHidden());
  assert.deepEqual(errors, []);
  await page.close();
});

test("the keyboard alone chooses, fills in and runs", async () => {
  const { page, errors } = await openConsole(server);
  const focused = () =>
    page.evaluate(() => {
      const e = document.activeElement;
      const style = getComputedStyle(e);
      return { name: e.id || e.getAttribute("aria-label"), outline: `${style.outlineStyle} ${style.outlineWidth}` };
    });
  const order = [];
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    const now = await focused();
    assert.equal(now.outline, "solid 3px", `no visible focus on ${now.name}`);
    order.push(now.name);
  }
  assert.deepEqual(order, [
    "strategy",
    "reload",
    "Parameter 1 name",
    "Parameter 1 value",
    "Remove parameter 1",
    "add-param",
    "body",
    "run",
  ]);

  // Back to the list, then through the form once more, typing.
  for (let i = 0; i < 7; i++) await page.keyboard.press("Shift+Tab");
  assert.equal((await focused()).name, "strategy");
  await page.keyboard.type("sh");
  assert.equal(await page.inputValue("#strategy"), "show");
  await page.keyboard.press("Tab"); // reload
  await page.keyboard.press("Tab");
  await page.keyboard.type("x");
  await page.keyboard.press("Tab");
  await page.keyboard.type("ABC");
  await page.keyboard.press("Tab"); // remove
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter"); // adds a row and moves into it
  assert.equal((await focused()).name, "Parameter 2 name");
  await page.keyboard.type("y");
  await page.keyboard.press("Tab");
  await page.keyboard.type("a b&c");
  await page.keyboard.press("Tab"); // remove
  await page.keyboard.press("Tab"); // add
  await page.keyboard.press("Tab");
  assert.equal((await focused()).name, "body");
  await page.keyboard.type('{"n": 1}');
  await page.keyboard.press("Tab");
  assert.equal((await focused()).name, "run");
  await page.keyboard.press("Enter");

  const run = page.locator("#runs .run").first();
  assert.match(await finalOutcome(run), /^exit 0 /);
  assert.deepEqual(await lines(run), ['body={"n":1}', 'query={"x":"ABC","y":"a b&c"}']);
  assert.equal(await run.locator("h3 .query").textContent(), "?x=ABC&y=a%20b%26c");
  // The runs are announced politely.
  assert.equal(await page.locator("#runs").getAttribute("aria-live"), "polite");

  // Enter in a field runs again; Ctrl+Enter in the body too.
  await page.focus('[aria-label="Parameter 1 value"]');
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelectorAll("#runs .run").length === 2);
  await page.focus("#body");
  await page.keyboard.press("Control+Enter");
  await page.waitForFunction(() => document.querySelectorAll("#runs .run").length === 3);
  assert.match(await finalOutcome(page.locator("#runs .run").first()), /^exit 0 /);
  assert.deepEqual(errors, []);
  await page.close();
});

test("readable at 360 and 1440 pixels wide", async () => {
  const { page, errors } = await openConsole(server);
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.fill('[aria-label="Parameter 1 name"]', "x");
  await page.fill('[aria-label="Parameter 1 value"]', "ABC");
  assert.match(await finalOutcome(await runWithMouse(page, "show", '{"n": 1000, "r": 0.020}')), /^exit 0 /);
  assert.match(await finalOutcome(await runWithMouse(page, "fails")), /^exit 3 /);
  // Side by side: the runs to the right of the form.
  const form = await page.locator("#run-form").boundingBox();
  const runs = await page.locator(".runs").boundingBox();
  assert.ok(runs.x >= form.x + form.width, `runs at x=${runs.x}, form ends at ${form.x + form.width}`);
  await page.screenshot({ path: path.join(BUILD_DIR, "console-1440.png") });

  await page.setViewportSize({ width: 360, height: 800 });
  await page.fill("#body", '{"n": }');
  await page.click("#run");
  await page.locator("#body-error").waitFor({ state: "visible" });
  // One column, nothing wider than the screen.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
  const narrowForm = await page.locator("#run-form").boundingBox();
  const narrowRuns = await page.locator(".runs").boundingBox();
  assert.ok(narrowRuns.y >= narrowForm.y + narrowForm.height, "the runs are not below the form");
  await page.screenshot({ path: path.join(BUILD_DIR, "console-360.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test("every outcome and every line shape shows as the strategy wrote it", async () => {
  const outcomes = await startServer({
    strategies: {
      shapes: `#!/bin/sh
echo
printf 'one\\rtwo\\n'
printf 'crlf\\r\\n'
printf 'bad \\377 byte\\n'
echo ': not a comment'
echo 'data: literal'
sleep 0.5
echo 'after the silence'
`,
      killed: "#!/bin/sh\necho going\nkill -KILL $$\n",
      sleeper: "#!/bin/sh\necho waiting\nexec sleep 30\n",
      many: "#!/bin/sh\nseq 1 6000\n",
      gone: "#!/bin/sh\necho never\n",
    },
    // Keep-alive comments during the silence; a one-second time limit.
    env: { SKIFF_CONSOLE: "on", STRATEGY_STREAM_KEEPALIVE: "0.1", STRATEGY_TIMEOUT: "1", STRATEGY_KILL_GRACE: "1" },
  });
  try {
    const { page, errors } = await openConsole(outcomes);
    const cases = [
      {
        name: "shapes",
        outcome: /^exit 0 after \d+\.\d\d s$/,
        lines: ["", "one\ntwo", "crlf", "bad \uFFFD byte", ": not a comment", "data: literal", "after the silence"],
      },
      { name: "killed", outcome: /^signal 9 \(SIGKILL\) after \d+\.\d\d s$/, lines: ["going"] },
      { name: "sleeper", outcome: /^timed out after [1-9]\d*\.\d\d s$/, lines: ["waiting"] },
    ];
    for (const c of cases) {
      const run = await runWithMouse(page, c.name);
      assert.match(await finalOutcome(run), c.outcome, c.name);
      assert.deepEqual(await lines(run), c.lines, c.name);
    }
    // An empty line still takes a line's height.
    const empty = page.locator("#runs .run").last().locator(".line").first();
    assert.ok((await empty.boundingBox()).height > 10);

    // A long run keeps its last 5000 lines on the page.
    const many = await runWithMouse(page, "many");
    assert.match(await finalOutcome(many), /^exit 0 /);
    const shown = await lines(many);
    assert.equal(shown.length, 5001);
    assert.deepEqual([shown[0], shown[1], shown.at(-1)], ["\u2026 1000 earlier lines not shown", "1001", "6000"]);

    // A strategy gone since the list was read: the developer page's title says why.
    fs.rmSync(path.join(outcomes.dir, "gone"));
    const gone = await runWithMouse(page, "gone");
    const why = await finalOutcome(gone);
    assert.match(why, /^500 Internal Server Error: .* at POST \/gone - /);
    // Entities decoded: the page's title escapes the quotes.
    assert.ok(why.endsWith(`'${outcomes.dir}/gone': No such file or directory`), why);
    assert.equal(await gone.locator(".line").count(), 0);
    assert.deepEqual(unexpected(errors, 500), []);
    await page.close();
  } finally {
    outcomes.stop();
  }
});

test("with tokens the page asks for one, shows a refusal and keeps the token in the tab", async () => {
  const tokens = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tokens-")), "tokens");
  fs.writeFileSync(tokens, `# operators\n${TOKEN}\n`);
  const guarded = await startServer({
    strategies: { show: STRATEGIES.show },
    env: { SKIFF_CONSOLE: "on", STRATEGY_TOKEN_FILE: tokens },
  });
  try {
    const { page, errors } = await openConsole(guarded, { expectToken: true });
    assert.equal(await page.locator("#run-form").isVisible(), false);
    assert.match(await page.locator("#token-status").textContent(), /needs a token/);
    assert.equal(await page.evaluate(() => document.activeElement.id), "token");

    await page.keyboard.type("wrong-token");
    await page.keyboard.press("Enter");
    await page.locator("#token-status").filter({ hasText: /^401 / }).waitFor();
    assert.equal(await page.locator("#run-form").isVisible(), false);

    await page.fill("#token", TOKEN);
    await page.keyboard.press("Enter");
    await page.locator("#run-form").waitFor({ state: "visible" });
    assert.deepEqual(await page.locator("#strategy option").allTextContents(), ["show"]);
    const run = await runWithMouse(page, "show");
    assert.match(await finalOutcome(run), /^exit 0 /);
    assert.deepEqual(await lines(run), ["body={}", "query={}"]);

    // Kept for this tab only: not in localStorage, not in a cookie, and a
    // reload of the tab needs no new token.
    assert.deepEqual(await page.evaluate(() => [localStorage.length, document.cookie]), [0, ""]);
    await page.reload();
    await page.locator("#run-form").waitFor({ state: "visible" });
    assert.equal(await page.locator("#strategy").inputValue(), "show");
    // A new tab has to ask again.
    const other = await openConsole(guarded, { expectToken: true });
    await other.page.close();

    assert.deepEqual(unexpected(errors, 401), []);
    assert.ok(!guarded.output().includes(TOKEN), "the token reached the server's log");
    await page.close();
  } finally {
    guarded.stop();
    fs.rmSync(path.dirname(tokens), { recursive: true, force: true });
  }
});

// Runs `target` through plain HTTP, answered at its end or, `detached`, at
// once; resolves to its Run-Id.
async function post(on, target, { detached = false, token } = {}) {
  const headers = {};
  if (detached) headers.Prefer = "respond-async";
  if (token) headers.Authorization = `Bearer ${token}`;
  const answer = await fetch(on.url(target), { method: "POST", headers });
  await answer.arrayBuffer();
  assert.equal(answer.status, detached ? 202 : 200, target);
  return answer.headers.get("run-id");
}

async function getRecord(on, id, token) {
  const answer = await fetch(on.url(`/runs/${id}`), { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  assert.equal(answer.status, 200);
  return answer.json();
}

// Resolves once `check()` is true, looking every 50 ms for at most 10 s.
async function until(check, what) {
  const deadline = Date.now() + 10000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`not so after 10 s: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const entry = (page, id) => page.locator(`#history-list .entry[data-id="${id}"]`);
const runOf = (page, id) => page.locator(`#runs .run[data-run-id="${id}"]`);
// Refreshes the history, opens the run from it; resolves to the section it opened.
async function openFromHistory(page, id) {
  await page.click("#refresh-history");
  const before = await runOf(page, id).count();
  await entry(page, id).click();
  await page.waitForFunction(([id, n]) => document.querySelectorAll(`#runs .run[data-run-id="${id}"]`).length > n, [id, before]);
  return runOf(page, id).first();
}
// The recorded server's ticker waits for this file before its last line.
const recordedGoAhead = () => path.join(recorded.dir, "go-ahead");
// A detached ticker through plain HTTP, held before its last line; resolves to its Run-Id.
async function heldTicker() {
  fs.rmSync(recordedGoAhead(), { force: true });
  return post(recorded, "/ticker", { detached: true });
}
const TICKS = Array.from({ length: 10 }, (_, i) => `tick ${i + 1}`).concat("done");

test("without records the page shows no history and asks nothing of /runs", async () => {
  const { page, errors, requests } = await openConsole(server);
  assert.ok(await page.locator("#history").isHidden());
  assert.ok(await page.locator("#detached").isHidden());
  assert.match(await finalOutcome(await runWithMouse(page, "show")), /^exit 0 /);
  assert.deepEqual(requests.filter((p) => p.startsWith("/runs")), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the history lists runs of the page and of plain HTTP, newest first, and replays an ended one", async () => {
  const { page, errors } = await openConsole(recorded);
  await page.locator("#history").waitFor({ state: "visible" });
  const fromPage = await runWithMouse(page, "show", '{"n": 1}');
  assert.match(await finalOutcome(fromPage), /^exit 0 /);
  const shown = await fromPage.getAttribute("data-run-id");
  const plain = await post(recorded, "/fails?x=1");
  await until(async () => (await getRecord(recorded, plain)).state === "ended", "the plain run recorded as ended");

  await page.click("#refresh-history");
  await entry(page, plain).waitFor();
  const ids = await page.locator("#history-list .entry").evaluateAll((all) => all.map((e) => e.dataset.id));
  assert.deepEqual(ids.slice(0, 2), [plain, shown]);
  const listed = entry(page, plain);
  assert.equal(await listed.locator(".name").textContent(), "fails");
  assert.equal(await listed.locator(".state").textContent(), "exit 3");
  assert.match(await listed.locator(".took").textContent(), /^\d+\.\d\d s$/);
  assert.equal(await entry(page, shown).locator(".state").textContent(), "exit 0");

  // Opened: its output again, stderr marked, its end, and text stays text.
  const replay = await openFromHistory(page, plain);
  assert.match(await finalOutcome(replay), /^exit 3 after \d+\.\d\d s$/);
  assert.equal(await replay.locator("h3 .name").textContent(), "fails");
  assert.equal(await replay.locator("h3 .query").textContent(), "?x=1");
  assert.deepEqual((await lines(replay)).sort(), ["<b>not bold</b> <img src=x>", "checking", "disk is full"].sort());
  assert.deepEqual(await replay.locator(".line.stderr").allTextContents(), ["disk is full"]);
  assert.equal(await replay.locator(".output b, .output img, .cancel").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a running run opened from the history shows its lines as they come, then its end", async () => {
  const id = await heldTicker();
  const { page, errors } = await openConsole(recorded);
  const run = await openFromHistory(page, id);
  await run.locator(".line").filter({ hasText: /^tick 2$/ }).waitFor();
  assert.equal(await outcomeText(run), "Running\u2026");
  assert.ok(!(await lines(run)).includes("done"));
  assert.ok(await run.locator(".cancel").isVisible());
  // Opened again while followed: the same section, its output focused, no second reader.
  await entry(page, id).click();
  await page.waitForFunction((id) => document.activeElement.closest(".run")?.dataset.runId === id, id);
  assert.equal(await runOf(page, id).count(), 1);
  fs.writeFileSync(recordedGoAhead(), "");

  assert.match(await finalOutcome(run), /^exit 0 after \d+\.\d\d s$/);
  assert.deepEqual(await lines(run), TICKS);
  assert.equal(await run.locator(".cancel").count(), 0);
  await entry(page, id).locator(".state").filter({ hasText: /^exit 0$/ }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("a dropped stream of a followed run resumes after the last line seen", async () => {
  const id = await heldTicker();
  const { page, errors } = await openConsole(recorded);
  // The first connection gives one line, then drops.
  await page.route(
    `**/runs/${id}/output`,
    (route) => route.fulfill({ status: 200, contentType: "text/event-stream", body: "id: 1\ndata: tick 1\n\n" }),
    { times: 1 },
  );
  const resumed = page.waitForRequest((r) => r.url().endsWith(`/runs/${id}/output`) && r.headers()["last-event-id"] === "1");
  const run = await openFromHistory(page, id);
  await resumed;
  await run.locator(".line").filter({ hasText: /^tick 3$/ }).waitFor();
  assert.equal(await outcomeText(run), "Running\u2026");
  fs.writeFileSync(recordedGoAhead(), "");
  assert.match(await finalOutcome(run), /^exit 0 /);
  assert.deepEqual(await lines(run), TICKS);
  assert.deepEqual(errors, []);
  await page.close();
});

test("Cancel on a running run ends it cancelled, on the page and in its record", async () => {
  const id = await post(recorded, "/sleeper", { detached: true });
  const { page, errors } = await openConsole(recorded);
  const run = await openFromHistory(page, id);
  await run.locator(".line").filter({ hasText: /^waiting$/ }).waitFor();
  await page.getByRole("button", { name: "Cancel the run of sleeper" }).click();
  assert.match(await finalOutcome(run), /^cancelled after \d+\.\d\d s$/);
  assert.match(await run.locator(".outcome").getAttribute("class"), /\bfailed\b/);
  assert.equal(await run.locator(".cancel").count(), 0);
  const record = await getRecord(recorded, id);
  assert.equal(record.state, "ended");
  assert.deepEqual(record.outcome, { cancelled: true });
  await entry(page, id).locator(".state").filter({ hasText: /^cancelled$/ }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("a detached run from the form is answered 202, followed to its end and listed", async () => {
  fs.rmSync(recordedGoAhead(), { force: true });
  const { page, errors } = await openConsole(recorded);
  await page.getByLabel("Run detached").check();
  const answered = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/ticker"));
  const run = await runWithMouse(page, "ticker");
  const answer = await answered;
  assert.equal(answer.status(), 202);
  assert.equal(answer.request().headers().prefer, "respond-async");
  const { id } = await answer.json();
  assert.equal(await run.getAttribute("data-run-id"), id);
  await run.locator(".line").filter({ hasText: /^tick 2$/ }).waitFor();
  assert.ok(await run.locator(".cancel").isVisible());
  await entry(page, id).waitFor();
  fs.writeFileSync(recordedGoAhead(), "");
  assert.match(await finalOutcome(run), /^exit 0 /);
  assert.deepEqual(await lines(run), TICKS);
  assert.equal((await getRecord(recorded, id)).detached, true);
  await entry(page, id).locator(".state").filter({ hasText: /^exit 0$/ }).waitFor();
  await page.screenshot({ path: path.join(BUILD_DIR, "console-records-1400.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("More lists the older runs after the first page, none twice", async () => {
  const made = [];
  for (let i = 0; i < 21; i++) made.push(await post(recorded, "/quick"));
  const { page, errors } = await openConsole(recorded);
  const entries = page.locator("#history-list .entry");
  await page.locator("#more-history").waitFor({ state: "visible" });
  assert.equal(await entries.count(), 20);
  const before = await entries.count();
  await page.click("#more-history");
  await page.waitForFunction((n) => document.querySelectorAll("#history-list .entry").length > n, before);
  const ids = await entries.evaluateAll((all) => all.map((e) => e.dataset.id));
  assert.equal(new Set(ids).size, ids.length);
  assert.deepEqual(ids.slice(0, 21), made.reverse());
  // Narrow, the history fits the screen.
  await page.setViewportSize({ width: 360, height: 800 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
  await page.locator("#history").screenshot({ path: path.join(BUILD_DIR, "console-history-360.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("with tokens the history, its replays and cancels (of a queued run too) use the token the page was given", async () => {
  const tokens = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tokens-")), "tokens");
  fs.writeFileSync(tokens, `${TOKEN}\n`);
  const guarded = await startServer({
    strategies: { show: STRATEGIES.show, sleeper: "#!/bin/sh\necho waiting\nexec sleep 30\n" },
    env: {
      SKIFF_CONSOLE: "on",
      STRATEGY_TOKEN_FILE: tokens,
      STRATEGY_RUNS_DB: path.join(path.dirname(tokens), "runs.sqlite"),
      STRATEGY_KILL_GRACE: "1",
      STRATEGY_MAX_RUNNING_EACH: "1",
    },
  });
  try {
    const { page, errors, requests } = await openConsole(guarded, { expectToken: true });
    assert.ok(await page.locator("#history").isHidden());
    await page.fill("#token", TOKEN);
    await page.keyboard.press("Enter");
    await page.locator("#history").waitFor({ state: "visible" });
    const run = await runWithMouse(page, "show");
    assert.match(await finalOutcome(run), /^exit 0 /);
    const id = await run.getAttribute("data-run-id");

    const replay = await openFromHistory(page, id);
    assert.match(await finalOutcome(replay), /^exit 0 /);
    assert.deepEqual(await lines(replay), ["body={}", "query={}"]);

    // One sleeper at a time: the second waits in the queue until cancelled.
    const sleeping = await post(guarded, "/sleeper", { detached: true, token: TOKEN });
    const waiting = await post(guarded, "/sleeper", { detached: true, token: TOKEN });
    const queued = await openFromHistory(page, waiting);
    assert.equal(await entry(page, waiting).locator(".state").textContent(), "queued");
    await queued.locator(".cancel").click();
    assert.match(await finalOutcome(queued), /^cancelled after \d+\.\d\d s$/);
    assert.equal(await queued.locator(".line").count(), 0);
    const dequeued = await getRecord(guarded, waiting, TOKEN);
    assert.deepEqual([dequeued.outcome, dequeued.started_at], [{ cancelled: true }, null]);

    const followed = await openFromHistory(page, sleeping);
    await followed.locator(".line").filter({ hasText: /^waiting$/ }).waitFor();
    await followed.locator(".cancel").click();
    assert.match(await finalOutcome(followed), /^cancelled /);
    assert.ok(requests.some((p) => p === `/runs/${sleeping}/cancel`));
    // Only the first list, before the token, was refused.
    assert.deepEqual(unexpected(errors, 401), []);
    assert.equal(errors.length, 1);
    await page.close();
  } finally {
    guarded.stop();
    fs.rmSync(path.dirname(tokens), { recursive: true, force: true });
  }
});
