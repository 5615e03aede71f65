import type {} from './internals'

const NOT_AVAILABLE = 'The Vessaro shell is not available'

// Resolves with the command's JSON result; rejects with the shell's error text (a plain string).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const internals = window.__VESSARO_INTERNALS__
  if (!internals) return Promise.reject(new Error(NOT_AVAILABLE))
  return internals.invoke(cmd, args) as Promise<T>
}
