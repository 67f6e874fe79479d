import { describe, expect, it, vi } from 'vitest';
import { createBridge } from '../bridge';
import { createFakeShell, makeItem, makePreview, makeProgress, settle } from '../test-support/fake-shell';
import { LEGACY_FAILED } from '../texts';
import { createToasts } from '../toasts';
import { isActive, type CommandName, type Item, type Preview, type Progress } from '../types';
import { callOrToast } from './call-or-toast';
import { createDownloadsStore, HISTORY_LIMIT, type SaveChoice } from './downloads';
import { newestFirst } from './lists';

const PROGRESS = makeProgress({ downloaded: 5, total: 10, speed_bps: 1 });
const SETTINGS = { output_dir: '/home/u/Downloads', max_concurrent: 3 };

function setUp(importLegacy: () => Promise<void> = () => Promise.resolve()) {
  const shell = createFakeShell();
  const toasts = createToasts();
  const store = createDownloadsStore(createBridge(shell.handler), toasts, importLegacy);
  const event = (item: Item, progress: Progress | null = null) =>
    shell.emit({ event: 'download-progress', payload: { item, progress } });
  const toastTexts = () => toasts.list().map((t) => t.text);
  // Every item the page holds, newest first: both lists as one.
  const all = () => newestFirst([...store.getState().active, ...store.getState().history]);
  const ids = () => all().map((i) => i.id);
  return { shell, toasts, store, event, toastTexts, all, ids };
}

/** Runs the start-up through to its end with the given list. */
async function started(listed: Item[] = []) {
  const t = setUp();
  t.shell.auto('event.listen', () => 1);
  t.shell.auto('list_items', () => listed);
  t.shell.auto('get_settings', () => SETTINGS);
  t.store.startUp();
  await settle();
  return t;
}

describe('start-up', () => {
  it('listens first, then hands over, then lists, then loads the settings, one after the other', async () => {
    const order: string[] = [];
    const { shell, store } = setUp(async () => void order.push('legacy'));
    store.startUp();
    await settle();
    expect(shell.log.map((l) => l.cmd)).toEqual(['event.listen']);
    shell.take('event.listen').ok(1);
    await settle();
    expect(order).toEqual(['legacy']);
    expect(shell.log.map((l) => l.cmd)).toEqual(['event.listen', 'list_items']);
    shell.take('list_items').ok([]);
    await settle();
    expect(shell.log.map((l) => l.cmd)).toEqual(['event.listen', 'list_items', 'get_settings']);
    shell.take('get_settings').ok(SETTINGS);
    await settle();
    expect(store.getState().settings).toEqual(SETTINGS);
  });

  it('keeps an evented copy that arrived between the list call and its reply, and the listed rest', async () => {
    const { shell, store, event, all } = setUp();
    store.startUp();
    await settle();
    shell.take('event.listen').ok(1);
    await settle();
    const a = makeItem({ status: 'queued' });
    const b = makeItem();
    event({ ...a, status: 'running' }, PROGRESS);
    shell.take('list_items').ok([b, a]);
    await settle();
    shell.take('get_settings').ok(SETTINGS);
    await settle();
    expect(all()).toEqual([b, { ...a, status: 'running' }]);
    expect(store.getState().progress.get(a.id)).toEqual(PROGRESS);
  });

  it('keeps a held item that the list lacks', async () => {
    const { shell, store, event, ids } = setUp();
    store.startUp();
    await settle();
    shell.take('event.listen').ok(1);
    const held = makeItem({ status: 'running' });
    event(held);
    await settle();
    const listed = makeItem();
    shell.take('list_items').ok([listed]);
    await settle();
    shell.take('get_settings').ok(SETTINGS);
    await settle();
    expect(ids()).toEqual([listed.id, held.id]);
  });

  it('shows a failed hand-over with its prefix and still lists and loads the settings', async () => {
    const { shell, store, toastTexts, all } = setUp(() => Promise.reject('database error: locked'));
    shell.auto('event.listen', () => 1);
    shell.auto('list_items', () => [makeItem()]);
    shell.auto('get_settings', () => SETTINGS);
    store.startUp();
    await settle();
    expect(toastTexts()).toEqual([LEGACY_FAILED('database error: locked')]);
    expect(all()).toHaveLength(1);
    expect(store.getState().settings).toEqual(SETTINGS);
  });

  it('leaves the settings unloaded when get_settings fails, after an error toast', async () => {
    const { shell, store, toastTexts } = setUp();
    shell.auto('event.listen', () => 1);
    shell.auto('list_items', () => []);
    shell.auto('get_settings', () => {
      throw 'database error: no such table';
    });
    store.startUp();
    await settle();
    expect(store.getState().settings).toBeNull();
    expect(toastTexts()).toEqual(['database error: no such table']);
  });

  it('removes the listener once registered when torn down before that, and lists nothing', async () => {
    const { shell, store } = setUp();
    shell.auto('event.unlisten', () => null);
    const tearDown = store.startUp();
    await settle();
    tearDown();
    shell.take('event.listen').ok(5);
    await settle();
    expect(shell.sent('event.unlisten')).toEqual([{ event: 'download-progress', id: 5 }]);
    expect(shell.sent('list_items')).toEqual([]);
  });

  it('ignores replies and events that come after the tear-down', async () => {
    const { shell, store, event, all } = setUp();
    shell.auto('event.listen', () => 3);
    shell.auto('event.unlisten', () => null);
    const tearDown = store.startUp();
    await settle();
    const listed = shell.take('list_items');
    tearDown();
    expect(shell.sent('event.unlisten')).toEqual([{ event: 'download-progress', id: 3 }]);
    event(makeItem());
    listed.ok([makeItem()]);
    await settle();
    shell.take('get_settings').ok(SETTINGS);
    await settle();
    expect(all()).toEqual([]);
    expect(store.getState().settings).toBeNull();
  });
});

describe('events', () => {
  it('of an active item leave the history list as it was; a final one moves the item into it', async () => {
    const done = [makeItem(), makeItem({ status: 'failed' })];
    const running = makeItem({ status: 'running' });
    const { store, event, all } = await started([...done, running]);
    const history = store.getState().history;
    expect(history.map((i) => i.id)).toEqual([done[1].id, done[0].id]);
    event(running, PROGRESS);
    event({ ...running, title: 'renamed' }, { ...PROGRESS, downloaded: 6 });
    expect(store.getState().history).toBe(history);
    expect(store.getState().active).toEqual([{ ...running, title: 'renamed' }]);
    event({ ...running, status: 'done' });
    expect(store.getState().active).toEqual([]);
    expect(store.getState().history.map((i) => i.id)).toEqual([running.id, done[1].id, done[0].id]);
    expect(all()).toEqual(store.getState().history);
  });

  it('replace the copy of their id, also with an older one, and a null progress replaces the last', async () => {
    const { store, event, all } = await started();
    const item = makeItem({ status: 'running', updated_at: 100 });
    event(item, PROGRESS);
    event({ ...item, title: 'older copy', updated_at: 50 }, null);
    expect(all()).toEqual([{ ...item, title: 'older copy', updated_at: 50 }]);
    expect(store.getState().progress.get(item.id)).toBeNull();
  });

  it('keep the list ordered by creation time, newest first', async () => {
    const a = makeItem();
    const b = makeItem();
    const { event, ids } = await started([b, a]);
    const c = makeItem();
    event({ ...a, status: 'failed' });
    event(c);
    expect(ids()).toEqual([c.id, b.id, a.id]);
  });
});

describe('operations', () => {
  const preview = makePreview;

  it('probe: the preview with the submitted link on success, the text inline on failure without a toast', async () => {
    const { shell, store, toastTexts } = await started();
    const probing = store.probe('https://youtu.be/a');
    expect(store.getState()).toMatchObject({ isProbing: true, preview: null, probeError: null });
    await settle();
    const info = { title: 'T', author: null, thumbnail: null, platform: 'youtube', is_live: false };
    expect(shell.sent('video_info')).toEqual([{ url: 'https://youtu.be/a' }]);
    shell.take('video_info').ok(info);
    await probing;
    expect(store.getState()).toMatchObject({ isProbing: false, preview: { ...info, url: 'https://youtu.be/a' } });

    const failing = store.probe('ftp://x');
    expect(store.getState().preview).toBeNull();
    await settle();
    shell.take('video_info').err('Enter a link that starts with http:// or https://');
    await failing;
    expect(store.getState()).toMatchObject({
      isProbing: false,
      preview: null,
      probeError: 'Enter a link that starts with http:// or https://',
    });
    expect(toastTexts()).toEqual([]);
    store.clearPreview();
    expect(store.getState().probeError).toBeNull();
  });

  it('probe: only the last probe counts, and one given up by an edit or a clear counts no more', async () => {
    const { shell, store } = await started();
    const info = (title: string) => ({ title, author: null, thumbnail: null, platform: '', is_live: false });
    void store.probe('https://a.example/1');
    void store.probe('https://a.example/2');
    await settle();
    shell.take('video_info').ok(info('first'));
    await settle();
    expect(store.getState()).toMatchObject({ isProbing: true, preview: null });
    store.editLink(' https://a.example/2 ');
    expect(store.getState().isProbing).toBe(true);
    store.editLink('https://a.example/3');
    expect(store.getState().isProbing).toBe(false);
    shell.take('video_info').err('timed out');
    await settle();
    expect(store.getState()).toMatchObject({ isProbing: false, preview: null, probeError: null });

    void store.probe('https://a.example/4');
    store.clearPreview();
    expect(store.getState().isProbing).toBe(false);
    await settle();
    shell.take('video_info').ok(info('fourth'));
    await settle();
    expect(store.getState().preview).toBeNull();
  });

  it.each<[string, Partial<Preview>, SaveChoice | undefined, object]>([
    ['video by default at max', {}, undefined, { kind: 'video', quality: 'max' }],
    ['audio as chosen', {}, { kind: 'audio', quality: 'm4a' }, { kind: 'audio', quality: 'm4a' }],
    ['a chosen height', {}, { kind: 'video', quality: '720' }, { kind: 'video', quality: '720' }],
    [
      'a live preview whatever was chosen',
      { is_live: true },
      { kind: 'audio', quality: 'opus' },
      { kind: 'live', quality: 'live' },
    ],
  ])('start: %s', async (_, fields, choice, expected) => {
    const { shell, store, all } = await started();
    shell.auto('start', () => makeItem());
    await store.start(preview(fields), choice);
    expect(shell.sent('start')).toEqual([
      {
        item: {
          url: 'https://youtu.be/a',
          ...expected,
          title: 'T',
          author: '',
          thumbnail: '',
          platform: 'youtube',
        },
      },
    ]);
    expect(all()).toEqual([]);
  });

  it('start: a refusal is an error toast', async () => {
    const { shell, store, toastTexts } = await started();
    shell.auto('start', () => {
      throw 'The app is closing.';
    });
    await store.start(preview({ author: 'A', thumbnail: 'https://t/x.jpg' }));
    expect(shell.sent('start')[0]).toMatchObject({ item: { author: 'A', thumbnail: 'https://t/x.jpg' } });
    expect(toastTexts()).toEqual(['The app is closing.']);
  });

  it('remove: a removed item stays gone when its final event comes late', async () => {
    const running = makeItem({ status: 'running' });
    const { shell, store, event, ids } = await started([running]);
    shell.auto('remove_item', () => null);
    await store.remove(running.id);
    expect(ids()).toEqual([]);
    expect(store.getState().removedIds.has(running.id)).toBe(true);
    event({ ...running, status: 'canceled' });
    expect(ids()).toEqual([]);
  });

  it('remove: an item removed before the list reply came is not listed back', async () => {
    const { shell, store, event, ids } = setUp();
    shell.auto('event.listen', () => 1);
    shell.auto('get_settings', () => SETTINGS);
    shell.auto('remove_item', () => null);
    store.startUp();
    await settle();
    const listing = shell.take('list_items');
    const finished = makeItem({ status: 'done' });
    event(finished);
    await store.remove(finished.id);
    const other = makeItem();
    listing.ok([finished, other]);
    await settle();
    expect(ids()).toEqual([other.id]);
    expect(store.getState().history).toEqual([other]);
  });

  it('remove: a failure keeps the item, after an error toast', async () => {
    const item = makeItem();
    const { shell, store, toastTexts, ids } = await started([item]);
    shell.auto('remove_item', () => {
      throw 'database error: busy';
    });
    await store.remove(item.id);
    expect(ids()).toEqual([item.id]);
    expect(store.getState().removedIds.size).toBe(0);
    expect(toastTexts()).toEqual(['database error: busy']);
  });

  it('clearHistory: takes away the items the program names, changes nothing on failure', async () => {
    const running = makeItem({ status: 'running' });
    const queued = makeItem({ status: 'queued' });
    const done = makeItem({ status: 'done' });
    const failed = makeItem({ status: 'failed' });
    const { shell, store, ids, toastTexts } = await started([running, queued, done, failed]);
    const clearing = store.clearHistory();
    await settle();
    shell.take('clear_history').err('database error: busy');
    await clearing;
    expect(ids()).toHaveLength(4);
    expect(toastTexts()).toEqual(['database error: busy']);
    shell.auto('clear_history', () => [done.id, failed.id]);
    await expect(store.clearHistory()).resolves.toBe(2);
    expect(ids().sort()).toEqual([running.id, queued.id].sort());
  });

  it('saveSettings: sends the whole object with a number, takes the reply and says whether it worked', async () => {
    const { shell, store, toastTexts } = await started();
    shell.auto('set_settings', (args) => ({ ...args.settings, max_concurrent: 10 }));
    await expect(store.saveSettings({ output_dir: '/data', max_concurrent: 12 })).resolves.toBe(true);
    expect(shell.sent('set_settings')).toEqual([{ settings: { output_dir: '/data', max_concurrent: 12 } }]);
    expect(store.getState().settings).toEqual({ output_dir: '/data', max_concurrent: 10 });
    shell.auto('set_settings', () => {
      throw 'Choose a full folder path.';
    });
    await expect(store.saveSettings({ output_dir: 'data', max_concurrent: 2 })).resolves.toBe(false);
    expect(store.getState().settings).toEqual({ output_dir: '/data', max_concurrent: 10 });
    expect(toastTexts()).toEqual(['Choose a full folder path.']);
  });

  it('chooseFolder: the path, null when dismissed, undefined after a failure', async () => {
    const { shell, store } = await started();
    for (const [reply, expected] of [
      [{ ok: '/media/films' }, '/media/films'],
      [{ ok: null }, null],
      [{ err: 'no portal' }, undefined],
    ] as const) {
      const choosing = store.chooseFolder();
      await settle();
      const call = shell.take('choose_folder');
      if ('ok' in reply) call.ok(reply.ok);
      else call.err(reply.err);
      await expect(choosing).resolves.toBe(expected);
    }
  });

  it('open, stop and retry send the id; openFolder without an id sends an empty object', async () => {
    const { shell, store, toastTexts } = await started();
    for (const cmd of ['open_file', 'open_folder', 'stop'] as const) shell.auto(cmd, () => null);
    shell.auto('retry', () => makeItem());
    await store.openFile('a');
    await store.openFolder('b');
    await store.openFolder();
    await store.stop('c');
    await store.retry('d');
    expect(shell.log.slice(-5)).toEqual([
      { cmd: 'open_file', args: { id: 'a' } },
      { cmd: 'open_folder', args: { id: 'b' } },
      { cmd: 'open_folder', args: {} },
      { cmd: 'stop', args: { id: 'c' } },
      { cmd: 'retry', args: { id: 'd' } },
    ]);
    shell.auto('open_file', () => {
      throw 'The file was moved or deleted.';
    });
    await store.openFile('a');
    expect(toastTexts()).toEqual(['The file was moved or deleted.']);
  });
});

describe('clearHistory against the program', () => {
  // The program's side, on a clock of its own: it stores each state of an item and sends it as an event
  // later, stamped then. Its clear deletes what is neither queued nor running at that moment and names
  // what it deleted; a retry of a failed item keeps its id.
  function program(items: Item[]) {
    const clock = { now: 2_000_000_000_000 };
    const held = new Map(items.map((item) => [item.id, item]));
    const unsent: Item[] = [];
    const store = (item: Item) => {
      held.set(item.id, { ...item, updated_at: clock.now });
      unsent.push(item);
    };
    return {
      clock,
      finish: (id: string) => store({ ...held.get(id)!, status: 'done', file_path: `/d/${id}.mp4` }),
      retry: (id: string) => store({ ...held.get(id)!, status: 'queued', error: null }),
      clear() {
        const deleted = [...held.values()].filter((item) => !isActive(item)).map((item) => item.id);
        for (const id of deleted) held.delete(id);
        return deleted;
      },
      list: () => newestFirst(held.values()),
      deliver: (t: ReturnType<typeof setUp>) =>
        unsent.splice(0).forEach((item) => t.event({ ...item, updated_at: clock.now })),
    };
  }

  type Step = 'select' | 'list' | 'call' | 'clear' | 'reply' | 'relist' | 'finish' | 'retry' | 'run' | 'event';
  // select: the program reads the start-up list; list: its reply lands. call, clear, reply: the page sends
  // clear_history, the program clears, the reply lands. relist: a list the page asks for meanwhile is
  // answered. finish: the program finishes a running download; retry: it queues a failed item again
  // under its id, and run: that one runs to its end. event: the events sent since land.
  const orders: [string, Step[]][] = [
    ['the list lands before the clear', ['select', 'list', 'call', 'clear', 'reply', 'relist', 'finish', 'event']],
    [
      'the list read before the clear lands after it',
      ['select', 'call', 'clear', 'reply', 'relist', 'list', 'finish', 'event'],
    ],
    [
      'the list lands between the reply and the list after it',
      ['select', 'call', 'clear', 'reply', 'list', 'relist', 'finish', 'event'],
    ],
    [
      'the list lands between the call and the reply',
      ['select', 'call', 'list', 'clear', 'reply', 'relist', 'finish', 'event'],
    ],
    [
      'the list read after the clear lands after it',
      ['call', 'clear', 'select', 'reply', 'relist', 'list', 'finish', 'event'],
    ],
    ['a finish before the call', ['select', 'list', 'finish', 'event', 'call', 'clear', 'reply', 'relist']],
    [
      'a finish before the clear ran, its event before the reply',
      ['select', 'list', 'call', 'finish', 'event', 'clear', 'reply', 'relist'],
    ],
    [
      'a finish after the clear ran, its event before the reply',
      ['select', 'list', 'call', 'clear', 'finish', 'event', 'reply', 'relist'],
    ],
    [
      'a finish before the clear ran, its event after the reply',
      ['select', 'list', 'call', 'finish', 'clear', 'reply', 'event', 'relist'],
    ],
    [
      'a finish before the clear ran, its event last',
      ['select', 'list', 'call', 'finish', 'clear', 'reply', 'relist', 'event'],
    ],
    [
      'a finish after the clear ran, its event last',
      ['select', 'list', 'call', 'clear', 'finish', 'reply', 'relist', 'event'],
    ],
    ['a finish after the reply', ['select', 'list', 'call', 'clear', 'reply', 'finish', 'event', 'relist']],
    [
      'a finish before the clear ran, the list held back to the end',
      ['select', 'call', 'finish', 'clear', 'reply', 'relist', 'list', 'event'],
    ],
    [
      'a finish after the clear ran, the list held back to the end',
      ['select', 'call', 'clear', 'finish', 'event', 'reply', 'relist', 'list'],
    ],
    [
      'a finish stored before the clear, its event stamped after the reply',
      ['select', 'list', 'finish', 'call', 'clear', 'reply', 'relist', 'event'],
    ],
    [
      'a retry before the clear, its queued event overtaken by the reply, then its end',
      ['select', 'list', 'retry', 'call', 'clear', 'reply', 'relist', 'event', 'run', 'event'],
    ],
    [
      'a retry before the clear, it runs to its end before its events land',
      ['select', 'list', 'retry', 'call', 'clear', 'reply', 'relist', 'run', 'event'],
    ],
    [
      'a retry before the clear, its queued event before the reply',
      ['select', 'list', 'retry', 'call', 'event', 'clear', 'reply', 'relist', 'run', 'event'],
    ],
  ];
  // How each clock moves between two steps: the page's and the program's, in ms.
  const clocks: [string, (i: number) => [number, number]][] = [
    ['clocks that stand still', () => [0, 0]],
    ['clocks that tick', () => [10, 10]],
    ['clocks stepped 30 s ahead each time', () => [30_000, 30_000]],
    ['clocks stepped 30 s back each time', () => [-30_000, -30_000]],
    ['the clocks stepped either way', (i) => (i % 2 ? [30_000, -30_000] : [-30_000, 30_000])],
    ["the program's clock stepped back and forth", (i) => [1, i % 3 === 1 ? -30_000 : 30_000]],
  ];
  const cases = orders.flatMap(([order, steps]) =>
    clocks.map(([clock, move]) => [`${order}, ${clock}`, steps, move] as const),
  );

  it.each(cases)('the page holds what the program holds: %s', async (_, steps, move) => {
    let pageNow = 2_000_000_000_000;
    const dateNow = vi.spyOn(Date, 'now').mockImplementation(() => pageNow);
    const t = setUp();
    const old = [makeItem(), makeItem({ status: 'failed' })];
    const early = makeItem({ status: 'running' });
    const late = makeItem({ status: 'running' });
    const staying = makeItem({ status: 'queued' });
    const failed = makeItem({ status: 'failed', error: 'The connection dropped.' });
    const p = program([...old, early, late, staying, failed]);
    t.shell.auto('event.listen', () => 1);
    t.shell.auto('get_settings', () => SETTINGS);
    t.store.startUp();
    await settle();
    const startList = t.shell.take('list_items');
    // A download finishes before the list came: the history is no longer empty, so it can be cleared.
    p.finish(early.id);
    p.deliver(t);
    let listed: Item[] = [];
    let clearing: Promise<unknown> = Promise.resolve();
    let deleted: string[] = [];
    for (const [i, step] of steps.entries()) {
      const [page, shell] = move(i);
      pageNow += page;
      p.clock.now += shell;
      if (step === 'select') listed = p.list();
      if (step === 'list') startList.ok(listed);
      if (step === 'call') clearing = t.store.clearHistory();
      if (step === 'clear') deleted = p.clear();
      if (step === 'reply') t.shell.take('clear_history').ok(deleted);
      if (step === 'relist' && t.shell.waiting('list_items')) t.shell.take('list_items').ok(p.list());
      if (step === 'finish') p.finish(late.id);
      if (step === 'retry') p.retry(failed.id);
      if (step === 'run') p.finish(failed.id);
      if (step === 'event') p.deliver(t);
      await settle();
    }
    await expect(clearing).resolves.toBe(deleted.length);
    expect(t.all().map((i) => [i.id, i.status])).toEqual(p.list().map((i) => [i.id, i.status]));
    expect(t.toastTexts()).toEqual([]);
    dateNow.mockRestore();
  });

  it('a failed clear changes nothing, and the events after it are taken', async () => {
    const done = makeItem();
    const running = makeItem({ status: 'running' });
    const { shell, store, event, ids, toastTexts } = await started([done, running]);
    shell.auto('clear_history', () => {
      throw 'database error: busy';
    });
    await expect(store.clearHistory()).resolves.toBeUndefined();
    expect(ids()).toEqual([running.id, done.id]);
    event({ ...running, status: 'done' });
    expect(store.getState().history.map((i) => i.id)).toEqual([running.id, done.id]);
    expect(toastTexts()).toEqual(['database error: busy']);
  });
});

describe('history limit', () => {
  it('keeps the newest items up to the list limit, by event and by list', async () => {
    const listed = Array.from({ length: HISTORY_LIMIT }, () => makeItem());
    const running = makeItem({ status: 'running' });
    const { store, event } = await started([running, ...listed.slice(1)]);
    expect(store.getState().history).toHaveLength(HISTORY_LIMIT - 1);
    const newer = [makeItem(), makeItem()];
    event({ ...running, status: 'done' }, PROGRESS);
    for (const item of newer) event(item, PROGRESS);
    const { history, progress } = store.getState();
    expect(history).toHaveLength(HISTORY_LIMIT);
    expect(history.slice(0, 3).map((i) => i.id)).toEqual([newer[1].id, newer[0].id, running.id]);
    expect(history.at(-1)!.id).toBe(listed[3].id);
    expect(progress.size).toBe(3);

    // Items that came by event before a full list: the list's oldest make room for them.
    const late = setUp();
    late.shell.auto('event.listen', () => 1);
    late.shell.auto('get_settings', () => SETTINGS);
    late.store.startUp();
    await settle();
    const evented = [makeItem(), makeItem()];
    for (const item of evented) late.event(item);
    late.shell.take('list_items').ok(newestFirst(listed));
    await settle();
    expect(late.store.getState().history).toHaveLength(HISTORY_LIMIT);
    expect(late.store.getState().history.at(-1)!.id).toBe(listed[2].id);
  });
});

describe('callOrToast', () => {
  it.each<[CommandName, unknown]>([
    ['remove_item', null],
    ['dialog.message', false],
    ['clear_history', 0],
    ['choose_folder', ''],
  ])('hands back the reply of %s, %j, unchanged without a toast', async (name, value) => {
    const shell = createFakeShell();
    const toasts = createToasts();
    shell.auto(name, () => value as never);
    await expect(callOrToast(createBridge(shell.handler), toasts, name as 'list_items')).resolves.toBe(value);
    expect(toasts.list()).toEqual([]);
  });

  it('gives undefined after an error toast with the text as it came', async () => {
    const shell = createFakeShell();
    const toasts = createToasts();
    shell.auto('set_settings', () => {
      throw 'Cannot use this folder: Permission denied (os error 13)';
    });
    const settings = { output_dir: '/root', max_concurrent: 1 };
    await expect(
      callOrToast(createBridge(shell.handler), toasts, 'set_settings', { settings }),
    ).resolves.toBeUndefined();
    expect(toasts.list().map((t) => [t.kind, t.text])).toEqual([
      ['error', 'Cannot use this folder: Permission denied (os error 13)'],
    ]);
  });
});
