// The page's one channel to the shell. Every command goes out as the JSON text
// {"cmd": NAME, "args": {...}} through the script-message handler "zuv", which answers with the JSON text
// {"ok": VALUE} or {"err": "plain text"}. Events come back in batches through globalThis.__zuvDeliver.
// This is the only module that touches window.webkit.

import type { CallArgs, CommandName, EventName, Events, ResultOf } from './types';

export type ListenerId = number;

export interface Bridge {
  /** Resolves with the reply's value (null, false and 0 included) or rejects with the failure text. */
  call<K extends CommandName>(name: K, ...args: CallArgs<K>): Promise<ResultOf<K>>;
  /** Registers a listener for an event and resolves once the shell has confirmed it. */
  listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<ListenerId>;
  /** Removes a listener that `listen` registered. */
  unlisten(event: EventName, id: ListenerId): Promise<void>;
}

/** The shell's side of the channel: WebKit's script-message handler with reply. */
export interface MessageHandler {
  postMessage(text: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zuv?: MessageHandler } };
  }
  var __zuvDeliver: ((batch: string) => void) | undefined;
}

/** Turns anything a failed call produced into the plain text the page shows. */
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function parseReply(reply: unknown): unknown {
  if (typeof reply !== 'string') throw `The shell sent a reply that is not text: ${String(reply)}`;
  let envelope: unknown;
  try {
    envelope = JSON.parse(reply);
  } catch {
    throw `The shell sent a reply that is not JSON: ${reply}`;
  }
  if (envelope !== null && typeof envelope === 'object') {
    if ('ok' in envelope) return envelope.ok;
    if ('err' in envelope) throw failureText(envelope.err);
  }
  throw `The shell sent a reply of unknown shape: ${reply}`;
}

interface Listener {
  id: ListenerId | null;
  // The shell's payload, handed on as the event's contract describes it.
  handler: (payload: never) => void;
}

/**
 * A bridge over a script-message handler. It defines globalThis.__zuvDeliver before any listener is
 * registered, and it holds a listener's handler from the moment it asks the shell, so events that the
 * shell delivers before its confirmation arrives are not lost.
 */
export function createBridge(handler: MessageHandler): Bridge {
  const listeners = new Map<string, Set<Listener>>();

  globalThis.__zuvDeliver = (batch: string) => {
    let events: unknown;
    try {
      events = JSON.parse(batch);
    } catch {
      console.error('Malformed event batch:', batch);
      return;
    }
    if (!Array.isArray(events)) return;
    for (const e of events) {
      if (e === null || typeof e !== 'object') continue;
      const { event, payload } = e as { event?: unknown; payload?: unknown };
      if (typeof event !== 'string') continue;
      for (const l of [...(listeners.get(event) ?? [])]) {
        try {
          l.handler(payload as never);
        } catch (err) {
          console.error(`Listener of "${event}" failed:`, err);
        }
      }
    }
  };

  const call = async <K extends CommandName>(name: K, ...[args]: CallArgs<K>): Promise<ResultOf<K>> => {
    let reply: unknown;
    try {
      reply = await handler.postMessage(JSON.stringify({ cmd: name, args: args ?? {} }));
    } catch (e) {
      throw failureText(e);
    }
    return parseReply(reply) as ResultOf<K>;
  };

  return {
    call,
    async listen(event, fn) {
      const listener: Listener = { id: null, handler: fn };
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(listener);
      let id: ListenerId;
      try {
        id = await call('event.listen', { event });
      } catch (e) {
        set.delete(listener);
        throw e;
      }
      listener.id = id;
      return id;
    },
    async unlisten(event, id) {
      const set = listeners.get(event);
      for (const l of set ?? []) if (l.id === id) set?.delete(l);
      await call('event.unlisten', { event, id });
    },
  };
}

/** The shell's handler when the page runs inside the program's window, else null. */
export function shellHandler(): MessageHandler | null {
  return (typeof window !== 'undefined' && window.webkit?.messageHandlers?.zuv) || null;
}
