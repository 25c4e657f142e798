"use strict";
(() => {
  const TOKEN_KEY = "strategy-console-token";
  const MAX_LINES = 5000; // per run; older lines give way so a long run cannot fill the tab
  const MAX_RUNS = 20;
  const SIGNALS = { 1: "SIGHUP", 2: "SIGINT", 3: "SIGQUIT", 6: "SIGABRT", 9: "SIGKILL", 11: "SIGSEGV", 13: "SIGPIPE", 15: "SIGTERM" };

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

  // The section of one run: heading, output lines, outcome.
  function runView(name, query) {
    const article = element("article", "run");
    const heading = element("h3");
    const time = element("time", "", new Date().toLocaleTimeString());
    heading.append(element("span", "name", name));
    if (query) heading.append(element("span", "query", "?" + query));
    heading.append(time);
    const output = element("div", "output");
    output.tabIndex = 0;
    output.setAttribute("aria-label", `Output of ${name}`);
    const outcome = element("p", "outcome running", "Starting\u2026");
    article.append(heading, output, outcome);
    runs.prepend(article);
    $("no-runs").hidden = true;
    while (runs.children.length > MAX_RUNS) runs.lastElementChild.remove();
    article.scrollIntoView({ block: "nearest" });

    let dropped = 0;
    let droppedNote = null;
    let pending = document.createDocumentFragment();
    return {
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
      },
    };
  }

  function describeExit(exit) {
    const took = typeof exit.seconds === "number" ? ` after ${exit.seconds.toFixed(2)} s` : "";
    if (exit.timeout) return ["timed out" + took, "failed"];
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

  // An answer that is not a stream: why the run did not start.
  async function explain(view, answer) {
    const status = `${answer.status} ${answer.statusText}`.trim();
    const type = answer.headers.get("Content-Type") || "";
    let why = "";
    if (answer.status === 401) {
      storeToken("");
      why = "the token is missing or was refused";
      askForToken("401 Unauthorized: enter the token again.");
    } else if (answer.status === 503) {
      why = "too many runs at once; try again in a moment";
    } else if (answer.status === 413) {
      why = "the body is larger than the server accepts";
    } else if (answer.ok) {
      why = "the server answered without streaming the run";
    } else if (type.startsWith("text/html")) {
      why = titleOf(await answer.text());
    }
    view.state(why ? `${status}: ${why}` : status, "failed");
  }

  // Reads a text/event-stream body (WHATWG HTML, "Server-sent events": lines
  // end in CR, LF or CRLF; a blank line dispatches; ":" starts a comment) and
  // calls dispatch(type, data) for each event and read() after each read.
  // EventSource cannot POST, so the stream is parsed here.
  async function readEvents(stream, dispatch, read) {
    const reader = stream.pipeThrough(new TextDecoderStream()).getReader();
    let type = "";
    let data = [];
    let pending = "";
    let afterCR = false;
    const line = (text) => {
      if (text === "") {
        if (data.length) dispatch(type || "message", data.join("\n"));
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

  async function run() {
    const name = strategy.value;
    const sent = bodyText();
    if (sent === undefined || !name) return;
    const query = queryText();
    const view = runView(name, query);
    const headers = { Accept: "text/event-stream", ...authorization() };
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
    if (!answer.ok || !(answer.headers.get("Content-Type") || "").startsWith("text/event-stream")) {
      await explain(view, answer);
      return;
    }
    view.state("Running\u2026", "running");
    let ended = false;
    try {
      await readEvents(answer.body, (type, data) => {
        if (type === "message") view.line(data, false);
        else if (type === "stderr") view.line(data, true);
        else if (type === "exit") {
          ended = true;
          view.state(...describeExit(JSON.parse(data)));
        }
      }, () => view.flush());
    } catch (error) {
      if (!ended) view.state("The stream broke off: " + error.message + " (the run goes on on the server)", "failed");
      return;
    }
    if (!ended) view.state("The stream ended before the run did (the run goes on on the server)", "failed");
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

  addParam(false);
  if (storedToken()) askForToken("Using the token kept in this tab.");
  loadStrategies();
})();
