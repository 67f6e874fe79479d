import { screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { reportCrashReload, startPage } from './page';
import { NO_SHELL, RELOADED_AFTER_CRASH } from './texts';
import { createToasts } from './toasts';

describe('a page load after a crash', () => {
  it.each<[string, boolean]>([
    ['?reloaded=crash', true],
    ['', false],
    ['?reloaded=other', false],
    ['?reloaded=crash&then=more', false],
    ['?x=1', false],
  ])('with the query %j says so: %s', (search, said) => {
    const toasts = createToasts();
    const replace = vi.fn();
    reportCrashReload({ search, replace }, toasts);
    expect(toasts.list().map((t) => [t.kind, t.text])).toEqual(said ? [['error', RELOADED_AFTER_CRASH]] : []);
    expect(replace.mock.calls).toEqual(said ? [['/']] : []);
  });
});

describe('a page without the program', () => {
  it('says so and makes no bridge', () => {
    delete globalThis.__zuvDeliver;
    const root = document.createElement('div');
    document.body.append(root);
    startPage(root, null, () => null, { search: '', replace: () => {} });
    expect(screen.getByRole('alert').textContent).toBe(NO_SHELL);
    expect(globalThis.__zuvDeliver).toBeUndefined();
    root.remove();
  });
});
