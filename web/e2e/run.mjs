// End-to-end pass over the built page (dist/) in headless Chromium, with the stand-in shell (its own
// bundle, dist-stand-in/stand-in.js, run before the page's script) stepped by hand:
// paste -> preview -> start -> progress -> done -> history -> retry -> remove, plus the settings dialog.
// Screenshots go to build/web-artifacts/ at the repository root. The page is served with the shell's
// content-security policy, and any console error or page error fails the run.
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, listFiles, serve } from './harness.mjs';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const distDir = join(webDir, 'dist');
const standInScript = join(webDir, 'dist-stand-in', 'stand-in.js');
const samples = JSON.parse(readFileSync(join(webDir, 'src', 'stand-in', 'samples.json'), 'utf8'));
// The stand-in's refusals, which are the program's.
const texts = JSON.parse(readFileSync(join(webDir, '..', 'contract', 'texts.json'), 'utf8'));
const artifactDir = resolve(webDir, '..', 'build', 'web-artifacts');
const LINK = 'https://www.youtube.com/watch?v=e2e-kayak';

let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`  ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(
      `  FAIL ${name}\n       ${String(e?.stack ?? e)
        .split('\n')
        .join('\n       ')}`,
    );
    throw e;
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}
async function expectCount(locator, n, what) {
  const count = await locator.count();
  expect(count === n, `${what}: expected ${n}, found ${count}`);
}

// The whole element is inside the window (to the pixel: scrolling stops at whole pixels).
async function expectInView(locator, what) {
  const [top, bottom, height] = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return [r.top, r.bottom, innerHeight];
  });
  expect(top > -1 && bottom < height + 1, `${what} is at ${top} to ${bottom} in a window ${height} px high`);
}

// The contrast ratio of two colours as the browser computes them ("rgb(r, g, b)" or "rgba(…)").
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, b] = css
      .match(/[\d.]+/g)
      .slice(0, 3)
      .map((v) => {
        const c = Number(v) / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Every element that scrolls its content (the page counts as "page"), with its class, once two frames were
// drawn: a new size's layout, the rows it brings into view and what the page does about it.
async function scrollAreas(page) {
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  return page.evaluate(() => {
    const root = document.scrollingElement;
    const areas = root.scrollHeight > root.clientHeight + 1 ? ['page'] : [];
    for (const el of document.querySelectorAll('body *')) {
      const { overflowY } = getComputedStyle(el);
      const scrolls = overflowY === 'auto' || overflowY === 'scroll';
      if (scrolls && el.scrollHeight > el.clientHeight + 1) areas.push(el.className || el.tagName);
    }
    return areas;
  });
}

// What lies at a point of the window: the title of the item row it is in and the button it is on, if any
// (a row holding its place is not drawn, and takes no hit).
function atPoint(page, { x, y }) {
  return page.evaluate(
    ([x, y]) => {
      const el = document.elementFromPoint(x, y);
      const button = el?.closest('button');
      return {
        row: el?.closest('li')?.querySelector('.summary-title').textContent ?? null,
        button: (button?.getAttribute('aria-label') || button?.textContent.trim()) ?? null,
      };
    },
    [x, y],
  );
}

async function centreOf(locator) {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function main() {
  console.log('end-to-end pass over dist/');
  await check('the build holds exactly index.html, one script, one stylesheet and mascot.png', () => {
    const files = listFiles(distDir).sort();
    const scripts = files.filter((f) => /^assets\/[\w-]+-[\w-]{8,}\.js$/.test(f));
    const styles = files.filter((f) => /^assets\/[\w-]+-[\w-]{8,}\.css$/.test(f));
    expect(scripts.length === 1 && styles.length === 1, `hashed assets: ${files.join(', ')}`);
    expect(files.length === 4 && files.includes('index.html') && files.includes('mascot.png'), files.join(', '));
  });

  await check('the built page holds none of the stand-in shell', () => {
    const texts = [
      ...samples.titles,
      samples.author,
      ...samples.history.flatMap((s) => [s.title, s.author, s.source_url]),
      '__zuvMock',
      '__zuvStandInOptions',
    ];
    for (const file of listFiles(distDir).filter((f) => !f.endsWith('.png'))) {
      const content = readFileSync(join(distDir, file), 'utf8');
      const found = texts.filter((t) => content.includes(t));
      expect(found.length === 0, `${file} holds ${JSON.stringify(found)}`);
    }
  });

  mkdirSync(artifactDir, { recursive: true });
  const server = await serve(distDir);
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await launchChromium();
  const problems = [];
  try {
    await check('without the program the page says so and calls nothing', async () => {
      const bare = await browser.newPage();
      bare.setDefaultTimeout(0);
      const errors = [];
      bare.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
      bare.on('pageerror', (e) => errors.push(e.message));
      await bare.goto(`${base}/`, { waitUntil: 'load' });
      const shown = await bare.getByRole('alert').textContent();
      expect(shown.includes('only inside the Zuvora Desktop window'), `the page shows: ${shown}`);
      expect(await bare.evaluate(() => typeof globalThis.__zuvDeliver === 'undefined'), 'a bridge was made');
      await expectCount(bare.locator('main'), 0, 'the main view');
      expect(errors.length === 0, errors.join('\n'));
      await bare.close();
    });

    const context = await browser.newContext({ viewport: { width: 1100, height: 780 }, locale: 'en-GB' });
    // The stand-in shell takes the window's handler's place before the page's script runs, stepped by hand.
    await context.addInitScript({ content: 'window.__zuvStandInOptions = { manual: true };' });
    await context.addInitScript({ path: standInScript });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
    const page = await context.newPage();
    // Nothing here waits against a clock: the stand-in shell answers at once and moves only when stepped.
    page.setDefaultTimeout(0);
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('dialog', (d) => problems.push(`unexpected dialog: ${d.message()}`));

    // Replies and events travel through promises and microtasks; a zero timer runs after all of them.
    const settle = () => page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
    const step = async (n = 1) => {
      for (let i = 0; i < n; i++) await page.evaluate(() => window.__zuvMock.step());
      await settle();
    };
    // Screenshots at the window's size and at its minimum, from the top or with a part of the page in view.
    const shot = async (name, part = null) => {
      for (const [w, h] of [
        [1100, 780],
        [400, 480],
      ]) {
        await page.setViewportSize({ width: w, height: h });
        await page.mouse.move(w - 1, h - 1);
        await page.evaluate(() => window.scrollTo(0, 0));
        if (part) await part.evaluate((el) => el.scrollIntoView({ block: 'start' }));
        await settle();
        await page.screenshot({ path: join(artifactDir, `${name}-${w}x${h}.png`), animations: 'disabled' });
      }
      await page.setViewportSize({ width: 1100, height: 780 });
    };
    const activeCard = page.locator('section', { has: page.getByRole('heading', { name: /^Active \(/ }) });
    const historyCard = page.locator('section', { has: page.getByRole('heading', { name: /^History \(/ }) });
    // The rows of items on the list; a row that left under the pointer holds its place as .row-gone.
    const active = activeCard.locator('li:not(.row-gone)');
    const history = page.locator('.history-rows > li:not(.row-gone)');
    const awayFromTheLists = () => page.mouse.move(1, 1);
    const bar = active.first().getByRole('progressbar');

    await check('a page loaded after a crash says so once and takes the query off its address', async () => {
      // Every toast the page shows, noted as it appears: an error toast lives only four seconds.
      await page.addInitScript(() => {
        window.toastsSeen = [];
        new MutationObserver((changes) => {
          for (const c of changes) {
            for (const n of c.addedNodes) {
              const toasts = n.matches?.('.toast') ? [n] : [...(n.querySelectorAll?.('.toast') ?? [])];
              for (const t of toasts) window.toastsSeen.push(t.textContent);
            }
          }
        }).observe(document, { subtree: true, childList: true });
      });
      const seen = () => page.evaluate(() => window.toastsSeen);
      await page.goto(`${base}/?reloaded=crash`, { waitUntil: 'load' });
      await settle();
      const said = await seen();
      expect(JSON.stringify(said) === '["The window was reloaded after an error."]', JSON.stringify(said));
      expect(page.url() === `${base}/`, `address: ${page.url()}`);
      await page.reload({ waitUntil: 'load' });
      await settle();
      expect((await seen()).length === 0, `after a reload: ${JSON.stringify(await seen())}`);
      await page.goto(`${base}/?reloaded=other`, { waitUntil: 'load' });
      await settle();
      expect((await seen()).length === 0, `another query: ${JSON.stringify(await seen())}`);
      expect(page.url() === `${base}/?reloaded=other`, `address: ${page.url()}`);
      await page.goto(`${base}/`, { waitUntil: 'load' });
      await settle();
    });

    await check('start-up lists the history', async () => {
      await expectCount(history, 3, 'history rows');
      await expectCount(page.getByText('Nothing is running.'), 1, 'empty active box');
      expect((await page.title()) === 'Zuvora Desktop', 'document title');
    });

    await check('Paste with no text on the clipboard says so and probes nothing', async () => {
      const seen = () => page.evaluate(() => window.toastsSeen);
      // Only markup on the clipboard, no plain text.
      await page.evaluate(() =>
        navigator.clipboard.write([
          new ClipboardItem({ 'text/html': new Blob(['<b>bold</b>'], { type: 'text/html' }) }),
        ]),
      );
      await page.getByRole('button', { name: 'Paste' }).click();
      await settle();
      expect(
        JSON.stringify(await seen()) === '["The clipboard holds no text to paste."]',
        JSON.stringify(await seen()),
      );
      await page.locator('.toast').click();
      await page.evaluate(() => navigator.clipboard.writeText(''));
      await page.getByRole('button', { name: 'Paste' }).click();
      await settle();
      expect((await seen()).length === 2 && (await seen())[1] === 'The clipboard holds no text to paste.', 'empty');
      await page.locator('.toast').click();
      expect((await page.locator('#url-input').inputValue()) === '', 'the field stays empty');
      await expectCount(page.getByText('Ready for a link'), 1, 'no probe');
    });

    await check('Paste reads the clipboard and probes the link', async () => {
      await page.evaluate((t) => navigator.clipboard.writeText(t), LINK);
      // Where the page stood when the click came (the click itself may scroll to reach the button).
      await page.evaluate(() =>
        addEventListener('click', () => (window.scrollAtClick = scrollY), { capture: true, once: true }),
      );
      await page.getByRole('button', { name: 'Paste' }).click();
      await page.waitForFunction((t) => document.querySelector('#url-input')?.value === t, LINK, { timeout: 0 });
      await settle();
      await expectCount(page.getByText('Media Detected', { exact: true }), 1, 'preview badge');
      // The preview stands where the empty card stood, in view: the page scrolls nothing away for it.
      await expectInView(page.locator('.preview-card'), 'the preview');
      const [atClick, now] = await page.evaluate(() => [window.scrollAtClick, scrollY]);
      expect(atClick === now, `the page scrolled from ${atClick} to ${now} for the preview`);
      await expectCount(page.getByRole('link', { name: 'Original Link' }), 1, 'original link');
      const pressed = await page.getByRole('button', { name: 'Video + Audio' }).getAttribute('aria-pressed');
      expect(pressed === 'true', `Video + Audio pressed: ${pressed}`);
    });

    await check('start shows the item in the active list, then its progress', async () => {
      await page.getByRole('button', { name: '720p' }).click();
      await page.getByRole('button', { name: 'START DOWNLOAD NOW' }).click();
      await settle();
      await expectCount(active, 1, 'active rows');
      expect((await bar.getAttribute('aria-label')) === 'Starting', 'label before the first report');
      expect((await bar.getAttribute('aria-valuenow')) === null, 'no value before the first report');
      await step(3); // preparing, connecting, first sixth downloaded
      expect((await bar.getAttribute('aria-label')) === 'Downloading', await bar.getAttribute('aria-label'));
      expect((await bar.getAttribute('aria-valuenow')) === '17', await bar.getAttribute('aria-valuenow'));
      const line = await active.first().locator('.status-line').textContent();
      expect(line.startsWith('Downloading · 17% · 40 MB · 4 MB/s'), line);
      await expectCount(active.first().getByText('720p'), 1, 'quality badge');
    });

    await shot('downloading');

    await check('the finished download moves to the history with Play, Folder and Again', async () => {
      await step(7);
      await expectCount(active, 0, 'active rows');
      await expectCount(history, 4, 'history rows');
      const row = history.first();
      await expectCount(row.getByText('DONE'), 1, 'done badge');
      for (const name of ['Play', 'Folder', 'Again', 'Remove from history']) {
        await expectCount(row.getByRole('button', { name, exact: true }), 1, name);
      }
    });

    await shot('history', page.getByRole('heading', { name: /^History \(/ }));

    await check('every control shows a ring of its own under keyboard focus, and focus moves nothing', async () => {
      // A click on the header's corner starts the round of Tab there, at the top of the page.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.mouse.click(1, 1);
      await page.mouse.move(1099, 779);
      // Where everything is laid out (transforms aside), in the page's coordinates.
      const layout = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('body *')]
            .map((el) => `${el.offsetLeft},${el.offsetTop},${el.offsetWidth},${el.offsetHeight}`)
            .join(' '),
        );
      const before = await layout();
      const seen = [];
      for (let n = 0; n < 80; n++) {
        await page.keyboard.press('Tab');
        const f = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          // The ring's own transition is let run to its end.
          for (const a of el.getAnimations()) if (a instanceof CSSTransition) a.finish();
          const style = getComputedStyle(el);
          let under = el.parentElement;
          while (under && /rgba\(0, 0, 0, 0\)|transparent/.test(getComputedStyle(under).backgroundColor))
            under = under.parentElement;
          return {
            name:
              el.getAttribute('aria-label') || el.textContent.trim() || el.getAttribute('placeholder') || el.tagName,
            field: el.classList.contains('input-brutal'),
            outline: `${style.outlineStyle} ${style.outlineWidth}`,
            colour: style.outlineColor,
            shadow: style.boxShadow,
            under: under ? getComputedStyle(under).backgroundColor : 'rgb(255, 255, 255)',
            id: el.dataset.seen ?? (el.dataset.seen = String(Math.random())),
          };
        });
        // The round ends where focus leaves the page or comes back to a control it has seen.
        if (!f || seen.some((s) => s.id === f.id)) break;
        seen.push(f);
        // A field shows its focus by its own shadow; every other control by a ring.
        if (f.field) expect(f.shadow !== 'none', `${f.name}: no focus shadow`);
        else {
          expect(f.outline === 'solid 3px', `${f.name}: outline ${f.outline}`);
          const ratio = contrast(f.colour, f.under);
          expect(ratio >= 3, `${f.name}: ring ${f.colour} on ${f.under} has a contrast of ${ratio.toFixed(2)}`);
        }
        const now = await layout();
        expect(now === before, `focus on ${f.name} moved the layout`);
      }
      const names = seen.map((s) => s.name);
      for (const name of ['START DOWNLOAD NOW', 'Application Settings', 'Remove from history', 'Search the history'])
        expect(names.includes(name), `${name} was never focused: ${names.join(' | ')}`);
      await page.evaluate(() => document.activeElement?.blur());
    });

    await check('the tagline stands out from the header by at least 4.5:1', async () => {
      const [fg, bg] = await page.evaluate(() => [
        getComputedStyle(document.querySelector('.tagline')).color,
        getComputedStyle(document.querySelector('.app-header')).backgroundColor,
      ]);
      const ratio = contrast(fg, bg);
      expect(ratio >= 4.5, `${fg} on ${bg}: ${ratio.toFixed(2)}`);
    });

    await check('the search field keeps its magnifier in sight while it has focus', async () => {
      const field = page.getByRole('searchbox', { name: 'Search the history' });
      await field.click();
      // The icon lets the pointer through; for the test it takes the hit, so the hit tells what is drawn on top.
      const icon = page.locator('.search-icon');
      await icon.evaluate((el) => (el.style.pointerEvents = 'auto'));
      const onTop = await icon.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      });
      await icon.evaluate((el) => (el.style.pointerEvents = ''));
      expect(onTop, 'the focused field is drawn over its magnifier');
      await page.evaluate(() => document.activeElement?.blur());
    });

    await check('Again queues the item once more and it finishes again', async () => {
      await history.first().getByRole('button', { name: 'Again' }).click();
      await settle();
      await expectCount(active, 1, 'active rows');
      await expectCount(history, 3, 'history rows');
      await step(10);
      await expectCount(active, 0, 'active rows');
      await expectCount(history, 4, 'history rows');
    });

    await check('Remove takes the item off the page', async () => {
      await history.first().getByRole('button', { name: 'Remove from history' }).click();
      await settle();
      await expectCount(history, 3, 'history rows');
      await expectCount(
        page.getByText('Building a wooden kayak in 30 days', { exact: true }),
        1,
        'only the seeded row',
      );
    });

    await check('one scroll area at a time, with three rows in the history', async () => {
      await expectCount(history, 3, 'history rows');
      for (const [w, h] of [
        [1100, 780],
        [400, 480],
      ]) {
        await page.setViewportSize({ width: w, height: h });
        // Seen as the user sees it, with the history in view.
        await historyCard.evaluate((el) => el.scrollIntoView({ block: 'start' }));
        await settle();
        const areas = await scrollAreas(page);
        expect(areas.length <= 1, `at ${w}x${h}: ${areas.join(', ')}`);
      }
      await page.setViewportSize({ width: 1100, height: 780 });
    });

    await check(
      'a second click where Remove was lands on no other item; the list closes up once the pointer leaves',
      async () => {
        const before = await history.count();
        const point = await centreOf(history.first().getByRole('button', { name: 'Remove from history' }));
        const second = await history.nth(1).locator('.summary-title').textContent();
        await page.mouse.move(point.x, point.y);
        await page.mouse.click(point.x, point.y);
        await settle();
        await expectCount(history, before - 1, 'history rows');
        const under = await atPoint(page, point);
        expect(under.row === null && under.button === null, `under the pointer: ${JSON.stringify(under)}`);
        await page.mouse.click(point.x, point.y);
        await settle();
        await expectCount(history, before - 1, 'history rows after the second click');
        expect(
          (await history.first().locator('.summary-title').textContent()) === second,
          'the next row is still there',
        );
        await awayFromTheLists();
        await settle();
        await expectCount(page.locator('.history-rows > li'), before - 1, 'rows once the pointer left');
      },
    );

    await check('a second click where Cancel was lands on no other item, and the history below stays put', async () => {
      for (let n = 0; n < 2; n++) await page.getByRole('button', { name: 'START DOWNLOAD NOW' }).click();
      await settle();
      await expectCount(active, 2, 'active rows');
      const point = await centreOf(active.first().getByRole('button', { name: 'Cancel download' }));
      const historyTop = async () => (await historyCard.boundingBox()).y;
      const top = await historyTop();
      await page.mouse.move(point.x, point.y);
      await page.mouse.click(point.x, point.y);
      await settle();
      await expectCount(active, 1, 'active rows');
      const under = await atPoint(page, point);
      expect(under.row === null && under.button === null, `under the pointer: ${JSON.stringify(under)}`);
      expect((await historyTop()) === top, 'the history moved');
      await page.mouse.click(point.x, point.y);
      await settle();
      await expectCount(active, 1, 'active rows after the second click');
      // The last row goes too: the emptied list says so at once, and a second click there finds no button.
      const last = await centreOf(active.first().getByRole('button', { name: 'Cancel download' }));
      await page.mouse.move(last.x, last.y);
      await page.mouse.click(last.x, last.y);
      await settle();
      await expectCount(active, 0, 'active rows');
      await expectCount(page.getByText('Nothing is running.'), 1, 'the empty box under the pointer');
      const emptied = await atPoint(page, last);
      expect(emptied.button === null, `under the pointer in the emptied list: ${JSON.stringify(emptied)}`);
      // On the way down to the history nothing moves: its button is where the pointer goes.
      const clear = await centreOf(page.getByRole('button', { name: 'Clear History' }));
      await page.mouse.move(clear.x, clear.y, { steps: 5 });
      await settle();
      const there = await atPoint(page, clear);
      expect(there.button === 'Clear History', `under the pointer on the history: ${JSON.stringify(there)}`);
      await awayFromTheLists();
      await settle();
    });

    await check('Cancel keeps its place in every row, queued, starting or with a long status line', async () => {
      await page.setViewportSize({ width: 400, height: 480 });
      for (let n = 0; n < 4; n++) await page.getByRole('button', { name: 'START DOWNLOAD NOW' }).click();
      await settle();
      await expectCount(active, 4, 'active rows');
      const places = () =>
        active.evaluateAll((rows) =>
          rows.map((row) => {
            const r = row.getBoundingClientRect();
            const b = row.querySelector('button[aria-label="Cancel download"]').getBoundingClientRect();
            const line = row.querySelector('.status-line').textContent;
            return { line, right: Math.round(r.right - b.right), top: Math.round(b.top - r.top) };
          }),
        );
      const seen = [...(await places())];
      await step(3);
      seen.push(...(await places()));
      const lines = seen.map((p) => p.line);
      expect(lines.includes('Queued') && lines.includes('Starting'), lines.join(' | '));
      expect(
        lines.some((l) => l.startsWith('Downloading · ')),
        lines.join(' | '),
      );
      const distinct = new Set(seen.map((p) => `${p.right},${p.top}`));
      expect(distinct.size === 1, JSON.stringify(seen));
      while ((await active.count()) > 0) {
        await active.first().getByRole('button', { name: 'Cancel download' }).click();
        await settle();
      }
      await page.setViewportSize({ width: 1100, height: 780 });
    });

    await check(
      'at the smallest size a preview out of view comes in at the top, the row started comes into view, one scroll area',
      async () => {
        await page.setViewportSize({ width: 400, height: 480 });
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.getByRole('button', { name: 'Clear input' }).click();
        await page.locator('#url-input').fill(LINK);
        await settle();
        const before = await page.evaluate(() => scrollY);
        await page.keyboard.press('Enter');
        await settle();
        // The preview below the link bar, out of view: it comes in at the top of the window, and no further.
        const previewTop = await page.locator('.preview-group').evaluate((el) => el.getBoundingClientRect().top);
        expect(
          Math.abs(previewTop) < 1 && before === 0,
          `the preview starts at ${previewTop} (scrolled from ${before})`,
        );
        await page.getByRole('button', { name: 'START DOWNLOAD NOW' }).click();
        await settle();
        await expectCount(active, 1, 'active rows');
        await expectInView(active.first(), 'the new row');
        const areas = await scrollAreas(page);
        expect(areas.length <= 1, `scroll areas: ${areas.join(', ')}`);
        await active.first().getByRole('button', { name: 'Cancel download' }).click();
        await settle();
        await page.setViewportSize({ width: 1100, height: 780 });
      },
    );

    await check('the settings dialog opens on a copy and Escape closes it', async () => {
      await page.getByRole('button', { name: 'Application Settings' }).click();
      await settle();
      const dialog = page.getByRole('dialog');
      await expectCount(dialog, 1, 'dialog');
      await dialog.getByLabel('Download folder').fill('/tmp/elsewhere');
      await settle();
      await shot('settings');
      await page.keyboard.press('Escape');
      await settle();
      await expectCount(page.getByRole('dialog'), 0, 'dialog after Escape');
      await page.getByRole('button', { name: 'Application Settings' }).click();
      await settle();
      const folder = await page.getByLabel('Download folder').inputValue();
      expect(folder === '/home/user/Downloads/ZUV_Downloads', `folder after reopening: ${folder}`);
      await page.keyboard.press('Escape');
      await settle();
    });

    await check('a failed save shows its toast above the dialog', async () => {
      await page.getByRole('button', { name: 'Application Settings' }).click();
      await settle();
      const dialog = page.getByRole('dialog');
      await dialog.getByLabel('Download folder').fill('relative/folder');
      // The toast lives four seconds: what the page shows at its centre is noted the moment it appears.
      await page.evaluate(() => {
        window.toastHit = null;
        new MutationObserver((_, observer) => {
          const toast = document.querySelector('.toast');
          if (!toast) return;
          observer.disconnect();
          const r = toast.getBoundingClientRect();
          const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
          window.toastHit = { text: toast.textContent, role: toast.getAttribute('role'), onTop: toast.contains(hit) };
        }).observe(document.body, { subtree: true, childList: true });
      });
      await dialog.getByRole('button', { name: 'Save Settings' }).click();
      await settle();
      const hit = await page.evaluate(() => window.toastHit);
      expect(
        JSON.stringify(hit) === JSON.stringify({ text: texts.need_full_path, role: 'alert', onTop: true }),
        JSON.stringify(hit),
      );
      await shot('settings-failed');
      await expectCount(page.getByRole('dialog'), 1, 'the dialog');
      await page.keyboard.press('Escape');
      await settle();
    });

    await check("at the smallest size a repeated failure shows once, under the dialog's controls", async () => {
      await page.setViewportSize({ width: 400, height: 480 });
      await page.getByRole('button', { name: 'Application Settings' }).click();
      await settle();
      const dialog = page.getByRole('dialog');
      await dialog.getByLabel('Download folder').fill('relative/folder');
      for (let n = 0; n < 3; n++) await dialog.getByRole('button', { name: 'Save Settings' }).click();
      await settle();
      const covered = await page.evaluate(() => {
        const toasts = [...document.querySelectorAll('.toast')];
        const controls = document.querySelectorAll(
          'dialog .dialog-title-bar, dialog button:not(.toast-dismiss), dialog input, dialog select, dialog label',
        );
        const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const hidden = [];
        for (const c of controls) {
          const r = c.getBoundingClientRect();
          const inView = r.top >= 0 && r.bottom <= innerHeight;
          if (!inView || toasts.some((t) => !t.contains(c) && overlaps(t.getBoundingClientRect(), r)))
            hidden.push(c.textContent.trim() || c.id || c.className);
        }
        return { toasts: toasts.map((t) => t.textContent), hidden };
      });
      expect(JSON.stringify(covered.toasts) === JSON.stringify([texts.need_full_path]), JSON.stringify(covered.toasts));
      expect(covered.hidden.length === 0, `hidden or out of view: ${covered.hidden.join(', ')}`);
      await page.screenshot({
        path: join(artifactDir, 'settings-failed-repeated-400x480.png'),
        animations: 'disabled',
      });
      await page.keyboard.press('Escape');
      await settle();
      await page.setViewportSize({ width: 1100, height: 780 });
    });

    await check('a live link records until Stop', async () => {
      await page.getByRole('button', { name: 'Clear input' }).click();
      await page.locator('#url-input').fill('https://www.twitch.tv/live/e2e');
      await page.keyboard.press('Enter');
      await settle();
      await expectCount(page.getByText('START RECORDING'), 1, 'record button');
      await page.getByRole('button', { name: 'START RECORDING' }).click();
      await settle();
      await step(3);
      const row = active.first();
      expect((await row.getByRole('progressbar').getAttribute('aria-valuenow')) === null, 'live has no percentage');
      const line = await row.locator('.status-line').textContent();
      expect(line === 'Recording · 00:02 · 6 MB · 1.5 MB/s', line);
      await shot('recording');
      await row.getByRole('button', { name: 'Stop recording' }).click();
      await settle();
      await expectCount(active, 0, 'active rows');
      await expectCount(history.first().getByText('DONE'), 1, 'recording done');
    });

    await check(
      'a cleared history stays cleared when the start-up list lands late; a download finished meanwhile stays',
      async () => {
        // The start-up list and the clear are both worked out when called, and their replies held back.
        const late = await browser.newContext({ viewport: { width: 1100, height: 780 }, locale: 'en-GB' });
        await late.addInitScript({
          content: "window.__zuvStandInOptions = { manual: true, holdFirst: ['list_items', 'clear_history'] };",
        });
        await late.addInitScript({ path: standInScript });
        const p = await late.newPage();
        p.setDefaultTimeout(0);
        p.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
        p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
        // The stand-in asks "Clear history" with the browser's confirm: Yes.
        p.on('dialog', (d) => void d.accept());
        const pSettle = () => p.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
        const pStep = async (n) => {
          for (let i = 0; i < n; i++) await p.evaluate(() => window.__zuvMock.step());
          await pSettle();
        };
        const release = async (cmd) => {
          await p.evaluate((c) => window.__zuvMock.release(c), cmd);
          await pSettle();
        };
        const rows = p.locator('.history-rows > li.row');
        const heading = (n) => p.getByRole('heading', { name: `History (${n})`, exact: true });
        await p.goto(`${base}/`, { waitUntil: 'load' });
        await pSettle();
        await expectCount(rows, 0, 'history rows while the list is held back');
        await p.locator('#url-input').fill(LINK);
        await p.keyboard.press('Enter');
        await pSettle();
        const startButton = p.getByRole('button', { name: 'START DOWNLOAD NOW' });
        await startButton.click();
        await pStep(5);
        await startButton.click();
        await pStep(5);
        await expectCount(heading(1), 1, 'the first download in the history');
        await p.getByRole('button', { name: 'Clear History' }).click();
        await pSettle();
        // The stand-in has cleared; its reply waits while the second download finishes.
        await pStep(5);
        await expectCount(heading(2), 1, 'both downloads before the reply');
        await release('clear_history');
        await expectCount(heading(1), 1, 'the download that finished after the clear');
        await release('list_items');
        await expectCount(heading(1), 1, 'after the late start-up list');
        // What the stand-in itself holds, asked as the page asks it.
        const held = await p.evaluate(async () => {
          const reply = await window.webkit.messageHandlers.zuv.postMessage('{"cmd":"list_items","args":{}}');
          return JSON.parse(reply).ok.map((item) => `${item.status} ${item.title}`);
        });
        const title = await rows.first().locator('.summary-title').textContent();
        expect(JSON.stringify(held) === JSON.stringify([`done ${title}`]), `the program holds ${JSON.stringify(held)}`);
        await p.screenshot({ path: join(artifactDir, 'cleared-history-1100x780.png'), animations: 'disabled' });

        // The clock steps back 30 s (an NTP step, a resume from suspend): a download started then shows while
        // it runs and once it is done; stepped 60 s ahead, the next clear takes what the program deletes.
        await p.evaluate(() => {
          const real = Date.now.bind(Date);
          window.__clockStep = -30_000;
          Date.now = () => real() + window.__clockStep;
        });
        await startButton.click();
        await pStep(2);
        await expectCount(p.getByRole('heading', { name: 'Active (1)', exact: true }), 1, 'running after the step');
        await pStep(8);
        await expectCount(heading(2), 1, 'done after the step');
        await p.evaluate(() => (window.__clockStep = 30_000));
        await p.getByRole('button', { name: 'Clear History' }).click();
        await pSettle();
        await expectCount(heading(0), 1, 'the clear after the clock stepped ahead');
        await expectCount(p.getByText('Finished downloads and recordings appear here.'), 1, 'the empty history');
        await late.close();
      },
    );

    await check(
      'downloads that end under a resting pointer let their places go once it rested a while; a new one comes at the top',
      async () => {
        // The page's timers on a clock of the test's: the while the pointer rests passes when the test says.
        // The window is tall enough to show every row.
        const ctx = await browser.newContext({ viewport: { width: 1100, height: 1200 }, locale: 'en-GB' });
        await ctx.addInitScript({ content: 'window.__zuvStandInOptions = { manual: true };' });
        await ctx.addInitScript({ path: standInScript });
        const p = await ctx.newPage();
        p.setDefaultTimeout(0);
        p.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
        p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
        await p.clock.install({ time: Date.UTC(2026, 0, 5, 9) });
        // Paused: the page's time moves only by run(), however long the test's own steps take.
        await p.clock.pauseAt(Date.UTC(2026, 0, 5, 9, 0, 1));
        const run = (ms) => p.clock.runFor(ms);
        const pStep = async (n) => {
          for (let i = 0; i < n; i++) await p.evaluate(() => window.__zuvMock.step());
          await run(100);
        };
        const card = p.locator('section', { has: p.getByRole('heading', { name: /^Active \(/ }) });
        const rows = card.locator('li:not(.row-gone)');
        const held = card.locator('li.row-gone');
        // Started neither by the pointer nor by a key: neither of them moves while the lists change.
        const probe = async (link) => {
          await p.locator('#url-input').fill(link);
          await p.keyboard.press('Enter');
          await run(100);
        };
        const start = async () => {
          await p.getByRole('button', { name: 'START DOWNLOAD NOW' }).evaluate((b) => b.click());
          await run(100);
        };
        await p.goto(`${base}/`, { waitUntil: 'load' });
        await run(100);
        await probe(LINK);
        await start();
        await pStep(1);
        // Two downloads that fail early, above the one that goes on.
        await probe('https://www.youtube.com/watch?v=e2e-fail');
        await start();
        await start();
        await pStep(1);
        await expectCount(rows, 3, 'active rows');
        const going = rows.last();
        const goingTop = async () => (await going.boundingBox()).y;
        const top = await goingTop();
        const point = await centreOf(going);
        await p.mouse.move(point.x, point.y);
        await pStep(4);
        await expectCount(rows, 1, 'active rows once two failed');
        await expectCount(held, 2, 'places held under the pointer');
        expect((await goingTop()) === top, 'the row under the pointer moved');
        // One started meanwhile takes its own place at the top, above the held ones.
        await start();
        await pStep(1);
        await expectCount(rows, 2, 'active rows with the new one');
        const listTop = await card
          .locator('ul.rows > li')
          .first()
          .evaluate((li) => li.getBoundingClientRect().top);
        expect((await rows.first().boundingBox()).y === listTop, 'the new row is not at the top');
        // The pointer rests on: within the while the places stay, then they go.
        await run(1200);
        await expectCount(held, 2, 'places held within the while');
        await run(400);
        await expectCount(held, 0, 'places held after the while');
        // Still resting: what ends now closes up at once, and the emptied list says so.
        await pStep(8);
        await expectCount(rows, 0, 'active rows at the end');
        await expectCount(held, 0, 'places held at the end');
        await expectCount(p.getByText('Nothing is running.'), 1, 'the empty box under the resting pointer');
        await ctx.close();
      },
    );

    await check(
      "with ten rows in the history one scroll area at a time, and the layout keeps the scroll bar's room",
      async () => {
        const long = await browser.newContext({ viewport: { width: 400, height: 480 }, locale: 'en-GB' });
        await long.addInitScript({ content: 'window.__zuvStandInOptions = { manual: true, history: 10 };' });
        await long.addInitScript({ path: standInScript });
        const tenRows = await long.newPage();
        tenRows.setDefaultTimeout(0);
        tenRows.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
        await tenRows.goto(`${base}/`, { waitUntil: 'load' });
        await tenRows.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
        await expectCount(tenRows.locator('.history-rows > li'), 10, 'history rows');
        // Where the page's parts stand across (the root's clientWidth does not tell the kept room).
        const where = () =>
          tenRows.evaluate(() =>
            ['.app-header', 'main'].map((part) => {
              const r = document.querySelector(part).getBoundingClientRect();
              return [r.left, r.width];
            }),
          );
        const seen = {};
        // The last size holds the whole page, history and all: the page does not scroll there.
        for (const [w, h, expected] of [
          [400, 480, 'page'],
          [1100, 780, 'page'],
          [1100, 1500, 'rows history-rows history-box'],
          [1100, 3000, ''],
        ]) {
          await tenRows.setViewportSize({ width: w, height: h });
          const areas = await scrollAreas(tenRows);
          expect(areas.join() === expected, `at ${w}x${h}: ${areas.join(', ')} in place of ${expected}`);
          if (w === 1100) seen[h] = JSON.stringify(await where());
        }
        expect(
          seen[780] === seen[3000],
          `the page's width and place with and without a scroll bar: ${JSON.stringify(seen)}`,
        );
        await long.close();
      },
    );

    await check('no console errors, page errors or policy violations', () => {
      expect(problems.length === 0, problems.join('\n'));
    });
  } finally {
    await browser.close();
    server.close();
  }
}

main()
  .catch((e) => {
    if (failed > 0) return;
    failed++;
    console.log(`  FAIL ${String(e?.stack ?? e)}`);
  })
  .finally(() => {
    console.log(`screenshots in ${relative(process.cwd(), artifactDir) || artifactDir}`);
    console.log(`e2e: ${passed} passed, ${failed} failed`);
    process.exitCode = failed === 0 ? 0 : 1;
  });
