// A shell for tests: it records every command the page sends and holds each reply until the test
// releases it, unless the test set an automatic answer for that command.

import type { MessageHandler } from '../bridge';
import type { ArgsOf, CommandName, EventName, Events, Item, Preview, Progress, ResultOf } from '../types';

export interface PendingCall<K extends CommandName> {
  cmd: K;
  args: ArgsOf<K>;
  ok(value: ResultOf<K>): void;
  err(text: string): void;
}

/** One event as the shell delivers it. */
export type Delivery = { [E in EventName]: { event: E; payload: Events[E] } }[EventName];

export interface FakeShell {
  handler: MessageHandler;
  /** Every command sent, in order. */
  log: { cmd: CommandName; args: unknown }[];
  /** Answers every later call of a command at once, with a value or, for a thrown text, a failure. */
  auto<K extends CommandName>(cmd: K, answer: (args: ArgsOf<K>) => ResultOf<K>): void;
  /** Takes the oldest call of a command that waits for its reply. */
  take<K extends CommandName>(cmd: K): PendingCall<K>;
  waiting(cmd: CommandName): boolean;
  /** Delivers events as the shell does, in one batch. */
  emit(...events: Delivery[]): void;
  sent<K extends CommandName>(cmd: K): ArgsOf<K>[];
}

type AnyPending = PendingCall<CommandName>;

export function createFakeShell(): FakeShell {
  const pending: AnyPending[] = [];
  const log: FakeShell['log'] = [];
  const answers = new Map<CommandName, (args: never) => unknown>();
  return {
    handler: {
      postMessage(text) {
        const { cmd, args } = JSON.parse(text) as { cmd: CommandName; args: never };
        log.push({ cmd, args });
        const answer = answers.get(cmd);
        if (answer) {
          try {
            return Promise.resolve(JSON.stringify({ ok: answer(args) ?? null }));
          } catch (e) {
            return Promise.resolve(JSON.stringify({ err: String(e) }));
          }
        }
        return new Promise((resolve) =>
          pending.push({
            cmd,
            args,
            ok: (value) => resolve(JSON.stringify({ ok: value })),
            err: (t) => resolve(JSON.stringify({ err: t })),
          }),
        );
      },
    },
    log,
    auto: (cmd, answer) => void answers.set(cmd, answer as (args: never) => unknown),
    take<K extends CommandName>(cmd: K) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no call of ${cmd} waits; sent: ${log.map((l) => l.cmd).join(', ')}`);
      return pending.splice(i, 1)[0] as unknown as PendingCall<K>;
    },
    waiting: (cmd) => pending.some((p) => p.cmd === cmd),
    emit: (...events) => globalThis.__zuvDeliver!(JSON.stringify(events)),
    sent: <K extends CommandName>(cmd: K) => log.filter((l) => l.cmd === cmd).map((l) => l.args as ArgsOf<K>),
  };
}

/** Lets every pending promise chain run to its end. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

let clock = 1_700_000_000_000;

export function makeItem(fields: Partial<Item> = {}): Item {
  clock += 1000;
  return {
    id: (clock / 1000).toString(16),
    source_url: 'https://www.youtube.com/watch?v=abc',
    title: 'A title',
    author: 'An author',
    thumbnail: '',
    platform: 'youtube',
    kind: 'video',
    quality: 'max',
    status: 'done',
    file_path: null,
    size_bytes: null,
    error: null,
    created_at: clock,
    updated_at: clock,
    ...fields,
  };
}

/** A download's progress report, downloading with nothing received unless told otherwise. */
export const makeProgress = (fields: Partial<Progress> = {}): Progress => ({
  phase: 'downloading',
  downloaded: 0,
  total: null,
  speed_bps: 0,
  elapsed_secs: null,
  ...fields,
});

/** A preview of a YouTube link that is not live. */
export const makePreview = (fields: Partial<Preview> = {}): Preview => ({
  url: 'https://youtu.be/a',
  title: 'T',
  author: null,
  thumbnail: null,
  platform: 'youtube',
  is_live: false,
  ...fields,
});
