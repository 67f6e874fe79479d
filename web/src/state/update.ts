// Offers a newer version of the application once per page load, beside the start-up.

import { failureText, type Bridge } from '../bridge';
import type { Toasts } from '../toasts';
import type { UpdateOffer } from '../types';

export interface UpdateOptions {
  /** How long the updater may take to look for a newer version, in milliseconds. */
  checkTimeoutMs: number;
}

export const UPDATE_DEFAULTS: UpdateOptions = { checkTimeoutMs: 15000 };

const TOAST_ID = 'update';

export const updateTexts = {
  title: 'Update available',
  question: (version: string, current: string) =>
    `Version ${version} is available (you have ${current}). Install it and restart the app?`,
  downloading: (version: string) => `Downloading version ${version}\u2026`,
  busy: 'Update not installed: downloads or recordings are running. Restart the app when they are done to get it.',
  failed: (text: string) => `Update failed: ${text}`,
};

async function checkForUpdate(
  bridge: Bridge,
  toasts: Toasts,
  anyActive: () => boolean,
  options: UpdateOptions,
): Promise<void> {
  let offer: UpdateOffer | null;
  try {
    offer = await bridge.call('updater.check', { timeout_ms: options.checkTimeoutMs });
  } catch (e) {
    console.warn('Update check failed:', e);
    return;
  }
  if (!offer) return;

  try {
    const yes = await bridge.call('dialog.message', {
      message: updateTexts.question(offer.version, offer.current_version),
      title: updateTexts.title,
      kind: 'info',
      buttons: 'yes_no',
    });
    if (yes !== true) return;
    toasts.loading(updateTexts.downloading(offer.version), TOAST_ID);
    await bridge.call('updater.download', { rid: offer.rid });
    // Installing restarts the program, which would end every running job: asked at this moment, not earlier.
    if (anyActive()) {
      toasts.error(updateTexts.busy, TOAST_ID);
      return;
    }
    await bridge.call('updater.install', { rid: offer.rid });
    await bridge.call('process.restart');
  } catch (e) {
    toasts.error(updateTexts.failed(failureText(e)), TOAST_ID);
  }
}

/** The first call runs the flow; later calls in the same page load do nothing. */
export function createUpdateFlow(
  bridge: Bridge,
  toasts: Toasts,
  options: UpdateOptions = UPDATE_DEFAULTS,
): (anyActive: () => boolean) => Promise<void> {
  let started: Promise<void> | null = null;
  return (anyActive) => (started ??= checkForUpdate(bridge, toasts, anyActive, options));
}
