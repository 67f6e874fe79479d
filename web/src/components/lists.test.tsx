import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { statusLine } from '../format';
import { makeItem, makePreview, makeProgress } from '../test-support/fake-shell';
import { ACTIVE_LIST, FORMAT_TEXTS, FORMATS, HISTORY_LIST, QUALITY_TEXTS, SAVE_OPTIONS } from '../texts';
import type { Item, Progress, Status } from '../types';
import { ActiveList } from './ActiveList';
import { HistoryList } from './HistoryList';
import { SaveOptionsCard } from './SaveOptionsCard';
import { Thumbnail } from './Thumbnail';

describe('active rows', () => {
  const MiB = 1024 * 1024;
  const live: Partial<Item> = { kind: 'live', quality: 'live' };
  // The bar of each kind of row; what the status line says is statusLine's own table.
  it.each<[string, Partial<Item>, Progress | null, { value: string | null; width: string; pulse: boolean }]>([
    [
      'queued, with an old progress',
      { status: 'queued' },
      makeProgress({ downloaded: 5, total: 10 }),
      { value: null, width: '0%', pulse: false },
    ],
    ['running without progress', {}, null, { value: null, width: '100%', pulse: true }],
    [
      'downloading with a total',
      {},
      makeProgress({ downloaded: 42 * MiB, total: 100 * MiB }),
      { value: '42', width: '42%', pulse: false },
    ],
    [
      'past its total',
      {},
      makeProgress({ downloaded: 150, total: 100 }),
      { value: '100', width: '100%', pulse: false },
    ],
    [
      'live, even with a total',
      live,
      makeProgress({ phase: 'recording', downloaded: 3, total: 4 }),
      { value: null, width: '100%', pulse: true },
    ],
  ])('%s', (_, fields, p, expected) => {
    const item = makeItem({ status: 'running', ...fields });
    render(<ActiveList items={[item]} progress={new Map([[item.id, p]])} onStop={() => {}} />);
    const { label, line } = statusLine(item, p);
    const bar = screen.getByRole('progressbar', { name: label });
    expect(bar.getAttribute('aria-valuenow')).toBe(expected.value);
    const fill = bar.firstElementChild as HTMLElement;
    expect(fill.style.width).toBe(expected.width);
    expect(fill.classList.contains('pulse')).toBe(expected.pulse);
    expect(fill.classList.contains('bar-live')).toBe(item.kind === 'live');
    expect(document.querySelector('.status-line')!.textContent).toBe(line);
    expect(document.querySelector('li')!.classList.contains('row-live')).toBe(item.kind === 'live');
  });

  it('stop a recording or cancel a download by id', () => {
    const onStop = vi.fn();
    const live = makeItem({ status: 'running', kind: 'live', quality: 'live' });
    const video = makeItem({ status: 'queued' });
    render(<ActiveList items={[live, video]} progress={new Map()} onStop={onStop} />);
    fireEvent.click(screen.getByRole('button', { name: ACTIVE_LIST.stopName }));
    fireEvent.click(screen.getByRole('button', { name: ACTIVE_LIST.cancelName }));
    expect(onStop.mock.calls).toEqual([[live.id], [video.id]]);
    expect(screen.getByRole('button', { name: ACTIVE_LIST.stopName }).textContent).toBe(ACTIVE_LIST.stop);
    expect(screen.getByRole('button', { name: ACTIVE_LIST.cancelName }).textContent).toBe(ACTIVE_LIST.cancel);
  });
});

describe('history rows', () => {
  afterEach(() => void vi.useRealTimers());
  const actions = () => ({
    onOpenFile: vi.fn(),
    onOpenFolder: vi.fn(),
    onRetry: vi.fn(),
    onRemove: vi.fn(),
    onClearHistory: vi.fn(),
  });

  it.each<[Status, string | null, string[]]>([
    ['done', '/d/a.mp4', [HISTORY_LIST.play, HISTORY_LIST.folder, HISTORY_LIST.again]],
    ['done', null, [HISTORY_LIST.play, HISTORY_LIST.again]],
    ['failed', '/d/kept.recording', [HISTORY_LIST.folder, HISTORY_LIST.retry]],
    ['failed', null, [HISTORY_LIST.retry]],
    ['canceled', '/d/a.mp4', [HISTORY_LIST.folder, HISTORY_LIST.retry]],
    ['canceled', null, [HISTORY_LIST.retry]],
  ])('%s with file_path %j shows %j', (status, file_path, shown) => {
    const on = actions();
    const item = makeItem({ status, file_path });
    render(<HistoryList items={[item]} {...on} />);
    const buttons = within(screen.getByRole('list')).getAllByRole('button');
    expect(buttons.map((b) => b.textContent || b.getAttribute('aria-label'))).toEqual([...shown, HISTORY_LIST.remove]);
    for (const b of buttons) fireEvent.click(b);
    expect(on.onOpenFile.mock.calls).toEqual(status === 'done' ? [[item.id]] : []);
    expect(on.onOpenFolder.mock.calls).toEqual(file_path ? [[item.id]] : []);
    expect(on.onRetry.mock.calls).toEqual([[item.id]]);
    expect(on.onRemove.mock.calls).toEqual([[item.id]]);
  });

  it('writes a note of a done item in amber and an error in red, with size and age in the footer', () => {
    const now = 1_700_000_000_000;
    vi.useFakeTimers({ now });
    const done = makeItem({ status: 'done', error: 'audio kept as m4a', size_bytes: 1536, updated_at: now - 120_000 });
    const failed = makeItem({ status: 'failed', error: 'download failed: HTTP 403', size_bytes: 0, updated_at: now });
    render(<HistoryList items={[done, failed]} {...actions()} />);
    expect(screen.getByText('audio kept as m4a').className).toContain('item-warning');
    expect(screen.getByText('download failed: HTTP 403').className).toContain('item-error');
    expect([...document.querySelectorAll('.row-meta')].map((m) => m.textContent)).toEqual([
      `1.5 KB · ${FORMATS.minutesAgo(2)}`,
      FORMATS.justNow,
    ]);
  });

  it('move their ages on once a minute while the page is shown, by one timer', () => {
    const now = 1_700_000_000_000;
    vi.useFakeTimers({ now });
    const items = [makeItem({ updated_at: now - 30_000 }), makeItem({ updated_at: now - 3_570_000 })];
    const { unmount } = render(<HistoryList items={items} {...actions()} />);
    const ages = () => [...document.querySelectorAll('.row-meta')].map((m) => m.textContent);
    expect(ages()).toEqual([FORMATS.justNow, FORMATS.minutesAgo(59)]);
    expect(vi.getTimerCount()).toBe(1);
    act(() => void vi.advanceTimersByTime(60_000));
    expect(ages()).toEqual([FORMATS.minutesAgo(1), FORMATS.hoursAgo(1)]);

    // A hidden page keeps no timer, and shows the right ages again as soon as it is seen.
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    expect(vi.getTimerCount()).toBe(0);
    vi.setSystemTime(now + 3 * 3600_000);
    hidden.mockReturnValue(false);
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    expect(ages()).toEqual([FORMATS.hoursAgo(3), FORMATS.hoursAgo(3)]);
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('shows the link as the title of an item without one, with the link as tooltip, and the cut path', () => {
    const item = makeItem({ title: '', source_url: 'https://example.org/v/1', file_path: '/d/a very long name.mp4' });
    render(<HistoryList items={[item]} {...actions()} />);
    const title = screen.getByText('https://example.org/v/1');
    expect(title.getAttribute('title')).toBe('https://example.org/v/1');
    expect(screen.getByText('/d/a very long name.mp4').getAttribute('title')).toBe('/d/a very long name.mp4');
  });

  it('shows the rows the search finds, and says so when it finds none, also to screen readers', () => {
    const items = [
      makeItem({ title: 'Kayak build', author: 'Fjord', platform: 'youtube', source_url: 'https://youtu.be/1' }),
      makeItem({ title: 'Bread', author: 'Lena KAYAKS', platform: 'tiktok', source_url: 'https://tiktok.com/2' }),
      makeItem({ title: 'Other', author: 'y', platform: 'pinterest', source_url: 'https://pin.it/3' }),
    ];
    render(<HistoryList items={items} {...actions()} />);
    const search = screen.getByRole('searchbox', { name: HISTORY_LIST.searchName });
    const titles = () => [...document.querySelectorAll('.summary-title')].map((t) => t.textContent);
    const said = () => screen.getByRole('status').textContent;
    expect(said()).toBe('');
    fireEvent.input(search, { target: { value: '  KAYAK ' } });
    expect(titles()).toEqual(['Kayak build', 'Bread']);
    expect(said()).toBe(HISTORY_LIST.found(2));
    fireEvent.input(search, { target: { value: 'build' } });
    expect(said()).toBe('1 item found.');
    fireEvent.input(search, { target: { value: 'nothing like it' } });
    expect(titles()).toEqual([]);
    expect(document.querySelector('.empty-box')!.textContent).toBe(HISTORY_LIST.nothingFound);
    expect(said()).toBe(HISTORY_LIST.nothingFound);
    fireEvent.input(search, { target: { value: '' } });
    expect(titles()).toHaveLength(3);
    expect(said()).toBe('');
  });

  it('shows the badges of platform, quality, status and author', () => {
    render(
      <HistoryList
        items={[makeItem({ platform: 'vimeo', kind: 'audio', quality: 'm4a', author: 'Ann', status: 'canceled' })]}
        {...actions()}
      />,
    );
    const badges = document.querySelector('.summary-badges')!;
    expect([...badges.children].map((b) => b.textContent)).toEqual(['Vimeo', FORMAT_TEXTS.m4a, 'CANCELLED', 'by Ann']);
  });
});

describe('save options', () => {
  const preview = makePreview();
  const pressed = (name: string) => screen.getByRole('button', { name }).getAttribute('aria-pressed');

  it('exposes the chosen toggles as pressed and the groups by their names', () => {
    const onStart = vi.fn();
    render(<SaveOptionsCard preview={preview} onStart={onStart} />);
    expect([
      pressed(SAVE_OPTIONS.video),
      pressed(SAVE_OPTIONS.audio),
      pressed(QUALITY_TEXTS.max),
      pressed(QUALITY_TEXTS[720]),
    ]).toEqual(['true', 'false', 'true', 'false']);
    fireEvent.click(screen.getByRole('button', { name: QUALITY_TEXTS[720] }));
    expect([pressed(QUALITY_TEXTS.max), pressed(QUALITY_TEXTS[720])]).toEqual(['false', 'true']);
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.audio }));
    expect(screen.queryByRole('group', { name: SAVE_OPTIONS.qualityGroup })).toBeNull();
    const formats = screen.getByRole('group', { name: SAVE_OPTIONS.formatGroup });
    expect(within(formats).getByRole('button', { name: FORMAT_TEXTS.mp3 }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.startDownload }));
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.video }));
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.startDownload }));
    expect(onStart.mock.calls).toEqual([
      [preview, { kind: 'audio', quality: 'mp3' }],
      [preview, { kind: 'video', quality: '720' }],
    ]);
  });
});

describe('thumbnails', () => {
  it('load https in place of http, lazily and without a referrer', () => {
    render(<Thumbnail src="http://i.example/a.jpg" kind="video" class="t" />);
    const img = document.querySelector('img')!;
    expect(img.getAttribute('src')).toBe('https://i.example/a.jpg');
    expect(img.getAttribute('loading')).toBe('lazy');
    expect(img.getAttribute('referrerpolicy')).toBe('no-referrer');
  });

  it('show the placeholder for an empty address at once and for one that failed until the address changes', () => {
    const { rerender } = render(<Thumbnail src="" kind="audio" class="t" />);
    expect(screen.getByTestId('thumb-placeholder')).toBeTruthy();
    rerender(<Thumbnail src="https://i.example/broken.jpg" kind="audio" class="t" />);
    fireEvent.error(document.querySelector('img')!);
    expect(screen.getByTestId('thumb-placeholder')).toBeTruthy();
    rerender(<Thumbnail src="https://i.example/other.jpg" kind="audio" class="t" />);
    expect(document.querySelector('img')!.getAttribute('src')).toBe('https://i.example/other.jpg');
  });
});
