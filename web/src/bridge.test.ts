import { describe, expect, it, vi } from 'vitest';
import { createBridge, type MessageHandler } from './bridge';
import { createFakeShell, makeItem, settle } from './test-support/fake-shell';
import type { CommandName, Update } from './types';

const update = (title: string): Update => ({ item: makeItem({ title }), progress: null });
const titles = (seen: Update[]) => seen.map((u) => u.item.title);

const replying = (reply: unknown): MessageHandler => ({ postMessage: vi.fn(() => Promise.resolve(reply)) });

describe('call', () => {
  it('sends one JSON text with the command and its arguments', async () => {
    const handler = replying('{"ok":null}');
    await createBridge(handler).call('open_folder', { id: 'a1' });
    expect(handler.postMessage).toHaveBeenCalledWith('{"cmd":"open_folder","args":{"id":"a1"}}');
  });

  it('sends an empty argument object when none is given', async () => {
    const handler = replying('{"ok":[]}');
    await createBridge(handler).call('list_items');
    expect(handler.postMessage).toHaveBeenCalledWith('{"cmd":"list_items","args":{}}');
  });

  it.each<[CommandName, unknown]>([
    ['remove_item', null],
    ['dialog.message', false],
    ['clear_history', []],
    ['choose_folder', ''],
    ['list_items', []],
    ['get_settings', { output_dir: '/x', max_concurrent: 3 }],
  ])('%s resolves with the value %j', async (name, value) => {
    const bridge = createBridge(replying(JSON.stringify({ ok: value })));
    await expect(bridge.call(name as 'list_items')).resolves.toEqual(value);
  });

  it('rejects with the plain failure text', async () => {
    const failure = await createBridge(replying('{"err":"This item is no longer in the list."}'))
      .call('retry', { id: 'a' })
      .catch((e: unknown) => e);
    expect(failure).toBe('This item is no longer in the list.');
  });

  it.each([
    ['a reply that is not JSON', replying('nonsense'), /not JSON: nonsense/],
    ['a reply that is not text', replying(42), /not text: 42/],
    ['a reply of another shape', replying('{"value":1}'), /unknown shape/],
    ['a refused message', { postMessage: () => Promise.reject(new Error('handler gone')) }, /^handler gone$/],
  ])('turns %s into a text failure', async (_, handler, text) => {
    const failure = await createBridge(handler)
      .call('list_items')
      .catch((e: unknown) => e);
    expect(typeof failure).toBe('string');
    expect(failure).toMatch(text);
  });
});

describe('events', () => {
  it('hands events delivered before the confirmation to the new listener, in batch order', async () => {
    const shell = createFakeShell();
    const bridge = createBridge(shell.handler);
    const seen: Update[] = [];
    const listening = bridge.listen('download-progress', (p) => seen.push(p));
    await settle();
    expect(shell.sent('event.listen')).toEqual([{ event: 'download-progress' }]);
    // A batch as the shell writes it, with an event of a name nobody listens to between the two.
    globalThis.__zuvDeliver!(
      JSON.stringify([
        { event: 'download-progress', payload: update('1') },
        { event: 'other', payload: 'x' },
        { event: 'download-progress', payload: update('2') },
      ]),
    );
    shell.take('event.listen').ok(7);
    await expect(listening).resolves.toBe(7);
    shell.emit({ event: 'download-progress', payload: update('3') });
    expect(titles(seen)).toEqual(['1', '2', '3']);
  });

  it('stops delivering after unlisten and tells the shell the id', async () => {
    const shell = createFakeShell();
    shell.auto('event.listen', () => 4);
    shell.auto('event.unlisten', () => null);
    const bridge = createBridge(shell.handler);
    const seen: Update[] = [];
    const id = await bridge.listen('download-progress', (p) => seen.push(p));
    await bridge.unlisten('download-progress', id);
    shell.emit({ event: 'download-progress', payload: update('1') });
    expect(seen).toEqual([]);
    expect(shell.sent('event.unlisten')).toEqual([{ event: 'download-progress', id: 4 }]);
  });

  it('drops the handler when the shell refuses the listener', async () => {
    const shell = createFakeShell();
    shell.auto('event.listen', () => {
      throw 'not allowed';
    });
    const bridge = createBridge(shell.handler);
    const seen: Update[] = [];
    await expect(bridge.listen('download-progress', (p) => seen.push(p))).rejects.toBe('not allowed');
    shell.emit({ event: 'download-progress', payload: update('1') });
    expect(seen).toEqual([]);
  });

  it('keeps delivering a batch when one listener throws', async () => {
    const shell = createFakeShell();
    shell.auto('event.listen', () => 1);
    const bridge = createBridge(shell.handler);
    const seen: Update[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await bridge.listen('download-progress', () => {
      throw new Error('bad listener');
    });
    await bridge.listen('download-progress', (p) => seen.push(p));
    shell.emit(
      { event: 'download-progress', payload: update('1') },
      { event: 'download-progress', payload: update('2') },
    );
    expect(titles(seen)).toEqual(['1', '2']);
    expect(error).toHaveBeenCalledTimes(2);
  });
});
