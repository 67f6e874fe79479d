import { failureText, type Bridge } from '../bridge';
import type { Toasts } from '../toasts';
import type { CallArgs, CommandName, ResultOf } from '../types';

/**
 * Calls a command and hands back its reply unchanged (null, false and 0 included). On failure it shows
 * the failure text as an error toast and gives undefined, which no reply can be, so callers test for
 * undefined alone.
 */
export async function callOrToast<K extends CommandName>(
  bridge: Bridge,
  toasts: Toasts,
  name: K,
  ...args: CallArgs<K>
): Promise<ResultOf<K> | undefined> {
  try {
    return await bridge.call(name, ...args);
  } catch (e) {
    toasts.error(failureText(e));
    return undefined;
  }
}
