import { failureText, type Args, type Bridge } from '../bridge';
import type { Toasts } from '../toasts';

/**
 * Calls a command and hands back its reply unchanged (null, false and 0 included). On failure it shows
 * the failure text as an error toast and gives undefined, which no reply can be, so callers test for
 * undefined alone.
 */
export async function callOrToast<T>(
  bridge: Bridge,
  toasts: Toasts,
  name: string,
  args: Args = {},
): Promise<T | undefined> {
  try {
    return await bridge.call<T>(name, args);
  } catch (e) {
    toasts.error(failureText(e));
    return undefined;
  }
}
