import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { initBridge } from '../../src/bridge'
import { useMessagesStore } from '../../src/stores/messages'
import { FakeShell, flushPromises } from './fakeShell'

const shell = new FakeShell()
// Loading the shell interfaces takes real time, which fake timers do not advance.
beforeAll(async () => {
  shell.install()
  await initBridge()
})
beforeEach(() => {
  shell.reset()
  setActivePinia(createPinia())
  shell.answer('fetch_leads', () => ({ leads: [], next_cursor: null }))
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('the messages store', () => {
  it('polls without filters until a filter is chosen, and its listeners survive stopping', async () => {
    vi.useFakeTimers()
    const messages = useMessagesStore()
    messages.startPolling(5000)
    messages.startPolling(5000)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(shell.callsOf('fetch_leads')).toEqual(
      Array(3).fill({ flowId: null, needsReply: null }),
    )

    messages.setLeadFilters('flow_2', true)
    await vi.advanceTimersByTimeAsync(5000)
    shell.emit('relay:inbound_relayed', { lead_id: 'l1' })
    messages.stopPolling()
    messages.setLeadFilters('flow_2', false)
    await vi.advanceTimersByTimeAsync(20_000)
    shell.emit('relay:message_sent', {})
    await vi.advanceTimersByTimeAsync(0)
    expect(shell.callsOf('fetch_leads').slice(3)).toEqual([
      { flowId: 'flow_2', needsReply: true },
      { flowId: 'flow_2', needsReply: true },
      { flowId: 'flow_2', needsReply: null },
    ])
    expect(messages.polling).toBe(false)

    // A second start registers no second pair of listeners.
    messages.startPolling(5000)
    messages.stopPolling()
    await vi.advanceTimersByTimeAsync(0)
    const before = shell.callsOf('fetch_leads').length
    shell.emit('relay:message_sent', {})
    await vi.advanceTimersByTimeAsync(0)
    expect(shell.callsOf('fetch_leads').length).toBe(before + 1)
  })

  it('keeps the last lists when a fetch fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const messages = useMessagesStore()
    const lead = { id: 'l1', name: 'Ann' }
    shell.answer('fetch_leads', () => ({ leads: [lead], next_cursor: null }))
    await messages.fetchLeads('f1')
    expect(shell.callsOf('fetch_leads')).toEqual([{ flowId: 'f1', needsReply: null }])
    shell.answer('fetch_leads', () => {
      throw 'Network error: down'
    })
    await messages.fetchLeads()
    expect(messages.leads).toEqual([lead])
    expect(messages.leadsLoading).toBe(false)
    expect(warn).toHaveBeenCalledWith('Failed to fetch leads:', 'Network error: down')

    const history = { messages: [{ id: 'm1' }], has_more: true }
    shell.answer('fetch_message_history', () => history)
    await messages.fetchConversation('f1', 'l1')
    expect(shell.callsOf('fetch_message_history')).toEqual([{ flowId: 'f1', leadId: 'l1', limit: 50 }])
    expect([messages.conversationMessages, messages.conversationHasMore]).toEqual([history.messages, true])
    shell.answer('fetch_message_history', () => {
      throw 'Network error: down'
    })
    await messages.fetchConversation('f1', 'l1')
    expect(messages.conversationMessages).toEqual(history.messages)
    expect(warn).toHaveBeenCalledWith('Failed to fetch message history:', 'Network error: down')

    shell.answer('get_pending_outbound', () => {
      throw 'No API key configured'
    })
    await messages.fetchPending()
    expect(warn).toHaveBeenCalledWith('Failed to fetch pending outbound:', 'No API key configured')
  })

  it('sends a quick reply without a message type and passes a failure on', async () => {
    const messages = useMessagesStore()
    shell.answer('send_message_via_bb', () => 'bb-guid')
    await expect(messages.sendQuickReply('+15550001', 'hi')).resolves.toBe('bb-guid')
    expect(shell.callsOf('send_message_via_bb')).toEqual([{ phone: '+15550001', body: 'hi' }])
    shell.answer('send_message_via_bb', () => {
      throw 'BlueBubbles error: BlueBubbles not configured'
    })
    await expect(messages.sendQuickReply('+15550001', 'hi')).rejects.toBe(
      'BlueBubbles error: BlueBubbles not configured',
    )
    await flushPromises()
  })
})
