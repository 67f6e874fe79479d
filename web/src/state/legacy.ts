// Hands an older version's stored history and settings over to the program, once per page load.

import type { Bridge } from '../bridge';

export const HISTORY_KEY = 'zuv_download_history';
export const SETTINGS_KEY = 'zuv_desktop_settings';

/** Reaching local storage can itself throw (a refused origin); such storage reads as absent. */
export type StorageSource = () => Storage | null | undefined;

export const browserStorage: StorageSource = () => window.localStorage;

function read(storage: StorageSource, key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage: StorageSource, change: (s: Storage) => void): void {
  try {
    const s = storage();
    if (s) change(s);
  } catch {
    // Storage that refuses a write keeps its old values; the next page load hands them over again.
  }
}

/** The older settings without the service credentials it kept, or null when there were none to drop. */
function withoutCredentials(settingsText: string | null): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(settingsText ?? '{}');
  } catch {
    return null;
  }
  if (parsed === null || typeof parsed !== 'object') return null;
  const { apiKey, deviceId, ...rest } = parsed as Record<string, unknown>;
  return apiKey || deviceId ? JSON.stringify(rest) : null;
}

async function importLegacy(bridge: Bridge, storage: StorageSource): Promise<void> {
  const history = read(storage, HISTORY_KEY);
  const settings = read(storage, SETTINGS_KEY);
  if (history === null && settings === null) return;

  // The raw stored texts, history first; the program parses them itself.
  const wrapper: Record<string, string> = {};
  if (history !== null) wrapper[HISTORY_KEY] = history;
  if (settings !== null) wrapper[SETTINGS_KEY] = settings;
  const done = await bridge.call('import_legacy', { json: JSON.stringify(wrapper) });

  if (done === true) {
    write(storage, (s) => {
      s.removeItem(HISTORY_KEY);
      s.removeItem(SETTINGS_KEY);
    });
  } else if (done === false) {
    // Both keys stay for the next page load, but the credentials are not kept around any longer.
    const cleaned = withoutCredentials(settings);
    if (cleaned !== null) write(storage, (s) => s.setItem(SETTINGS_KEY, cleaned));
  }
}

/** The first call does the hand-over; every later call gives the same outcome. It rejects with the failure text. */
export function createLegacyImport(bridge: Bridge, storage: StorageSource): () => Promise<void> {
  let outcome: Promise<void> | null = null;
  return () => (outcome ??= importLegacy(bridge, storage));
}
