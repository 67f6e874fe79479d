import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createToasts } from './toasts';

describe('toasts', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('takes an error toast away after four seconds and keeps a loading toast', () => {
    const toasts = createToasts();
    toasts.loading('Downloading version 2.0.0…', 'update');
    toasts.error('boom');
    vi.advanceTimersByTime(3999);
    expect(toasts.list().map((t) => t.text)).toEqual(['Downloading version 2.0.0…', 'boom']);
    vi.advanceTimersByTime(1);
    expect(toasts.list().map((t) => t.text)).toEqual(['Downloading version 2.0.0…']);
    vi.advanceTimersByTime(60_000);
    expect(toasts.list()).toHaveLength(1);
  });

  it('replaces a toast of the same id in place, and the replacement gets its own lifetime', () => {
    const toasts = createToasts({ errorMs: 100 });
    toasts.error('first');
    toasts.loading('loading', 'update');
    toasts.error('last');
    vi.advanceTimersByTime(50);
    toasts.error('failed', 'update');
    expect(toasts.list().map((t) => t.text)).toEqual(['first', 'failed', 'last']);
    vi.advanceTimersByTime(50);
    expect(toasts.list().map((t) => t.text)).toEqual(['failed']);
    vi.advanceTimersByTime(50);
    expect(toasts.list()).toEqual([]);
  });

  it("shows a repeated text once: the repeat takes the earlier copy's place with a new lifetime", () => {
    const toasts = createToasts({ errorMs: 100 });
    toasts.error('Choose a full folder path.');
    toasts.error('other');
    vi.advanceTimersByTime(60);
    toasts.error('Choose a full folder path.');
    toasts.error('Choose a full folder path.');
    expect(toasts.list().map((t) => t.text)).toEqual(['Choose a full folder path.', 'other']);
    vi.advanceTimersByTime(40);
    expect(toasts.list().map((t) => t.text)).toEqual(['Choose a full folder path.']);
    vi.advanceTimersByTime(60);
    expect(toasts.list()).toEqual([]);
  });

  it('keeps a loading toast that replaced an error toast', () => {
    const toasts = createToasts({ errorMs: 100 });
    toasts.error('old', 'x');
    toasts.loading('new', 'x');
    vi.advanceTimersByTime(1000);
    expect(toasts.list()).toEqual([{ id: 'x', kind: 'loading', text: 'new' }]);
  });

  it('tells subscribers of every change', () => {
    const toasts = createToasts({ errorMs: 100 });
    const seen = vi.fn();
    toasts.subscribe(seen);
    toasts.error('a');
    vi.advanceTimersByTime(100);
    expect(seen).toHaveBeenCalledTimes(2);
  });

  it('shows at most three: a new one pushes the oldest out, whose timer goes with it', () => {
    const toasts = createToasts({ errorMs: 100 });
    for (const text of ['1', '2', '3']) toasts.error(text);
    vi.advanceTimersByTime(60);
    toasts.error('4');
    toasts.loading('5', 'update');
    expect(toasts.list().map((t) => t.text)).toEqual(['3', '4', '5']);
    toasts.error('5 failed', 'update');
    expect(toasts.list().map((t) => t.text)).toEqual(['3', '4', '5 failed']);
    expect(vi.getTimerCount()).toBe(3);
    vi.advanceTimersByTime(40);
    expect(toasts.list().map((t) => t.text)).toEqual(['4', '5 failed']);
  });

  it('dismisses a toast at once, with its timer', () => {
    const toasts = createToasts();
    const id = toasts.error('gone');
    toasts.error('stays');
    toasts.dismiss(id);
    expect(toasts.list().map((t) => t.text)).toEqual(['stays']);
    expect(vi.getTimerCount()).toBe(1);
  });
});
