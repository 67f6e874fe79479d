// A stand-in for the shell, for `npm run dev` in a browser, the end-to-end pass and the page's benchmark:
// it answers the same JSON texts as the program's window and plays downloads and recordings with made-up
// progress. It takes the place of the window's script-message handler (install.ts), so the page runs over
// its ordinary bridge as in the window. Where it refuses as the program does, it gives the program's texts
// (contract/texts.json). None of it is part of the built page.

import { list_limit } from '../../../contract/limits.json';
import texts from '../../../contract/texts.json';
import type { MessageHandler } from '../bridge';
import { clampConcurrent, DEFAULT_CONCURRENT } from '../limits';
import { detectPlatform } from '../platforms';
import {
  AUDIO_FORMATS,
  isActive,
  QUALITIES,
  type ArgsOf,
  type CommandName,
  type Item,
  type Kind,
  type Progress,
  type ResultOf,
  type Settings,
} from '../types';
import samples from './samples.json';

export interface StandInOptions {
  /** The simulation advances only when step() is called (tests); otherwise on its own timer. */
  manual?: boolean;
  /** Milliseconds between two steps of the simulation when it runs on its own. */
  tickMs?: number;
  /** Milliseconds a reply takes when the simulation runs on its own. */
  replyDelayMs?: number;
  now?: () => number;
  /** A history of this many finished downloads in place of the sample history, each of the same age. */
  history?: number;
  /** The age of each item of that history, in hours (48 unless given). */
  historyAgeHours?: number;
  /** Commands whose first call is answered at once but whose reply waits until release() lets it go. */
  holdFirst?: CommandName[];
}

export interface StandInShell extends MessageHandler {
  /** Moves every queued and running job one step on. */
  step(): void;
  /**
   * For the page's benchmark, one event a call: the newest finished item runs again, then at the next call
   * it ends as done, so it leaves the history and joins it again while the history keeps its length.
   */
  cycle(): void;
  /** Lets the held reply of a command go to the page. */
  release(cmd: CommandName): void;
}

const MiB = 1024 * 1024;

interface Job {
  item: Item;
  tick: number;
  total: number | null;
  downloaded: number;
}

type Sample = Partial<Item> & Pick<Item, 'source_url' | 'kind' | 'quality'> & { hoursAgo: number; picture?: number };

const PALETTES = [
  ['#7c3aed', '#06b6d4'],
  ['#e11d48', '#facc15'],
  ['#10b981', '#0ea5e9'],
  ['#f97316', '#db2777'],
];

function thumbnailFor(seed: number, live: boolean): string {
  const [a, b] = PALETTES[seed % PALETTES.length];
  const mark = live
    ? '<circle cx="160" cy="90" r="22" fill="#fff"/><circle cx="160" cy="90" r="10" fill="#e11d48"/>'
    : '<path d="M145 65 L185 90 L145 115 Z" fill="#fff"/>';
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 180">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs>` +
    `<rect width="320" height="180" fill="url(#g)"/>` +
    `<circle cx="60" cy="150" r="70" fill="#fff" fill-opacity=".15"/>` +
    `<circle cx="280" cy="30" r="50" fill="#000" fill-opacity=".12"/>${mark}</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

function hash(text: string): number {
  let h = 0;
  for (const c of text) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return h;
}

function pageUrl(url: unknown): string {
  const link = typeof url === 'string' ? url.trim() : '';
  try {
    const parsed = new URL(link);
    if (parsed.protocol === 'http:' || parsed.protocol === 'https:') return link;
  } catch {
    // refused below
  }
  throw texts.bad_link;
}

export function createStandInShell(options: StandInOptions = {}): StandInShell {
  const now = options.now ?? (() => Date.now());
  const replyDelay = options.manual ? 0 : (options.replyDelayMs ?? 250);
  // The link preview takes a little longer, as the service's answer does.
  const delayOf = (text: string) => (text.includes('"cmd":"video_info"') ? 3 * replyDelay : replyDelay);
  const items = new Map<string, Item>();
  const jobs = new Map<string, Job>();
  const queue: string[] = [];
  const listened = new Map<string, number>();
  let settings: Settings = { output_dir: '/home/user/Downloads/ZUV_Downloads', max_concurrent: DEFAULT_CONCURRENT };
  let lastId = 0;
  let nextListener = 1;
  let pendingEvents: { event: string; payload: unknown }[] = [];

  const newId = (): string => {
    lastId = Math.max(lastId + 1, now());
    return lastId.toString(16);
  };

  const deliver = (event: string, payload: unknown) => {
    if (!listened.get(event)) return;
    if (pendingEvents.length === 0) {
      queueMicrotask(() => {
        const batch = pendingEvents;
        pendingEvents = [];
        globalThis.__zuvDeliver?.(JSON.stringify(batch));
      });
    }
    pendingEvents.push({ event, payload });
  };

  // As in the program, every event's copy carries the time it was sent as its updated_at.
  const save = (item: Item, progress: Progress | null = null) => {
    items.set(item.id, item);
    deliver('download-progress', { item: { ...item, updated_at: now() }, progress });
  };

  const change = (item: Item, fields: Partial<Item>): Item => ({ ...item, ...fields, updated_at: now() });

  const newItem = (fields: Partial<Item> & Pick<Item, 'source_url' | 'kind' | 'quality'>, time = now()): Item => ({
    id: newId(),
    title: '',
    author: '',
    thumbnail: '',
    platform: '',
    status: 'queued',
    file_path: null,
    size_bytes: null,
    error: null,
    created_at: time,
    updated_at: time,
    ...fields,
  });

  const seed = (hoursAgo: number, fields: Partial<Item> & Pick<Item, 'source_url' | 'kind' | 'quality'>) => {
    const item = newItem(fields, now() - hoursAgo * 3600_000);
    items.set(item.id, item);
  };
  if (options.history === undefined) {
    for (const { hoursAgo, picture, ...fields } of samples.history as Sample[]) {
      const done = fields.status === 'done';
      seed(hoursAgo, {
        ...fields,
        thumbnail: picture === undefined ? '' : thumbnailFor(picture, false),
        file_path: done ? `${settings.output_dir}/${fields.title}.mp4` : null,
      });
    }
  } else {
    // A long history of finished downloads, all of the same age, oldest first.
    for (let n = 0; n < options.history; n++) {
      const title = `${samples.titles[n % samples.titles.length]} (${n + 1})`;
      seed(options.historyAgeHours ?? 48, {
        source_url: `https://www.youtube.com/watch?v=history-${n + 1}`,
        title,
        author: samples.author,
        thumbnail: thumbnailFor(n, false),
        platform: 'youtube',
        kind: 'video',
        quality: '720',
        status: 'done',
        file_path: `${settings.output_dir}/${title}.mp4`,
        size_bytes: (40 + (n % 200)) * MiB,
      });
    }
  }

  const finish = (job: Job, fields: Partial<Item>) => {
    jobs.delete(job.item.id);
    save(change(job.item, fields));
  };

  const finishDone = (job: Job) => {
    const ext = job.item.kind === 'audio' ? job.item.quality : 'mp4';
    finish(job, {
      status: 'done',
      file_path: `${settings.output_dir}/${job.item.title || 'download'}.${ext}`,
      size_bytes: job.downloaded,
      error: null,
    });
  };

  const advance = (job: Job) => {
    const { item } = job;
    const t = job.tick++;
    const report = (phase: Progress['phase'], speed = 0, elapsed: number | null = null) =>
      save(item, { phase, downloaded: job.downloaded, total: job.total, speed_bps: speed, elapsed_secs: elapsed });
    if (item.kind === 'live') {
      if (t === 0) return report('connecting');
      job.downloaded += 3 * MiB;
      return report('recording', 1536 * 1024, (t - 1) * 2);
    }
    if (t === 0) return report('preparing');
    if (t === 1) return report('connecting');
    const steps = 6;
    if (t < 2 + steps) {
      if (item.source_url.includes('fail') && t === 4) {
        return finish(job, { status: 'failed', error: 'download failed: HTTP 403 Forbidden' });
      }
      job.total ??= (item.kind === 'audio' ? 9 : 240) * MiB;
      job.downloaded = Math.round((job.total * (t - 1)) / steps);
      return report(item.kind === 'video' && t === 1 + steps ? 'audio' : 'downloading', 4 * MiB);
    }
    if (t === 2 + steps) return report('processing');
    finishDone(job);
  };

  const pump = () => {
    const running = [...jobs.values()].filter((j) => j.item.status === 'running' && j.item.kind !== 'live');
    let free = settings.max_concurrent - running.length;
    while (free > 0 && queue.length > 0) {
      const id = queue.shift()!;
      const job = jobs.get(id);
      if (!job) continue;
      job.item = change(job.item, { status: 'running' });
      save(job.item);
      free--;
    }
  };

  const admit = (item: Item): Item => {
    const job: Job = { item, tick: 0, total: null, downloaded: 0 };
    jobs.set(item.id, job);
    save(item);
    if (item.kind === 'live') {
      job.item = change(item, { status: 'running' });
      save(job.item);
    } else {
      queue.push(item.id);
      pump();
    }
    return item;
  };

  const stop = (id: string) => {
    const job = jobs.get(id);
    if (!job) return;
    const q = queue.indexOf(id);
    if (q >= 0) queue.splice(q, 1);
    // A stopped recording keeps what it recorded; a stopped download is cancelled.
    if (job.item.kind === 'live' && job.downloaded > 0) finishDone(job);
    else finish(job, { status: 'canceled' });
    pump();
  };

  const requireItem = (id: unknown): Item => {
    const item = typeof id === 'string' ? items.get(id) : undefined;
    if (!item) throw texts.not_listed;
    return item;
  };

  const fileOf = (id: unknown): string => {
    const item = requireItem(id);
    if (!item.file_path) throw texts.file_gone;
    return item.file_path;
  };

  const qualities: Record<Kind, readonly string[]> = { video: QUALITIES, audio: AUDIO_FORMATS, live: ['live'] };
  const commands = {
    video_info({ url }) {
      const link = pageUrl(url);
      const h = hash(link);
      const live = /live/i.test(link);
      const platform = detectPlatform(link).slug;
      return {
        title: samples.titles[h % samples.titles.length],
        author: h % 3 === 0 ? null : samples.author,
        thumbnail: thumbnailFor(h, live),
        platform,
        is_live: live,
      };
    },
    start({ item: n }) {
      pageUrl(n.url);
      if (!qualities[n.kind]?.includes(n.quality)) throw texts.unknown_quality + n.quality;
      return admit(
        newItem({
          source_url: n.url,
          title: n.title ?? '',
          author: n.author ?? '',
          thumbnail: n.thumbnail ?? '',
          platform: n.platform ?? '',
          kind: n.kind,
          quality: n.quality,
        }),
      );
    },
    stop({ id }) {
      stop(String(id));
      return null;
    },
    retry({ id }) {
      const item = requireItem(id);
      if (isActive(item)) throw texts.already_running;
      return admit(change(item, { status: 'queued', file_path: null, size_bytes: null, error: null }));
    },
    remove_item({ id }) {
      stop(String(id));
      items.delete(String(id));
      return null;
    },
    list_items: () => [...items.values()].sort((a, b) => b.created_at - a.created_at).slice(0, list_limit),
    clear_history() {
      const removed: string[] = [];
      for (const [id, item] of items) {
        if (!isActive(item)) {
          items.delete(id);
          removed.push(id);
        }
      }
      return removed;
    },
    get_settings: () => settings,
    set_settings({ settings: next }) {
      if (!next.output_dir.startsWith('/')) throw texts.need_full_path;
      settings = { output_dir: next.output_dir, max_concurrent: clampConcurrent(next.max_concurrent) };
      pump();
      return settings;
    },
    import_legacy: () => true,
    open_file: ({ id }) => (fileOf(id), null),
    open_folder: ({ id }) => (id === undefined || id === null ? null : (fileOf(id), null)),
    choose_folder: () => '/home/user/Videos',
    'dialog.message'({ message, buttons }) {
      if (typeof window === 'undefined' || typeof window.confirm !== 'function') return true;
      if (buttons === 'yes_no') return window.confirm(String(message));
      window.alert(String(message));
      return true;
    },
    'event.listen'({ event }) {
      const name = String(event);
      listened.set(name, (listened.get(name) ?? 0) + 1);
      return nextListener++;
    },
    'event.unlisten'({ event }) {
      const name = String(event);
      listened.set(name, Math.max(0, (listened.get(name) ?? 0) - 1));
      return null;
    },
    'event.emit'({ event, payload }) {
      deliver(String(event), payload);
      return null;
    },
    'event.emit_to'({ event, payload }) {
      deliver(String(event), payload);
      return null;
    },
    'opener.open_url': () => null,
    'process.restart': () => null,
    'resources.close': () => null,
    'updater.check': () => null,
    'updater.download': () => null,
    'updater.install': () => null,
    'updater.download_and_install': () => null,
  } satisfies { [K in CommandName]: (args: ArgsOf<K>) => ResultOf<K> };

  const answer = (text: string): string => {
    try {
      const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
      if (!Object.hasOwn(commands, cmd)) return JSON.stringify({ err: `Unknown command: ${cmd}` });
      // The arguments as they came: the program checks their types, the stand-in trusts them.
      const command = commands[cmd as CommandName] as (args: unknown) => unknown;
      return JSON.stringify({ ok: command(args ?? {}) ?? null });
    } catch (e) {
      return JSON.stringify({ err: typeof e === 'string' ? e : String(e) });
    }
  };

  const step = () => {
    for (const job of [...jobs.values()]) if (job.item.status === 'running') advance(job);
    pump();
  };

  let cycled: Item | null = null;
  const cycle = () => {
    if (cycled) {
      save(change(cycled, { status: 'done' }));
      cycled = null;
      return;
    }
    const newest = [...items.values()].filter((i) => !isActive(i)).sort((a, b) => b.created_at - a.created_at)[0];
    if (!newest) return;
    cycled = change(newest, { status: 'running' });
    save(cycled, { phase: 'downloading', downloaded: 0, total: null, speed_bps: 0, elapsed_secs: null });
  };

  if (!options.manual) setInterval(step, options.tickMs ?? 700);

  const toHold = new Set(options.holdFirst ?? []);
  const held = new Map<CommandName, () => void>();

  return {
    step,
    cycle,
    release(cmd) {
      held.get(cmd)?.();
      held.delete(cmd);
    },
    postMessage(text) {
      const reply = answer(text);
      if (toHold.size > 0) {
        const { cmd } = JSON.parse(text) as { cmd: CommandName };
        if (toHold.delete(cmd)) return new Promise((resolve) => held.set(cmd, () => resolve(reply)));
      }
      const delay = delayOf(text);
      return delay > 0 ? new Promise((resolve) => setTimeout(() => resolve(reply), delay)) : Promise.resolve(reply);
    },
  };
}
