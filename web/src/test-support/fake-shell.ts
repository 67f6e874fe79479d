// A shell for tests: it records every command the page sends and holds each reply until the test
// releases it, unless the test set an automatic answer for that command.

import type { MessageHandler } from '../bridge';
import type { Item } from '../types';

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown>;
  ok(value: unknown): void;
  err(text: string): void;
}

export interface FakeShell {
  handler: MessageHandler;
  /** Every command sent, in order. */
  log: { cmd: string; args: Record<string, unknown> }[];
  /** Answers every later call of a command at once, with a value or, for a thrown text, a failure. */
  auto(cmd: string, answer: (args: Record<string, unknown>) => unknown): void;
  /** Takes the oldest call of a command that waits for its reply. */
  take(cmd: string): PendingCall;
  waiting(cmd: string): boolean;
  /** Delivers events as the shell does, in one batch. */
  emit(...events: { event: string; payload: unknown }[]): void;
  sent(cmd: string): Record<string, unknown>[];
}

export function createFakeShell(): FakeShell {
  const pending: PendingCall[] = [];
  const log: FakeShell['log'] = [];
  const answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  return {
    handler: {
      postMessage(text) {
        const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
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
    auto: (cmd, answer) => void answers.set(cmd, answer),
    take(cmd) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no call of ${cmd} waits; sent: ${log.map((l) => l.cmd).join(', ')}`);
      return pending.splice(i, 1)[0];
    },
    waiting: (cmd) => pending.some((p) => p.cmd === cmd),
    emit: (...events) => globalThis.__zuvDeliver!(JSON.stringify(events)),
    sent: (cmd) => log.filter((l) => l.cmd === cmd).map((l) => l.args),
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
