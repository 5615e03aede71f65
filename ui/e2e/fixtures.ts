import { test as base, expect, type Page } from '@playwright/test'
import { existsSync, readFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'

const dist = fileURLToPath(new URL('../dist/', import.meta.url))

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
}

// Serves the built assets the way the window shell does: a known file, else the entry document,
// so routes of the history-mode router load the UI.
function startStaticServer(): Promise<Server> {
  if (!existsSync(join(dist, 'index.html'))) {
    throw new Error(`No build in ${dist}: run "npm run build" before "npm run e2e"`)
  }
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname))
    const file = join(dist, path)
    const found = file.startsWith(dist) && existsSync(file) && extname(file) !== ''
    const served = found ? file : join(dist, 'index.html')
    res.writeHead(200, { 'content-type': CONTENT_TYPES[extname(served)] ?? 'application/octet-stream' })
    res.end(readFileSync(served))
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

export interface Status {
  connected: boolean
  org_name: string | null
  org_id: string | null
  relay_id: string | null
  has_api_key: boolean
  bb_connected: boolean
  base_url: string
  webhook_port: number | null
  relayed_today: number
  failed_today: number
  flows: { id: string; name: string; lead_count: number }[]
  webhook_error?: string | null
}

export const DEFAULT_BASE_URL = 'https://kestrun-relay-api.functions.example.com'

export const connectedStatus: Status = {
  connected: true,
  org_name: 'Acme Dental',
  org_id: 'org_1',
  relay_id: 'relay_0b6c1f3e-8a53-4d2e-9a55-1f0e8c1d2b3a',
  has_api_key: true,
  bb_connected: true,
  base_url: DEFAULT_BASE_URL,
  webhook_port: 7829,
  relayed_today: 4,
  failed_today: 1,
  flows: [],
}

// A failed command: the shell rejects with the plain text.
export class Failure {
  constructor(readonly text: string) {}
}
export const fail = (text: string) => new Failure(text)

type Answer = unknown | ((args: Record<string, unknown>) => unknown)

// The per-test script of the fake shell: what each command answers, what was called.
export class ShellScript {
  private answers = new Map<string, Answer>()
  calls: { cmd: string; args: Record<string, unknown> }[] = []

  constructor(private page: Page) {
    this.on('get_relay_status', connectedStatus)
    this.on('fetch_leads', { leads: [], next_cursor: null })
    this.on('get_pending_outbound', [])
    this.on('get_logs', [])
  }

  on(cmd: string, answer: Answer) {
    this.answers.set(cmd, answer)
    return this
  }

  async answer(cmd: string, args: Record<string, unknown>) {
    this.calls.push({ cmd, args })
    if (!this.answers.has(cmd)) return { ok: false, error: `Command ${cmd} not found` }
    try {
      const a = this.answers.get(cmd)
      const value = typeof a === 'function' ? await a(args) : a
      if (value instanceof Failure) return { ok: false, error: value.text }
      return { ok: true, value: value ?? null }
    } catch (e) {
      return { ok: false, error: String(e) }
    }
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
  }

  listeners(event: string) {
    return this.page.evaluate((e) => window.__fakeShellListeners(e), event)
  }

  async listening(event: string) {
    await expect.poll(() => this.listeners(event)).toBeGreaterThan(0)
  }

  // Waits until the page listens, so an event is never emitted into the void by accident.
  async emit(event: string, payload: unknown = {}) {
    await this.listening(event)
    await this.emitNow(event, payload)
  }

  // How many answers to the command the page has taken. What the page does with an answer at
  // once (not after a timer) is done before a later look at this count: an answer that must
  // change nothing on screen can be checked then, where a fixed wait would only hope so.
  answersTaken(cmd: string) {
    return this.page.evaluate((c) => window.__fakeShellAnswers(c), cmd)
  }

  // Lets a held answer go and waits until the page has taken it.
  async release(cmd: string, letGo: () => void) {
    const taken = await this.answersTaken(cmd)
    letGo()
    await expect.poll(() => this.answersTaken(cmd)).toBeGreaterThan(taken)
  }

  async emitNow(event: string, payload: unknown = {}) {
    await this.page.evaluate(
      ([e, p]) => window.__VESSARO_INTERNALS__!.emit!(e as string, p),
      [event, payload] as const,
    )
  }
}

declare global {
  interface Window {
    __fakeShellInvoke(cmd: string, args: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: string }>
    __fakeShellListeners(event: string): number
    __fakeShellAnswers(cmd: string): number
  }
}

function installFakeShell() {
  const handlers = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>()
  const answers = new Map<string, number>()
  window.__fakeShellListeners = (event) => handlers.get(event)?.size ?? 0
  window.__fakeShellAnswers = (cmd) => answers.get(cmd) ?? 0
  window.__VESSARO_INTERNALS__ = {
    async invoke(cmd, args) {
      const reply = await window.__fakeShellInvoke(cmd, args ?? {})
      answers.set(cmd, (answers.get(cmd) ?? 0) + 1)
      if (!reply.ok) throw reply.error
      return reply.value
    },
    async listen(event, handler) {
      const set = handlers.get(event) ?? new Set()
      set.add(handler)
      handlers.set(event, set)
      return () => set.delete(handler)
    },
    emit(event, payload) {
      for (const h of [...(handlers.get(event) ?? [])]) h({ event, payload })
    },
  }
}

export const test = base.extend<{ shell: ShellScript }, { server: { url: string } }>({
  server: [
    async ({}, use) => {
      const server = await startStaticServer()
      const { port } = server.address() as AddressInfo
      await use({ url: `http://127.0.0.1:${port}` })
      await new Promise((resolve) => server.close(resolve))
    },
    { scope: 'worker' },
  ],
  baseURL: async ({ server }, use) => use(server.url),
  shell: async ({ page }, use) => {
    const script = new ShellScript(page)
    await page.exposeFunction('__fakeShellInvoke', (cmd: string, args: Record<string, unknown>) =>
      script.answer(cmd, args),
    )
    await page.addInitScript(installFakeShell)
    await use(script)
  },
})

// Each page in both appearances, kept as an artifact of the run.
export async function screenshots(page: Page, name: string) {
  const dir = fileURLToPath(new URL('../test-results/screenshots/', import.meta.url))
  for (const colorScheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme })
    await page.screenshot({ path: join(dir, `${name}-${colorScheme}.png`), animations: 'disabled' })
  }
  await page.emulateMedia({ colorScheme: 'light' })
}

export { expect }
