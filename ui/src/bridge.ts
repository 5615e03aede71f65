import type { ShellEvent, UnlistenFn } from './shell/internals'

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>
type ListenFn = <T>(event: string, handler: (event: ShellEvent<T>) => void) => Promise<UnlistenFn>

let initialized = false
let invokeFn: InvokeFn | null = null
let listenFn: ListenFn | null = null

// The shell's interfaces are loaded only inside the window, so the same build also renders in a
// plain browser (with initial values) instead of failing at start.
export async function initBridge(): Promise<void> {
  if (initialized) return
  if (typeof window !== 'undefined' && window.__VESSARO_INTERNALS__) {
    try {
      const [core, event] = await Promise.all([import('./shell/core'), import('./shell/event')])
      invokeFn = core.invoke
      listenFn = event.listen
    } catch (error) {
      console.warn('[Vessaro] Failed to initialise the shell interfaces:', error)
    }
  } else {
    console.warn('[Vessaro] Not running inside the Vessaro shell; the command channel is unavailable.')
  }
  initialized = true
}

export async function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  await initBridge()
  if (!invokeFn) throw new Error('The Vessaro shell is not available')
  return invokeFn<T>(name, args)
}

export async function listenEvent<T = unknown>(
  name: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  await initBridge()
  if (!listenFn) return () => {}
  return listenFn<T>(name, handler)
}

// Commands reject with the core's plain error text; anything else (a bridge failure) is an Error.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String(error)
}
