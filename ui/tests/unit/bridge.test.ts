import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The bridge keeps its state per page load; each test loads a fresh copy.
async function freshBridge() {
  vi.resetModules()
  return import('../../src/bridge')
}

beforeEach(() => {
  delete window.__VESSARO_INTERNALS__
})
afterEach(() => vi.restoreAllMocks())

describe('the bridge outside the window shell', () => {
  it('warns once, fails every command and makes every subscription a no-op', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const bridge = await freshBridge()
    await expect(bridge.invokeCommand('get_relay_status')).rejects.toThrow(/shell is not available/)
    const stop = await bridge.listenEvent('relay:ping_ok', () => {})
    expect(() => stop()).not.toThrow()
    expect(warn).toHaveBeenCalledTimes(1)
    expect(String(warn.mock.calls[0][0])).toMatch(/^\[Vessaro\] .*not running inside/i)
  })
})

describe('the bridge inside the window shell', () => {
  it('passes commands and events through and returns the shell error text', async () => {
    const handlers: ((e: { event: string; payload: unknown }) => void)[] = []
    window.__VESSARO_INTERNALS__ = {
      invoke: async (cmd, args) => {
        if (cmd === 'get_logs') return [{ args }]
        throw `Command ${cmd} not found`
      },
      listen: async (_event, handler) => {
        handlers.push(handler)
        return () => handlers.splice(handlers.indexOf(handler), 1)
      },
    }
    const bridge = await freshBridge()
    await expect(bridge.invokeCommand('get_logs', { limit: 2 })).resolves.toEqual([{ args: { limit: 2 } }])
    await expect(bridge.invokeCommand('Get_logs')).rejects.toBe('Command Get_logs not found')

    const seen: unknown[] = []
    const stop = await bridge.listenEvent('relay:log', (e) => seen.push(e.payload))
    handlers.forEach((h) => h({ event: 'relay:log', payload: 7 }))
    stop()
    expect(handlers).toHaveLength(0)
    expect(seen).toEqual([7])
  })
})
