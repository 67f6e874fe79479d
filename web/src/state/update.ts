// Offers a newer version of the application once per page load, beside the start-up.

import { not_self_updating } from '../../../contract/texts.json';
import { failureText, type Bridge } from '../bridge';
import { UPDATE } from '../texts';
import type { Toasts } from '../toasts';
import type { UpdateOffer } from '../types';

export interface UpdateOptions {
  /** How long the updater may take to look for a newer version, in milliseconds. */
  checkTimeoutMs: number;
}

export const UPDATE_DEFAULTS: UpdateOptions = { checkTimeoutMs: 15000 };

const TOAST_ID = 'update';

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
    // A copy that does not update itself answers so, as expected of it: no warning then.
    if (!failureText(e).startsWith(not_self_updating)) console.warn(UPDATE.checkFailed, e);
    return;
  }
  if (!offer) return;

  try {
    const yes = await bridge.call('dialog.message', {
      message: UPDATE.question(offer.version, offer.current_version),
      title: UPDATE.title,
      kind: 'info',
      buttons: 'yes_no',
    });
    if (yes !== true) return;
    toasts.loading(UPDATE.downloading(offer.version), TOAST_ID);
    await bridge.call('updater.download', { rid: offer.rid });
    // Installing restarts the program, which would end every running job: asked at this moment, not earlier.
    if (anyActive()) {
      toasts.error(UPDATE.busy, TOAST_ID);
      return;
    }
    await bridge.call('updater.install', { rid: offer.rid });
    await bridge.call('process.restart');
  } catch (e) {
    toasts.error(UPDATE.failed(failureText(e)), TOAST_ID);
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
