import type { ShellEvent, UnlistenFn } from './internals'

export type { ShellEvent, UnlistenFn }

export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  const internals = window.__VESSARO_INTERNALS__
  if (!internals) throw new Error('The Vessaro shell is not available')
  return internals.listen(event, handler as (event: ShellEvent) => void)
}
