import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { errorText, invokeCommand, listenEvent } from '../bridge'
import { DEFAULT_BASE_URL } from '../config'
import type { FlowInfo, PingResponse, StatusPayload } from '../types'

export type RelayErrorType =
  | 'invalid_key'
  | 'expired_key'
  | 'server_error'
  | 'network'
  | 'rate_limited'
  | 'bb_down'
  | 'webhook'

export interface RelayError {
  type: RelayErrorType
  message: string
}

export type ConnectionState = 'bb_disconnected' | 'offline' | 'error' | 'syncing' | 'connected'

export const CONNECTION_LABELS: Record<ConnectionState, string> = {
  connected: 'Connected',
  syncing: 'Syncing...',
  error: 'Error',
  offline: 'Offline',
  bb_disconnected: 'iPhone not connected',
}

export function pingErrorType(text: string): RelayErrorType {
  if (text.includes('Invalid API key')) return 'invalid_key'
  if (text.includes('Expired')) return 'expired_key'
  return 'server_error'
}

export function connectionStateOf(
  error: RelayError | null,
  loading: boolean,
  connected: boolean,
): ConnectionState {
  if (error?.type === 'bb_down') return 'bb_disconnected'
  if (error?.type === 'network') return 'offline'
  if (error) return 'error'
  if (loading) return 'syncing'
  if (connected) return 'connected'
  return 'offline'
}

export const useRelayStore = defineStore('relay', () => {
  const connected = ref(false)
  const orgName = ref<string | null>(null)
  const relayId = ref<string | null>(null)
  const hasApiKey = ref(false)
  const bbConnected = ref(false)
  const flows = ref<FlowInfo[]>([])
  const error = ref<RelayError | null>(null)
  const loading = ref(false)
  const baseUrl = ref(DEFAULT_BASE_URL)
  const relayedToday = ref(0)
  const failedToday = ref(0)

  const connectionState = computed(() =>
    connectionStateOf(error.value, loading.value, connected.value),
  )

  let listenersRegistered = false
  // Why the core cannot serve BlueBubbles' webhook yet (its port held by another program). It
  // outlasts whatever clears the other problems, as nothing is relayed until the port is bound.
  let webhookProblem: string | null = null

  function clearError() {
    error.value = webhookProblem === null ? null : { type: 'webhook', message: webhookProblem }
  }

  function setWebhookProblem(text: string | null) {
    webhookProblem = text
    if (text !== null) error.value = { type: 'webhook', message: text }
    else if (error.value?.type === 'webhook') error.value = null
  }

  function keyRefused() {
    connected.value = false
    error.value = { type: 'invalid_key', message: 'API key is invalid or expired.' }
  }

  function registerListeners() {
    if (listenersRegistered) return
    listenersRegistered = true
    void listenEvent<{ org_name: string; flows: FlowInfo[] }>('relay:ping_ok', ({ payload }) => {
      connected.value = true
      orgName.value = payload.org_name
      flows.value = payload.flows
      clearError()
    })
    void listenEvent('relay:auth_error', keyRefused)
    void listenEvent<{ error: string }>('relay:connection_error', ({ payload }) => {
      error.value = { type: 'network', message: payload.error }
    })
    void listenEvent('relay:bb_connected', () => {
      bbConnected.value = true
      if (error.value?.type === 'bb_down') error.value = null
    })
    void listenEvent<{ error: string }>('relay:bb_disconnected', ({ payload }) => {
      bbConnected.value = false
      error.value = { type: 'bb_down', message: payload.error }
    })
    void listenEvent('relay:message_sent', () => {
      relayedToday.value += 1
    })
    void listenEvent('relay:message_failed', () => {
      failedToday.value += 1
    })
    void listenEvent<{ retry_after: number }>('relay:rate_limited', ({ payload }) => {
      error.value = {
        type: 'rate_limited',
        message: 'Rate limited — retrying in ' + payload.retry_after + 's',
      }
    })
    void listenEvent<{ error: string | null }>('relay:webhook_error', ({ payload }) => {
      setWebhookProblem(payload.error)
    })
  }

  async function initialize() {
    loading.value = true
    try {
      const status = await invokeCommand<StatusPayload>('get_relay_status')
      connected.value = status.connected
      orgName.value = status.org_name
      relayId.value = status.relay_id
      hasApiKey.value = status.has_api_key
      bbConnected.value = status.bb_connected
      baseUrl.value = status.base_url
      relayedToday.value = status.relayed_today
      failedToday.value = status.failed_today
      // The first ping's event usually comes before the window listens: the status has the flows.
      flows.value = status.flows ?? []
      // The window may open after the loop that had the key refused announced it.
      if (status.auth_error) keyRefused()
      if (status.webhook_error) setWebhookProblem(status.webhook_error)
    } catch (e) {
      console.warn('Failed to get relay status (may be running in browser):', e)
    } finally {
      loading.value = false
    }
    registerListeners()
  }

  async function ping() {
    try {
      const reply = await invokeCommand<PingResponse>('ping_kestrun')
      connected.value = true
      orgName.value = reply.org_name
      flows.value = reply.flows
      clearError()
    } catch (e) {
      const text = errorText(e)
      error.value = { type: pingErrorType(text), message: text }
      connected.value = false
    }
  }

  async function saveApiKey(key: string) {
    loading.value = true
    clearError()
    try {
      try {
        await invokeCommand('save_api_key', { key })
      } catch (e) {
        error.value = { type: 'invalid_key', message: errorText(e) }
        throw e
      }
      hasApiKey.value = true
      await ping()
    } finally {
      loading.value = false
    }
  }

  async function clearApiKey() {
    await invokeCommand('clear_api_key')
    hasApiKey.value = false
    connected.value = false
    orgName.value = null
    flows.value = []
    clearError()
  }

  async function setBaseUrl(url: string) {
    baseUrl.value = url
    await invokeCommand('set_base_url', { url })
  }

  async function configureBlueBubbles(host: string, port: number, password: string) {
    await invokeCommand('configure_bluebubbles', { host, port, password })
    bbConnected.value = true
    // The core sets its own flag here, so no "relay:bb_connected" follows to lift the problem.
    if (error.value?.type === 'bb_down') error.value = null
  }

  return {
    connected,
    orgName,
    relayId,
    hasApiKey,
    bbConnected,
    flows,
    error,
    loading,
    baseUrl,
    relayedToday,
    failedToday,
    connectionState,
    initialize,
    ping,
    saveApiKey,
    clearApiKey,
    setBaseUrl,
    configureBlueBubbles,
  }
})
