import type { Bridge } from '../bridge';
import type { Toasts } from '../toasts';
import { callOrToast } from './call-or-toast';

export type Ask = (title: string, message: string) => Promise<boolean>;

/** A Yes/No warning box of the shell; a failure to show it reads as No after its error toast. */
export function createAsk(bridge: Bridge, toasts: Toasts): Ask {
  return async (title, message) =>
    (await callOrToast(bridge, toasts, 'dialog.message', {
      message,
      title,
      kind: 'warning',
      buttons: 'yes_no',
    })) === true;
}
