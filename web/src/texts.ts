// Every fixed text the page shows, in one place: labels, tooltips and accessible names, headings, notes
// and the messages of its own. Texts that come from the program (failures, titles) are shown as they came.

import type { AudioFormat, Phase, Quality, Status } from './types';

export const DOCUMENT_TITLE = 'Zuvora Desktop';

/** Shown in place of the page when it runs outside the program's window. */
export const NO_SHELL =
  'This page works only inside the Zuvora Desktop window: the connection to the program is missing.';

export const RELOADED_AFTER_CRASH = 'The window was reloaded after an error.';

export const HEADER = {
  title: 'ZUV Desktop',
  tagline: 'Videos · Audio · Livestreams',
  active: 'Active',
  history: 'History',
  folder: 'Folder',
  folderTip: 'Open the download folder',
  settings: 'Application Settings',
  version: (version: string) => `v${version}`,
};

export const URL_BAR = {
  label: 'Paste video or livestream URL',
  placeholder: 'https://…',
  clear: 'Clear input',
  paste: 'Paste',
  pasteTip: 'Paste from clipboard',
  nothingToPaste: 'The clipboard holds no text to paste.',
  tooLong: 'The link is too long.',
  fetch: 'FETCH INFO',
  probing: 'PROBING...',
  dismiss: 'Dismiss',
  supported: 'Supported:',
};

export const EMPTY_CARD = {
  probing: 'Looking at the link…',
  ready: 'Ready for a link',
  text: 'Paste the link of a video or a livestream, then choose what to save. A livestream is recorded until you stop it.',
};

export const PREVIEW = {
  live: 'Live',
  detected: 'Media Detected',
  dismiss: 'Dismiss preview',
  originalLink: 'Original Link',
  /** Said to screen readers when a preview arrives: its badge and its title. */
  said: (badge: string, title: string) => `${badge}: ${title}`,
};

export const SAVE_OPTIONS = {
  recording: 'Recording',
  download: 'Download',
  liveNote:
    'Records the livestream until you press Stop or it ends, then saves it as an MP4. Recordings start at once, they do not wait in the queue.',
  whatToSave: 'What to save',
  video: 'Video + Audio',
  audio: 'Audio Only',
  qualityGroup: 'Video quality',
  formatGroup: 'Audio format',
  startRecording: 'START RECORDING',
  startDownload: 'START DOWNLOAD NOW',
};

export const QUALITY_TEXTS: Record<Quality, string> = {
  max: 'Max Quality (Best)',
  1080: '1080p',
  720: '720p',
  480: '480p',
  360: '360p',
};

/** Quality badges that are words rather than the quality itself. */
export const QUALITY_BADGES = { live: 'LIVE', audio: 'AUDIO' };

export const FORMAT_TEXTS: Record<AudioFormat, string> = { mp3: 'MP3', m4a: 'M4A', opus: 'OPUS' };

export const ACTIVE_LIST = {
  heading: (count: number) => `Active (${count})`,
  empty: 'Nothing is running.',
  queued: 'Queued',
  starting: 'Starting',
  stop: 'Stop',
  stopName: 'Stop recording',
  cancel: 'Cancel',
  cancelName: 'Cancel download',
};

export const PHASE_LABELS: Record<Phase, string> = {
  preparing: 'Preparing',
  connecting: 'Connecting',
  recording: 'Recording',
  reconnecting: 'Reconnecting',
  downloading: 'Downloading',
  audio: 'Downloading audio',
  processing: 'Processing',
};

export const HISTORY_LIST = {
  heading: (count: number) => `History (${count})`,
  clear: 'Clear History',
  clearTitle: 'Clear history',
  clearQuestion: 'Remove everything from the history? The files stay on your disk.',
  search: 'Search',
  searchName: 'Search the history',
  empty: 'Finished downloads and recordings appear here.',
  nothingFound: 'Nothing found.',
  found: (count: number) => (count === 1 ? '1 item found.' : `${count} items found.`),
  play: 'Play',
  playTip: 'Open the file',
  folder: 'Folder',
  folderTip: 'Show in folder',
  again: 'Again',
  againTip: 'Download again',
  retry: 'Retry',
  retryTip: 'Try again',
  remove: 'Remove from history',
  by: (author: string) => `by ${author}`,
};

export const STATUS_BADGES: Partial<Record<Status, string>> = {
  done: 'DONE',
  failed: 'FAILED',
  canceled: 'CANCELLED',
};

/** Said by the page's live region once when an item reaches its final state; the title as the lists show it. */
export const FINISHED = {
  done: (title: string) => `Finished: ${title}`,
  failed: (title: string, error: string | null) => (error ? `Failed: ${title}. ${error}` : `Failed: ${title}`),
  canceled: (title: string) => `Cancelled: ${title}`,
};

export const SETTINGS_DIALOG = {
  title: 'Settings',
  close: 'Close settings',
  folder: 'Download folder',
  browse: 'Browse...',
  limit: 'Downloads at the same time',
  limitNote: 'Recordings always start at once.',
  save: 'Save Settings',
};

export const TOASTS = {
  dismiss: 'Dismiss message',
};

export const FORMATS = {
  unknownSize: 'Unknown size',
  justNow: 'Just now',
  minutesAgo: (minutes: number) => `${minutes}m ago`,
  hoursAgo: (hours: number) => `${hours}h ago`,
};

export const UPDATE = {
  title: 'Update available',
  question: (version: string, current: string) =>
    `Version ${version} is available (you have ${current}). Install it and restart the app?`,
  downloading: (version: string) => `Downloading version ${version}\u2026`,
  busy: 'Update not installed: downloads or recordings are running. Restart the app when they are done to get it.',
  failed: (text: string) => `Update failed: ${text}`,
  checkFailed: 'Update check failed:',
};

export const LEGACY_FAILED = (text: string) => `The old history was not imported: ${text}`;
