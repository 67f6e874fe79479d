// What the end-to-end pass and the page's benchmark (bench/page-events) share: the built page served on
// 127.0.0.1 with the program's content-security policy, and headless Chromium.
import { createReadStream, readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, relative, sep } from 'node:path';
import { chromium } from 'playwright-core';

/** The program's content-security policy, from the page and shell contract. */
export const CSP = JSON.parse(
  readFileSync(new URL('../../contract/page.json', import.meta.url), 'utf8'),
).content_security_policy;

/** Debian's Chromium unless ZUV_CHROMIUM names another. */
export const CHROMIUM = process.env.ZUV_CHROMIUM ?? '/usr/bin/chromium';

/** Every file below a folder, as its path from there with "/" between the names. */
export function listFiles(dir, root = dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path, root) : [relative(root, path).split(sep).join('/')];
  });
}

/** Serves the files of a folder ("/" is its index.html) on a free port; resolves with the listening server. */
export function serve(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
  const files = new Set(listFiles(dir));
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = path === '/' ? 'index.html' : path.slice(1);
    if (!files.has(file)) {
      res.writeHead(404, { 'Content-Security-Policy': CSP }).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[file.slice(file.lastIndexOf('.'))] ?? 'application/octet-stream',
      'Content-Security-Policy': CSP,
    });
    createReadStream(join(dir, file)).pipe(res);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

/** Headless Chromium without a sandbox, a GPU or any traffic of its own. */
export function launchChromium(executablePath = CHROMIUM) {
  return chromium.launch({
    executablePath,
    headless: true,
    // Scroll bars are drawn, as in the window: the page's layout makes room for them.
    ignoreDefaultArgs: ['--hide-scrollbars'],
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}
