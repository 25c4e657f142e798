// The developer page in a real browser: headless Chromium posts to a missing
// strategy on the running server, renders the page the server answered and uses
// it as a developer would (the active frame, clicking frames, "Show all frames").
// Also renders the 404 page. Screenshots go to the build folder.
//
// Run: STRATEGY_SERVER=build/strategy-server node tests/browser/error_page.test.mjs
// Exits 77 (skipped) when Chromium or the npm packages (npm ci) are missing.
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { BUILD_DIR, launchBrowser, startServer } from "./harness.mjs";

let server;
let browser;
let context;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  context = browser.context;
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.stop();
});

// The browser itself posts a form to the missing strategy and renders the answer.
async function openDeveloperPage() {
  const page = await context.newPage();
  const scriptErrors = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));
  await page.setContent(
    `<form method="post" action="http://127.0.0.1:${server.port}/absent?from=browser">` +
      `<input name="n" value="5"><button id="go">go</button></form>`,
  );
  const [answer] = await Promise.all([
    page.waitForNavigation({ waitUntil: "load" }),
    page.click("#go"),
  ]);
  assert.equal(answer.status(), 500);
  assert.equal(answer.request().method(), "POST");
  return { page, scriptErrors };
}

const dataIndex = (locator) => locator.getAttribute("data-index");

test("the developer page works in the browser", async () => {
  const { page, scriptErrors } = await openDeveloperPage();
  assert.match(await page.title(), /^Error 500 at POST \/absent - .*absent/);
  assert.equal(await page.locator("h1.title").isVisible(), true);

  // The first application frame is active, with its source lines on screen.
  const firstApp = page.locator(".stack-trace-item.-app").first();
  const firstIndex = await dataIndex(firstApp);
  assert.ok(firstIndex !== null, "no application frame in the list");
  const active = page.locator(".frame-info.-active");
  assert.equal(await active.count(), 1);
  assert.equal(await dataIndex(active), firstIndex);
  assert.match(await firstApp.getAttribute("class"), /-active/);
  assert.equal(await active.locator(".code-block").isVisible(), true);
  const highlighted = active.locator(".line.-highlight");
  assert.equal(await highlighted.isVisible(), true);
  assert.ok((await active.locator(".line").count()) > 1, "only the failing line is shown");
  const activeFile = await active.locator(".file a").textContent();
  assert.match(activeFile, /^src\/(app|skiff)\//);
  // Exactly one snippet is on screen.
  const shown = await page.locator(".frame-info").evaluateAll((els) => els.filter((e) => e.offsetParent !== null).length);
  assert.equal(shown, 1);
  await page.screenshot({ path: path.join(BUILD_DIR, "error-page.png"), fullPage: true });

  // Clicking another frame of the list shows its code instead.
  const items = page.locator(".stack-trace-item:visible");
  let other = null;
  for (let i = 0; i < (await items.count()); i++) {
    const index = await dataIndex(items.nth(i));
    if (index !== firstIndex) {
      other = items.nth(i);
      break;
    }
  }
  assert.ok(other, "no second visible frame to click");
  const otherIndex = await dataIndex(other);
  await other.click();
  assert.equal(await dataIndex(page.locator(".frame-info.-active")), otherIndex);
  assert.match(await other.getAttribute("class"), /-active/);
  assert.doesNotMatch(await firstApp.getAttribute("class"), /-active/);
  const otherInfo = page.locator(`.frame-info[data-index="${otherIndex}"]`);
  assert.equal(await otherInfo.isVisible(), true);
  assert.equal(await page.locator(`.frame-info[data-index="${firstIndex}"]`).isVisible(), false);
  const otherCode = otherInfo.locator(".code-block, .code-block-empty").first();
  assert.equal(await otherCode.isVisible(), true);

  // "Show all frames" reveals the library frames.
  const libraryFrames = page.locator(".stack-trace-item.-all");
  const libraryCount = await libraryFrames.count();
  assert.ok(libraryCount > 0, "the trace has no library frames");
  for (let i = 0; i < libraryCount; i++) assert.equal(await libraryFrames.nth(i).isVisible(), false);
  const toggle = page.locator('[role="show-all-toggle"]');
  assert.equal(await toggle.isChecked(), false);
  await page.getByText("Show all frames").click();
  assert.equal(await toggle.isChecked(), true);
  assert.match(await page.locator(".stack-trace-list").getAttribute("class"), /-show-all/);
  for (let i = 0; i < libraryCount; i++) assert.equal(await libraryFrames.nth(i).isVisible(), true);
  // A library frame can be opened like any other.
  const library = libraryFrames.first();
  await library.scrollIntoViewIfNeeded();
  await library.click();
  assert.equal(await dataIndex(page.locator(".frame-info.-active")), await dataIndex(library));
  await page.screenshot({ path: path.join(BUILD_DIR, "error-page-all-frames.png"), fullPage: true });

  // And hides them again.
  await page.getByText("Show all frames").click();
  assert.equal(await libraryFrames.first().isVisible(), false);

  assert.deepEqual(scriptErrors, []);
  await page.close();
});

test("the 404 page renders its heading and drawing", async () => {
  const page = await context.newPage();
  const answer = await page.goto(`http://127.0.0.1:${server.port}/no/such/way`);
  assert.equal(answer.status(), 404);
  assert.equal(await page.locator("h2").textContent(), "Skiff doesn't know this way.");
  const box = await page.locator("svg").boundingBox();
  assert.equal(box.width, 400);
  assert.equal(box.height, 400);
  assert.equal(await page.locator("svg path").count(), 6);
  await page.screenshot({ path: path.join(BUILD_DIR, "not-found-page.png") });
  await page.close();
});
