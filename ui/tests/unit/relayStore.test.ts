import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { connectionStateOf, pingErrorType, useRelayStore } from '../../src/stores/relay'
import type { RelayError } from '../../src/stores/relay'
import { FakeShell, flushPromises } from './fakeShell'

const shell = new FakeShell()
beforeAll(() => shell.install())
beforeEach(() => {
  shell.reset()
  setActivePinia(createPinia())
})
afterEach(() => vi.restoreAllMocks())

const status = {
  connected: true,
  org_name: 'Acme',
  org_id: 'org_1',
  relay_id: 'relay_1',
  has_api_key: true,
  bb_connected: false,
  base_url: 'http://127.0.0.1:8787',
  webhook_port: 7829,
  relayed_today: 4,
  failed_today: 1,
  auth_error: false,
  flows: [{ id: 'f1', name: 'New patients', lead_count: 3 }],
  webhook_error: null,
}

describe('ping error typing', () => {
  it.each([
    ['Invalid API key', 'invalid_key'],
    ['Invalid API key (Expired)', 'invalid_key'],
    ['Expired API key', 'expired_key'],
    ['API error (404): Org not found', 'server_error'],
    ['Network error: connection refused', 'server_error'],
    ['invalid api key', 'server_error'],
  ])('%s gives %s', (text, type) => {
    expect(pingErrorType(text)).toBe(type)
  })
})

describe('the connection state', () => {
  const err = (type: RelayError['type']): RelayError => ({ type, message: 'x' })
  it.each([
    [err('network'), true, true, 'offline'],
    [err('invalid_key'), true, true, 'error'],
    [err('rate_limited'), false, true, 'error'],
    [err('bb_down'), true, true, 'bb_disconnected'],
    [err('webhook'), false, false, 'error'],
    [null, true, true, 'syncing'],
    [null, false, true, 'connected'],
    [null, false, false, 'offline'],
  ])('%o, loading %s, connected %s is %s', (error, loading, connected, state) => {
    expect(connectionStateOf(error, loading, connected)).toBe(state)
  })
})

describe('the relay store', () => {
  it('copies the status and then follows the events', async () => {
    shell.answer('get_relay_status', () => status)
    const relay = useRelayStore()
    await relay.initialize()
    await flushPromises()
    expect(relay.$state).toMatchObject({
      connected: true,
      orgName: 'Acme',
      relayId: 'relay_1',
      hasApiKey: true,
      bbConnected: false,
      baseUrl: 'http://127.0.0.1:8787',
      relayedToday: 4,
      failedToday: 1,
      flows: [{ id: 'f1', name: 'New patients', lead_count: 3 }],
      loading: false,
    })

    shell.emit('relay:message_sent')
    shell.emit('relay:message_sent')
    shell.emit('relay:message_failed')
    expect([relay.relayedToday, relay.failedToday]).toEqual([6, 2])

    shell.emit('relay:rate_limited', { retry_after: 30 })
    expect(relay.error).toEqual({ type: 'rate_limited', message: 'Rate limited — retrying in 30s' })
    expect(relay.connectionState).toBe('error')

    const flows = [{ id: 'f1', lead_count: 3, name: 'Sales' }]
    shell.emit('relay:ping_ok', { flows, org_id: 'org_1', org_name: 'Acme 2', relay_phone: null })
    expect(relay.error).toBeNull()
    expect(relay.flows).toEqual(flows)
    expect(relay.orgName).toBe('Acme 2')

    shell.emit('relay:connection_error', { error: 'Network error: timed out' })
    expect(relay.connectionState).toBe('offline')
    expect(relay.error?.message).toBe('Network error: timed out')

    shell.emit('relay:auth_error', { error: 'auth' })
    expect(relay.connected).toBe(false)
    expect(relay.error).toEqual({ type: 'invalid_key', message: 'API key is invalid or expired.' })
  })

  it('shows a lost iPhone link until BlueBubbles is back', async () => {
    shell.answer('get_relay_status', () => ({ ...status, bb_connected: true }))
    const relay = useRelayStore()
    await relay.initialize()
    await flushPromises()

    shell.emit('relay:bb_disconnected', { error: 'BlueBubbles error: Connection failed: refused' })
    expect(relay.bbConnected).toBe(false)
    expect(relay.connectionState).toBe('bb_disconnected')
    expect(relay.error?.message).toBe('BlueBubbles error: Connection failed: refused')

    shell.emit('relay:bb_connected', {})
    expect(relay.bbConnected).toBe(true)
    expect(relay.error).toBeNull()

    shell.emit('relay:rate_limited', { retry_after: 5 })
    shell.emit('relay:bb_connected', {})
    expect(relay.error?.type).toBe('rate_limited')
  })

  it('shows a key that a loop had refused before the window opened', async () => {
    shell.answer('get_relay_status', () => ({ ...status, connected: false, auth_error: true }))
    const relay = useRelayStore()
    await relay.initialize()
    expect(relay.connected).toBe(false)
    expect(relay.error).toEqual({ type: 'invalid_key', message: 'API key is invalid or expired.' })
    expect(relay.connectionState).toBe('error')
  })

  it('shows why nothing is relayed while the webhook port is held, until it is bound', async () => {
    const held = 'Port 7829 is in use by another program'
    shell.answer('get_relay_status', () => ({ ...status, connected: false, webhook_port: null, webhook_error: held }))
    const relay = useRelayStore()
    await relay.initialize()
    await flushPromises()
    expect(relay.error).toEqual({ type: 'webhook', message: held })
    expect(relay.connectionState).toBe('error')

    // A ping from the window succeeds, but the relay still cannot hear BlueBubbles.
    shell.answer('ping_kestrun', () => ({ org_id: 'org_1', org_name: 'Acme', flows: [] }))
    await relay.ping()
    expect(relay.error).toEqual({ type: 'webhook', message: held })

    shell.emit('relay:webhook_error', { error: null })
    expect(relay.error).toBeNull()
    expect(relay.connectionState).toBe('connected')

    // Learned from the event by a window that opened before the first try.
    shell.emit('relay:webhook_error', { error: held })
    expect(relay.error).toEqual({ type: 'webhook', message: held })
    shell.emit('relay:webhook_error', { error: null })
    shell.emit('relay:rate_limited', { retry_after: 5 })
    shell.emit('relay:webhook_error', { error: null })
    expect(relay.error?.type).toBe('rate_limited')
  })

  it('keeps its initial values when the status cannot be read', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    shell.answer('get_relay_status', () => {
      throw 'Keychain error: locked'
    })
    const relay = useRelayStore()
    await relay.initialize()
    expect(warn).toHaveBeenCalledWith(
      'Failed to get relay status (may be running in browser):',
      'Keychain error: locked',
    )
    expect(relay.hasApiKey).toBe(false)
    expect(relay.baseUrl).toBe('https://kestrun-relay-api.functions.example.com')
    expect(relay.loading).toBe(false)
  })

  it('registers its listeners once however often it initialises', async () => {
    shell.answer('get_relay_status', () => status)
    const relay = useRelayStore()
    await relay.initialize()
    await relay.initialize()
    await flushPromises()
    shell.emit('relay:message_sent')
    expect(relay.relayedToday).toBe(5)
  })

  it('saves a key, verifies it and reports a refused key without failing', async () => {
    shell.answer('save_api_key', () => null)
    shell.answer('ping_kestrun', () => {
      throw 'Invalid API key'
    })
    const relay = useRelayStore()
    const saving = relay.saveApiKey('kst_x')
    expect(relay.loading).toBe(true)
    expect(relay.connectionState).toBe('syncing')
    await saving
    expect(shell.callsOf('save_api_key')).toEqual([{ key: 'kst_x' }])
    expect(relay.hasApiKey).toBe(true)
    expect(relay.connected).toBe(false)
    expect(relay.error).toEqual({ type: 'invalid_key', message: 'Invalid API key' })
    expect(relay.loading).toBe(false)

    shell.answer('ping_kestrun', () => ({ org_id: 'o', org_name: 'Acme', flows: [] }))
    await relay.saveApiKey('kst_y')
    expect(relay.connected).toBe(true)
    expect(relay.error).toBeNull()
  })

  it('passes a failed save to the caller as an invalid key', async () => {
    shell.answer('save_api_key', () => {
      throw 'Keychain error: denied'
    })
    const relay = useRelayStore()
    await expect(relay.saveApiKey('kst_x')).rejects.toBe('Keychain error: denied')
    expect(relay.error).toEqual({ type: 'invalid_key', message: 'Keychain error: denied' })
    expect(relay.hasApiKey).toBe(false)
    expect(shell.callsOf('ping_kestrun')).toEqual([])
    expect(relay.loading).toBe(false)
  })

  it('forgets the organisation only when the key is really removed', async () => {
    shell.answer('get_relay_status', () => status)
    shell.answer('ping_kestrun', () => ({ org_id: 'o', org_name: 'Acme', flows: [{ id: 'f', name: 'F', lead_count: 1 }] }))
    const relay = useRelayStore()
    await relay.initialize()
    await relay.ping()

    shell.answer('clear_api_key', () => {
      throw 'Keychain error: not found'
    })
    await expect(relay.clearApiKey()).rejects.toBe('Keychain error: not found')
    expect([relay.hasApiKey, relay.orgName, relay.flows.length]).toEqual([true, 'Acme', 1])

    shell.answer('clear_api_key', () => null)
    await relay.clearApiKey()
    expect([relay.hasApiKey, relay.connected, relay.orgName, relay.flows]).toEqual([false, false, null, []])
  })

  it('sets the base URL before the command answers, and configures BlueBubbles', async () => {
    let release!: () => void
    shell.answer('set_base_url', () => new Promise<null>((r) => (release = () => r(null))))
    shell.answer('configure_bluebubbles', () => null)
    const relay = useRelayStore()
    const setting = relay.setBaseUrl('http://127.0.0.1:8787')
    expect(relay.baseUrl).toBe('http://127.0.0.1:8787')
    await flushPromises()
    release()
    await setting
    expect(shell.callsOf('set_base_url')).toEqual([{ url: 'http://127.0.0.1:8787' }])

    await relay.configureBlueBubbles('127.0.0.1', 1234, 'pw')
    expect(shell.callsOf('configure_bluebubbles')).toEqual([{ host: '127.0.0.1', port: 1234, password: 'pw' }])
    expect(relay.bbConnected).toBe(true)
  })
})
