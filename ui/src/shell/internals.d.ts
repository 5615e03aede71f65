// The object the window shell injects at document start; src/shell/core.ts and
// src/shell/event.ts are the only modules that touch it.
export interface ShellEvent<T = unknown> {
  event: string
  payload: T
}

export type UnlistenFn = () => void

export interface VessaroInternals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (event: ShellEvent) => void): Promise<UnlistenFn>
  emit?(event: string, payload: unknown): void
}

declare global {
  interface Window {
    __VESSARO_INTERNALS__?: VessaroInternals
  }
}
