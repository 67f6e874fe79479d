import { act, fireEvent, screen, within } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import indexHtml from '../../index.html?raw';
import { makeItem, makeProgress } from '../test-support/fake-shell';
import {
  ACTIVE_LIST,
  DOCUMENT_TITLE,
  EMPTY_CARD,
  FORMAT_TEXTS,
  HEADER,
  HISTORY_LIST,
  PHASE_LABELS,
  PREVIEW,
  QUALITY_TEXTS,
  SAVE_OPTIONS,
  SETTINGS_DIALOG,
  STATUS_BADGES,
  TOASTS,
  UPDATE,
  URL_BAR,
} from '../texts';
import { AUDIO_FORMATS, QUALITIES } from '../types';
import { flush, INFO, renderApp, SETTINGS, showPreview } from '../test-support/render-app';
import { TEXT_FIELD_MAX_LENGTH } from '../webkit-quirks';

type Check = [string, () => unknown];

/** Runs every lookup and reports all that failed at once: a check fails when it throws or gives nothing. */
function expectAll(checks: Check[]) {
  const missing = checks.flatMap(([what, find]) => {
    try {
      return find() ? [] : [what];
    } catch {
      return [what];
    }
  });
  expect(missing).toEqual([]);
}

const button = (name: string) => () => screen.getByRole('button', { name });
const text = (t: string) => () => screen.getByText(t);
const titled = (t: string) => () => screen.getByTitle(t);
const group = (name: string) => () => screen.getByRole('group', { name });

describe('texts and accessible names', () => {
  it('of the header, the link bar, the empty card and the lists', async () => {
    const running = makeItem({ status: 'running', title: 'Running one' });
    const live = makeItem({ status: 'running', kind: 'live', quality: 'live', title: 'Live one', platform: 'twitch' });
    const done = makeItem({ status: 'done', title: 'Done one', file_path: '/d/done.mp4', size_bytes: 2048 });
    const failed = makeItem({ status: 'failed', title: 'Failed one', error: 'download failed: HTTP 404' });
    const canceled = makeItem({ status: 'canceled', title: 'Canceled one' });
    await renderApp({ items: [running, live, done, failed, canceled] });
    const chip = (label: string) => () => screen.getByText(label).textContent;
    expectAll([
      ['title', () => screen.getByRole('heading', { name: HEADER.title })],
      ['version', text(HEADER.version('1.1.0'))],
      ['active chip', () => chip(`${HEADER.active}:`)() === `${HEADER.active}:2`],
      ['history chip', () => chip(`${HEADER.history}:`)() === `${HEADER.history}:3`],
      ['folder button', () => screen.getByTitle(HEADER.folderTip).textContent === HEADER.folder],
      ['settings button', button(HEADER.settings)],
      ['settings tooltip', titled(HEADER.settings)],
      ['link label', () => screen.getByLabelText(URL_BAR.label)],
      ['placeholder', () => screen.getByPlaceholderText(URL_BAR.placeholder)],
      [
        'no corrections',
        () => {
          const field = screen.getByPlaceholderText(URL_BAR.placeholder);
          return (
            ['autocapitalize', 'autocorrect', 'spellcheck'].map((a) => field.getAttribute(a)).join() === 'off,off,false'
          );
        },
      ],
      ['paste button', () => screen.getByTitle(URL_BAR.pasteTip).textContent === URL_BAR.paste],
      ['fetch button', button(URL_BAR.fetch)],
      ['supported label', text(URL_BAR.supported)],
      [
        'supported chips in order',
        () =>
          [...document.querySelectorAll('.supported-chip')].map((c) => c.lastChild!.textContent).join(',') ===
          'YouTube,TikTok,Douyin,Instagram,Twitter / X,RedNote,Bilibili,Facebook,Twitch,Pinterest',
      ],
      ['empty heading', () => screen.getByRole('heading', { name: EMPTY_CARD.ready })],
      ['empty text', text(EMPTY_CARD.text)],
      ['active heading', () => screen.getByRole('heading', { name: ACTIVE_LIST.heading(2) })],
      [
        'cancel button',
        () => screen.getByRole('button', { name: ACTIVE_LIST.cancelName }).title === ACTIVE_LIST.cancelName,
      ],
      ['stop button', () => screen.getByRole('button', { name: ACTIVE_LIST.stopName }).title === ACTIVE_LIST.stopName],
      ['history heading', () => screen.getByRole('heading', { name: HISTORY_LIST.heading(3) })],
      ['clear history', button(HISTORY_LIST.clear)],
      ['search', () => screen.getByRole('searchbox', { name: HISTORY_LIST.searchName })],
      ['search placeholder', () => screen.getByPlaceholderText(HISTORY_LIST.search)],
      ['status badges', () => Object.values(STATUS_BADGES).every((t) => screen.getByText(t))],
      ['play', () => screen.getByTitle(HISTORY_LIST.playTip).textContent === HISTORY_LIST.play],
      ['show in folder', () => screen.getByTitle(HISTORY_LIST.folderTip).textContent === HISTORY_LIST.folder],
      ['again', () => screen.getByTitle(HISTORY_LIST.againTip).textContent === HISTORY_LIST.again],
      ['retry', () => screen.getAllByTitle(HISTORY_LIST.retryTip).every((b) => b.textContent === HISTORY_LIST.retry)],
      ['remove', () => screen.getAllByRole('button', { name: HISTORY_LIST.remove }).length === 3],
      ['no empty boxes', () => !screen.queryByText(ACTIVE_LIST.empty)],
    ]);
  });

  it('of the empty lists, the probe states and the probe alert', async () => {
    const { shell } = await renderApp();
    expectAll([
      ['nothing running', text(ACTIVE_LIST.empty)],
      ['empty history', text(HISTORY_LIST.empty)],
      ['no clear button', () => !screen.queryByRole('button', { name: HISTORY_LIST.clear })],
      ['no search', () => !screen.queryByRole('searchbox')],
      [
        'fetch disabled while empty',
        () => (screen.getByRole('button', { name: URL_BAR.fetch }) as HTMLButtonElement).disabled,
      ],
      ['no clear input while empty', () => !screen.queryByRole('button', { name: URL_BAR.clear })],
    ]);
    const input = screen.getByPlaceholderText(URL_BAR.placeholder) as HTMLInputElement;
    fireEvent.input(input, { target: { value: 'ftp://x' } });
    await flush();
    expectAll([
      ['clear input', () => screen.getByRole('button', { name: URL_BAR.clear }).title === URL_BAR.clear],
      [
        'platform badge of an unknown link',
        () => document.querySelector('.url-label-row')!.textContent!.includes('Web Video'),
      ],
    ]);
    // Enter in the field submits its form (implicit submission, which the end-to-end pass presses in a
    // browser): the form's submit button is FETCH INFO.
    const form = input.form!;
    expect(
      [...form.elements].filter((e) => (e as HTMLButtonElement).type === 'submit').map((e) => e.textContent),
    ).toEqual([URL_BAR.fetch]);
    fireEvent.submit(form);
    await flush();
    expectAll([
      ['probing button', button(URL_BAR.probing)],
      ['probing heading', () => screen.getByRole('heading', { name: EMPTY_CARD.probing })],
      ['the field can still be edited', () => !input.disabled],
      ['paste disabled', () => (screen.getByTitle(URL_BAR.pasteTip) as HTMLButtonElement).disabled],
      ['clear input while probing', () => screen.getByRole('button', { name: URL_BAR.clear })],
    ]);
    shell.take('video_info').err('Enter a link that starts with http:// or https://');
    await flush();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Enter a link that starts with http:// or https://Dismiss');
    fireEvent.click(within(alert).getByRole('button', { name: URL_BAR.dismiss }));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(input.value).toBe('ftp://x');
  });

  it('of a preview and its save options', async () => {
    const { shell } = await renderApp();
    await showPreview(shell);
    expect(shell.sent('video_info')).toEqual([{ url: 'https://youtu.be/k' }]);
    const link = screen.getByRole('link', { name: PREVIEW.originalLink }) as HTMLAnchorElement;
    expectAll([
      ['media detected', text(PREVIEW.detected)],
      ['platform badge', () => document.querySelector('.preview-top')!.textContent!.includes('YouTube')],
      ['dismiss preview', () => screen.getByRole('button', { name: PREVIEW.dismiss }).title === PREVIEW.dismiss],
      ['title', () => screen.getByRole('heading', { name: INFO.title })],
      ['author', text('Fjord Workshop')],
      ['link to the submitted address', () => link.getAttribute('href') === 'https://youtu.be/k'],
      [
        'opens outside without a referrer',
        () => link.target === '_blank' && link.rel.split(' ').includes('noreferrer'),
      ],
      ['download heading', () => screen.getByRole('heading', { name: SAVE_OPTIONS.download })],
      ['what to save', group(SAVE_OPTIONS.whatToSave)],
      ['video + audio', button(SAVE_OPTIONS.video)],
      ['audio only', button(SAVE_OPTIONS.audio)],
      ['video quality group', group(SAVE_OPTIONS.qualityGroup)],
      [
        'qualities in order',
        () =>
          within(screen.getByRole('group', { name: SAVE_OPTIONS.qualityGroup }))
            .getAllByRole('button')
            .map((b) => b.textContent)
            .join(',') === QUALITIES.map((q) => QUALITY_TEXTS[q]).join(','),
      ],
      ['start', button(SAVE_OPTIONS.startDownload)],
    ]);
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.audio }));
    await flush();
    expectAll([
      ['audio format group', group(SAVE_OPTIONS.formatGroup)],
      [
        'formats in order',
        () =>
          within(screen.getByRole('group', { name: SAVE_OPTIONS.formatGroup }))
            .getAllByRole('button')
            .map((b) => b.textContent)
            .join(',') === AUDIO_FORMATS.map((f) => FORMAT_TEXTS[f]).join(','),
      ],
    ]);
  });

  it('of a live preview', async () => {
    const { shell } = await renderApp();
    await showPreview(shell, { ...INFO, is_live: true, author: null, thumbnail: null });
    expectAll([
      ['live badge', text(PREVIEW.live)],
      ['recording heading', () => screen.getByRole('heading', { name: SAVE_OPTIONS.recording })],
      ['note', text(SAVE_OPTIONS.liveNote)],
      ['record', button(SAVE_OPTIONS.startRecording)],
      ['no toggles', () => !screen.queryByRole('group', { name: SAVE_OPTIONS.whatToSave })],
      ['no author chip', () => !document.querySelector('.author-chip')],
      ['the live placeholder in place of a picture', () => document.querySelector('.preview-thumb[data-kind="live"]')],
    ]);
  });

  it('of the settings dialog', async () => {
    await renderApp();
    fireEvent.click(screen.getByRole('button', { name: HEADER.settings }));
    await flush();
    const dialog = screen.getByRole('dialog', { name: SETTINGS_DIALOG.title });
    const inDialog = within(dialog);
    expectAll([
      ['close', () => inDialog.getByRole('button', { name: SETTINGS_DIALOG.close }).title === SETTINGS_DIALOG.close],
      [
        'folder field',
        () => (inDialog.getByLabelText(SETTINGS_DIALOG.folder) as HTMLInputElement).value === SETTINGS.output_dir,
      ],
      ['no spell check', () => inDialog.getByLabelText(SETTINGS_DIALOG.folder).getAttribute('spellcheck') === 'false'],
      ['browse', () => inDialog.getByRole('button', { name: SETTINGS_DIALOG.browse })],
      ['limit', () => (inDialog.getByLabelText(SETTINGS_DIALOG.limit) as HTMLSelectElement).value === '3'],
      [
        'limit choices',
        () =>
          [...(inDialog.getByLabelText(SETTINGS_DIALOG.limit) as HTMLSelectElement).options]
            .map((o) => o.text)
            .join() === '1,2,3,4,5,6,7,8,9,10',
      ],
      ['note', () => inDialog.getByText(SETTINGS_DIALOG.limitNote)],
      ['save', () => inDialog.getByRole('button', { name: SETTINGS_DIALOG.save })],
    ]);
  });
});

describe('the document', () => {
  it('is in English, titled "Zuvora Desktop", with the mascot as its icon', () => {
    const doc = new DOMParser().parseFromString(indexHtml, 'text/html');
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.title).toBe(DOCUMENT_TITLE);
    expect(doc.querySelector('link[rel="icon"]')?.getAttribute('href')).toBe('/mascot.png');
  });
});

describe('the page', () => {
  it('pastes the trimmed clipboard text into the field and probes it at once', async () => {
    const { shell } = await renderApp({ clipboard: () => Promise.resolve('  https://www.tiktok.com/@a/video/1 \n') });
    fireEvent.click(screen.getByTitle(URL_BAR.pasteTip));
    await flush();
    expect((screen.getByPlaceholderText(URL_BAR.placeholder) as HTMLInputElement).value).toBe(
      'https://www.tiktok.com/@a/video/1',
    );
    expect(shell.sent('video_info')).toEqual([{ url: 'https://www.tiktok.com/@a/video/1' }]);
    expect(document.querySelector('.url-label-row')!.textContent).toContain('TikTok');
  });

  it('opens with the keyboard in the link field', async () => {
    await renderApp();
    expect(document.activeElement).toBe(screen.getByPlaceholderText(URL_BAR.placeholder));
  });

  it('says the lookup and the preview that came once each in a polite status region; a failure stays an alert', async () => {
    const { shell } = await renderApp();
    const region = document.querySelector('.probe-status[role="status"]')!;
    const said: string[] = [];
    new MutationObserver(() => said.push(region.textContent ?? '')).observe(region, {
      subtree: true,
      childList: true,
      characterData: true,
    });
    await showPreview(shell);
    await showPreview(shell, { ...INFO, is_live: true, title: 'On air' });
    fireEvent.submit(screen.getByRole('button', { name: URL_BAR.fetch }).closest('form')!);
    await flush();
    shell.take('video_info').err('Nothing to download here.');
    await flush();
    expect(said.filter((text) => text !== '')).toEqual([
      EMPTY_CARD.probing,
      `${PREVIEW.detected}: ${INFO.title}`,
      EMPTY_CARD.probing,
      `${PREVIEW.live}: On air`,
      EMPTY_CARD.probing,
    ]);
    expect(region.textContent).toBe('');
    expect(screen.getByRole('alert').textContent).toContain('Nothing to download here.');
  });

  it('refuses a paste the field would cut, saying so as the program does, and looks nothing up', async () => {
    const { shell } = await renderApp();
    const input = screen.getByPlaceholderText(URL_BAR.placeholder) as HTMLInputElement;
    const paste = (text: string) => {
      const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
      Object.defineProperty(event, 'clipboardData', { value: { getData: () => text } });
      return input.dispatchEvent(event);
    };
    const link = 'https://youtu.be/k?x=';
    // What the field takes whole, also with the line breaks it drops.
    expect(paste(link + 'a'.repeat(TEXT_FIELD_MAX_LENGTH - link.length))).toBe(true);
    expect(paste(`${link}${'a'.repeat(TEXT_FIELD_MAX_LENGTH - link.length)}\n`)).toBe(true);
    // One character more, or added to what the field holds.
    expect(paste(link + 'a'.repeat(TEXT_FIELD_MAX_LENGTH - link.length + 1))).toBe(false);
    await flush();
    expect(screen.getByRole('alert').textContent).toContain(URL_BAR.tooLong);
    fireEvent.input(input, { target: { value: link } });
    input.setSelectionRange(link.length, link.length);
    expect(paste('a'.repeat(TEXT_FIELD_MAX_LENGTH - link.length + 1))).toBe(false);
    expect(shell.sent('video_info')).toEqual([]);
  });

  it('lets the link be cleared or edited during a lookup, and drops the reply for the link no longer there', async () => {
    const { shell } = await renderApp();
    const input = screen.getByPlaceholderText(URL_BAR.placeholder) as HTMLInputElement;
    const probing = () => !!screen.queryByRole('button', { name: URL_BAR.probing });
    fireEvent.input(input, { target: { value: 'https://youtu.be/stuck' } });
    fireEvent.submit(input.form!);
    await flush();
    expect(probing()).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: URL_BAR.clear }));
    await flush();
    expect([input.value, probing()]).toEqual(['', false]);
    shell.take('video_info').ok(INFO);
    await flush();
    expect(screen.queryByRole('button', { name: SAVE_OPTIONS.startDownload })).toBeNull();

    fireEvent.input(input, { target: { value: 'https://youtu.be/slow' } });
    fireEvent.submit(input.form!);
    await flush();
    fireEvent.input(input, { target: { value: 'https://youtu.be/slow ' } });
    await flush();
    expect(probing()).toBe(true);
    fireEvent.input(input, { target: { value: 'https://youtu.be/other' } });
    await flush();
    expect(probing()).toBe(false);
    expect((screen.getByRole('button', { name: URL_BAR.fetch }) as HTMLButtonElement).disabled).toBe(false);
    shell.take('video_info').err('The service did not answer in time.');
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.submit(input.form!);
    await flush();
    expect(shell.sent('video_info').map((a) => a.url)).toEqual([
      'https://youtu.be/stuck',
      'https://youtu.be/slow',
      'https://youtu.be/other',
    ]);
    shell.take('video_info').ok({ ...INFO, title: 'The other one' });
    await flush();
    expect(screen.getByRole('heading', { name: 'The other one' })).toBeTruthy();
  });

  it.each([
    ['an empty clipboard', () => Promise.resolve('   ')],
    ['a clipboard that cannot be read', () => Promise.reject(new Error('denied'))],
  ])('says that %s holds no text to paste, and probes nothing', async (_, clipboard) => {
    const { shell } = await renderApp({ clipboard });
    fireEvent.click(screen.getByTitle(URL_BAR.pasteTip));
    await flush();
    expect(shell.sent('video_info')).toEqual([]);
    expect(screen.getByRole('alert').textContent).toBe(URL_BAR.nothingToPaste);
    expect((screen.getByPlaceholderText(URL_BAR.placeholder) as HTMLInputElement).value).toBe('');
  });

  it('starts from the preview with the chosen kind and quality, and keeps the card as it was', async () => {
    const { shell } = await renderApp();
    shell.auto('start', () => makeItem());
    await showPreview(shell);
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.audio }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: FORMAT_TEXTS.opus }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.startDownload }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.startDownload }));
    await flush();
    expect(shell.sent('start').map((a) => a.item)).toEqual([
      {
        url: 'https://youtu.be/k',
        kind: 'audio',
        quality: 'opus',
        title: INFO.title,
        author: INFO.author,
        thumbnail: INFO.thumbnail,
        platform: 'youtube',
      },
      expect.objectContaining({ kind: 'audio', quality: 'opus' }),
    ]);
    expect(screen.getByRole('button', { name: FORMAT_TEXTS.opus }).getAttribute('aria-pressed')).toBe('true');
  });

  it.each<[string, [number, number], number]>([
    ['in view', [300, 700], 0],
    ['partly in view', [700, 1100], 0],
    ['out of view below', [900, 1300], 1],
    ['out of view above', [-500, -10], 1],
  ])('brings a new preview %s into view only when none of it is in view', async (_, [top, bottom], scrolls) => {
    const { shell } = await renderApp();
    const shown: Element[] = [];
    vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(function (this: Element) {
      shown.push(this);
    });
    vi.spyOn(document.documentElement, 'clientHeight', 'get').mockReturnValue(780);
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(
      () => ({ top, bottom, left: 0, right: 400, x: 0, y: top, width: 400, height: bottom - top }) as DOMRect,
    );
    await showPreview(shell);
    expect(shown).toEqual(scrolls ? [document.querySelector('.preview-group')] : []);
  });

  it('brings the row of a download started from the preview into view once it is drawn', async () => {
    const { shell } = await renderApp();
    await showPreview(shell);
    const shown: Element[] = [];
    vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(function (this: Element, options) {
      expect(options).toEqual({ block: 'nearest' });
      shown.push(this);
    });
    const item = makeItem({ status: 'queued', title: 'Started one' });
    shell.auto('start', () => item);
    fireEvent.click(screen.getByRole('button', { name: SAVE_OPTIONS.startDownload }));
    await flush();
    expect(shown).toHaveLength(0);
    act(() => shell.emit({ event: 'download-progress', payload: { item, progress: null } }));
    await flush();
    expect(shown).toEqual([screen.getByText('Started one').closest('li')]);
    act(() =>
      shell.emit({ event: 'download-progress', payload: { item: { ...item, status: 'running' }, progress: null } }),
    );
    await flush();
    expect(shown).toHaveLength(1);
  });

  it('asks before clearing the history and clears only on Yes', async () => {
    const item = makeItem();
    const { shell } = await renderApp({ items: [item] });
    fireEvent.click(screen.getByRole('button', { name: HISTORY_LIST.clear }));
    await flush();
    expect(shell.sent('dialog.message')).toEqual([
      {
        message: HISTORY_LIST.clearQuestion,
        title: HISTORY_LIST.clearTitle,
        kind: 'warning',
        buttons: 'yes_no',
      },
    ]);
    shell.take('dialog.message').ok(false);
    await flush();
    expect(shell.sent('clear_history')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: HISTORY_LIST.clear }));
    await flush();
    shell.take('dialog.message').ok(true);
    await flush();
    shell.take('clear_history').ok([item.id]);
    await flush();
    expect(screen.getByText(HISTORY_LIST.empty)).toBeTruthy();
  });

  it('moves an item from the active list to the history when its final event comes', async () => {
    const item = makeItem({ status: 'running', title: 'Moving one' });
    const { shell } = await renderApp({ items: [item] });
    const chips = () => [...document.querySelectorAll('.chip')].map((c) => c.textContent);
    expect(chips()).toEqual([`${HEADER.active}:1`, `${HEADER.history}:0`]);
    act(() =>
      shell.emit({
        event: 'download-progress',
        payload: { item: { ...item, status: 'done', file_path: '/d/m.mp4' }, progress: null },
      }),
    );
    await flush();
    expect(chips()).toEqual([`${HEADER.active}:0`, `${HEADER.history}:1`]);
    expect(screen.getByText(ACTIVE_LIST.empty)).toBeTruthy();
    expect(within(screen.getByRole('list')).getByText('Moving one')).toBeTruthy();
  });

  it('draws no history row again for a progress event of an active item', async () => {
    const old = [1, 2, 3].map((days) => makeItem({ status: 'done', updated_at: Date.now() - days * 86400_000 }));
    const running = makeItem({ status: 'running', title: 'Running one' });
    const { shell } = await renderApp({ items: [...old, running] });
    const dates = vi.spyOn(Intl.DateTimeFormat.prototype as unknown as { format: unknown }, 'format', 'get');
    const perDate = vi.spyOn(Date.prototype, 'toLocaleString');
    const progress = makeProgress({ downloaded: 2048 });
    act(() => shell.emit({ event: 'download-progress', payload: { item: running, progress } }));
    await flush();
    expect(document.querySelector('.status-line')!.textContent).toBe(`${PHASE_LABELS.downloading} · 2 KB`);
    expect(dates).not.toHaveBeenCalled();
    expect(perDate).not.toHaveBeenCalled();
  });

  it('does not install an update when an item was queued as its download ended', async () => {
    const { shell, toasts } = await renderApp({
      offer: { rid: 1, version: '1.2.0', current_version: '1.1.0', date: null, notes: null },
    });
    shell.take('dialog.message').ok(true);
    await flush();
    shell.emit({ event: 'download-progress', payload: { item: makeItem({ status: 'queued' }), progress: null } });
    shell.take('updater.download').ok(null);
    await flush();
    expect(shell.sent('updater.install')).toEqual([]);
    expect(toasts.list().map((t) => t.text)).toEqual([UPDATE.busy]);
  });

  it('opens the download folder without an id from the header', async () => {
    const { shell } = await renderApp();
    shell.auto('open_folder', () => null);
    fireEvent.click(screen.getByTitle(HEADER.folderTip));
    await flush();
    expect(shell.sent('open_folder')).toEqual([{}]);
  });

  it('shows texts from outside literally, never as markup', async () => {
    const markup = '<img src=x onerror="window.hacked=1"><b>bold</b>';
    const item = makeItem({ title: markup, author: markup, platform: markup, error: markup, status: 'failed' });
    const { shell } = await renderApp({ items: [item] });
    await showPreview(shell, { ...INFO, title: markup, author: markup, platform: markup });
    expect(document.querySelector('main b, main img[src="x"]')).toBeNull();
    expect(screen.getByRole('heading', { name: markup })).toBeTruthy();
    expect(screen.getAllByText(markup).length).toBeGreaterThanOrEqual(3);
    expect(screen.getAllByText(HISTORY_LIST.by(markup))).toHaveLength(1);
  });

  it('never opens the settings dialog when the settings could not be loaded', async () => {
    const { toasts } = await renderApp({ settings: null });
    fireEvent.click(screen.getByRole('button', { name: HEADER.settings }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(toasts.list().map((t) => t.text)).toEqual(['database error: unreadable']);
    expect(screen.getByRole('alert').textContent).toBe('database error: unreadable');
  });
});

describe('the settings dialog', () => {
  const open = async () => {
    fireEvent.click(screen.getByRole('button', { name: HEADER.settings }));
    await flush();
    return within(screen.getByRole('dialog'));
  };

  it('edits a copy and drops it on Escape and on the close button', async () => {
    const { store } = await renderApp();
    for (const close of [
      () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' }),
      () => fireEvent.click(screen.getByRole('button', { name: SETTINGS_DIALOG.close })),
    ]) {
      const dialog = await open();
      fireEvent.input(dialog.getByLabelText(SETTINGS_DIALOG.folder), { target: { value: '/elsewhere' } });
      fireEvent.change(dialog.getByLabelText(SETTINGS_DIALOG.limit), { target: { value: '7' } });
      await flush();
      expect(store.getState().settings).toEqual(SETTINGS);
      close();
      await flush();
      expect(screen.queryByRole('dialog')).toBeNull();
      const again = await open();
      expect((again.getByLabelText(SETTINGS_DIALOG.folder) as HTMLInputElement).value).toBe(SETTINGS.output_dir);
      fireEvent.click(screen.getByRole('button', { name: SETTINGS_DIALOG.close }));
      await flush();
    }
  });

  it('shows its failures inside the open dialog, above the backdrop, and a click dismisses them', async () => {
    const { shell } = await renderApp();
    const failures = [
      'Choose a full folder path.',
      'database error: locked',
      'Choose a full folder path.',
      'disk full',
    ];
    shell.auto('set_settings', () => {
      throw failures.shift();
    });
    const dialog = await open();
    for (let n = 0; n < 4; n++) fireEvent.click(dialog.getByRole('button', { name: SETTINGS_DIALOG.save }));
    await flush();
    // A repeated failure is shown once.
    const alerts = screen.getAllByRole('alert');
    expect(alerts.map((a) => a.textContent)).toEqual([
      'Choose a full folder path.',
      'database error: locked',
      'disk full',
    ]);
    expect(alerts.every((a) => screen.getByRole('dialog').contains(a))).toBe(true);
    fireEvent.click(alerts[0]);
    fireEvent.click(within(alerts[1]).getByRole('button', { name: TOASTS.dismiss }));
    await flush();
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: SETTINGS_DIALOG.close }));
    await flush();
    expect(screen.getByRole('alert').closest('dialog')).toBeNull();
  });

  it('puts a chosen folder into the copy, and nothing when the picker was dismissed', async () => {
    const { shell } = await renderApp();
    const dialog = await open();
    fireEvent.click(dialog.getByRole('button', { name: SETTINGS_DIALOG.browse }));
    await flush();
    shell.take('choose_folder').ok(null);
    await flush();
    expect((dialog.getByLabelText(SETTINGS_DIALOG.folder) as HTMLInputElement).value).toBe(SETTINGS.output_dir);
    fireEvent.click(dialog.getByRole('button', { name: SETTINGS_DIALOG.browse }));
    await flush();
    shell.take('choose_folder').ok('/media/films');
    await flush();
    expect((dialog.getByLabelText(SETTINGS_DIALOG.folder) as HTMLInputElement).value).toBe('/media/films');
  });

  it('stays open with the edits when saving fails, and closes when it worked, sending a number', async () => {
    const { shell, store } = await renderApp();
    const dialog = await open();
    fireEvent.input(dialog.getByLabelText(SETTINGS_DIALOG.folder), { target: { value: 'relative' } });
    fireEvent.change(dialog.getByLabelText(SETTINGS_DIALOG.limit), { target: { value: '5' } });
    await flush();
    fireEvent.click(dialog.getByRole('button', { name: SETTINGS_DIALOG.save }));
    await flush();
    expect(shell.sent('set_settings')).toEqual([{ settings: { output_dir: 'relative', max_concurrent: 5 } }]);
    shell.take('set_settings').err('Choose a full folder path.');
    await flush();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect((dialog.getByLabelText(SETTINGS_DIALOG.folder) as HTMLInputElement).value).toBe('relative');
    expect(screen.getByRole('alert').textContent).toBe('Choose a full folder path.');

    fireEvent.input(dialog.getByLabelText(SETTINGS_DIALOG.folder), { target: { value: '/data' } });
    await flush();
    fireEvent.click(dialog.getByRole('button', { name: SETTINGS_DIALOG.save }));
    await flush();
    shell.take('set_settings').ok({ output_dir: '/data', max_concurrent: 5 });
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(store.getState().settings).toEqual({ output_dir: '/data', max_concurrent: 5 });
  });
});
