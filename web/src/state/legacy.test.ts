import { describe, expect, it, vi } from 'vitest';
import { createBridge } from '../bridge';
import { createFakeShell, settle } from '../test-support/fake-shell';
import { createLegacyImport, HISTORY_KEY, SETTINGS_KEY, type StorageSource } from './legacy';

const HISTORY = '[{"id":"1","url":"https://youtu.be/a"}]';

function memoryStorage(entries: Record<string, string>) {
  const map = new Map(Object.entries(entries));
  const storage = {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: vi.fn((k: string, v: string) => void map.set(k, v)),
    removeItem: vi.fn((k: string) => void map.delete(k)),
  } as unknown as Storage;
  return { storage, map, source: (() => storage) as StorageSource };
}

async function handOver(entries: Record<string, string>, reply: { ok: boolean } | { err: string }) {
  const shell = createFakeShell();
  const mem = memoryStorage(entries);
  const run = createLegacyImport(createBridge(shell.handler), mem.source);
  const outcome = run().then(
    () => 'resolved',
    (e: unknown) => e,
  );
  await settle();
  const sent = shell.sent('import_legacy');
  if (sent.length > 0) {
    const call = shell.take('import_legacy');
    if ('ok' in reply) call.ok(reply.ok);
    else call.err(reply.err);
  }
  return { sent, outcome: await outcome, ...mem };
}

describe('legacy hand-over', () => {
  it('makes no call when neither key is stored', async () => {
    const { sent, outcome } = await handOver({}, { ok: true });
    expect(sent).toEqual([]);
    expect(outcome).toBe('resolved');
  });

  it('sends the raw texts under their own keys, history first', async () => {
    const { sent } = await handOver({ [SETTINGS_KEY]: '{"apiKey":"k"}', [HISTORY_KEY]: HISTORY }, { ok: true });
    expect(sent).toEqual([
      { json: JSON.stringify({ zuv_download_history: HISTORY, zuv_desktop_settings: '{"apiKey":"k"}' }) },
    ]);
  });

  it('sends the settings alone when only they are stored, also when they do not parse', async () => {
    const { sent } = await handOver({ [SETTINGS_KEY]: 'not json' }, { ok: false });
    expect(sent).toEqual([{ json: '{"zuv_desktop_settings":"not json"}' }]);
  });

  it('removes both keys after a true reply', async () => {
    const { map } = await handOver({ [HISTORY_KEY]: HISTORY, [SETTINGS_KEY]: '{}' }, { ok: true });
    expect([...map.keys()]).toEqual([]);
  });

  it.each<[string, string | undefined, string | null]>([
    ['with apiKey', '{"apiKey":"secret","theme":"dark"}', '{"theme":"dark"}'],
    ['with deviceId', '{"deviceId":"d1","apiKey":"","theme":"dark"}', '{"theme":"dark"}'],
    ['with neither', '{"theme":"dark","apiKey":""}', null],
    ['unparseable', '{"apiKey":', null],
    ['not an object', '"apiKey"', null],
    ['absent', undefined, null],
  ])('after a false reply, settings %s', async (_, settings, rewritten) => {
    const entries: Record<string, string> = { [HISTORY_KEY]: HISTORY };
    if (settings !== undefined) entries[SETTINGS_KEY] = settings;
    const { map, storage, outcome } = await handOver(entries, { ok: false });
    expect(outcome).toBe('resolved');
    expect(storage.removeItem).not.toHaveBeenCalled();
    expect(map.get(HISTORY_KEY)).toBe(HISTORY);
    if (rewritten === null) {
      expect(storage.setItem).not.toHaveBeenCalled();
      expect(map.get(SETTINGS_KEY)).toBe(settings);
    } else {
      expect(map.get(SETTINGS_KEY)).toBe(rewritten);
    }
  });

  it('leaves storage as it was when the call fails, and rejects with the text', async () => {
    const { map, outcome, storage } = await handOver(
      { [HISTORY_KEY]: HISTORY, [SETTINGS_KEY]: '{"apiKey":"k"}' },
      {
        err: 'database error: disk full',
      },
    );
    expect(outcome).toBe('database error: disk full');
    expect(Object.fromEntries(map)).toEqual({ [HISTORY_KEY]: HISTORY, [SETTINGS_KEY]: '{"apiKey":"k"}' });
    expect(storage.setItem).not.toHaveBeenCalled();
  });

  it.each<[string, StorageSource]>([
    [
      'storage that cannot be reached',
      () => {
        throw new DOMException('denied', 'SecurityError');
      },
    ],
    [
      'storage whose reads throw',
      () =>
        ({
          getItem: () => {
            throw new Error('broken');
          },
        }) as unknown as Storage,
    ],
    ['no storage at all', () => null],
  ])('reads %s as absent', async (_, source) => {
    const shell = createFakeShell();
    await expect(createLegacyImport(createBridge(shell.handler), source)()).resolves.toBeUndefined();
    expect(shell.log).toEqual([]);
  });

  it('does the work once per page load and gives every caller the same outcome', async () => {
    const shell = createFakeShell();
    shell.auto('import_legacy', () => {
      throw 'store busy';
    });
    const run = createLegacyImport(createBridge(shell.handler), memoryStorage({ [HISTORY_KEY]: HISTORY }).source);
    await expect(run()).rejects.toBe('store busy');
    await expect(run()).rejects.toBe('store busy');
    expect(shell.sent('import_legacy')).toHaveLength(1);
  });
});
