"use strict";
(() => {
  const TOKEN_KEY = "strategy-console-token";
  const MAX_LINES = 5000; // per run; older lines give way so a long run cannot fill the tab
  const MAX_RUNS = 20;
  const SIGNALS = { 1: "SIGHUP", 2: "SIGINT", 3: "SIGQUIT", 6: "SIGABRT", 9: "SIGKILL", 11: "SIGSEGV", 13: "SIGPIPE", 15: "SIGTERM" };
  const kHistoryPage = 20; // runs per request of the history
  const kHistoryEvery = 15000; // ms between refreshes while the tab is seen: runs started elsewhere show
  const kResumeTries = 5; // reconnections in a row without a line before a follower gives up

  const $ = (id) => document.getElementById(id);
  const tokenForm = $("token-form");
  const tokenInput = $("token");
  const tokenStatus = $("token-status");
  const notice = $("notice");
  const runForm = $("run-form");
  const strategy = $("strategy");
  const description = $("description");
  // Each strategy's description from its settings, by name.
  let descriptions = {};
  const showDescription = () => {
    description.textContent = descriptions[strategy.value] || "";
    description.hidden = !description.textContent;
  };
  strategy.addEventListener("change", showDescription);
  const params = $("params");
  const body = $("body");
  const bodyError = $("body-error");
  const runs = $("runs");
  const detached = $("detached");
  const history = $("history");
  const historyList = $("history-list");
  const historyStatus = $("history-status");
  const moreHistory = $("more-history");
  // Whether the server keeps run records, and so has the /runs routes.
  let recordsOn = false;
  // The views of recorded runs being followed, by run id: one reader each.
  const following = new Map();

  // The token lives in this tab only: sessionStorage, or memory where storage is refused.
  let memoryToken = "";
  const storedToken = () => {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || "";
    } catch {
      return memoryToken;
    }
  };
  const storeToken = (value) => {
    memoryToken = value;
    try {
      if (value) sessionStorage.setItem(TOKEN_KEY, value);
      else sessionStorage.removeItem(TOKEN_KEY);
    } catch {
      // memory only
    }
  };
  const authorization = () => {
    const token = storedToken();
    return token ? { Authorization: "Bearer " + token } : {};
  };

  const element = (tag, className, text) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  const askForToken = (message) => {
    tokenForm.hidden = false;
    tokenStatus.textContent = message;
  };

  // The strategies list; a 401 asks for the token.
  async function loadStrategies() {
    notice.textContent = "Loading the strategies\u2026";
    let answer;
    try {
      answer = await fetch("_console/strategies", { headers: authorization(), cache: "no-store" });
    } catch (error) {
      notice.textContent = "The server cannot be reached: " + error.message;
      return;
    }
    if (answer.status === 401) {
      const refused = storedToken() !== "";
      storeToken("");
      runForm.hidden = true;
      notice.textContent = "";
      askForToken(refused ? "401 Unauthorized: the server refused this token." : "This server needs a token. It is kept in this tab only.");
      tokenInput.focus();
      return;
    }
    if (!answer.ok) {
      notice.textContent = `The strategies cannot be listed: ${answer.status} ${answer.statusText}`;
      return;
    }
    const list = await answer.json();
    const { strategies } = list;
    descriptions = list.descriptions || {};
    if (!tokenForm.hidden) tokenStatus.textContent = "Token accepted. It is kept in this tab only.";
    const chosen = strategy.value;
    strategy.replaceChildren(...strategies.map((name) => element("option", "", name)));
    if (strategies.includes(chosen)) strategy.value = chosen;
    showDescription();
    notice.textContent = strategies.length ? "" : "The strategies directory holds no executable file.";
    runForm.hidden = false;
    showRecords(list.runs === true);
  }

  function showRecords(on) {
    recordsOn = on;
    history.hidden = !on;
    $("detached-choice").hidden = $("detached-hint").hidden = !on;
    if (!on) detached.checked = false;
    else refreshHistory();
  }

  // One name/value row of the query editor.
  function addParam(focus) {
    const row = element("div", "param");
    const name = element("input");
    const value = element("input");
    const remove = element("button", "", "Remove");
    name.placeholder = "name";
    value.placeholder = "value";
    name.spellcheck = value.spellcheck = false;
    remove.type = "button";
    row.append(name, value, remove);
    params.append(row);
    numberParams();
    remove.addEventListener("click", () => {
      const next = row.nextElementSibling || row.previousElementSibling;
      row.remove();
      numberParams();
      (next ? next.querySelector("input") : $("add-param")).focus();
    });
    if (focus) name.focus();
  }

  function numberParams() {
    [...params.children].forEach((row, i) => {
      const [name, value, remove] = row.children;
      name.setAttribute("aria-label", `Parameter ${i + 1} name`);
      value.setAttribute("aria-label", `Parameter ${i + 1} value`);
      remove.setAttribute("aria-label", `Remove parameter ${i + 1}`);
    });
  }

  function queryText() {
    const pairs = [];
    for (const row of params.children) {
      const [name, value] = row.querySelectorAll("input");
      if (name.value !== "") pairs.push(encodeURIComponent(name.value) + "=" + encodeURIComponent(value.value));
    }
    return pairs.join("&");
  }

  // The body as typed, or null for none; a text that is not a JSON object or
  // array is shown as an error and nothing is sent.
  function bodyText() {
    const text = body.value;
    let problem = "";
    if (text.trim() !== "") {
      try {
        const value = JSON.parse(text);
        if (value === null || typeof value !== "object") problem = "The body must be a JSON object or array.";
      } catch (error) {
        problem = "The body is not valid JSON: " + error.message;
      }
    }
    bodyError.textContent = problem;
    bodyError.hidden = !problem;
    body.setAttribute("aria-invalid", problem ? "true" : "false");
    if (problem) {
      body.focus();
      return undefined;
    }
    return text.trim() === "" ? null : text;
  }

  // A <time> for `date`: the time of day, with the date unless it is today.
  function timeElement(date) {
    const today = date.toDateString() === new Date().toDateString();
    const time = element("time", "", today ? date.toLocaleTimeString() : date.toLocaleString());
    time.dateTime = date.toISOString();
    return time;
  }

  const stops = new WeakMap();

  // The section of one run: heading, output lines, outcome, and while a
  // recorded run goes on, its Cancel button.
  function runView(name, query, started = new Date()) {
    const article = element("article", "run");
    const heading = element("h3");
    heading.append(element("span", "name", name));
    if (query) heading.append(element("span", "query", "?" + query));
    heading.append(timeElement(started));
    const output = element("div", "output");
    output.tabIndex = 0;
    output.setAttribute("aria-label", `Output of ${name}`);
    const outcome = element("p", "outcome running", "Starting\u2026");
    const foot = element("div", "foot");
    foot.append(outcome);
    article.append(heading, output, foot);
    runs.prepend(article);
    $("no-runs").hidden = true;
    // A follower of a run that leaves the page lets go of its connection.
    const stop = new AbortController();
    stops.set(article, stop);
    while (runs.children.length > MAX_RUNS) {
      stops.get(runs.lastElementChild)?.abort();
      runs.lastElementChild.remove();
    }
    article.scrollIntoView({ block: "nearest" });

    let dropped = 0;
    let droppedNote = null;
    let pending = document.createDocumentFragment();
    let cancel = null;
    return {
      signal: stop.signal,
      show() {
        article.scrollIntoView({ block: "nearest" });
        output.focus();
      },
      // Names the run's record: its id on the section, and a Cancel button.
      recorded(id, cancelable) {
        article.dataset.runId = id;
        if (!cancelable || cancel) return;
        cancel = element("button", "cancel", "Cancel");
        cancel.type = "button";
        cancel.setAttribute("aria-label", `Cancel the run of ${name}`);
        cancel.addEventListener("click", async () => {
          cancel.disabled = true;
          cancel.textContent = "Cancelling\u2026";
          const problem = await cancelRun(id);
          if (problem && cancel) {
            cancel.disabled = false;
            cancel.textContent = "Cancel";
            this.state("Still running: the cancel failed: " + problem, "running");
          }
        });
        foot.append(cancel);
      },
      line(text, stderr) {
        pending.append(element("div", stderr ? "line stderr" : "line", text));
      },
      // Puts the lines received so far on screen at once: one layout per read, not per line.
      flush() {
        if (!pending.childElementCount) return;
        const atEnd = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
        output.append(pending);
        pending = document.createDocumentFragment();
        const over = output.childElementCount - (droppedNote ? 1 : 0) - MAX_LINES;
        if (over > 0) {
          if (!droppedNote) droppedNote = output.insertBefore(element("div", "line dropped"), output.firstChild);
          for (let i = 0; i < over; i++) droppedNote.nextElementSibling.remove();
          dropped += over;
          droppedNote.textContent = `\u2026 ${dropped} earlier lines not shown`;
        }
        if (atEnd) output.scrollTop = output.scrollHeight;
      },
      state(text, kind) {
        this.flush();
        outcome.className = "outcome " + kind;
        outcome.textContent = text;
        if (cancel && kind !== "running") {
          if (document.activeElement === cancel) output.focus();
          cancel.remove();
          cancel = null;
        }
      },
    };
  }

  // The text and kind ("ok" or "failed") of a run's end: an exit event, or a record's outcome.
  function describeExit(exit) {
    const took = typeof exit.seconds === "number" ? ` after ${exit.seconds.toFixed(2)} s` : "";
    if (exit.timeout) return ["timed out" + took, "failed"];
    if (exit.cancelled) return ["cancelled" + took, "failed"];
    if (exit.lost) return ["lost with its server" + took, "failed"];
    if (typeof exit.start_error === "string") return ["not started: " + exit.start_error, "failed"];
    if (typeof exit.signal === "number") {
      const name = SIGNALS[exit.signal] ? ` (${SIGNALS[exit.signal]})` : "";
      return [`signal ${exit.signal}${name}${took}`, "failed"];
    }
    return [`exit ${exit.status}${took}`, exit.status === 0 ? "ok" : "failed"];
  }

  // The title of an error page, as text. Read with a pattern, not parsed:
  // a parsed page's own styles would meet this page's policy and be reported.
  function titleOf(html) {
    const found = /<title>([^<]*)<\/title>/i.exec(html);
    const named = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };
    const decode = (all, name, decimal, hex) => {
      if (name) return named[name.toLowerCase()] ?? all;
      const code = decimal ? Number(decimal) : parseInt(hex, 16);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all;
    };
    return found ? found[1].replace(/&(?:([a-z]+)|#(\d+)|#x([0-9a-f]+));/gi, decode).trim() : "";
  }

  // Why an answer is not the one asked for: its status, and what it or its body says.
  async function reason(answer) {
    const status = `${answer.status} ${answer.statusText}`.trim();
    const type = answer.headers.get("Content-Type") || "";
    let why = "";
    if (answer.status === 401) {
      storeToken("");
      why = "the token is missing or was refused";
      askForToken("401 Unauthorized: enter the token again.");
    } else if (type.startsWith("application/json")) {
      const said = await answer.json().catch(() => null);
      if (said && typeof said.error === "string") why = said.error;
    } else if (answer.status === 503) {
      why = "too many runs at once; try again in a moment";
    } else if (answer.status === 413) {
      why = "the body is larger than the server accepts";
    } else if (answer.ok) {
      why = "the server answered without streaming the run";
    } else if (type.startsWith("text/html")) {
      why = titleOf(await answer.text());
    }
    return why ? `${status}: ${why}` : status;
  }

  // An answer that is not a stream: why the run did not start.
  async function explain(view, answer) {
    view.state(await reason(answer), "failed");
  }

  const isEventStream = (answer) => (answer.headers.get("Content-Type") || "").startsWith("text/event-stream");

  // Reads a text/event-stream body (WHATWG HTML, "Server-sent events": lines
  // end in CR, LF or CRLF; a blank line dispatches; ":" starts a comment) and
  // calls dispatch(type, data, lastEventId) for each event and read() after
  // each read. EventSource can neither POST nor send a token, so the stream
  // is parsed here.
  async function readEvents(stream, dispatch, read) {
    const reader = stream.pipeThrough(new TextDecoderStream()).getReader();
    let type = "";
    let data = [];
    let lastId = "";
    let pending = "";
    let afterCR = false;
    const line = (text) => {
      if (text === "") {
        if (data.length) dispatch(type || "message", data.join("\n"), lastId);
        type = "";
        data = [];
        return;
      }
      if (text[0] === ":") return;
      const colon = text.indexOf(":");
      const field = colon < 0 ? text : text.slice(0, colon);
      let value = colon < 0 ? "" : text.slice(colon + 1);
      if (value[0] === " ") value = value.slice(1);
      if (field === "event") type = value;
      else if (field === "data") data.push(value);
      else if (field === "id" && !value.includes("\0")) lastId = value;
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      let text = pending + value;
      // The LF of a CRLF split between two reads.
      if (afterCR && text[0] === "\n") text = text.slice(1);
      afterCR = false;
      let start = 0;
      for (let i = 0; i < text.length; i++) {
        const c = text[i];
        if (c !== "\r" && c !== "\n") continue;
        line(text.slice(start, i));
        if (c === "\r") {
          if (i + 1 === text.length) afterCR = true;
          else if (text[i + 1] === "\n") i++;
        }
        start = i + 1;
      }
      pending = text.slice(start);
      read();
    }
  }

  // Shows a run's events on its view as they come: its output lines, then its
  // end. Resolves to whether the end came; throws when the stream breaks
  // before it. `seen` is told the id of each event that has one.
  async function showEvents(view, stream, seen = () => {}) {
    let ended = false;
    const dispatch = (type, data, id) => {
      if (id) seen(id);
      if (type === "message") view.line(data, false);
      else if (type === "stderr") view.line(data, true);
      else if (type === "exit") {
        ended = true;
        view.state(...describeExit(JSON.parse(data)));
      }
    };
    try {
      await readEvents(stream, dispatch, () => view.flush());
    } catch (error) {
      if (!ended) throw error;
    }
    return ended;
  }

  const runTarget = (id) => "runs/" + encodeURIComponent(id);

  // Shows a recorded run from its output's events: replayed when it has
  // ended, followed live while it goes on. A dropped connection resumes after
  // the last line seen, a few times in a row at most.
  async function follow(view, record) {
    following.set(record.id, view);
    try {
      await followEvents(view, record);
    } finally {
      following.delete(record.id);
    }
    if (!view.signal.aborted) refreshHistory();
  }

  async function followEvents(view, record) {
    view.recorded(record.id, record.state !== "ended");
    let last = "";
    let failures = 0;
    for (;;) {
      const headers = { Accept: "text/event-stream", ...authorization() };
      if (last) headers["Last-Event-ID"] = last;
      let problem;
      try {
        const answer = await fetch(runTarget(record.id) + "/output", { headers, cache: "no-store", signal: view.signal });
        if (!answer.ok || !isEventStream(answer)) {
          await explain(view, answer);
          return;
        }
        view.state(record.state === "ended" ? "Replaying\u2026" : "Running\u2026", "running");
        const ended = await showEvents(view, answer.body, (id) => {
          last = id;
          failures = 0;
        });
        if (ended) return;
        problem = "the stream ended before the run did";
      } catch (error) {
        problem = error.message;
      }
      if (view.signal.aborted) return;
      if (++failures > kResumeTries) {
        view.state(`The stream broke off: ${problem} (the run goes on on the server)`, "failed");
        return;
      }
      view.state(`The stream broke off: ${problem}; resuming\u2026`, "running");
      await new Promise((resolve) => setTimeout(resolve, 500 * 2 ** (failures - 1)));
    }
  }

  // Asks the server to cancel a run; resolves to why it could not, or "".
  // A run that has ended meanwhile needs no cancel: its end shows anyway.
  async function cancelRun(id) {
    let answer;
    try {
      answer = await fetch(runTarget(id) + "/cancel", { method: "POST", headers: authorization(), cache: "no-store" });
    } catch (error) {
      return "the request failed: " + error.message;
    }
    refreshHistory();
    return answer.ok || answer.status === 409 ? "" : reason(answer);
  }

  // Runs the chosen strategy: streamed, or detached and then followed.
  async function run() {
    const name = strategy.value;
    const sent = bodyText();
    if (sent === undefined || !name) return;
    const query = queryText();
    const view = runView(name, query);
    const detach = recordsOn && detached.checked;
    const headers = { Accept: detach ? "application/json" : "text/event-stream", ...authorization() };
    if (detach) headers.Prefer = "respond-async";
    if (sent !== null) headers["Content-Type"] = "application/json";
    let answer;
    try {
      answer = await fetch("./" + encodeURIComponent(name) + (query ? "?" + query : ""), {
        method: "POST",
        headers,
        body: sent,
        cache: "no-store",
      });
    } catch (error) {
      view.state("The request failed: " + error.message, "failed");
      return;
    }
    refreshHistory();
    if (detach && answer.status === 202) {
      let record = null;
      try {
        record = await answer.json();
      } catch {
        // told below
      }
      if (record && typeof record.id === "string") await follow(view, record);
      else view.state("The server accepted the run without naming its record", "failed");
      return;
    }
    if (!answer.ok || !isEventStream(answer)) {
      await explain(view, answer);
      return;
    }
    const id = answer.headers.get("Run-Id");
    if (id) view.recorded(id, false);
    view.state("Running\u2026", "running");
    let ended;
    try {
      ended = await showEvents(view, answer.body);
    } catch (error) {
      view.state("The stream broke off: " + error.message + " (the run goes on on the server)", "failed");
      return;
    } finally {
      refreshHistory();
    }
    if (!ended) view.state("The stream ended before the run did (the run goes on on the server)", "failed");
  }

  // The query of a record as the text of a URL's query.
  function queryOf(query) {
    if (!query || typeof query !== "object") return "";
    const text = (value) => (typeof value === "string" ? value : JSON.stringify(value));
    return Object.entries(query)
      .flatMap(([key, values]) => (Array.isArray(values) ? values : [values]).map((v) => encodeURIComponent(key) + "=" + encodeURIComponent(text(v))))
      .join("&");
  }

  // Opens a run of the history on the page; one already followed there is shown.
  function openRun(record) {
    if (following.has(record.id)) {
      following.get(record.id).show();
      return;
    }
    const view = runView(record.strategy, queryOf(record.query), new Date(record.created_at));
    follow(view, record);
  }

  // One run of the history: a button that opens it.
  function historyEntry(record) {
    const open = element("button", "entry");
    open.type = "button";
    open.dataset.id = record.id;
    let [state, kind] = [record.state, "running"];
    if (record.state === "ended") [state, kind] = record.outcome ? describeExit(record.outcome) : ["ended", "failed"];
    const took = typeof record.seconds === "number" ? `${record.seconds.toFixed(2)} s` : "";
    open.append(
      element("span", "name", record.strategy),
      element("span", "state " + kind, state),
      timeElement(new Date(record.started_at || record.created_at)),
      element("span", "took", took),
    );
    open.addEventListener("click", () => openRun(record));
    const item = element("li");
    item.append(open);
    return item;
  }

  // The history's requests, numbered: the answer to one overtaken by a later one is dropped.
  let historyAsked = 0;
  let historyNext = null;

  // GET of a JSON route with the token; throws an Error that says why it failed.
  async function getJson(target) {
    const answer = await fetch(target, { headers: { Accept: "application/json", ...authorization() }, cache: "no-store" });
    if (!answer.ok) throw new Error(await reason(answer));
    return answer.json();
  }

  // Reads the newest runs again, as many as are shown (one page at least),
  // or with `more` the page after the last shown.
  async function refreshHistory(more = false) {
    if (!recordsOn) return;
    const asked = ++historyAsked;
    const count = Math.min(500, Math.max(kHistoryPage, historyList.childElementCount));
    const target = more ? `runs?limit=${kHistoryPage}&before=${encodeURIComponent(historyNext)}` : `runs?limit=${count}`;
    let page;
    try {
      page = await getJson(target);
    } catch (error) {
      if (asked === historyAsked) historyStatus.textContent = "The runs cannot be listed: " + error.message;
      return;
    }
    if (asked !== historyAsked) return;
    const entries = page.runs.map(historyEntry);
    // Focus stays on the entry it was on, or goes to the last when More goes away.
    const focused = historyList.contains(document.activeElement) ? document.activeElement.dataset.id : null;
    const onMore = document.activeElement === moreHistory;
    if (more) historyList.append(...entries);
    else historyList.replaceChildren(...entries);
    historyNext = page.next;
    moreHistory.hidden = !historyNext;
    historyStatus.textContent = historyList.childElementCount ? "" : "No runs yet.";
    if (focused) historyList.querySelector(`[data-id="${CSS.escape(focused)}"]`)?.focus();
    if (onMore && moreHistory.hidden) historyList.lastElementChild?.firstElementChild.focus();
  }

  tokenForm.addEventListener("submit", (event) => {
    event.preventDefault();
    storeToken(tokenInput.value.trim());
    loadStrategies();
  });
  runForm.addEventListener("submit", (event) => {
    event.preventDefault();
    run();
  });
  // Enter on the strategy list and Ctrl+Enter in the body run too.
  strategy.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      runForm.requestSubmit();
    }
  });
  body.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      runForm.requestSubmit();
    }
  });
  body.addEventListener("input", () => {
    if (body.getAttribute("aria-invalid") === "true") {
      body.setAttribute("aria-invalid", "false");
      bodyError.hidden = true;
    }
  });
  $("add-param").addEventListener("click", () => addParam(true));
  $("reload").addEventListener("click", loadStrategies);
  $("refresh-history").addEventListener("click", () => refreshHistory());
  moreHistory.addEventListener("click", () => refreshHistory(true));
  // Runs started elsewhere show while the tab is seen, without a request while hidden.
  setInterval(() => {
    if (document.visibilityState === "visible") refreshHistory();
  }, kHistoryEvery);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refreshHistory();
  });

  addParam(false);
  if (storedToken()) askForToken("Using the token kept in this tab.");
  loadStrategies();
})();
