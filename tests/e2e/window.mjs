// The whole program in its own window, driven through WebKitWebDriver as a user would: the built page in
// WebKitGTK against the local stand-in of the online service, with a recording desktop around it.
//
//   node tests/e2e/window.mjs --program build/src/zuvora --standin build/tools/zuv-standin \
//        --desktop build/tests/e2e/zuv-e2e-desktop --artifacts build/e2e-artifacts [--xclip X] [--ffprobe F]
//
// Run under tests/support/gui-run (an X server and a session bus of its own); ctest does. The road: an older
// version's local storage handed over, the settings dialog (Escape, the folder picker, a limit saved), a
// link pasted from the X clipboard, its preview, a download watched through its progress into the history,
// Play and Folder reaching the desktop, Again, Remove, a failed download and its Retry, a live recording
// stopped into an MP4, and Clear History answered in its GTK message box. Screenshots at 1100x780 and
// 400x480 land in --artifacts.
//
// Nothing here waits against a clock: every wait is for a condition, and ctest's time-out is the only
// safety net. Exit status 0 passed, 1 failed, 77 skipped (a program that embeds the shell's test page).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, rmdirSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';

const { values: opts } = parseArgs({
  options: {
    program: { type: 'string' },
    standin: { type: 'string' },
    desktop: { type: 'string' },
    artifacts: { type: 'string' },
    xclip: { type: 'string', default: 'xclip' },
    ffprobe: { type: 'string', default: 'ffprobe' },
  },
});
for (const name of ['program', 'standin', 'desktop', 'artifacts']) {
  if (!opts[name]) {
    console.error(
      `usage: window.mjs --program P --standin S --desktop D --artifacts DIR [--xclip X] [--ffprobe F] (missing --${name})`,
    );
    process.exit(2);
  }
}

const SKIP = 77;
const LINK = 'https://www.youtube.com/watch?v=e2e-window';
const LIVE_LINK = 'https://www.twitch.tv/live/e2e-window';
// The stand-in's samples are some 600 KB: at this rate a download lasts several progress reports.
const MEDIA_RATE = 96 * 1024;
// A history entry of the older version: its time and size show how the page formats them here.
const LEGACY_TIME = Date.UTC(2024, 2, 5, 14, 7);
// The program runs in the C locale (the only one a bare Debian has). WebKit hands it on as the language "C",
// which JavaScriptCore's Intl reads as ICU's POSIX variant of American English (Chromium would say "en-US").
const LOCALE = 'en-US-u-va-posix';

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

let passed = 0;
let failed = 0;
async function check(name, fn) {
  console.log(`  ...  ${name}`);
  const began = performance.now();
  try {
    await fn();
    passed++;
    console.log(`  ok   ${name} (${((performance.now() - began) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed++;
    console.log(`  FAIL ${name}\n       ${String(e?.stack ?? e).split('\n').join('\n       ')}`);
    throw e;
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}
function expectEqual(actual, expected, what) {
  try {
    assert.deepStrictEqual(actual, expected);
  } catch {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}
// Now and then, on a loaded machine, WebKitWebDriver answers a script with an "unknown error" and no
// message; a look at the page asks again. An action (a click, typing) that fails so is not repeated.
const UNKNOWN_ERROR = /"error":"unknown error","message":""/;

// Waits until `probe` gives something truthy and returns it; there is no deadline. A wait that goes on
// says now and then what it waits for (the probe's source), so a run that ctest ends shows where it stood.
async function until(probe, what = String(probe)) {
  for (let polls = 1; ; polls++) {
    let value;
    let unknownError = false;
    try {
      value = await probe();
    } catch (e) {
      if (e?.fromAction || !UNKNOWN_ERROR.test(e?.message)) throw e;
      unknownError = true;
    }
    if (value) return value;
    if (polls % 200 === 0) {
      console.log(`       still waiting for ${what.replace(/\s+/g, ' ').slice(0, 160)}${unknownError ? ' (WebDriver: unknown error)' : ''}`);
    }
    await sleep(50);
  }
}

function freePort() {
  return new Promise((ok, fail) => {
    const server = net.createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

// The lines a child writes on standard output, one at a time; null once its output has ended.
function lineReader(child) {
  const lines = [];
  const waiting = [];
  let ended = false;
  createInterface({ input: child.stdout })
    .on('line', (line) => {
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    })
    .on('close', () => {
      ended = true;
      for (const ok of waiting.splice(0)) ok(null);
    });
  return () => {
    if (lines.length) return Promise.resolve(lines.shift());
    return ended ? Promise.resolve(null) : new Promise((ok) => waiting.push(ok));
  };
}
// The next line, which must come.
async function nextLine(next, who) {
  const line = await next();
  if (line === null) throw new Error(`${who} ended`);
  return line;
}

// Every process this pass starts, ended in reverse order at the end.
const children = [];
function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'], ...options });
  child.exitStatus = new Promise((ok) => {
    child.on('exit', (code, signal) => ok({ code, signal }));
    child.on('error', (e) => {
      console.log(`cannot start ${command}: ${e.message}`);
      ok({ code: null, signal: null });
    });
  });
  children.push(child);
  return child;
}
async function stopAll() {
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await child.exitStatus;
    }
  }
}

// The stand-in service: its "export NAME='value'" lines until it says it is ready.
async function startStandin() {
  const child = start(opts.standin, ['--media-rate', String(MEDIA_RATE)]);
  const next = lineReader(child);
  const env = {};
  for (;;) {
    const line = await nextLine(next, 'the stand-in');
    if (line === '# zuv-standin ready') return env;
    const m = /^export (\w+)='([^']*)'$/.exec(line);
    if (m) env[m[1]] = m[2];
  }
}

// The desktop helper: the program's home and the fakes around it, asked one JSON line at a time.
async function startDesktop() {
  const child = start(opts.desktop, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const next = lineReader(child);
  const first = JSON.parse(await nextLine(next, 'the desktop helper'));
  let queue = Promise.resolve();
  const ask = (request) => {
    const asked = queue.then(async () => {
      child.stdin.write(`${JSON.stringify(request)}\n`);
      const reply = JSON.parse(await nextLine(next, 'the desktop helper'));
      if (reply.error) throw new Error(`desktop: ${reply.error}`);
      return reply;
    });
    queue = asked.catch(() => {});
    return asked;
  };
  return { ...first, ask };
}

// The page's elements as the session looks them up: by a CSS selector and, when given, by their text or
// accessible name.
const MATCH =
  '[...document.querySelectorAll(arguments[0])].find((e) => arguments[1] === null ||' +
  ' e.textContent.trim() === arguments[1] || e.getAttribute("aria-label") === arguments[1])';
const STALE = /stale element reference/;
const describe = (selector, text) => `${selector}${text === null ? '' : ` "${text}"`}`;

// A W3C WebDriver session through WebKitWebDriver, on the program's own view.
class WebDriver {
  static async connect(inspectorPort) {
    const port = await freePort();
    start('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspectorPort}`], { stdio: 'ignore' });
    const driver = new WebDriver(port);
    const capabilities = { alwaysMatch: { 'webkitgtk:browserOptions': { targetAddr: `127.0.0.1:${inspectorPort}` } } };
    // The driver, then the program's inspector, come up in their own time.
    driver.session = await until(async () => {
      try {
        return (await driver.command('POST', '/session', { capabilities })).sessionId;
      } catch {
        return null;
      }
    });
    return driver;
  }
  constructor(port) {
    this.port = port;
  }
  async command(method, path, body) {
    const response = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (response.status !== 200) throw new Error(`${method} ${path}: ${JSON.stringify(reply.value ?? reply)}`);
    return reply.value;
  }
  get base() {
    return `/session/${this.session}`;
  }
  run(script, args = []) {
    return this.command('POST', `${this.base}/execute/sync`, { script, args });
  }
  runAsync(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];\n${body}`;
    return this.command('POST', `${this.base}/execute/async`, { script, args });
  }
  // A command through the page's own channel, as the page sends it: {"ok": …} or {"err": …}.
  async call(cmd, args = {}) {
    const reply = await this.runAsync(
      'window.webkit.messageHandlers.zuv.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))' +
        '.then((text) => done(JSON.parse(text)), (e) => done({thrown: String(e)}));',
      [cmd, args],
    );
    expect(reply && 'ok' in reply, `${cmd}: ${JSON.stringify(reply)}`);
    return reply.ok;
  }
  // The first element that matches a CSS selector and, when given, whose text (trimmed) or accessible
  // name is `text`; null when there is none yet, or when it went away while WebDriver handed it out.
  find(selector, text = null) {
    return this.lookUp(`return ${MATCH} ?? null;`, [selector, text]);
  }
  // The element a script returns, or null.
  async lookUp(script, args) {
    try {
      return await this.run(script, args);
    } catch (e) {
      if (STALE.test(e.message)) return null;
      throw e;
    }
  }
  // Whether such an element is there now; a wait for the page asks this, never for an element it would not use.
  has(selector, text = null) {
    return this.run(`return ${MATCH} !== undefined;`, [selector, text]);
  }
  async waitFor(selector, text = null) {
    await until(() => this.has(selector, text), describe(selector, text));
  }
  async waitGone(selector, text = null) {
    await until(async () => !(await this.has(selector, text)), `no more ${describe(selector, text)}`);
  }
  static id(element) {
    return Object.values(element)[0];
  }
  // Does `use` on the element, found again whenever the page redrew it in between.
  withElement(selector, text, use) {
    return this.withLookUp(`return ${MATCH} ?? null;`, [selector, text], describe(selector, text), use);
  }
  async withLookUp(script, args, what, use) {
    await until(async () => {
      const element = await this.lookUp(script, args);
      if (element === null) return false;
      try {
        await use(WebDriver.id(element));
        return true;
      } catch (e) {
        if (STALE.test(e.message)) return false;
        e.fromAction = true;
        throw e;
      }
    }, what);
  }
  click(selector, text = null) {
    return this.withElement(selector, text, (id) => this.command('POST', `${this.base}/element/${id}/click`, {}));
  }
  type(selector, keys) {
    return this.withElement(selector, null, async (id) => {
      await this.command('POST', `${this.base}/element/${id}/clear`, {});
      await this.command('POST', `${this.base}/element/${id}/value`, { text: keys });
    });
  }
  // A click of the mouse at a point of the page, where the pointer then rests.
  async clickAt(x, y) {
    const actions = [
      { type: 'pointerMove', origin: 'viewport', x, y, duration: 0 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ];
    await this.command('POST', `${this.base}/actions`, {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
    });
  }
  // The pointer off the page's lists, to the window's corner, and the session's input state let go.
  async leavePointer() {
    const actions = [{ type: 'pointerMove', origin: 'viewport', x: 0, y: 0, duration: 0 }];
    await this.command('POST', `${this.base}/actions`, {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
    });
    await this.command('DELETE', `${this.base}/actions`);
  }
  async pressKey(key) {
    const actions = [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }];
    await this.command('POST', `${this.base}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }
  async resize(width, height) {
    await this.command('POST', `${this.base}/window/rect`, { width, height });
    await until(async () => JSON.stringify(await this.run('return [innerWidth, innerHeight]')) === JSON.stringify([width, height]));
    await this.painted();
  }
  // Two frames after a change of the page, it is on the screen.
  painted() {
    return this.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  }
}

const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const TAB = '\uE004';

// Texts of the page, read in the page.
// A row that left the list under the pointer holds its place as .row-gone, and is not one of them.
const HISTORY_ROWS = '.history-rows > li:not(.row-gone)';
const text = (page, selector) =>
  page.run('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', [selector]);
// The history rows of the items with that title, newest first, as the user reads them.
const historyRows = (page, title) =>
  page.run(
    'return [...document.querySelectorAll(arguments[0])].filter((r) => r.querySelector(".summary-title")?.textContent.trim() === arguments[1])' +
      '.map((row) => ({badges: [...row.querySelectorAll(".mini-badge")].map((b) => b.textContent.trim()),' +
      ' meta: row.querySelector(".row-meta")?.textContent.trim() ?? null, path: row.querySelector(".item-path")?.textContent.trim() ?? null,' +
      ' error: row.querySelector(".item-error")?.textContent.trim() ?? null,' +
      ' buttons: [...row.querySelectorAll("button")].map((b) => b.textContent.trim() || b.getAttribute("aria-label"))}));',
    [HISTORY_ROWS, title],
  );
const historyRow = async (page, title) => (await historyRows(page, title))[0] ?? null;
// Clicks a button (by its text or accessible name) in the history row of the item with that title.
function clickInRow(page, title, name) {
  return page.withLookUp(
    'const row = [...document.querySelectorAll(arguments[0])].find((r) => r.querySelector(".summary-title")?.textContent.trim() === arguments[1]);' +
      'return [...(row?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim() === arguments[2] || b.getAttribute("aria-label") === arguments[2]) ?? null;',
    [HISTORY_ROWS, title, name],
    `"${name}" in the history row "${title}"`,
    (id) => page.command('POST', `${page.base}/element/${id}/click`, {}),
  );
}

async function main() {
  mkdirSync(opts.artifacts, { recursive: true });
  const standinEnv = await startStandin();
  const desktop = await startDesktop();
  const inspectorPort = await freePort();
  const program = start(opts.program, [], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      ...desktop.env,
      ...standinEnv,
      ZUV_TEST_WEBDRIVER: '1',
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
      GTK_USE_PORTAL: '1',
      LANG: 'C.UTF-8',
      TZ: 'UTC',
    },
  });
  // Its output, kept for the report; the page's console messages come through it in a test build.
  for (const stream of [program.stdout, program.stderr]) stream.on('data', (chunk) => (output += chunk));
  program.exitStatus.then(({ code, signal }) => {
    if (!stopping) console.log(`the program ended early (${code ?? signal})`);
  });

  const page = await WebDriver.connect(inspectorPort);
  // Screenshots of the window at both sizes, scrolled to the card whose heading starts with `heading`.
  const shot = async (name, heading = null) => {
    for (const [width, height] of [
      [1100, 780],
      [400, 480],
    ]) {
      await page.resize(width, height);
      if (heading !== null) {
        await page.run(
          '[...document.querySelectorAll("h2")].find((h) => h.textContent.trim().startsWith(arguments[0]))?.scrollIntoView();',
          [heading],
        );
        await page.painted();
      }
      await desktop.ask({ cmd: 'screenshot', pid: program.pid, path: join(opts.artifacts, `${name}-${width}x${height}.png`) });
    }
    await page.run('scrollTo(0, 0);');
    await page.resize(1100, 780);
  };

  await until(async () => {
    try {
      return (await page.run('return document.readyState')) === 'complete';
    } catch {
      return false; // still loading
    }
  });
  if ((await page.run('return document.title')) !== 'Zuvora Desktop') {
    console.log('skipped: the program embeds the shell\'s test page, not the built page (install web/\'s packages)');
    return SKIP;
  }
  await page.resize(1100, 780);

  await check('the page starts on its own origin with an empty history', async () => {
    await page.waitFor('h2', 'Ready for a link');
    expectEqual(await page.run('return location.href'), 'zuv://localhost/', 'origin');
    await page.waitFor('h2', 'History (0)');
    await page.waitFor('.empty-box', 'Finished downloads and recordings appear here.');
  });

  await check('the window opens with the keyboard in the link field: typed keys land there', async () => {
    await until(() => page.run('return document.activeElement?.id === "url-input"'), 'the focus in the link field');
    // Keys of the X server, as a keyboard sends them, not the automation's own input.
    await desktop.ask({ cmd: 'type', pid: program.pid, text: 'typed' });
    await until(async () => (await page.run('return document.getElementById("url-input").value')) === 'typed', 'the typed text');
    await page.click('button', 'Clear input');
    await page.leavePointer();
  });

  const legacyFolder = join(desktop.home, 'home', 'Old downloads');
  await check('an older version\'s local storage on our origin is handed over once', async () => {
    const history = [
      { id: 'old-1', url: 'https://www.youtube.com/watch?v=old-1', title: 'Old kayak trip', author: 'Old author',
        platform: 'youtube', quality: '720', fileSize: 1536, completedAt: LEGACY_TIME },
      { id: 'old-2', url: 'https://www.tiktok.com/@a/video/2', title: 'Old song', platform: 'tiktok', mode: 'audio',
        quality: 'mp3', fileSize: 3932160, completedAt: LEGACY_TIME + 60_000 },
    ];
    const settings = { defaultOutputDir: legacyFolder, maxConcurrentDownloads: 2, apiKey: 'old-key' };
    await page.run(
      'localStorage.setItem("zuv_download_history", arguments[0]); localStorage.setItem("zuv_desktop_settings", arguments[1]);',
      [JSON.stringify(history), JSON.stringify(settings)],
    );
    // The next page load finds them, hands them to the program and removes them.
    await page.command('POST', `${page.base}/refresh`, {});
    await page.waitFor('h2', 'History (2)');
    expectEqual(
      await page.run('return [localStorage.getItem("zuv_download_history"), localStorage.getItem("zuv_desktop_settings"), localStorage.length]'),
      [null, null, 0],
      'local storage after the hand-over',
    );
    const imported = (await page.call('list_items')).map((i) => [i.id, i.status, i.kind, i.size_bytes]);
    expectEqual(imported.sort(), [['old-1', 'done', 'video', 1536], ['old-2', 'done', 'audio', 3932160]], 'imported items');
    expectEqual(await page.call('get_settings'), { output_dir: legacyFolder, max_concurrent: 2 }, 'imported settings');
  });

  await check('JavaScriptCore formats sizes and dates as the page means them', async () => {
    expectEqual(await page.run('return navigator.language'), 'C', 'the language WebKit reports');
    const resolved = await page.run('const o = Intl.DateTimeFormat().resolvedOptions(); return [o.locale, o.timeZone]');
    expectEqual(resolved, [LOCALE, 'UTC'], 'the page\'s locale and time zone');
    // Older than a day: a local date, in the window's locale; the same call in Node (V8, as Chromium) may
    // differ only in the kind of blank (ICU versions put a narrow no-break space before "PM").
    const date = (ms) =>
      new Date(ms).toLocaleString(LOCALE, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', timeZone: 'UTC' });
    const blanks = (s) => s.replace(/\s/gu, ' ');
    const kayak = await historyRow(page, 'Old kayak trip');
    const song = await historyRow(page, 'Old song');
    expectEqual(blanks(kayak.meta), blanks(`1.5 KB · ${date(LEGACY_TIME)}`), 'video row');
    expectEqual(blanks(song.meta), blanks(`3.8 MB · ${date(LEGACY_TIME + 60_000)}`), 'audio row');
    expectEqual(blanks(kayak.meta), '1.5 KB · Mar 5, 02:07 PM', 'the date as American English writes it');
    expectEqual(kayak.badges, ['YouTube', '720p', 'DONE'], 'badges');
    expectEqual(await text(page, `${HISTORY_ROWS} .summary-title`), ['Old song', 'Old kayak trip'], 'newest first');
  });
  await shot('imported', 'History (');

  const picked = join(desktop.home, 'home', 'Picked folder');
  await check('the settings dialog is a modal <dialog> that Escape closes without saving', async () => {
    await page.click('button', 'Application Settings');
    await page.waitFor('dialog[open]');
    expectEqual(
      await page.run('const d = document.querySelector("dialog"); return [d instanceof HTMLDialogElement, d.matches(":modal"), document.activeElement !== document.body && d.contains(document.activeElement)]'),
      [true, true, true],
      'a modal dialog element holding the focus',
    );
    expectEqual(await page.run('return [document.getElementById("settings-folder").value, document.getElementById("settings-concurrent").value]'),
      [legacyFolder, '2'], 'the dialog shows the stored settings');
    // Tab goes round the dialog's controls only: the dialog itself is no stop of the cycle.
    const stops = [];
    for (let n = 0; n < 8; n++) {
      await page.pressKey(TAB);
      stops.push(await page.run('const a = document.activeElement; return a.id || a.getAttribute("aria-label") || a.tagName;'));
    }
    expect(!stops.includes('DIALOG') && stops.includes('settings-folder'), `the Tab stops: ${stops.join(', ')}`);
    await page.type('#settings-folder', '/tmp/not-saved');
    await shot('settings');
    await page.pressKey(ESCAPE);
    await page.waitGone('dialog');
    expectEqual((await page.call('get_settings')).output_dir, legacyFolder, 'nothing saved');
  });

  await check('a refused save shows its error toast above the modal dialog', async () => {
    await page.click('button', 'Application Settings');
    await page.waitFor('dialog[open]');
    await page.type('#settings-folder', 'relative/folder');
    // The toast lives four seconds: what the page shows at its centre is noted the moment it appears.
    await page.run(
      'window.toastSeen = null; new MutationObserver((_, observer) => {' +
        ' const t = [...document.querySelectorAll(".toast")].find((e) => e.textContent.trim() === arguments[0]);' +
        ' if (!t) return; observer.disconnect(); const r = t.getBoundingClientRect();' +
        ' const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);' +
        ' window.toastSeen = [t.getAttribute("role"), t.contains(hit), hit?.closest("dialog") !== null, document.querySelector("dialog").matches(":modal")];' +
        '}).observe(document.body, {subtree: true, childList: true});',
      ['Choose a full folder path.'],
    );
    await page.click('button', 'Save Settings');
    const seen = await until(() => page.run('return window.toastSeen'), 'the toast');
    expectEqual(seen, ['alert', true, true, true], 'the toast on top, inside the modal dialog');
    await page.pressKey(ESCAPE);
    await page.waitGone('dialog');
    expectEqual((await page.call('get_settings')).output_dir, legacyFolder, 'nothing saved');
  });

  await check('Browse chooses a folder in the desktop\'s picker and Save stores it with a limit', async () => {
    await desktop.ask({ cmd: 'answer_pickers', uri: `file://${encodeURI(picked)}` });
    await page.click('button', 'Application Settings');
    await until(async () => (await page.run('return document.getElementById("settings-folder")?.value')) === legacyFolder);
    await page.click('button', 'Browse...');
    await until(async () => (await page.run('return document.getElementById("settings-folder").value')) === picked);
    expectEqual(await desktop.ask({ cmd: 'pickers' }), { pickers: 1, directory: true }, 'one folder picker');
    await page.click('#settings-concurrent option', '3');
    await page.click('button', 'Save Settings');
    await page.waitGone('dialog');
    expectEqual(await page.call('get_settings'), { output_dir: picked, max_concurrent: 3 }, 'stored settings');
  });

  await check('Paste reads the X clipboard and probes the link into a preview', async () => {
    // Offered as desktop applications offer text: WebKit's clipboard reads the MIME type, and a bare
    // UTF8_STRING (xclip's default) reads as an empty clipboard.
    const clipboard = ['-selection', 'clipboard', '-t', 'text/plain;charset=utf-8'];
    start(opts.xclip, [...clipboard, '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] }).stdin.end(LINK);
    await until(() => spawnSync(opts.xclip, [...clipboard, '-o']).stdout?.toString() === LINK);
    await page.click('button', 'Paste');
    await until(async () => (await page.run('return document.getElementById("url-input").value')) === LINK);
    await page.waitFor('.badge-detected', 'Media Detected');
    expectEqual(await text(page, '.preview-title'), ['Stand-in clip'], 'preview title');
    expectEqual(await text(page, '.author-chip'), ['Zuvora stand-in'], 'preview author');
    expect(await page.has('a.original-link'), 'the original link');
    // The service's data: image, which the policy lets through, drawn at its own size.
    await until(() => page.run('const img = document.querySelector("img.preview-thumb");' +
      ' return img?.src.startsWith("data:image/jpeg") && img.complete && img.naturalWidth === 320;'), 'the thumbnail');
  });
  await shot('preview');

  // Every state the active list shows, as it is drawn.
  await page.run(
    'window.seen = []; const list = () => [...document.querySelectorAll("section")].find((s) => /^Active \\(/.test(s.querySelector("h2")?.textContent.trim() ?? ""));' +
      'const note = () => { for (const row of list()?.querySelectorAll("li") ?? []) {' +
      ' const bar = row.querySelector("[role=progressbar]"); const entry = [row.querySelector(".summary-title")?.textContent.trim(), row.querySelector(".status-line")?.textContent.trim(), bar?.getAttribute("aria-valuenow")];' +
      ' const last = window.seen[window.seen.length - 1]; if (!last || last.join() !== entry.join()) window.seen.push(entry); } };' +
      'new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});',
  );
  const seenPercents = async (title) =>
    (await page.run('return window.seen')).filter(([t, line]) => t === title && /^Downloading · \d+%/.test(line)).map(([, , v]) => Number(v));

  let clipFile;
  await check('a download shows its progress in the active list, then lands in the history with its size', async () => {
    await page.click('button', 'START DOWNLOAD NOW');
    await page.waitFor('h2', 'Active (1)');
    await until(async () => (await seenPercents('Stand-in clip')).some((p) => p > 0 && p < 100));
    await shot('downloading', 'Active (');
    const row = await until(() => historyRow(page, 'Stand-in clip'));
    expect(row.badges.includes('DONE'), `badges: ${row.badges}`);
    const percents = await seenPercents('Stand-in clip');
    expect(percents.length >= 2 && percents.every((p, i) => i === 0 || p >= percents[i - 1]),
      `progress rises: ${percents}`);
    clipFile = join(picked, 'Stand-in clip.mp4');
    expectEqual(row.path, clipFile, 'the file in the chosen folder');
    const size = statSync(clipFile).size;
    const [item] = (await page.call('list_items')).filter((i) => i.file_path === clipFile);
    expectEqual(item.size_bytes, size, 'stored size');
    expectEqual(row.meta, `${(size / 1024).toFixed(1).replace(/\.0$/, '')} KB · Just now`, 'size and age');
    expectEqual(row.buttons, ['Play', 'Folder', 'Again', 'Remove from history'], 'buttons');
    await page.waitFor('h2', 'Active (0)');
  });
  await shot('history', 'History (');

  await check('Play and Folder hand the file to the desktop', async () => {
    await clickInRow(page, 'Stand-in clip', 'Play');
    await until(async () => (await desktop.ask({ cmd: 'opened' })).opened.length === 1);
    expectEqual((await desktop.ask({ cmd: 'opened' })).opened, [clipFile], 'the default application got the file');
    await clickInRow(page, 'Stand-in clip', 'Folder');
    await until(async () => (await desktop.ask({ cmd: 'shown' })).shown.length === 1);
    const [[uri]] = (await desktop.ask({ cmd: 'shown' })).shown;
    expectEqual(decodeURI(uri), `file://${clipFile}`, 'the file manager shows the file');
  });

  await check('Again downloads a done item once more as a row of its own; Remove takes that row away', async () => {
    const [first] = (await page.call('list_items')).filter((i) => i.file_path === clipFile);
    await clickInRow(page, 'Stand-in clip', 'Again');
    const rows = await until(async () => {
      const found = await historyRows(page, 'Stand-in clip');
      return found.length === 2 && found.every((r) => r.badges.includes('DONE')) && found;
    }, 'two done rows of the clip');
    const second = join(picked, 'Stand-in clip (1).mp4');
    expectEqual(rows.map((r) => r.path), [second, clipFile], 'a second file beside the first, newest first');
    const clips = async () => (await page.call('list_items')).filter((i) => i.title === 'Stand-in clip').map((i) => i.id);
    expectEqual((await clips()).length, 2, 'two items in the program');
    // The newest row comes first: the one Again made. It is removed by the pointer, which then rests there.
    const [x, y] = await page.run(
      'const row = [...document.querySelectorAll(arguments[0])].find((r) => r.querySelector(".summary-title")?.textContent.trim() === arguments[1]);' +
        'const button = row.querySelector(".remove-button"); button.scrollIntoView({ block: "center" });' +
        'const r = button.getBoundingClientRect();' +
        'return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];',
      [HISTORY_ROWS, 'Stand-in clip'],
    );
    await page.clickAt(x, y);
    await until(async () => (await historyRows(page, 'Stand-in clip')).length === 1, 'one row of the clip');
    expectEqual((await historyRow(page, 'Stand-in clip')).path, clipFile, 'the first download stays');
    expectEqual(await clips(), [first.id], 'the program forgot the removed row only');
    // A second click where the pointer rests, as a double click on Remove gives, lands on no other item:
    // the removed row holds its place under the pointer.
    await page.clickAt(x, y);
    await page.painted();
    await page.leavePointer();
    expectEqual((await historyRows(page, 'Stand-in clip')).length, 1, 'rows of the clip after a second click');
    expectEqual(await clips(), [first.id], 'the program after a second click');
    expect(existsSync(second), 'the file stays on disk');
  });

  await check('a download that fails shows its error in the history, and Retry downloads it into its row', async () => {
    // The download folder gone after it was chosen, and a file in its place.
    const blocked = join(desktop.home, 'home', 'Gone folder');
    mkdirSync(blocked);
    await page.call('set_settings', { settings: { output_dir: blocked, max_concurrent: 3 } });
    rmdirSync(blocked);
    writeFileSync(blocked, '');
    await page.click('button', 'START DOWNLOAD NOW');
    const failedRow = await until(async () => {
      const row = await historyRow(page, 'Stand-in clip');
      return row?.badges.includes('FAILED') && row;
    }, 'a failed row of the clip');
    expect(failedRow.error !== null && failedRow.error !== '', `an error text: ${JSON.stringify(failedRow)}`);
    expectEqual(failedRow.path, null, 'no file');
    expectEqual(failedRow.buttons, ['Retry', 'Remove from history'], 'buttons of a failed row');
    const [item] = (await page.call('list_items')).filter((i) => i.status === 'failed');
    expectEqual(item.error, failedRow.error, 'the row shows the stored error');
    await shot('failed', 'History (');

    await page.call('set_settings', { settings: { output_dir: picked, max_concurrent: 3 } });
    await clickInRow(page, 'Stand-in clip', 'Retry');
    // Back in its own place, the newest of the two rows of the clip: a retry of an item without a file
    // keeps its id and its time.
    const [done] = await until(async () => {
      const rows = await historyRows(page, 'Stand-in clip');
      return rows.length === 2 && rows.every((r) => r.badges.includes('DONE')) && rows;
    }, 'two done rows of the clip');
    expect(done.path?.startsWith(`${picked}/Stand-in clip (`) && existsSync(done.path), `saved as ${done.path}`);
    expectEqual(done.error, null, 'no error left');
    const retried = (await page.call('list_items')).filter((i) => i.file_path === done.path);
    expectEqual(retried.map((i) => [i.id, i.status]), [[item.id, 'done']], 'the failed item itself, done');
  });

  await check('downloads that end under a resting pointer, the page\'s clock stepped back, let their places go', async () => {
    // The page's clock steps back 30 s (an NTP step, a resume from suspend) before the downloads start.
    await page.run('const real = Date.now.bind(Date); window.clockStep = -30000; Date.now = () => real() + window.clockStep;');
    // Two downloads started as the page starts them, so that the pointer goes nowhere for them.
    const item = { url: LINK, kind: 'video', quality: '720', title: 'Resting clip', author: '', thumbnail: '', platform: 'youtube' };
    await page.call('start', { item });
    await page.call('start', { item });
    await until(async () => (await text(page, 'h2')).some((h) => /^Active \([12]\)$/.test(h)), 'the downloads in the active list');
    // The pointer comes to rest over the active list, once, and stays there while both downloads end.
    const [x, y] = await page.run(
      'const list = [...document.querySelectorAll("section")].find((s) => /^Active \\(/.test(s.querySelector("h2")?.textContent.trim() ?? ""));' +
        'const row = list.querySelector("li"); row.scrollIntoView({ block: "center" }); const r = row.getBoundingClientRect();' +
        'return [Math.round(r.x + r.width / 3), Math.round(r.y + r.height / 2)];',
    );
    await page.command('POST', `${page.base}/actions`, {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', origin: 'viewport', x, y, duration: 0 }] }],
    });
    await page.waitFor('h2', 'Active (0)');
    // The emptied list says so, and no place is held, while the pointer still rests there.
    await page.waitFor('.empty-box', 'Nothing is running.');
    await until(async () => !(await page.has('li.row-gone')), 'no held place under the resting pointer');
    const rows = await historyRows(page, 'Resting clip');
    expectEqual(rows.map((r) => r.badges.includes('DONE')), [true, true], 'both downloads done in the history');
    await page.leavePointer();
  });

  let recording;
  await check('a live item records until Stop and is saved as an MP4', async () => {
    await page.click('button', 'Clear input');
    await page.type('#url-input', LIVE_LINK + ENTER);
    await page.waitFor('.badge-live', 'Live');
    await page.click('button', 'START RECORDING');
    // Recording, with bytes already written: the elapsed time, the size and the speed, never a percentage.
    const [, line, value] = await until(async () =>
      (await page.run('return window.seen')).find(([t, l]) => t === 'Stand-in live stream' && /^Recording · \d\d:\d\d · [\d.]+ (KB|MB)/.test(l)),
    );
    expect(value === null, `no percentage for a live item: ${line} ${value}`);
    await shot('recording', 'Active (');
    await page.click('button', 'Stop recording');
    const row = await until(() => historyRow(page, 'Stand-in live stream'));
    expect(row.badges.includes('DONE'), `badges: ${row.badges}`);
    recording = row.path;
    expect(recording?.startsWith(`${picked}/`) && recording.endsWith('.mp4'), `saved as ${recording}`);
    const probe = spawnSync(opts.ffprobe, ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0', recording]);
    expectEqual(probe.stdout.toString().trim().split('\n').sort(), ['audio', 'video'], `the streams of ${basename(recording)}`);
  });

  await check('Clear History asks in a message box and Yes empties the history, the page\'s clock stepped ahead', async () => {
    await page.run('window.clockStep = 30000;');
    await page.click('button', 'Clear History');
    const answered = await desktop.ask({ cmd: 'press_key', pid: program.pid, keys: ['Alt_L+y'] });
    expectEqual(answered.title, 'Clear history', 'the message box');
    await page.waitFor('.empty-box', 'Finished downloads and recordings appear here.');
    expectEqual(await page.call('list_items'), [], 'nothing left in the program');
    expect(existsSync(recording) && existsSync(clipFile), 'the files stay on disk');
  });

  await check('a page loaded after a crash takes the query off its address', async () => {
    // The address the program loads after its web process ended abnormally. The page says so in a toast
    // that lives four seconds (the browser pass checks it); here the address it leaves behind is checked.
    await page.command('POST', `${page.base}/url`, { url: 'zuv://localhost/?reloaded=crash' });
    await page.waitFor('h2', 'Ready for a link');
    expectEqual(await page.run('return location.href'), 'zuv://localhost/', 'the address');
  });

  await check('the page logged no errors and broke no policy', () => {
    const problems = output.split('\n').filter((l) => /CONSOLE .*(ERROR|error)|Refused to|SecurityError/.test(l));
    expect(problems.length === 0, problems.join('\n'));
  });
  return 0;
}

let stopping = false;
let status = 1;
let output = '';
try {
  status = await main();
} catch (e) {
  if (failed === 0) console.log(`  FAIL ${String(e?.stack ?? e)}`);
  console.log(`the program's output:\n${output}`);
  status = 1;
} finally {
  stopping = true;
  await stopAll();
}
console.log(`screenshots in ${opts.artifacts}`);
console.log(`e2e window: ${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : status);
