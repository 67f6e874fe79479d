import { useEffect, useState } from 'preact/hooks';

/**
 * The time now, refreshed every `intervalMs` by one timer while the page can be seen; a hidden page keeps
 * no timer and catches up as soon as it shows again.
 */
export function useNow(intervalMs: number): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | undefined;
    const run = () => {
      timer ??= setInterval(() => setNow(Date.now()), intervalMs);
    };
    const pause = () => {
      clearInterval(timer);
      timer = undefined;
    };
    const onVisibility = () => {
      if (document.hidden) return pause();
      setNow(Date.now());
      run();
    };
    if (!document.hidden) run();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      pause();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [intervalMs]);
  return now;
}
